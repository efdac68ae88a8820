// Remote users and channels: the records kept from user-info messages, the
// get/set operations, the roster snapshot and automatic routing. Users are
// created through handleUserInfoRecord, the per-record step of the
// user-info message.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/njclient.h"
#include "net/mpb.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"

namespace
{

// Runs an NJClient with no server and no threads. Tests feed user-info records straight in, then
// read the result through the public getters or the client's own fields. The session and audio
// sides move only when a test calls sessionPass or audioPass, so the order of steps is fixed by
// the test body.
class UsersTest : public ::testing::Test
{
protected:
  std::unique_ptr<NJClient> c = std::make_unique<NJClient>();

  // The fixed 1 marks the channel as active. A new user name creates the user, while a known name
  // adds the channel to the existing record.
  void add(const char* user, int ch, int flags = 0, const char* chname = "ch")
  {
    c->handleUserInfoRecord(user, 1, ch, flags, chname);
  }
  // The same record with 0 for active takes the channel away. Taking a user's last channel removes
  // the user as well.
  void remove(const char* user, int ch) { c->handleUserInfoRecord(user, 0, ch, 0, ""); }
  // Begins and ends one callback with no audio between, on the test's own thread, so the audio
  // side gets a turn without a device.
  void audioPass()
  {
    c->audioCallbackBegin(48000);
    c->audioCallbackEnd();
  }
  // Empties both deferred-delete queues by hand, since no session loop runs in this fixture.
  void sessionPass()
  {
    c->drainDeferredDelete();
    c->drainRemoteUserDeferredDelete();
  }
};

TEST_F(UsersTest, UserInfoRecordsBuildTheRoster)
{
  add("alice", 0, 0, "guitar");
  add("alice", 5, 0x2, "voice");
  add("bob", 1);
  // Three records leave 1 here, so this is a flag and not a counter.
  EXPECT_EQ(c->m_roster_changed, 1);
  ASSERT_EQ(c->GetNumUsers(), 2);

  // The variables start at values the getters must not return, so a getter that skipped an output
  // would fail the checks below.
  float vol = -1, pan = -1;
  bool mute = true;
  EXPECT_STREQ(c->GetUserState(0, &vol, &pan, &mute), "alice");
  EXPECT_EQ(vol, 1.0f);
  EXPECT_EQ(pan, 0.0f);
  EXPECT_FALSE(mute);
  EXPECT_STREQ(c->GetUserState(1), "bob");

  // The second argument is a position among the channels present, not a channel number. Alice
  // holds 0 and 5, so position 1 gives 5 and position 2 gives -1, which ends an enumeration.
  EXPECT_EQ(c->EnumUserChannels(0, 0), 0);
  EXPECT_EQ(c->EnumUserChannels(0, 1), 5);
  EXPECT_EQ(c->EnumUserChannels(0, 2), -1);

  bool sub = false, solo = true;
  int outch = -1, flags = -1;
  EXPECT_STREQ(c->GetUserChannelState(0, 5, &sub, &vol, &pan, &mute, &solo, &outch, &flags), "voice");
  EXPECT_TRUE(sub); // auto-subscribed
  EXPECT_EQ(vol, 1.0f);
  EXPECT_FALSE(mute);
  EXPECT_FALSE(solo);
  EXPECT_EQ(outch, 0);
  EXPECT_EQ(flags, 0x2);
  EXPECT_EQ(c->GetUserChannelState(0, 3), nullptr); // not present

  // Each user got its own slot.
  EXPECT_EQ(c->findRemoteUserSlot(c->m_remote_user_list.Get(0)), 0);
  EXPECT_EQ(c->findRemoteUserSlot(c->m_remote_user_list.Get(1)), 1);
}

TEST_F(UsersTest, RecordsOutsideTheChannelRangeOnlyMarkTheRoster)
{
  // Channels run from 0 to 31, so 32 is the first one past the end and -1 lies just below the
  // start.
  for (int ch : {32, 40, -1})
  {
    // Cleared on each round, otherwise the first record's mark would hide a later one that set
    // nothing.
    c->m_roster_changed = 0;
    add("x", ch);
    EXPECT_EQ(c->m_roster_changed, 1) << ch;
    // The out-of-range channel must not leave an empty user behind either.
    EXPECT_EQ(c->GetNumUsers(), 0) << ch;
  }
  remove("nobody", 0); // unknown user: nothing happens
  EXPECT_EQ(c->GetNumUsers(), 0);
}

TEST_F(UsersTest, WithoutAutoSubscribeChannelsStartUnsubscribed)
{
  // Set before the record arrives, because the subscription is decided when the channel is
  // created.
  c->m_auto_subscribe = 0;
  add("u", 2);
  bool sub = true;
  ASSERT_NE(c->GetUserChannelState(0, 2, &sub), nullptr);
  EXPECT_FALSE(sub);
}

TEST_F(UsersTest, BadIndicesGiveNothing)
{
  add("u", 0);
  // With one user in the list, 1 is the first index past the end.
  for (int idx : {-1, 1, 1000})
  {
    EXPECT_EQ(c->GetUserState(idx), nullptr) << idx;
    EXPECT_EQ(c->EnumUserChannels(idx, 0), -1) << idx;
    EXPECT_EQ(c->GetUserChannelState(idx, 0), nullptr) << idx;
    EXPECT_EQ(c->GetUserChannelPeak(idx, 0), 0.0f) << idx;
    EXPECT_EQ(c->GetUserChannelCodec(idx, 0), 0u) << idx;
    // Each change flag is on in these calls, so a write that slipped through would alter user 0 or
    // set a solo bit. The checks at the end of the test look for that.
    c->SetUserState(idx, true, 0.1f, true, 0.1f, true, true);
    c->SetUserChannelState(idx, 0, true, false, true, 0.1f, true, 0.1f, true, true, true, true, true, 4);
  }
  for (int ch : {-1, 32})
  {
    EXPECT_EQ(c->GetUserChannelState(0, ch), nullptr) << ch;
    EXPECT_EQ(c->GetUserChannelPeak(0, ch), 0.0f) << ch;
    EXPECT_EQ(c->GetUserChannelCodec(0, ch), 0u) << ch;
    c->SetUserChannelState(0, ch, true, false, true, 0.1f, true, 0.1f, true, true, true, true, true, 4);
  }
  EXPECT_EQ(c->EnumUserChannels(0, -1), -1);
  EXPECT_EQ(c->EnumUserChannels(0, 32), -1);
  float vol = 0;
  bool mute = true;
  // Callers may pass null for an output they don't want.
  c->GetUserState(0, &vol, nullptr, &mute);
  EXPECT_EQ(vol, 1.0f);
  EXPECT_FALSE(mute);
  EXPECT_EQ(c->m_solo_flags, 0);
}

TEST_F(UsersTest, SetAndGetRoundTrips)
{
  add("u", 0);
  add("u", 4);
  // A value counts only when the flag before it is true. Here pan has false, so 0.9 is ignored and
  // pan stays 0.
  c->SetUserState(0, true, 0.25f, false, 0.9f, true, true);
  float vol = 0, pan = 1;
  bool mute = false;
  c->GetUserState(0, &vol, &pan, &mute);
  EXPECT_EQ(vol, 0.25f);
  EXPECT_EQ(pan, 0.0f); // not set
  EXPECT_TRUE(mute);

  // One call to SetUserChannelState and the full channel state expected after it. Names starting
  // with e hold the expected values.
  struct Step
  {
    bool setsub, sub, setvol;
    float vol;
    bool setpan;
    float pan;
    bool setmute, mute, setsolo, solo, setoutch;
    int outch;
    // expected afterwards
    bool esub;
    float evol, epan;
    bool emute, esolo;
    int eoutch;
  };
  // The rows build on each other and can't be reordered. The first sets volume and pan, the second
  // unsubscribes, mutes and moves to output 6, the third subscribes again and solos, and the last
  // clears mute and solo. Fields whose flag is false carry over, so output 6 lasts to the end.
  const Step steps[] = {
    {false, false, true, 0.5f, true, -0.5f, false, false, false, false, false, 0, true, 0.5f, -0.5f, false, false, 0},
    {true, false, false, 0, false, 0, true, true, false, false, true, 6, false, 0.5f, -0.5f, true, false, 6},
    {true, true, false, 0, false, 0, false, false, true, true, false, 0, true, 0.5f, -0.5f, true, true, 6},
    {false, false, false, 0, false, 0, true, false, true, false, false, 0, true, 0.5f, -0.5f, false, false, 6},
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
  {
    const Step& s = steps[i];
    c->SetUserChannelState(0, 4, s.setsub, s.sub, s.setvol, s.vol, s.setpan, s.pan, s.setmute, s.mute, s.setsolo,
                           s.solo, s.setoutch, s.outch);
    bool sub, m, so;
    float v, p;
    int oc;
    ASSERT_NE(c->GetUserChannelState(0, 4, &sub, &v, &p, &m, &so, &oc), nullptr);
    EXPECT_EQ(sub, s.esub) << i;
    EXPECT_EQ(v, s.evol) << i;
    EXPECT_EQ(p, s.epan) << i;
    EXPECT_EQ(m, s.emute) << i;
    EXPECT_EQ(so, s.esolo) << i;
    EXPECT_EQ(oc, s.eoutch) << i;
  }
  // Channel 0 was untouched.
  bool sub0 = false, m0 = true;
  c->GetUserChannelState(0, 0, &sub0, nullptr, nullptr, &m0);
  EXPECT_TRUE(sub0);
  EXPECT_FALSE(m0);
}

TEST_F(UsersTest, RemoteSoloFlagFollowsTheLastSoloedChannel)
{
  add("a", 0);
  add("b", 1);
  // Only the last pair of arguments, the solo change, is active in these calls. Bit 0 of
  // m_solo_flags has to stay set as long as one remote channel is soloed.
  c->SetUserChannelState(0, 0, false, false, false, 0, false, 0, false, false, true, true);
  c->SetUserChannelState(1, 1, false, false, false, 0, false, 0, false, false, true, true);
  EXPECT_EQ(c->m_solo_flags & 1, 1);
  c->SetUserChannelState(0, 0, false, false, false, 0, false, 0, false, false, true, false);
  EXPECT_EQ(c->m_solo_flags & 1, 1); // b still soloed
  c->SetUserChannelState(1, 1, false, false, false, 0, false, 0, false, false, true, false);
  EXPECT_EQ(c->m_solo_flags & 1, 0);

  // A soloed channel that leaves clears the bit too, and so does a user that leaves.
  c->SetUserChannelState(1, 1, false, false, false, 0, false, 0, false, false, true, true);
  // The second channel keeps b in the list when channel 1 goes, so the first check covers a
  // leaving channel and the later one a leaving user.
  add("b", 2);
  remove("b", 1);
  EXPECT_EQ(c->m_solo_flags & 1, 0);
  c->SetUserChannelState(1, 2, false, false, false, 0, false, 0, false, false, true, true);
  EXPECT_EQ(c->m_solo_flags & 1, 1);
  remove("b", 2);
  EXPECT_EQ(c->GetNumUsers(), 1);
  EXPECT_EQ(c->m_solo_flags & 1, 0);
  // The local bit is not touched.
  c->m_solo_flags = c->m_solo_flags | 2;
  // Clearing a remote solo updates bit 0 alone, so the value 2 must survive unchanged.
  c->SetUserChannelState(0, 0, false, false, false, 0, false, 0, false, false, true, false);
  EXPECT_EQ(c->m_solo_flags, 2);
}

TEST_F(UsersTest, LeavingUsersAndChannels)
{
  add("u", 0);
  add("u", 1);
  add("v", 0);
  remove("u", 0); // one of two: the user stays
  EXPECT_EQ(c->GetNumUsers(), 2);
  EXPECT_EQ(c->EnumUserChannels(0, 0), 1);
  remove("u", 1); // the last: the user goes, v moves up, u's slot is free
  ASSERT_EQ(c->GetNumUsers(), 1);
  EXPECT_STREQ(c->GetUserState(0), "v");
  EXPECT_EQ(c->m_peer_slots[0], nullptr);
  sessionPass();
  add("w", 0);
  // The newcomer is second in the list but takes slot 0, which u gave up, while v keeps slot 1
  // although it moved to index 0. List index and slot are separate numbers and must not be
  // swapped.
  EXPECT_EQ(c->findRemoteUserSlot(c->m_remote_user_list.Get(1)), 0);
}

TEST_F(UsersTest, SixtyFifthUserIsListedWithoutSlot)
{
  // The names run from m0 to m64. The first 64 users take slots 0 to 63, which leaves none for the
  // user at index 64.
  for (int i = 0; i < 65; i++) add(("m" + std::to_string(i)).c_str(), 0);
  ASSERT_EQ(c->GetNumUsers(), 65);
  RemoteUser* last = c->m_remote_user_list.Get(64);
  EXPECT_EQ(c->findRemoteUserSlot(last), -1);
  // It can be subscribed and changed, and shows zero peaks.
  c->SetUserChannelState(64, 0, true, false, true, 0.3f, false, 0, false, false, false, false);
  float vol = 0;
  ASSERT_NE(c->GetUserChannelState(64, 0, nullptr, &vol), nullptr);
  EXPECT_EQ(vol, 0.3f);
  EXPECT_EQ(c->GetUserChannelPeak(64, 0), 0.0f);
  remove("m64", 0); // never heard of on the audio side: freed at once
  EXPECT_EQ(c->GetNumUsers(), 64);
}

TEST_F(UsersTest, AFloodOfUsersIsCappedAndCounted)
{
  for (int i = 0; i < NJClient::kMaxRemoteUsers + 10; i++) add(("f" + std::to_string(i)).c_str(), 0);
  // Records past the limit are dropped and counted, so the ten extra names give exactly ten
  // refusals.
  EXPECT_EQ(c->GetNumUsers(), NJClient::kMaxRemoteUsers);
  EXPECT_EQ(c->m_users_refused.load(), 10u);
  // Known users still change, and a free place can be taken again.
  add("f0", 1);
  EXPECT_EQ(c->EnumUserChannels(0, 1), 1);
  // Removing f5 shifts later users down by one, so the newcomer lands at the last index and not in
  // the gap.
  remove("f5", 0);
  add("late", 0);
  EXPECT_EQ(c->GetNumUsers(), NJClient::kMaxRemoteUsers);
  EXPECT_STREQ(c->GetUserState(NJClient::kMaxRemoteUsers - 1), "late");
}

TEST_F(UsersTest, PeaksComeFromTheChannelMirror)
{
  add("p", 3);
  // Gives the audio side its turn to take in the new user before the test writes peaks into the
  // mirror by hand.
  audioPass();
  auto& cm = c->m_peer_mirror[0].channels[3];
  cm.peakL = 0.5f;
  cm.peakR = 0.25f;
  EXPECT_EQ(c->GetUserChannelPeak(0, 3, 0), 0.5f);
  EXPECT_EQ(c->GetUserChannelPeak(0, 3, 1), 0.25f);
  // Selector 2 gives the mean of both sides: (0.5 + 0.25) / 2 = 0.375.
  EXPECT_EQ(c->GetUserChannelPeak(0, 3, 2), 0.375f);
  EXPECT_EQ(c->GetUserChannelPeak(0, 4, 0), 0.0f); // not present
  // Unlike the peaks, the codec is read from the user list's record, so it is set there and not in
  // the mirror.
  c->m_remote_user_list.Get(0)->channels[3].codec = 0x43414C46u;
  EXPECT_EQ(c->GetUserChannelCodec(0, 3), 0x43414C46u);
}

TEST_F(UsersTest, SnapshotCopiesPresentChannelsAndCutsNames)
{
  const std::string longname(200, 'n');
  const std::string longch(150, 'c');
  // Both records carry the same 200-character name, so they must end up as one user with two
  // channels.
  add(longname.c_str(), 0, 0, "zero");
  add(longname.c_str(), 5, 0x2, longch.c_str());
  add("short", 7, 0, "");
  c->SetUserState(0, true, 0.5f, true, 0.25f, true, true);
  c->SetUserChannelState(0, 5, true, false, true, 0.75f, true, -1.0f, true, true, true, true, true, 3);
  audioPass();
  c->m_peer_mirror[0].channels[5].peakL = 0.125f;
  c->m_peer_mirror[0].channels[5].peakR = 0.0625f;
  c->m_remote_user_list.Get(0)->channels[5].codec = 0x7647474Fu;

  // Starts with three blank entries so that a snapshot that appended, or left old entries in
  // place, would not have size 2.
  std::vector<NJClient::RemoteUserInfo> snap(3); // old contents are replaced
  c->GetRemoteUsersSnapshot(snap);
  ASSERT_EQ(snap.size(), 2u);
  const auto& u = snap[0];
  // The copy holds 128 characters plus a terminator, since the next check reads it as a C string
  // and must find exactly 128.
  EXPECT_EQ(u.nameLen, 128);
  EXPECT_EQ(std::string(u.name), longname.substr(0, 128));
  EXPECT_TRUE(u.mute);
  EXPECT_EQ(u.volume, 0.5f);
  EXPECT_EQ(u.pan, 0.25f);
  // The list is packed: channel 5 sits at position 1, and channelIndex tells which channel an
  // entry is.
  ASSERT_EQ(u.channels.size(), 2u);
  EXPECT_EQ(u.channels[0].channelIndex, 0);
  EXPECT_STREQ(u.channels[0].name, "zero");
  EXPECT_EQ(u.channels[0].nameLen, 4);
  EXPECT_TRUE(u.channels[0].subscribed);
  const auto& ch = u.channels[1];
  EXPECT_EQ(ch.channelIndex, 5);
  EXPECT_EQ(ch.nameLen, 128);
  EXPECT_EQ(std::string(ch.name), longch.substr(0, 128));
  // Unsubscribed channels are still listed, with the flag off.
  EXPECT_FALSE(ch.subscribed);
  EXPECT_EQ(ch.volume, 0.75f);
  EXPECT_EQ(ch.pan, -1.0f);
  EXPECT_TRUE(ch.mute);
  EXPECT_TRUE(ch.solo);
  EXPECT_EQ(ch.peakL, 0.125f);
  EXPECT_EQ(ch.peakR, 0.0625f);
  EXPECT_EQ(ch.outChannel, 3);
  EXPECT_EQ(ch.codec, 0x7647474Fu);
  EXPECT_EQ(ch.flags, 0x2);
  EXPECT_EQ(std::string(snap[1].name), "short");
  ASSERT_EQ(snap[1].channels.size(), 1u);
  EXPECT_EQ(snap[1].channels[0].nameLen, 0);

  // The snapshot is a copy.
  remove("short", 7);
  EXPECT_EQ(std::string(snap[1].name), "short");
  c->GetRemoteUsersSnapshot(snap);
  EXPECT_EQ(snap.size(), 1u);
}

TEST_F(UsersTest, AutomaticRoutingPicksFreeOutputPairs)
{
  // The first two outputs belong to one user and the third to another, which is what separates
  // routing per channel from routing per user.
  struct Case
  {
    const char* what;
    int mode, outputs;
    int expect[3]; // outputs of records (a,0), (a,1), (b,0)
  };
  // Pairs start at even outputs, and automatic picks start from 2. With 6 outputs, channels a,0
  // and a,1 take 2 and 4. Both pairs are then used once, so b,0 goes back to 2. With 3 outputs,
  // the pair 2/3 would need an output that doesn't exist, so the result falls back to 0.
  const Case cases[] = {
    {"off", 0, 8, {0, 0, 0}},
    {"too few outputs", 1, 2, {0, 0, 0}},
    {"per channel", 1, 8, {2, 4, 6}},
    {"per user", 2, 8, {2, 2, 4}},
    {"three outputs: no pair", 1, 3, {0, 0, 0}},
    {"all pairs used: least used", 1, 6, {2, 4, 2}},
  };
  for (const Case& cs : cases)
  {
    // A fresh client for each case, because channels routed earlier count as used pairs. Mode and
    // output count come before the records, as the output is picked while a record is handled.
    auto e = std::make_unique<NJClient>();
    e->m_routing_mode = cs.mode;
    e->m_output_count = cs.outputs;
    e->handleUserInfoRecord("a", 1, 0, 0, "");
    e->handleUserInfoRecord("a", 1, 1, 0, "");
    e->handleUserInfoRecord("b", 1, 0, 0, "");
    int out[3] = {-1, -1, -1};
    e->GetUserChannelState(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &out[0]);
    e->GetUserChannelState(0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, &out[1]);
    e->GetUserChannelState(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &out[2]);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], cs.expect[i]) << cs.what << " record " << i;
  }
}

TEST_F(UsersTest, UnusedPairCountsMonoOutputsOnOneSide)
{
  c->m_output_count = 8;
  add("a", 0);
  add("a", 1);
  // With 0x400 added, a channel occupies a single output. One used side is enough to rule out a
  // whole pair, so 2 blocks 2/3 and 5 blocks 4/5.
  c->SetUserChannelState(0, 0, false, false, false, 0, false, 0, false, false, false, false, true, 0x400 | 2);
  c->SetUserChannelState(0, 1, false, false, false, 0, false, 0, false, false, false, false, true, 0x400 | 5);
  // 2 and 5 are taken on one side each; 6/7 is free.
  EXPECT_EQ(c->find_unused_output_channel_pair(), 6);
  c->m_output_count = 3;
  EXPECT_EQ(c->find_unused_output_channel_pair(), 0);
}

// ---------------------------------------------------------------- against a server

class ConnectedUsersTest : public ::testing::Test
{
protected:
  // Brings the client to a logged-in state on the test's own thread. The server's client list is
  // read only after status 0, when the connection is known to be there, and its sole entry gives
  // the id used by the tests.
  void SetUp() override
  {
    sorvane_test::NinjamServer::Options o;
    o.auth = sorvane_test::NinjamServer::Auth::AcceptAll;
    server = std::make_unique<sorvane_test::NinjamServer>(o);
    ASSERT_TRUE(server->ok());
    client->Connect(server->address().c_str(), "me", "");
    ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
    id = server->ClientIds().at(0);
  }
  // Both drivers stop before the client is changed and disconnected, so no other thread is using
  // it by then. This also runs when a test ended early on a failed assertion.
  void TearDown() override
  {
    audio.Stop();
    driver.Stop();
    client->m_cached_status = -3;
    client->Disconnect();
  }
  static sorvane_test::NinjamUserInfo Rec(const std::string& user, int ch, bool active)
  {
    sorvane_test::NinjamUserInfo r;
    r.user = user;
    r.channel = ch;
    r.active = active;
    r.name = "c";
    return r;
  }
  // Counts the subscription messages that have reached the server, not the calls made on the
  // client.
  size_t masks() const { return server->CountReceived(id, MESSAGE_CLIENT_SET_USERMASK); }

  // The order of these members matters. The drivers are built from the client's raw pointer, so
  // they must come after it, and as members are destroyed in reverse, they go before the client
  // and the client before the server.
  std::unique_ptr<sorvane_test::NinjamServer> server;
  std::unique_ptr<NJClient> client = std::make_unique<NJClient>();
  sorvane_test::SessionDriver driver{client.get()};
  sorvane_test::AudioDriver audio{client.get(), 48000, 256};
  int id = -1;
};

TEST_F(ConnectedUsersTest, SubscriptionChangesAreSentOnlyWhenTheyChangeSomething)
{
  server->SendUserInfo(id, {Rec("alice", 0, true), Rec("alice", 2, true)});
  ASSERT_TRUE(driver.PumpUntil([&] { return client->GetNumUsers() == 1 && masks() >= 1; }));
  // The mask has one bit per channel, so channels 0 and 2 give 1 + 4 = 5. Waiting for it lets the
  // automatic subscription settle before the baseline count is taken.
  ASSERT_TRUE(driver.PumpUntil([&] { return server->Client(id).subscriptions["alice"] == 0x5u; }));
  const size_t before = masks();

  // Already subscribed: nothing goes out.
  client->SetUserChannelState(0, 2, true, true, true, 0.5f, false, 0, false, false, false, false);
  // A message that should not be sent can't be waited for, so the test pumps for a while and then
  // checks that the count stood still.
  driver.PumpFor(30);
  EXPECT_EQ(masks(), before);

  // Unsubscribing sends the user's whole new mask, once.
  client->SetUserChannelState(0, 2, true, false, false, 0, false, 0, false, false, false, false);
  ASSERT_TRUE(driver.PumpUntil([&] { return server->Client(id).subscriptions["alice"] == 0x1u; }));
  EXPECT_EQ(masks(), before + 1);
  // Unsubscribes a channel that is already off and mutes it in the same call. Mute is not part of
  // the mask, so nothing is sent.
  client->SetUserChannelState(0, 2, true, false, false, 0, false, 0, true, true, false, false);
  driver.PumpFor(30);
  EXPECT_EQ(masks(), before + 1);
  client->SetUserChannelState(0, 2, true, true, false, 0, false, 0, false, false, false, false);
  ASSERT_TRUE(driver.PumpUntil([&] { return server->Client(id).subscriptions["alice"] == 0x5u; }));
  EXPECT_EQ(masks(), before + 2);
}

// Adds nothing to the fixture. GoogleTest names a suite after its class, so the threaded test can
// be selected or left out by suite name.
class ConnectedUsersThreadTest : public ConnectedUsersTest
{
};

// One roster message announcing dozens of musicians while the audio thread
// runs: the update ring overflows, yet every one of them ends up on the
// audio side.
TEST_F(ConnectedUsersThreadTest, BurstOfUsersAllReachTheAudioSide)
{
  // Kept below the 64 slots so that each user can have one. Two channels for each user make 96
  // records in a single message.
  constexpr int kUsers = 48;
  std::vector<sorvane_test::NinjamUserInfo> recs;
  for (int i = 0; i < kUsers; i++)
  {
    recs.push_back(Rec("m" + std::to_string(i), 0, true));
    recs.push_back(Rec("m" + std::to_string(i), 1, true));
  }
  // The roster arrives before the audio thread runs, so the ring overflows.
  server->SendUserInfo(id, recs);
  ASSERT_TRUE(driver.PumpUntil([&] { return client->GetNumUsers() == kUsers; }));
  // Proves that the ring did overflow. Without this check the test could pass with no recovery
  // having taken place.
  EXPECT_GT(client->rmuser_upd.load(), 0u);
  // From here the client is driven by background threads, so the test polls with WaitFor instead
  // of pumping.
  audio.Start(0);
  driver.Start();
  const bool all = driver.WaitFor(
    [&] {
      if (client->GetNumUsers() != kUsers) return false;
      // In a fresh client, slots are handed out from 0 upwards, so 48 users fill slots 0 to 47.
      for (int s = 0; s < kUsers; s++)
      {
        NJClient::MirrorPeerSnapshot p;
        // 0x3 is bits 0 and 1, for the two channels of each user. A failed read counts as not
        // ready yet, and the next poll tries again.
        if (!client->GetMirrorPeerSnapshot(s, &p) || !p.active || p.presm != 0x3u || p.subm != 0x3u) return false;
      }
      return true;
    },
    5000);
  EXPECT_TRUE(all);
  driver.Stop();
  audio.Stop();
}

} // namespace
