// Loopback TCP peer for tests: listens on 127.0.0.1 (ephemeral port),
// accepts one connection and talks to it with blocking calls bounded by
// timeouts, either directly from the test thread or by playing a script of
// steps on its own thread (do not mix the two while a script is playing).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane_test
{

// A listening socket on 127.0.0.1 with an ephemeral port.
class TcpListener
{
public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ok() const { return m_fd >= 0; }
  int port() const { return m_port; }
  int fd() const { return m_fd; }
  // A blocking accepted socket, or -1 after timeout_ms.
  int accept_fd(int timeout_ms);
  void close();

private:
  int m_fd = -1;
  int m_port = 0;
};

// A blocking socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port, sockaddr_in* addr_out = nullptr);
// A port on 127.0.0.1 that refuses connections: bound but never listening,
// and held for the object's life so nobody else can take it.
class RefusedPort
{
public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return m_port; }

private:
  int m_fd = -1;
  int m_port = 0;
};

class TcpPeer
{
public:
  struct Step
  {
    enum Kind
    {
      kAccept,        // accept the connection (timeout ms)
      kSend,          // send data
      kRecv,          // receive exactly count bytes (timeout ms) into received()
      kRecvUntilClose, // receive until the other side closes (timeout ms)
      kPause,         // sleep ms
      kShutdownWrite, // half-close: the other side sees the end of the stream
      kClose,         // close the accepted socket
      kReset,         // close with an RST
    };
    Kind kind;
    std::string data;
    size_t count = 0;
    int ms = 0;
  };
  static Step Accept(int timeout_ms = 5000) { return Step{Step::kAccept, {}, 0, timeout_ms}; }
  static Step Send(std::string bytes) { return Step{Step::kSend, std::move(bytes), 0, 0}; }
  static Step Recv(size_t n, int timeout_ms = 5000) { return Step{Step::kRecv, {}, n, timeout_ms}; }
  static Step RecvUntilClose(int timeout_ms = 5000) { return Step{Step::kRecvUntilClose, {}, 0, timeout_ms}; }
  static Step Pause(int ms) { return Step{Step::kPause, {}, 0, ms}; }
  static Step ShutdownWrite() { return Step{Step::kShutdownWrite, {}, 0, 0}; }
  static Step Close() { return Step{Step::kClose, {}, 0, 0}; }
  static Step Reset() { return Step{Step::kReset, {}, 0, 0}; }

  TcpPeer();
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool listening() const { return m_listener.ok(); }
  int port() const { return m_listener.port(); }
  bool connected() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

  // Direct use from the test thread.
  bool accept(int timeout_ms = 5000);
  // Shrinks the kernel receive buffer of the accepted socket (so a sender backs up).
  void set_recv_buffer(int bytes);
  bool send(const void* data, size_t n, int timeout_ms = 5000);
  bool send(const std::string& bytes, int timeout_ms = 5000) { return send(bytes.data(), bytes.size(), timeout_ms); }
  // Exactly n bytes unless the timeout passes or the stream ends first.
  std::string recv_exact(size_t n, int timeout_ms = 5000);
  // Whatever arrives within timeout_ms (returns at the first data).
  std::string recv_some(int timeout_ms = 5000);
  // Everything until the other side closes or timeout_ms passes; closed() tells which.
  std::string recv_until_closed(int timeout_ms = 5000);
  // True once the other side has closed its end (end of stream or reset).
  bool closed() const { return m_saw_eof; }
  void shutdown_write();
  void close_connection();
  void reset_connection();

  // Plays steps on a background thread; received bytes collect in received().
  void play(std::vector<Step> script);
  // Waits for the script to finish; false on timeout (the thread keeps running).
  bool wait_done(int timeout_ms = 5000);
  std::string received() const;
  // False when a step failed (accept or receive timed out, send failed).
  bool script_ok() const { return m_script_ok.load(); }

private:
  void run_script(std::vector<Step> script);
  void join();

  TcpListener m_listener;
  int m_fd = -1;
  std::atomic<bool> m_saw_eof{false};

  std::thread m_thread;
  std::atomic<bool> m_done{true};
  std::atomic<bool> m_script_ok{true};
  mutable std::mutex m_mutex;
  std::string m_received;
};

} // namespace sorvane_test
