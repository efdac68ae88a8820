/*
 * Answers HTTP requests on loopback with responses prepared by a test. One thread accepts
 * connections and gives each its own worker, which reads one request head, picks the response by
 * exact target, records the request and then writes the answer with its pauses and splits. Routes,
 * clock, recorded requests and the worker list share one mutex, and an atomic stop flag cuts short
 * the workers' reads, writes and pauses. A response is picked when the head is complete, so a
 * route has to be set before its request arrives.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sorvane_test
{

namespace
{
using Clock = std::chrono::steady_clock;
// Tested before each read, so a head can pass this by almost one read buffer; one that gets here
// without its empty line is dropped unrecorded.
const size_t kMaxRequestHead = 65536;
// Limits the reading of a whole head, and separately each write_all call, not each single recv or
// send.
const int kIoTimeoutMs = 10000;

std::string lower(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Splits leniently: "GET /a HTTP/1.1" has spaces at 3 and 6, giving target "/a" (2 characters from
// 4) and the version from 7. Missing words stay empty.
HttpRequest parse_request(const std::string& raw)
{
  HttpRequest req;
  req.raw = raw;
  size_t pos = 0;
  bool first = true;
  while (pos < raw.size())
  {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) eol = raw.size();
    std::string line = raw.substr(pos, eol - pos);
    // Without a line end eol is the size, so this lands past it and ends the loop.
    pos = eol + 2;
    if (first)
    {
      first = false;
      size_t a = line.find(' ');
      size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      req.method = line.substr(0, a);
      if (a != std::string::npos) req.target = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      if (b != std::string::npos) req.version = line.substr(b + 1);
      continue;
    }
    if (line.empty()) break;
    req.header_lines.push_back(line);
  }
  return req;
}
} // namespace

HttpResponse HttpResponse::Ok(std::string body, std::vector<std::string> headers)
{
  HttpResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HttpResponse HttpResponse::Status(int code, const std::string& reason)
{
  HttpResponse r;
  r.status = "HTTP/1.0 " + std::to_string(code) + " " + reason;
  return r;
}

HttpResponse HttpResponse::Redirect(int code, const std::string& location)
{
  HttpResponse r = Status(code, code == 301 ? "Moved Permanently" : "Found");
  r.headers.push_back("Location: " + location);
  return r;
}

HttpResponse HttpResponse::Raw(std::string bytes)
{
  HttpResponse r;
  r.raw = std::move(bytes);
  return r;
}

std::string HttpResponse::bytes() const
{
  if (!raw.empty()) return raw;
  // No Content-Length is added: unless the headers carry one, the client learns where the body
  // ends from the connection closing.
  std::string out = status + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string HttpRequest::header(const std::string& name) const
{
  const std::string want = lower(name);
  for (const std::string& line : header_lines)
  {
    size_t colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != want) continue;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
    return line.substr(v);
  }
  return "";
}

// Tells an absent header from one with an empty value, which header() returns alike as "".
bool HttpRequest::has_header(const std::string& name) const
{
  const std::string want = lower(name);
  for (const std::string& line : header_lines)
  {
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == want) return true;
  }
  return false;
}

// Any failing step returns with m_listen_fd still -1 and no thread started, which is what ok()
// reports.
HttpServer::HttpServer()
{
  m_default = HttpResponse::Status(404, "Not Found");
  if (::pipe(m_wake) != 0)
  {
    m_wake[0] = m_wake[1] = -1;
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in sa;
  // The port stays zero, so the system picks a free one and getsockname reads it back.
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 || ::listen(fd, 32) != 0 ||
      ::getsockname(fd, (sockaddr*)&sa, &len) != 0)
  {
    ::close(fd);
    return;
  }
  // Set before the thread starts, because accept_loop reads it without the lock.
  m_listen_fd = fd;
  m_port = ntohs(sa.sin_port);
  m_accept_thread = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer()
{
  // Must precede the wake byte, which ends a poll that has no timeout.
  m_stop = true;
  if (m_wake[1] >= 0)
  {
    char c = 0;
    (void)!::write(m_wake[1], &c, 1);
  }
  // Once the acceptor has ended, no worker can be added behind the swap below.
  if (m_accept_thread.joinable()) m_accept_thread.join();
  // Joined outside the lock, since a worker may still need m_mutex to finish serve.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    workers.swap(m_workers);
  }
  for (std::thread& t : workers) t.join();
  if (m_listen_fd >= 0) ::close(m_listen_fd);
  if (m_wake[0] >= 0) ::close(m_wake[0]);
  if (m_wake[1] >= 0) ::close(m_wake[1]);
}

std::string HttpServer::url(const std::string& path) const
{
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpServer::route(const std::string& target, HttpResponse response)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes[target] = std::move(response);
}

void HttpServer::set_default(HttpResponse response)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_default = std::move(response);
}

void HttpServer::set_clock(std::function<int64_t()> clock)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clock = std::move(clock);
}

std::vector<HttpRequest> HttpServer::requests() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

size_t HttpServer::request_count() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests.size();
}

bool HttpServer::wait_for_requests(size_t n, int timeout_ms) const
{
  std::unique_lock<std::mutex> lock(m_mutex);
  // Requests already recorded count too, so this may return at once; false means the time ran out.
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_requests.size() >= n; });
}

void HttpServer::accept_loop()
{
  while (!m_stop)
  {
    pollfd p[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || m_stop || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept(m_listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    int flags = fcntl(fd, F_GETFL, 0);
    // Non-blocking, so a recv or send after a stale poll cannot hang past the stop check.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.emplace_back([this, fd] { serve(fd); });
  }
}

// Sleeps in short slices so that stopping the server is never held up.
void HttpServer::pause(int ms)
{
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!m_stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool HttpServer::write_all(int fd, const char* data, size_t n)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  while (n > 0)
  {
    if (m_stop || Clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // A client that has hung up gives an error here instead of a SIGPIPE that would end the
    // program.
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r < 0)
    {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data; the loop goes on with the rest.
    data += r;
    n -= (size_t)r;
  }
  return true;
}

void HttpServer::serve(int fd)
{
  std::string head;
  auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  bool complete = false;
  char buf[4096];
  while (!m_stop && Clock::now() < deadline && head.size() < kMaxRequestHead)
  {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r == 0) break;
    if (r < 0)
    {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    head.append(buf, (size_t)r);
    // Searches the whole head again because the empty line can straddle two reads.
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos)
    {
      // Keeps the empty line and drops whatever followed it, such as the start of a body.
      head.resize(end + 4);
      complete = true;
      break;
    }
  }
  if (!complete)
  {
    ::close(fd);
    return;
  }

  HttpRequest req = parse_request(head);
  HttpResponse resp;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routes.find(req.target);
    // Copied, so the slow writing below needs no lock and a later route() cannot change it.
    resp = it != m_routes.end() ? it->second : m_default;
    // The clock runs with m_mutex held, so it must not call this server's locking methods.
    req.received_ms = m_clock ? m_clock()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  Clock::now().time_since_epoch()).count();
    m_requests.push_back(req);
  }
  // Comes before the answer, so a waiting test wakes even when the response is delayed or never
  // sent.
  m_cv.notify_all();

  if (!resp.no_reply)
  {
    pause(resp.delay_ms);
    const std::string out = resp.bytes();
    std::vector<size_t> cuts = resp.cuts;
    // With 10 bytes and segment 4 the cuts are 4 and 8, giving writes of 4, 4 and 2 bytes.
    if (cuts.empty() && resp.segment > 0)
      for (size_t at = resp.segment; at < out.size(); at += resp.segment) cuts.push_back(at);
    size_t pos = 0;
    bool ok = true;
    for (size_t cut : cuts)
    {
      // Skips cuts that are zero, repeated, out of order or past the end, so no write is empty.
      if (cut <= pos || cut >= out.size()) continue;
      ok = write_all(fd, out.data() + pos, cut - pos);
      if (!ok) break;
      pos = cut;
      pause(resp.segment_delay_ms);
    }
    if (ok) write_all(fd, out.data() + pos, out.size() - pos);
    pause(resp.hold_open_ms);
  }
  // Half-close first so the client reads everything before the end of stream.
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

} // namespace sorvane_test
