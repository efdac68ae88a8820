// Minimal non-blocking HTTP GET client over JNL_Connection. The owner
// calls run() until it returns 1 (the server closed: end of the body) or
// -1, taking body bytes with get_bytes() as they arrive.
#pragma once

#include "net/connection.h"

class JNL_IHTTPGet
{
public:
  virtual ~JNL_IHTTPGet() {}

  virtual void addheader(const char* header) = 0;
  virtual void connect(const char* url, int ver = 0, const char* requestmethod = "GET") = 0;
  // -1 failed, 0 in progress, 1 the server closed the connection.
  virtual int run() = 0;
  // -1 failed, 0 waiting for the status line, 1 reading headers, 2 body.
  virtual int get_status() = 0;
  virtual const char* getallheaders() = 0;
  virtual const char* getheader(const char* headername) = 0;
  virtual const char* getreply() = 0;
  virtual int getreplycode() = 0;
  virtual const char* geterrorstr() = 0;
  virtual int bytes_available() = 0;
  virtual int get_bytes(char* buf, int len) = 0;
  virtual int peek_bytes(char* buf, int len) = 0;
  virtual int content_length() = 0;
  virtual JNL_IConnection* get_con() = 0;
};

class JNL_HTTPGet : public JNL_IHTTPGet
{
public:
  // dns: as for JNL_Connection (JNL_CONNECTION_AUTODNS = each connection
  // owns its resolver). The receive ring is at least 4096 bytes.
  JNL_HTTPGet(JNL_IAsyncDNS* dns = JNL_CONNECTION_AUTODNS, int recvbufsize = 16384, const char* proxy = nullptr);
  ~JNL_HTTPGet() override;

  JNL_HTTPGet(const JNL_HTTPGet&) = delete;
  JNL_HTTPGet& operator=(const JNL_HTTPGet&) = delete;

  // Redirects followed per request before giving up.
  static const int kMaxRedirects = 5;

  void addheader(const char* header) override;
  void connect(const char* url, int ver = 0, const char* requestmethod = "GET") override;
  int run() override;
  int get_status() override;
  const char* getallheaders() override;
  const char* getheader(const char* headername) override;
  const char* getreply() override { return m_reply; }
  int getreplycode() override;
  const char* geterrorstr() override { return m_errstr; }
  int bytes_available() override;
  int get_bytes(char* buf, int len) override;
  int peek_bytes(char* buf, int len) override;
  int content_length() override;
  JNL_IConnection* get_con() override { return m_con; }

private:
  void start_request(const char* url, int ver, const char* requestmethod);
  void deinit();
  void seterrstr(const char* str);
  void fail(const char* str);
  bool run_connection();
  bool line_ready();
  int read_line(char* buf, int maxlen);
  void drop_split_line_end();
  void add_header_line(const char* line);
  void follow_redirect(const char* location);

  static void do_parse_url(const char* url, char** host, int* port, char** req, char** lp);
  static char* base64(const char* in);

  JNL_IAsyncDNS* m_dns;
  int m_recvbufsize;

  char* m_http_proxylpinfo;
  char* m_http_proxyhost;
  int m_http_proxyport;

  char* m_sendheaders;

  JNL_Connection* m_con;
  char* m_http_url;
  char* m_http_host;
  int m_http_port;
  char* m_http_lpinfo;
  char* m_http_request;
  char* m_reply;
  char* m_recvheaders;
  int m_recvheaders_size;
  char* m_errstr;

  int m_http_state;
  int m_redirects;
  int m_ring_size;
  // Line end byte still owed when a line ended on a lone CR (or LF) that was
  // the last byte received: its partner may arrive in the next read.
  char m_pending_line_end;
};
