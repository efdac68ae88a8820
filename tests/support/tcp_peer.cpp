/*
 * Gives tests the far end of a loopback TCP connection, with accept, send and receive waits
 * bounded by poll and a deadline. TcpPeer owns a listener and at most one accepted socket; its
 * calls work on that socket directly, and play() runs the same calls as steps on a thread. A
 * receive that meets the end of the stream or a hard error sets m_saw_eof, by which the
 * receive-until-close step tells success from a timeout. The mutex guards only the received text,
 * not the socket.
 */
#include "support/tcp_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sorvane_test
{

namespace
{
using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit.
int ms_left(Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? (int)left : 0;
}

// Waits for events on fd until the deadline; true when they came.
bool wait_fd(int fd, short events, Clock::time_point deadline)
{
  for (;;)
  {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms_left(deadline));
    // Also true when poll reports only an error or hang-up; the caller's next send, recv or accept
    // then meets it.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

sockaddr_in loopback(int port)
{
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}
} // namespace

// m_fd is set only after bind, listen and getsockname have succeeded, so ok() covers the whole
// setup.
TcpListener::TcpListener()
{
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof(sa);
  if (::bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, (sockaddr*)&sa, &len) != 0)
  {
    ::close(fd);
    return;
  }
  m_fd = fd;
  m_port = ntohs(sa.sin_port);
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close()
{
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int TcpListener::accept_fd(int timeout_ms)
{
  if (m_fd < 0) return -1;
  if (!wait_fd(m_fd, POLLIN, Clock::now() + std::chrono::milliseconds(timeout_ms))) return -1;
  return ::accept(m_fd, nullptr, nullptr);
}

// The caller owns the returned socket. addr_out is written only on success.
int ConnectLoopback(int port, sockaddr_in* addr_out)
{
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(port);
  if (::connect(fd, (sockaddr*)&sa, sizeof(sa)) != 0)
  {
    ::close(fd);
    return -1;
  }
  if (addr_out) *addr_out = sa;
  return fd;
}

RefusedPort::RefusedPort()
{
  m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m_fd < 0) return;
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof(sa);
  if (::bind(m_fd, (sockaddr*)&sa, sizeof(sa)) == 0 && ::getsockname(m_fd, (sockaddr*)&sa, &len) == 0)
    m_port = ntohs(sa.sin_port);
}

RefusedPort::~RefusedPort()
{
  if (m_fd >= 0) ::close(m_fd);
}

TcpPeer::TcpPeer() = default;

// The script thread uses m_fd and the other members, so it must end first; this waits for as long
// as the remaining steps take.
TcpPeer::~TcpPeer()
{
  join();
  if (m_fd >= 0) ::close(m_fd);
}

void TcpPeer::join()
{
  if (m_thread.joinable()) m_thread.join();
}

bool TcpPeer::accept(int timeout_ms)
{
  if (m_fd >= 0) return true;
  m_fd = m_listener.accept_fd(timeout_ms);
  return m_fd >= 0;
}

void TcpPeer::set_recv_buffer(int bytes)
{
  if (m_fd >= 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

bool TcpPeer::send(const void* data, size_t n, int timeout_ms)
{
  if (m_fd < 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const char* p = (const char*)data;
  while (n > 0)
  {
    if (!wait_fd(m_fd, POLLOUT, deadline)) return false;
    // The socket itself is blocking, so without MSG_DONTWAIT a large send could outlast the
    // deadline. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // SIGPIPE that would end the test program.
    ssize_t r = ::send(m_fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0)
    {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= (size_t)r;
  }
  return true;
}

std::string TcpPeer::recv_exact(size_t n, int timeout_ms)
{
  std::string out;
  if (m_fd < 0) return out;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  while (out.size() < n)
  {
    if (!wait_fd(m_fd, POLLIN, deadline)) break;
    size_t want = n - out.size();
    // Never asks for more than is missing, so later bytes stay for the next call: 20000 wanted
    // means up to 16384 first, then the rest.
    if (want > sizeof(buf)) want = sizeof(buf);
    ssize_t r = ::recv(m_fd, buf, want, MSG_DONTWAIT);
    if (r == 0)
    {
      m_saw_eof = true;
      break;
    }
    if (r < 0)
    {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // A hard error such as a connection reset counts as the end of the stream; bytes already
      // read are still returned.
      m_saw_eof = true;
      break;
    }
    out.append(buf, (size_t)r);
  }
  return out;
}

std::string TcpPeer::recv_some(int timeout_ms)
{
  std::string out;
  if (m_fd < 0) return out;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  while (wait_fd(m_fd, POLLIN, deadline))
  {
    ssize_t r = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0)
    {
      out.append(buf, (size_t)r);
      break;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    {
      m_saw_eof = true;
      break;
    }
  }
  return out;
}

// Returns empty at once if an earlier receive already saw the end.
std::string TcpPeer::recv_until_closed(int timeout_ms)
{
  std::string out;
  if (m_fd < 0) return out;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  while (!m_saw_eof && wait_fd(m_fd, POLLIN, deadline))
  {
    ssize_t r = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0)
      out.append(buf, (size_t)r);
    else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      m_saw_eof = true;
  }
  return out;
}

void TcpPeer::shutdown_write()
{
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

void TcpPeer::close_connection()
{
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void TcpPeer::reset_connection()
{
  if (m_fd < 0) return;
  // Linger on with zero seconds makes close drop unsent data and send an RST instead of a normal
  // FIN.
  linger lg{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close_connection();
}

void TcpPeer::play(std::vector<Step> script)
{
  join();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
  }
  m_script_ok = true;
  // Cleared before the thread starts, so wait_done cannot take the previous script's end for this
  // one's.
  m_done = false;
  m_thread = std::thread([this, s = std::move(script)]() mutable { run_script(std::move(s)); });
}

void TcpPeer::run_script(std::vector<Step> script)
{
  for (const Step& st : script)
  {
    bool ok = true;
    switch (st.kind)
    {
    case Step::kAccept: ok = accept(st.ms); break;
    case Step::kSend: ok = send(st.data); break;
    case Step::kRecv:
    {
      std::string got = recv_exact(st.count, st.ms);
      // A short read fails the step, but its bytes are still added to received().
      ok = got.size() == st.count;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_received += got;
      break;
    }
    case Step::kRecvUntilClose:
    {
      std::string got = recv_until_closed(st.ms);
      ok = m_saw_eof;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_received += got;
      break;
    }
    case Step::kPause: std::this_thread::sleep_for(std::chrono::milliseconds(st.ms)); break;
    case Step::kShutdownWrite: shutdown_write(); break;
    case Step::kClose: close_connection(); break;
    case Step::kReset: reset_connection(); break;
    }
    if (!ok)
    {
      m_script_ok = false;
      break;
    }
  }
  // Set last, so a caller that sees it finds the final m_script_ok and received text.
  m_done = true;
}

// True at once if no script was ever played, since m_done starts true. After a timeout the thread
// stays joinable and can be waited for again.
bool TcpPeer::wait_done(int timeout_ms)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!m_done.load())
  {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  join();
  return true;
}

std::string TcpPeer::received() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

} // namespace sorvane_test
