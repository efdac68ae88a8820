// Room messages from the loopback server once logged in: tempo, users and
// channels with subscriptions, chat and session announcements, malformed and
// endless input, and the client's own channel list, chat and Disconnect.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "engine/audio_test_util.h"
#include "engine/njclient.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "support/fake_connection.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"
#include "support/temp_dir.h"

using sorvane_test::NinjamBytes;
using sorvane_test::NinjamServer;
using sorvane_test::NinjamUserInfo;
using sorvane_test::SessionDriver;

namespace
{

struct ChatLog
{
  std::vector<std::vector<std::string>> lines; // "<null>" for an absent string
};

void chatCallback(void* user, NJClient*, const char** parms, int nparms)
{
  auto* log = static_cast<ChatLog*>(user);
  std::vector<std::string> l;
  for (int i = 0; i < nparms; i++) l.push_back(parms[i] ? parms[i] : "<null>");
  log->lines.push_back(l);
}

class RoomMessagesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    NinjamServer::Options o;
    o.auth = NinjamServer::Auth::AcceptAll;
    o.send_config_on_login = false;
    server = std::make_unique<NinjamServer>(o);
    ASSERT_TRUE(server->ok());
    client->m_chat_callback = chatCallback;
    client->m_chat_user = &chat;
    client->Connect(server->address().c_str(), "me", "");
    ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
    id = server->ClientIds().at(0);
  }
  void TearDown() override { client->Disconnect(); }

  // Sends a chat line and pumps until it arrived: everything sent before it
  // has been handled by then.
  bool Sync()
  {
    const size_t n = chat.lines.size();
    server->SendChat(id, {"MSG", "server", "sync"});
    return driver.PumpUntil([&] { return chat.lines.size() > n; });
  }
  bool PumpForMessages(int type, size_t count)
  {
    return driver.PumpUntil([&] { return server->CountReceived(id, type) >= count; });
  }
  RemoteUser* User(const char* name)
  {
    for (int i = 0; i < client->m_remote_user_list.GetSize(); i++)
      if (!strcmp(client->m_remote_user_list.Get(i)->name.Get(), name)) return client->m_remote_user_list.Get(i);
    return nullptr;
  }
  static NinjamUserInfo Rec(const std::string& user, int ch, bool active, int flags = 0,
                            const std::string& name = "c")
  {
    NinjamUserInfo r;
    r.user = user;
    r.channel = ch;
    r.active = active;
    r.flags = flags;
    r.name = name;
    return r;
  }

  std::unique_ptr<NinjamServer> server;
  std::unique_ptr<NJClient> client = std::make_unique<NJClient>();
  SessionDriver driver{client.get()};
  ChatLog chat;
  int id = -1;
};

TEST_F(RoomMessagesTest, TempoIsStoredAndFlaggedForTheAudioSide)
{
  struct Case
  {
    int bpm, bpi;
    bool taken;
  } cases[] = {
    {100, 8, true}, {240, 64, true}, {0, 8, false}, {120, 0, false},
    // The plug-in's own extremes: 0.4 s and 288 s intervals.
    {300, 2, true}, {40, 192, true},
    // Intervals of 0.25 s and 600 s are the limits.
    {240, 1, true}, {1000, 4, false}, {20, 200, true}, {20, 201, false},
    // Hours-long or sub-millisecond intervals, and tempos no room plays.
    {1, 745, false}, {65535, 1, false}, {300, 1, false}, {1001, 8, false}, {1000, 10000, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.bpm * 1000 + c.bpi);
    client->m_tempo_pending.store(0);
    const int before_bpm = client->m_room_bpm, before_bpi = client->m_room_bpi;
    const uint64_t bad = client->m_bad_messages.load();
    server->SendConfig(id, c.bpm, c.bpi);
    ASSERT_TRUE(Sync());
    if (c.taken)
    {
      EXPECT_EQ(client->m_room_bpm.get(), c.bpm);
      EXPECT_EQ(client->m_room_bpi.get(), c.bpi);
      EXPECT_EQ(client->m_tempo_pending.load(), 1);
      EXPECT_EQ(client->m_room_config_received.load(), 1);
      EXPECT_EQ(client->m_bad_messages.load(), bad);
    }
    else
    {
      // No usable interval comes of it: the message is dropped, the
      // running interval stays.
      EXPECT_EQ(client->m_room_bpm.get(), before_bpm);
      EXPECT_EQ(client->m_room_bpi.get(), before_bpi);
      EXPECT_EQ(client->m_tempo_pending.load(), 0);
      EXPECT_EQ(client->m_bad_messages.load(), bad + 1);
    }
  }
}

TEST_F(RoomMessagesTest, UsersChannelsAndAutomaticSubscription)
{
  server->SendUserInfo(id, {Rec("alice", 0, true, 0, "guitar"), Rec("alice", 3, true, 2, "vox")});
  ASSERT_TRUE(Sync());
  ASSERT_EQ(client->GetNumUsers(), 1);
  RemoteUser* a = User("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->presentmask, 0x9u);
  EXPECT_EQ(a->submask, 0x9u);
  EXPECT_STREQ(a->channels[3].name.Get(), "vox");
  EXPECT_EQ(a->channels[3].flags, 2);
  EXPECT_EQ(client->m_roster_changed, 1);
  EXPECT_GE(client->findRemoteUserSlot(a), 0);
  // The user's whole mask goes out once for the message, not once per record.
  ASSERT_TRUE(driver.PumpUntil([&] { return server->Client(id).subscriptions["alice"] == 0x9u; }));
  driver.PumpFor(20);
  EXPECT_EQ(server->CountReceived(id, MESSAGE_CLIENT_SET_USERMASK), 1u);

  // A repeated record for a known channel subscribes again.
  server->SendUserInfo(id, {Rec("alice", 0, true, 0, "guitar")});
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(PumpForMessages(MESSAGE_CLIENT_SET_USERMASK, 2));

  // A channel index of 32 or more is skipped but still marks the roster.
  client->m_roster_changed = 0;
  server->SendUserInfo(id, {Rec("alice", 40, true)});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(client->m_roster_changed, 1);
  EXPECT_EQ(User("alice")->presentmask, 0x9u);

  // Removing one of two channels keeps the user; removing the last removes it.
  server->SendUserInfo(id, {Rec("alice", 3, false)});
  ASSERT_TRUE(Sync());
  ASSERT_NE(User("alice"), nullptr);
  EXPECT_EQ(User("alice")->presentmask, 0x1u);
  const int slot = client->findRemoteUserSlot(User("alice"));
  server->SendUserInfo(id, {Rec("alice", 0, false)});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(client->GetNumUsers(), 0);
  EXPECT_EQ(client->m_peer_slots[slot], nullptr);

  // Removing a channel of an unknown user does nothing.
  server->SendUserInfo(id, {Rec("nobody", 0, false)});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(client->GetNumUsers(), 0);
}

// However large the room, the subscriptions the engine sends on its own
// never fill its send queue: the session stays up and every musician ends
// up subscribed with the whole mask.
TEST_F(RoomMessagesTest, LargeRoomsKeepTheSessionAndSubscribeEveryone)
{
  enum Delivery
  {
    OneMessage,     // every record in one message
    FullFrames,     // as few messages as the frame size allows, all at once
    MessagePerUser, // a burst of one message per user
  };
  const struct
  {
    const char* name;
    int users, channels;
    Delivery delivery;
  } cases[] = {
    {"129 x 4 in one message", 129, 4, OneMessage},
    {"1024 x 1 in one message", 1024, 1, OneMessage},
    {"1024 x 32 in full frames", 1024, 32, FullFrames},
    {"1024 x 32 as a burst of messages", 1024, 32, MessagePerUser},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<NinjamUserInfo>> messages(1);
    size_t bytes = 0;
    for (int u = 0; u < c.users; u++)
    {
      char name[16];
      snprintf(name, sizeof(name), "u%04d", u);
      if (c.delivery == MessagePerUser && u > 0) messages.emplace_back();
      for (int ch = 0; ch < c.channels; ch++)
      {
        const size_t rec = 6 + strlen(name) + 1 + 2;
        if (c.delivery == FullFrames && bytes + rec > 16416)
        {
          messages.emplace_back();
          bytes = 0;
        }
        messages.back().push_back(Rec(name, ch, true));
        bytes += rec;
      }
    }
    for (const auto& m : messages) server->SendUserInfo(id, m);
    ASSERT_TRUE(server->Flush(20000));
    const size_t n = chat.lines.size();
    server->SendChat(id, {"MSG", "server", "sync"});
    ASSERT_TRUE(driver.PumpUntil([&] { return chat.lines.size() > n || client->GetStatus() != 0; }, 30000));
    ASSERT_EQ(client->GetStatus(), 0) << client->GetErrorStr();
    EXPECT_EQ(client->GetNumUsers(), c.users);

    const unsigned int mask = c.channels == 32 ? 0xFFFFFFFFu : (1u << c.channels) - 1;
    auto allSubscribed = [&] {
      const auto subs = server->Client(id).subscriptions;
      if ((int)subs.size() != c.users) return false;
      for (const auto& kv : subs)
        if (kv.second != mask) return false;
      return true;
    };
    ASSERT_TRUE(driver.PumpUntil(allSubscribed, 30000));
    EXPECT_EQ(client->GetStatus(), 0);
    // Users share subscribe messages: never more of them than roster messages.
    EXPECT_LE(server->CountReceived(id, MESSAGE_CLIENT_SET_USERMASK), messages.size());

    // A fresh session for the next room.
    client->Connect(server->address().c_str(), "me", "");
    ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
    id = server->ClientIds().back();
  }
}

// A socket that takes nothing: the subscriptions wait in the engine rather
// than piling into the send queue, and all of them go out once it drains.
TEST(RoomSubscriptionTest, SubscriptionsWaitForRoomInTheSendQueue)
{
  auto client = std::make_unique<NJClient>();
  auto* fake = new sorvane_test::FakeConnection;
  fake->send_capacity = 0;
  client->m_netcon = new Net_Connection(fake, [] { return 0.0; }); // no keepalive or time-out
  client->m_status = 2;
  // Names so long that two users fill a message: 1024 users need 512 of them.
  const int kUsers = 1024, kChannels = 4;
  std::vector<std::string> names;
  for (int u = 0; u < kUsers; u++) names.push_back(std::to_string(u) + std::string(7000, 'x'));
  for (const std::string& n : names)
    for (int ch = 0; ch < kChannels; ch++) client->handleUserInfoRecord(n.c_str(), 1, ch, 0, "c");
  for (int i = 0; i < 20; i++) client->Run();
  EXPECT_EQ(client->m_netcon->GetStatus(), 0);
  EXPECT_LE(client->m_netcon->GetMessagesQueued(), NJClient::kUsermaskQueueRoom);

  fake->send_capacity = 1 << 30;
  std::map<std::string, unsigned int> subs;
  for (int i = 0; i < 5000 && (int)subs.size() < kUsers; i++)
  {
    client->Run();
    // Whole frames sent so far: type, length, payload of (name, mask) records.
    size_t pos = 0;
    while (fake->sent.size() - pos >= 5)
    {
      const unsigned char* h = &fake->sent[pos];
      const size_t len = h[1] | (h[2] << 8) | (h[3] << 16) | ((size_t)h[4] << 24);
      if (fake->sent.size() - pos - 5 < len) break;
      const unsigned char* p = h + 5;
      for (size_t off = 0; h[0] == MESSAGE_CLIENT_SET_USERMASK && off < len;)
      {
        const std::string name((const char*)p + off);
        off += name.size() + 1;
        subs[name] = p[off] | (p[off + 1] << 8) | (p[off + 2] << 16) | ((unsigned int)p[off + 3] << 24);
        off += 4;
      }
      pos += 5 + len;
    }
    fake->sent.erase(fake->sent.begin(), fake->sent.begin() + (long)pos);
  }
  EXPECT_EQ(client->m_netcon->GetStatus(), 0);
  ASSERT_EQ((int)subs.size(), kUsers);
  for (const std::string& n : names) EXPECT_EQ(subs[n], (1u << kChannels) - 1) << n.substr(0, 8);
}

TEST_F(RoomMessagesTest, WithoutAutomaticSubscriptionNothingIsRequested)
{
  client->m_auto_subscribe = 0;
  server->SendUserInfo(id, {Rec("quiet", 0, true), Rec("quiet", 1, true)});
  ASSERT_TRUE(Sync());
  ASSERT_NE(User("quiet"), nullptr);
  EXPECT_EQ(User("quiet")->presentmask, 0x3u);
  EXPECT_EQ(User("quiet")->submask, 0u);
  driver.PumpFor(20);
  EXPECT_EQ(server->CountReceived(id, MESSAGE_CLIENT_SET_USERMASK), 0u);
}

TEST_F(RoomMessagesTest, ManyRemovalsInOneMessageDoNotStallTheSessionThread)
{
  // No audio callback runs, so a wait on the audio side per removal would
  // cost its whole time-out each.
  std::vector<NinjamUserInfo> add, remove;
  for (int i = 0; i < 40; i++)
  {
    add.push_back(Rec("u" + std::to_string(i), 0, true));
    remove.push_back(Rec("u" + std::to_string(i), 0, false));
  }
  server->SendUserInfo(id, add);
  ASSERT_TRUE(Sync());
  ASSERT_EQ(client->GetNumUsers(), 40);

  server->SendUserInfo(id, remove);
  ASSERT_TRUE(server->Flush());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver.PumpUntil([&] { return client->GetNumUsers() == 0; }, 3000));
  const auto ms =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // 40 gate time-outs would take 8 s; allow generous scheduling slack.
  EXPECT_LT(ms, 2000);
  for (int s = 0; s < MAX_PEERS; s++) EXPECT_EQ(client->m_peer_slots[s], nullptr) << s;
}

TEST_F(RoomMessagesTest, MalformedMessagesAreCountedAndIgnored)
{
  struct Case
  {
    const char* name;
    int type;
    NinjamBytes payload;
  } cases[] = {
    {"challenge too short", 0x00, {1, 2, 3}},
    {"auth reply empty", 0x01, {}},
    {"config too short", 0x02, {120, 0}},
    {"user info empty", 0x03, {}},
    {"user info trailing bytes", 0x03, {1, 0, 0, 0, 0, 0, 'x', 0, 'y', 0, 1, 2, 3}},
    {"download begin too short", 0x04, NinjamBytes(20, 1)},
    {"download begin without name end", 0x04, NinjamBytes(30, 'a')},
    {"download write too short", 0x05, NinjamBytes(16, 0)},
    {"chat without any NUL", 0xC0, {'M', 'S', 'G'}},
    {"chat empty", 0xC0, {}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const uint64_t bad = client->m_bad_messages.load();
    server->SendFrame(id, c.type, c.payload);
    ASSERT_TRUE(Sync());
    EXPECT_EQ(client->m_bad_messages.load(), bad + 1);
    EXPECT_EQ(client->GetStatus(), 0);
    EXPECT_EQ(chat.lines.back(), (std::vector<std::string>{"MSG", "server", "sync", "<null>", "<null>"}));
  }
  // The good record before the trailing bytes stood.
  ASSERT_NE(User("x"), nullptr);
  EXPECT_STREQ(User("x")->channels[0].name.Get(), "y");
  // Unknown types and keepalives are not faults.
  const uint64_t bad = client->m_bad_messages.load();
  server->SendFrame(id, 0x42, {1, 2, 3});
  server->SendKeepalive(id);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(client->m_bad_messages.load(), bad);
}

TEST_F(RoomMessagesTest, RandomPayloadsOfRoomMessageTypesNeverBreakTheSession)
{
  // Login messages are left out: a refusal or a foreign protocol version
  // ends a session on purpose.
  const int types[] = {0x02, 0x03, 0x04, 0x05, 0xC0, 0xFD, 0x07, 0x90};
  uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 20; round++)
  {
    for (int i = 0; i < 15; i++)
    {
      NinjamBytes payload(next() % 48);
      for (auto& b : payload) b = (unsigned char)(next() % 4 == 0 ? 0 : next());
      server->SendFrame(id, types[next() % (sizeof(types) / sizeof(types[0]))], payload);
    }
    ASSERT_TRUE(Sync()) << round;
    ASSERT_EQ(client->GetStatus(), 0) << round;
  }
  EXPECT_GT(client->m_bad_messages.load(), 0u);
}

TEST_F(RoomMessagesTest, BadFrameHeaderEndsTheConnection)
{
  struct Case
  {
    const char* name;
    NinjamBytes raw;
  } cases[] = {
    {"type 0xFF", {0xFF, 0, 0, 0, 0}},
    {"length top bit", {0xC0, 0, 0, 0, 0x80}},
    {"length 16417", {0xC0, 0x21, 0x40, 0, 0}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    server->SendRaw(id, c.raw);
    ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == -3; }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(client->m_status, 1002);
    EXPECT_TRUE(server->WaitForDisconnect(id));
    // Back in the room for the next case.
    client->Connect(server->address().c_str(), "me", "");
    ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
    id = server->ClientIds().back();
  }
}

TEST_F(RoomMessagesTest, EndlessStreamStillLetsRunReportNoFurtherWork)
{
  for (int i = 0; i < 2000; i++) server->SendKeepalive(id);
  server->SendChat(id, {"MSG", "server", "after the flood"});
  ASSERT_TRUE(server->Flush());
  // Give the bytes time to reach the client's socket.
  usleep(50 * 1000);

  int passes = 0;
  bool got = false;
  while (!got && passes < 200)
  {
    // One caller pass: Run until it reports no further work.
    int calls = 0;
    while (client->Run() == 0) ASSERT_LE(++calls, NJClient::kRunBusyBudget);
    passes++;
    got = !chat.lines.empty() && chat.lines.back()[2] == "after the flood";
    if (!got) usleep(1000);
  }
  EXPECT_TRUE(got);
  // More than one caller pass was needed: Run gave the caller its turn.
  EXPECT_GT(passes, 1);
}

TEST_F(RoomMessagesTest, ChatGoesToTheCallbackWithFiveStrings)
{
  server->SendChat(id, {"MSG", "bob", "hello"});
  server->SendChat(id, {"PRIVMSG", "bob", "psst", "", "five"});
  ASSERT_TRUE(server->Flush());
  ASSERT_TRUE(driver.PumpUntil([&] { return chat.lines.size() >= 2; }));
  EXPECT_EQ(chat.lines[0], (std::vector<std::string>{"MSG", "bob", "hello", "<null>", "<null>"}));
  EXPECT_EQ(chat.lines[1], (std::vector<std::string>{"PRIVMSG", "bob", "psst", "", "five"}));

  // Without a callback every chat message is dropped, session ones too.
  server->SendUserInfo(id, {Rec("bob", 0, true, 4)});
  ASSERT_TRUE(Sync());
  client->m_chat_callback = nullptr;
  server->SendChat(id, {"MSG", "bob", "lost"});
  server->SendChat(id, {"SESSION", "bob", "0", "00112233445566778899aabbccddeeff", "1 1"});
  ASSERT_TRUE(server->Flush());
  driver.PumpFor(50);
  client->m_chat_callback = chatCallback;
  ASSERT_TRUE(Sync());
  EXPECT_EQ(chat.lines.size(), 4u); // the two lines, the sync after the roster, this sync
  EXPECT_EQ(User("bob")->channels[0].sessioninfo.GetSize(), 0);
}

TEST_F(RoomMessagesTest, SessionAnnouncementsAreRecordedNotPassedOn)
{
  sorvane_test::TempDir dir{"sorvane_sessionlog"};
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/session.log";
  client->SetLogFile(path.c_str());
  server->SendUserInfo(id, {Rec("sam", 1, true, 4, "timeline"), Rec("sam", 2, true, 0, "plain")});
  ASSERT_TRUE(Sync());
  const size_t before = chat.lines.size();
  const std::string guid = "00112233445566778899AABBCCDDEEFF";
  server->SendChat(id, {"SESSION", "sam", "1", guid, "1.5 2.25"});
  server->SendChat(id, {"SESSION", "sam", "2", guid, "9 1"});   // not a session channel
  server->SendChat(id, {"SESSION", "sam", "1", "xyz", "9 1"});  // bad GUID
  server->SendChat(id, {"SESSION", "sam", "40", guid, "9 1"});  // bad channel
  server->SendChat(id, {"SESSION", "sam", "1", guid});          // no position
  server->SendChat(id, {"SESSION", "sam", "1", guid, "nan 1"}); // not a number
  ASSERT_TRUE(Sync());
  EXPECT_EQ(chat.lines.size(), before + 1); // only the sync line
  RemoteUser* u = User("sam");
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->channels[1].sessioninfo.GetSize(), 1);
  EXPECT_DOUBLE_EQ(u->channels[1].sessioninfo.Get(0)->start, 1.5);
  EXPECT_DOUBLE_EQ(u->channels[1].sessioninfo.Get(0)->length, 2.25);
  EXPECT_EQ(u->channels[1].sessioninfo.Get(0)->guid[15], 0xFF);
  EXPECT_EQ(u->channels[2].sessioninfo.GetSize(), 0);
  EXPECT_DOUBLE_EQ(u->last_session_pos, 3.75);

  // The recorded piece, and only it, is in the session log.
  client->SetLogFile(nullptr);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("sessionlog", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sessionlog 00112233445566778899aabbccddeeff \"sam\" 1 \"timeline\" 1.5000000000 2.2500000000");
}

TEST_F(RoomMessagesTest, ChatLinesInTheSessionLogAreQuoted)
{
  sorvane_test::TempDir dir{"sorvane_chatlog"};
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/session.log";
  client->SetLogFile(path.c_str());

  struct Case
  {
    std::vector<std::string> parms;
    const char* line;
  } cases[] = {
    {{"MSG", "bob", "hi"}, "chat MSG bob hi"},
    {{"MSG", "bob", "hi there"}, "chat MSG bob \"hi there\""},
    {{"MSG", "bob", "say \"x\" y"}, "chat MSG bob 'say \"x\" y'"},
    {{"MSG", "bob", "#tag"}, "chat MSG bob \"#tag\""},
    {{"MSG", "bob", ""}, "chat MSG bob \"\""},
    {{"MSG", "a\"b'c d"}, "chat MSG `a\"b'c d`"},
    {{"MSG", "a\"b'c`d"}, "chat MSG a\"b'c`d"},
    {{"MSG", "a\"b'c` d"}, "chat MSG `a\"b'c_ d`"},
    {{"MSG", "two\nlines"}, "chat MSG \"two lines\""},
  };
  for (const Case& c : cases) server->SendChat(id, c.parms);
  ASSERT_TRUE(server->Flush());
  ASSERT_TRUE(driver.PumpUntil([&] { return chat.lines.size() >= sizeof(cases) / sizeof(cases[0]); }));
  client->SetLogFile(nullptr);

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("chat", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], cases[i].line) << i;
}

TEST_F(RoomMessagesTest, ChannelListCarriesPlaceholdersUpToTheHighestIndex)
{
  ASSERT_TRUE(PumpForMessages(MESSAGE_CLIENT_SET_CHANNEL_INFO, 1)); // the one after login
  const size_t before = server->CountReceived(id, MESSAGE_CLIENT_SET_CHANNEL_INFO);
  // Without local channels: no record.
  client->NotifyServerOfChannelChange();
  ASSERT_TRUE(PumpForMessages(MESSAGE_CLIENT_SET_CHANNEL_INFO, before + 1));
  EXPECT_LE(server->Received(id, MESSAGE_CLIENT_SET_CHANNEL_INFO).back().payload.size(), 2u);

  client->SetLocalChannelInfo(2, "c", false, 0, false, 0, false, false, false, 0, true, 2);
  client->SetLocalChannelInfo(0, "a", false, 0, false, 0, false, false);
  client->NotifyServerOfChannelChange();
  ASSERT_TRUE(PumpForMessages(MESSAGE_CLIENT_SET_CHANNEL_INFO, before + 2));
  const NinjamBytes want = {4, 0, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 'c', 0, 0, 0, 0, 2};
  EXPECT_EQ(server->Received(id, MESSAGE_CLIENT_SET_CHANNEL_INFO).back().payload, want);
  auto chans = server->Client(id).channels;
  ASSERT_EQ(chans.size(), 2u);
  EXPECT_EQ(chans[1].index, 2);
  EXPECT_EQ(chans[1].flags, 2);
}

TEST_F(RoomMessagesTest, ChatSendAndEncoderFormatChoice)
{
  client->ChatMessage_Send("MSG", "hi");
  client->ChatMessage_Send("PRIVMSG", "bob", "psst");
  ASSERT_TRUE(PumpForMessages(MESSAGE_CHAT_MESSAGE, 2));
  auto got = server->ReceivedChat(id);
  EXPECT_EQ(got[0], (std::vector<std::string>{"MSG", "hi", "", "", ""}));
  EXPECT_EQ(got[1], (std::vector<std::string>{"PRIVMSG", "bob", "psst", "", ""}));

  struct Case
  {
    unsigned int fourcc, expect;
  } cases[] = {{NJ_CODEC_FLAC, NJ_CODEC_FLAC}, {0x12345678, NJ_CODEC_FLAC}, {NJ_CODEC_OGGV, NJ_CODEC_OGGV}, {0, NJ_CODEC_OGGV}};
  for (const Case& c : cases)
  {
    client->SetEncoderFormat(c.fourcc);
    EXPECT_EQ(client->m_encoder_format, c.expect);
  }
}

TEST_F(RoomMessagesTest, DisconnectFreesUsersAndEverySlot)
{
  server->SendUserInfo(id, {Rec("a", 0, true), Rec("b", 0, true), Rec("c", 1, true)});
  ASSERT_TRUE(Sync());
  ASSERT_EQ(client->GetNumUsers(), 3);
  client->m_roster_changed = 0;
  client->Disconnect();
  EXPECT_EQ(client->GetNumUsers(), 0);
  EXPECT_EQ(client->m_roster_changed, 1);
  for (int s = 0; s < MAX_PEERS; s++) EXPECT_EQ(client->m_peer_slots[s], nullptr);
  EXPECT_EQ(client->GetStatus(), -3);
  // Chat and channel lists need a connection: nothing happens.
  client->ChatMessage_Send("MSG", "nobody hears");
  client->NotifyServerOfChannelChange();

  client->Connect(server->address().c_str(), "me", "");
  ASSERT_TRUE(driver.PumpUntil([&] { return client->GetStatus() == 0; }));
  id = server->ClientIds().back();
  server->SendUserInfo(id, {Rec("d", 0, true)});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(client->findRemoteUserSlot(User("d")), 0);
}

// ---------------------------------------------------------------- settings read by other threads

// The user interface and the processor read the codec choice without a lock
// while the session thread changes it.
TEST(RoomSettingsThreadTest, EncoderFormatIsReadWhileItChanges)
{
  auto c = std::make_unique<NJClient>();
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!stop.load())
    {
      const unsigned int f = c->m_encoder_format;
      if (f != NJ_CODEC_OGGV && f != NJ_CODEC_FLAC) odd.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; i++) c->SetEncoderFormat(i & 1 ? NJ_CODEC_FLAC : NJ_CODEC_OGGV);
  stop = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(c->m_encoder_format, NJ_CODEC_FLAC); // the last one set
}

// What the session thread stored before it marked the room as configured
// is visible to an audio callback that starts the clock: the first interval
// runs at the room's tempo, never at the default one.
TEST(RoomSettingsThreadTest, ClockStartsWithWhatWasStoredBeforeTheConfigFlag)
{
  audiotest::Room r;
  r.addPeer(0, 1);
  int storedBefore = 0; // plain: ordered only by the flag
  std::thread session([&] {
    r.c->updateBPMinfo(480, 2);
    storedBefore = 42;
    r.c->m_room_config_received.store(1, std::memory_order_release); // as the tempo message does
  });
  int seen = 0;
  for (int i = 0; i < 2000000 && r.c->m_interval_count == 0; i++) r.run(64);
  if (r.c->m_interval_count > 0) seen = storedBefore;
  session.join();
  ASSERT_GT((int)r.c->m_interval_count, 0);
  EXPECT_EQ(seen, 42);
  EXPECT_EQ((int)r.c->m_interval_samples, 12000);
}

} // namespace
