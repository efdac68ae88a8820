#include "plugin/command_handlers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/codec.h"
#include "plugin/address.h"
#include "plugin/processor.h"
#include "plugin/session_thread.h"

namespace sorvane
{

bool checkVolumePan(bool setVolume, float& volume, bool setPan, float& pan)
{
  if (setVolume)
  {
    if (!std::isfinite(volume)) return false;
    volume = std::clamp(volume, 0.0f, kMaxVolume);
  }
  if (setPan)
  {
    if (!std::isfinite(pan)) return false;
    pan = std::clamp(pan, -1.0f, 1.0f);
  }
  return true;
}

namespace
{
bool localChannelOk(int ch) { return ch >= 0 && ch < kLocalChannelCount; }
} // namespace

bool checkCommand(larkspan::SetLocalChannelInfoCommand& c)
{
  if (!localChannelOk(c.channel)) return false;
  // Source: bits 0-9 the first input, 0x400 a stereo pair.
  if (c.setSourceChannel && (c.sourceChannel < 0 || (c.sourceChannel & ~0x7ff) != 0)) return false;
  if (c.setBitrate && (c.bitrate < 1 || c.bitrate > 1024)) return false;
  return true;
}

bool checkCommand(larkspan::SetLocalChannelMonitoringCommand& c)
{
  return localChannelOk(c.channel) && checkVolumePan(c.setVolume, c.volume, c.setPan, c.pan);
}

bool checkCommand(larkspan::SetUserStateCommand& c)
{
  return c.userIndex >= 0 && checkVolumePan(c.setVolume, c.volume, c.setPan, c.pan);
}

bool checkCommand(larkspan::SetUserChannelStateCommand& c)
{
  if (c.userIndex < 0 || c.channelIndex < 0 || c.channelIndex >= kRemoteChannelCount) return false;
  // Output: bits 0-9 the first output, 0x400 a mono output.
  if (c.setOutputChannel &&
      (c.outputChannel < 0 || (c.outputChannel & ~0x7ff) != 0 || (c.outputChannel & 0x3ff) >= kEngineOutputs))
    return false;
  return checkVolumePan(c.setVolume, c.volume, c.setPan, c.pan);
}

bool checkCommand(const larkspan::SetEncoderFormatCommand& c)
{
  return c.fourcc == NJ_CODEC_VORBIS || c.fourcc == NJ_CODEC_FLAC;
}

std::string loginNameFor(const std::string& user, const std::string& password)
{
  if (password.empty() && user.compare(0, 9, "anonymous") != 0) return "anonymous:" + user;
  return user;
}

} // namespace sorvane

// One case per command; runs on the session thread with no lock held on entry.
struct NinjamRunThread::Handlers
{
  NinjamRunThread& t;
  NJClient* client;
  LarkspanJuceProcessor& p;

  template <class Event>
  void push(Event&& e)
  {
    p.eventQueue.try_push(larkspan::SessionEvent(std::forward<Event>(e)));
  }
  void reject() { t.rejected.fetch_add(1, std::memory_order_relaxed); }
  bool visiting() const { return p.prelistenActive.load(std::memory_order_acquire); }

  // The musician the sender meant is still at userIndex: the engine's user
  // there has the name the command carries, or (without one) the name the
  // published roster shows at that index.
  bool sameMusician(int userIndex, const std::string& expected)
  {
    const char* name = client->GetUserState(userIndex);
    if (!name) return false;
    if (!expected.empty()) return expected == name;
    std::lock_guard<std::mutex> users(p.usersMutex);
    if (userIndex >= (int)p.cachedUsers.size()) return false;
    return std::strcmp(p.cachedUsers[(size_t)userIndex].name, name) == 0;
  }

  // Connect disconnects whatever the engine still holds first; the caller
  // has made sure the audio side is out (clientLock held).
  void connectEngine(const std::string& address, const std::string& user, const std::string& password)
  {
    t.teardown.store(true, std::memory_order_seq_cst);
    t.teardownCount.fetch_add(1, std::memory_order_seq_cst);
    p.currentLogin.attempt(address, user, password);
    client->Connect(address.c_str(), user.c_str(), password.c_str());
    t.teardown.store(false, std::memory_order_seq_cst);
  }

  // Before a Connect: whatever the engine still holds is torn down inside
  // it, so no audio block may be in there.
  bool leaveCurrentSession(bool disconnect)
  {
    return disconnect ? t.safeDisconnect(client) : t.waitForAudioOutOfEngine();
  }

  void operator()(larkspan::ConnectCommand& c)
  {
    const bool listening = visiting();
    int s;
    {
      const juce::ScopedLock lock(p.clientLock);
      s = client->GetStatus();
    }
    if (!leaveCurrentSession(listening || s >= 0)) return;
    if (listening)
    {
      const juce::ScopedLock lock(p.clientLock);
      t.endVisit((int)larkspan::PrelistenState::Stopped);
    }

    sorvane::ServerAddress address;
    std::string error;
    if (!sorvane::parseServerAddress(c.host, address, error))
    {
      t.publishFailedAttempt(client, error, false);
      return;
    }
    const std::string user = sorvane::loginNameFor(c.user, c.password);
    const juce::ScopedLock lock(p.clientLock);
    connectEngine(sorvane::formatServerAddress(address), user, c.password);
    // Whatever this attempt ends in differs from "connecting", so its
    // outcome is published once, even when it repeats the last one.
    t.lastPublishedStatus = 1;
    t.connectGraceEnd = 0;
  }

  void operator()(larkspan::DisconnectCommand&)
  {
    if (visiting())
    {
      stopVisit();
      return;
    }
    t.safeDisconnect(client);
  }

  void operator()(larkspan::SetLocalChannelInfoCommand& c)
  {
    if (!sorvane::checkCommand(c)) return reject();
    if (visiting())
    {
      // A visit never uploads: keep the transmit wish for the next room.
      if (c.setBroadcast) p.localChTx[c.channel].store(c.broadcast);
      return;
    }
    const juce::ScopedLock lock(p.clientLock);
    client->SetLocalChannelInfo(c.channel, c.name.empty() ? nullptr : c.name.c_str(), c.setSourceChannel,
                                c.sourceChannel, c.setBitrate, c.bitrate, c.setBroadcast, c.broadcast, false, 0,
                                false, 0);
  }

  void operator()(larkspan::SetLocalChannelMonitoringCommand& c)
  {
    if (!sorvane::checkCommand(c)) return reject();
    if (visiting())
    {
      // Setting monitoring would create the channel the visit deleted.
      auto& w = t.monitorWish[c.channel];
      if (c.setVolume) w.setVolume = true, w.volume = c.volume;
      if (c.setPan) w.setPan = true, w.pan = c.pan;
      if (c.setMute) w.setMute = true, w.mute = c.mute;
      if (c.setSolo) w.setSolo = true, w.solo = c.solo;
      return;
    }
    const juce::ScopedLock lock(p.clientLock);
    client->SetLocalChannelMonitoring(c.channel, c.setVolume, c.volume, c.setPan, c.pan, c.setMute, c.mute,
                                      c.setSolo, c.solo);
  }

  void operator()(larkspan::SetUserStateCommand& c)
  {
    if (!sorvane::checkCommand(c)) return reject();
    const juce::ScopedLock lock(p.clientLock);
    if (!sameMusician(c.userIndex, c.userName)) return reject();
    client->SetUserState(c.userIndex, c.setVolume, c.volume, c.setPan, c.pan, c.setMute, c.mute);
  }

  void operator()(larkspan::SetUserChannelStateCommand& c)
  {
    if (!sorvane::checkCommand(c)) return reject();
    const juce::ScopedLock lock(p.clientLock);
    if (!sameMusician(c.userIndex, c.userName)) return reject();
    client->SetUserChannelState(c.userIndex, c.channelIndex, c.setSubscribed, c.subscribed, c.setVolume, c.volume,
                                c.setPan, c.pan, c.setMute, c.mute, c.setSolo, c.solo, c.setOutputChannel,
                                c.outputChannel);
  }

  void operator()(larkspan::RequestServerListCommand& c) { t.listFetch.start(c.url); }

  void operator()(larkspan::SendChatCommand& c)
  {
    if (c.type.empty() || c.text.empty()) return;
    const juce::ScopedLock lock(p.clientLock);
    if (c.type == "PRIVMSG")
      client->ChatMessage_Send(c.type.c_str(), c.target.c_str(), c.text.c_str());
    else
      client->ChatMessage_Send(c.type.c_str(), c.text.c_str());
  }

  void operator()(larkspan::SetEncoderFormatCommand& c)
  {
    if (!sorvane::checkCommand(c)) return reject();
    const juce::ScopedLock lock(p.clientLock);
    client->SetEncoderFormat(c.fourcc);
  }

  void operator()(larkspan::SetRoutingModeCommand&)
  {
    // Automatic routing stays off whatever the mode; the mode is only a setting.
    const juce::ScopedLock lock(p.clientLock);
    client->m_routing_mode = 0;
    client->m_output_count = 0;
  }

  void alignmentStep(larkspan::DawSyncState from, larkspan::DawSyncState to, larkspan::SyncReason reason)
  {
    int expected = (int)from;
    if (p.dawSyncState.compare_exchange_strong(expected, (int)to))
      push(larkspan::SyncStateChangedEvent{(int)to, (int)reason});
  }
  void operator()(larkspan::SyncCommand&)
  {
    alignmentStep(larkspan::DawSyncState::Idle, larkspan::DawSyncState::Waiting, larkspan::SyncReason::ArmedByUser);
  }
  void operator()(larkspan::SyncCancelCommand&)
  {
    alignmentStep(larkspan::DawSyncState::Waiting, larkspan::DawSyncState::Idle,
                  larkspan::SyncReason::CancelledByUser);
  }
  void operator()(larkspan::SyncDisableCommand&)
  {
    alignmentStep(larkspan::DawSyncState::Active, larkspan::DawSyncState::Idle,
                  larkspan::SyncReason::DisabledByUser);
  }

  void operator()(larkspan::PrelistenCommand& c)
  {
    const bool listening = visiting();
    bool disconnect = listening;
    if (!listening)
    {
      const juce::ScopedLock lock(p.clientLock);
      const int s = client->GetStatus();
      disconnect = s == 0 || s == 1;
    }
    if (!leaveCurrentSession(disconnect)) return;

    std::string error;
    if (!sorvane::checkServerHostPort(c.host, c.port, error))
    {
      t.publishFailedAttempt(client, error, true);
      return;
    }

    const juce::ScopedLock lock(p.clientLock);
    for (int ch = 4; ch >= 0; ch--) client->DeleteLocalChannel(ch); // nothing is uploaded
    // The metronome stays silent through the audio path, which reads the flag.
    p.prelistenActive.store(true, std::memory_order_seq_cst);
    const std::string user = "anonymous:[listen]" + (c.user.empty() ? std::string("listener") : c.user);
    t.listenHost = c.host;
    t.listenPort = c.port;
    connectEngine(sorvane::formatServerAddress({c.host, c.port}), user, "");
    t.lastPublishedStatus = 1;
    t.connectGraceEnd = 0;
    push(larkspan::PrelistenStateEvent{(int)larkspan::PrelistenState::Connecting, c.host, c.port});
  }

  void stopVisit()
  {
    if (!t.safeDisconnect(client)) return;
    const juce::ScopedLock lock(p.clientLock);
    t.endVisit((int)larkspan::PrelistenState::Stopped);
  }

  void operator()(larkspan::StopPrelistenCommand&)
  {
    if (visiting()) stopVisit();
  }
};

void NinjamRunThread::processCommands(NJClient* client)
{
  Handlers handlers{*this, client, processor};
  // Each command leaves its slot before it runs, so the sender can refill it.
  while (auto command = processor.commandQueue.try_pop())
  {
    std::visit(handlers, *command);
    if (threadShouldExit()) return; // the rest waits; the thread is going away
  }
}

bool NinjamRunThread::waitForAudioOutOfEngine()
{
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (processor.audioInsideEngine.load(std::memory_order_seq_cst) != 0)
  {
    if (threadShouldExit()) return false;
    wait(1);
  }
  return true;
}

bool NinjamRunThread::safeDisconnect(NJClient* client)
{
  // From the next block on the audio thread stays out of the engine; one
  // that read the old status may still be inside, however long it takes.
  client->m_cached_status.store(-3, std::memory_order_seq_cst);
  if (!waitForAudioOutOfEngine()) return false;

  {
    const juce::ScopedLock lock(processor.clientLock);
    teardown.store(true, std::memory_order_seq_cst);
    teardownCount.fetch_add(1, std::memory_order_seq_cst);
    client->Disconnect();
    runDeferredWork(client);
    // A user disconnect must not carry this connection's delay measurement
    // into the next one.
    resetDelayProbe(client);
    endVideoSession();
    teardown.store(false, std::memory_order_seq_cst);
  }
  processor.bufferDelaySent.store(false);
  clearSessionView(false);
  lastPublishedStatus = -3;
  connectGraceEnd = 0;
  return true;
}

void NinjamRunThread::publishFailedAttempt(NJClient* client, const std::string& error, bool visit)
{
  const juce::ScopedLock lock(processor.clientLock);
  processor.eventQueue.try_push(larkspan::SessionEvent(larkspan::StatusChangedEvent{-1, error}));
  if (visit) endVisit((int)larkspan::PrelistenState::Failed); // the editor waits for the visit's end
  // The engine's own status has not moved; the next pass reports nothing more.
  lastPublishedStatus = client->GetStatus();
}
