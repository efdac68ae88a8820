// Our own RFC 6455 client for tests, on 127.0.0.1: any handshake headers,
// raw bytes and raw frames (masked or not, any opcode, any length), and a
// reader thread that collects the server's text messages and answers its
// pings, or not. A client that is never told to read stands for a page
// that stopped reading.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane_test
{

struct WsHttpReply
{
  int status = 0;   // 0: no reply head came
  std::string head; // status line and headers, as received
};

class WsClient
{
public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // TCP only. receiveBuffer > 0 sets SO_RCVBUF before connecting (a small
  // one lets a page that never reads back up quickly).
  bool connect(int port, int receiveBuffer = 0);

  // The header lines a browser page at origin sends for a WebSocket on
  // 127.0.0.1:port (Host, Upgrade, Connection, key, version, Origin).
  static std::vector<std::string> pageHeaders(int port, const std::string& origin);

  // Sends "GET path HTTP/1.1", these lines and a blank line; reads the
  // reply head. A 101 reply must carry the right Sec-WebSocket-Accept for
  // the key given (status -1 when it does not).
  WsHttpReply handshake(const std::vector<std::string>& headerLines, int timeoutMs = 5000,
                        const std::string& path = "/");

  // connect + handshake as a page at origin; true on an accepted upgrade.
  bool open(int port, const std::string& origin, int receiveBuffer = 0);

  bool sendRaw(const std::string& bytes);
  // One frame; a client must mask, tests may choose not to.
  bool sendFrame(int opcode, const std::string& payload, bool masked = true, bool fin = true);

  // Starts the reader thread: text messages are kept (all of them, or only
  // the last one when keepAll is false, for long runs), pings answered when
  // answerPings, a close frame answered and recorded, then it waits for
  // the end of the connection.
  void startReading(bool answerPings = true, bool keepAll = true);

  std::vector<std::string> texts() const;
  // Texts received so far (also those not kept).
  size_t textCount() const;
  // Waits until at least n texts came (false on timeout or end).
  bool waitTexts(size_t n, int timeoutMs = 5000) const;
  // Waits until the server ended the TCP connection. Without a reader it
  // reads (and drops) what comes meanwhile.
  bool waitClosed(int timeoutMs = 5000);
  bool closed() const { return ended.load(); }
  // The status code of the server's close frame, -1 when none came.
  int closeCode() const { return code.load(); }
  uint64_t pingsSeen() const { return pings.load(); }

  void close();
  int fd() const { return sock; }

private:
  void readLoop(bool answerPings, bool keepAll);
  // Reads at least one byte into buffer (false on end or timeout).
  bool fill(int timeoutMs);
  bool take(size_t n, std::string& out, int timeoutMs);

  int sock = -1;
  std::string pendingKey;
  std::string buffer; // received, not yet consumed
  std::thread reader;
  std::atomic<bool> stopReader{false};
  std::atomic<bool> ended{false};
  std::atomic<int> code{-1};
  std::atomic<uint64_t> pings{0};
  std::mutex sendMutex;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  size_t receivedCount = 0;
};

} // namespace sorvane_test
