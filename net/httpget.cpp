/*
 * Fetches a URL over a polled HTTP connection, directly or through a proxy. connect() builds and
 * queues the whole request; the caller then polls run(), which works through m_http_state: 0 waits
 * for the status line, 1 looks for a redirect target, 2 collects headers, 3 leaves the body to the
 * caller, and -1 is failure. A redirect starts a new request inside run(), and the caller just
 * keeps polling. The body ends when the connection closes; the content length is only reported.
 */
#include "net/httpget.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

// Header block limit: a server that never ends its headers must not grow
// our memory without bound.
static const int kMaxHeaderBlock = 65536;

// Null becomes an empty string, so a null result can only mean that memory ran out. The caller
// frees the copy.
static char* dup_str(const char* s)
{
  if (!s) s = "";
  size_t n = strlen(s) + 1;
  char* p = (char*)malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

static const char* skip_blanks(const char* p)
{
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

JNL_HTTPGet::JNL_HTTPGet(JNL_IAsyncDNS* dns, int recvbufsize, const char* proxy)
    : m_dns(dns), m_recvbufsize(recvbufsize), m_http_proxylpinfo(nullptr), m_http_proxyhost(nullptr),
      m_http_proxyport(0), m_sendheaders(nullptr), m_con(nullptr), m_http_url(nullptr), m_http_host(nullptr),
      m_http_port(0), m_http_lpinfo(nullptr), m_http_request(nullptr), m_reply(nullptr), m_recvheaders(nullptr),
      m_recvheaders_size(0), m_errstr(nullptr), m_http_state(0), m_redirects(0), m_ring_size(4096),
      m_pending_line_end(0)
{
  if (proxy && *proxy)
  {
    char* path = nullptr;
    do_parse_url(proxy, &m_http_proxyhost, &m_http_proxyport, &path, &m_http_proxylpinfo);
    free(path);
    // A non-null host is what marks requests as proxied. If the host could not be stored, an empty
    // one makes the connection fail instead of going out directly.
    if (!m_http_proxyhost) m_http_proxyhost = dup_str("");
  }
}

JNL_HTTPGet::~JNL_HTTPGet()
{
  deinit();
  free(m_sendheaders);
  free(m_http_proxylpinfo);
  free(m_http_proxyhost);
}

// Drops what belongs to one request. Added headers and proxy settings stay, so they also apply to
// the next URL and to redirects.
void JNL_HTTPGet::deinit()
{
  delete m_con;
  m_con = nullptr;
  free(m_http_url);
  free(m_http_host);
  free(m_http_lpinfo);
  free(m_http_request);
  free(m_reply);
  free(m_recvheaders);
  free(m_errstr);
  m_http_url = m_http_host = m_http_lpinfo = m_http_request = m_reply = m_recvheaders = m_errstr = nullptr;
  m_recvheaders_size = 0;
  m_http_port = 0;
  m_pending_line_end = 0;
}

void JNL_HTTPGet::seterrstr(const char* str)
{
  free(m_errstr);
  m_errstr = str ? dup_str(str) : nullptr;
}

void JNL_HTTPGet::fail(const char* str)
{
  seterrstr(str);
  m_http_state = -1;
}

// A line break inside the text would start another header, so such input is ignored. Each header
// is stored with its own CR LF, and start_request() pastes the list in as it is.
void JNL_HTTPGet::addheader(const char* header)
{
  if (!header || strchr(header, '\r') || strchr(header, '\n')) return;
  size_t old = m_sendheaders ? strlen(m_sendheaders) : 0;
  size_t add = strlen(header);
  char* p = (char*)realloc(m_sendheaders, old + add + 3);
  if (!p) return;
  memcpy(p + old, header, add);
  memcpy(p + old + add, "\r\n", 3);
  m_sendheaders = p;
}

char* JNL_HTTPGet::base64(const char* in)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* s = (const unsigned char*)in;
  size_t n = strlen(in);
  // Each started group of 3 bytes gives 4 characters, plus the zero: "a" needs 5 bytes and becomes
  // "YQ==".
  char* out = (char*)malloc((n + 2) / 3 * 4 + 1);
  if (!out) return nullptr;
  char* o = out;
  size_t i = 0;
  for (; i + 2 < n; i += 3)
  {
    unsigned v = (unsigned)s[i] << 16 | (unsigned)s[i + 1] << 8 | s[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (i < n)
  {
    unsigned v = (unsigned)s[i] << 16 | (i + 1 < n ? (unsigned)s[i + 1] << 8 : 0u);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = 0;
  return out;
}

// scheme:// is skipped (any scheme); then path from the first '/', credentials
// before the first '@', port after the first ':' (80 when none, 0 when it is
// not a number in 1..65535), and the host is what remains.
void JNL_HTTPGet::do_parse_url(const char* url, char** host, int* port, char** req, char** lp)
{
  *host = *req = *lp = nullptr;
  *port = 0;
  const char* p = strstr(url, "://");
  p = p ? p + 3 : url;
  char* rest = dup_str(p);
  if (!rest) return;

  char* slash = strchr(rest, '/');
  *req = dup_str(slash ? slash : "/");
  if (slash) *slash = 0;

  char* h = rest;
  char* at = strchr(h, '@');
  if (at)
  {
    *at = 0;
    *lp = dup_str(h);
    h = at + 1;
  }
  else
  {
    *lp = dup_str("");
  }

  char* colon = strchr(h, ':');
  if (colon)
  {
    *colon = 0;
    const char* d = colon + 1;
    // The loop stops once v passes 65535, so a long run of digits cannot overflow.
    long v = 0;
    while (*d >= '0' && *d <= '9' && v <= 65535) v = v * 10 + (*d++ - '0');
    *port = v > 65535 ? 0 : (int)v;
  }
  else
  {
    *port = 80;
  }
  *host = dup_str(h);
  free(rest);
}

void JNL_HTTPGet::connect(const char* url, int ver, const char* requestmethod)
{
  // follow_redirect() calls start_request() directly, so the count keeps adding up along a chain.
  m_redirects = 0;
  start_request(url, ver, requestmethod);
}

void JNL_HTTPGet::start_request(const char* url, int ver, const char* requestmethod)
{
  deinit();
  m_http_state = 0;
  if (!requestmethod) requestmethod = "GET";

  m_http_url = dup_str(url);
  if (!m_http_url)
  {
    fail("error allocating memory");
    return;
  }
  char* path = nullptr;
  do_parse_url(m_http_url, &m_http_host, &m_http_port, &path, &m_http_lpinfo);
  if (!m_http_host || !path || !m_http_lpinfo)
  {
    free(path);
    fail("error allocating memory");
    return;
  }
  if (!m_http_host[0] || !m_http_port)
  {
    free(path);
    fail("invalid URL");
    return;
  }

  const bool proxied = m_http_proxyhost != nullptr;
  char* auth = m_http_lpinfo[0] ? base64(m_http_lpinfo) : nullptr;
  char* proxyauth = proxied && m_http_proxylpinfo && m_http_proxylpinfo[0] ? base64(m_http_proxylpinfo) : nullptr;
  // A proxy needs the full URL in the request line, a direct server only the path.
  const char* target = proxied ? m_http_url : path;

  size_t size = strlen(requestmethod) + strlen(target) + strlen(m_http_host) + (auth ? strlen(auth) : 0) +
                (proxyauth ? strlen(proxyauth) : 0) + (m_sendheaders ? strlen(m_sendheaders) : 0) + 1024;
  char* req = (char*)malloc(size);
  if (!req || (m_http_lpinfo[0] && !auth) || (proxied && m_http_proxylpinfo && m_http_proxylpinfo[0] && !proxyauth))
  {
    free(req);
    free(auth);
    free(proxyauth);
    free(path);
    fail("error allocating memory");
    return;
  }

  // Only the last digit of ver counts: 11 gives HTTP/1.1 and 0 gives HTTP/1.0.
  int minor = ver % 10;
  if (minor < 0) minor = -minor;
  size_t len = (size_t)snprintf(req, size, "%s %s HTTP/1.%d\r\n", requestmethod, target, minor);
  len += (size_t)snprintf(req + len, size - len, "Host:%s\r\n", m_http_host);
  if (auth) len += (size_t)snprintf(req + len, size - len, "Authorization: Basic %s\r\n", auth);
  if (proxyauth) len += (size_t)snprintf(req + len, size - len, "Proxy-Authorization: Basic %s\r\n", proxyauth);
  if (m_sendheaders) len += (size_t)snprintf(req + len, size - len, "%s", m_sendheaders);
  snprintf(req + len, size - len, "\r\n");
  free(auth);
  free(proxyauth);
  free(path);

  const int reqlen = (int)strlen(req);
  m_ring_size = m_recvbufsize > 4096 ? m_recvbufsize : 4096;
  // The send ring is sized from the request because send_string() queues all or nothing.
  m_con = new (std::nothrow) JNL_Connection(m_dns, reqlen + 4, m_ring_size);
  if (!m_con)
  {
    free(req);
    fail("error allocating memory");
    return;
  }
  if (proxied)
    m_con->connect(m_http_proxyhost, m_http_proxyport);
  else
    m_con->connect(m_http_host, m_http_port);
  // This must follow connect(), which empties the rings. The bytes leave once run() finds the
  // connection up.
  m_con->send_string(req);
  free(req);
}

// "HTTP/1.0 200 OK" gives 200. Without a space the code is 0, which run() treats as a failed
// reply.
int JNL_HTTPGet::getreplycode()
{
  if (!m_reply) return 0;
  const char* p = strchr(m_reply, ' ');
  return p ? atoi(p + 1) : 0;
}

int JNL_HTTPGet::get_status()
{
  switch (m_http_state)
  {
  case -1: return -1;
  case 0:
  case 1: return 0;
  case 2: return 1;
  default: return 2;
  }
}

// The headers are zero-terminated strings in a row, closed by an empty one, so two zeros serve as
// an empty list.
const char* JNL_HTTPGet::getallheaders()
{
  static const char empty[2] = {0, 0};
  return m_recvheaders ? m_recvheaders : empty;
}

const char* JNL_HTTPGet::getheader(const char* headername)
{
  if (!headername || !m_recvheaders) return nullptr;
  size_t n = strlen(headername);
  if (n > 0 && headername[n - 1] == ':') n--;
  if (!n) return nullptr;
  for (const char* p = m_recvheaders; *p; p += strlen(p) + 1)
  {
    // A match of n characters means p[n] is still inside the string; the colon test keeps
    // "content" from finding "content-length".
    if (!strncasecmp(p, headername, n) && p[n] == ':') return skip_blanks(p + n + 1);
  }
  return nullptr;
}

// 0 stands both for a missing header and for a length of zero.
int JNL_HTTPGet::content_length()
{
  const char* v = getheader("content-length");
  return v ? atoi(v) : 0;
}

void JNL_HTTPGet::add_header_line(const char* line)
{
  int n = (int)strlen(line) + 1;
  // "A: b" makes the size 6, final zero included; a second line of that length starts at 5 and
  // makes it 11.
  int oldsize = m_recvheaders_size ? m_recvheaders_size - 1 : 0; // drop the old final zero
  if (oldsize + n + 1 > kMaxHeaderBlock)
  {
    fail("header too long");
    return;
  }
  char* p = (char*)realloc(m_recvheaders, (size_t)(oldsize + n + 1));
  if (!p)
  {
    fail("error allocating memory");
    return;
  }
  memcpy(p + oldsize, line, (size_t)n);
  p[oldsize + n] = 0;
  m_recvheaders = p;
  m_recvheaders_size = oldsize + n + 1;
}

bool JNL_HTTPGet::run_connection()
{
  m_con->run();
  if (m_con->get_state() == JNL_IConnection::STATE_ERROR)
  {
    fail(m_con->get_errstr());
    return false;
  }
  return true;
}

// A line that ended on a CR or LF which was the last byte received may see
// the other half of its CR LF / LF CR only in a later read; that byte belongs
// to the line already taken.
void JNL_HTTPGet::drop_split_line_end()
{
  if (!m_pending_line_end || !m_con || m_con->recv_bytes_available() < 1) return;
  char c = 0;
  m_con->peek_bytes(&c, 1);
  if (c == m_pending_line_end) m_con->recv_bytes(&c, 1);
  // With a byte at hand the matter is settled either way: a different byte belongs to the next
  // line or the body.
  m_pending_line_end = 0;
}

// The late half must go before lines are counted: alone it would look like an empty line and end
// the headers early.
bool JNL_HTTPGet::line_ready()
{
  drop_split_line_end();
  return m_con->recv_lines_available() > 0;
}

int JNL_HTTPGet::read_line(char* buf, int maxlen)
{
  char owed = 0;
  char tmp[4100];
  // This has to happen before recv_line() takes the bytes. A single line end that is the last byte
  // held may be half of a pair, so the other half is noted as owed: LF after CR, CR after LF. A
  // complete CR LF owes nothing.
  const int linelen = m_con->recv_get_linelen();
  if (linelen > 0 && linelen == m_con->recv_bytes_available() && linelen <= (int)sizeof(tmp))
  {
    m_con->peek_bytes(tmp, linelen);
    const bool pair = linelen >= 2 && (tmp[linelen - 2] == '\r' || tmp[linelen - 2] == '\n');
    if (!pair) owed = tmp[linelen - 1] == '\r' ? '\n' : '\r';
  }
  int r = m_con->recv_line(buf, maxlen);
  m_pending_line_end = r == 0 ? owed : 0;
  return r;
}

void JNL_HTTPGet::follow_redirect(const char* location)
{
  if (m_redirects >= kMaxRedirects)
  {
    fail("too many redirects");
    return;
  }
  if (strncasecmp(location, "http://", 7) != 0)
  {
    // Plain HTTP only; a relative or scheme-less location has no usable host.
    fail(strstr(location, "://") ? "unsupported redirect location" : "invalid URL");
    return;
  }
  m_redirects++;
  char* copy = dup_str(location);
  if (!copy)
  {
    fail("error allocating memory");
    return;
  }
  // The next hop is a GET with HTTP/1.0, whatever the first request used.
  start_request(copy, 0, "GET");
  free(copy);
}

// Returns -1 on failure, 1 when the headers are done and the peer has closed, and 0 otherwise.
// After 1 the ring may still hold unread body bytes.
int JNL_HTTPGet::run()
{
  if (m_http_state == -1 || !m_con) return -1;
  if (!run_connection()) return -1;

  bool ran_again = false;
  char buf[4096];
  for (;;)
  {
    const bool closed = m_con->get_state() == JNL_IConnection::STATE_CLOSED;
    // Lines are taken before a close is acted on: a short answer often
    // arrives together with the end of the stream.
    const bool ready = m_http_state != 3 && line_ready();

    switch (m_http_state)
    {
    case 0:
      if (ready)
      {
        read_line(buf, 4095);
        m_reply = dup_str(buf);
        if (!m_reply)
        {
          fail("error allocating memory");
          return -1;
        }
        int code = getreplycode();
        if (code == 200 || code == 206)
          m_http_state = 2;
        else if (code == 301 || code == 302)
          m_http_state = 1;
        else
        {
          fail(m_reply);
          return -1;
        }
        continue;
      }
      break;

    case 1:
      while (line_ready())
      {
        read_line(buf, 4096);
        if (!buf[0])
        {
          fail("redirect without location");
          return -1;
        }
        if (!strncasecmp(buf, "Location:", 9))
        {
          const char* v = skip_blanks(buf + 9);
          if (*v)
          {
            follow_redirect(v);
            // The old connection has been deleted, so the loop must not go on; the next run()
            // drives the new one.
            return m_http_state == -1 ? -1 : 0;
          }
        }
      }
      break;

    case 2:
      if (!ready && !ran_again) break;
      while (m_http_state == 2 && line_ready())
      {
        read_line(buf, 4096);
        if (!buf[0])
          m_http_state = 3;
        else
          add_header_line(buf);
      }
      if (m_http_state == -1) return -1;
      if (m_http_state == 3) return 0;
      break;

    default:
      return closed ? 1 : 0;
    }

    // No complete line yet (states 0 to 2).
    if (closed)
    {
      fail("connection closed");
      return -1;
    }
    if (m_con->recv_bytes_available() >= m_ring_size)
    {
      fail("header too long"); // a full ring without a line end would stall for good
      return -1;
    }
    // One extra round on the connection picks up bytes that have just arrived; after that the
    // caller must poll again, so the loop cannot spin.
    if (m_http_state == 1 || ran_again) return 0;
    ran_again = true;
    if (!run_connection()) return -1;
  }
}

// The blank line that ended the headers may still be owed its second half, which must not count as
// the first body byte. get_bytes() and peek_bytes() drop it for the same reason.
int JNL_HTTPGet::bytes_available()
{
  if (m_http_state != 3 || !m_con) return 0;
  drop_split_line_end();
  return m_con->recv_bytes_available();
}

int JNL_HTTPGet::get_bytes(char* buf, int len)
{
  if (m_http_state != 3 || !m_con) return 0;
  drop_split_line_end();
  return m_con->recv_bytes(buf, len);
}

int JNL_HTTPGet::peek_bytes(char* buf, int len)
{
  if (m_http_state != 3 || !m_con) return 0;
  drop_split_line_end();
  return m_con->peek_bytes(buf, len);
}
