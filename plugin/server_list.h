#pragma once

// The public room list: one download at a time over the session thread's
// own HTTP client, advanced a little by every session pass, parsed from
// either answer form of the list service ("SERVER" lines or JSON) when the
// server has closed the connection.
//
// Use from the session thread (the only thread that touches a fetcher):
//  - RequestServerListCommand: start(command.url). An empty url means the
//    default address given at construction (kPublicServerListUrl). A
//    download still running is abandoned without a result of its own.
//  - every pass, before taking clientLock: if (auto r = step()) push
//    ServerListEvent{std::move(r->servers), std::move(r->error)}. step()
//    never blocks and takes no lock; it returns exactly one result per
//    start(), successful or not, and nullopt while nothing has ended.
//    isRunning() tells whether a result is still to come (calling step()
//    while it is false does nothing).
//  - leaving run() (the thread is stopped or replaced): if (auto r =
//    cutShort()) push its event too, so a browser waiting for the list is
//    told it will not come.
// Every failure ends in a result with no servers and an error text: the
// HTTP client's own text, the server's status line, "Unexpected EOF",
// "Syntax error", "JSON parse error", "Server list not found", or one of
// the texts below (an empty address, a body over kMaxBodyBytes or a JSON
// list of too many elements, the deadline, a body shorter than its Content-Length, a connection closed
// without a status line, a cut-short download).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plugin/session_records.h"
#include "plugin/settings.h"

class JNL_HTTPGet;

class ServerListFetcher
{
public:
  // Larger bodies end the download with kErrorTooLarge (a real list is a
  // few tens of kilobytes). A JSON body of more than the JSON reader's
  // element limit (wdl_json_parser::kDefaultMaxElements) fails the same
  // way, so a hostile list costs a few MB at most.
  static constexpr size_t kMaxBodyBytes = 1u << 20;
  // A download that has not ended this long after start() fails with
  // kErrorTimedOut (a stalled or keep-alive server).
  static constexpr int kDefaultTimeoutMs = 20000;
  // Bounds of what one list can hand to the user interface; longer fields
  // are cut at a character boundary, further entries are dropped.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxHostBytes = 255; // longer hosts drop their entry
  static constexpr size_t kMaxNameBytes = 255;
  static constexpr size_t kMaxTopicBytes = 1024;
  static constexpr size_t kMaxUserNamesBytes = 2048;
  static constexpr int kDefaultPort = 2049;
  // What the HTTP client receives at a time.
  static constexpr int kReceiveBufferBytes = 16384;

  static constexpr const char* kErrorNoAddress = "no room list address";
  static constexpr const char* kErrorTooLarge = "room list too large";
  static constexpr const char* kErrorTimedOut = "room list download timed out";
  static constexpr const char* kErrorIncomplete = "room list download incomplete";
  static constexpr const char* kErrorNoReply = "no reply from the room list service";
  static constexpr const char* kErrorFailed = "room list download failed";
  static constexpr const char* kErrorCutShort = "room list download interrupted";

  explicit ServerListFetcher(std::string defaultUrl = sorvane::kPublicServerListUrl,
                             int timeoutMs = kDefaultTimeoutMs);
  ~ServerListFetcher();
  ServerListFetcher(const ServerListFetcher&) = delete;
  ServerListFetcher& operator=(const ServerListFetcher&) = delete;

  // Starts a download, abandoning one still running (and a result not yet
  // collected). With no address at all the next step() reports
  // kErrorNoAddress.
  void start(const std::string& url);
  // A result is still to come from step().
  bool isRunning() const;
  // Advances the download; its result once it has ended.
  std::optional<larkspan::ServerListResult> step();
  // Ends a running download now: its result (kErrorCutShort), or nullopt
  // when nothing was running. A result not yet collected is returned as it is.
  std::optional<larkspan::ServerListResult> cutShort();

  // The deadline for downloads started from now on.
  void setTimeoutMs(int ms) { timeoutMs = ms; }
  // Entries left out of the lists parsed so far (no usable address or port,
  // over kMaxEntries).
  uint64_t droppedEntries() const { return dropped; }

  // Reads a complete body in either form. Linear in its size.
  static larkspan::ServerListResult parse(const char* body, size_t size, uint64_t* droppedCount = nullptr);
  // The address a request for url goes to (the default for an empty url).
  std::string resolveUrl(const std::string& url) const { return url.empty() ? defaultUrl : url; }

private:
  larkspan::ServerListResult finish(larkspan::ServerListResult result);
  larkspan::ServerListResult fail(const char* error);
  bool takeBody();

  std::string defaultUrl;
  int timeoutMs;
  std::unique_ptr<JNL_HTTPGet> http;
  bool active = false;
  std::optional<larkspan::ServerListResult> ready;
  std::string body;
  int64_t declaredLength = -1; // Content-Length, -1 when absent or unreadable
  bool headersSeen = false;
  std::chrono::steady_clock::time_point deadline;
  uint64_t dropped = 0;
};
