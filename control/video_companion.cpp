#include "control/video_companion.h"

#include <chrono>

#include <juce_events/juce_events.h>

#include "control/browser_launch.h"
#include "plugin/processor.h"

namespace larkspan
{
namespace
{

constexpr int kMaxPopoutPosition = 16;
constexpr auto kBackgroundStopWait = std::chrono::seconds(3);

// juce::String keeps valid UTF-8 as it is; the derivations work on bytes.
std::string bytes(const juce::String& s) { return s.toStdString(); }
juce::String text(const std::string& s) { return juce::String::fromUTF8(s.data(), (int)s.size()); }

VideoServerSettings serverSettings(const VideoCompanion::Options& o)
{
  VideoServerSettings s = o.server;
  s.port = o.port;
  s.origin = o.pageHost.isEmpty() ? std::string() : "https://" + bytes(o.pageHost);
  return s;
}

} // namespace

VideoCompanion::VideoCompanion(LarkspanJuceProcessor& p) : VideoCompanion(p, Options{}) {}

VideoCompanion::VideoCompanion(LarkspanJuceProcessor& p, Options o)
  : processor(&p), options(std::move(o)), wsPort(options.port)
{
}

VideoCompanion::~VideoCompanion()
{
  {
    // Taken so that no posted call is halfway through when the flag drops.
    std::lock_guard<std::mutex> guard(alive->lock);
    alive->alive.store(false, std::memory_order_release);
  }
  if (pendingStop.valid()) pendingStop.wait_for(kBackgroundStopWait);

  // Moved out under the mutex, stopped and joined outside it: the I/O
  // thread's open handler takes the mutex.
  std::unique_ptr<VideoServer> running;
  {
    std::lock_guard<std::mutex> lock(mutex);
    running = std::move(server);
  }
  running.reset();
  // pendingStop's own destructor waits for a background stop still going,
  // so no thread of any server outlives the companion.
}

void VideoCompanion::activate(const juce::String& serverAddress, const juce::String& username,
                              const juce::String& password)
{
  if (isActive()) return;
  if (options.pageHost.isEmpty())
  {
    juce::Logger::writeToLog("Sorvane: video companion: no video page host is set in this build; nothing opened");
    return;
  }

  const std::string room = video::roomIdFor(bytes(serverAddress), bytes(password));
  const std::string push = video::sanitizeUsername(bytes(username));
  {
    std::lock_guard<std::mutex> lock(mutex);
    roomId = room;
    pushStreamId = push;
  }
  applyCalculatedDelay();
  if (!startWebSocketServer()) return; // the port is taken: silently nothing

  int port;
  {
    std::lock_guard<std::mutex> lock(mutex);
    port = wsPort;
  }
  passwordHash = video::passwordHashFor(bytes(password), room);
  pageUrl = video::pageAddress(bytes(options.pageHost), room, push, port, passwordHash);
  active.store(true, std::memory_order_release);

  if (options.launchBrowser)
    options.launchBrowser(text(pageUrl));
  else
    openInBrowser(pageUrl); // a missing browser changes nothing: the page can still be opened by hand

  lastLoginServer = serverAddress;
  lastLoginUsername = username;
  lastLoginPassword = password;
  hasLastSession = true;
}

void VideoCompanion::deactivate()
{
  if (!isActive()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    broadcast(video::deactivateMessage());
  }
  active.store(false, std::memory_order_release);
  stopWebSocketServer();
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    roomId.clear();
    pushStreamId.clear();
    syncMode.clear();
    bufferDelayMs = 0;
    dropped.swap(pendingRoster);
    rosterPending = false;
  }
  pageUrl.clear();
  passwordHash.clear();
  cachedRoster.clear();
}

void VideoCompanion::switchOn()
{
  if (isActive()) return;
  if (hasLastSession)
  {
    activate(lastLoginServer, lastLoginUsername, lastLoginPassword);
    return;
  }
  sorvane::LoginDetails login;
  if (processor->currentLogin.get(login)) activate(text(login.server), text(login.user), text(login.password));
}

void VideoCompanion::requestPopout(int position)
{
  if (!isActive() || position < 1) return;
  const std::string streamId = cachedRoster.size() >= (size_t)position ? cachedRoster[(size_t)position - 1].streamId
                                                                        : std::string();
  if (streamId.empty() || !isActive()) return;
  std::lock_guard<std::mutex> lock(mutex);
  broadcast(video::popoutMessage(streamId));
}

VideoCompanion::State VideoCompanion::state() const
{
  State s;
  s.active = isActive();
  s.hasLastSession = hasLastSession;
  s.pageUrl = text(pageUrl);
  s.passwordHash = text(passwordHash);
  s.cachedRoster = cachedRoster;
  std::lock_guard<std::mutex> lock(mutex);
  s.roomId = text(roomId);
  s.pushStreamId = text(pushStreamId);
  s.syncMode = text(syncMode);
  s.bufferDelayMs = bufferDelayMs;
  s.wsPort = wsPort;
  return s;
}

VideoServerStats VideoCompanion::serverStats() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return server ? server->stats() : VideoServerStats{};
}

void VideoCompanion::applyCalculatedDelay()
{
  const int d = video::calculatedDelayMs(processor->roomBpm.load(), processor->roomBpi.load());
  if (d < 1) return;
  std::lock_guard<std::mutex> lock(mutex);
  // A measured delay already stored survives activation.
  if (syncMode != "measured" || bufferDelayMs < 1)
  {
    bufferDelayMs = d;
    syncMode = "calculated";
  }
}

bool VideoCompanion::startWebSocketServer()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (server) return true;
  }
  // The I/O thread runs this when a page opens; the companion outlives
  // every server (the destructor joins them), so only the flag is checked.
  auto fresh = std::make_unique<VideoServer>(serverSettings(options), [this, a = alive]() {
    if (!a->alive.load(std::memory_order_acquire)) return std::vector<std::string>();
    SessionSnapshot snap;
    {
      std::lock_guard<std::mutex> lock(mutex);
      snap = SessionSnapshot{roomId, pushStreamId, wsPort, bufferDelayMs, syncMode};
    }
    return video::openMessages(snap);
  });
  if (!fresh->start()) return false;
  std::lock_guard<std::mutex> lock(mutex);
  wsPort = fresh->port();
  server = std::move(fresh);
  return true;
}

void VideoCompanion::stopWebSocketServer()
{
  std::unique_ptr<VideoServer> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = std::move(server);
  }
  if (!stopped) return;
  stopped->stop(); // the port is free again when this returns

  // Its destruction joins the I/O thread after the pages are closed: not
  // on the message thread.
  if (pendingStop.valid()) pendingStop.wait();
  try
  {
    pendingStop = std::async(std::launch::async, [s = std::move(stopped)]() mutable { s.reset(); });
  }
  catch (...)
  {
    // No thread to be had: the server went down with the task's arguments.
  }
}

void VideoCompanion::broadcast(std::string json)
{
  if (server) server->broadcast(std::move(json));
}

void VideoCompanion::onRosterChanged(std::vector<std::string> names)
{
  if (!isActive()) return;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pendingRoster.swap(names); // the latest wins; the one it replaces is freed outside the mutex
    rosterPending = true;
    post = !rosterPosted;
    rosterPosted = true;
  }
  if (!post) return;
  const bool posted = juce::MessageManager::callAsync([this, a = alive] {
    std::lock_guard<std::mutex> guard(a->lock);
    if (a->alive.load(std::memory_order_acquire)) rebuildRoster();
  });
  if (!posted)
  {
    std::lock_guard<std::mutex> lock(mutex);
    rosterPosted = false;
  }
}

void VideoCompanion::rebuildRoster()
{
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex);
    rosterPosted = false;
    const bool wanted = rosterPending && server; // else deactivated meanwhile: dropped
    rosterPending = false;
    names.swap(pendingRoster);
    if (!wanted) return;
  }
  // Built outside the mutex: the session thread's delay report must not
  // wait for a thousand names.
  std::vector<CachedRosterEntry> entries;
  std::string json = video::rosterMessage(names, &entries);
  std::lock_guard<std::mutex> lock(mutex);
  if (!server) return;
  cachedRoster.swap(entries); // the old entries are freed after the mutex
  broadcast(std::move(json));
}

void VideoCompanion::setMeasuredBufferDelay(int delayMs)
{
  std::lock_guard<std::mutex> lock(mutex);
  bufferDelayMs = delayMs;
  syncMode = "measured";
  if (isActive() && server) broadcast(video::bufferDelayMessage(delayMs, syncMode));
}

void VideoCompanion::clearMeasuredBufferDelay()
{
  std::lock_guard<std::mutex> lock(mutex);
  if (syncMode != "measured") return;
  bufferDelayMs = 0;
  syncMode.clear();
}

juce::String VideoCompanion::sanitizeUsername(const juce::String& name)
{
  return text(video::sanitizeUsername(bytes(name)));
}

juce::String VideoCompanion::resolveCollision(const juce::String& base, int index, std::set<juce::String>& used)
{
  std::set<std::string> asBytes;
  for (const auto& u : used) asBytes.insert(bytes(u));
  const juce::String result = text(video::resolveCollision(bytes(base), index, asBytes));
  used.insert(result);
  return result;
}

void handleVideoOsc(VideoCompanion* companion, const juce::String& address, float value)
{
  if (companion == nullptr) return;
  if (address == "/Larkspan/video/active")
  {
    if (value >= 0.5f)
      companion->switchOn();
    else
      companion->deactivate(); // a NaN counts as off
    return;
  }
  if (address.startsWith("/Larkspan/video/popout/") && !(value < 0.5f))
  {
    const int position = video::popoutNumber(bytes(address));
    if (position >= 1 && position <= kMaxPopoutPosition) companion->requestPopout(position);
  }
}

} // namespace larkspan
