// A small HTTP/1.0 server on 127.0.0.1 (ephemeral port) for tests. Each
// request target gets a canned response, which can come slowly, in split
// segments, as a redirect, with any status, or as raw bytes; the server
// closes the connection after the response. Every request head it reads
// is recorded for inspection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane_test
{

struct HttpResponse
{
  std::string status = "HTTP/1.0 200 OK"; // status line without its line end
  std::vector<std::string> headers;       // "Name: value", each sent with CR LF
  std::string body;
  // When not empty: sent exactly as given instead of status, headers and body.
  std::string raw;
  // Close right after reading the request, without answering.
  bool no_reply = false;
  int delay_ms = 0; // pause before the first byte
  // The answer goes out in writes of segment bytes (0 = one write) ...
  size_t segment = 0;
  // ... or split at these byte offsets (ascending), overriding segment.
  std::vector<size_t> cuts;
  int segment_delay_ms = 0; // pause between two writes
  // Keep the connection open this long after the answer, as a keep-alive
  // server does, before closing it.
  int hold_open_ms = 0;

  static HttpResponse Ok(std::string body, std::vector<std::string> headers = {});
  static HttpResponse Status(int code, const std::string& reason);
  static HttpResponse Redirect(int code, const std::string& location);
  static HttpResponse Raw(std::string bytes);

  // The bytes that go on the wire.
  std::string bytes() const;
};

// One request as the server read it.
struct HttpRequest
{
  std::string raw;    // the request head, up to and including the empty line
  std::string method; // first word of the request line
  std::string target; // second word
  std::string version; // third word
  std::vector<std::string> header_lines; // lines after the request line, without CR LF
  int64_t received_ms = 0; // the server's clock when the head was complete

  // Value of the first header with this name (ignoring case), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class HttpServer
{
public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return m_listen_fd >= 0; }
  int port() const { return m_port; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const;

  // Requests whose target equals target (exactly) get response.
  void route(const std::string& target, HttpResponse response);
  // Everything unrouted; a 404 unless set.
  void set_default(HttpResponse response);
  // The clock stamped on each request (milliseconds); the steady clock
  // unless set.
  void set_clock(std::function<int64_t()> clock);

  std::vector<HttpRequest> requests() const;
  size_t request_count() const;
  // True once n requests have been read.
  bool wait_for_requests(size_t n, int timeout_ms = 5000) const;

private:
  void accept_loop();
  void serve(int fd);
  bool write_all(int fd, const char* data, size_t n);
  void pause(int ms);

  int m_listen_fd = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::thread m_accept_thread;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::map<std::string, HttpResponse> m_routes;
  HttpResponse m_default;
  std::function<int64_t()> m_clock;
  std::vector<HttpRequest> m_requests;
  std::vector<std::thread> m_workers;
};

} // namespace sorvane_test
