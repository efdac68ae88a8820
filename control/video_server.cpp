// The only file that sees the WebSocket library (websocketpp on standalone
// Asio; it builds as C++17, not as C++20).
#define ASIO_STANDALONE
#define _WEBSOCKETPP_CPP11_STL_

#include "control/video_server.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/logger/stub.hpp>
#include <websocketpp/server.hpp>

namespace larkspan
{
namespace
{

// The library's loggers print to the standard output: none here.
struct QuietConfig : websocketpp::config::asio
{
  typedef QuietConfig type;
  typedef websocketpp::config::asio base;
  typedef websocketpp::log::stub elog_type;
  typedef websocketpp::log::stub alog_type;
  struct transport_config : base::transport_config
  {
    typedef type::alog_type alog_type;
    typedef type::elog_type elog_type;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Endpoint = websocketpp::server<QuietConfig>;
using Hdl = websocketpp::connection_hdl;
using ConnectionPtr = Endpoint::connection_ptr;
using MessagePtr = QuietConfig::message_type::ptr;
using Framer = websocketpp::processor::hybi13<QuietConfig>;

bool setCloseOnExec(int fd)
{
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

} // namespace

struct VideoServer::Impl
{
  struct Page
  {
    bool open = false;
  };

  Impl(VideoServerSettings s, OpenHandler h) : settings(std::move(s)), onOpen(std::move(h)) {}

  const VideoServerSettings settings;
  const OpenHandler onOpen;

  // Declared first, destroyed last: whatever the stopped loop still holds
  // (connections included) goes with it, after the endpoint.
  asio::io_context io;
  Endpoint endpoint;
  asio::steady_timer pingTimer{io};
  asio::steady_timer stopTimer{io};

  // Frames a text once for every page (server frames are unmasked, so one
  // prepared frame serves them all and a roster is held once, not per page).
  std::shared_ptr<QuietConfig::con_msg_manager_type> messages = std::make_shared<QuietConfig::con_msg_manager_type>();
  QuietConfig::rng_type rng;
  Framer framer{false, true, messages, rng};

  // I/O thread only.
  std::map<Hdl, Page, std::owner_less<Hdl>> pages;
  bool stopping = false;

  std::thread thread;
  std::atomic<bool> quiet{false}; // no open handler once stop() began
  std::atomic<bool> stopRequested{false};
  int boundPort = 0;
  std::string boundAddress;

  std::atomic<uint64_t> opened{0}, closed{0}, rejected{0}, overflowed{0}, unanswered{0};
  std::atomic<int> pageCount{0};

  ConnectionPtr connection(const Hdl& hdl)
  {
    websocketpp::lib::error_code ec;
    ConnectionPtr con = endpoint.get_con_from_hdl(hdl, ec);
    return ec ? nullptr : con;
  }

  MessagePtr frame(std::string text)
  {
    MessagePtr in = messages->get_message(websocketpp::frame::opcode::text, 0);
    MessagePtr out = messages->get_message();
    if (!in || !out) return nullptr;
    in->get_raw_payload() = std::move(text);
    if (framer.prepare_data_frame(in, out)) return nullptr; // not valid UTF-8: never sent
    return out;
  }

  // Cuts a page off at once: its pending reads and writes fail and the
  // library closes it (the close or fail handler follows).
  static void drop(const ConnectionPtr& con)
  {
    asio::error_code ec;
    con->get_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    con->get_socket().close(ec);
  }

  void send(const ConnectionPtr& con, const MessagePtr& msg)
  {
    const size_t size = msg->get_header().size() + msg->get_payload().size();
    if (con->get_buffered_amount() + size > settings.maxQueuedBytes)
    {
      overflowed.fetch_add(1);
      drop(con);
      return;
    }
    con->send(msg); // a page that is closing misses it
  }

  bool hostAllowed(const std::string& host) const
  {
    const std::string port = ":" + std::to_string(boundPort);
    for (const char* name : {"127.0.0.1", "localhost"})
      if (host == name || host == name + port) return true;
    return false;
  }

  bool validate(const Hdl& hdl)
  {
    ConnectionPtr con = connection(hdl);
    if (!con) return false;
    if (stopping)
    {
      con->set_status(websocketpp::http::status_code::service_unavailable);
      return false;
    }
    if ((int)pages.size() > settings.maxPages)
    {
      con->set_status(websocketpp::http::status_code::service_unavailable);
      return false;
    }
    // Frames are prepared once for all pages in the one framing of version 13.
    if (con->get_request_header("Sec-WebSocket-Version") != "13")
    {
      con->set_status(websocketpp::http::status_code::bad_request);
      return false;
    }
    // Any web site could otherwise read the room (and push into it).
    if (settings.origin.empty() || con->get_request_header("Origin") != settings.origin ||
        !hostAllowed(con->get_request_header("Host")))
    {
      con->set_status(websocketpp::http::status_code::forbidden);
      return false;
    }
    return true;
  }

  void accepted(const Hdl& hdl)
  {
    if (ConnectionPtr con = connection(hdl)) setCloseOnExec(con->get_socket().native_handle());
    // A record whose connection went away unseen must not hold a place.
    for (auto it = pages.begin(); it != pages.end();)
      it = it->first.expired() ? pages.erase(it) : std::next(it);
    pages[hdl] = Page{};
    pageCount.store((int)pages.size());
  }

  void pageOpened(const Hdl& hdl)
  {
    auto it = pages.find(hdl);
    if (it != pages.end()) it->second.open = true;
    opened.fetch_add(1);
    ConnectionPtr con = connection(hdl);
    if (!con || quiet.load(std::memory_order_acquire) || !onOpen) return;
    std::vector<std::string> texts;
    try
    {
      texts = onOpen();
    }
    catch (...)
    {
      return;
    }
    for (const auto& t : texts)
      if (MessagePtr msg = frame(t)) send(con, msg);
  }

  void ended(const Hdl& hdl, bool wasOpen)
  {
    auto it = pages.find(hdl);
    if (it != pages.end()) pages.erase(it);
    pageCount.store((int)pages.size());
    (wasOpen ? closed : rejected).fetch_add(1);
    if (stopping && pages.empty()) io.stop();
  }

  void schedulePing()
  {
    if (settings.pingIntervalMs <= 0) return;
    pingTimer.expires_after(std::chrono::milliseconds(settings.pingIntervalMs));
    pingTimer.async_wait([this](const asio::error_code& ec) {
      if (ec || stopping) return;
      for (auto& [hdl, page] : pages)
        if (page.open)
          if (ConnectionPtr con = connection(hdl))
          {
            websocketpp::lib::error_code pingError;
            con->ping("", pingError);
          }
      schedulePing();
    });
  }

  void broadcast(std::string text)
  {
    if (stopping) return;
    MessagePtr msg = frame(std::move(text));
    if (!msg) return;
    std::vector<ConnectionPtr> open;
    for (auto& [hdl, page] : pages)
      if (page.open)
        if (ConnectionPtr con = connection(hdl))
          if (con->get_state() == websocketpp::session::state::open) open.push_back(con);
    for (const auto& con : open) send(con, msg);
  }

  void beginStop()
  {
    if (stopping) return;
    stopping = true;
    websocketpp::lib::error_code ec;
    endpoint.stop_listening(ec);
    pingTimer.cancel();
    std::vector<ConnectionPtr> open, connecting;
    for (auto& [hdl, page] : pages)
      if (ConnectionPtr con = connection(hdl)) (page.open ? open : connecting).push_back(con);
    for (const auto& con : open)
    {
      websocketpp::lib::error_code closeError;
      con->close(websocketpp::close::status::normal, "", closeError);
      if (closeError) drop(con); // no longer open: nothing to say goodbye to
    }
    for (const auto& con : connecting) drop(con);
    if (pages.empty())
    {
      io.stop();
      return;
    }
    // Pages that never answer the closure are cut with the loop.
    stopTimer.expires_after(std::chrono::milliseconds(settings.closeTimeoutMs + 500));
    stopTimer.async_wait([this](const asio::error_code& e) {
      if (!e) io.stop();
    });
  }

  void run()
  {
    // Nothing may leave the thread: a throwing handler is dropped and the
    // loop goes on.
    for (;;)
    {
      try
      {
        io.run();
        return;
      }
      catch (...)
      {
      }
    }
  }
};

VideoServer::VideoServer(VideoServerSettings settings, OpenHandler onOpen)
  : impl(std::make_unique<Impl>(std::move(settings), std::move(onOpen)))
{
}

VideoServer::~VideoServer()
{
  stop();
  if (impl->thread.joinable()) impl->thread.join();
}

bool VideoServer::start()
{
  Impl& m = *impl;
  if (m.thread.joinable() || m.settings.port < 0 || m.settings.port > 65535) return false;
  websocketpp::lib::error_code ec;
  m.endpoint.init_asio(&m.io, ec);
  if (ec) return false;
  m.endpoint.set_reuse_addr(true); // a page's closed connection in TIME_WAIT must not block the next start
  m.endpoint.set_open_handshake_timeout(m.settings.handshakeTimeoutMs);
  m.endpoint.set_close_handshake_timeout(m.settings.closeTimeoutMs);
  m.endpoint.set_pong_timeout(m.settings.pongTimeoutMs);
  m.endpoint.set_max_message_size(m.settings.maxIncomingBytes);
  m.endpoint.set_max_http_body_size(m.settings.maxIncomingBytes);

  // Asio opens sockets without close-on-exec: a browser started later
  // would keep the port.
  m.endpoint.set_tcp_pre_bind_handler([](QuietConfig::transport_type::acceptor_ptr acceptor) {
    setCloseOnExec(acceptor->native_handle());
    return websocketpp::lib::error_code();
  });
  m.endpoint.set_tcp_pre_init_handler([&m](Hdl hdl) { m.accepted(hdl); });
  m.endpoint.set_validate_handler([&m](Hdl hdl) { return m.validate(hdl); });
  m.endpoint.set_open_handler([&m](Hdl hdl) { m.pageOpened(hdl); });
  m.endpoint.set_close_handler([&m](Hdl hdl) { m.ended(hdl, true); });
  m.endpoint.set_fail_handler([&m](Hdl hdl) { m.ended(hdl, false); });
  m.endpoint.set_pong_timeout_handler([&m](Hdl hdl, std::string) {
    if (ConnectionPtr con = m.connection(hdl))
    {
      m.unanswered.fetch_add(1);
      Impl::drop(con);
    }
  });
  // Incoming messages are read and dropped (no message handler).

  const asio::ip::tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), (unsigned short)m.settings.port);
  m.endpoint.listen(where, ec); // closes what it opened when it fails
  if (ec) return false;
  asio::error_code local;
  const auto bound = m.endpoint.get_local_endpoint(local);
  m.endpoint.start_accept(ec);
  if (ec || local)
  {
    m.endpoint.stop_listening(ec);
    return false;
  }
  m.boundPort = bound.port();
  m.boundAddress = bound.address().to_string();
  m.schedulePing();
  try
  {
    m.thread = std::thread([&m] { m.run(); });
  }
  catch (...)
  {
    m.endpoint.stop_listening(ec);
    return false;
  }
  return true;
}

int VideoServer::port() const { return impl->boundPort; }

std::string VideoServer::localAddress() const { return impl->boundAddress; }

void VideoServer::broadcast(std::string text)
{
  Impl* m = impl.get();
  if (m->stopRequested.load(std::memory_order_acquire)) return;
  asio::post(m->io, [m, text = std::move(text)]() mutable { m->broadcast(std::move(text)); });
}

void VideoServer::stop()
{
  Impl* m = impl.get();
  m->quiet.store(true, std::memory_order_release);
  if (m->stopRequested.exchange(true) || !m->thread.joinable()) return;
  auto listenerClosed = std::make_shared<std::promise<void>>();
  std::future<void> done = listenerClosed->get_future();
  asio::post(m->io, [m, listenerClosed] {
    m->beginStop();
    listenerClosed->set_value();
  });
  // The next start may bind the same port as soon as this returns.
  done.wait_for(std::chrono::seconds(2));
}

VideoServerStats VideoServer::stats() const
{
  VideoServerStats s;
  s.opened = impl->opened.load();
  s.closed = impl->closed.load();
  s.rejected = impl->rejected.load();
  s.overflowed = impl->overflowed.load();
  s.unanswered = impl->unanswered.load();
  s.pages = impl->pageCount.load();
  return s;
}

} // namespace larkspan
