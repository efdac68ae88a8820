// Non-blocking IPv4 TCP connection with fixed send and receive rings.
// Owned and driven by one thread: call run() regularly, queue bytes with
// send(), take bytes or text lines out with recv_bytes()/recv_line().
#pragma once

#include <netinet/in.h>

#include "net/heapbuf.h"

class JNL_IAsyncDNS;

// Passed as the resolver: the connection creates and owns a 64-entry
// JNL_AsyncDNS of its own.
#define JNL_CONNECTION_AUTODNS ((JNL_IAsyncDNS*)-1)

class JNL_IConnection
{
public:
  enum state
  {
    STATE_ERROR = 0,
    STATE_NOCONNECTION = 1,
    STATE_RESOLVING = 2,
    STATE_CONNECTING = 3,
    STATE_CONNECTED = 4,
    STATE_CLOSING = 5,
    STATE_CLOSED = 6,
  };

  virtual ~JNL_IConnection() {}

  virtual void connect(const char* hostname, int port) = 0;
  // Adopts an already connected socket (e.g. one accept() returned).
  virtual void connect(int sock, sockaddr_in* loc = nullptr) = 0;

  // Negative limits mean "as much as the rings allow".
  virtual void run(int max_send_bytes = -1, int max_recv_bytes = -1, int* bytes_sent = nullptr,
                   int* bytes_rcvd = nullptr) = 0;
  virtual int get_state() = 0;
  virtual const char* get_errstr() = 0;

  virtual void close(int quick = 0) = 0;
  virtual void flush_send() = 0;

  virtual int send_bytes_in_queue() = 0;
  virtual int send_bytes_available() = 0;
  // All or nothing: 0 when queued, -1 when it does not fit.
  virtual int send(const void* data, int length) = 0;
  virtual int send_bytes(const void* data, int length) = 0;
  virtual int send_string(const char* line) = 0;

  virtual int recv_bytes_available() = 0;
  virtual int recv_bytes(void* data, int maxlength) = 0;
  virtual int recv_lines_available() = 0;
  // 0: a whole line was taken; 1: stopped before a line end.
  virtual int recv_line(char* line, int maxlength) = 0;
  virtual int recv_get_linelen() = 0;
  virtual int peek_bytes(void* data, int maxlength) = 0;

  virtual unsigned int get_interface() = 0;
  virtual unsigned int get_remote() = 0;
  virtual int get_remote_port() = 0;
  virtual void set_interface(int useInterface) = 0;
  virtual int get_socket() = 0;
};

class JNL_Connection : public JNL_IConnection
{
public:
  // dns: JNL_CONNECTION_AUTODNS = own resolver, null = no name lookup,
  // anything else is used but not owned.
  JNL_Connection(JNL_IAsyncDNS* dns, int sendbufsize, int recvbufsize);
  ~JNL_Connection() override;

  JNL_Connection(const JNL_Connection&) = delete;
  JNL_Connection& operator=(const JNL_Connection&) = delete;

  void connect(const char* hostname, int port) override;
  void connect(int sock, sockaddr_in* loc = nullptr) override;
  void run(int max_send_bytes = -1, int max_recv_bytes = -1, int* bytes_sent = nullptr,
           int* bytes_rcvd = nullptr) override;
  int get_state() override { return m_state; }
  const char* get_errstr() override { return m_errorstr; }

  void close(int quick = 0) override;
  void flush_send() override
  {
    m_send_pos = 0;
    m_send_len = 0;
  }

  int send_bytes_in_queue() override { return m_send_len; }
  int send_bytes_available() override { return m_send_buffer.GetSize() - m_send_len; }
  int send(const void* data, int length) override;
  int send_bytes(const void* data, int length) override { return send(data, length); }
  int send_string(const char* line) override;

  int recv_bytes_available() override { return m_recv_len; }
  int recv_bytes(void* data, int maxlength) override;
  int recv_lines_available() override;
  int recv_line(char* line, int maxlength) override;
  int recv_get_linelen() override;
  int peek_bytes(void* data, int maxlength) override;

  unsigned int get_interface() override;
  unsigned int get_remote() override { return m_saddr.sin_addr.s_addr; }
  int get_remote_port() override { return m_remote_port; }
  void set_interface(int useInterface) override { m_localinterfacereq = (unsigned int)useInterface; }
  int get_socket() override { return m_socket; }

private:
  void set_error(const char* text);
  void shut_socket();
  int recv_read_pos() const;
  void recv_consume(int n);

  JNL_IAsyncDNS* m_dns;
  bool m_dns_owned;

  int m_socket;
  int m_remote_port;
  sockaddr_in m_saddr;
  unsigned int m_localinterfacereq;
  char m_host[256];

  WDL_HeapBuf m_send_buffer;
  int m_send_pos; // read position
  int m_send_len; // bytes queued

  WDL_HeapBuf m_recv_buffer;
  int m_recv_pos; // write position
  int m_recv_len; // bytes available

  int m_state;
  const char* m_errorstr;
};

namespace JNL
{
int open_socketlib();
void close_socketlib();
// Dotted IPv4 text to a network-order address; all ones when invalid.
unsigned int ipstr_to_addr(const char* cp);
// At most bufsize - 1 characters plus the zero; nothing when bufsize <= 0.
void addr_to_ipstr(unsigned int addr, char* host, int bufsize);
} // namespace JNL
