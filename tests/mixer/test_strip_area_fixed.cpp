// The fixed strips: the local channel, the master and the metronome row.
// What opening the window sends and writes, what outside parameter changes
// reach, the transmit toggle, the master binding, pop-up clicks and the
// side columns at every width.

#include <gtest/gtest.h>

#include <thread>

#include "strip_area_rig.h"

using namespace sorvane_test;
using larkspan::SetLocalChannelInfoCommand;
using larkspan::SetLocalChannelMonitoringCommand;

namespace
{

// Takes a value in the parameter's own range and maps it to 0..1 first, because
// setValueNotifyingHost accepts only the normalised form. On/off parameters skip this helper in
// the tests: their 0 and 1 are already normalised.
void setPlain(juce::RangedAudioParameter& p, float value) { p.setValueNotifyingHost(p.convertTo0to1(value)); }
// The way back: getValue returns 0..1, so tests that compare volumes or pans as the user sees them
// read through here.
float plain(juce::RangedAudioParameter& p) { return p.convertFrom0to1(p.getValue()); }

// Surrounding white space is cut from the name before it is put in brackets. A name that is empty
// or nothing but blanks leaves the bare label, without an empty pair of brackets.
TEST(StripAreaFixed, LocalNameFromTheUserName)
{
  AreaRig rig;
  struct Row
  {
    const char* name;
    const char* shown;
  };
  // The rows run on one area, so each also shows that a new name replaces the label of the row
  // before instead of adding to it.
  const Row rows[] = {{"", "我"}, {"   ", "我"}, {" carol\t", "(carol) 我"}, {"李雷", "(李雷) 我"}};
  for (const auto& r : rows)
  {
    rig.area().setLocalUsername(u8(r.name));
    EXPECT_EQ(rig.area().localStrip.nameLabel.getText(), u8(r.shown)) << r.name;
  }
  // Here the name is stored before the window opens and setLocalUsername is never called by the
  // test, so the label must come from what the area reads while it is built.
  rig.p().lastUsername = " dora ";
  EXPECT_EQ(rig.openArea().localStrip.nameLabel.getText(), u8("(dora) 我"));
}

// Each row sets the parameters with no window open, then opens one. Only values away from their
// defaults (volume 1, pan 0, mute and solo off) may produce a command, one per value, and the
// parameters themselves must stay untouched.
TEST(StripAreaFixed, OpeningSendsTheLocalChannelsStateAndWritesNoParameter)
{
  struct Row
  {
    const char* name;
    float volume, pan;
    bool mute, solo;
    std::vector<SetLocalChannelMonitoringCommand> sent;
  };
  // Builds an expected command for channel 0. A field whose set flag is false still carries its
  // resting value, volume 1, pan 0 or false, and the comparison below checks those too.
  const auto cmd = [](bool sv, float v, bool sp, float p, bool sm, bool m, bool ss, bool s) {
    return SetLocalChannelMonitoringCommand{0, sv, v, sp, p, sm, m, ss, s};
  };
  const Row rows[] = {
    {"defaults send nothing", 1.0f, 0.0f, false, false, {}},
    {"pan and mute", 1.0f, -0.5f, true, false,
     {cmd(false, 1, true, -0.5f, false, false, false, false), cmd(false, 1, false, 0, true, true, false, false)}},
    {"a restored volume reaches the monitor", 0.5f, 0.0f, false, false,
     {cmd(true, 0.5f, false, 0, false, false, false, false)}},
    {"solo", 1.0f, 0.0f, false, true, {cmd(false, 1, false, 0, false, false, true, true)}},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.name);
    AreaRig rig(false);
    setPlain(rig.param("localVol_0"), r.volume);
    setPlain(rig.param("localPan_0"), r.pan);
    rig.param("localMute_0").setValueNotifyingHost(r.mute ? 1.0f : 0.0f);
    rig.param("localSolo_0").setValueNotifyingHost(r.solo ? 1.0f : 0.0f);
    // A master value away from its default in every row: a binding that pushed the fader's initial
    // value into the parameter would then show up as a change.
    setPlain(rig.param("masterVol"), 1.7f);
    // Attached after the set-up writes and before openArea, so the tally counts only what opening
    // the window does.
    GestureTally host(rig.p());
    auto& a = rig.openArea();
    EXPECT_EQ(host.total(host.changes), 0); // opening the window writes nothing (the master either)
    EXPECT_EQ(host.total(host.begins), 0);
    EXPECT_FLOAT_EQ(a.masterStrip.fader.value, 1.7f);
    EXPECT_FLOAT_EQ(a.localStrip.fader.value, r.volume);

    auto sent = only<SetLocalChannelMonitoringCommand>(rig.commands());
    // The order of the bindings is volume, pan, mute, solo.
    std::sort(sent.begin(), sent.end(), [](const auto& x, const auto& y) {
      // Greater-than on the flags puts true before false: pan (0,1,0) comes before mute (0,0,1),
      // and solo, with none of the three set, goes last. The rows list their commands in that
      // order, so the comparison doesn't depend on the order of arrival.
      return std::make_tuple(x.setVolume, x.setPan, x.setMute) > std::make_tuple(y.setVolume, y.setPan, y.setMute);
    });
    // Must stop the test on a mismatch, since the loop indexes r.sent by the position in sent.
    ASSERT_EQ(sent.size(), r.sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
    {
      const auto& got = sent[i];
      const auto& want = r.sent[i];
      EXPECT_EQ(got.channel, 0);
      EXPECT_EQ(got.setVolume, want.setVolume);
      EXPECT_FLOAT_EQ(got.volume, want.volume);
      EXPECT_EQ(got.setPan, want.setPan);
      EXPECT_FLOAT_EQ(got.pan, want.pan);
      EXPECT_EQ(got.setMute, want.setMute);
      EXPECT_EQ(got.mute, want.mute);
      EXPECT_EQ(got.setSolo, want.setSolo);
      EXPECT_EQ(got.solo, want.solo);
    }
  }
}

// The rows share one area and depend on their order. The repeated volume sends nothing only
// because the row before already set 0.25, and the change from another thread needs a value other
// than 0.25 to count as a change.
TEST(StripAreaFixed, OutsideChangesReachTheEngineOnceOrOnlyMoveTheirControl)
{
  AreaRig rig;
  auto& a = rig.area();
  // Takes out what opening the window queued, so that the first row sees only its own command.
  rig.commands();
  struct Row
  {
    const char* name;
    std::function<void()> change;
    // Tested as a bool below: an empty function means the ring must hold nothing at all, not
    // merely no monitoring command.
    std::function<bool(const SetLocalChannelMonitoringCommand&)> expected; // null: no command
    std::function<bool()> shown;
  };
  auto& vol = rig.param("localVol_0");
  const Row rows[] = {
    {"local volume", [&] { setPlain(vol, 0.25f); },
     [](const SetLocalChannelMonitoringCommand& c) { return c.setVolume && c.volume == 0.25f && !c.setPan; },
     [&] { return a.localStrip.fader.value == 0.25f; }},
    {"the same volume again", [&] { setPlain(vol, 0.25f); }, nullptr, [&] { return a.localStrip.fader.value == 0.25f; }},
    {"local pan", [&] { setPlain(rig.param("localPan_0"), 0.5f); },
     [](const SetLocalChannelMonitoringCommand& c) { return c.setPan && c.pan == 0.5f && !c.setVolume; },
     [&] { return a.localStrip.panSlider.getValue() == 0.5; }},
    {"local solo", [&] { rig.param("localSolo_0").setValueNotifyingHost(1.0f); },
     [](const SetLocalChannelMonitoringCommand& c) { return c.setSolo && c.solo; },
     [&] { return a.localStrip.soloButton.getToggleState(); }},
    {"local mute", [&] { rig.param("localMute_0").setValueNotifyingHost(1.0f); },
     [](const SetLocalChannelMonitoringCommand& c) { return c.setMute && c.mute; },
     [&] { return a.localStrip.muteButton.getToggleState(); }},
    {"master volume", [&] { setPlain(rig.param("masterVol"), 0.4f); }, nullptr,
     [&] { return std::abs(a.masterStrip.fader.value - 0.4f) < 1e-6f; }},
    {"metronome volume", [&] { setPlain(rig.param("metroVol"), 1.2f); }, nullptr,
     [&] { return std::abs(a.metronomeSlider.getValue() - 1.2) < 1e-6; }},
    {"metronome mute", [&] { rig.param("metroMute").setValueNotifyingHost(1.0f); }, nullptr,
     [&] { return a.metronomeMuteButton.getToggleState(); }},
    {"local volume from another thread", [&] { std::thread([&] { setPlain(vol, 1.5f); }).join(); pumpMessages(); },
     [](const SetLocalChannelMonitoringCommand& c) { return c.setVolume && c.volume == 1.5f; },
     [&] { return a.localStrip.fader.value == 1.5f; }},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.name);
    // Remembered per row because the master row changes it for good; later rows are compared with
    // the new value.
    const float masterBefore = rig.param("masterVol").getValue();
    r.change();
    EXPECT_TRUE(r.shown());
    const auto sent = rig.commands();
    if (!r.expected)
    {
      EXPECT_TRUE(sent.empty());
    }
    else
    {
      // Counts commands of every type, so a second command of another kind fails here as well.
      ASSERT_EQ(sent.size(), 1u);
      const auto* c = std::get_if<SetLocalChannelMonitoringCommand>(&sent[0]);
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(r.expected(*c));
    }
    if (std::string(r.name) != "master volume")
    {
      EXPECT_EQ(rig.param("masterVol").getValue(), masterBefore);
    }
  }
}

TEST(StripAreaFixed, FaderDragsAndTheTransmitToggle)
{
  AreaRig rig;
  auto& a = rig.area();
  rig.commands();

  // The local fader: one command per step, none from its own hook.
  HostListener localHost(rig.p(), rig.param("localVol_0"));
  // The press, the move and the release together must form one host gesture, however many value
  // changes fall between them.
  a.localStrip.fader.mouseDown(mouseAt(a.localStrip.fader, {30, 60}, kLeft));
  a.localStrip.fader.mouseDrag(mouseAt(a.localStrip.fader, {30, 90}, kLeft));
  a.localStrip.fader.mouseUp(mouseAt(a.localStrip.fader, {30, 90}, kLeft));
  EXPECT_EQ(localHost.begins.load(), 1);
  EXPECT_EQ(localHost.ends.load(), 1);
  const auto sent = only<SetLocalChannelMonitoringCommand>(rig.commands());
  ASSERT_FALSE(sent.empty());
  // Compared with the number of host changes rather than a fixed count, so it holds whether or not
  // the press alone already moves the value.
  EXPECT_EQ((int)sent.size(), localHost.changes.load());
  EXPECT_FLOAT_EQ(sent.back().volume, plain(rig.param("localVol_0")));

  // The master fader writes masterVol through its range, as a gesture.
  HostListener masterHost(rig.p(), rig.param("masterVol"));
  a.masterStrip.fader.mouseDown(mouseAt(a.masterStrip.fader, {30, 60}, kLeft));
  a.masterStrip.fader.mouseDrag(mouseAt(a.masterStrip.fader, {30, 0}, kLeft)); // above the top: 2.0
  a.masterStrip.fader.mouseUp(mouseAt(a.masterStrip.fader, {30, 0}, kLeft));
  // The drag ends at the top of the fader: plain 2.0 is normalised 1.0. Checking both forms shows
  // that the value went through the parameter's range.
  EXPECT_FLOAT_EQ(rig.param("masterVol").getValue(), 1.0f);
  EXPECT_FLOAT_EQ(plain(rig.param("masterVol")), 2.0f);
  EXPECT_EQ(masterHost.begins.load(), 1);
  EXPECT_EQ(masterHost.ends.load(), 1);
  EXPECT_TRUE(rig.commands().empty());

  // Transmit off then on; the flag keeps the last value with a full ring.
  auto& tx = a.localStrip.toggleButton;
  // The toggle starts switched on, so off comes first: setting a button to the state it already
  // has notifies nobody, and only one command would follow.
  tx.setToggleState(false, juce::sendNotificationSync);
  tx.setToggleState(true, juce::sendNotificationSync);
  const auto info = only<SetLocalChannelInfoCommand>(rig.commands());
  ASSERT_EQ(info.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
  {
    EXPECT_EQ(info[i].channel, 0);
    // A transmit change leaves the other channel settings alone: the name stays empty and the
    // bitrate and source flags stay unset.
    EXPECT_TRUE(info[i].name.empty());
    EXPECT_TRUE(info[i].setBroadcast);
    EXPECT_EQ(info[i].broadcast, i == 1);
    EXPECT_FALSE(info[i].setBitrate || info[i].setSourceChannel);
  }
  // Pushes until the ring refuses, which leaves no room for the next command.
  while (rig.p().commandQueue.try_push(larkspan::SessionCommand{larkspan::SyncCommand{}}))
  {
  }
  // The command is dropped and counted, but the stored flag and the button text must still follow
  // the click.
  tx.setToggleState(false, juce::sendNotificationSync);
  EXPECT_FALSE(rig.p().localChTx[0].load());
  EXPECT_EQ(rig.p().mixerCommandsDropped.load(), 1u);
  EXPECT_EQ(tx.getButtonText(), u8("已静音"));

  // A new window shows the stored flag.
  rig.commands();
  // Read through rig, because a and tx were bound to the area that was open before this call.
  EXPECT_FALSE(rig.openArea().localStrip.toggleButton.getToggleState());
  EXPECT_EQ(rig.area().localStrip.toggleButton.getButtonText(), u8("已静音"));
}

TEST(StripAreaFixed, MetronomeRowIsBoundAndDragsPair)
{
  AreaRig rig;
  auto& a = rig.area();
  EXPECT_EQ(a.metronomeSlider.getName(), "MetroSlider");
  EXPECT_EQ(a.metronomeSlider.getTooltip(), u8("节拍器音量"));
  EXPECT_EQ(a.metronomeMuteButton.getTooltip(), u8("节拍器静音"));
  EXPECT_EQ(a.metronomeLabel.getText(), u8("节拍器"));
  EXPECT_DOUBLE_EQ(a.metronomeSlider.getValue(), 0.5); // metroVol's default
  HostListener host(rig.p(), rig.param("metroVol"));
  auto& s = a.metronomeSlider;
  // Drags from near the left end to near the right. The exact value depends on the slider's width
  // in pixels, so the test asks only for more than 1.5, well above the default 0.5.
  s.mouseDown(mouseAt(s, {2, 10}, kLeft));
  s.mouseDrag(mouseAt(s, {s.getWidth() - 2, 10}, kLeft));
  s.mouseUp(mouseAt(s, {s.getWidth() - 2, 10}, kLeft));
  EXPECT_GT(plain(rig.param("metroVol")), 1.5f);
  EXPECT_EQ(host.begins.load(), 1);
  EXPECT_EQ(host.ends.load(), 1);
  a.metronomeMuteButton.setToggleState(true, juce::sendNotificationSync);
  EXPECT_GE(rig.param("metroMute").getValue(), 0.5f);
}

TEST(StripAreaFixed, PopupClicksOnTheBackgroundGoToTheParent)
{
  AreaRig rig;
  // Stands in for the component that holds the area; it counts the presses that reach it and keeps
  // the position of the last one.
  struct Parent : juce::Component
  {
    void mouseDown(const juce::MouseEvent& e) override
    {
      ++downs;
      at = e.getPosition();
    }
    int downs = 0;
    juce::Point<int> at;
  } parent;
  auto& a = rig.area();
  parent.setSize(1000, 600);
  parent.addAndMakeVisible(a);
  a.setTopLeftPosition(10, 50);
  // A plain left click on the background must stay with the area.
  a.mouseDown(mouseAt(a, {400, 200}, kLeft));
  EXPECT_EQ(parent.downs, 0);
  a.mouseDown(mouseAt(a, {400, 200}, kRight));
  a.mouseDown(mouseAt(a, {400, 200}, kCtrlLeft));
  EXPECT_EQ(parent.downs, 2);
  // The position arrives in the parent's coordinates: the area sits at (10, 50), so (400, 200)
  // becomes (410, 250).
  EXPECT_EQ(parent.at, juce::Point<int>(410, 250));
  // parent is destroyed before rig, whose area lives on, so the area is detached first.
  parent.removeChildComponent(&a);
}

// One area is resized through all the rows, from wide to nothing, so each layout must follow from
// the current size alone and no width may turn negative.
TEST(StripAreaFixed, SideColumnsAtEveryWidth)
{
  AreaRig rig;
  auto& a = rig.area();
  using R = juce::Rectangle<int>;
  struct Row
  {
    int W, H;
    R local, master, label, mute, slider;
  };
  // At 852 x 454 the master is 116 wide and ends 6 from the right: 852 - 6 - 116 = 730. The
  // metronome row is inset by 8, giving x 738 and width 100; the mute button takes the last 22,
  // and the slider gets 100 - 22 - 4 = 74. At 200 the master can't move left of 136, which is 6 +
  // 118 + 12, so it shrinks to 200 - 6 - 136 = 58. At 130 nothing is left and its width is 0,
  // while the row's parts keep their heights of 14 and 20.
  const Row rows[] = {
    {852, 454, {6, 32, 118, 416}, {730, 32, 116, 416}, {738, 404, 100, 14}, {816, 420, 22, 20}, {738, 420, 74, 20}},
    {258, 300, {6, 32, 118, 262}, {136, 32, 116, 262}, {144, 250, 100, 14}, {222, 266, 22, 20}, {144, 266, 74, 20}},
    {200, 300, {6, 32, 118, 262}, {136, 32, 58, 262}, {144, 250, 42, 14}, {164, 266, 22, 20}, {144, 266, 16, 20}},
    {130, 300, {6, 32, 118, 262}, {136, 32, 0, 262}, {144, 250, 0, 14}, {144, 266, 0, 20}, {144, 266, 0, 20}},
    {60, 40, {6, 32, 48, 2}, {66, 32, 0, 2}, {74, 32, 0, 14}, {74, 32, 0, 20}, {74, 32, 0, 20}},
    {0, 0, {6, 6, 0, 0}, {6, 6, 0, 0}, {14, 6, 0, 14}, {14, 6, 0, 20}, {14, 6, 0, 20}},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(juce::String(r.W) + " x " + juce::String(r.H));
    a.setSize(r.W, r.H);
    EXPECT_EQ(a.localStrip.getBounds(), r.local);
    EXPECT_EQ(a.masterStrip.getBounds(), r.master);
    EXPECT_EQ(a.metronomeLabel.getBounds(), r.label);
    EXPECT_EQ(a.metronomeMuteButton.getBounds(), r.mute);
    EXPECT_EQ(a.metronomeSlider.getBounds(), r.slider);
    // The row stays in front of the master strip.
    const int master = a.getIndexOfChildComponent(&a.masterStrip);
    // The row's bounds lie inside the master strip's, and a higher child index is nearer the
    // front. Behind the master, the slider and the mute button would be covered and get no clicks.
    EXPECT_GT(a.getIndexOfChildComponent(&a.metronomeMuteButton), a.getIndexOfChildComponent(&a.metronomeSlider));
    EXPECT_GT(a.getIndexOfChildComponent(&a.metronomeSlider), a.getIndexOfChildComponent(&a.metronomeLabel));
    EXPECT_GT(a.getIndexOfChildComponent(&a.metronomeLabel), master);
  }
}

} // namespace
