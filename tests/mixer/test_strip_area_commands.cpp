// What the remote strips' controls send: channel commands looked up by raw
// name at use (after others left, before and after the area saw it), the
// solos and receive toggles of main strips, the strips past the sixteenth
// musician, duplicates, departed musicians and a full ring.

#include <gtest/gtest.h>

#include "strip_area_rig.h"

using namespace sorvane_test;
using larkspan::SetUserChannelStateCommand;
using larkspan::SetUserStateCommand;

namespace
{

Chan chan(const char* name, int index)
{
  Chan c;
  c.name = name;
  c.index = index;
  return c;
}

const std::string kAlice = "alice@1.2.3.x";
const std::string kBob = "bob\xe4\xb8@5.6.7.x"; // cut mid-character: sent as these bytes
const std::string kCarol = "carol";
const std::string kDave = "dave@9.9.9.x";

std::vector<NJClient::RemoteUserInfo> room()
{
  return {musician(kAlice, {chan("gtr", 0), chan("vox", 3)}), musician("ninbot"),
          musician(kBob, {chan("bass", 1)}), musician(kCarol),
          musician(kDave, {chan("kick", 0), chan("snare", 4), chan("hat", 7)})};
}
std::vector<NJClient::RemoteUserInfo> roomWithoutAlice()
{
  auto r = room();
  r.erase(r.begin());
  return r;
}

void flip(juce::Button& b) { b.setToggleState(!b.getToggleState(), juce::sendNotificationSync); }

// One channel command with exactly the field named set, the rest at rest.
void expectChannelCommand(const SetUserChannelStateCommand& c, int user, int channel, const std::string& name,
                          const char* field)
{
  EXPECT_EQ(c.userIndex, user);
  EXPECT_EQ(c.channelIndex, channel);
  EXPECT_EQ(c.userName, name);
  const std::string f = field;
  EXPECT_EQ(c.setSubscribed, f == "subscribe");
  EXPECT_EQ(c.setVolume, f == "volume");
  EXPECT_EQ(c.setPan, f == "pan");
  EXPECT_EQ(c.setMute, f == "mute");
  EXPECT_EQ(c.setSolo, f == "solo");
  EXPECT_FALSE(c.setOutputChannel);
  EXPECT_TRUE(f == "subscribe" || !c.subscribed);
  EXPECT_TRUE(f == "volume" || c.volume == 1.0f);
  EXPECT_TRUE(f == "pan" || c.pan == 0.0f);
  EXPECT_TRUE(f == "mute" || !c.mute);
  EXPECT_TRUE(f == "solo" || !c.solo);
  EXPECT_EQ(c.outputChannel, 0);
}

struct ControlCase
{
  const char* name;
  std::string user;
  int channelIndex; // -1: the main strip
  std::function<void(ChannelStrip&)> use;
  const char* field;
  int engineChannel;
};

TEST(StripAreaCommands, ChannelControlsReachTheirMusicianAfterAnotherLeft)
{
  const ControlCase cases[] = {
    {"channel receive", kDave, 4, [](ChannelStrip& s) { flip(s.toggleButton); }, "subscribe", 4},
    {"channel volume", kDave, 7, [](ChannelStrip& s) { s.setVolume(0.5f); }, "volume", 7},
    {"channel pan", kDave, 0, [](ChannelStrip& s) { s.panSlider.setValue(-0.3, juce::sendNotificationSync); }, "pan", 0},
    {"channel mute", kDave, 4, [](ChannelStrip& s) { flip(s.muteButton); }, "mute", 4},
    {"channel solo", kDave, 7, [](ChannelStrip& s) { flip(s.soloButton); }, "solo", 7},
    {"one-channel receive", kBob, -1, [](ChannelStrip& s) { flip(s.toggleButton); }, "subscribe", 1},
  };
  // The area as built before alice left, and rebuilt after.
  for (const bool refreshed : {false, true})
    for (const auto& c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + (refreshed ? " (refreshed)" : " (not yet refreshed)"));
      AreaRig rig;
      auto& a = rig.area();
      rig.roster(room());
      expandAll(a);
      publishRoster(rig.p(), roomWithoutAlice());
      if (refreshed)
      {
        a.refreshFromUsers(roomWithoutAlice());
        expandAll(a);
      }
      rig.commands();
      c.use(stripOf(a, c.user, c.channelIndex));
      const auto sent = only<SetUserChannelStateCommand>(rig.commands());
      ASSERT_EQ(sent.size(), 1u);
      const int position = c.user == kDave ? 3 : 1; // in the roster without alice
      expectChannelCommand(sent[0], position, c.engineChannel, c.user, c.field);
    }
}

TEST(StripAreaCommands, ADepartedMusiciansControlsSendNothing)
{
  AreaRig rig;
  auto& a = rig.area();
  rig.roster(room());
  expandAll(a);
  publishRoster(rig.p(), roomWithoutAlice()); // the area has not seen it yet
  rig.commands();
  for (int channel : {-1, 0, 3})
  {
    ChannelStrip& s = stripOf(a, kAlice, channel);
    flip(s.toggleButton);
    flip(s.muteButton);
    flip(s.soloButton);
    s.setVolume(0.2f);
    s.panSlider.setValue(0.7, juce::sendNotificationSync);
  }
  for (const auto& c : rig.commands())
  {
    EXPECT_FALSE(std::holds_alternative<SetUserChannelStateCommand>(c));
    EXPECT_FALSE(std::holds_alternative<SetUserStateCommand>(c));
  }
  EXPECT_EQ(rig.p().mixerCommandsDropped.load(), 0u);
}

TEST(StripAreaCommands, MainStripsSetTheirSlotAndSoloOrReceiveTheirChannels)
{
  AreaRig rig;
  auto& a = rig.area();
  rig.roster(room());
  publishRoster(rig.p(), roomWithoutAlice());
  rig.commands();
  // Slots: alice 0, bob 1, carol 2, dave 3.

  // Volume, pan and mute of a slotted main strip move only the slot's
  // parameters (the MIDI mapper carries them to the engine).
  ChannelStrip& bob = stripOf(a, kBob);
  bob.setVolume(0.5f);
  bob.panSlider.setValue(0.4, juce::sendNotificationSync);
  flip(bob.muteButton);
  EXPECT_TRUE(rig.commands().empty());
  EXPECT_FLOAT_EQ(rig.param("remoteVol_1").convertFrom0to1(rig.param("remoteVol_1").getValue()), 0.5f);
  EXPECT_NEAR(rig.param("remotePan_1").convertFrom0to1(rig.param("remotePan_1").getValue()), 0.4f, 1e-6);
  EXPECT_GE(rig.param("remoteMute_1").getValue(), 0.5f);

  // One channel: its solo sets the slot's solo and solos that channel.
  flip(bob.soloButton);
  EXPECT_GE(rig.param("remoteSolo_1").getValue(), 0.5f);
  auto sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 1u);
  expectChannelCommand(sent[0], 1, 1, kBob, "solo");
  EXPECT_TRUE(sent[0].solo);

  // Several channels: solo and receive act on all of them.
  ChannelStrip& dave = stripOf(a, kDave);
  flip(dave.soloButton);
  EXPECT_GE(rig.param("remoteSolo_3").getValue(), 0.5f);
  sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 3u);
  const int daveChannels[] = {0, 4, 7};
  for (size_t i = 0; i < 3; ++i)
  {
    expectChannelCommand(sent[i], 3, daveChannels[i], kDave, "solo");
    EXPECT_TRUE(sent[i].solo);
  }
  flip(dave.toggleButton);
  sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
  {
    expectChannelCommand(sent[i], 3, daveChannels[i], kDave, "subscribe");
    EXPECT_FALSE(sent[i].subscribed);
  }

  // A solo set from outside (host, OSC, MIDI) solos the channels as well.
  rig.param("remoteSolo_3").setValueNotifyingHost(0.0f);
  sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].solo);
  EXPECT_FALSE(dave.soloButton.getToggleState());

  // Without channels: receive and solo reach no channel.
  ChannelStrip& carol = stripOf(a, kCarol);
  flip(carol.toggleButton);
  flip(carol.soloButton);
  EXPECT_TRUE(only<SetUserChannelStateCommand>(rig.commands()).empty());
  EXPECT_GE(rig.param("remoteSolo_2").getValue(), 0.5f); // its slot's solo still follows the button
}

TEST(StripAreaCommands, StripsWithoutASlotSendNamedUserCommands)
{
  AreaRig rig;
  auto& a = rig.area();
  std::vector<NJClient::RemoteUserInfo> roster;
  for (int i = 0; i < 18; ++i)
    roster.push_back(musician("m" + std::to_string(i), {chan("c", 2)}));
  rig.roster(roster);
  roster.erase(roster.begin());
  publishRoster(rig.p(), roster); // m0 left; the area still shows it
  rig.commands();

  ChannelStrip& s = *a.remoteStrips[17]; // m17, now at position 16
  s.setVolume(1.5f);
  s.panSlider.setValue(0.25, juce::sendNotificationSync);
  flip(s.muteButton);
  const auto sent = only<SetUserStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& c : sent)
  {
    EXPECT_EQ(c.userIndex, 16);
    EXPECT_EQ(c.userName, "m17");
  }
  EXPECT_TRUE(sent[0].setVolume && !sent[0].setPan && !sent[0].setMute);
  EXPECT_FLOAT_EQ(sent[0].volume, 1.5f);
  EXPECT_TRUE(sent[1].setPan && !sent[1].setVolume);
  EXPECT_FLOAT_EQ(sent[1].pan, 0.25f);
  EXPECT_TRUE(sent[2].setMute && sent[2].mute);

  // Its solo reaches the channel without any parameter.
  flip(s.soloButton);
  const auto solo = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(solo.size(), 1u);
  expectChannelCommand(solo[0], 16, 2, "m17", "solo");

  // The departed m0's strip sends nothing.
  a.remoteStrips[0]->setVolume(0.1f);
  EXPECT_TRUE(rig.commands().empty());
}

TEST(StripAreaCommands, DuplicateNamesAimAtThePositionTheStripWasBuiltFor)
{
  AreaRig rig;
  auto& a = rig.area();
  const auto dup = [](int index) { return musician("dup", {chan("c", index)}); };
  rig.roster({dup(1), dup(2)});
  rig.commands();
  flip(a.remoteStrips[1]->toggleButton);
  flip(a.remoteStrips[0]->toggleButton);
  auto sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].userIndex, 1);
  EXPECT_EQ(sent[0].channelIndex, 2);
  EXPECT_EQ(sent[1].userIndex, 0);
  EXPECT_EQ(sent[1].channelIndex, 1);

  // The first one left: the name is no longer at position 1, so the
  // second strip finds the one that is left.
  publishRoster(rig.p(), {dup(2)});
  flip(a.remoteStrips[1]->toggleButton);
  sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].userIndex, 0);
  EXPECT_EQ(sent[0].channelIndex, 2);

  // A user of that name without such a channel does not end the search:
  // the first strip's channel is found with the later "dup".
  publishRoster(rig.p(), {musician("dup", {chan("x", 1)}), dup(2)});
  flip(a.remoteStrips[0]->soloButton);
  sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].userIndex, 1);
  EXPECT_EQ(sent[0].channelIndex, 2);
}

TEST(StripAreaCommands, ChannelsOfOneNameAreToldApartByTheirIndex)
{
  AreaRig rig;
  auto& a = rig.area();
  rig.roster({musician("twins", {chan("same", 2), chan("same", 5)})});
  expandAll(a);
  rig.commands();
  flip(stripOf(a, "twins", 5).muteButton);
  flip(stripOf(a, "twins", 2).muteButton);
  auto sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].channelIndex, 5);
  EXPECT_EQ(sent[1].channelIndex, 2);
  // Index 5 renamed: the strip falls back to the first channel of its name.
  publishRoster(rig.p(), {musician("twins", {chan("same", 2), chan("other", 5)})});
  flip(stripOf(a, "twins", 5).muteButton);
  sent = only<SetUserChannelStateCommand>(rig.commands());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channelIndex, 2);
}

TEST(StripAreaCommands, AFullRingCountsWhatItDropsAndNothingComesBackLater)
{
  AreaRig rig;
  auto& a = rig.area();
  rig.roster(room());
  expandAll(a);
  rig.commands();
  while (rig.p().commandQueue.try_push(larkspan::SessionCommand{larkspan::SyncCommand{}}))
  {
  }
  ChannelStrip& kick = stripOf(a, kDave, 0);
  flip(kick.muteButton);
  flip(stripOf(a, kDave).soloButton); // three channel commands
  EXPECT_EQ(rig.p().mixerCommandsDropped.load(), 4u);
  EXPECT_TRUE(kick.muteButton.getToggleState()); // the control keeps what the user set
  rig.commands();
  for (int i = 0; i < 3; ++i)
    a.timerCallback();
  EXPECT_TRUE(rig.commands().empty()); // never retried
}

} // namespace
