// The channel strip: configuration and layout by kind and size, which hook
// each kind of change fires, pop-up clicks that never operate a control,
// network text for the flag line, and pixels of the painted frame.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mixer/channel_strip.h"
#include "mixer_test_rig.h"
#include "support/fake_midi_learn.h"

using namespace sorvane_test;

namespace
{
using R = juce::Rectangle<int>;
// Marks a child that must be invisible. No real layout has a negative size, so it can't be
// mistaken for a band squeezed to nothing, such as {8, 74, 84, 0}, which still counts as visible.
const R kHidden{-1, -1, -1, -1};

// ---- configuration and layout ------------------------------------------------

TEST(StripConfigure, KindsShowTheirControlsAndTexts)
{
  EnsureJuce();
  // One call of configure() and what must show after it. sub is what goes in and subShown what
  // comes out: the local and master rows pass a text and still expect the label hidden.
  struct Row
  {
    ChannelStrip::StripType type;
    int children;
    const char* sub;
    bool subShown, expandShown, toggleShown, panShown;
    const char* toggleText;
    const char* toggleTip;
  };
  const Row rows[] = {
    {ChannelStrip::Local, 1, "Vorbis", false, false, true, true, "广播中", "开启/关闭向房间发送你的演奏声音"},
    {ChannelStrip::Remote, 1, "Vorbis", true, false, true, true, "接收中", "开启/关闭接收此乐手的音频"},
    {ChannelStrip::Remote, 3, "", false, true, true, true, "接收中", "开启/关闭接收此乐手的音频"},
    {ChannelStrip::RemoteChild, 1, "FLAC", true, false, true, true, "接收中", "开启/关闭接收此子通道的音频"},
    {ChannelStrip::Master, 1, "x", false, false, false, false, "", ""},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(int(r.type));
    ChannelStrip s;
    s.setSize(100, 400);
    // Set beforehand so that the check after configure() proves a reset and not just the initial
    // value.
    s.expanded = true;
    s.configure(r.type, "name", r.sub, r.children);
    EXPECT_EQ(s.type, r.type);
    EXPECT_EQ(s.childCount, r.children);
    EXPECT_FALSE(s.expanded);
    EXPECT_EQ(s.nameLabel.getText(), "name");
    EXPECT_EQ(s.subLabel.isVisible(), r.subShown);
    EXPECT_EQ(s.expandButton.isVisible(), r.expandShown);
    EXPECT_EQ(s.toggleButton.isVisible(), r.toggleShown);
    // Pan, M and S come and go as a group, so one expectation covers the three.
    for (juce::Component* c : {(juce::Component*)&s.panSlider, (juce::Component*)&s.muteButton,
                               (juce::Component*)&s.soloButton})
      EXPECT_EQ(c->isVisible(), r.panShown);
    if (r.expandShown)
    {
      EXPECT_EQ(s.expandButton.getButtonText(), "+");
    }
    if (r.toggleShown)
    {
      EXPECT_TRUE(s.toggleButton.getToggleState());
      EXPECT_EQ(s.toggleButton.getButtonText(), u8(r.toggleText));
      EXPECT_EQ(s.toggleButton.getTooltip(), u8(r.toggleTip));
    }
  }
  // Once a master, always without pan, M and S.
  ChannelStrip s;
  // The same object is configured twice. The toggle comes back with the second kind but the pan
  // and mute controls don't, so a strip that has been a master can't be turned into a full remote
  // strip.
  s.configure(ChannelStrip::Master, "总控", "", 1);
  s.configure(ChannelStrip::Remote, "again", "", 1);
  EXPECT_FALSE(s.panSlider.isVisible());
  EXPECT_FALSE(s.muteButton.isVisible());
  EXPECT_TRUE(s.toggleButton.isVisible());
}

// Input and expected bounds for one strip. The rectangles are in the strip's own coordinates, and
// kHidden replaces those of a child that must not show.
struct LayoutRow
{
  ChannelStrip::StripType type;
  int w, h, children;
  const char* sub;
  R name, subLabel, expand, toggle, pan, mute, solo, meter, fader;
};

// Lists the children in the order of the rectangles in LayoutRow; BoundsByKindAndSize pairs the
// two by position, so a change of order here needs the same change there. The pointers are good
// only while the strip lives.
std::vector<std::pair<const char*, juce::Component*>> childrenOf(ChannelStrip& s)
{
  return {{"name", &s.nameLabel},  {"sub", &s.subLabel},  {"expand", &s.expandButton},
          {"toggle", &s.toggleButton}, {"pan", &s.panSlider}, {"mute", &s.muteButton},
          {"solo", &s.soloButton}, {"meter", &s.meter},     {"fader", &s.fader}};
}

TEST(StripLayout, BoundsByKindAndSize)
{
  EnsureJuce();
  // Meter and fader form a block 22 + 6 + 64 = 92 px wide, centred but starting no further left
  // than 4: at width 200 it starts at (200 - 92) / 2 = 54, at 100 at 4, and at 92 still at 4, so
  // the fader ends at 96, beyond the edge. Header rows close up when one is hidden: the toggle
  // sits at 75 below sub label and expand button, at 57 below the label alone and at 44 with
  // neither.
  const LayoutRow rows[] = {
    {ChannelStrip::Remote, 100, 400, 2, "Vorbis", {6, 6, 88, 20}, {6, 44, 88, 13}, {28, 57, 44, 16},
     {8, 75, 84, 20}, {8, 350, 84, 16}, {8, 370, 40, 22}, {52, 370, 40, 22}, {4, 106, 22, 240}, {32, 106, 64, 240}},
    {ChannelStrip::Remote, 200, 400, 3, "Vorbis", {6, 6, 188, 20}, {6, 44, 188, 13}, {28, 57, 144, 16},
     {8, 75, 184, 20}, {8, 350, 184, 16}, {8, 370, 90, 22}, {102, 370, 90, 22}, {54, 106, 22, 240},
     {82, 106, 64, 240}},
    {ChannelStrip::Local, 200, 150, 1, "", {6, 6, 188, 20}, kHidden, kHidden, {8, 44, 184, 20}, {8, 102, 184, 16},
     {8, 122, 90, 22}, {102, 122, 90, 22}, {54, 106, 22, 0}, {82, 106, 64, 0}},
    {ChannelStrip::RemoteChild, 100, 150, 1, "FLAC", {6, 6, 88, 20}, {6, 44, 88, 13}, kHidden, {8, 57, 84, 20},
     {8, 102, 84, 16}, {8, 122, 40, 22}, {52, 122, 40, 22}, {4, 106, 22, 0}, {32, 106, 64, 0}},
    // A short strip: the header takes what there is, the footer nothing.
    {ChannelStrip::Remote, 100, 80, 2, "X", {6, 6, 88, 20}, {6, 44, 88, 13}, {28, 57, 44, 16}, {8, 74, 84, 0},
     {8, 74, 84, 0}, {8, 74, 40, 0}, {52, 74, 40, 0}, {4, 78, 22, 0}, {32, 78, 64, 0}},
    {ChannelStrip::Remote, 60, 80, 1, "", {6, 6, 48, 20}, kHidden, kHidden, {8, 44, 44, 20}, {8, 74, 44, 0},
     {8, 74, 20, 0}, {32, 74, 20, 0}, {4, 78, 22, 0}, {32, 78, 64, 0}},
    // Narrower than 100 px: meter at 4 and fader at 32 whatever the width.
    {ChannelStrip::Master, 92, 400, 1, "", {6, 6, 80, 20}, kHidden, kHidden, kHidden, kHidden, kHidden, kHidden,
     {4, 106, 22, 240}, {32, 106, 64, 240}},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(juce::String(int(r.type)) + " " + juce::String(r.w) + "x" + juce::String(r.h));
    ChannelStrip s;
    // The kind is set before the size here, the reverse of the configure test, so the layout that
    // follows the size change already knows which children show.
    s.configure(r.type, "n", r.sub, r.children);
    s.setSize(r.w, r.h);
    // Same order as childrenOf(), since the loop below walks both with one index.
    const R expected[] = {r.name, r.subLabel, r.expand, r.toggle, r.pan, r.mute, r.solo, r.meter, r.fader};
    int i = 0;
    for (auto [what, c] : childrenOf(s))
    {
      const R& e = expected[i++];
      // For a hidden child just the visibility is compared; its leftover bounds don't matter.
      if (e == kHidden)
        EXPECT_FALSE(c->isVisible()) << what;
      else
      {
        EXPECT_TRUE(c->isVisible()) << what;
        EXPECT_EQ(c->getBounds(), e) << what;
      }
    }
  }
}

// Sweeps 48 combinations of kind and size for rules that hold whatever the exact numbers are: no
// negative sizes, visible children inside the strip, and no two of them overlapping.
TEST(StripLayout, EverySizeKeepsTheBandsApart)
{
  EnsureJuce();
  for (auto type : {ChannelStrip::Local, ChannelStrip::Remote, ChannelStrip::RemoteChild, ChannelStrip::Master})
    for (int w : {60, 92, 100, 200})
      for (int h : {80, 150, 400})
      {
        SCOPED_TRACE(juce::String(int(type)) + " " + juce::String(w) + "x" + juce::String(h));
        ChannelStrip s;
        s.configure(type, "n", "sub", 2);
        s.setSize(w, h);
        std::vector<std::pair<const char*, R>> shown;
        for (auto [what, c] : childrenOf(s))
        {
          // Sizes are checked for hidden children too, before the skip below: a height computed as
          // what is left over must stop at zero on an 80 px strip.
          const R b = c->getBounds();
          EXPECT_GE(b.getWidth(), 0) << what;
          EXPECT_GE(b.getHeight(), 0) << what;
          if (!c->isVisible()) continue;
          EXPECT_GE(b.getX(), 0) << what;
          EXPECT_GE(b.getY(), 0) << what;
          EXPECT_LE(b.getBottom(), h) << what;
          if (c != &s.fader) // the fader may overhang narrow strips
          {
            EXPECT_LE(b.getRight(), w) << what;
          }
          shown.emplace_back(what, b);
        }
        // Compares each pair once. JUCE reports no intersection for an empty rectangle, so bands
        // squeezed to zero height may share a position, as the toggle and pan do at height 80.
        for (size_t i = 0; i < shown.size(); ++i)
          for (size_t j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(shown[i].second.intersects(shown[j].second)) << shown[i].first << " / " << shown[j].first;
      }
}

// ---- hooks -------------------------------------------------------------------

struct HookRig
{
  // Builds a remote strip with two children and a log entry per hook call. The hooks go in after
  // configure(), so the log starts empty whatever the set-up does. Volume and pan entries leave
  // out the value, so a row tests that the hook fired and not what it carried.
  HookRig()
  {
    window->setSize(140, 420);
    window->addAndMakeVisible(strip);
    strip.setBounds(10, 10, 100, 400);
    strip.configure(ChannelStrip::Remote, "a", "b", 2);
    strip.onSubscribeToggled = [this](bool on) { log.push_back(std::string("subscribe:") + (on ? "1" : "0")); };
    strip.onTransmitToggled = [this](bool on) { log.push_back(std::string("transmit:") + (on ? "1" : "0")); };
    strip.onExpandToggled = [this] { log.push_back("expand"); };
    strip.onVolumeChanged = [this](float) { log.push_back("volume"); };
    strip.onPanChanged = [this](float) { log.push_back("pan"); };
    strip.onMuteToggled = [this](bool on) { log.push_back(std::string("mute:") + (on ? "1" : "0")); };
    strip.onSoloToggled = [this](bool on) { log.push_back(std::string("solo:") + (on ? "1" : "0")); };
  }
  // Lets go of everything tied to a parameter while both the strip and the processor still exist,
  // then takes the strip out of the window.
  ~HookRig()
  {
    solo.reset();
    mute.reset();
    pan.reset();
    strip.fader.attachToParameter(nullptr);
    window->removeChildComponent(&strip);
  }
  // The value is the normalised 0 to 1 of the host, not the parameter's own range.
  void set(const char* id, float normalised) { parameter(*processor, id).setValueNotifyingHost(normalised); }

  // Member order matters, because destruction runs backwards: the attachments go first, then the
  // strip, the learn pair and the window, and last the processor that owns the parameters.
  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  Hosted<WheelParent> window;
  // A learn context for the strip, made by the test; it outlives the strip.
  std::optional<FakeLearnPair> learn;
  ChannelStrip strip;
  std::unique_ptr<juce::SliderParameterAttachment> pan;
  std::unique_ptr<juce::ButtonParameterAttachment> mute, solo;
  std::vector<std::string> log;
};

TEST(StripHooks, UserActionsAndAttachmentsFireSettersDoNot)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  using Log = std::vector<std::string>;
  // One action and the complete log it must leave. The whole list is compared, so a hook fired
  // twice or a second hook fired along with the right one fails the row too.
  struct Row
  {
    const char* what;
    std::function<void(HookRig&, RealMouse&)> act;
    Log hooks;
  };
  const Row rows[] = {
    {"receive toggle, user", [](HookRig& r, RealMouse& m) { m.clickCentre(r.strip.toggleButton, kLeft); },
     {"subscribe:0"}},
    {"receive toggle, setter", [](HookRig& r, RealMouse&) { r.strip.setSubscribed(false); }, {}},
    {"transmit toggle, user",
     [](HookRig& r, RealMouse& m) {
       // Changing the kind sends the same button's clicks to the transmit hook in place of the
       // subscribe hook. The hooks are already in place here, so the row also shows that
       // configure() itself fires none.
       r.strip.configure(ChannelStrip::Local, "me", "", 1);
       m.clickCentre(r.strip.toggleButton, kLeft);
     },
     {"transmit:0"}},
    {"expand, user twice",
     [](HookRig& r, RealMouse& m) {
       // The hook has no argument, so opening and closing leave the same entry; two clicks must
       // give two.
       m.clickCentre(r.strip.expandButton, kLeft);
       m.clickCentre(r.strip.expandButton, kLeft);
     },
     {"expand", "expand"}},
    {"fader, user drag",
     [](HookRig& r, RealMouse& m) {
       // Press, one move of 40 px and release must give one entry in total: the release at the
       // same point adds no second change.
       m.press(r.strip.fader, {30, 100}, kLeft);
       m.send(r.strip.fader, {30, 140}, kLeft);
       m.release(r.strip.fader, {30, 140});
     },
     {"volume"}},
    {"fader, attachment",
     [](HookRig& r, RealMouse&) {
       // The fader differs from pan, mute and solo: a change coming from its parameter stays
       // silent, while setVolume() in the next row does fire the hook. Code that listens to the
       // volume hook therefore doesn't hear host automation.
       r.strip.fader.attachToParameter(&parameter(*r.processor, "remoteVol_3"));
       r.set("remoteVol_3", 0.3f);
     },
     {}},
    {"fader, setter", [](HookRig& r, RealMouse&) { r.strip.setVolume(0.5f); }, {"volume"}},
    {"pan, user", [](HookRig& r, RealMouse& m) { m.click(r.strip.panSlider, {10, 8}, kLeft); }, {"pan"}},
    {"pan, attachment",
     [](HookRig& r, RealMouse&) {
       // The single expected entry covers both creating the attachment and changing the parameter,
       // so the two together may fire the hook just once.
       r.pan = std::make_unique<juce::SliderParameterAttachment>(parameter(*r.processor, "remotePan_3"),
                                                                 r.strip.panSlider, nullptr);
       r.set("remotePan_3", 0.75f);
     },
     {"pan"}},
    {"pan, set without notification",
     [](HookRig& r, RealMouse&) { r.strip.panSlider.setValue(0.4, juce::dontSendNotification); }, {}},
    {"mute, user", [](HookRig& r, RealMouse& m) { m.clickCentre(r.strip.muteButton, kLeft); }, {"mute:1"}},
    {"mute, attachment",
     [](HookRig& r, RealMouse&) {
       r.mute = std::make_unique<juce::ButtonParameterAttachment>(parameter(*r.processor, "remoteMute_3"),
                                                                  r.strip.muteButton, nullptr);
       r.set("remoteMute_3", 1.0f);
     },
     {"mute:1"}},
    {"mute, set without notification",
     [](HookRig& r, RealMouse&) { r.strip.muteButton.setToggleState(true, juce::dontSendNotification); }, {}},
    {"solo, user", [](HookRig& r, RealMouse& m) { m.clickCentre(r.strip.soloButton, kLeft); }, {"solo:1"}},
    {"solo, attachment",
     [](HookRig& r, RealMouse&) {
       r.solo = std::make_unique<juce::ButtonParameterAttachment>(parameter(*r.processor, "remoteSolo_3"),
                                                                  r.strip.soloButton, nullptr);
       r.set("remoteSolo_3", 1.0f);
     },
     {"solo:1"}},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.what);
    // A fresh rig for each row, so no toggle, attachment or log entry carries over; the click rows
    // rely on the receive toggle starting on and on M and S starting off.
    HookRig rig;
    rig.window.showOnDesktop();
    RealMouse mouse(*rig.window);
    row.act(rig, mouse);
    // Lets anything still waiting in the message queue reach the log before it is compared.
    pumpMessages();
    EXPECT_EQ(rig.log, row.hooks);
  }
}

TEST(StripHooks, TogglesAndExpandShowTheirState)
{
  EnsureJuce();
  ChannelStrip s;
  s.configure(ChannelStrip::Remote, "a", "", 2);
  // Setting the state through the strip must change the button's text as well, without a click.
  s.setSubscribed(false);
  EXPECT_FALSE(s.toggleButton.getToggleState());
  EXPECT_EQ(s.toggleButton.getButtonText(), u8("已屏蔽"));
  s.toggleButton.setToggleState(true, juce::sendNotificationSync); // as a click does
  EXPECT_EQ(s.toggleButton.getButtonText(), u8("接收中"));
  // triggerClick() posts a message instead of clicking at once, so the result shows only after the
  // queue has been pumped. The toggle changes around it are synchronous and need no pump.
  s.expandButton.triggerClick();
  pumpMessages();
  EXPECT_TRUE(s.expanded);
  EXPECT_EQ(s.expandButton.getButtonText(), "-");

  // The off text depends on the kind: the button that read one text as a remote strip must read
  // another as a local one.
  s.configure(ChannelStrip::Local, "me", "", 1);
  s.toggleButton.setToggleState(false, juce::sendNotificationSync);
  EXPECT_EQ(s.toggleButton.getButtonText(), u8("已静音"));
}

// ---- pop-up clicks -----------------------------------------------------------

TEST(StripPopupClicks, NeverOperateAControl)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  for (bool withContext : {false, true})
  {
    SCOPED_TRACE(withContext ? "with a learn context" : "without one");
    HookRig rig;
    LearnSeams seams;
    // The pair is made in both passes but handed to the strip in the second alone, so the passes
    // differ in nothing but the context.
    auto& pair = rig.learn.emplace(*rig.processor);
    if (withContext)
      rig.strip.setMidiLearnContext(&pair.mapping(), &pair.learning(), "remoteVol_3", "remotePan_3",
                                    "remoteMute_3", "remoteSolo_3");
    rig.window.showOnDesktop();
    RealMouse mouse(*rig.window);
    auto& s = rig.strip;
    struct Target
    {
      const char* what;
      juce::Component* c;
      // True for the four controls that have a parameter id in the learn context. With the context
      // they must open one menu per click, 8 over the whole loop of 20 clicks; without it none.
      bool hasMenu;
    };
    const Target targets[] = {
      {"background", &s, false},           {"name", &s.nameLabel, false},   {"sub", &s.subLabel, false},
      {"expand", &s.expandButton, false},  {"toggle", &s.toggleButton, false}, {"meter", &s.meter, false},
      {"fader", &s.fader, true},           {"pan", &s.panSlider, true},     {"mute", &s.muteButton, true},
      {"solo", &s.soloButton, true},
    };
    for (const auto& t : targets)
      for (auto mods : {kRight, kCtrlLeft})
      {
        SCOPED_TRACE(juce::String(t.what) + (mods == kRight ? " right" : " ctrl"));
        // The list grows over the loop, so each click is judged by how much it adds.
        const size_t menus = seams.menus.size();
        // On the background, x = 3 lies left of the meter, which starts at 4. On a control the
        // point is off centre: on the 84 px pan slider it is x = 21, where an ordinary click would
        // move the value away from 0.
        const auto at = t.c == &s ? juce::Point<int>(3, 200) : juce::Point<int>(t.c->getWidth() / 4, 4);
        mouse.send(*t.c, at, {});
        mouse.press(*t.c, at, mods);
        mouse.send(*t.c, at + juce::Point<int>(20, 30), mods); // and drag with it held
        mouse.release(*t.c, at + juce::Point<int>(20, 30));
        // Moves event time on, since JUCE counts presses close together in time and place as a
        // multiple click.
        mouse.time += 1000;
        pumpMessages();
        EXPECT_EQ(seams.menus.size(), menus + (withContext && t.hasMenu ? 1 : 0));
      }
    // The streamed text is evaluated only when the check fails, so front() isn't called on an
    // empty log.
    EXPECT_TRUE(rig.log.empty()) << rig.log.front();
    // The values are checked as well as the log, because a control could change without firing its
    // hook. These are the values the strip started with.
    EXPECT_EQ(s.panSlider.getValue(), 0.0);
    EXPECT_FLOAT_EQ(s.fader.value, 1.0f);
    EXPECT_TRUE(s.toggleButton.getToggleState());
    EXPECT_FALSE(s.muteButton.getToggleState());
    EXPECT_FALSE(s.soloButton.getToggleState());
    EXPECT_FALSE(s.expanded);
  }
}

TEST(StripPopupClicks, TheWheelOverPanScrollsTheParent)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  HookRig rig;
  rig.window.showOnDesktop();
  RealMouse mouse(*rig.window);
  // A juce::Slider normally takes the wheel for itself. Here each of the three events must reach
  // the parent once, giving a count of 3, and leave the pan at its centre.
  for (juce::Component* c : {(juce::Component*)&rig.strip.panSlider, (juce::Component*)&rig.strip.fader,
                             (juce::Component*)&rig.strip})
    mouse.wheel(*c, {10, 6}, 0.5f);
  EXPECT_EQ(rig.window->wheels, 3);
  EXPECT_EQ(rig.strip.panSlider.getValue(), 0.0);
  EXPECT_TRUE(rig.log.empty());
}

// ---- location text -----------------------------------------------------------

TEST(StripGeoInfo, NetworkTextIsCutAndCleaned)
{
  EnsureJuce();
  ChannelStrip s;
  s.setSize(100, 400);
  // JUCE ignores repaint() on a hidden component, so without this the probe would have nothing to
  // count.
  s.setVisible(true);
  auto& probe = RepaintProbe::attach(s);
  struct Row
  {
    juce::String code, name, keptCode, keptName;
    bool repaints;
  };
  // U+202E and U+2067 change the reading direction of the text after them, so left in a name they
  // could reorder what is drawn beside it.
  const juce::String rtl = juce::String::charToString(0x202e);
  const juce::String isolate = juce::String::charToString(0x2067);
  // The rows share one strip and build on each other: the second repeats the first to show that
  // equal text doesn't repaint. Codes are cut to 8 characters and names to 64. Cleaning comes
  // before cutting: 20 direction marks followed by US still give US, whereas cutting first would
  // keep 8 marks and lose the code. Removed characters leave no gap, so a line break inside France
  // simply disappears.
  const Row rows[] = {
    {"de", u8("德国"), "de", u8("德国"), true},
    {"de", u8("德国"), "de", u8("德国"), false}, // unchanged: no repaint
    {"ABCDEFGHIJKL", juce::String::repeatedString("x", 100), "ABCDEFGH", juce::String::repeatedString("x", 64), true},
    {"F" + rtl + "R", "Fr" + rtl + "an\nce\x01" + isolate, "FR", "France", true},
    {juce::String::repeatedString(rtl, 20) + "US", u8("美国"), "US", u8("美国"), true},
    {"", "", "", "", true},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.keptName);
    probe.repaints = 0;
    s.setGeoInfo(r.code, r.name);
    EXPECT_EQ(s.countryCode, r.keptCode);
    EXPECT_EQ(s.countryName, r.keptName);
    EXPECT_EQ(probe.repaints > 0, r.repaints);
  }
}

// ---- pixels ------------------------------------------------------------------

TEST(StripPixels, BackgroundAccentAndBorderByKindAndState)
{
  EnsureJuce();
  // A colour set for one kind and toggle state. Switching off darkens the background of local and
  // remote strips, but a child strip keeps its background and dims only accent and border.
  struct Row
  {
    ChannelStrip::StripType type;
    bool on;
    juce::uint32 background, accent, border;
  };
  const Row rows[] = {
    {ChannelStrip::Local, true, 0xff161c29, 0xfff59e0b, 0xff232b3c},
    {ChannelStrip::Local, false, 0xff10141f, 0x40f59e0b, 0xff1a2030},
    {ChannelStrip::Remote, true, 0xff161c29, 0xff38bdf8, 0xff232b3c},
    {ChannelStrip::Remote, false, 0xff10141f, 0x4038bdf8, 0xff1a2030},
    {ChannelStrip::RemoteChild, true, 0xff121723, 0xff38bdf8, 0xff232b3c},
    {ChannelStrip::RemoteChild, false, 0xff121723, 0x4038bdf8, 0xff1a2030},
    {ChannelStrip::Master, true, 0xff11151f, 0xff10b981, 0xff232b3c},
    {ChannelStrip::Master, false, 0xff11151f, 0xff10b981, 0xff232b3c}, // never dimmed
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(juce::String(int(r.type)) + (r.on ? " on" : " off"));
    Hosted<ChannelStrip> s;
    s->configure(r.type, "n", "", 1);
    s->setSize(100, 400);
    // Set without notification, so the colours must come from the button's state at paint time and
    // not from a click handler.
    s->toggleButton.setToggleState(r.on, juce::dontSendNotification);
    const auto img = snapshot(*s);
    // x = 3 is past the border and left of the meter, so this is bare background. The accent is
    // sampled at y = 2, above the name label, which starts at 6.
    EXPECT_TRUE(near(img.getPixelAt(3, 200), juce::Colour(r.background), 1));
    // A dimmed accent has alpha 0x40, about a quarter, and must be blended before comparing: 0xf5
    // over 0x10 gives 16 + (245 - 16) * 64 / 255, about 73 for red.
    EXPECT_TRUE(near(img.getPixelAt(50, 2), over(r.accent, r.background), 2));
    EXPECT_TRUE(near(img.getPixelAt(0, 200), juce::Colour(r.border), 3));
    EXPECT_EQ(img.getPixelAt(0, 0).getAlpha(), 0); // rounded corner
  }
}

TEST(StripPixels, FlagLineOnlyWithACodeAndNeverOnTheMaster)
{
  EnsureJuce();
  // Tells whether anything is drawn in rows 26 to 41, the gap between the name, which ends at 26,
  // and the sub label or toggle, which starts at 44. The reference is a background pixel of the
  // same image, so the test needs no colours of its own.
  auto bandDiffers = [](ChannelStrip& s) {
    const auto img = snapshot(s);
    const auto bg = img.getPixelAt(3, 34);
    for (int y = 26; y < 42; ++y)
      for (int x = 4; x < s.getWidth() - 4; ++x)
        if (img.getPixelAt(x, y) != bg) return true;
    return false;
  };
  for (auto type : {ChannelStrip::Local, ChannelStrip::Remote, ChannelStrip::RemoteChild, ChannelStrip::Master})
  {
    SCOPED_TRACE(int(type));
    Hosted<ChannelStrip> s;
    s->configure(type, "n", "", 1);
    s->setSize(100, 400);
    EXPECT_FALSE(bandDiffers(*s));
    // The name is left empty to show that a code alone is enough to draw the line.
    s->setGeoInfo("DE", "");
    EXPECT_EQ(bandDiffers(*s), type != ChannelStrip::Master);
  }
  // Too narrow for any text: the line still draws without running past 0.
  for (int w : {10, 20, 30, 31})
  {
    // No pixels are compared; painting just has to finish. The name has 60 characters, under the
    // limit of 64, so it arrives uncut and far too long for these widths.
    Hosted<ChannelStrip> s;
    s->configure(ChannelStrip::Remote, "n", "", 1);
    s->setSize(w, 400);
    s->setGeoInfo("DE", juce::String::repeatedString(u8("很长"), 30));
    (void)snapshot(*s);
  }
}

TEST(StripPixels, LearnHighlightOnPanAndButtons)
{
  EnsureJuce();
  // Declared before the pair and the strip, so it is destroyed after both; the strip holds
  // pointers into the pair.
  LarkspanJuceProcessor processor;
  FakeLearnPair pair(processor);
  Hosted<ChannelStrip> s;
  s->configure(ChannelStrip::Local, "n", "", 1);
  s->setSize(100, 400);
  s->setMidiLearnContext(&pair.mapping(), &pair.learning(), "localVol_0", "localPan_0", "localMute_0", "localSolo_0");
  // Points on each control's face away from its text: the buttons' left
  // inner edge, the pan thumb at the centre.
  auto buttonFace = [&](juce::Button& b) { return b.getBounds().getPosition() + juce::Point<int>(4, b.getHeight() / 2); };
  // The thumb is at the centre because nothing in this test moves the pan from its initial 0.
  const auto panThumb = s->panSlider.getBounds().getCentre();
  struct Row
  {
    const char* armed;
    juce::uint32 pan, mute, solo;
  };
  const juce::uint32 green = 0xff10b981;
  // The rows run in order on one strip. Arming the next control must also return the previous one
  // to its normal colour, and the cancel call names the pan, so its row has to follow the pan's.
  const Row rows[] = {
    {"localMute_0", ChannelStrip::kPanThumbColour, green, ChannelStrip::kButtonColour},
    {"localSolo_0", ChannelStrip::kPanThumbColour, ChannelStrip::kButtonColour, green},
    {"localPan_0", green, ChannelStrip::kButtonColour, ChannelStrip::kButtonColour},
    {"", ChannelStrip::kPanThumbColour, ChannelStrip::kButtonColour, ChannelStrip::kButtonColour},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.armed);
    if (*r.armed != 0)
      pair.learning().startLearning(r.armed, nullptr);
    else
      pair.learning().cancelLearning("localPan_0");
    // Called directly so that the strip takes up the new learn state now, without waiting for its
    // timer.
    s->timerCallback();
    const auto img = snapshot(*s);
    EXPECT_TRUE(near(img.getPixelAt(panThumb.x, panThumb.y), juce::Colour(r.pan), 8));
    const auto m = buttonFace(s->muteButton), so = buttonFace(s->soloButton);
    EXPECT_TRUE(near(img.getPixelAt(m.x, m.y), juce::Colour(r.mute), 8));
    EXPECT_TRUE(near(img.getPixelAt(so.x, so.y), juce::Colour(r.solo), 8));
  }
}

// A meter repaint paints the meter alone: it is opaque, so the strip under
// it is never painted for it.
struct CountingStrip : ChannelStrip
{
  // Counts and then paints as usual, so the strip behaves normally apart from the counter.
  void paint(juce::Graphics& g) override
  {
    ++paints;
    ChannelStrip::paint(g);
  }
  int paints = 0;
};

TEST(StripPixels, AMeterRepaintNeverPaintsTheStrip)
{
  EnsureJuce();
  // Declared before the strips, so they are destroyed first and take themselves out of it.
  juce::Component row;
  row.setSize(300, 400);
  CountingStrip strips[3];
  for (int i = 0; i < 3; ++i)
  {
    strips[i].configure(ChannelStrip::Remote, "n", "", 1);
    strips[i].setBounds(i * 100, 0, 100, 400);
    strips[i].meter.levelLeft = 1.0f;
    row.addAndMakeVisible(strips[i]);
  }
  juce::Image image(juce::Image::ARGB, 300, 400, true);
  {
    juce::Graphics g(image);
    // Three separate rectangles, at x = 4, 104 and 204. One rectangle around them all would
    // include strip background, and the strips would rightly be painted.
    juce::RectangleList<int> dirty;
    for (auto& s : strips)
      dirty.add(s.meter.getBounds() + s.getPosition());
    g.reduceClipRegion(dirty);
    // JUCE cuts opaque children out of the clip before painting their parent and skips the parent
    // if nothing is left. If the meter stopped being opaque or left part of its bounds uncovered
    // by that promise, the counters would rise.
    row.paintEntireComponent(g, true);
  }
  for (auto& s : strips)
    EXPECT_EQ(s.paints, 0);
  // The meters did paint: the lit bottom segment of the first one.
  const auto m = strips[0].meter.getBounds();
  // The meter's bounds are relative to its strip and fit the image unchanged because the first
  // strip sits at x = 0. With the meter at {4, 106, 22, 240} the sample is (9, 340).
  EXPECT_EQ(image.getPixelAt(m.getX() + 5, m.getBottom() - 6), juce::Colour(0xff10b981));
}

} // namespace
