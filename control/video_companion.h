#pragma once

// larkspan::VideoCompanion: opens the room's video page in the browser and
// serves it, over a WebSocket on 127.0.0.1, the video room, the stream
// identifier to publish under, the roster and the room's buffer delay.
// Switched on and off over OSC ("/Larkspan/video/active"); the first
// switch-on takes the login of the current room session, later ones the
// login it was last activated for.
//
// Threads: activation, deactivation, popouts and the roster rebuild run on
// the message thread; the session thread reports the roster and the
// measured delay (holding the client mutex; the companion mutex comes
// after it); the server's I/O thread copies the page's configuration under
// the companion mutex. Nothing waits for the I/O thread under the mutex.
// The destructor may run on any thread.
//
// The page address, password, room id and hash never reach a log, the
// saved state or a diagnostic snapshot.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "control/video_messages.h"
#include "control/video_server.h"
#include "plugin/settings.h"

class LarkspanJuceProcessor;

namespace larkspan
{

class VideoCompanion
{
public:
  struct Options
  {
    // Host of the page ("https://" host "/video/..."), also the one Origin
    // the server admits. Empty: activation logs one line and opens nothing.
    juce::String pageHost{sorvane::kVideoPageHost};
    int port = 7170; // 0: any free port; the address and "config" carry the bound one
    // Opens the page address; by default xdg-open (browser_launch.h).
    std::function<void(const juce::String& address)> launchBrowser;
    // Limits and timeouts of the server (its port and origin come from above).
    VideoServerSettings server;
  };

  using CachedRosterEntry = video::RosterEntry;

  // What the message thread may look at (tests, diagnostics).
  struct State
  {
    bool active = false;
    bool hasLastSession = false;
    juce::String roomId, pushStreamId, pageUrl, passwordHash, syncMode;
    int bufferDelayMs = 0;
    int wsPort = 0;
    std::vector<CachedRosterEntry> cachedRoster;
  };

  explicit VideoCompanion(LarkspanJuceProcessor& processor);
  VideoCompanion(LarkspanJuceProcessor& processor, Options options);
  // Stops the server and waits for every thread of it; may block (up to a
  // few seconds), on whatever thread destroys the processor.
  ~VideoCompanion();

  VideoCompanion(const VideoCompanion&) = delete;
  VideoCompanion& operator=(const VideoCompanion&) = delete;

  // ---- message thread ----
  // Opens the page for that login; nothing while active or when the port
  // cannot be bound.
  void activate(const juce::String& server, const juce::String& username, const juce::String& password);
  // Tells the pages to close, stops the server, forgets this activation.
  void deactivate();
  // The OSC switch-on: the stored login, or (never activated yet) the
  // current session's login while logged in; else nothing.
  void switchOn();
  // Position 1-16 in the roster last sent: asks the pages to pop that
  // musician's stream out.
  void requestPopout(int position);
  State state() const;

  // ---- any thread ----
  bool isActive() const { return active.load(std::memory_order_acquire); }
  VideoServerStats serverStats() const;

  // ---- session thread ----
  // The roster's names (raw bytes, roster order, bots included) after a
  // change. While active, the latest list waits for the message thread,
  // which is sent one post at a time.
  void onRosterChanged(std::vector<std::string> names);
  // The measured delay of this connection (at least 1 ms): stored, and
  // sent to the open pages while active.
  void setMeasuredBufferDelay(int delayMs);
  // The connection it was measured on ended: a measured delay is dropped.
  void clearMeasuredBufferDelay();

  static juce::String sanitizeUsername(const juce::String& name);
  static juce::String resolveCollision(const juce::String& base, int index, std::set<juce::String>& used);

private:
  struct Liveness
  {
    std::mutex lock; // held by every posted call while it runs
    std::atomic<bool> alive{true};
  };

  bool startWebSocketServer();
  void stopWebSocketServer();
  void broadcast(std::string json); // companion mutex held
  void applyCalculatedDelay();
  void rebuildRoster();

  LarkspanJuceProcessor* processor;
  const Options options;
  const std::shared_ptr<Liveness> alive = std::make_shared<Liveness>();
  std::atomic<bool> active{false};

  // Guards server, roomId, pushStreamId, wsPort, bufferDelayMs, syncMode,
  // the pending roster and every send. Innermost: nothing else is taken
  // under it.
  mutable std::mutex mutex;
  std::unique_ptr<VideoServer> server;
  std::string roomId;
  std::string pushStreamId;
  int wsPort;
  int bufferDelayMs = 0;
  std::string syncMode;
  std::vector<std::string> pendingRoster;
  bool rosterPending = false;
  bool rosterPosted = false;

  // Message thread only.
  std::future<void> pendingStop; // the background destruction of the last stopped server
  std::string pageUrl;
  std::string passwordHash;
  std::vector<CachedRosterEntry> cachedRoster;
  juce::String lastLoginServer, lastLoginUsername, lastLoginPassword;
  bool hasLastSession = false;
};

// The companion's OSC entry: every "/Larkspan/video/..." address the OSC
// server receives, on the message thread. A null companion ignores them.
void handleVideoOsc(VideoCompanion* companion, const juce::String& address, float value);

} // namespace larkspan
