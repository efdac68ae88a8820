/*
 * Runs the session thread, which drives the NINJAM client and publishes its state to the rest of
 * the plug-in. A pass of run() handles commands, steps the room list download and calls
 * enginePass(), which lets the client work under clientLock and then compares status, roster,
 * tempo and host alignment with what was published before. Results travel through atomics in the
 * processor, the roster copy under usersMutex, and the event and chat rings. publishStatusChange()
 * detects the start and end of a session from lastPublishedStatus: a login starts a quiet period
 * and sets up the local channel or a listen-only visit, and a loss clears the session's view.
 */
#include "plugin/session_thread.h"

#include <chrono>

#include "net/connection.h"
#include "plugin/chat_relay.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

namespace
{
// For this long after a login, tempo changes are stored but not announced.
constexpr int kConnectGraceMs = 2500;
// The longest sleep between passes while logged in; the idle value below applies in every other
// state.
constexpr int kConnectedWaitMs = 10;
constexpr int kIdleWaitMs = 50;

// Wall-clock jumps (NTP, the user changing the clock) must not stretch or
// cut the grace.
int64_t monotonicMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

template <class Event>
void pushEvent(LarkspanJuceProcessor& p, Event&& e)
{
  p.eventQueue.try_push(larkspan::SessionEvent(std::forward<Event>(e))); // a full ring drops it
}
} // namespace

NinjamRunThread::NinjamRunThread(LarkspanJuceProcessor& owner) : juce::Thread("NinjamRun"), processor(owner)
{
  // A refusal stored while the previous thread went away must not refuse
  // this thread's prompts.
  resetLicenseAbort(processor);
}

// The thread uses this object and the processor, so it is given up to five seconds to end before
// the members go.
NinjamRunThread::~NinjamRunThread() { stop(5000); }

// False means the thread was still running when the time ran out. It may be sleeping in a licence
// prompt or in wait(), and each needs its own wake-up after the exit flag is set.
bool NinjamRunThread::stop(int timeoutMs)
{
  signalThreadShouldExit(); // first, and not under licenseMutex (it wakes a prompt itself)
  abortLicensePrompt(processor); // -1 under licenseMutex, then notify
  notify();
  return waitForThreadToExit(timeoutMs);
}

// Needs clientLock, which both callers hold. Runs at the end of a full engine pass and once more
// when the loop sees the exit flag.
void NinjamRunThread::runDeferredWork(NJClient* client)
{
  client->drainArmRequests();
  client->refillSessionmodeBuffers();
  client->drainDeferredDelete();
  client->drainLocalChannelDeferredDelete();
  client->drainRemoteUserDeferredDelete();
  client->drainBroadcastBlocks();
  client->drainWaveBlocks();
}

void NinjamRunThread::run()
{
  JNL::open_socketlib();
  // A first status of -3 therefore counts as already known and is not announced.
  lastPublishedStatus = -3;
  // The upper half of the value is a change counter. Taking it over here keeps changes from before
  // this thread started from being announced as new.
  lastAlignmentChange = (uint32_t)(processor.dawSyncAudioChange.load(std::memory_order_acquire) >> 32);

  if (NJClient* client = processor.njClient.get())
  {
    // The callbacks are in place before this thread first calls Run(), which may need them.
    const juce::ScopedLock lock(processor.clientLock);
    client->m_chat_user = &processor;
    client->m_chat_callback = sorvaneChatCallback;
    client->m_license_user = &processor;
    client->m_license_callback = sorvaneLicenseCallback;
  }

  for (;;)
  {
    NJClient* client = processor.njClient.get();
    if (threadShouldExit())
    {
      if (client)
      {
        const juce::ScopedLock lock(processor.clientLock);
        runDeferredWork(client);
      }
      break;
    }
    if (!client)
    {
      // Passes without a client are counted as well, so the counter keeps moving while there is no
      // engine.
      passCount.fetch_add(1, std::memory_order_release);
      wait(kIdleWaitMs);
      continue;
    }

    // Commands go first, so the engine pass that follows already works with what they changed.
    processCommands(client);

    if (auto list = listFetch.step())
      pushEvent(processor, larkspan::ServerListEvent{std::move(list->servers), std::move(list->error)});

    // False means an exit was asked for while Run() still had work. The waiting list request is
    // still answered below.
    if (!enginePass(client)) break;
    passCount.fetch_add(1, std::memory_order_release);

    wait(lastPublishedStatus == 0 ? kConnectedWaitMs : kIdleWaitMs);
  }
  // A browser still waiting for the list is told it will not come.
  if (auto list = listFetch.cutShort())
    pushEvent(processor, larkspan::ServerListEvent{std::move(list->servers), std::move(list->error)});
  JNL::close_socketlib();
}

bool NinjamRunThread::enginePass(NJClient* client)
{
  // Held for the whole pass, so status, roster, tempo and peaks are read with no other holder of
  // the lock changing the client in between.
  const juce::ScopedLock lock(processor.clientLock);

  const auto t0 = std::chrono::steady_clock::now();
  // Run() returns 0 while it has more to do. The exit test keeps a steady stream of messages from
  // holding up the end of the thread.
  while (client->Run() == 0)
    if (threadShouldExit()) return false;
  NJClient::ProfilingRecordRun(
    (unsigned long long)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
      .count());

  const int status = client->GetStatus();
  client->m_cached_status.store(status, std::memory_order_release);

  // Comes before roster and tempo: a login sets the quiet period that publishTempo() checks in
  // this same pass.
  if (status != lastPublishedStatus) publishStatusChange(client, status);

  if (status == 0)
  {
    publishRoster(client);
    publishTempo(client);
  }
  {
    // Channel peaks of the roster copy (empty while not connected).
    std::lock_guard<std::mutex> users(processor.usersMutex);
    for (size_t i = 0; i < processor.cachedUsers.size(); i++)
      for (auto& ch : processor.cachedUsers[i].channels)
      {
        // i is used as the engine's user index, so cachedUsers must keep the order of the
        // snapshot. The channel is addressed by its engine number, not by its place in the vector.
        ch.peakL = client->GetUserChannelPeak((int)i, ch.channelIndex, 0);
        ch.peakR = client->GetUserChannelPeak((int)i, ch.channelIndex, 1);
      }
  }
  publishAlignment();
  handleDelayProbe(client);
  publishSnapshots(client, status);
  runDeferredWork(client);
  return true;
}

void NinjamRunThread::publishStatusChange(NJClient* client, int status)
{
  std::string text = client->m_error_text.Get();
  // The client's own text wins; only -1 and -2 have a text to fall back on.
  if (text.empty())
  {
    if (status == -2)
      text = "账号或密码错误";
    else if (status == -1)
      text = "连接失败";
  }
  // The login is known (or gone) by the time anyone hears of the status.
  if (status == 0)
    processor.currentLogin.loggedIn();
  else if (status < 0)
    processor.currentLogin.clear();
  pushEvent(processor, larkspan::StatusChangedEvent{status, std::move(text)});

  if (processor.prelistenActive.load(std::memory_order_acquire) && (status == -1 || status == -2 || status == -3))
  {
    // Replaces the status enginePass() has just stored, so a visit that failed with -1 or -2 reads
    // as plainly disconnected. The event above still carries the real status.
    client->m_cached_status.store(-3, std::memory_order_release);
    endVisit(status == -3 ? (int)larkspan::PrelistenState::Stopped : (int)larkspan::PrelistenState::Failed);
  }

  // Only a step away from 0 ends a session; a failed attempt has nothing to clear. The test needs
  // the previous status, so lastPublishedStatus is updated after it.
  if (status != 0 && lastPublishedStatus == 0)
  {
    // The server ended the session: nothing of it may stay on screen.
    resetDelayProbe(client);
    processor.bufferDelaySent.store(false);
    endVideoSession();
    clearSessionView(true);
  }
  lastPublishedStatus = status;
  if (status != 0)
  {
    // 0 means that no quiet period is running.
    connectGraceEnd = 0;
    return;
  }

  connectGraceEnd = monotonicMs() + kConnectGraceMs;
  if (processor.prelistenActive.load(std::memory_order_acquire))
    pushEvent(processor,
              larkspan::PrelistenStateEvent{(int)larkspan::PrelistenState::Listening, listenHost, listenPort});
  else
    setUpLocalChannel(client);
  // Raised last, so a reader that sees the new count finds the local channel or the visit already
  // set up.
  processor.loginCount.fetch_add(1, std::memory_order_release);
}

// Leaves channel 0 as the one local channel of 0 to 4, with its broadcast switch taken from
// localChTx[0].
void NinjamRunThread::setUpLocalChannel(NJClient* client)
{
  client->SetLocalChannelInfo(0, "Ch1", true, 1024, true, 256, true, processor.localChTx[0].load(), false, 0, false,
                              0);
  client->DeleteLocalChannel(3);
  client->DeleteLocalChannel(2);
  client->DeleteLocalChannel(1);
  client->m_routing_mode = 0;
  client->m_output_count = 0;
  client->m_metro_output = 32;
  client->m_metro_default_output = 32;
  client->DeleteLocalChannel(4);

  // Monitoring asked for during a listen-only visit.
  const auto& w = monitorWish[0];
  if (w.setVolume || w.setPan || w.setMute || w.setSolo)
    client->SetLocalChannelMonitoring(0, w.setVolume, w.volume, w.setPan, w.pan, w.setMute, w.mute, w.setSolo,
                                      w.solo);
  // Channels 1 to 4 have just been deleted, so only the first wish was applied. All are cleared,
  // or a later login would apply them again.
  for (auto& wish : monitorWish) wish = {};

  // Sent after all the changes, so the server is told of the finished layout.
  client->NotifyServerOfChannelChange();
}

void NinjamRunThread::publishRoster(NJClient* client)
{
  if (!client->m_roster_changed) return;
  // Cleared before the copy, so a change flagged later is picked up by the next pass.
  client->m_roster_changed = 0;
  // Filled before usersMutex is taken, so readers of cachedUsers wait for a move and not for the
  // whole copy.
  std::vector<NJClient::RemoteUserInfo> fresh;
  client->GetRemoteUsersSnapshot(fresh);
  std::vector<std::string> videoNames;
  bool toVideo = false;
  {
    std::lock_guard<std::mutex> users(processor.usersMutex);
    processor.cachedUsers = std::move(fresh);
    // Count and generation change under the same lock as the list, so a reader holding usersMutex
    // sees all three agree.
    processor.cachedUserCount.store((int)processor.cachedUsers.size());
    processor.rosterGeneration.fetch_add(1);
    // The video page gets the names only, raw.
    if (auto* video = processor.videoCompanion.get(); video && video->isActive())
    {
      toVideo = true;
      videoNames.reserve(processor.cachedUsers.size());
      for (const auto& user : processor.cachedUsers) videoNames.push_back(sorvane::rawUserName(user));
    }
  }
  pushEvent(processor, larkspan::UserInfoChangedEvent{});
  // Called after usersMutex is released, so the companion's work does not block roster readers. It
  // is asked again whether it is active, as that may have changed since the names were taken.
  if (auto* video = processor.videoCompanion.get(); toVideo && video && video->isActive())
    video->onRosterChanged(std::move(videoNames));
}

void NinjamRunThread::endVideoSession()
{
  // publishStatusChange() clears the login for negative statuses; this also covers a session that
  // ends with a status above 0.
  processor.currentLogin.clear();
  if (auto* video = processor.videoCompanion.get())
  {
    // A delay measured here is no delay of the next room.
    video->clearMeasuredBufferDelay();
    video->onRosterChanged({}); // nothing while inactive
  }
}

void NinjamRunThread::pushNotice(const std::string& text)
{
  ChatMessage m;
  m.type = ChatMessageType::ServerNotice;
  m.text = text;
  m.time = currentTimeString();
  processor.chatQueue.try_push(std::move(m));
}

void NinjamRunThread::publishTempo(NJClient* client)
{
  // The stored values are the last published ones and must be read before they are overwritten.
  const float oldBpm = processor.roomBpm.load();
  const int oldBpi = processor.roomBpi.load();
  const float newBpm = (float)client->m_interval_bpm;
  const int newBpi = client->m_interval_bpi;
  processor.roomBpm.store(newBpm);
  processor.roomBpi.store(newBpi);

  // Returns after storing, so the tempo that arrives just after a login becomes the basis for
  // later comparisons without a notice.
  if (connectGraceEnd >= 1 && monotonicMs() < connectGraceEnd) return;

  // Whole numbers are compared: 120.0 to 120.4 stays silent, 120 to 121 is announced. An old value
  // of 0 means that no tempo was known.
  if (oldBpm > 0.0f && (int)oldBpm != (int)newBpm)
  {
    pushEvent(processor, larkspan::BpmChangedEvent{oldBpm, newBpm});
    pushNotice("[服务器] BPM 已从 " + std::to_string((int)oldBpm) + " 变更为 " + std::to_string((int)newBpm));
    int active = (int)larkspan::DawSyncState::Active;
    // Only an active sync is switched off; a waiting one stays armed. The exchange is atomic, so a
    // state set by another thread meanwhile is not overwritten.
    if (processor.dawSyncState.compare_exchange_strong(active, (int)larkspan::DawSyncState::Idle))
    {
      pushEvent(processor, larkspan::SyncStateChangedEvent{(int)larkspan::DawSyncState::Idle,
                                                           (int)larkspan::SyncReason::RoomBpmChanged});
      pushNotice("[服务器] 房间 BPM 已变更，DAW 同步已自动关闭");
    }
  }
  if (oldBpi >= 1 && oldBpi != newBpi)
  {
    pushEvent(processor, larkspan::BpiChangedEvent{oldBpi, newBpi});
    pushNotice("[服务器] BPI 已从 " + std::to_string(oldBpi) + " 变更为 " + std::to_string(newBpi));
  }
}

void NinjamRunThread::publishAlignment()
{
  // Counter and reason share one atomic, so they always belong together: count 5 with reason 3 is
  // 5 * 2^32 + 3. Comparing the counter catches the same reason twice, but of several changes
  // between two passes only the last is reported.
  const uint64_t v = processor.dawSyncAudioChange.load(std::memory_order_acquire);
  const uint32_t count = (uint32_t)(v >> 32);
  if (count == lastAlignmentChange) return;
  lastAlignmentChange = count;
  const int reason = (int)(uint32_t)v;
  if (reason == (int)larkspan::SyncReason::AlignedWithHost)
    pushEvent(processor, larkspan::SyncStateChangedEvent{(int)larkspan::DawSyncState::Active, reason});
  else if (reason == (int)larkspan::SyncReason::HostPositionJumped)
    pushEvent(processor, larkspan::SyncStateChangedEvent{(int)larkspan::DawSyncState::Idle, reason});
}

void NinjamRunThread::resetDelayProbe(NJClient* client)
{
  client->m_delay_probe_state.store(0, std::memory_order_release);
  client->m_delay_probe_start_ms.store(0);
  client->m_delay_probe_end_ms.store(0);
  client->m_delay_probe_slot = 0;
}

// Takes a finished measurement once per session: state 2 means that both times are set, 3 that
// they have been used.
void NinjamRunThread::handleDelayProbe(NJClient* client)
{
  if (processor.bufferDelaySent.load()) return;
  if (client->m_delay_probe_state.load(std::memory_order_acquire) != 2) return;
  const int64_t start = client->m_delay_probe_start_ms.load();
  const int64_t end = client->m_delay_probe_end_ms.load();
  if (start < 1 || end < 1 || end <= start)
  {
    // Times that are missing or do not rise are thrown away. bufferDelaySent stays false, so a new
    // measurement can still be taken.
    resetDelayProbe(client);
    return;
  }
  client->m_delay_probe_state.store(3, std::memory_order_release);
  const int delayMs = larkspan::video::measuredDelayMs(start, end); // clamped to an int
  if (auto* video = processor.videoCompanion.get(); video && delayMs >= 1) video->setMeasuredBufferDelay(delayMs);
  // Set even without a companion, which makes later passes return at once until the session ends.
  processor.bufferDelaySent.store(true);
}

void NinjamRunThread::publishSnapshots(NJClient* client, int status)
{
  // These two are published in every state; what follows needs a login.
  processor.intervalCount.store(client->m_interval_count);
  processor.sessionPosition.store(client->GetSessionPosition());
  if (status != 0) return; // nothing of a session to show (cleared when it ended)

  int pos = 0, len = 0;
  client->GetPosition(&pos, &len);
  processor.intervalPosition.store(pos);
  processor.intervalLength.store(len);
  // Position x BPI exceeds 32 bits for long intervals.
  const int bpi = processor.roomBpi.load();
  // The beat counts from 0: position 96000 of 192000 at 16 BPI gives 8. A length of 0 gives 0 and
  // avoids the division.
  processor.currentBeat.store(len >= 1 ? (int)((int64_t)pos * bpi / len) : 0);

  if (client->GetStatus() != 0) return;
  // During a listen-only visit the local peaks keep their last values.
  if (!processor.prelistenActive.load(std::memory_order_acquire))
    for (int c = 0; c < 4; c++)
    {
      processor.localPeakL[c].store(client->GetLocalChannelPeak(c, 0));
      processor.localPeakR[c].store(client->GetLocalChannelPeak(c, 1));
    }
  processor.outputPeakL.store(client->GetOutputPeak(0));
  processor.outputPeakR.store(client->GetOutputPeak(1));
}

// With tellEditor false the editor hears of it only if there were users to remove.
void NinjamRunThread::clearSessionView(bool tellEditor)
{
  bool hadUsers;
  {
    std::lock_guard<std::mutex> users(processor.usersMutex);
    hadUsers = !processor.cachedUsers.empty();
    processor.cachedUsers.clear();
    processor.cachedUserCount.store(0);
    processor.rosterGeneration.fetch_add(1);
  }
  // 0 marks the tempo as unknown, so the next room's first tempo is not announced as a change from
  // this one.
  processor.roomBpm.store(0.0f);
  processor.roomBpi.store(0);
  processor.intervalCount.store(0);
  processor.currentBeat.store(0);
  processor.intervalPosition.store(0);
  processor.intervalLength.store(0);
  processor.outputPeakL.store(0.0f);
  processor.outputPeakR.store(0.0f);
  for (int c = 0; c < 4; c++)
  {
    processor.localPeakL[c].store(0.0f);
    processor.localPeakR[c].store(0.0f);
  }
  if (tellEditor || hadUsers) pushEvent(processor, larkspan::UserInfoChangedEvent{});
}

void NinjamRunThread::endVisit(int state)
{
  // Cleared before the event goes out, so whoever reacts to it finds the visit already over.
  processor.prelistenActive.store(false, std::memory_order_release);
  listenHost.clear();
  listenPort = 0;
  pushEvent(processor, larkspan::PrelistenStateEvent{state, "", 0});
}
