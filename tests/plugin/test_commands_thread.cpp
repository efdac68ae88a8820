// Every command handler against the engine effect and the events it
// pushes, on a real processor connected to the test room.
#include <cmath>
#include <limits>

#include "engine/codec.h"
#include "plugin/remote_slots.h"
#include "plugin_test_util.h"
#include "support/ninjam_server.h"

namespace
{
using namespace sorvane_test;
using namespace larkspan;

// The complete name, masked address included. The same string goes into the server's user record
// and into the commands, which are matched against it.
const std::string kAlice = "alice@1.2.3.x";

// What a case can reach. The references point at objects owned by the test body, so a Room must
// not outlive it.
struct Room
{
  NinjamServer& srv;
  PluginHarness& h;
  // The server's number for the harness's own connection, not for alice; used to look up what bob
  // sent and whether he has left.
  int id;
};

// One row of the command table. The command is built by a function, not stored as a value, so that
// a row can set engine or processor state immediately before its command is pushed.
struct HandlerCase
{
  const char* name;
  std::function<SessionCommand(Room&)> command;
  // The two numbers are taken before the command is built: where the event log stood and how many
  // commands had been rejected. Checks compare against these, not against totals.
  std::function<void(Room&, size_t eventsFrom, uint64_t rejectedBefore)> check;
};

// Returns false if the engine has no such channel. The name is copied while the lock is held,
// because the pointer belongs to the engine. A null name is accepted for callers that do not need
// it.
bool ChannelInfo(Room& r, int ch, std::string* name, int* bitrate, bool* bcast)
{
  return r.h.locked([&] {
    int src = 0;
    const char* n = r.h.engine().GetLocalChannelInfo(ch, &src, bitrate, bcast);
    if (n && name) *name = n;
    return n != nullptr;
  });
}
// Reads local channel 0. The starting values -1 and -9 match no expected result, so a read that
// leaves them untouched fails the comparison.
float LocalVolume(Room& r, float* pan = nullptr)
{
  return r.h.locked([&] {
    float v = -1, p = -9;
    bool m, s;
    r.h.engine().GetLocalChannelMonitoring(0, &v, &p, &m, &s);
    if (pan) *pan = p;
    return v;
  });
}
// Reads remote user 0, which is alice in the table test since she is the sole musician announced
// there.
float UserVolume(Room& r)
{
  return r.h.locked([&] {
    float v = -1;
    r.h.engine().GetUserState(0, &v);
    return v;
  });
}
// True for exactly one more rejection. This holds because each row that uses it pushes a single
// command and the loop waits for the barrier before checking.
bool Rejected(Room& r, uint64_t before) { return r.h.session().rejectedCommands() == before + 1; }

// Accepts every login, so tests that are not about passwords need no account.
NinjamServerOptions Open()
{
  NinjamServerOptions o;
  o.auth = NinjamAuth::AcceptAll;
  return o;
}

// The harness's audio running and bob in the room: the server's id for him.
int JoinedAsBob(PluginHarness& h, NinjamServer& srv)
{
  // Audio runs before the connection is requested, so the login and what follows happen with
  // blocks being processed.
  h.host().start();
  h.push(ConnectCommand{srv.address(), "bob", ""});
  // The server is asked for the client's id after the login has been reported; a login that does
  // not come through gives -1, which callers reject with their >= 0 assertion.
  if (!h.events().waitFor<StatusChangedEvent>([](const StatusChangedEvent& e) { return e.status == 0; })) return -1;
  return srv.WaitForClient(1);
}

// The rows share one connection and build on each other, so their order matters. For example, the
// bitrate of 128 set by the second row is what the negative-bitrate row expects to find, and the
// NaN row expects the 2.0 left by the clamping row. Moving, adding or removing a row can break
// later ones.
TEST(CommandsThreadTest, HandlersAgainstEngineAndEvents)
{
  NinjamServer srv(Open());
  PluginHarness h;
  const int id = JoinedAsBob(h, srv);
  ASSERT_GE(id, 0);
  srv.SendUserInfo(id, {{true, 0, 0, 0, 0, kAlice, "guitar"}});
  // User commands are checked against the published roster, so alice has to be in it before the
  // first of them is pushed.
  ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == 1; }));
  Room room{srv, h, id};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  const HandlerCase cases[] = {
    {"channel info with an empty name keeps the name, stops broadcasting",
     [](Room&) { return SetLocalChannelInfoCommand{0, "", false, 0, true, false, false, 0}; },
     [](Room& r, size_t, uint64_t) {
       std::string name;
       // Starts as true so that a read that failed to fill it could not pass for broadcasting
       // being off.
       bool bcast = true;
       int bitrate = 0;
       ASSERT_TRUE(ChannelInfo(r, 0, &name, &bitrate, &bcast));
       EXPECT_EQ(name, "Ch1");
       EXPECT_FALSE(bcast);
     }},
    {"channel info with a name and a bitrate",
     [](Room&) { return SetLocalChannelInfoCommand{0, "Bass", true, 128, false, false, false, 0}; },
     [](Room& r, size_t, uint64_t) {
       std::string name;
       bool bcast;
       int bitrate = 0;
       ASSERT_TRUE(ChannelInfo(r, 0, &name, &bitrate, &bcast));
       EXPECT_EQ(name, "Bass");
       EXPECT_EQ(bitrate, 128);
     }},
    {"channel info for local channel 7 is dropped",
     [](Room&) { return SetLocalChannelInfoCommand{7, "x", true, 64, true, true, false, 0}; },
     [](Room& r, size_t, uint64_t before) {
       // Besides being counted as rejected, the command must not have created channel 7 on the
       // way.
       EXPECT_FALSE(ChannelInfo(r, 7, nullptr, nullptr, nullptr));
       EXPECT_TRUE(Rejected(r, before));
     }},
    {"channel info with a negative bitrate is dropped",
     [](Room&) { return SetLocalChannelInfoCommand{0, "", true, -5, false, false, false, 0}; },
     [](Room& r, size_t, uint64_t before) {
       int bitrate = 0;
       bool bcast;
       ChannelInfo(r, 0, nullptr, &bitrate, &bcast);
       // Still the value from the earlier row. The variable starts at 0, so a failed read would
       // show up as well.
       EXPECT_EQ(bitrate, 128);
       EXPECT_TRUE(Rejected(r, before));
     }},
    {"monitoring volume and pan",
     [](Room&) { return SetLocalChannelMonitoringCommand{0, true, 1.5f, true, -0.25f, false, false, false, false}; },
     [](Room& r, size_t, uint64_t) {
       float pan = 0;
       EXPECT_FLOAT_EQ(LocalVolume(r, &pan), 1.5f);
       EXPECT_FLOAT_EQ(pan, -0.25f);
     }},
    {"monitoring out of range is clamped to the parameters' ranges",
     [](Room&) { return SetLocalChannelMonitoringCommand{0, true, 9.0f, true, 3.0f, false, false, false, false}; },
     [](Room& r, size_t, uint64_t) {
       float pan = 0;
       // Out of range is corrected, not refused: volume 9.0 becomes 2.0 and pan 3.0 becomes 1.0.
       EXPECT_FLOAT_EQ(LocalVolume(r, &pan), 2.0f);
       EXPECT_FLOAT_EQ(pan, 1.0f);
     }},
    {"monitoring with a NaN volume is dropped",
     [nan](Room&) { return SetLocalChannelMonitoringCommand{0, true, nan, false, 0.0f, false, false, false, false}; },
     [](Room& r, size_t, uint64_t before) {
       // NaN has no place in an ordering and cannot be clamped meaningfully, so the command is
       // refused as a whole and the 2.0 from the row before stays.
       EXPECT_FLOAT_EQ(LocalVolume(r), 2.0f);
       EXPECT_TRUE(Rejected(r, before));
     }},
    {"monitoring of local channel -1 is dropped",
     [](Room&) { return SetLocalChannelMonitoringCommand{-1, true, 1.0f, false, 0.0f, false, false, false, false}; },
     [](Room& r, size_t, uint64_t before) { EXPECT_TRUE(Rejected(r, before)); }},
    {"user state for the musician named",
     [](Room&) { return SetUserStateCommand{0, true, 0.5f, false, 0.0f, false, false, kAlice}; },
     [](Room& r, size_t, uint64_t) { EXPECT_FLOAT_EQ(UserVolume(r), 0.5f); }},
    {"user state whose index now names someone else does nothing",
     [](Room&) { return SetUserStateCommand{0, true, 0.25f, false, 0.0f, false, false, "carol@9.9.9.x"}; },
     [](Room& r, size_t, uint64_t before) {
       // Index 0 is valid here, but the name does not match alice. Had the index alone decided,
       // her volume would now be 0.25.
       EXPECT_FLOAT_EQ(UserVolume(r), 0.5f);
       EXPECT_TRUE(Rejected(r, before));
     }},
    {"user state without a name is checked against the published roster",
     [](Room&) { return SetUserStateCommand{0, true, 0.3f, false, 0.0f, false, false, ""}; },
     [](Room& r, size_t, uint64_t) { EXPECT_FLOAT_EQ(UserVolume(r), 0.3f); }},
    {"user state for an index beyond the roster is dropped",
     [](Room&) { return SetUserStateCommand{5, true, 0.1f, false, 0.0f, false, false, ""}; },
     [](Room& r, size_t, uint64_t before) { EXPECT_TRUE(Rejected(r, before)); }},
    {"user state with an infinite pan is dropped",
     [inf](Room&) { return SetUserStateCommand{0, false, 0.0f, true, inf, false, false, kAlice}; },
     [](Room& r, size_t, uint64_t before) { EXPECT_TRUE(Rejected(r, before)); }},
    {"user channel mute",
     [](Room&) {
       // The set flags say which values apply. Mute is the one flag switched on here, so the
       // remaining fields keep their defaults and are not meant to take effect.
       SetUserChannelStateCommand c;
       c.userIndex = 0;
       c.channelIndex = 0;
       c.setMute = true;
       c.mute = true;
       c.userName = kAlice;
       return c;
     },
     [](Room& r, size_t, uint64_t) {
       bool mute = false;
       r.h.locked([&] { return r.h.engine().GetUserChannelState(0, 0, nullptr, nullptr, nullptr, &mute); });
       EXPECT_TRUE(mute);
     }},
    {"user channel 40 is dropped",
     [](Room&) {
       SetUserChannelStateCommand c;
       c.userIndex = 0;
       c.channelIndex = 40;
       c.setMute = true;
       return c;
     },
     [](Room& r, size_t, uint64_t before) { EXPECT_TRUE(Rejected(r, before)); }},
    {"user channel routed to output 99 is dropped",
     [](Room&) {
       // User and channel exist this time; the output number alone is out of range, so the
       // rejection is down to it.
       SetUserChannelStateCommand c;
       c.userIndex = 0;
       c.channelIndex = 0;
       c.setOutputChannel = true;
       c.outputChannel = 99;
       return c;
     },
     [](Room& r, size_t, uint64_t before) { EXPECT_TRUE(Rejected(r, before)); }},
    {"a private message goes to its target",
     [](Room&) { return SendChatCommand{"PRIVMSG", "alice", "hi there"}; },
     [](Room& r, size_t, uint64_t) {
       // The barrier shows that the session has handled the command, not that the message has
       // crossed the network, so the server's log is polled.
       EXPECT_TRUE(r.srv.WaitUntil([&] {
         for (auto& m : r.srv.ReceivedChat(r.id))
           if (m.size() >= 3 && m[0] == "PRIVMSG" && m[1] == "alice" && m[2] == "hi there") return true;
         return false;
       }));
     }},
    {"a public line carries the text alone",
     [](Room&) { return SendChatCommand{"MSG", "", "hello room"}; },
     [](Room& r, size_t, uint64_t) {
       // With no target the text follows the kind directly, at index 1; in a private message that
       // place holds the recipient.
       EXPECT_TRUE(r.srv.WaitUntil([&] {
         for (auto& m : r.srv.ReceivedChat(r.id))
           if (m.size() >= 2 && m[0] == "MSG" && m[1] == "hello room") return true;
         return false;
       }));
     }},
    {"an empty text sends nothing",
     [](Room&) { return SendChatCommand{"MSG", "", ""}; },
     [](Room& r, size_t, uint64_t) {
       // An absence cannot be waited for, so a second line serves as a marker. The expected total
       // is 3: the private line, the public line and "after". If the empty text had been sent, it
       // would be the third entry and the last check would fail.
       r.h.push(SendChatCommand{"MSG", "", "after"});
       ASSERT_TRUE(r.srv.WaitUntil([&] { return r.srv.ReceivedChat(r.id).size() == 3; }));
       EXPECT_EQ(r.srv.ReceivedChat(r.id).back()[1], "after");
     }},
    {"encoder format FLAC",
     [](Room&) { return SetEncoderFormatCommand{NJ_CODEC_FLAC}; },
     [](Room& r, size_t, uint64_t) { EXPECT_EQ(r.h.locked([&] { return (unsigned int)r.h.engine().m_encoder_format; }), NJ_CODEC_FLAC); }},
    {"an unknown encoder format is dropped",
     [](Room&) { return SetEncoderFormatCommand{0x12345678u}; },
     [](Room& r, size_t, uint64_t before) {
       // The refused value leaves the FLAC choice of the row before in place.
       EXPECT_EQ(r.h.locked([&] { return (unsigned int)r.h.engine().m_encoder_format; }), NJ_CODEC_FLAC);
       EXPECT_TRUE(Rejected(r, before));
     }},
    {"routing mode 2 leaves automatic routing off",
     [](Room& r) {
       // Gives both fields non-zero values first, so the zeros found afterwards must come from the
       // command and not from their initial state.
       r.h.locked([&] {
         r.h.engine().m_routing_mode = 2;
         r.h.engine().m_output_count = 4;
         return 0;
       });
       return SetRoutingModeCommand{2};
     },
     [](Room& r, size_t, uint64_t) {
       r.h.locked([&] {
         EXPECT_EQ(r.h.engine().m_routing_mode, 0);
         EXPECT_EQ(r.h.engine().m_output_count, 0);
         return 0;
       });
     }},
    {"arming the alignment from idle",
     [](Room&) { return SyncCommand{}; },
     [](Room& r, size_t from, uint64_t) {
       // The four sync rows from here to the idle switch-off run as a chain: 0 to 1 on arming,
       // unchanged on arming again, back to 0 on cancelling, and unchanged again when switched
       // off.
       EXPECT_EQ(r.h.p().dawSyncState.load(), 1);
       auto ev = r.h.events().eventsOf<SyncStateChangedEvent>(from);
       ASSERT_GE(ev.size(), 1u);
       EXPECT_EQ(ev[0].state, 1);
       EXPECT_EQ(ev[0].reason, 0);
     }},
    {"arming again while waiting does nothing",
     [](Room&) { return SyncCommand{}; },
     [](Room& r, size_t from, uint64_t) {
       EXPECT_EQ(r.h.p().dawSyncState.load(), 1);
       // A command without effect must also stay silent, or listeners would see a change that did
       // not happen.
       EXPECT_TRUE(r.h.events().eventsOf<SyncStateChangedEvent>(from).empty());
     }},
    {"cancelling while waiting",
     [](Room&) { return SyncCancelCommand{}; },
     [](Room& r, size_t from, uint64_t) {
       EXPECT_EQ(r.h.p().dawSyncState.load(), 0);
       auto ev = r.h.events().eventsOf<SyncStateChangedEvent>(from);
       ASSERT_EQ(ev.size(), 1u);
       // Reason 1 marks a cancelled wait; switching off an active alignment, further down, reports
       // 2 although both end in state 0.
       EXPECT_EQ(ev[0].reason, 1);
     }},
    {"switching off while idle does nothing",
     [](Room&) { return SyncDisableCommand{}; },
     [](Room& r, size_t from, uint64_t) { EXPECT_TRUE(r.h.events().eventsOf<SyncStateChangedEvent>(from).empty()); }},
    {"switching off while active",
     [](Room& r) {
       // State 2 is stored directly, so the row does not depend on a host transport reaching
       // alignment.
       r.h.p().dawSyncState.store(2);
       return SyncDisableCommand{};
     },
     [](Room& r, size_t from, uint64_t) {
       EXPECT_EQ(r.h.p().dawSyncState.load(), 0);
       auto ev = r.h.events().eventsOf<SyncStateChangedEvent>(from);
       ASSERT_EQ(ev.size(), 1u);
       EXPECT_EQ(ev[0].state, 0);
       EXPECT_EQ(ev[0].reason, 2);
     }},
    {"arming while active does nothing",
     [](Room& r) {
       r.h.p().dawSyncState.store(2);
       return SyncCommand{};
     },
     [](Room& r, size_t from, uint64_t) {
       EXPECT_EQ(r.h.p().dawSyncState.load(), 2);
       EXPECT_TRUE(r.h.events().eventsOf<SyncStateChangedEvent>(from).empty());
       // The command left the state at 2, so the row puts it back to idle for those that follow.
       r.h.p().dawSyncState.store(0);
     }},
    {"ending a visit when none is on does nothing",
     [](Room&) { return StopPrelistenCommand{}; },
     [](Room& r, size_t from, uint64_t) {
       EXPECT_TRUE(r.h.events().eventsOf<PrelistenStateEvent>(from).empty());
       // The room connection must survive a request that concerns visits alone.
       EXPECT_EQ(r.h.status(), 0);
     }},
    {"disconnect: -3 at once, roster empty, no status event",
     [](Room&) { return DisconnectCommand{}; },
     [](Room& r, size_t from, uint64_t) {
       // Read straight after the barrier without waiting: the status and the roster have to be
       // reset by the command handler itself. The server notices the closed connection later,
       // hence the wait in the last check.
       EXPECT_EQ(r.h.status(), -3);
       EXPECT_EQ(r.h.p().cachedUserCount.load(), 0);
       EXPECT_TRUE(r.h.events().eventsOf<StatusChangedEvent>(from).empty());
       EXPECT_TRUE(r.srv.WaitForDisconnect(r.id));
     }},
    {"disconnect again does nothing",
     [](Room&) { return DisconnectCommand{}; },
     [](Room& r, size_t from, uint64_t) {
       EXPECT_EQ(r.h.status(), -3);
       EXPECT_TRUE(r.h.events().eventsOf<StatusChangedEvent>(from).empty());
     }},
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Both snapshots come before the command is built, because building it may already change
    // state. The barrier then waits until the session has handled what was pushed. A fatal
    // assertion inside a check leaves that lambda alone, so later rows still run.
    const size_t from = h.events().eventCount();
    const uint64_t rejected = h.session().rejectedCommands();
    ASSERT_TRUE(h.push(c.command(room)));
    ASSERT_GT(h.barrier(), 0u);
    c.check(room, from, rejected);
  }
}

// Waits for a visit event with this state. In these tests a visit reports 0 when it begins, 1 once
// it is listening and 2 when it has ended. Pass the current event count as from to leave earlier
// visits out.
bool SeenPrelisten(PluginHarness& h, int state, size_t from = 0)
{
  return h.events().waitFor<PrelistenStateEvent>([&](const PrelistenStateEvent& e) { return e.state == state; },
                                                 from);
}
// Without from, a wait for the second login would be met at once by the status 0 of the first.
bool SeenStatus(PluginHarness& h, int status, size_t from = 0)
{
  return h.events().waitFor<StatusChangedEvent>([&](const StatusChangedEvent& e) { return e.status == status; },
                                                from);
}
// The expected metronome level is read from the parameter, so the tests do not depend on its
// default.
float MetroParam(PluginHarness& h) { return h.p().parameters.getRawParameterValue("metroVol")->load(); }

// Unlike a HandlerCase, each of these builds its own servers and harness, so the order of the
// cases does not matter.
struct FlowCase
{
  const char* name;
  std::function<void()> run;
};

// The roster keeps the first 128 bytes of a name; commands carry what the
// roster shows, and still reach a musician whose name is longer.
TEST(CommandsThreadTest, CommandsReachMusiciansWhoseNamesTheRosterCuts)
{
  NinjamServer srv(Open());
  PluginHarness h;
  const int id = JoinedAsBob(h, srv);
  ASSERT_GE(id, 0);
  // Builds a name of exactly the given length: the suffix takes 8 bytes, so 20 gives twelve
  // letters and the address. The length must be at least 8, or the unsigned subtraction would
  // wrap.
  auto nameOf = [](char c, size_t bytes) { return std::string(bytes - 8, c) + "@1.2.3.x"; };
  // Lengths below, at, just past and far past the cut. At 129 bytes the name loses its final x; at
  // 300 what remains is 128 letters with no address.
  const std::vector<std::string> names = {nameOf('a', 20), nameOf('b', 128), nameOf('c', 129), nameOf('d', 300)};
  std::vector<NinjamUserInfo> records;
  for (const auto& n : names) records.push_back({true, 0, 0, 0, 0, n, "ch"});
  srv.SendUserInfo(id, records);
  ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == (int)names.size(); }));

  std::vector<std::string> shown; // as the roster shows them, in roster order
  {
    // The audio and session sides may still be running, so the names are copied under the roster's
    // mutex and used later without it.
    std::lock_guard<std::mutex> users(h.p().usersMutex);
    for (const auto& u : h.p().cachedUsers) shown.push_back(sorvane::rawUserName(u));
  }
  // The roster need not keep the order in which the records were sent, so a musician is found by
  // the first letter, which is unique here and survives the cut.
  auto indexOf = [&](char c) {
    for (size_t i = 0; i < shown.size(); i++)
      if (shown[i][0] == c) return (int)i;
    return -1;
  };
  // Reads the user's volume and that of the user's channel 0 under one lock, so the two values
  // belong to the same moment. The first is returned, the second written through the pointer.
  auto volumes = [&](int user, float* channel) {
    return h.locked([&] {
      float v = -1;
      h.engine().GetUserState(user, &v);
      h.engine().GetUserChannelState(user, 0, nullptr, channel);
      return v;
    });
  };

  struct Case
  {
    const char* name;
    char who;
    bool byName; // the command carries the roster's name (else none: checked against the roster)
    bool accepted;
  } cases[] = {
    {"20 bytes", 'a', true, true},
    {"exactly 128 bytes", 'b', true, true},
    {"129 bytes", 'c', true, true},
    {"300 bytes", 'd', true, true},
    {"300 bytes, no name in the command", 'd', false, true},
  };
  // Raised before each case, so each has its own volume: 0.2 for the user and 0.1 for the channel
  // in the first, 0.3 and 0.15 in the second. A value left by an earlier case therefore cannot
  // pass, which matters for the 300-byte musician used twice.
  float next = 0.1f;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const int user = indexOf(c.who);
    ASSERT_GE(user, 0);
    const std::string sent = c.byName ? shown[(size_t)user] : std::string();
    // Confirms that the command really carries the cut name; with the full 300 bytes the case
    // would prove nothing about cutting.
    EXPECT_LE(sent.size(), 128u);
    const uint64_t rejected = h.session().rejectedCommands();
    next += 0.1f;
    h.push(SetUserStateCommand{user, true, next, false, 0.0f, false, false, sent});
    SetUserChannelStateCommand ch;
    ch.userIndex = user;
    ch.channelIndex = 0;
    ch.setVolume = true;
    ch.volume = next / 2;
    ch.userName = sent;
    h.push(ch);
    // One barrier covers both commands, as it comes after the second push.
    ASSERT_GT(h.barrier(), 0u);
    float channel = -1;
    EXPECT_FLOAT_EQ(volumes(user, &channel), next);
    EXPECT_FLOAT_EQ(channel, next / 2);
    EXPECT_EQ(h.session().rejectedCommands(), rejected);
  }

  // A moved target is still refused: the long name sent for the short one's place.
  const int shortOne = indexOf('a');
  const uint64_t rejected = h.session().rejectedCommands();
  // Index and name are both valid but belong to different musicians, which is what a roster change
  // between display and command would produce.
  h.push(SetUserStateCommand{shortOne, true, 1.7f, false, 0.0f, false, false, shown[(size_t)indexOf('d')]});
  ASSERT_GT(h.barrier(), 0u);
  float channel = -1;
  // The short-named musician still has 0.2 from the first case; 1.7 appears nowhere else, so
  // finding it could mean nothing but this command.
  EXPECT_NE(volumes(shortOne, &channel), 1.7f);
  EXPECT_EQ(h.session().rejectedCommands(), rejected + 1);
}

TEST(CommandsThreadTest, JoiningRoomsAndVisits)
{
  const FlowCase cases[] = {
    {"a blank password logs in anonymously",
     [] {
       // The server is declared before the harness and so outlives it: the harness shuts down
       // while its server still exists.
       NinjamServer srv(Open());
       PluginHarness h;
       h.push(ConnectCommand{srv.address(), "bob", ""});
       ASSERT_TRUE(SeenStatus(h, 0));
       EXPECT_EQ(srv.Client(srv.WaitForClient(1)).login.user, "anonymous:bob");
     }},
    {"a password logs in by name",
     [] {
       NinjamServerOptions o;
       // The server is not set to accept everyone here, so the login depends on this account and
       // on the proof checked below.
       o.accounts["bob"] = "secret";
       NinjamServer srv(o);
       PluginHarness h;
       h.push(ConnectCommand{srv.address(), "bob", "secret"});
       ASSERT_TRUE(SeenStatus(h, 0));
       auto info = srv.Client(srv.WaitForClient(1));
       EXPECT_EQ(info.login.user, "bob");
       EXPECT_TRUE(info.login.proof_ok);
     }},
    {"a name already starting with anonymous stays as it is",
     [] {
       NinjamServer srv(Open());
       PluginHarness h;
       h.push(ConnectCommand{srv.address(), "anonymous:zed", ""});
       ASSERT_TRUE(SeenStatus(h, 0));
       EXPECT_EQ(srv.Client(srv.WaitForClient(1)).login.user, "anonymous:zed");
     }},
    {"a visit without a name listens as listener",
     [] {
       NinjamServer srv(Open());
       PluginHarness h;
       h.push(PrelistenCommand{"127.0.0.1", srv.port(), ""});
       ASSERT_TRUE(SeenPrelisten(h, 1));
       // The blank name is replaced by "listener", the visit's mark is put in front of it and the
       // anonymous prefix before that.
       EXPECT_EQ(srv.Client(srv.WaitForClient(1)).login.user, "anonymous:[listen]listener");
       auto ev = h.events().eventsOf<PrelistenStateEvent>();
       // Exactly two events: the visit beginning, with its address, then listening.
       ASSERT_EQ(ev.size(), 2u);
       EXPECT_EQ(ev[0].state, 0);
       EXPECT_EQ(ev[0].host, "127.0.0.1");
       EXPECT_EQ(ev[0].port, srv.port());
       EXPECT_EQ(ev[1].port, srv.port());
     }},
    {"a second visit moves to the new server without a stopped event",
     [] {
       NinjamServer a(Open()), b(Open());
       PluginHarness h;
       h.host().start();
       h.push(PrelistenCommand{"127.0.0.1", a.port(), "eve"});
       ASSERT_TRUE(SeenPrelisten(h, 1));
       // Taken while the first visit is listening, so the next wait needs a fresh state 1 from the
       // second server.
       const size_t from = h.events().eventCount();
       h.push(PrelistenCommand{"127.0.0.1", b.port(), "eve"});
       ASSERT_TRUE(SeenPrelisten(h, 1, from));
       EXPECT_TRUE(a.WaitForDisconnect(a.WaitForClient(1)));
       auto ev = h.events().eventsOf<PrelistenStateEvent>(from);
       // A count of two, with states 0 and 1, shows that no stopped event slipped in between.
       ASSERT_EQ(ev.size(), 2u);
       EXPECT_EQ(ev[0].state, 0);
       EXPECT_EQ(ev[0].port, b.port());
       EXPECT_EQ(ev[1].state, 1);
       EXPECT_TRUE(h.p().prelistenActive.load());
     }},
    {"transmit and monitoring during a visit are only recorded, then a room connection applies them",
     [] {
       NinjamServer visit(Open()), room(Open());
       PluginHarness h;
       h.host().start();
       // Switched off beforehand, so the true read later must come from the command sent during
       // the visit.
       h.p().localChTx[0].store(false);
       h.push(PrelistenCommand{"127.0.0.1", visit.port(), "eve"});
       ASSERT_TRUE(SeenPrelisten(h, 1));
       h.push(SetLocalChannelInfoCommand{0, "", false, 0, true, true, false, 0});
       h.push(SetLocalChannelMonitoringCommand{0, true, 0.4f, false, 0.0f, false, false, false, false});
       ASSERT_GT(h.barrier(), 0u);
       EXPECT_EQ(h.locked([&] { return h.engine().EnumLocalChannels(0); }), -1) << "no channel re-created";
       EXPECT_TRUE(h.p().localChTx[0].load());
       // The server's own view has to agree: it knows of no channel from this client.
       const int vid = visit.WaitForClient(1);
       EXPECT_EQ(visit.CountReceived(vid, 0x83), 0u);
       EXPECT_TRUE(visit.Client(vid).channels.empty());

       const size_t from = h.events().eventCount();
       h.push(ConnectCommand{room.address(), "eve", ""});
       ASSERT_TRUE(SeenStatus(h, 0, from));
       auto ev = h.events().events();
       // Positions are stored plus one, so 0 can stand for not found even if the event is the very
       // first. Each keeps its first match, and comparing them shows that the visit ended before
       // the new room was reported.
       size_t stopped = 0, connected = 0;
       for (size_t i = from; i < ev.size(); i++)
       {
         if (auto* v = std::get_if<PrelistenStateEvent>(&ev[i]); v && v->state == 2 && !stopped) stopped = i + 1;
         if (auto* st = std::get_if<StatusChangedEvent>(&ev[i]); st && st->status == 0 && !connected)
           connected = i + 1;
       }
       ASSERT_GT(stopped, 0u) << "the visit ends with its stopped event";
       EXPECT_LT(stopped, connected);
       EXPECT_FALSE(h.p().prelistenActive.load());
       // The recorded wishes have now reached the engine: the channel exists, broadcasts and has
       // the 0.4 set during the visit.
       h.locked([&] {
         bool bcast = false;
         int src, bitrate;
         EXPECT_NE(h.engine().GetLocalChannelInfo(0, &src, &bitrate, &bcast), nullptr);
         EXPECT_TRUE(bcast);
         float vol = 0, pan;
         bool m, so;
         h.engine().GetLocalChannelMonitoring(0, &vol, &pan, &m, &so);
         EXPECT_FLOAT_EQ(vol, 0.4f);
         return 0;
       });
       // A few more blocks have to run before the metronome level is compared, so that the audio
       // side has had its turn after the visit.
       ASSERT_TRUE(h.host().waitBlocks(3));
       EXPECT_EQ((float)h.engine().m_metro_volume, MetroParam(h)) << "metronome back";
     }},
    {"monitoring wishes of a visit outlive a new preparation; those for channels 1-3 are counted as dropped",
     [] {
       NinjamServer visit(Open()), room(Open());
       PluginHarness h;
       h.host().start();
       h.push(PrelistenCommand{"127.0.0.1", visit.port(), "eve"});
       ASSERT_TRUE(SeenPrelisten(h, 1));
       // Three wishes are sent, for channels 0, 2 and 3. The first must be kept across the restart
       // below; the other two make up the count of 2 expected at the end.
       h.push(SetLocalChannelMonitoringCommand{0, true, 0.3f, true, -0.5f, false, false, false, false});
       h.push(SetLocalChannelMonitoringCommand{2, false, 0.0f, false, 0.0f, true, true, false, false});
       h.push(SetLocalChannelMonitoringCommand{3, true, 0.1f, false, 0.0f, false, false, false, false});
       ASSERT_GT(h.barrier(), 0u);

       // The host prepares again mid-visit: a new session thread.
       h.host().stop();
       // Prepared with the host stopped, as processBlock must not run at the same time. The wish
       // therefore has to be stored somewhere that outlasts the session thread.
       h.p().prepareToPlay(48000.0, 512);
       h.host().start();

       const size_t from = h.events().eventCount();
       h.push(ConnectCommand{room.address(), "eve", ""});
       ASSERT_TRUE(SeenStatus(h, 0, from));
       // The login report may come before channel 0 exists, so its creation is awaited separately
       // before its settings are read.
       ASSERT_TRUE(WaitUntil([&] {
         return h.locked([&] { return h.engine().EnumLocalChannels(0) == 0; });
       }));
       h.locked([&] {
         float vol = 0, pan = 0;
         bool m, so;
         h.engine().GetLocalChannelMonitoring(0, &vol, &pan, &m, &so);
         EXPECT_FLOAT_EQ(vol, 0.3f);
         EXPECT_FLOAT_EQ(pan, -0.5f);
         EXPECT_EQ(h.engine().EnumLocalChannels(1), -1) << "no channel made for a wish";
         return 0;
       });
       EXPECT_EQ(h.p().monitorWishesDropped.load(), 2u);

       // Applied once: the next room starts from the engine's own settings.
       h.push(DisconnectCommand{});
       ASSERT_GT(h.barrier(), 0u);
       // Leaving the room must not count the two dropped wishes a second time.
       EXPECT_EQ(h.p().monitorWishesDropped.load(), 2u);
     }},
    {"a disconnect during a visit ends the visit",
     [] {
       NinjamServer srv(Open());
       PluginHarness h;
       h.host().start();
       h.push(PrelistenCommand{"127.0.0.1", srv.port(), "eve"});
       ASSERT_TRUE(SeenPrelisten(h, 1));
       const size_t from = h.events().eventCount();
       h.push(DisconnectCommand{});
       ASSERT_TRUE(SeenPrelisten(h, 2, from));
       EXPECT_FALSE(h.p().prelistenActive.load());
       EXPECT_EQ(h.status(), -3);
       ASSERT_TRUE(h.host().waitBlocks(3));
       EXPECT_EQ((float)h.engine().m_metro_volume, MetroParam(h));
       // Commands must be worked through before the absence of a status event means anything; the
       // end of a visit is told by its own event.
       ASSERT_GT(h.barrier(), 0u);
       EXPECT_TRUE(h.events().eventsOf<StatusChangedEvent>(from).empty());
     }},
    {"connecting while connected closes the old room first and reports only the new one",
     [] {
       NinjamServer a(Open()), b(Open());
       PluginHarness h;
       h.host().start();
       h.push(ConnectCommand{a.address(), "bob", ""});
       ASSERT_TRUE(SeenStatus(h, 0));
       const int aid = a.WaitForClient(1);
       a.SendUserInfo(aid, {{true, 0, 0, 0, 0, kAlice, "guitar"}});
       // The first room needs a musician in the roster, or the empty roster checked at the end
       // would prove nothing.
       ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == 1; }));
       const size_t from = h.events().eventCount();
       h.push(ConnectCommand{b.address(), "bob", ""});
       ASSERT_TRUE(SeenStatus(h, 0, from));
       EXPECT_TRUE(a.WaitForDisconnect(aid));
       ASSERT_GT(h.barrier(), 0u);
       auto st = h.events().eventsOf<StatusChangedEvent>(from);
       // One event in total: the closing of the old room is not reported, which a listener could
       // mistake for a failure of the new connection.
       ASSERT_EQ(st.size(), 1u);
       EXPECT_EQ(st[0].status, 0);
       // Alice belonged to the first room and the second announces nobody, so she must be gone.
       EXPECT_EQ(h.p().cachedUserCount.load(), 0);
     }},
  };
  // A fatal assertion inside run returns from that lambda alone, so the remaining cases still run.
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// A ring of 256 slots holds 255 commands: with the session thread not
// draining, 255 are taken and run in order, the 256th is refused.
TEST(CommandsThreadTest, FullCommandRing)
{
  EnsureJuce();
  LarkspanJuceProcessor p; // not prepared: no session thread drains the ring
  // The runner is built but its thread is not started; the test calls processCommands itself,
  // which keeps the ring untouched while it is being filled.
  NinjamRunThread runner(p);
  int pushed = 0;
  for (int i = 0; i < 256; i++)
  {
    // Alternate arming and cancelling: any command skipped or run out of
    // order breaks the alternation.
    SessionCommand c = (i % 2 == 0) ? SessionCommand(SyncCommand{}) : SessionCommand(SyncCancelCommand{});
    // A refused push returns false without waiting. The refusal falls on i = 255, which is odd and
    // therefore a cancel.
    if (p.commandQueue.try_push(std::move(c))) pushed++;
  }
  EXPECT_EQ(pushed, 255);
  runner.processCommands(p.njClient.get());
  // A single call must have drained the ring completely.
  EXPECT_FALSE(p.commandQueue.try_pop().has_value());

  std::vector<SyncStateChangedEvent> ev;
  while (auto e = p.eventQueue.try_pop())
    if (auto* s = std::get_if<SyncStateChangedEvent>(&*e)) ev.push_back(*s);
  // One event for each command taken. They pile up unread during the call, so the event queue has
  // to hold all 255.
  ASSERT_EQ(ev.size(), 255u);
  // Arming reports reason 0 and cancelling reports 1, so the reasons must alternate with the
  // index. A skipped or swapped command would shift the pattern or, having no effect, reduce the
  // count.
  for (size_t i = 0; i < ev.size(); i++) EXPECT_EQ(ev[i].reason, i % 2 == 0 ? 0 : 1) << i;
  EXPECT_EQ(p.dawSyncState.load(), 1) << "the 255th (an arm) ran, the 256th (a cancel) was dropped";
}

} // namespace
