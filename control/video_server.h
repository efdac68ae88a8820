#pragma once

// The video companion's local WebSocket server: plain WebSocket (no TLS, no
// compression) on 127.0.0.1, for the one page origin the companion opens.
//
// One I/O thread owns the library's endpoint and every connection; the
// other threads only post work to it (broadcast, stop), so nothing here
// ever waits on a page. Pages are refused unless their Origin is exactly
// the configured one and their Host is 127.0.0.1 or localhost (with this
// port or none); at most maxPages connections exist at once, handshakes in
// progress included. A page whose unsent data would pass maxQueuedBytes is
// closed; so is one that stops answering pings. Whatever a page sends is
// read and dropped, never parsed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace larkspan
{

struct VideoServerSettings
{
  int port = 7170; // 0: any free port (tests)
  std::string origin; // the one Origin accepted, e.g. "https://video.example.org"
  int maxPages = 128;
  // Above the largest roster message (1024 names, under 1 MB), so a page
  // that reads keeps up; a page past it is closed.
  size_t maxQueuedBytes = 2u << 20;
  size_t maxIncomingBytes = 8u << 10;
  int handshakeTimeoutMs = 3000;
  int pingIntervalMs = 5000;
  int pongTimeoutMs = 4000; // below the interval, or a new ping would cancel it
  int closeTimeoutMs = 1000;
};

struct VideoServerStats
{
  uint64_t opened = 0;   // pages whose handshake succeeded
  uint64_t closed = 0;   // open pages that went away, for whatever reason
  uint64_t rejected = 0; // connections that never opened (refused, malformed, timed out)
  uint64_t overflowed = 0; // pages closed for not reading (part of closed)
  uint64_t unanswered = 0; // pages closed for not answering pings (part of closed)
  int pages = 0;         // connections now, handshakes in progress included
};

class VideoServer
{
public:
  // Called on the I/O thread when a page's connection opens: the texts to
  // send that page first, in order. Never called once stop() has begun.
  using OpenHandler = std::function<std::vector<std::string>()>;

  VideoServer(VideoServerSettings settings, OpenHandler onOpen);
  // Stops (when start succeeded) and joins the I/O thread: blocks until the
  // pages are closed, at most about the close timeout.
  ~VideoServer();

  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  // Binds 127.0.0.1 (address reuse on, close-on-exec), listens and starts
  // the I/O thread. False, with nothing left open, when the port cannot be
  // bound. Call once.
  bool start();

  // The bound port and address, read from the listening socket (after a
  // successful start).
  int port() const;
  std::string localAddress() const;

  // Sends one UTF-8 text to every open page. Returns at once, any thread.
  void broadcast(std::string text);

  // Closes the listening socket (returns once it is closed, normally at
  // once), tells every open page goodbye with a normal closure and drops
  // the handshakes in progress. Pages that do not answer are cut after the
  // close timeout. Any thread; the destructor finishes the job.
  void stop();

  VideoServerStats stats() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace larkspan
