// The window's tick as tables of event and status sequences, and the room
// actions as the commands they leave on the ring.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "editor_test_rig.h"

using namespace sorvane_test;

namespace
{
ChatMessage chatLine(const char* text)
{
  ChatMessage m;
  m.type = ChatMessageType::Public;
  m.user = "alice";
  m.text = text;
  return m;
}
} // namespace

// Each case opens a window at one status and then runs ticks, setting the published state before
// each. The tick compares the polled status with lastStatus and acts on the change, so the outcome
// depends on the order of the statuses and not just on the current one.
TEST(EditorStatus, EdgesFromPolling)
{
  struct Step
  {
    int status;
    bool prelisten;
    bool chatOn, areaConnected, viewEmpty;
    int lastStatus;
    bool addLine = false; // a chat line arrives before this tick
  };
  struct Case
  {
    const char* name;
    int openStatus;
    std::vector<Step> steps;
  };
  // A window opened in the lobby starts with lastStatus at -1, so a first tick at -3 is already a
  // change and clears the view, while a first tick at -1 is none and keeps it. Going from 1 to -1
  // keeps the text too; the next change, to -3 or back to 1, empties it. Status 0 enables the
  // chat, and leaving 0 for -3 clears and disables it. During a visit lastStatus follows the
  // status, but the chat and the strips stay as they were.
  const Case cases[] = {
    {"lobby window: first tick empties and disables the chat", -3, {{-3, false, false, false, true, -3}}},
    {"connect: 1 then 0", -3, {{-3, false, false, false, true, -3}, {1, false, false, false, true, 1},
                               {0, false, true, true, true, 0}, {0, false, true, true, false, 0, true}}},
    {"failed attempt 1 then -1 leaves chat alone, then -3 returns to the lobby", -3,
     {{-3, false, false, false, true, -3}, {1, false, false, false, false, 1, true},
      {-1, false, false, false, false, -1}, {-3, false, false, false, true, -3}}},
    {"-1 then 1 returns to the lobby too", -3,
     {{-1, false, false, false, false, -1}, {-1, false, false, false, false, -1, true},
      {1, false, false, false, true, 1}}},
    {"room left: 0 then -3", 0, {{0, false, true, true, false, 0}, {-3, false, false, false, true, -3}}},
    {"visit: changes recorded, nothing switched", -3, {{-3, false, false, false, true, -3},
                                                       {1, true, false, false, false, 1, true},
                                                       {0, true, false, false, false, 0},
                                                       {-3, true, false, false, false, -3}}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EditorRig rig;
    rig.setStatus(c.openStatus);
    auto& e = rig.open();
    // Line and topic are put in before the first tick, so an emptied view can be told from one
    // that was never filled.
    e.chatPanel.addMessage(chatLine("before"));
    e.chatPanel.topicLabel.setText("topic", juce::dontSendNotification);
    for (size_t i = 0; i < c.steps.size(); ++i)
    {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      rig.setStatus(s.status);
      rig.processor->prelistenActive.store(s.prelisten);
      if (s.addLine)
      {
        ASSERT_TRUE(rig.processor->chatQueue.try_push(chatLine("during")));
      }
      rig.tick();
      EXPECT_EQ(e.chatPanel.chatEnabled, s.chatOn);
      EXPECT_EQ(e.chatPanel.chatInput.isEnabled(), s.chatOn);
      EXPECT_EQ(e.chatPanel.sendButton.isEnabled(), s.chatOn);
      EXPECT_EQ(e.channelStripArea.connected, s.areaConnected);
      EXPECT_EQ(e.chatPanel.messageList.getText().isEmpty(), s.viewEmpty);
      if (s.viewEmpty)
      {
        EXPECT_TRUE(e.chatPanel.topicLabel.getText().isEmpty());
        // The topic row is given back with the topic.
        EXPECT_EQ(e.chatPanel.topicLabel.getHeight(), 0);
      }
      EXPECT_EQ(e.lastStatus, s.lastStatus);
    }
  }
}

TEST(EditorStatus, JoiningSeesTheNextConnectionEvenWhenItReadsZeroThroughout)
{
  // A visit (status 0 under the visit) turned into a join: the poll never
  // sees the room change, yet the window must switch to the room.
  EditorRig rig;
  auto& p = *rig.processor;
  p.lastUsername = "dave";
  auto& e = rig.open();
  e.startSpectating("127.0.0.1", 2050, "room");
  p.prelistenActive.store(true);
  rig.setStatus(0);
  rig.tick();
  // The visit's 0 is recorded, so a later 0 alone would be no change and the chat would stay off.
  EXPECT_EQ(e.lastStatus, 0);
  EXPECT_FALSE(e.chatPanel.chatEnabled);

  e.connectToRoom("127.0.0.1:2051");
  // connectToRoom puts lastStatus back to -1, so the next tick sees a step from -1 to 0 even
  // though the published status never left 0.
  EXPECT_EQ(e.lastStatus, -1);
  p.prelistenActive.store(false);
  rig.tick();
  EXPECT_TRUE(e.chatPanel.chatEnabled);
  EXPECT_TRUE(e.channelStripArea.connected);
  EXPECT_FALSE(e.spectating);

  // Room to room: 0 on every tick, still the edge into the new room.
  e.chatPanel.chatEnabled = false;
  // The chat flag was cleared by hand just above, so finding it true after the tick proves that
  // the entry into a room ran again.
  e.connectToRoom("127.0.0.1:2052");
  rig.tick();
  EXPECT_TRUE(e.chatPanel.chatEnabled);
}

TEST(EditorStatus, AMissingEngineIsNotConnected)
{
  EditorRig rig;
  auto& p = *rig.processor;
  rig.setStatus(0);
  rig.setRoster({rosterUser("alice")});
  auto& e = rig.open();
  rig.tick();
  EXPECT_TRUE(e.beatBar.connected);
  // With the engine gone the published status is -3 even though 0 was set before. The next tick
  // handles that as leaving the room, and the beat bar turns to loopStation's tempo, 97.
  p.njClient.reset();
  EXPECT_EQ(sorvane::publishedStatus(p), -3);
  p.loopStation.localBpm.store(97.0f);
  rig.tick();
  EXPECT_FALSE(e.beatBar.connected);
  EXPECT_FLOAT_EQ(e.beatBar.bpm, 97.0f);
  EXPECT_FALSE(e.chatPanel.chatEnabled); // the room is left
  EXPECT_FALSE(e.channelStripArea.connected);
  EXPECT_EQ(e.lastStatus, -3);
  e.openRoomBrowser();
  EXPECT_TRUE(e.serverBrowser.canSpectate);
  // A window opened without an engine opens in the lobby.
  auto& again = rig.open();
  EXPECT_FALSE(again.chatPanel.chatEnabled);
  EXPECT_EQ(again.lastStatus, -1);
}

// Each case starts from the same visit to a.example, marked as row 0 in the browser, and delivers
// one event. The event has to reach the window, the strip area, the connection bar and the
// browser, and the checks compare all four.
TEST(EditorEvents, PrelistenStates)
{
  struct Case
  {
    int state;
    const char* host;
    int port;
    bool spectating, live;
    const char* browserHost;
    int browserRow;
  };
  // States 0 and 1 keep the visit and differ in live; 2 and 3 end it and clear the mark. A host in
  // the event moves the mark to its row, so b.example gives row 1, and -1 means that no row is
  // marked.
  const Case cases[] = {
    {0, "b.example", 2050, true, false, "b.example", 1},
    {1, "b.example", 2050, true, true, "b.example", 1},
    {1, "", 0, true, true, "a.example", 0}, // listening without a host keeps the marked room
    {2, "", 0, false, false, "", -1},
    {3, "b.example", 2050, false, false, "", -1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.host);
    EditorRig rig;
    auto& e = rig.open();
    larkspan::ServerListEntry a, b;
    a.host = "a.example";
    a.port = 2049;
    b.host = "b.example";
    b.port = 2050;
    e.serverBrowser.entries = {a, b};
    e.serverBrowser.prelistenHost = "a.example";
    e.serverBrowser.prelistenPort = 2049;
    e.serverBrowser.prelistenRow = 0;
    e.startSpectating("a.example", 2049, "A room");
    rig.popCommands();
    rig.pushEvent(larkspan::PrelistenStateEvent{c.state, c.host, c.port});
    rig.tick();
    EXPECT_EQ(e.spectating, c.spectating);
    EXPECT_EQ(e.spectatingLive, c.live);
    EXPECT_EQ(e.channelStripArea.spectating, c.spectating);
    EXPECT_EQ(e.channelStripArea.live, c.live);
    EXPECT_EQ(e.serverBrowser.prelistenHost, c.browserHost);
    EXPECT_EQ(e.serverBrowser.prelistenRow, c.browserRow);
    // The label stays "A room" even when the event names b.example: the event moves the browser's
    // mark but does not rename the visit.
    EXPECT_EQ(e.connectionBar.roomLabel, c.spectating ? juce::String("A room") : juce::String());
    if (c.spectating)
    {
      EXPECT_EQ(e.channelStripArea.roomLabel, "A room");
    }
  }
}

TEST(EditorEvents, TempoTopicSyncAndThirtyInOneTick)
{
  EditorRig rig;
  auto& e = rig.open();
  rig.pushEvent(larkspan::BpmChangedEvent{100.0f, 120.0f});
  rig.tick();
  const double first = e.beatBar.valueFlashMs;
  EXPECT_GT(first, 0.0);
  // Set back to 0 so that the bpi event has to start a flash of its own; the value left by the bpm
  // event would pass the check by itself.
  e.beatBar.valueFlashMs = 0.0;
  rig.pushEvent(larkspan::BpiChangedEvent{16, 32});
  rig.tick();
  EXPECT_GT(e.beatBar.valueFlashMs, 0.0);

  rig.pushEvent(larkspan::SyncStateChangedEvent{1, 0});
  rig.pushEvent(larkspan::TopicChangedEvent{"jam on"});
  rig.tick();
  EXPECT_EQ(e.connectionBar.syncState, 1);
  EXPECT_EQ(e.chatPanel.topicLabel.getText(), "jam on");
  EXPECT_GT(e.chatPanel.topicLabel.getHeight(), 0);

  // One tick has to drain both queues completely and apply the events in order, so the last topic,
  // t29, is the one left.
  for (int i = 0; i < 30; ++i) rig.pushEvent(larkspan::TopicChangedEvent{"t" + std::to_string(i)});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.processor->chatQueue.try_push(chatLine(("c" + std::to_string(i)).c_str())));
  rig.tick();
  EXPECT_TRUE(rig.processor->eventQueue.empty());
  EXPECT_TRUE(rig.processor->chatQueue.empty());
  EXPECT_EQ(e.chatPanel.topicLabel.getText(), "t29");
  EXPECT_TRUE(e.chatPanel.messageList.getText().contains("c4"));
}

TEST(EditorEvents, StatusErrorTextKeptWhenEmpty)
{
  EditorRig rig;
  auto& p = *rig.processor;
  auto& e = rig.open();
  // Both events are handled in one tick, in order. The second has no text and must not wipe the
  // reason that came with the first, which the connection bar can show as its status text.
  rig.pushEvent(larkspan::StatusChangedEvent{-1, "bad password"});
  rig.pushEvent(larkspan::StatusChangedEvent{-1, ""});
  rig.tick();
  EXPECT_EQ(p.lastStatusError, "bad password");
  p.prelistenActive.store(true);
  // During a visit an error belongs to the visit's connection, so it must not replace the text
  // saved from the user's own attempt.
  rig.pushEvent(larkspan::StatusChangedEvent{-2, "ignored while listening"});
  rig.tick();
  EXPECT_EQ(p.lastStatusError, "bad password");
  (void)e;
}

// The list is stored in cachedServerList whether or not the browser is open, but it reaches the
// browser's entries just when that is open. An error text and an empty list give different
// messages, and a list with rooms hides the status line.
TEST(EditorEvents, RoomLists)
{
  larkspan::ServerListEntry room;
  room.host = "r.example";
  room.port = 2049;
  room.name = "Room";
  room.userCount = 2;
  room.maxUsers = 8;
  struct Case
  {
    const char* name;
    bool open;
    std::vector<larkspan::ServerListEntry> servers;
    std::string error;
    size_t entries;
    const char* status; // nullptr: hidden
  };
  const Case cases[] = {
    {"closed browser: cached only", false, {room}, "", 0, nullptr},
    {"list", true, {room, room}, "", 2, nullptr},
    {"empty", true, {}, "", 0, "当前暂无可用公共房间。"},
    {"error", true, {}, "timed out", 0, "无法加载国际房间列表，请检查网络连接。"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EditorRig rig;
    auto& e = rig.open();
    if (c.open) e.openRoomBrowser();
    rig.popCommands();
    rig.pushEvent(larkspan::ServerListEvent{c.servers, c.error});
    rig.tick();
    EXPECT_EQ(rig.processor->cachedServerList.size(), c.servers.size());
    EXPECT_EQ(e.serverBrowser.entries.size(), c.entries);
    if (c.open)
    {
      EXPECT_EQ(e.serverBrowser.statusLabel.isVisible(), c.status != nullptr);
      if (c.status != nullptr)
      {
        EXPECT_EQ(e.serverBrowser.statusLabel.getText(), u8(c.status));
      }
    }
  }
}

TEST(EditorEvents, StaleEventsOfAClosedWindowAreCorrectedAfterTheFirstDrain)
{
  // The ring overflowed while no window was open: the visit's "listening"
  // is there, its "stopped" was dropped.
  EditorRig rig;
  auto& p = *rig.processor;
  // Pushed before the window opens, so the first tick drains it with prelistenActive still false.
  // The window ends on what the processor says, not on what the event said, and no room stays
  // marked.
  rig.pushEvent(larkspan::PrelistenStateEvent{1, "gone.example", 2049});
  auto& e = rig.open();
  rig.tick();
  EXPECT_FALSE(e.spectating);
  EXPECT_FALSE(e.channelStripArea.spectating);
  EXPECT_TRUE(e.connectionBar.roomLabel.isEmpty());
  EXPECT_TRUE(e.serverBrowser.prelistenHost.empty());

  // The same stale event while a visit really runs: the visit stands.
  p.prelistenActive.store(true);
  // With no label of its own, the new window names the visit after currentServer.
  p.currentServer = "live.example:2049";
  rig.pushEvent(larkspan::PrelistenStateEvent{2, "", 0});
  auto& live = rig.open();
  rig.tick();
  EXPECT_TRUE(live.spectating);
  EXPECT_TRUE(live.spectatingLive);
  EXPECT_EQ(live.connectionBar.roomLabel, "live.example:2049");
}

TEST(EditorTick, BeatBarCountsMusiciansAndLatchesHeardAudio)
{
  EditorRig rig;
  auto& p = *rig.processor;
  rig.setStatus(0);
  p.roomBpm.store(111.0f);
  p.roomBpi.store(12);
  p.currentBeat.store(5);
  p.intervalCount.store(3);
  // Jambot is left out of the musician count, so three entries give 2. Bob's 0.0005 is too quiet
  // to count as heard audio; the 0.2 further down is enough.
  rig.setRoster({rosterUser("alice@1.2.3.x"), rosterUser("Jambot"), rosterUser("bob", 0.0005f)});
  auto& e = rig.open();
  rig.tick();
  EXPECT_TRUE(e.beatBar.connected);
  EXPECT_EQ(e.beatBar.userCount, 2);
  EXPECT_FLOAT_EQ(e.beatBar.bpm, 111.0f);
  EXPECT_EQ(e.beatBar.bpi, 12);
  EXPECT_EQ(e.beatBar.beat, 5);
  EXPECT_EQ(e.beatBar.intervalCount, 3);
  EXPECT_FALSE(e.beatBar.heardRemoteAudio);
  // The status pill counts musicians too, not the roster's three.
  EXPECT_EQ(p.cachedUserCount.load(), 3);
  EXPECT_TRUE(e.connectionBar.statusText.contains("2")) << e.connectionBar.statusText;
  EXPECT_FALSE(e.connectionBar.statusText.contains("3"));
  rig.setRoster({rosterUser("alice", 0.2f)});
  rig.tick();
  EXPECT_TRUE(e.beatBar.heardRemoteAudio);
  rig.setRoster({rosterUser("alice", 0.0f)});
  rig.tick();
  EXPECT_TRUE(e.beatBar.heardRemoteAudio); // a latch
  // Leaving the room clears the latch and the count, and bpi now comes from loopStation instead of
  // roomBpi's 12.
  rig.setStatus(-3);
  p.loopStation.localBpi.store(8);
  rig.tick();
  EXPECT_FALSE(e.beatBar.heardRemoteAudio);
  EXPECT_EQ(e.beatBar.userCount, 0);
  EXPECT_EQ(e.beatBar.bpi, 8);
}

TEST(EditorTick, VoteBoxAndTapTempo)
{
  struct Case
  {
    const char* name;
    int status;
    bool prelisten, openedConnected, staysOpen;
  };
  // The box stays when the mode it was opened in still holds, a visit counting as offline: the box
  // opened connected closes in the third row although the status is 0.
  const Case cases[] = {
    {"connected, opened connected", 0, false, true, true},
    {"connected, opened offline", 0, false, false, false},
    {"connected and listening", 0, true, true, false},
    {"offline, opened offline", -3, false, false, true},
    {"offline, opened connected", -3, false, true, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EditorRig rig;
    rig.setStatus(c.status);
    rig.processor->prelistenActive.store(c.prelisten);
    auto& e = rig.open();
    e.beatBar.voteEditor = std::make_unique<juce::TextEditor>();
    e.beatBar.voteOpenedConnected = c.openedConnected;
    rig.tick();
    EXPECT_EQ(e.beatBar.voteEditor != nullptr, c.staysOpen);
  }

  EditorRig rig;
  auto& e = rig.open();
  e.beatBar.tapTimes = {1.0, 2.0};
  e.beatBar.tapBpm = 120;
  e.beatBar.lastTapMs = juce::Time::getMillisecondCounterHiRes();
  rig.tick();
  EXPECT_EQ(e.beatBar.tapBpm, 120);
  // 3001 ms since the last tap is too old. The tempo, the tap list and the time are reset
  // together, so no old tap is left behind for the next count.
  e.beatBar.lastTapMs = juce::Time::getMillisecondCounterHiRes() - 3001.0;
  rig.tick();
  EXPECT_EQ(e.beatBar.tapBpm, 0);
  EXPECT_TRUE(e.beatBar.tapTimes.empty());
  EXPECT_EQ(e.beatBar.lastTapMs, 0.0);
}

TEST(EditorTick, SessionStripAndRoomCapacity)
{
  struct Case
  {
    const char* address;
    const char* host;
    int port;
  };
  // A port counts when it is all digits and from 1 to 65535; otherwise it is 0, which stands for
  // no port. The host is still cut at the colon in those cases. The twenty nines exceed even 64
  // bits, so overflow must give 0 and not wrap into a valid number.
  const Case split[] = {
    {"host.example:2049", "host.example", 2049},
    {"host.example", "host.example", 0},
    {"host.example:65535", "host.example", 65535},
    {"host.example:65536", "host.example", 0},
    {"host.example:0", "host.example", 0},
    {"host.example:99999999999999999999", "host.example", 0},
    {"host.example:-5", "host.example", 0},
    {"host.example:20x9", "host.example", 0},
    {"host.example:", "host.example", 0},
  };
  for (const auto& c : split)
  {
    SCOPED_TRACE(c.address);
    const auto hp = sorvane::splitRoomAddress(c.address);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }

  std::vector<larkspan::ServerListEntry> list(3);
  list[0].host = "Room.Example";
  list[0].port = 2050;
  list[0].maxUsers = 5;
  list[1].host = "room.example";
  list[1].port = 2049;
  list[1].maxUsers = 9;
  list[2].host = "other.example";
  list[2].port = 2049;
  list[2].maxUsers = 3;
  // The host is compared without regard to case, and a matching port picks between entries of one
  // host: list[0] has 2050, so it is passed over and list[1] gives 9. With no usable port the
  // first entry with that host decides; 77777 is out of range and gives 5, the same as no port. 0
  // means the room was not found.
  EXPECT_EQ(sorvane::maxUsersFor("room.example:2049", list), 9);
  EXPECT_EQ(sorvane::maxUsersFor("ROOM.example:2050", list), 5);
  EXPECT_EQ(sorvane::maxUsersFor("room.example", list), 5); // first by host
  EXPECT_EQ(sorvane::maxUsersFor("room.example:77777", list), 5);
  EXPECT_EQ(sorvane::maxUsersFor("nowhere:2049", list), 0);
  EXPECT_EQ(sorvane::maxUsersFor("", list), 0);

  EditorRig rig;
  auto& p = *rig.processor;
  p.infoStripVisible = true;
  p.cachedServerList = list;
  // With currentServer empty the strip looks up lastServer, and other.example:2049 gives 3 places.
  p.currentServer = {};
  p.lastServer = "other.example:2049";
  p.intervalCount.store(4);
  p.sessionPosition.store(12345);
  p.dawSyncState.store(1);
  rig.setRoster({rosterUser("alice"), rosterUser("ninbot"), rosterUser("bob")}); // 3 in the roster
  // Beat and bpi are taken from loopStation in this state, so these are the values the strip must
  // show.
  p.loopStation.localBeat.store(3);
  p.loopStation.localBpi.store(16);
  auto& e = rig.open();
  rig.tick();
  EXPECT_EQ(e.sessionInfoStrip.maxUsers, 3);
  EXPECT_EQ(e.sessionInfoStrip.intervalCount, 4);
  EXPECT_EQ(e.sessionInfoStrip.sessionMs, 12345);
  EXPECT_EQ(e.sessionInfoStrip.syncState, 1);
  EXPECT_EQ(e.sessionInfoStrip.userCount, 2);
  EXPECT_EQ(e.sessionInfoStrip.beat, 3);
  EXPECT_EQ(e.sessionInfoStrip.bpi, 16);
}

// Plays the session side in a second thread and the window in this one. They meet through
// licensePending, licenseResponse, licensePromptSeq and a condition: response 0 means unanswered,
// 1 accepted and -1 refused, and a new sequence number marks a new prompt.
TEST(EditorLicenceThread, ShownOnlyWhileARealPromptWaitsUnanswered)
{
  EditorRig rig;
  auto& p = *rig.processor;
  auto& e = rig.open();
  rig.tick();
  EXPECT_FALSE(e.licenseDialog.isVisible());

  // The session thread's side: text, flag, wait on the condition.
  std::promise<void> raised;
  std::atomic<bool> woke{false};
  std::thread relay([&] {
    {
      const std::lock_guard<std::mutex> lock(p.licenseMutex);
      p.licenseText = "Be nice.";
      p.licensePromptSeq.fetch_add(1);
    }
    // The answer is reset before the flag goes up. In the other order a tick could see a pending
    // prompt with the previous answer and take it as dealt with.
    p.licenseResponse.store(0);
    p.licensePending.store(true);
    raised.set_value();
    std::unique_lock<std::mutex> lock(p.licenseMutex);
    // The predicate makes a spurious wake-up go back to waiting, and the 60 seconds keep the
    // thread from waiting for good if no answer comes.
    p.licenseCondition.wait_for(lock, std::chrono::seconds(60), [&] { return p.licenseResponse.load() != 0; });
    woke.store(true);
    // Released before the loop below, so that the window can take licenseMutex while the prompt is
    // still pending.
    lock.unlock();
    // Stays pending a moment after waking, as the relay does: the gap in
    // which the dialog must not come back.
    while (p.licensePending.load()) std::this_thread::yield();
  });
  // Until this returns the flag may not be up yet, and the tick would find no prompt.
  raised.get_future().wait();
  rig.tick();
  EXPECT_TRUE(e.licenseDialog.isVisible());
  // The dialog covers the whole window, so the controls beneath cannot be clicked while the prompt
  // waits.
  EXPECT_EQ(e.licenseDialog.getBounds(), e.logicalBounds());
  EXPECT_EQ(e.licenseDialog.licenseTextView.getText(), "Be nice.");
  bool self = false, children = false;
  e.licenseDialog.getInterceptsMouseClicks(self, children);
  EXPECT_TRUE(self && children);

  // triggerClick posts its click, so the answer arrives in pumpMessages.
  e.licenseDialog.acceptButton.triggerClick();
  pumpMessages();
  EXPECT_EQ(p.licenseResponse.load(), 1);
  EXPECT_FALSE(e.licenseDialog.isVisible());
  // 20 seconds is below the relay's own 60, so a wake-up within this time comes from the answer
  // and not from the relay's timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!woke.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(woke.load());
  rig.tick(); // still pending: answered, not shown again
  EXPECT_FALSE(e.licenseDialog.isVisible());
  // Lets the relay's loop end. The thread has to be joined before it leaves scope, or its
  // destructor would end the program.
  p.licensePending.store(false);
  relay.join();
  rig.tick();
  EXPECT_FALSE(e.licenseDialog.isVisible());

  // Refused: -1.
  p.licensePromptSeq.fetch_add(1);
  p.licenseResponse.store(0);
  p.licensePending.store(true);
  rig.tick();
  ASSERT_TRUE(e.licenseDialog.isVisible());
  e.licenseDialog.refuseButton.triggerClick();
  pumpMessages();
  EXPECT_EQ(p.licenseResponse.load(), -1);
  // A prompt that ended on its own (deadline) takes the dialog down.
  p.licensePromptSeq.fetch_add(1);
  p.licenseResponse.store(0);
  // The flag has stayed up since the refusal, so it is the new number with the answer back at 0
  // that brings the dialog up again.
  rig.tick();
  ASSERT_TRUE(e.licenseDialog.isVisible());
  p.licensePending.store(false);
  rig.tick();
  EXPECT_FALSE(e.licenseDialog.isVisible());
}

// Each action is checked by the commands it leaves on the ring. popCommands empties the ring, so a
// later step sees its own commands alone.
TEST(EditorRooms, JoinAndListenCommandsOnTheRing)
{
  EditorRig rig;
  auto& p = *rig.processor;
  p.lastServer = "home.example:2049";
  auto& e = rig.open();
  e.connectionBar.userField.setText("", false);

  // No user name: prompt, nothing queued, nothing changed.
  e.connectToRoom("a.example:2049");
  EXPECT_TRUE(rig.popCommands().empty());
  EXPECT_TRUE(p.currentServer.isEmpty());
  EXPECT_EQ(e.connectionBar.lastHint.durationMs, sorvane::kUserNameHintMs);

  // The name is trimmed and the password is not: a space can be part of a password, so it must
  // reach the command as typed.
  e.connectionBar.userField.setText("  erin  ", false);
  e.connectionBar.passwordField.setText(" pw ", false);
  e.startSpectating("b.example", 2050, "");
  EXPECT_EQ(e.spectatedAddress, "b.example:2050");
  EXPECT_EQ(e.spectatedLabel, "b.example:2050");
  EXPECT_EQ(e.connectionBar.roomLabel, "b.example:2050");
  EXPECT_EQ(p.currentServer, "b.example:2050");
  EXPECT_TRUE(e.channelStripArea.spectating);
  EXPECT_FALSE(e.channelStripArea.live);
  auto cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* listen = std::get_if<larkspan::PrelistenCommand>(&cmds[0]);
  ASSERT_NE(listen, nullptr);
  EXPECT_EQ(listen->host, "b.example");
  EXPECT_EQ(listen->port, 2050);

  // The listen card's join button joins the room being listened to.
  e.channelStripArea.onJoinSpectatedRoom();
  cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  auto* join = std::get_if<larkspan::ConnectCommand>(&cmds[0]);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->host, "b.example:2050");
  EXPECT_EQ(join->user, "erin");
  EXPECT_EQ(join->password, " pw ");
  EXPECT_FALSE(e.spectating);
  EXPECT_TRUE(e.spectatedAddress.isEmpty());
  EXPECT_TRUE(e.connectionBar.roomLabel.isEmpty());
  EXPECT_EQ(p.currentServer, "b.example:2050");
  EXPECT_EQ(p.lastUsername, "erin");
  EXPECT_EQ(p.lastServer, "home.example:2049"); // the typed default stays
  EXPECT_EQ(e.connectionBar.serverField.getText(), "home.example:2049");

  // With no room listened to, the card's join takes the default server.
  e.channelStripArea.onJoinSpectatedRoom();
  cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<larkspan::ConnectCommand>(cmds[0]).host, sorvane::kDefaultServerAddress);

  e.channelStripArea.onListenDefaultRoom();
  EXPECT_EQ(e.spectatedLabel, "Sorvane (" + juce::String(sorvane::kDefaultServerAddress) + ")");
  e.stopSpectating();
  cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(std::get<larkspan::PrelistenCommand>(cmds[0]).host, sorvane::kDefaultServerHost);
  EXPECT_EQ(std::get<larkspan::PrelistenCommand>(cmds[0]).port, 2049);
  EXPECT_EQ(std::get<larkspan::PrelistenCommand>(cmds[0]).user, "erin"); // the saved name
  EXPECT_TRUE(std::holds_alternative<larkspan::StopPrelistenCommand>(cmds[1]));
  EXPECT_FALSE(e.spectating);
  EXPECT_FALSE(e.channelStripArea.spectating);
}

TEST(EditorRooms, BrowserJoinListenAndRefresh)
{
  EditorRig rig;
  auto& p = *rig.processor;
  p.lastUsername = "fay";
  auto& e = rig.open();

  // The status is set before openRoomBrowser, which settles canSpectate: 0 means in a room, where
  // listening to another one is not offered.
  rig.setStatus(0);
  e.openRoomBrowser();
  EXPECT_TRUE(e.serverBrowser.isOpen);
  EXPECT_TRUE(e.serverBrowser.isVisible());
  EXPECT_FALSE(e.serverBrowser.canSpectate); // in a room
  auto cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<larkspan::RequestServerListCommand>(cmds[0]).url, sorvane::kPublicServerListUrl);
  e.serverBrowser.close();

  rig.setStatus(-3);
  e.openRoomBrowser();
  EXPECT_TRUE(e.serverBrowser.canSpectate);
  rig.popCommands();
  larkspan::ServerListEntry room;
  room.host = "c.example";
  room.port = 2051;
  room.name = "Cafe";
  room.userCount = 3;
  rig.pushEvent(larkspan::ServerListEvent{{room}, ""});
  rig.tick();
  ASSERT_EQ(e.serverBrowser.entries.size(), 1u);

  // Listen click: the browser closes, the visit starts under the room name.
  const int w = e.serverBrowser.roomList.getVisibleRowWidth();
  // The card's buttons are measured from the right edge: 150 px in is the listen button, and 50 px
  // in, further down, is the join button.
  e.serverBrowser.clickCard(0, w - 150, 42, w);
  EXPECT_FALSE(e.serverBrowser.isOpen);
  EXPECT_FALSE(e.serverBrowser.isVisible());
  EXPECT_EQ(e.spectatedLabel, "Cafe");
  cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<larkspan::PrelistenCommand>(cmds[0]).port, 2051);

  // Join click: hidden, taking no clicks, connect queued.
  e.openRoomBrowser();
  EXPECT_TRUE(e.serverBrowser.canSpectate); // in no room
  rig.pushEvent(larkspan::ServerListEvent{{room}, ""});
  rig.tick();
  rig.popCommands();
  e.serverBrowser.clickCard(0, w - 50, 42, w);
  EXPECT_FALSE(e.serverBrowser.isVisible());
  bool self = true, children = true;
  e.serverBrowser.getInterceptsMouseClicks(self, children);
  EXPECT_FALSE(self || children);
  cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<larkspan::ConnectCommand>(cmds[0]).host, "c.example:2051");
  EXPECT_FALSE(e.spectating);

  e.serverBrowser.onRefresh();
  cmds = rig.popCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<larkspan::RequestServerListCommand>(cmds[0]));
}

TEST(EditorRooms, AFullCommandRingChangesNothingButSaysSo)
{
  EditorRig rig;
  auto& p = *rig.processor;
  p.lastUsername = "gus";
  auto& e = rig.open();
  while (p.commandQueue.try_push(larkspan::DisconnectCommand{}))
  {
  }
  const auto notice = u8(sorvane::kCommandRingFullNotice);

  // A refused command must leave no trace: the visit, the card, the label and the server stay as
  // before, and the user gets a chat line.
  e.startSpectating("d.example", 2049, "D");
  EXPECT_FALSE(e.spectating);
  EXPECT_FALSE(e.channelStripArea.spectating); // no "connecting" card left up
  EXPECT_TRUE(e.connectionBar.roomLabel.isEmpty());
  EXPECT_TRUE(p.currentServer.isEmpty());
  EXPECT_TRUE(e.chatPanel.messageList.getText().contains(notice));

  e.connectToRoom("d.example:2049");
  EXPECT_TRUE(p.currentServer.isEmpty());
  EXPECT_EQ(p.chatHistory.size(), 2u);

  // A visit that runs stays up when its stop could not be queued.
  rig.popCommands();
  e.startSpectating("d.example", 2049, "D");
  while (p.commandQueue.try_push(larkspan::DisconnectCommand{}))
  {
  }
  // The ring is full again, so the stop never reaches the session. The window keeps showing the
  // visit because it still goes on, and a third notice is added.
  e.stopSpectating();
  EXPECT_TRUE(e.spectating);
  EXPECT_EQ(p.chatHistory.size(), 3u);
}

TEST(EditorRooms, FitWidthAndTheOverflowHint)
{
  EditorRig rig;
  rig.setStatus(0);
  auto& e = rig.open();
  // n one-channel musicians, then a musician of two channels (collapsed:
  // one strip shows).
  auto addStrips = [&](int n, bool withGroup = false) {
    std::vector<NJClient::RemoteUserInfo> roster;
    for (int i = 0; i < n; ++i)
      roster.push_back(rosterUser(("m" + std::to_string(i) + "@10.0.0.x").c_str()));
    if (withGroup) roster.push_back(rosterUser("duo@10.0.0.x", 0.0f, 2));
    e.channelStripArea.refreshFromUsers(roster);
  };
  addStrips(5, true);
  e.updateStripOverflowHint();
  // 1120 - 292 = 828 < 270 + 732.
  EXPECT_TRUE(e.connectionBar.overflowHint);
  EXPECT_EQ(e.connectionBar.toolsButton.findColour(juce::TextButton::textColourOffId), juce::Colour(0xfff59e0b));

  e.fitWindowToStrips();
  // 270 + 6 * 122 + 292 = 1294, so the six strips just fit beside the chat.
  EXPECT_EQ(e.logicalBounds(), juce::Rectangle<int>(0, 0, 1294, 796));
  EXPECT_EQ(e.getWidth(), 1294);
  EXPECT_FALSE(e.connectionBar.overflowHint);
  EXPECT_EQ(e.connectionBar.toolsButton.findColour(juce::TextButton::textColourOffId), juce::Colour(0xffeef2f8));

  // Hiding the chat after the fit gives the strips room: still no hint;
  // then more strips arrive, and expanding a musician recomputes it (the
  // area fires its hook itself).
  e.toggleChat();
  EXPECT_FALSE(e.connectionBar.overflowHint);
  // Seven strips need 270 + 7 * 122 = 1124, and the window without the chat offers 1294 - 24 =
  // 1270.
  addStrips(6, true);
  EXPECT_FALSE(e.connectionBar.overflowHint);
  // Expanding the two-channel musician turns one strip into three, so nine strips need 270 + 9 *
  // 122 = 1368, more than 1270.
  e.channelStripArea.remoteStrips.back()->expandButton.onClick();
  EXPECT_TRUE(e.connectionBar.overflowHint);
  e.fitWindowToStrips();
  EXPECT_EQ(e.getWidth(), 270 + 122 * 9 + 24);
  EXPECT_FALSE(e.connectionBar.overflowHint);

  addStrips(2);
  e.fitWindowToStrips();
  // Two strips need far less, 270 + 2 * 122 + 24 = 538, but the fit does not shrink the window
  // below 1120.
  EXPECT_EQ(e.getWidth(), 1120);
  EXPECT_EQ(e.getHeight(), 796);

  // Scaled: the fitted logical width times the user's scale.
  addStrips(6);
  e.toggleChat();
  e.applyScale(1.5f);
  e.fitWindowToStrips();
  EXPECT_EQ(e.logicalBounds().getWidth(), 1294);
  // 1294 * 1.5 = 1941, with the chat shown again.
  EXPECT_EQ(e.getWidth(), 1941);
}
