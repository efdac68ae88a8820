// The area on a real processor and session thread in our test room: the
// server scripts the roster, a musician above leaves, and every channel
// control, receive toggle, solo and slotless strip (on strips built before
// the change, and rebuilt after it) reaches the right musician, as the
// server's subscriptions and the engine's state show; no command is
// refused and a departed musician's controls reach nobody. With the window
// closed, the slot table's resolver follows each musician by name.

#include <gtest/gtest.h>

#include "plugin/plugin_test_util.h"
#include "strip_area_rig.h"
#include "support/ninjam_server.h"

using namespace sorvane_test;

namespace
{

const std::string kAlice = "alice@1.1.1.x";
const std::string kBob = "bob@2.2.2.x";
const std::string kCarol = "carol@3.3.3.x";
const std::string kLate = "late@4.4.4.x";

struct Room
{
  NinjamServer server{[] {
    NinjamServerOptions o;
    o.auth = NinjamAuth::AcceptAll;
    return o;
  }()};
  PluginHarness h;
  int id = -1;

  Room()
  {
    h.p().sessionThreadRunning.store(true);
    h.host().start();
    h.push(larkspan::ConnectCommand{server.address(), "me", ""});
    EXPECT_TRUE(h.events().waitFor<larkspan::StatusChangedEvent>(
      [](const larkspan::StatusChangedEvent& e) { return e.status == 0; }, 0, 10000));
    id = server.WaitForClient(1, 10000);
  }

  void join(const std::vector<NinjamUserInfo>& records, int expectedUsers)
  {
    server.SendUserInfo(id, records);
    EXPECT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == expectedUsers; }, 10000));
  }
  std::vector<NJClient::RemoteUserInfo> roster()
  {
    const std::lock_guard<std::mutex> lock(h.p().usersMutex);
    return h.p().cachedUsers;
  }
  int position(const std::string& name)
  {
    return h.locked([&] {
      for (int i = 0; i < h.engine().GetNumUsers(); ++i)
        if (const char* n = h.engine().GetUserState(i); n != nullptr && name == n) return i;
      return -1;
    });
  }
  struct ChannelState
  {
    bool found = false, subscribed = false, mute = false, solo = false;
    float volume = 0, pan = 0;
  };
  ChannelState channel(const std::string& user, int index)
  {
    const int at = position(user);
    return h.locked([&] {
      ChannelState s;
      s.found = at >= 0 && h.engine().GetUserChannelState(at, index, &s.subscribed, &s.volume, &s.pan, &s.mute,
                                                          &s.solo) != nullptr;
      return s;
    });
  }
  float userVolume(const std::string& user)
  {
    const int at = position(user);
    return h.locked([&] {
      float v = -1;
      h.engine().GetUserState(at, &v);
      return v;
    });
  }
  unsigned subscription(const std::string& user)
  {
    const auto subs = server.Client(id).subscriptions;
    const auto it = subs.find(user);
    return it == subs.end() ? 0u : it->second;
  }
};

std::vector<NinjamUserInfo> records(const std::string& user, std::vector<std::pair<int, std::string>> chans,
                                    bool active = true)
{
  std::vector<NinjamUserInfo> out;
  for (const auto& [index, name] : chans)
    out.push_back({active, index, 0, 0, 0, user, name});
  return out;
}

void set(juce::Button& b, bool on) { b.setToggleState(on, juce::sendNotificationSync); }
// Sends on whatever the control shows (a rebuilt strip shows the roster's
// last snapshot, which may lag what was sent since).
void force(juce::Button& b, bool on)
{
  set(b, !on);
  set(b, on);
}
void force(ChannelStrip& s, float gain)
{
  s.setVolume(gain + 0.125f);
  s.setVolume(gain);
}
void forcePan(ChannelStrip& s, double pan)
{
  s.panSlider.setValue(pan + 0.25, juce::sendNotificationSync);
  s.panSlider.setValue(pan, juce::sendNotificationSync);
}

TEST(StripAreaSession, ControlsReachTheirMusicianAfterOneAboveLeft)
{
  Room room;
  auto& p = room.h.p();
  std::vector<NinjamUserInfo> all = records(kAlice, {{0, "gtr"}, {1, "vox"}});
  for (auto r : records(kBob, {{0, "bass"}}))
    all.push_back(r);
  for (auto r : records(kCarol, {{0, "kick"}, {2, "snare"}, {5, "hat"}}))
    all.push_back(r);
  for (int i = 0; i < 16; ++i)
    all.push_back({true, 0, 0, 0, 0, "f" + std::to_string(i), "c"});
  for (auto r : records(kLate, {{3, "keys"}}))
    all.push_back(r);
  room.join(all, 20);
  ASSERT_TRUE(WaitUntil([&] { return (room.subscription(kCarol) & 0x25u) == 0x25u; }, 10000));

  Hosted<ChannelStripArea> area(p);
  area->stopTimer();
  area->setSize(852, 454);
  area->setConnectedState();
  area->refreshFromUsers(room.roster());
  expandAll(*area);
  for (const auto& t : area->stripTargets())
    EXPECT_TRUE(t.userName != kLate || t.slot == 19); // no parameters: its own commands

  // alice leaves: everyone below moves up one place.
  room.server.SendUserInfo(room.id, records(kAlice, {{0, ""}, {1, ""}}, false));
  ASSERT_TRUE(WaitUntil([&] { return p.cachedUserCount.load() == 19; }, 10000));
  const uint64_t rejected = room.h.session().rejectedCommands();

  for (const bool refreshed : {false, true})
  {
    SCOPED_TRACE(refreshed ? "strips rebuilt for the new roster" : "strips built before she left");
    if (refreshed)
    {
      area->refreshFromUsers(room.roster());
      expandAll(*area);
    }
    const bool on = !refreshed; // the first pass sets, the second clears
    force(stripOf(*area, kCarol, 2).muteButton, on);
    force(stripOf(*area, kCarol, 5).soloButton, on);
    force(stripOf(*area, kCarol, 0), on ? 0.5f : 1.0f);
    forcePan(stripOf(*area, kCarol, 2), on ? -0.5 : 0.0);
    force(stripOf(*area, kCarol, 0).toggleButton, !on); // receive off, then on again
    force(stripOf(*area, kBob).toggleButton, !on);       // a one-channel musician's receive
    force(stripOf(*area, kLate), on ? 0.25f : 1.0f);     // no slot: a named user command
    ASSERT_GT(room.h.barrier(10000), 0u);

    EXPECT_EQ(room.channel(kCarol, 2).mute, on);
    EXPECT_EQ(room.channel(kCarol, 5).solo, on);
    EXPECT_FLOAT_EQ(room.channel(kCarol, 0).volume, on ? 0.5f : 1.0f);
    EXPECT_FLOAT_EQ(room.channel(kCarol, 2).pan, on ? -0.5f : 0.0f);
    EXPECT_EQ(room.channel(kCarol, 0).subscribed, !on);
    EXPECT_EQ(room.channel(kBob, 0).subscribed, !on);
    EXPECT_FLOAT_EQ(room.userVolume(kLate), on ? 0.25f : 1.0f);
    EXPECT_TRUE(WaitUntil([&] { return ((room.subscription(kCarol) & 1u) == 0) == on; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return ((room.subscription(kBob) & 1u) == 0) == on; }, 10000));
    EXPECT_EQ(room.subscription(kCarol) & 0x24u, 0x24u); // carol's other channels untouched
    // Nobody else was touched: bob is where alice was.
    EXPECT_FALSE(room.channel(kBob, 0).mute);
    EXPECT_FALSE(room.channel("f0", 0).solo);
    EXPECT_FLOAT_EQ(room.userVolume("f15"), 1.0f);

    // A parent's solo reaches all of carol's channels.
    force(stripOf(*area, kCarol).soloButton, on);
    ASSERT_GT(room.h.barrier(10000), 0u);
    for (int ch : {0, 2, 5})
      EXPECT_EQ(room.channel(kCarol, ch).solo, on) << ch;
    EXPECT_EQ(room.h.session().rejectedCommands(), rejected);
  }

  // Built before she left, alice's strips are still shown until the next
  // roster reaches the area; none of their controls reaches anyone.
  area->refreshFromUsers({});
  std::vector<NJClient::RemoteUserInfo> before;
  before.push_back(musician(kAlice, {{"gtr", 0}, {"vox", 1}}));
  for (auto& u : room.roster())
    before.push_back(u);
  area->refreshFromUsers(before);
  expandAll(*area);
  for (int ch : {-1, 0, 1})
  {
    ChannelStrip& s = stripOf(*area, kAlice, ch);
    set(s.muteButton, true);
    set(s.soloButton, true);
    set(s.toggleButton, false);
    s.setVolume(0.1f);
  }
  ASSERT_GT(room.h.barrier(10000), 0u);
  EXPECT_FALSE(room.channel(kBob, 0).mute);
  EXPECT_FALSE(room.channel(kBob, 0).solo);
  EXPECT_TRUE(room.channel(kBob, 0).subscribed);
  EXPECT_EQ(room.h.session().rejectedCommands(), rejected);
}

TEST(StripAreaSession, WithTheWindowClosedEachSlotFollowsItsOwnMusician)
{
  Room room;
  auto& p = room.h.p();
  auto two = records(kAlice, {{0, "gtr"}});
  for (auto r : records(kBob, {{0, "bass"}}))
    two.push_back(r);
  room.join(two, 2);
  {
    Hosted<ChannelStripArea> area(p);
    area->refreshFromUsers(room.roster());
  } // the window closes
  EXPECT_EQ(sorvane::resolveRemoteSlot(p, 0), 0);
  EXPECT_EQ(sorvane::resolveRemoteSlot(p, 1), 1);

  room.server.SendUserInfo(room.id, records(kAlice, {{0, ""}}, false));
  ASSERT_TRUE(WaitUntil([&] { return p.cachedUserCount.load() == 1; }, 10000));
  // The table is as the window left it; the resolver goes by name.
  EXPECT_EQ(p.remoteSlotUserIndex[0], 0);
  EXPECT_EQ(p.remoteSlotUserIndex[1], 1);
  EXPECT_EQ(sorvane::resolveRemoteSlot(p, 0), -1); // alice left: nobody
  EXPECT_EQ(sorvane::resolveRemoteSlot(p, 1), 0);  // bob moved up

  // What a slot's owner sends goes by the resolver and the name: bob gets
  // his slot's value, and a command aimed by the stale index at alice is
  // refused by the session thread rather than landing on bob.
  const uint64_t rejected = room.h.session().rejectedCommands();
  for (int slot = 0; slot < 2; ++slot)
  {
    const int at = sorvane::resolveRemoteSlot(p, slot);
    if (at < 0) continue;
    larkspan::SetUserStateCommand c;
    c.userIndex = at;
    c.userName = p.remoteSlotUserName[slot];
    c.setVolume = true;
    c.volume = 0.3f;
    ASSERT_TRUE(room.h.push(c));
  }
  larkspan::SetUserStateCommand stale;
  stale.userIndex = p.remoteSlotUserIndex[0];
  stale.userName = p.remoteSlotUserName[0];
  stale.setVolume = true;
  stale.volume = 1.9f;
  ASSERT_TRUE(room.h.push(stale));
  ASSERT_GT(room.h.barrier(10000), 0u);
  EXPECT_FLOAT_EQ(room.userVolume(kBob), 0.3f);
  EXPECT_EQ(room.h.session().rejectedCommands(), rejected + 1);
}

} // namespace
