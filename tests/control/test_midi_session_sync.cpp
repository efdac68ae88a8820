// The mapper's timer carrying the slot parameters and the local solos into
// the session, run tick by tick over a roster cache written as the session
// thread writes it, with no window open.

#include <cmath>
#include <functional>

#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;
using larkspan::SetLocalChannelMonitoringCommand;
using larkspan::SetUserChannelStateCommand;
using larkspan::SetUserStateCommand;

// A user command as one line: "bob@0 v0.30 p- m-" (a dash: not set).
std::string line(const SetUserStateCommand& c)
{
  // Two decimals, so that the small error of a value's way through the parameter's 0..1 range does
  // not matter: 0.3 prints as "0.30". A field whose flag is off prints as a dash whatever value it
  // holds.
  auto f = [](bool set, float v) { return set ? juce::String(v, 2).toStdString() : std::string("-"); };
  return c.userName + "@" + std::to_string(c.userIndex) + " v" + f(c.setVolume, c.volume) + " p" + f(c.setPan, c.pan)
         + " m" + (c.setMute ? (c.mute ? "1" : "0") : "-");
}
std::string line(const SetUserChannelStateCommand& c)
{
  // A solo command must carry no other flag, or it would overwrite settings of the channel that
  // nobody changed. Any extra flag adds a suffix to the line, and the comparison fails.
  const bool onlySolo = c.setSolo && !c.setSubscribed && !c.setVolume && !c.setPan && !c.setMute && !c.setOutputChannel;
  return c.userName + "@" + std::to_string(c.userIndex) + " ch" + std::to_string(c.channelIndex) + " solo"
         + (c.solo ? "1" : "0") + (onlySolo ? "" : " +other flags");
}
std::string line(const SetLocalChannelMonitoringCommand& c)
{
  const bool onlySolo = c.setSolo && !c.setVolume && !c.setPan && !c.setMute;
  return "local" + std::to_string(c.channel) + " solo" + (c.solo ? "1" : "0") + (onlySolo ? "" : " +other flags");
}

// Every command of a tick, as lines in push order.
std::vector<std::string> tickLines(MidiRig& r)
{
  // Runs one tick and then empties the command queue, so a second call shows only what the second
  // tick sent. Commands already waiting before the call would appear as well.
  r.tick();
  std::vector<std::string> out;
  for (const auto& c : r.commands())
  {
    if (auto* u = std::get_if<SetUserStateCommand>(&c)) out.push_back(line(*u));
    else if (auto* ch = std::get_if<SetUserChannelStateCommand>(&c)) out.push_back(line(*ch));
    else if (auto* l = std::get_if<SetLocalChannelMonitoringCommand>(&c)) out.push_back(line(*l));
    else out.push_back("other command");
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(MidiSessionSync, TickByTick)
{
  const RigCase cases[] = {
    {"musicians new to us get their slot's whole state, bots get no slot",
     [](MidiRig& r) {
       // The bot is user 0 but takes no slot, so slot and user index differ: slot 0 is ann, user
       // 1, and slot 1 is bo, user 2. That is why remoteVol_1 comes out as "bo@2".
       publishRoster(r.p(), {musician("ninbot"), musician("ann", 2), musician("bo")});
       r.setPlain("remoteVol_1", 0.5f);
       r.setValue("remoteSolo_0", 1.0f);
       // A new musician's volume, pan and mute go out in one command, and solo follows per channel
       // only where it is on. Bo's is off, so he gets no solo line. Ann's two channels have the
       // indices 0 and 2.
       EXPECT_EQ(tickLines(r), (Lines{"ann@1 v1.00 p0.00 m0", "ann@1 ch0 solo1", "ann@1 ch2 solo1",
                                      "bo@2 v0.50 p0.00 m0"}));
       // What was sent is remembered, so an unchanged state sends nothing on the next tick.
       EXPECT_EQ(tickLines(r), Lines{});
       EXPECT_EQ(r.p().remoteSlotCount, 2);
       EXPECT_EQ(r.p().remoteSlotUserIndex[0], 1);
       EXPECT_EQ(r.p().remoteSlotUserName[1], "bo");
       EXPECT_EQ(r.p().remoteSlotUserIndex[2], -1);
     }},
    {"a change sends only its own field",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann")});
       // Uses up the full state that a new musician gets. Its result is ignored, so the lines
       // checked below hold changes only.
       tickLines(r);
       r.setPlain("remoteVol_0", 1.5f);
       EXPECT_EQ(tickLines(r), Lines{"ann@0 v1.50 p- m-"});
       r.setValue("remoteMute_0", 1.0f);
       EXPECT_EQ(tickLines(r), Lines{"ann@0 v- p- m1"});
       r.setPlain("remotePan_0", -0.25f);
       EXPECT_EQ(tickLines(r), Lines{"ann@0 v- p-0.25 m-"});
     }},
    {"a solo reaches every channel of the musician, only the solo set",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann", 3)});
       tickLines(r);
       r.setValue("remoteSolo_0", 1.0f);
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 ch0 solo1", "ann@0 ch2 solo1", "ann@0 ch4 solo1"}));
       r.setValue("remoteSolo_0", 0.0f);
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 ch0 solo0", "ann@0 ch2 solo0", "ann@0 ch4 solo0"}));
     }},
    {"a free slot between used ones sends nothing",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann"), musician("bo"), musician("cy")});
       tickLines(r);
       // Frees the middle slot by hand, with the index and name an unused slot has. The tick must
       // pass over it and still reach slot 2; stopping at the first free slot would lose cy's
       // change.
       r.p().remoteSlotUserIndex[1] = -1;
       r.p().remoteSlotUserName[1].clear();
       for (int s = 0; s < 3; ++s) r.setPlain("remoteVol_" + juce::String(s), 0.2f);
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 v0.20 p- m-", "cy@2 v0.20 p- m-"}));
     }},
    {"a shift with no window: the musician moving up gets the slot's values",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann"), musician("bo", 2)});
       tickLines(r);
       r.setPlain("remoteVol_0", 0.3f);
       r.setPlain("remoteVol_1", 1.7f);
       r.setValue("remoteSolo_1", 1.0f);
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 v0.30 p- m-", "bo@1 v1.70 p- m-", "bo@1 ch0 solo1", "bo@1 ch2 solo1"}));
       publishRoster(r.p(), {musician("bo", 2)});
       // What was sent is remembered by musician, not by slot. Bo last got volume 1.70 and solo on
       // from slot 1, and slot 0 holds 0.30 and solo off. Both differences go out, while pan and
       // mute agree and stay unset.
       EXPECT_EQ(tickLines(r), (Lines{"bo@0 v0.30 p- m-", "bo@0 ch0 solo0", "bo@0 ch2 solo0"}));
       EXPECT_EQ(r.p().remoteSlotUserName[0], "bo");
       EXPECT_EQ(r.p().remoteSlotUserIndex[1], -1);
       EXPECT_EQ(r.p().remoteSlotCount, 1);
     }},
    {"a name leaving and returning is new to the engine again",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann")});
       r.setPlain("remoteVol_0", 0.3f);
       tickLines(r);
       publishRoster(r.p(), {});
       // The tick with an empty roster matters: it drops ann's record, so her return below brings
       // the whole state instead of nothing.
       EXPECT_EQ(tickLines(r), Lines{});
       publishRoster(r.p(), {musician("ann")});
       EXPECT_EQ(tickLines(r), Lines{"ann@0 v0.30 p0.00 m0"});
     }},
    {"a handover: the slot passes to someone new, who gets it all even at the old values",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann")});
       tickLines(r);
       publishRoster(r.p(), {musician("cy")});
       // The slot's values have not changed since ann got them. A comparison by slot alone would
       // send nothing and leave cy without them.
       EXPECT_EQ(tickLines(r), Lines{"cy@0 v1.00 p0.00 m0"});
     }},
    {"two musicians of one name keep a record each",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("x"), musician("x")});
       r.setPlain("remoteVol_1", 0.4f);
       EXPECT_EQ(tickLines(r), (Lines{"x@0 v1.00 p0.00 m0", "x@1 v0.40 p0.00 m0"}));
       // Were one record shared by both, 1.00 and 0.40 would keep replacing each other and every
       // tick would send again.
       EXPECT_EQ(tickLines(r), Lines{});
     }},
    {"after a login everything goes out again, the local solos that are on too",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann")});
       r.setValue("localSolo_1", 1.0f);
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 v1.00 p0.00 m0", "local1 solo1"}));
       // A changed login count makes the mapper forget what it has sent. The next tick repeats the
       // state, though no parameter moved, and the one after is quiet again.
       r.p().loginCount.fetch_add(1);
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 v1.00 p0.00 m0", "local1 solo1"}));
       EXPECT_EQ(tickLines(r), Lines{});
     }},
    {"a local solo goes out with no remote slot in use",
     [](MidiRig& r) {
       r.setValue("localSolo_2", 1.0f);
       EXPECT_EQ(tickLines(r), Lines{"local2 solo1"});
       EXPECT_EQ(tickLines(r), Lines{});
       r.setValue("localSolo_2", 0.0f);
       EXPECT_EQ(tickLines(r), Lines{"local2 solo0"});
     }},
    {"a full ring delays a change until there is room; nothing is lost",
     [](MidiRig& r) {
       publishRoster(r.p(), {musician("ann", 2)});
       tickLines(r);
       // The condition does the pushing: it fills the ring with commands of another kind until one
       // is refused.
       while (r.p().commandQueue.try_push(larkspan::SessionCommand{larkspan::SyncCommand{}}))
       {
       }
       r.setPlain("remoteVol_0", 0.6f);
       r.setValue("remoteSolo_0", 1.0f);
       r.setValue("localSolo_3", 1.0f);
       // Both ticks find no room. A value may be remembered as sent only once its push has
       // succeeded; otherwise the tick after the drain would see no difference and the change
       // would be lost.
       r.tick();
       r.tick();
       // Takes out the fillers and discards them, so the lines compared next come from the
       // following tick alone.
       r.commands(); // the session thread catches up
       EXPECT_EQ(tickLines(r), (Lines{"ann@0 v0.60 p- m-", "ann@0 ch0 solo1", "ann@0 ch2 solo1", "local3 solo1"}));
       EXPECT_EQ(tickLines(r), Lines{});
     }},
  };

  runRigCases(cases);
}

TEST(MidiSessionSync, MetronomePanGoesStraightToTheEngine)
{
  MidiRig rig;
  rig.setPlain("metroPan", -0.5f);
  rig.tick();
  EXPECT_FLOAT_EQ(rig.p().njClient->m_metro_pan, -0.5f);
  // Someone else moved the engine's pan: a reading within the threshold of
  // the last one stored does not move it back.
  rig.p().njClient->m_metro_pan = 0.75f;
  rig.tick();
  EXPECT_FLOAT_EQ(rig.p().njClient->m_metro_pan, 0.75f);
  // Far enough from the last stored value, -0.5, to pass the threshold, so the pan reaches the
  // engine again.
  rig.setPlain("metroPan", 0.25f);
  rig.tick();
  EXPECT_FLOAT_EQ(rig.p().njClient->m_metro_pan, 0.25f);
  // The pan is written to the engine object directly, so none of the three ticks may have queued a
  // command.
  EXPECT_TRUE(rig.commands().empty());
}

} // namespace
