// Host gestures of the area's drags: a slot's fader, a slot's pan and the
// master fader, dragged while musicians join and leave, while the dragged
// musician leaves, while the view changes and while the window closes.
// Every begin gets one end, and the drag stays on the parameter it began on.

#include <gtest/gtest.h>

#include "strip_area_rig.h"

using namespace sorvane_test;

namespace
{

std::vector<NJClient::RemoteUserInfo> band(std::vector<std::string> names)
{
  std::vector<NJClient::RemoteUserInfo> r;
  for (const auto& n : names)
    r.push_back(musician(n, channels(1)));
  return r;
}

enum class Control
{
  SlotFader,
  SlotPan,
  MasterFader
};

struct Drag
{
  juce::Component* target = nullptr;
  void press(juce::Point<int> at) { target->mouseDown(mouseAt(*target, at, kLeft)); }
  void move(juce::Point<int> at) { target->mouseDrag(mouseAt(*target, at, kLeft)); }
  void release(juce::Point<int> at) { target->mouseUp(mouseAt(*target, at, kLeft)); }
};

TEST(StripAreaGestures, EveryBeginEndsOnceAndTheDragStaysOnItsParameter)
{
  struct Event
  {
    const char* name;
    std::function<void(AreaRig&)> during; // while the control is held
    bool closes;                          // the window goes before the release
  };
  const Event events[] = {
    {"a musician joins in front", [](AreaRig& r) { r.roster(band({"new", "a", "b", "c"})); }, false},
    {"a musician above leaves", [](AreaRig& r) { r.roster(band({"b", "c"})); }, false},
    {"the dragged musician leaves", [](AreaRig& r) { r.roster(band({"a", "b"})); }, false},
    {"joins and leaves, then the dragged one leaves",
     [](AreaRig& r) {
       r.roster(band({"a", "x", "b", "c"}));
       r.roster(band({"x", "c"}));
       r.roster(band({"x"}));
     },
     false},
    {"the view changes to the lobby",
     [](AreaRig& r) {
       r.area().connected = false;
       r.area().updateVisibility();
     },
     false},
    {"the window closes", [](AreaRig&) {}, true},
    {"a musician leaves, then the window closes", [](AreaRig& r) { r.roster(band({"b", "c"})); }, true},
  };
  const Control controls[] = {Control::SlotFader, Control::SlotPan, Control::MasterFader};

  for (const Control control : controls)
    for (const auto& ev : events)
    {
      SCOPED_TRACE(std::string(ev.name) + " / control " + std::to_string(int(control)));
      AreaRig rig;
      rig.area().setConnectedState();
      rig.roster(band({"a", "b", "c"}));
      GestureTally tally(rig.p());

      ChannelStrip& c = *rig.area().remoteStrips[2]; // "c", slot 2
      Drag drag;
      juce::RangedAudioParameter* dragged = nullptr;
      juce::Point<int> from, to;
      switch (control)
      {
        case Control::SlotFader:
          drag.target = &c.fader;
          dragged = &rig.param("remoteVol_2");
          from = {30, 40};
          to = {30, 120};
          break;
        case Control::SlotPan:
          drag.target = &c.panSlider;
          dragged = &rig.param("remotePan_2");
          from = {20, 5};
          to = {80, 5};
          break;
        case Control::MasterFader:
          drag.target = &rig.area().masterStrip.fader;
          dragged = &rig.param("masterVol");
          from = {30, 40};
          to = {30, 120};
          break;
      }
      const int index = dragged->getParameterIndex();

      drag.press(from);
      drag.move((from + to) / 2);
      ev.during(rig);
      if (control != Control::MasterFader)
      {
        // The strip in the hand is still there, still the same musician's.
        EXPECT_EQ(rig.area().remoteStrips.size(), 3u);
        EXPECT_EQ(rig.area().remoteStrips[2].get(), &c);
        EXPECT_EQ(c.nameLabel.getText(), "c");
      }
      if (ev.closes)
      {
        rig.closeArea();
      }
      else
      {
        drag.move(to);
        drag.release(to);
        rig.area().timerCallback(); // a waiting roster is applied now
        EXPECT_FALSE(rig.area().hasPendingRoster());
      }

      EXPECT_EQ(tally.begins[index], 1);
      EXPECT_EQ(tally.ends[index], 1);
      EXPECT_GE(tally.changes[index], 1);
      for (const auto& [i, n] : tally.begins)
        EXPECT_EQ(tally.ends[i], n) << "parameter " << i;
      for (const auto& [i, n] : tally.changes)
        if (i != index) ADD_FAILURE() << "the drag changed parameter " << i;
    }
}

} // namespace

namespace
{

// The MIDI mapper carries a slot's parameters to its musician. While the
// area holds a roster back for a drag, the mapper leaves the slot table as
// the held strips were built, so the dragged slot's value still reaches
// the dragged musician (found by name where the roster now has him).
TEST(StripAreaGestures, AHeldDragReachesItsMusicianThroughTheMapper)
{
  AreaRig rig;
  auto& p = rig.p();
  ASSERT_NE(p.midiMapper, nullptr);
  rig.roster(band({"a", "b", "c"}));
  p.midiMapper->timerCallback();
  rig.commands();

  ChannelStrip& c = *rig.area().remoteStrips[2];
  c.fader.mouseDown(mouseAt(c.fader, {30, 40}, kLeft));
  c.fader.mouseDrag(mouseAt(c.fader, {30, 90}, kLeft));
  auto& slot2 = rig.param("remoteVol_2");
  const float dragged = slot2.convertFrom0to1(slot2.getValue());
  ASSERT_NE(dragged, 1.0f);
  rig.roster(band({"b", "c"})); // a leaves mid-drag: held back
  ASSERT_TRUE(p.remoteSlotsHeld);
  p.midiMapper->timerCallback();

  bool reachedC = false;
  for (const auto& cmd : only<larkspan::SetUserStateCommand>(rig.commands()))
  {
    EXPECT_NE(cmd.userName, "a"); // gone: nothing for him
    if (cmd.userName == "c" && cmd.setVolume)
    {
      EXPECT_EQ(cmd.userIndex, 1);
      EXPECT_FLOAT_EQ(cmd.volume, dragged);
      reachedC = true;
    }
    EXPECT_FALSE(cmd.userName == "b" && cmd.setVolume && cmd.volume == dragged);
  }
  EXPECT_TRUE(reachedC);

  c.fader.mouseUp(mouseAt(c.fader, {30, 90}, kLeft));
  rig.area().timerCallback();
  EXPECT_FALSE(p.remoteSlotsHeld);
  EXPECT_EQ(sorvane::loadRemoteSlots(p), sorvane::computeRemoteSlots(band({"b", "c"})));
}

} // namespace
