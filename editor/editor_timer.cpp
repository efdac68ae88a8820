// The editor's 50 ms tick: the only consumer of the event and chat rings.

#include <chrono>
#include <variant>

#include "editor/plugin_editor.h"
#include "mixer/beat_bar_logic.h"
#include "ui/bot_filter.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

namespace
{
// Decodes the bytes as UTF-8, with the length passed along so the text does not depend on a
// terminator.
juce::String fromStd(const std::string& s) { return juce::String::fromUTF8(s.data(), (int)s.size()); }

// Joins several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set, so the event's type selects the lambda, and an event type that
// none of them accepts fails to compile.
template <class... F>
struct Overloaded : F...
{
  using F::operator()...;
};
// Lets Overloaded{...} work out its parameters from the lambdas; before C++20 an aggregate needs
// this guide spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Records the tick's duration in the engine's profiling counters, also when
// the tick is left by an exception.
struct TickClock
{
  // Starts with the object's construction, so the clock has to be the first local of the tick it
  // measures. It is a steady clock, so a change of the system time cannot distort the duration.
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  ~TickClock()
  {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    NJClient::ProfilingRecordTimerCallback((unsigned long long)ns.count());
  }
};
} // namespace

namespace sorvane
{
// Cuts at the last colon: "jam:2049" gives host jam and port 2049. For "jam:70000" the host is
// still jam, but the port keeps its initial value, as it does when there is no colon.
HostAndPort splitRoomAddress(const juce::String& address)
{
  HostAndPort out;
  const int colon = address.lastIndexOfChar(':');
  if (colon < 0)
  {
    out.host = address;
    return out;
  }
  out.host = address.substring(0, colon);
  const juce::String digits = address.substring(colon + 1);
  // Checked: at most five digits, so no overflow, then the range.
  if (digits.isNotEmpty() && digits.length() <= 5 && digits.containsOnly("0123456789"))
  {
    const int port = digits.getIntValue();
    if (port >= 1 && port <= 65535) out.port = port;
  }
  return out;
}

// A result of 0 means unknown. Hosts are compared without regard to case, and an address without a
// usable port takes the first entry with the same host.
int maxUsersFor(const juce::String& address, const std::vector<larkspan::ServerListEntry>& servers)
{
  if (address.isEmpty() || servers.empty()) return 0;
  const HostAndPort a = splitRoomAddress(address);
  for (const auto& e : servers)
    if (fromStd(e.host).equalsIgnoreCase(a.host) && (a.port == 0 || e.port == a.port)) return e.maxUsers;
  return 0;
}

// 270 px of fixed content plus 122 px per strip: four strips need 758.
int stripWidthNeed(int visibleStrips) { return 270 + 122 * visibleStrips; }

// The 292 px are the chat's 268 plus 24 of margin, and a hidden chat gives its 268 back. At width
// 1120 with chat there is room for 828, so four strips (758) fit and five (880) overflow; without
// chat the room is 1096, enough for six (1002).
bool stripsOverflow(int windowWidth, bool chatShown, int visibleStrips)
{
  return windowWidth + (chatShown ? 0 : 268) - 292 < stripWidthNeed(visibleStrips);
}

// The counterpart of stripsOverflow: five strips with chat give 880 + 268 + 24 = 1172, where 1172
// - 292 is exactly the 880 needed. The width does not go below 1120. Change the constants of both
// functions together, or a fitted window could still count as overflowing.
int fittedWindowWidth(int visibleStrips, bool chatShown)
{
  const int need = stripWidthNeed(visibleStrips) + (chatShown ? 268 : 0);
  return juce::jmax(need, 1096) + 24;
}
} // namespace sorvane

void LarkspanJuceEditor::timerCallback()
{
  const TickClock clock;

  ++tickCount;
  pollGeolocation();

  // Events come before applyStatus, so an error text that arrived with a status change is already
  // stored when the bar builds its text.
  drainEvents();
  while (auto line = processorRef.chatQueue.try_pop()) chatPanel.addMessage(*line);

  // Events queued while no window was open may have lost their corrections
  // to a full ring: settle once more on what the processor holds now.
  if (tickCount == 1 && drainedEvents > 0) catchUpWithSession(true);

  sorvane::updateLicenseDialog(licenseDialog, processorRef, content.getLocalBounds());

  // One walk of the roster per tick: musicians (bots left out) are the
  // count every display shows; the heard-audio latch rides along.
  const bool connected = sorvane::publishedStatus(processorRef) == 0;
  // Has to run before the displays are updated: they take the count from here, and updateBeatBar
  // copies the heard-audio latch.
  const int musicians = walkRoster(connected);

  // No engine reads as "not connected" (-3): a room whose engine is gone
  // is left, not shown as still joined.
  applyStatus(sorvane::publishedStatus(processorRef), musicians);

  // The beat bar goes first because the session strip copies its beat and bpi.
  updateBeatBar(musicians);
  if (infoStripShown) updateSessionStrip(musicians);
}

// Holds usersMutex for the whole walk, so keep the loop light. The latch needs one non-bot channel
// with a peak above 0.001, about -60 dBFS, on either side; once it is set, the channel scan is
// skipped. updateBeatBar clears it when there is no connection.
int LarkspanJuceEditor::walkRoster(bool connected)
{
  int musicians = 0;
  const std::lock_guard<std::mutex> lock(processorRef.usersMutex);
  for (const auto& user : processorRef.cachedUsers)
  {
    if (sorvane::isBotUser(user)) continue;
    ++musicians;
    if (connected && !heardRemoteAudio)
      for (const auto& ch : user.channels)
        if (ch.peakL > 0.001f || ch.peakR > 0.001f) heardRemoteAudio = true;
  }
  return musicians;
}

// The bar is refreshed on each tick, because its error text or the audio state can change while
// the status stays the same. The rest reacts to changes. The early return during a requested visit
// leaves lastStatus alone, so the change stays pending and is looked at again on the next tick.
void LarkspanJuceEditor::applyStatus(int s, int musicians)
{
  const bool prelisten = processorRef.prelistenActive.load(std::memory_order_acquire);
  if (prelisten || spectating)
    connectionBar.updateStatus(-3, 0, true);
  else
    connectionBar.updateStatus(s, musicians, false);

  if (s == lastStatus) return;
  // A visit asked for from inside a room: until the session thread takes
  // it up, the 0 it reads is the room being left, not a new connection.
  if (!prelisten && spectating && s == 0) return;

  // While a visit runs, the status is just remembered; handlePrelistenState switches the views.
  if (!prelisten)
  {
    if (s == 0)
    {
      spectating = spectatingLive = visitRequestedHere = false;
      channelStripArea.setConnectedState();
      setChatEnabled(true);
    }
    else if (lastStatus == 0 || lastStatus == -1)
    {
      // Reached when a room is left, and also from -1, the value connectToRoom and startSpectating
      // set. Going from -1 to 1 therefore clears the previous room's chat, while a later change
      // from 1 to -2 leaves the messages in place.
      returnToLobby();
    }
  }
  lastStatus = s;
}

void LarkspanJuceEditor::setChatEnabled(bool enabled)
{
  chatPanel.chatEnabled = enabled;
  chatPanel.chatInput.setEnabled(enabled);
  chatPanel.sendButton.setEnabled(enabled);
  chatPanel.repaint();
}

void LarkspanJuceEditor::returnToLobby()
{
  // During a visit the strips show the visited room and must stay; the chat is emptied in both
  // cases.
  if (!spectating)
  {
    channelStripArea.connected = false;
    channelStripArea.updateVisibility();
  }
  setChatEnabled(false);
  chatPanel.clearMessages();
  chatPanel.topicLabel.setText({}, juce::dontSendNotification);
  // The topic row goes with the topic.
  chatPanel.resized();
  chatPanel.repaint();
  // Reads the status afresh: when it is not 0, the markers are built without any room users.
  refreshWorldMap();
}

void LarkspanJuceEditor::updateBeatBar(int musicians)
{
  auto& p = processorRef;
  const bool connected = sorvane::publishedStatus(p) == 0;
  const bool listening = p.prelistenActive.load(std::memory_order_acquire) || spectating;

  if (connected)
  {
    // A vote editor is tied to the state it was opened in. In a room, one opened offline is
    // closed, as is any once listening starts; the other branch closes one opened in a room.
    if (beatBar.voteEditor != nullptr && (!beatBar.voteOpenedConnected || listening)) beatBar.closeVoteEditor();

    beatBar.connected = true;
    beatBar.spectating = listening;
    beatBar.intervalCount = p.intervalCount.load();
    beatBar.heardRemoteAudio = heardRemoteAudio;
    beatBar.userCount = musicians;
    beatBar.bpm = p.roomBpm.load();
    beatBar.bpi = p.roomBpi.load();
    beatBar.beat = p.currentBeat.load();
  }
  else
  {
    // Without this reset the next room would start as if its audio had already been heard.
    heardRemoteAudio = false;
    if (beatBar.voteEditor != nullptr && beatBar.voteOpenedConnected) beatBar.closeVoteEditor();
    beatBar.connected = false;
    beatBar.spectating = false;
    beatBar.intervalCount = 0;
    beatBar.heardRemoteAudio = false;
    beatBar.userCount = 0;
    // Outside a room the bar follows the loop station's own tempo and beat, so it keeps working
    // offline.
    beatBar.bpm = p.loopStation.localBpm.load();
    beatBar.bpi = p.loopStation.localBpi.load();
    beatBar.beat = p.loopStation.localBeat.load();
  }

  beatBar.syncLoopButtonVisuals();
  // Runs in both states, so tapped tempos expire offline too.
  sorvane::beatbar::tapExpire(beatBar.tapTimes, beatBar.lastTapMs, beatBar.tapBpm,
                              juce::Time::getMillisecondCounterHiRes());
  beatBar.repaint();
}

void LarkspanJuceEditor::updateSessionStrip(int musicians)
{
  auto& p = processorRef;
  // Until a room has been joined or visited, the address last entered stands in for the lookup of
  // the user limit.
  const juce::String address = p.currentServer.isNotEmpty() ? p.currentServer : p.lastServer;
  sessionInfoStrip.intervalCount = p.intervalCount.load();
  sessionInfoStrip.sessionMs = p.sessionPosition.load();
  // Copied from the beat bar, so both displays agree on whether they show the room's beat or the
  // local one.
  sessionInfoStrip.beat = beatBar.beat;
  sessionInfoStrip.bpi = beatBar.bpi;
  sessionInfoStrip.syncState = p.dawSyncState.load();
  sessionInfoStrip.standaloneHost = p.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
  sessionInfoStrip.userCount = musicians;
  sessionInfoStrip.maxUsers = sorvane::maxUsersFor(address, p.cachedServerList);
  sessionInfoStrip.repaint();
}

void LarkspanJuceEditor::drainEvents()
{
  while (auto event = processorRef.eventQueue.try_pop())
  {
    // timerCallback checks this on the first tick to decide whether a catch-up is needed.
    ++drainedEvents;
    // Several events act as mere signals: a BPM or BPI change starts the flash, and updateBeatBar
    // reads the number itself later in the same tick.
    std::visit(Overloaded{
                 [this](larkspan::StatusChangedEvent& e) {
                   if (processorRef.prelistenActive.load(std::memory_order_acquire)) return;
                   // An event without text keeps the earlier reason; ConnectionBar::updateStatus
                   // clears it on connecting.
                   if (!e.errorText.empty()) processorRef.lastStatusError = fromStd(e.errorText);
                 },
                 [this](larkspan::UserInfoChangedEvent&) {
                   refreshChannelStrips();
                   refreshWorldMap();
                 },
                 [this](larkspan::TopicChangedEvent& e) {
                   chatPanel.topicLabel.setText(fromStd(e.topic), juce::dontSendNotification);
                   chatPanel.resized();
                 },
                 [this](larkspan::ServerListEvent& e) { handleServerList(e); },
                 [this](larkspan::BpmChangedEvent&) { beatBar.valueFlashMs = juce::Time::getMillisecondCounterHiRes(); },
                 [this](larkspan::BpiChangedEvent&) { beatBar.valueFlashMs = juce::Time::getMillisecondCounterHiRes(); },
                 [this](larkspan::SyncStateChangedEvent& e) {
                   connectionBar.syncState = e.state;
                   connectionBar.repaint();
                 },
                 [this](larkspan::PrelistenStateEvent& e) { handlePrelistenState(e); },
               },
               *event);
  }
}

void LarkspanJuceEditor::handleServerList(larkspan::ServerListEvent& e)
{
  // Kept even with the browser closed, because the session strip looks up the room's user limit
  // here.
  processorRef.cachedServerList = std::move(e.servers);
  // A moved-from vector is valid but its content is unspecified; clearing makes it definitely
  // empty.
  e.servers.clear();
  if (!serverBrowser.isOpen) return;
  serverBrowser.applyServerList(processorRef.cachedServerList, e.error);
}

void LarkspanJuceEditor::handlePrelistenState(const larkspan::PrelistenStateEvent& e)
{
  using larkspan::PrelistenState;
  const int state = e.state;
  if (state == (int)PrelistenState::Stopped || state == (int)PrelistenState::Failed)
  {
    serverBrowser.prelistenHost.clear();
    serverBrowser.prelistenPort = 0;
    serverBrowser.prelistenRow = -1;
  }
  else if (state == (int)PrelistenState::Connecting || (state == (int)PrelistenState::Listening && !e.host.empty()))
  {
    // A Listening event with an empty host does not get here, so the target set while connecting
    // survives.
    serverBrowser.prelistenHost = e.host;
    serverBrowser.prelistenPort = e.port;
    serverBrowser.resolvePrelistenRow();
  }
  serverBrowser.roomList.repaint();

  if (state == (int)PrelistenState::Connecting)
  {
    enterSpectatingView(false);
  }
  else if (state == (int)PrelistenState::Listening)
  {
    // Must come before refreshChannelStrips, which checks spectating to send the users to the
    // visit's strips.
    enterSpectatingView(true);
    refreshChannelStrips();
    refreshWorldMap();
  }
  else if (state == (int)PrelistenState::Stopped || state == (int)PrelistenState::Failed)
  {
    clearSpectatingState();
    refreshWorldMap();
  }
}

// May run several times per visit: startSpectating calls it ahead of any answer, and the state
// events call it again. spectatedLabel has to be set beforehand, since it is copied here.
void LarkspanJuceEditor::enterSpectatingView(bool live)
{
  spectating = true;
  spectatingLive = live;
  channelStripArea.spectating = true;
  channelStripArea.live = live;
  channelStripArea.roomLabel = spectatedLabel;
  // Loads the stored volume without notifying, so the slider's change handler does not treat it as
  // a user's move.
  channelStripArea.listenVolumeSlider.setValue(processorRef.prelistenVolume.load(), juce::dontSendNotification);
  channelStripArea.updateVisibility();
}

// Leaves spectatedAddress and spectatedLabel as they are; stopSpectating clears those itself.
void LarkspanJuceEditor::clearSpectatingState()
{
  spectating = spectatingLive = false;
  visitRequestedHere = false;
  connectionBar.roomLabel = {};
  connectionBar.repaint();
  channelStripArea.setSpectatingState(false, false, {});
}

void LarkspanJuceEditor::refreshChannelStrips()
{
  std::vector<NJClient::RemoteUserInfo> users;
  {
    // Copies the roster and releases the mutex before any component is touched, so slow interface
    // work does not block other users of the list.
    const std::lock_guard<std::mutex> lock(processorRef.usersMutex);
    users = processorRef.cachedUsers;
  }
  if (processorRef.prelistenActive.load(std::memory_order_acquire) || spectating)
  {
    channelStripArea.setSpectatingUsers(users);
    return;
  }
  channelStripArea.refreshFromUsers(users);
  updateStripOverflowHint();
}

void LarkspanJuceEditor::updateStripOverflowHint()
{
  int visible = 0;
  for (const auto& strip : channelStripArea.remoteStrips)
    if (strip != nullptr && strip->isVisible()) ++visible;
  const bool overflow = sorvane::stripsOverflow(content.getWidth(), chatShown, visible);
  connectionBar.overflowHint = overflow;
  // The normal colour repeats the one ConnectionBar's constructor gives the button; change both
  // together.
  connectionBar.toolsButton.setColour(juce::TextButton::textColourOffId,
                                      juce::Colour(overflow ? 0xfff59e0b : 0xffeef2f8));
}

// The own location is asked for once the window has been open a moment;
// new results refresh the strips' flags and the map.
void LarkspanJuceEditor::pollGeolocation()
{
  auto* geo = processorRef.geoIpService.get();
  if (geo == nullptr) return;
  // At 50 ms per tick this comes about 600 ms after opening. The equality test makes it a single
  // request.
  if (tickCount == 12) geo->requestSelfGeo();
  // Compared with the last count seen, so several results arriving between ticks cause one
  // refresh.
  const int64_t results = geo->resultCounter.load(std::memory_order_acquire);
  if (results == lastGeoResultCount) return;
  lastGeoResultCount = results;
  channelStripArea.refreshGeoFlags();
  refreshWorldMap();
}

void LarkspanJuceEditor::refreshWorldMap()
{
  auto* geo = processorRef.geoIpService.get();
  if (geo == nullptr) return;
  std::vector<NJClient::RemoteUserInfo> users;
  const bool inRoom = sorvane::publishedStatus(processorRef) == 0;
  if (inRoom)
  {
    const std::lock_guard<std::mutex> lock(processorRef.usersMutex);
    users = processorRef.cachedUsers;
  }
  auto markers = sorvane::buildMapMarkers(*geo, connectionBar.userField.getText(), inRoom, users);
  // Equal markers end the call without a repaint, so callers may refresh freely.
  if (markers == worldMapPanel.markers) return;
  worldMapPanel.markers = std::move(markers);
  worldMapPanel.repaint();
}
