/*
 * Drives one TCP socket through its states from a polling loop. connect() creates or adopts the
 * socket; run() then takes at most one step per call from resolving through connecting to
 * connected, and from there moves bytes between the kernel and two rings. send() and the recv
 * functions touch only those rings, so nothing is sent or arrives without run(). The send ring
 * stores its read position and the receive ring its write position; the other end follows from the
 * length.
 */
#include "net/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "net/asyncdns.h"

static const unsigned int kNoAddress = 0xffffffffu;

namespace JNL
{
int open_socketlib() { return 0; }
void close_socketlib() {}

// inet_pton takes only complete dotted text, so a host name gives kNoAddress, which is how run()
// knows that a lookup is needed.
unsigned int ipstr_to_addr(const char* cp)
{
  in_addr a;
  if (!cp || inet_pton(AF_INET, cp, &a) != 1) return kNoAddress;
  return a.s_addr;
}

void addr_to_ipstr(unsigned int addr, char* host, int bufsize)
{
  if (!host || bufsize <= 0) return;
  const unsigned char* p = (const unsigned char*)&addr;
  char buf[16];
  snprintf(buf, sizeof(buf), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  size_t n = strlen(buf);
  if (n > (size_t)bufsize - 1) n = (size_t)bufsize - 1;
  memcpy(host, buf, n);
  host[n] = 0;
}
} // namespace JNL

static bool is_line_end(char c) { return c == '\r' || c == '\n'; }
// CR LF and LF CR are one line end; CR CR and LF LF are two.
static bool is_pair(char first, char second) { return is_line_end(second) && second != first; }

// run() relies on this: a blocking socket would stall the caller's thread. The flags are read
// first so that the others survive.
static void make_nonblocking(int s)
{
  int flags = fcntl(s, F_GETFL, 0);
  if (flags != -1) fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

// A program the host starts (a browser, a helper) must not inherit the
// connection.
static void make_close_on_exec(int s)
{
  int flags = fcntl(s, F_GETFD, 0);
  if (flags != -1 && !(flags & FD_CLOEXEC)) fcntl(s, F_SETFD, flags | FD_CLOEXEC);
}

JNL_Connection::JNL_Connection(JNL_IAsyncDNS* dns, int sendbufsize, int recvbufsize)
    : m_dns(dns), m_dns_owned(false), m_socket(-1), m_remote_port(0), m_localinterfacereq(0),
      m_send_buffer(4096), m_send_pos(0), m_send_len(0), m_recv_buffer(4096), m_recv_pos(0), m_recv_len(0),
      m_state(STATE_NOCONNECTION), m_errorstr("")
{
  // The macro is a marker, not an object, so it must be replaced before m_dns is used. If the
  // allocation fails, m_dns is null and only dotted addresses work.
  if (dns == JNL_CONNECTION_AUTODNS)
  {
    m_dns = new (std::nothrow) JNL_AsyncDNS(64);
    m_dns_owned = m_dns != nullptr;
  }
  memset(&m_saddr, 0, sizeof(m_saddr));
  m_host[0] = 0;
  if (sendbufsize > 0) m_send_buffer.Resize(sendbufsize);
  if (recvbufsize > 0) m_recv_buffer.Resize(recvbufsize);
}

JNL_Connection::~JNL_Connection()
{
  shut_socket();
  if (m_dns_owned) delete m_dns;
}

// The pointer is kept, not copied, so the text must outlive its use here, as a literal does.
void JNL_Connection::set_error(const char* text)
{
  m_errorstr = text;
  m_state = STATE_ERROR;
}

void JNL_Connection::shut_socket()
{
  if (m_socket >= 0)
  {
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_socket = -1;
  }
}

// The object takes over s and closes it later. It also lets go of its resolver, so a later connect
// by name on this object can use only dotted addresses.
void JNL_Connection::connect(int s, sockaddr_in* loc)
{
  close(1);
  m_socket = s;
  m_remote_port = 0;
  if (m_dns_owned) delete m_dns;
  m_dns = nullptr;
  m_dns_owned = false;
  if (loc)
    m_saddr = *loc;
  else
    memset(&m_saddr, 0, sizeof(m_saddr));

  if (m_socket < 0)
  {
    m_socket = -1;
    set_error("invalid socket passed to connect");
    return;
  }
  make_close_on_exec(m_socket);
  make_nonblocking(m_socket);
  m_state = STATE_CONNECTED;
}

void JNL_Connection::connect(const char* hostname, int port)
{
  // This empties both rings, so data for the new connection must be queued after connect(); it
  // waits there until the state is connected.
  close(1);
  m_remote_port = port;
  // Close-on-exec from the start: another thread of the host may fork and
  // exec at any moment.
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0)
  {
    m_socket = -1;
    set_error("creating socket");
    return;
  }
  if (m_localinterfacereq != 0)
  {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = m_localinterfacereq;
    ::bind(m_socket, (const sockaddr*)&sa, sizeof(sa));
  }
  // Broken pipes are switched off per send (MSG_NOSIGNAL).
  make_nonblocking(m_socket);

  if (!hostname) hostname = "";
  strncpy(m_host, hostname, sizeof(m_host) - 1);
  m_host[sizeof(m_host) - 1] = 0;
  if (!m_host[0])
  {
    set_error("empty hostname");
    return;
  }
  // A dotted host fills in the address right here and run() skips the resolver; the connect call
  // itself is left to run() either way.
  m_state = STATE_RESOLVING;
  memset(&m_saddr, 0, sizeof(m_saddr));
  m_saddr.sin_family = AF_INET;
  m_saddr.sin_port = htons((unsigned short)port);
  m_saddr.sin_addr.s_addr = JNL::ipstr_to_addr(m_host);
}

// A polite close only marks a connected socket, and run() finishes it once the send ring is empty.
// While resolving or connecting nothing has been sent yet, so the close is carried out at once. In
// the remaining states a polite close changes nothing.
void JNL_Connection::close(int quick)
{
  if (quick || m_state == STATE_RESOLVING || m_state == STATE_CONNECTING)
  {
    m_state = STATE_CLOSED;
    shut_socket();
    m_host[0] = 0;
    m_remote_port = 0;
    m_send_pos = m_send_len = 0;
    m_recv_pos = m_recv_len = 0;
    memset(&m_saddr, 0, sizeof(m_saddr));
  }
  else if (m_state == STATE_CONNECTED)
  {
    m_state = STATE_CLOSING;
  }
}

void JNL_Connection::run(int max_send_bytes, int max_recv_bytes, int* bytes_sent, int* bytes_rcvd)
{
  int sent = 0, received = 0;
  if (bytes_sent) *bytes_sent = 0;
  if (bytes_rcvd) *bytes_rcvd = 0;

  switch (m_state)
  {
  case STATE_RESOLVING:
    if (m_saddr.sin_addr.s_addr == kNoAddress)
    {
      if (!m_dns)
      {
        set_error("resolving hostname");
        return;
      }
      unsigned int addr = kNoAddress;
      int r = m_dns->resolve(m_host, &addr);
      if (r == 1) return;
      if (r != 0)
      {
        set_error("resolving hostname");
        return;
      }
      m_saddr.sin_addr.s_addr = addr;
    }
    if (::connect(m_socket, (const sockaddr*)&m_saddr, sizeof(m_saddr)) == 0)
      m_state = STATE_CONNECTED;
    else if (errno == EINPROGRESS)
      m_state = STATE_CONNECTING;
    else
      set_error("connecting to host");
    return;

  case STATE_CONNECTING:
  {
    pollfd p;
    p.fd = m_socket;
    p.events = POLLOUT;
    p.revents = 0;
    int r = ::poll(&p, 1, 0);
    // Errors are tested before POLLOUT because a refused connect can report both. With no events
    // the state stays connecting.
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
      set_error("connecting to host");
    else if (p.revents & POLLOUT)
      m_state = STATE_CONNECTED;
    return;
  }

  case STATE_CONNECTED:
  case STATE_CLOSING:
  {
    char* sbuf = (char*)m_send_buffer.Get();
    const int ssize = m_send_buffer.GetSize();
    // Two passes cover the two straight pieces of a wrapped ring. With ssize 4096, m_send_pos 4000
    // and 200 bytes queued, the first sends 96 and wraps to 0, the second sends the other 104.
    for (int pass = 0; pass < 2 && m_send_len > 0; pass++)
    {
      int len = ssize - m_send_pos;
      if (len > m_send_len) len = m_send_len;
      if (max_send_bytes >= 0)
      {
        if (len > max_send_bytes - sent) len = max_send_bytes - sent;
        if (len <= 0) break;
      }
      ssize_t r = ::send(m_socket, sbuf + m_send_pos, (size_t)len, MSG_NOSIGNAL);
      if (r <= 0) break; // full socket buffer or an error: try again next run
      sent += (int)r;
      m_send_len -= (int)r;
      m_send_pos += (int)r;
      if (m_send_pos >= ssize) m_send_pos = 0;
      if (r < len) break;
    }
    if (bytes_sent) *bytes_sent = sent;

    char* rbuf = (char*)m_recv_buffer.Get();
    const int rsize = m_recv_buffer.GetSize();
    // Free space is also at most two pieces. A full ring ends the loop and leaves the data in the
    // kernel, where TCP flow control holds back the sender.
    for (int pass = 0; pass < 2; pass++)
    {
      // Never ask recv for 0 bytes: its 0 would look like the peer closing.
      int len = rsize - m_recv_len;
      if (len > rsize - m_recv_pos) len = rsize - m_recv_pos;
      if (max_recv_bytes >= 0 && len > max_recv_bytes - received) len = max_recv_bytes - received;
      if (len <= 0) break;
      ssize_t r = ::recv(m_socket, rbuf + m_recv_pos, (size_t)len, 0);
      // Only the state changes: the ring keeps what was received, so the owner can go on reading
      // after STATE_CLOSED.
      if (r == 0)
      {
        m_state = STATE_CLOSED;
        if (bytes_rcvd) *bytes_rcvd = received;
        return;
      }
      if (r < 0)
      {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
          m_state = STATE_CLOSED;
          if (bytes_rcvd) *bytes_rcvd = received;
          return;
        }
        break;
      }
      received += (int)r;
      m_recv_len += (int)r;
      m_recv_pos += (int)r;
      if (m_recv_pos >= rsize) m_recv_pos = 0;
      if (r < len) break;
    }
    if (bytes_rcvd) *bytes_rcvd = received;

    if (m_state == STATE_CLOSING && m_send_len == 0)
    {
      // Our FIN goes out after every queued byte; the descriptor itself is
      // released by the destructor or the next connect.
      ::shutdown(m_socket, SHUT_WR);
      m_state = STATE_CLOSED;
    }
    return;
  }

  default:
    return;
  }
}

int JNL_Connection::send(const void* data, int length)
{
  if (length == 0) return 0;
  if (!data || length < 0 || length > send_bytes_available()) return -1;
  char* sbuf = (char*)m_send_buffer.Get();
  const int ssize = m_send_buffer.GetSize();
  int write_pos = m_send_pos + m_send_len;
  if (write_pos >= ssize) write_pos -= ssize;
  // Copies up to the physical end, then the rest from offset 0: at write_pos 4090 in a 4096-byte
  // ring, 10 bytes split into 6 and 4.
  int first = ssize - write_pos;
  if (first > length) first = length;
  memcpy(sbuf + write_pos, data, (size_t)first);
  if (first < length) memcpy(sbuf, (const char*)data + first, (size_t)(length - first));
  m_send_len += length;
  return 0;
}

int JNL_Connection::send_string(const char* line)
{
  if (!line) return 0;
  return send(line, (int)strlen(line));
}

// Because the read position is derived, taking bytes out only lowers m_recv_len. With m_recv_pos
// 10, 30 bytes held and a 4096-byte ring, 10 - 30 + 4096 gives 4076.
int JNL_Connection::recv_read_pos() const
{
  int p = m_recv_pos - m_recv_len;
  if (p < 0) p += m_recv_buffer.GetSize();
  return p;
}

void JNL_Connection::recv_consume(int n)
{
  if (n > m_recv_len) n = m_recv_len;
  m_recv_len -= n;
}

int JNL_Connection::peek_bytes(void* data, int maxlength)
{
  int len = maxlength < m_recv_len ? maxlength : m_recv_len;
  if (len <= 0) return 0;
  // Lets recv_bytes() with null data discard bytes without storing them.
  if (!data) return len;
  const char* rbuf = (const char*)m_recv_buffer.Get();
  const int rsize = m_recv_buffer.GetSize();
  const int rp = recv_read_pos();
  int first = rsize - rp;
  if (first > len) first = len;
  memcpy(data, rbuf + rp, (size_t)first);
  if (first < len) memcpy((char*)data + first, rbuf, (size_t)(len - first));
  return len;
}

int JNL_Connection::recv_bytes(void* data, int maxlength)
{
  int n = peek_bytes(data, maxlength);
  recv_consume(n);
  return n;
}

// A CR as the last byte held already counts as a line, so an LF arriving later counts as another,
// empty one unless the caller drops it.
int JNL_Connection::recv_lines_available()
{
  const char* rbuf = (const char*)m_recv_buffer.Get();
  const int rsize = m_recv_buffer.GetSize();
  int p = recv_read_pos();
  int lines = 0;
  for (int i = 0; i < m_recv_len; i++)
  {
    char c = rbuf[p];
    if (++p >= rsize) p = 0;
    if (!is_line_end(c)) continue;
    lines++;
    if (i + 1 < m_recv_len && is_pair(c, rbuf[p]))
    {
      i++;
      if (++p >= rsize) p = 0;
    }
  }
  return lines;
}

// The length includes the line end: "ab" CR LF gives 4. 0 means no complete line.
int JNL_Connection::recv_get_linelen()
{
  const char* rbuf = (const char*)m_recv_buffer.Get();
  const int rsize = m_recv_buffer.GetSize();
  int p = recv_read_pos();
  for (int i = 0; i < m_recv_len; i++)
  {
    char c = rbuf[p];
    if (++p >= rsize) p = 0;
    if (!is_line_end(c)) continue;
    if (i + 1 < m_recv_len && is_pair(c, rbuf[p])) return i + 2;
    return i + 1;
  }
  return 0;
}

int JNL_Connection::recv_line(char* line, int maxlength)
{
  if (!line || maxlength <= 0) return 1;
  line[0] = 0;
  if (maxlength < 2 || m_recv_len < 1) return 1;

  const char* rbuf = (const char*)m_recv_buffer.Get();
  const int rsize = m_recv_buffer.GetSize();
  int p = recv_read_pos();
  int copied = 0;
  // One place is kept for the zero, and copied bytes leave the ring even without a line end. With
  // maxlength 3, "ab" LF returns 1 and leaves the LF, which the next call takes as an empty line.
  while (m_recv_len > 0 && copied < maxlength - 1)
  {
    char c = rbuf[p];
    if (is_line_end(c))
    {
      if (++p >= rsize) p = 0;
      m_recv_len--;
      if (m_recv_len > 0 && is_pair(c, rbuf[p])) m_recv_len--;
      line[copied] = 0;
      return 0;
    }
    line[copied++] = c;
    if (++p >= rsize) p = 0;
    m_recv_len--;
  }
  line[copied] = 0;
  return 1;
}

unsigned int JNL_Connection::get_interface()
{
  if (m_socket < 0) return 0;
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (::getsockname(m_socket, (sockaddr*)&sa, &len) != 0) return 0;
  return sa.sin_addr.s_addr;
}
