// Rosters to remote strips: which strips, names, slots and bindings a roster
// gives, channel strips on expand, a roster held back while a control is in
// the user's hand, and incremental changes that leave the area as a fresh
// build of the last roster would be.

#include <gtest/gtest.h>

#include <random>

#include "strip_area_rig.h"

using namespace sorvane_test;

namespace
{

// One expected strip. A row's place in its case is the strip's index in the area, so rows are
// listed in display order, without the skipped bots.
struct StripRow
{
  ChannelStrip::StripType type;
  std::string shown; // UTF-8
  std::string sub;
  int childCount;
  int slot; // -1: the strip names no slot (unslotted ids still carry its ordinal)
  bool bound;
};

// One roster and the whole picture it must give. The cases run one after another on the same area,
// so each also replaces the strips of the case before.
struct RosterCase
{
  const char* name;
  std::vector<NJClient::RemoteUserInfo> roster;
  std::vector<StripRow> strips;
  // Indexed by slot, valued by roster position, which counts the skipped bots: {1, 3, 5} means
  // slot 1 belongs to the musician at position 3.
  std::vector<int> slotIndex; // the first entries; the rest are -1
  // Musicians that get a strip, including those past the last slot, so it can exceed the number of
  // slots.
  int count;
};

// A name over the display limit. The case that uses it expects the first 120 bytes, which end on a
// whole character.
std::string longName()
{
  std::string s;
  for (int i = 0; i < 40; ++i)
    s += "\xe4\xb9\x90"; // 40 x "乐" = 120 bytes
  return s + "@1.2.3.x"; // 128 bytes
}

std::vector<RosterCase> rosterCases()
{
  const auto one = [](unsigned codec = kVorbis) {
    Chan c;
    c.name = "gtr";
    c.codec = codec;
    return std::vector<Chan>{c};
  };
  std::vector<RosterCase> cases;
  // Bots use up neither strip nor slot, whatever their case, address or channels. Alice, bob and
  // carol therefore take slots 0, 1 and 2, while the table keeps their roster positions 1, 3 and
  // 5.
  cases.push_back({"bots anywhere are skipped",
                   {musician("ninbot_a", one()), musician("alice@1.2.3.x", one()), musician("Jambot@9.9.9.9", one()),
                    musician("bob", one(kFlac)), musician("NINJAM@x"), musician("carol@5.6.7.x", one())},
                   {{ChannelStrip::Remote, "alice", "Vorbis", 1, 0, true},
                    {ChannelStrip::Remote, "bob", "FLAC", 1, 1, true},
                    {ChannelStrip::Remote, "carol", "Vorbis", 1, 2, true}},
                   {1, 3, 5},
                   3});
  {
    // The sub label follows the first channel only: trio shows FLAC because of channel 0, and
    // duo's first codec has no label, so its text is empty. A musician without channels still
    // counts as one child.
    auto three = channels(3);
    three[0].codec = kFlac;
    auto two = channels(2);
    two[0].codec = 0x12345678;
    cases.push_back({"zero to three channels",
                     {musician("none"), musician("uno", one()), musician("duo", two), musician("trio", three)},
                     {{ChannelStrip::Remote, "none", "", 1, 0, true},
                      {ChannelStrip::Remote, "uno", "Vorbis", 1, 1, true},
                      {ChannelStrip::Remote, "duo", "", 2, 2, true},
                      {ChannelStrip::Remote, "trio", "FLAC", 3, 3, true}},
                     {0, 1, 2, 3},
                     4});
  }
  {
    // The strips and slots start empty and are filled by the loop. Musicians 0 to 15 get a slot
    // and bindings; 16 and 17 get a strip with neither, yet the count stays 18.
    RosterCase c{"eighteen musicians: the last two hold no slot", {}, {}, {}, 18};
    for (int i = 0; i < 18; ++i)
    {
      c.roster.push_back(musician("m" + std::to_string(i), one()));
      c.strips.push_back({ChannelStrip::Remote, "m" + std::to_string(i), "Vorbis", 1, i < 16 ? i : -1, i < 16});
      if (i < 16) c.slotIndex.push_back(i);
    }
    cases.push_back(c);
  }
  // Only the last @ cuts, so "a@b@c" keeps "a@b". A leading @ does not cut, since nothing would be
  // left to show, and "tail@" loses just its @.
  cases.push_back({"the address after the last @ is not shown",
                   {musician("nick@1.2.3.x"), musician("@lead"), musician("a@b@c"), musician("tail@")},
                   {{ChannelStrip::Remote, "nick", "", 1, 0, true},
                    {ChannelStrip::Remote, "@lead", "", 1, 1, true},
                    {ChannelStrip::Remote, "a@b", "", 1, 2, true},
                    {ChannelStrip::Remote, "tail", "", 1, 3, true}},
                   {0, 1, 2, 3},
                   4});
  // Equal names are told apart by roster position, here 0 and 2, so a lookup by name alone would
  // not be enough.
  cases.push_back({"duplicate names each get a strip and a slot",
                   {musician("dup", one()), musician("ninbot"), musician("dup", one())},
                   {{ChannelStrip::Remote, "dup", "Vorbis", 1, 0, true},
                    {ChannelStrip::Remote, "dup", "Vorbis", 1, 1, true}},
                   {0, 2},
                   2});
  // Control characters and the direction override each become a space, and each byte of a cut-off
  // character becomes one U+FFFD, hence two after "cut". The split literals stop a hex escape from
  // swallowing the following "e" or "a" as another digit. The explicit length 6 keeps the bytes
  // after the NUL.
  cases.push_back({"hostile names are shown safely",
                   {musician("\x01" "ev\x1b[31mil"), musician("\xe2\x80\xae" "abc"), musician("cut\xe4\xb8"),
                    musician(longName()), musician(std::string("nul\0in", 6))},
                   {{ChannelStrip::Remote, " ev [31mil", "", 1, 0, true},
                    {ChannelStrip::Remote, " abc", "", 1, 1, true},
                    {ChannelStrip::Remote, "cut\xef\xbf\xbd\xef\xbf\xbd", "", 1, 2, true},
                    {ChannelStrip::Remote, longName().substr(0, 120), "", 1, 3, true},
                    {ChannelStrip::Remote, "nul in", "", 1, 4, true}},
                   {0, 1, 2, 3, 4},
                   5});
  cases.push_back({"an empty roster clears everything", {}, {}, {}, 0});
  return cases;
}

TEST(StripAreaRosters, RostersToStripsSlotsNamesAndBindings)
{
  AreaRig rig;
  auto& a = rig.area();
  // A previous roster, so every case also shows the old one going.
  rig.roster({musician("old", channels(2)), musician("older")});
  for (const auto& c : rosterCases())
  {
    SCOPED_TRACE(c.name);
    rig.commands();
    rig.roster(c.roster);
    EXPECT_TRUE(rig.commands().empty()); // building pushes nothing

    // These sizes are asserted, not just expected, because the loop below indexes the area's lists
    // by the case's row number.
    ASSERT_EQ(a.remoteStrips.size(), c.strips.size());
    ASSERT_EQ(a.remoteStripAddresses.size(), c.strips.size());
    EXPECT_EQ(a.remoteAttachments.size(), c.strips.size());
    for (size_t i = 0; i < c.strips.size(); ++i)
    {
      SCOPED_TRACE(i);
      const auto& want = c.strips[i];
      const ChannelStrip& s = *a.remoteStrips[i];
      EXPECT_EQ(s.type, want.type);
      EXPECT_EQ(s.nameLabel.getText(), juce::String::fromUTF8(want.shown.data(), (int)want.shown.size()));
      EXPECT_EQ(s.subLabel.getText(), juce::String(want.sub));
      EXPECT_EQ(s.childCount, want.childCount);
      EXPECT_FALSE(s.expanded);
      EXPECT_TRUE(s.isVisible());
      EXPECT_EQ(s.getParentComponent(), &a.stripContainer);
      // The ids come from the strip's own target, bound or not: the seventeenth musician's volume
      // id ends in 16 although no parameter is attached. Whether it is bound is checked separately
      // below.
      const juce::String n(a.stripTargets()[i].slot);
      EXPECT_EQ(s.volumeParamId, "remoteVol_" + n);
      EXPECT_EQ(s.panParamId, "remotePan_" + n);
      EXPECT_EQ(s.muteParamId, "remoteMute_" + n);
      EXPECT_EQ(s.soloParamId, "remoteSolo_" + n);
      if (want.slot >= 0)
      {
        EXPECT_EQ(a.stripTargets()[i].slot, want.slot);
      }
      EXPECT_EQ(s.fader.attachment != nullptr, want.bound);
      const auto& record = a.remoteAttachments[i];
      // Together these two lines demand all or nothing. The first alone would accept an unbound
      // strip that still held one or two attachments.
      EXPECT_EQ(record.pan != nullptr && record.mute != nullptr && record.solo != nullptr, want.bound);
      EXPECT_EQ(record.pan == nullptr && record.mute == nullptr && record.solo == nullptr, !want.bound);
      // The strip aims at its musician by raw bytes.
      EXPECT_EQ(a.stripTargets()[i].userName, sorvane::rawUserName(c.roster[(size_t)a.stripTargets()[i].position]));
    }

    const auto table = sorvane::loadRemoteSlots(rig.p());
    EXPECT_EQ(table, sorvane::computeRemoteSlots(c.roster)); // the one rule, shared with the MIDI mapper
    // Slots beyond the listed ones must be reset to -1 and an empty name, which shows that nothing
    // is left over from a longer roster before.
    for (int s = 0; s < sorvane::kRemoteSlots; ++s)
    {
      const int want = (size_t)s < c.slotIndex.size() ? c.slotIndex[(size_t)s] : -1;
      EXPECT_EQ(rig.p().remoteSlotUserIndex[s], want) << s;
      EXPECT_EQ(rig.p().remoteSlotUserName[s], want < 0 ? std::string() : sorvane::rawUserName(c.roster[(size_t)want]));
    }
    EXPECT_EQ(rig.p().remoteSlotCount, c.count);
  }
}

TEST(StripAreaRosters, MusiciansPastTheSixteenthStartFromTheirOwnState)
{
  AreaRig rig;
  std::vector<NJClient::RemoteUserInfo> roster;
  for (int i = 0; i < 16; ++i)
    roster.push_back(musician("m" + std::to_string(i), channels(1)));
  roster.push_back(musician("seventeen", channels(1), 0.25f, -0.5f, true));
  // The host call takes a normalised value, so the plain gain 1.5 is converted first. It is set
  // before the roster arrives, so the strip in slot 15 has to pick it up while being built.
  rig.param("remoteVol_15").setValueNotifyingHost(rig.param("remoteVol_15").convertTo0to1(1.5f));
  rig.roster(roster);
  auto& a = rig.area();
  // Strips 15 and 16 sit on either side of the slot limit: the first takes its volume from the
  // parameter, the second from the roster entry.
  const ChannelStrip& bound = *a.remoteStrips[15];
  const ChannelStrip& free = *a.remoteStrips[16];
  EXPECT_FLOAT_EQ(bound.fader.value, 1.5f); // a slot shows its parameter
  EXPECT_FLOAT_EQ(free.fader.value, 0.25f);
  EXPECT_FLOAT_EQ(float(free.panSlider.getValue()), -0.5f);
  EXPECT_TRUE(free.muteButton.getToggleState());
  EXPECT_TRUE(rig.commands().empty());
}

TEST(StripAreaRosters, ChannelStripsAppearOnExpandAndAnyRosterCollapsesThem)
{
  AreaRig rig;
  auto& a = rig.area();
  int rebuilds = 0;
  a.onStripsChanged = [&] { ++rebuilds; };

  // Each channel differs from the other two in some control, so settings applied to the wrong
  // channel strip would show up.
  auto trio = channels(3);
  trio[0].subscribed = false;
  trio[1].volume = 0.5f;
  trio[1].pan = 0.25f;
  trio[2].mute = true;
  trio[2].solo = true;
  trio[2].codec = kFlac;
  trio[2].name = "\xe4\xba\xba\xe5\xa3\xb0"; // 人声
  const auto roster = std::vector<NJClient::RemoteUserInfo>{musician("trio@1.2.3.x", trio), musician("solo", channels(1))};
  rig.roster(roster);
  EXPECT_EQ(rebuilds, 1);
  ASSERT_EQ(a.remoteStrips.size(), 2u);

  ChannelStrip& parent = *a.remoteStrips[0];
  parent.expandButton.onClick();
  EXPECT_EQ(rebuilds, 2);
  // Channel strips go in directly behind their parent: trio stays at 0, its channels take 1 to 3
  // and "solo" moves from 1 to 4.
  ASSERT_EQ(a.remoteStrips.size(), 5u);
  EXPECT_TRUE(rig.commands().empty()); // setting the channels' controls sent nothing
  for (int c = 0; c < 3; ++c)
  {
    SCOPED_TRACE(c);
    const ChannelStrip& child = *a.remoteStrips[(size_t)c + 1];
    EXPECT_EQ(child.type, ChannelStrip::RemoteChild);
    EXPECT_TRUE(child.isVisible());
    // Visible strips stand 122 pixels apart, so the channels are at 122, 244 and 366 and "solo"
    // follows at 488.
    EXPECT_EQ(child.getX(), 122 * (c + 1));
    EXPECT_EQ(child.toggleButton.getToggleState(), trio[(size_t)c].subscribed);
    EXPECT_FLOAT_EQ(child.fader.value, trio[(size_t)c].volume);
    EXPECT_FLOAT_EQ(float(child.panSlider.getValue()), trio[(size_t)c].pan);
    EXPECT_EQ(child.muteButton.getToggleState(), trio[(size_t)c].mute);
    EXPECT_EQ(child.soloButton.getToggleState(), trio[(size_t)c].solo);
    EXPECT_EQ(child.subLabel.getText(), trio[(size_t)c].codec == kFlac ? "FLAC" : "Vorbis");
    EXPECT_TRUE(child.volumeParamId.isEmpty() && child.soloParamId.isEmpty()); // channels cannot be learned
    EXPECT_EQ(child.mapper, nullptr);
    EXPECT_EQ(child.fader.attachment, nullptr);
    EXPECT_EQ(a.remoteStripAddresses[(size_t)c + 1], a.remoteStripAddresses[0]);
    EXPECT_EQ(a.stripTargets()[(size_t)c + 1].channelIndex, c);
  }
  EXPECT_EQ(a.remoteStrips[3]->nameLabel.getText(), juce::String::fromUTF8("人声"));
  EXPECT_EQ(a.remoteStrips[4]->nameLabel.getText(), "solo");
  EXPECT_EQ(a.remoteStrips[4]->getX(), 122 * 4);

  // Collapsing hides them (kept for the next expand); a roster rebuilds
  // everything collapsed.
  parent.expandButton.onClick();
  EXPECT_EQ(rebuilds, 3);
  EXPECT_FALSE(a.remoteStrips[1]->isVisible());
  EXPECT_EQ(a.remoteStrips[1]->getParentComponent(), nullptr);
  // Hidden strips keep their index but take no room: "solo" is still entry 4, yet it moves back to
  // the second place.
  EXPECT_EQ(a.remoteStrips[4]->getX(), 122);
  parent.expandButton.onClick();
  EXPECT_EQ(a.remoteStrips.size(), 5u);
  rig.roster(roster);
  // One notification for each change: first roster, expand, collapse, expand, second roster.
  EXPECT_EQ(rebuilds, 5);
  EXPECT_EQ(a.remoteStrips.size(), 2u);
  EXPECT_FALSE(a.remoteStrips[0]->expanded);
  EXPECT_TRUE(rig.commands().empty());
}

// ---- a roster while a control is held ------------------------------------------

TEST(StripAreaRosters, AHeldControlKeepsTheLatestRosterUntilItIsLetGo)
{
  AreaRig rig;
  auto& a = rig.area();
  // The held strip is b's, at index 1. The second roster drops a and the third adds c in front, so
  // applying either early would replace or remove strips during the hold.
  const std::vector<NJClient::RemoteUserInfo> first{musician("a", channels(1)), musician("b", channels(2))};
  const std::vector<NJClient::RemoteUserInfo> second{musician("b", channels(2))};
  const std::vector<NJClient::RemoteUserInfo> third{musician("c"), musician("b", channels(2)), musician("a")};
  rig.roster(first);
  ChannelStrip* heldStrip = a.remoteStrips[1].get();

  struct Hold
  {
    const char* name;
    std::function<void(ChannelStrip&)> press, release;
  };
  const Hold holds[] = {
    {"fader",
     [](ChannelStrip& s) { s.fader.mouseDown(mouseAt(s.fader, {30, 100}, kLeft)); },
     [](ChannelStrip& s) { s.fader.mouseUp(mouseAt(s.fader, {30, 100}, kLeft)); }},
    {"pan",
     [](ChannelStrip& s) { s.panSlider.mouseDown(mouseAt(s.panSlider, {10, 5}, kLeft)); },
     [](ChannelStrip& s) { s.panSlider.mouseUp(mouseAt(s.panSlider, {10, 5}, kLeft)); }},
  };
  for (const auto& h : holds)
  {
    SCOPED_TRACE(h.name);
    rig.roster(first);
    // The area owns the strips and applying a roster can replace them, so this plain pointer is
    // fetched again after each one.
    heldStrip = a.remoteStrips[1].get();
    h.press(*heldStrip);
    EXPECT_TRUE(a.remoteControlHeld());
    rig.roster(second);
    // Two rosters arrive during one hold. Only the newest is kept: after the release the area must
    // match the third, with no trace of the second.
    rig.roster(third);
    EXPECT_TRUE(a.hasPendingRoster());
    EXPECT_TRUE(rig.p().remoteSlotsHeld); // the table stays as the held strips were built
    EXPECT_EQ(sorvane::loadRemoteSlots(rig.p()), sorvane::computeRemoteSlots(first));
    ASSERT_EQ(a.remoteStrips.size(), 2u);
    EXPECT_EQ(a.remoteStrips[1].get(), heldStrip); // the strip in the hand lives on
    a.timerCallback();
    EXPECT_EQ(a.remoteStrips[1].get(), heldStrip); // still held: still waiting
    h.release(*heldStrip);
    EXPECT_FALSE(a.remoteControlHeld());
    a.timerCallback(); // the next tick applies the latest roster
    EXPECT_FALSE(a.hasPendingRoster());
    EXPECT_FALSE(rig.p().remoteSlotsHeld);

    EXPECT_EQ(dumpRemote(a, rig.p()), freshDump(rig.p(), third));
  }

  // The window closes while a roster waits: the table is let go.
  a.remoteStrips[0]->fader.mouseDown(mouseAt(a.remoteStrips[0]->fader, {30, 100}, kLeft));
  rig.roster(second);
  EXPECT_TRUE(rig.p().remoteSlotsHeld);
  // Closing destroys the area, and with it the timer that would have applied the waiting roster,
  // so the flag must be cleared on the way out. From here on the reference to the area is dead and
  // only the processor may be used.
  rig.closeArea();
  EXPECT_FALSE(rig.p().remoteSlotsHeld);
}

// ---- incremental equals fresh --------------------------------------------------

TEST(StripAreaRosters, IncrementalChangesEqualAFreshBuildOfTheLastRoster)
{
  AreaRig rig;
  auto& a = rig.area();
  // The fixed seed replays the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(20240926);
  std::vector<NJClient::RemoteUserInfo> roster;
  int serial = 0;
  // Gives 0 to n - 1. n must be above zero, since a remainder by zero is undefined; the callers
  // check for empty lists first.
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  auto newMusician = [&] {
    // One kind in six is a bot and one in six is the shared name "dup"; the rest are made unique
    // by the serial number.
    const int kind = pick(6);
    const std::string name = kind == 0 ? "ninbot" + std::to_string(serial++)
                             : kind == 1 ? "dup"
                                         : "m" + std::to_string(serial++) + "@10.0." + std::to_string(pick(9)) + ".x";
    auto chans = channels(pick(4));
    for (auto& c : chans)
    {
      c.subscribed = pick(2) == 0;
      c.mute = pick(3) == 0;
      c.volume = float(pick(200)) / 100.0f;
    }
    return musician(name, chans, float(pick(200)) / 100.0f, 0.0f, pick(2) == 0);
  };
  std::vector<std::string> expanded; // raw names clicked open since the last roster

  for (int step = 0; step < 120; ++step)
  {
    SCOPED_TRACE(step);
    // An empty roster forces an insert, as the other actions need an entry. Otherwise inserts are
    // twice as likely as removals, so the roster tends to grow.
    const int action = roster.empty() ? 0 : pick(5);
    bool rosterChanged = true;
    if (action == 0 || action == 1)
      roster.insert(roster.begin() + pick((int)roster.size() + 1), newMusician());
    else if (action == 2)
      roster.erase(roster.begin() + pick((int)roster.size()));
    else if (action == 3)
    {
      // Same name and position but a new set of channels, so the musician's strip has to change in
      // place.
      auto& u = roster[(size_t)pick((int)roster.size())];
      u = musician(sorvane::rawUserName(u), channels(pick(4)));
    }
    else
    {
      // An expand click on a random parent.
      rosterChanged = false;
      std::vector<size_t> parents;
      for (size_t i = 0; i < a.remoteStrips.size(); ++i)
        if (a.remoteStrips[i]->type == ChannelStrip::Remote && a.remoteStrips[i]->childCount > 1) parents.push_back(i);
      // Nothing has changed since the last comparison, so the step can be skipped whole.
      if (parents.empty()) continue;
      const size_t at = parents[(size_t)pick((int)parents.size())];
      a.remoteStrips[at]->expandButton.onClick();
      // The position is part of the key because "dup" can occur several times. Reading the target
      // after the click is fine: channel strips are inserted behind the parent, so its index
      // holds.
      expanded.push_back(a.stripTargets()[at].userName + "#" + std::to_string(a.stripTargets()[at].position));
    }
    if (rosterChanged)
    {
      rig.roster(roster);
      // A roster collapses everything, so earlier clicks no longer count towards the expected
      // state.
      expanded.clear();
    }

    // A fresh area for the same roster, given the same clicks.
    const auto fresh = freshDump(rig.p(), roster, [&](ChannelStripArea& f) {
      // Clicks are replayed in their original order, repeats included, so a parent clicked twice
      // ends up collapsed here too.
      for (const auto& key : expanded)
        for (size_t i = 0; i < f.remoteStrips.size(); ++i)
        {
          const auto& t = f.stripTargets()[i];
          // Channel strips carry their parent's name, so the negative channel picks out the parent
          // itself.
          if (t.channel < 0 && t.userName + "#" + std::to_string(t.position) == key)
          {
            f.remoteStrips[i]->expandButton.onClick();
            // The click changes the list being walked, so the loop must not go on with it.
            break;
          }
        }
    });
    // Compared after each step and asserted, so the test stops at the first change that goes wrong
    // instead of reporting its after-effects.
    ASSERT_EQ(dumpRemote(a, rig.p()), fresh);
    EXPECT_TRUE(rig.commands().empty());
  }
}

} // namespace
