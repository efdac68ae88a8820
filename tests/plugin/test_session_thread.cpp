// The session thread's pass against a real processor, an audio thread and
// the NINJAM test server: what it publishes for each way a session starts,
// changes and ends.
#include <algorithm>
#include <chrono>
#include <thread>

#include "plugin_test_util.h"
#include "plugin/server_list.h"
#include "support/http_server.h"
#include "support/ninjam_server.h"

namespace
{
using namespace sorvane_test;
using larkspan::BpiChangedEvent;
using larkspan::BpmChangedEvent;
using larkspan::PrelistenStateEvent;
using larkspan::StatusChangedEvent;
using larkspan::SyncStateChangedEvent;
using larkspan::UserInfoChangedEvent;

// Plays whole sessions between a plugin harness and a local test server, then checks the published
// events, the processor's atomics and the engine's own fields. Commands go in through push(), the
// session thread acts on them, and the tests wait for an event or a value before looking further.
// Event and chat counts taken just before an action mark where its results begin. Servers are
// declared before the harness, so the harness is destroyed first, while the server it talks to
// still exists. Many cases depend on whether audio is running, since a new room tempo shows up
// only once it is.
NinjamServerOptions Room(int bpm, int bpi, NinjamAuth auth = NinjamAuth::AcceptAll)
{
  NinjamServerOptions o;
  o.auth = auth;
  o.bpm = bpm;
  o.bpi = bpi;
  return o;
}

larkspan::ConnectCommand ConnectTo(const NinjamServer& srv, const std::string& user = "bob")
{
  return larkspan::ConnectCommand{srv.address(), user, ""};
}

// With from left at 0 the search covers the whole history, so a second connection in the same test
// must pass its own starting point or it would match the first one's status.
bool StatusSeen(PluginHarness& h, int status, size_t from = 0, int timeoutMs = 5000)
{
  return h.events().waitFor<StatusChangedEvent>([&](const StatusChangedEvent& e) { return e.status == status; },
                                                 from, timeoutMs);
}

float MetroParam(PluginHarness& h) { return h.p().parameters.getRawParameterValue("metroVol")->load(); }

// The grace after a connection is timed by the session thread; a test that
// needs it over waits it out from the moment the connection was seen.
void WaitOutGrace(std::chrono::steady_clock::time_point connectedSeen)
{
  std::this_thread::sleep_until(connectedSeen + std::chrono::milliseconds(2700));
}

// Collects only notices with an empty user name. Here from is an index into the chat list, taken
// from chatCount(); an eventCount() value would point somewhere else.
std::vector<std::string> NoticeTexts(PluginHarness& h, size_t from = 0)
{
  std::vector<std::string> out;
  auto chat = h.events().chat();
  for (size_t i = from; i < chat.size(); i++)
    if (chat[i].type == ChatMessageType::ServerNotice && chat[i].user.empty()) out.push_back(chat[i].text);
  return out;
}

struct EdgeCase
{
  const char* name;
  // Returns void because the ASSERT macros need that. A failed ASSERT leaves only its own case,
  // and the table loop goes on with the next, which builds its own server and harness.
  std::function<void()> run;
};

TEST(SessionThreadTest, EdgeCasesOfThePass)
{
  const EdgeCase cases[] = {
    {"a refused login publishes -2 with a text and sets nothing up",
     [] {
       NinjamServer srv(Room(120, 16, NinjamAuth::RefuseAll));
       PluginHarness h;
       h.host().start();
       h.push(ConnectTo(srv));
       ASSERT_TRUE(StatusSeen(h, -2));
       // Passing the barrier first means that a second status, or a late channel setup, would
       // already show in the checks that follow.
       const size_t end = h.barrier();
       ASSERT_GT(end, 0u);
       auto statuses = h.events().eventsOf<StatusChangedEvent>();
       ASSERT_EQ(statuses.size(), 1u);
       EXPECT_FALSE(statuses[0].errorText.empty());
       EXPECT_EQ(h.locked([&] { return h.engine().EnumLocalChannels(0); }), -1) << "no local channel set up";
       // The list is checked for being empty before its first id is taken; -1 stands in when there
       // is none.
       const int id = srv.ClientIds().empty() ? -1 : srv.ClientIds()[0];
       EXPECT_EQ(srv.CountReceived(id, 0x82), 0u) << "no channel list sent";
     }},
    {"a connection sets up Ch1/1024/256 alone, sends the channel list; tempo in the grace raises nothing",
     [] {
       NinjamServer srv(Room(100, 4));
       PluginHarness h;
       h.push(ConnectTo(srv)); // audio held back: the engine's default tempo is published first
       ASSERT_TRUE(StatusSeen(h, 0));
       // Engine state shared with the session thread is read under the client lock, in one go, so
       // the values belong to the same moment.
       h.locked([&] {
         int src = 0, bitrate = 0;
         bool bcast = false;
         const char* name = h.engine().GetLocalChannelInfo(0, &src, &bitrate, &bcast);
         ASSERT_NE(name, nullptr);
         EXPECT_STREQ(name, "Ch1");
         EXPECT_EQ(src, 1024);
         EXPECT_EQ(bitrate, 256);
         EXPECT_EQ(bcast, h.p().localChTx[0].load());
         EXPECT_EQ(h.engine().EnumLocalChannels(1), -1) << "channels 1 to 4 deleted";
         EXPECT_EQ(h.engine().m_routing_mode, 0);
         EXPECT_EQ(h.engine().m_output_count, 0);
         EXPECT_EQ((int)h.engine().m_metro_output, 32);
         EXPECT_EQ((int)h.engine().m_metro_default_output, 32);
       });
       // The same channel is checked from the other side: what the server received, not just what
       // the engine holds.
       const int id = srv.WaitForClient(1);
       EXPECT_TRUE(srv.WaitUntil([&] {
         auto chans = srv.Client(id).channels;
         return chans.size() == 1 && chans[0].name == "Ch1" && chans[0].index == 0;
       }));
       ASSERT_TRUE(WaitUntil([&] { return h.p().roomBpm.load() == 120.0f; })) << "default tempo published";
       // Only now can the room's 100/4 replace the default of 120. That is a real change of value,
       // but it falls within the grace, so the checks below expect neither an event nor a notice.
       h.host().start();
       ASSERT_TRUE(WaitUntil([&] { return h.p().roomBpm.load() == 100.0f && h.p().roomBpi.load() == 4; }));
       ASSERT_GT(h.barrier(), 0u);
       EXPECT_TRUE(h.events().eventsOf<BpmChangedEvent>().empty());
       EXPECT_TRUE(h.events().eventsOf<BpiChangedEvent>().empty());
       EXPECT_TRUE(NoticeTexts(h).empty());
     }},
    {"a room tempo change while aligned: tempo event, notice, alignment off, notice",
     [] {
       NinjamServer srv(Room(100, 2));
       PluginHarness h;
       h.host().start();
       h.push(ConnectTo(srv));
       ASSERT_TRUE(StatusSeen(h, 0));
       // Noted as soon as the status is seen, so time spent waiting for the tempo counts towards
       // the grace.
       const auto seen = std::chrono::steady_clock::now();
       ASSERT_TRUE(WaitUntil([&] { return h.p().roomBpm.load() == 100.0f; }));
       WaitOutGrace(seen);
       // Both marks are taken after the grace and before the new tempo is sent, so what follows
       // them comes from that change alone.
       const size_t from = h.events().eventCount();
       const size_t chatFrom = h.events().chatCount();
       // Alignment is switched on by writing the state directly; no host transport is needed to
       // reach the case under test.
       h.p().dawSyncState.store((int)larkspan::DawSyncState::Active);
       srv.SendConfig(NinjamServer::kAllClients, 90, 2);
       // The alignment event is the last one expected, so once it is there the tempo event before
       // it can be checked too.
       ASSERT_TRUE(h.events().waitFor<SyncStateChangedEvent>(
         [](const SyncStateChangedEvent& e) { return e.reason == (int)larkspan::SyncReason::RoomBpmChanged; }, from));
       auto ev = h.events().events();
       std::vector<int> kinds;
       // Records the variant index of each event, so an extra or swapped event fails the
       // comparison. The expected 4 and 6 are positions in the event variant and change if its
       // alternatives are reordered.
       for (size_t i = from; i < ev.size(); i++) kinds.push_back((int)ev[i].index());
       EXPECT_EQ(kinds, (std::vector<int>{4, 6})) << "BpmChanged, then SyncStateChanged";
       auto bpm = h.events().eventsOf<BpmChangedEvent>(from);
       ASSERT_EQ(bpm.size(), 1u);
       EXPECT_EQ(bpm[0].oldBpm, 100.0f);
       EXPECT_EQ(bpm[0].newBpm, 90.0f);
       EXPECT_EQ(h.events().eventsOf<SyncStateChangedEvent>(from)[0].state, 0);
       EXPECT_EQ(h.p().dawSyncState.load(), 0);
       EXPECT_EQ(NoticeTexts(h, chatFrom), (std::vector<std::string>{"[服务器] BPM 已从 100 变更为 90",
                                                                     "[服务器] 房间 BPM 已变更，DAW 同步已自动关闭"}));
     }},
    {"a room tempo change while not aligned: tempo event and notice only; BPI change reported too",
     [] {
       NinjamServer srv(Room(100, 2));
       PluginHarness h;
       h.host().start();
       h.push(ConnectTo(srv));
       ASSERT_TRUE(StatusSeen(h, 0));
       const auto seen = std::chrono::steady_clock::now();
       ASSERT_TRUE(WaitUntil([&] { return h.p().roomBpm.load() == 100.0f; }));
       WaitOutGrace(seen);
       const size_t from = h.events().eventCount();
       const size_t chatFrom = h.events().chatCount();
       srv.SendConfig(NinjamServer::kAllClients, 120, 3);
       // Both values change in one message. Waiting for the BPI event relies on the tempo event
       // having been published before it.
       ASSERT_TRUE(h.events().waitFor<BpiChangedEvent>([](const BpiChangedEvent&) { return true; }, from));
       auto bpm = h.events().eventsOf<BpmChangedEvent>(from);
       ASSERT_EQ(bpm.size(), 1u);
       EXPECT_EQ(bpm[0].newBpm, 120.0f);
       auto bpi = h.events().eventsOf<BpiChangedEvent>(from);
       EXPECT_EQ(bpi[0].oldBpi, 2);
       EXPECT_EQ(bpi[0].newBpi, 3);
       // Alignment was never switched on here, so there is nothing to turn off and no event for
       // it.
       EXPECT_TRUE(h.events().eventsOf<SyncStateChangedEvent>(from).empty());
       EXPECT_EQ(NoticeTexts(h, chatFrom),
                 (std::vector<std::string>{"[服务器] BPM 已从 100 变更为 120", "[服务器] BPI 已从 2 变更为 3"}));
     }},
    {"a listen-only visit the server drops ends by itself: stopped, flag clear, metronome back, -3",
     [] {
       NinjamServer srv(Room(120, 4));
       PluginHarness h;
       h.host().start();
       h.push(larkspan::PrelistenCommand{"127.0.0.1", srv.port(), "carol"});
       ASSERT_TRUE(h.events().waitFor<PrelistenStateEvent>([](const PrelistenStateEvent& e) { return e.state == 1; }));
       const int id = srv.WaitForClient(1);
       EXPECT_EQ(srv.Client(id).login.user, "anonymous:[listen]carol");
       // The audio thread gets a few blocks to take up the silent volume before it is read.
       ASSERT_TRUE(h.host().waitBlocks(3));
       EXPECT_EQ((float)h.engine().m_metro_volume, 0.0f) << "silent metronome while listening";
       EXPECT_EQ(h.locked([&] { return h.engine().EnumLocalChannels(0); }), -1);
       srv.DisconnectClient(id);
       ASSERT_TRUE(h.events().waitFor<PrelistenStateEvent>([](const PrelistenStateEvent& e) { return e.state == 2; }));
       auto visit = h.events().eventsOf<PrelistenStateEvent>();
       // The closing event carries no address, so a listener cannot learn from it which room the
       // visit was in.
       EXPECT_EQ(visit.back().host, "");
       EXPECT_EQ(visit.back().port, 0);
       EXPECT_FALSE(h.p().prelistenActive.load());
       EXPECT_EQ(h.status(), -3);
       // The same wait as before, this time for the volume to return to the value of the user's
       // parameter.
       ASSERT_TRUE(h.host().waitBlocks(3));
       EXPECT_EQ((float)h.engine().m_metro_volume, MetroParam(h));
       EXPECT_EQ(srv.CountReceived(id, 0x83), 0u) << "a visit never uploads";
       EXPECT_TRUE(srv.Client(id).channels.empty()) << "no channel announced";
     }},
    {"an exit request while the engine keeps reporting work ends the thread and frees the lock",
     [] {
       NinjamServer srv(Room(120, 4));
       PluginHarness h;
       h.host().start();
       h.push(ConnectTo(srv));
       ASSERT_TRUE(StatusSeen(h, 0));
       // The flood gives the engine a long run of messages to work through, so the stop request
       // arrives while there is still work to report.
       for (int i = 0; i < 4000; i++) srv.SendChat(NinjamServer::kAllClients, {"MSG", "alice", "flood"});
       srv.Flush();
       EXPECT_TRUE(h.session().stop(5000));
       // Taking the lock from this thread succeeds only if the session thread let go of it on the
       // way out. It is released again at once so that the harness can shut down.
       EXPECT_TRUE(h.p().clientLock.tryEnter());
       h.p().clientLock.exit();
     }},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// The server ending a session (no user disconnect) clears the roster, its
// meters, tempo and positions, tells the editor, and while disconnected no
// tempo is published again.
TEST(SessionThreadTest, ServerEndedSessionLeavesNothingOnScreen)
{
  NinjamServer srv(Room(110, 4));
  PluginHarness h;
  h.host().start();
  h.push(ConnectTo(srv));
  ASSERT_TRUE(StatusSeen(h, 0));
  const int id = srv.WaitForClient(1);
  srv.SendUserInfo(id, {{true, 0, 0, 0, 0, "alice@1.2.3.x", "guitar"}});
  ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == 1 && h.p().roomBpm.load() == 110.0f; }));
  // User, tempo and interval length must all be nonzero first, or the zero checks after the drop
  // would pass without anything having been cleared.
  ASSERT_TRUE(WaitUntil([&] { return h.p().intervalLength.load() > 0; }));

  const size_t from = h.events().eventCount();
  srv.DisconnectClient(id);
  // Any negative status will do, as the point here is the clearing and not the code.
  ASSERT_TRUE(h.events().waitFor<StatusChangedEvent>([](const StatusChangedEvent& e) { return e.status < 0; }, from));
  ASSERT_TRUE(h.events().waitFor<UserInfoChangedEvent>([](const UserInfoChangedEvent&) { return true; }, from));
  {
    // The list itself is guarded by usersMutex, while the count next to it is a separate atomic;
    // both have to be cleared.
    std::lock_guard<std::mutex> lock(h.p().usersMutex);
    EXPECT_TRUE(h.p().cachedUsers.empty());
  }
  EXPECT_EQ(h.p().cachedUserCount.load(), 0);
  // Several passes later the snapshot still shows no session.
  ASSERT_GT(h.barrier(), 0u);
  // The second barrier lets more passes go by, in which a stale tempo or position could be
  // published again.
  ASSERT_GT(h.barrier(), 0u);
  EXPECT_EQ(h.p().roomBpm.load(), 0.0f);
  EXPECT_EQ(h.p().roomBpi.load(), 0);
  EXPECT_EQ(h.p().intervalLength.load(), 0);
  EXPECT_EQ(h.p().intervalPosition.load(), 0);
  EXPECT_EQ(h.p().currentBeat.load(), 0);
  EXPECT_EQ(h.p().cachedUserCount.load(), 0);

  // The next connection's first tempo is no change.
  const size_t again = h.events().eventCount();
  h.push(ConnectTo(srv));
  ASSERT_TRUE(StatusSeen(h, 0, again));
  ASSERT_TRUE(WaitUntil([&] { return h.p().roomBpm.load() == 110.0f; }));
  ASSERT_GT(h.barrier(), 0u);
  // Searched from the very first event, so neither the fall from 110 to 0 nor the return from 0 to
  // 110 may have been reported as a change.
  EXPECT_TRUE(h.events().eventsOf<BpmChangedEvent>().empty());
}

// The measured buffer delay is handled once per connection; a user
// disconnect resets the probe and the flag so the next connection measures
// afresh, and a probe with nonsense times is reset, not reported.
TEST(SessionThreadTest, BufferDelayProbeOncePerConnection)
{
  NinjamServer srv(Room(120, 4));
  PluginHarness h;
  h.host().start();
  NJClient& e = h.engine();
  // Plants a finished measurement under the client lock. State 2 is stored last, after both times,
  // because it is what makes the session thread pick them up; state 3 then shows that it was
  // handled.
  auto probe = [&](int64_t start, int64_t end) {
    h.locked([&] {
      e.m_delay_probe_start_ms.store(start);
      e.m_delay_probe_end_ms.store(end);
      e.m_delay_probe_state.store(2);
      return 0;
    });
  };

  h.push(ConnectTo(srv));
  ASSERT_TRUE(StatusSeen(h, 0));
  // A delay of 450 ms, the valid first measurement of this connection.
  probe(1000, 1450);
  ASSERT_TRUE(WaitUntil([&] { return e.m_delay_probe_state.load() == 3 && h.p().bufferDelaySent.load(); }));
  probe(2000, 2600); // a second measurement in the same connection
  // There is no event to wait for when nothing should happen, so the barrier gives the thread its
  // chance to act before the state is found still at 2.
  ASSERT_GT(h.barrier(), 0u);
  EXPECT_EQ(e.m_delay_probe_state.load(), 2) << "handled once per connection";

  h.push(larkspan::DisconnectCommand{});
  ASSERT_GT(h.barrier(), 0u);
  // The unhandled second measurement is still pending at the disconnect, so this also shows that
  // leftovers do not reach the next connection.
  EXPECT_EQ(e.m_delay_probe_state.load(), 0);
  EXPECT_EQ(e.m_delay_probe_start_ms.load(), 0);
  EXPECT_EQ(e.m_delay_probe_end_ms.load(), 0);
  EXPECT_FALSE(h.p().bufferDelaySent.load());

  const size_t from = h.events().eventCount();
  h.push(ConnectTo(srv));
  ASSERT_TRUE(StatusSeen(h, 0, from));
  probe(5000, 5000); // ended no later than it started
  ASSERT_TRUE(WaitUntil([&] { return e.m_delay_probe_state.load() == 0; }));
  // The flag has to stay clear after a rejected probe; otherwise the valid 300 ms one that follows
  // in the same connection would be ignored.
  EXPECT_FALSE(h.p().bufferDelaySent.load());
  probe(5000, 5300);
  EXPECT_TRUE(WaitUntil([&] { return e.m_delay_probe_state.load() == 3 && h.p().bufferDelaySent.load(); }));
}

// Position x BPI passes 2^31 in a long interval: the beat is still right.
TEST(SessionThreadTest, CurrentBeatOfALongInterval)
{
  NinjamServer srv(Room(40, 200)); // a five-minute interval
  PluginHarness h;
  h.host().start();
  h.push(ConnectTo(srv));
  ASSERT_TRUE(StatusSeen(h, 0));
  // 200 beats at 40 BPM last 200 * 60 / 40 = 300 seconds, times 48000 samples per second.
  // Multiplying by 60 before dividing keeps the integer result exact.
  const int length = 200 * 60 / 40 * 48000; // 14400000 samples
  ASSERT_TRUE(WaitUntil([&] { return h.p().intervalLength.load() == length && h.p().roomBpi.load() == 200; }));
  // With audio stopped the position no longer advances, so the offset written next stays as it is
  // until a pass has read it.
  h.host().stop();
  h.engine().m_interval_offset = 12000000; // where the alignment step could put it; x 200 > 2^31
  // 12000000 * 200 is 2400000000, above the int limit of 2147483647, hence the LL. Divided by
  // 14400000 it gives 166.67, cut to beat 166.
  const int expected = (int)(12000000LL * 200 / length);
  EXPECT_TRUE(WaitUntil([&] { return h.p().currentBeat.load() == expected; })) << h.p().currentBeat.load();
}

} // namespace

// A room list still downloading when the session thread is replaced (a new
// preparation) ends with an error event, so a browser waiting for it is told
// it will not come; the new thread then fetches on its own.
TEST(SessionThreadTest, RoomListCutShortByANewThreadEndsWithAnError)
{
  HttpServer server;
  ASSERT_TRUE(server.ok());
  HttpResponse slow = HttpResponse::Ok("SERVER \"10.0.0.1:2050\" \"\" \"\"\n");
  // Five seconds keep the download unfinished while the thread is being replaced.
  slow.delay_ms = 5000;
  server.route("/slow", slow);
  server.route("/list", HttpResponse::Ok("SERVER \"127.0.0.1:2051\" \"120 BPM/16\" \"a, b\"\n"));

  PluginHarness h;
  ASSERT_TRUE(h.push(larkspan::RequestServerListCommand{server.url("/slow")}));
  // The request must have reached the server first; otherwise the thread could be replaced before
  // any download had begun, and nothing would be cut short.
  ASSERT_TRUE(server.wait_for_requests(1));

  h.p().prepareToPlay(48000.0, 512);
  ASSERT_TRUE(h.events().waitFor<larkspan::ServerListEvent>(
    [](const larkspan::ServerListEvent& e) { return e.error == ServerListFetcher::kErrorCutShort && e.servers.empty(); }));

  // The second list has a different port, 2051 instead of 2050, so a late answer to the slow
  // request cannot pass for it.
  ASSERT_TRUE(h.push(larkspan::RequestServerListCommand{server.url("/list")}));
  ASSERT_TRUE(h.events().waitFor<larkspan::ServerListEvent>(
    [](const larkspan::ServerListEvent& e) { return e.error.empty() && e.servers.size() == 1 && e.servers[0].port == 2051; }));
}
