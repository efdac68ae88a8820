// The gain fader and the level meter: gain law and thumb text, drags and
// the host's gestures on real parameters, the pulse timer, and pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "mixer/vb_fader.h"
#include "mixer_test_rig.h"
#include "support/fake_midi_learn.h"

using namespace sorvane_test;

namespace
{
constexpr int kH = 240; // travel 216 px, from y 12 to y 228

TEST(FaderGainLaw, PositionAndThumbText)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row
  {
    float gain;
    float fromTop; // thumb position as a fraction of the travel from the top
    const char* text;
  };
  const Row rows[] = {
    {0.0f, 1.0f, "-inf"},          {0.0009f, 0.98f, "-inf"}, // 0.0009 sits just above the bottom
    {0.5f, 0.42565f, "-6.0"},      {1.0f, 0.24214172f, "+0.0"},
    {2.0f, 0.0f, "+6.0"},          {3.0f, 0.0f, "+6.0"}, // past the top: capped at 2 and +6 dB
    {-1.0f, 1.0f, "-inf"},         {nan, 1.0f, "-inf"},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.gain);
    EXPECT_EQ(VbFader::gainText(r.gain), r.text);
    const float y = VbFader::thumbCentreY(r.gain, kH);
    ASSERT_TRUE(std::isfinite(y));
    if (r.gain == 0.0009f)
      EXPECT_GT(y, 12.0f + 216.0f * 0.9f);
    else
      EXPECT_NEAR((y - 12.0f) / 216.0f, r.fromTop, 1e-4f);
  }
  // The law and its inverse agree across the range.
  for (float g : {0.001f, 0.1f, 0.7f, 1.0f, 1.6f, 2.0f})
    EXPECT_NEAR(VbFader::gainForPosition(VbFader::positionForGain(g)), g, 1e-5f);
}

// A fader of a real processor's parameter, with the host listening.
struct BoundFader
{
  explicit BoundFader(const char* id)
    : param(parameter(*processor, id)), host(*processor, param)
  {
    fader->setBounds(0, 0, 64, kH);
    fader->attachToParameter(&param);
    fader->onValueChange = [this](float g) { hooks.push_back(g); };
  }
  float paramGain() const { return param.convertFrom0to1(param.getValue()); }
  void press(int y, juce::ModifierKeys mods = kLeft) { fader->mouseDown(mouseAt(*fader, {30, y}, mods)); }
  void drag(int y, juce::ModifierKeys mods = kLeft) { fader->mouseDrag(mouseAt(*fader, {30, y}, mods)); }
  void release(int y) { fader->mouseUp(mouseAt(*fader, {30, y}, juce::ModifierKeys())); }
  void doubleClick(juce::ModifierKeys mods = kLeft) { fader->mouseDoubleClick(mouseAt(*fader, {30, 100}, mods, 2)); }

  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  juce::RangedAudioParameter& param;
  HostListener host;
  std::unique_ptr<VbFader> fader = std::make_unique<VbFader>();
  std::vector<float> hooks;
};

TEST(FaderDrag, PointerPositionToGainOnRealParameters)
{
  EnsureJuce();
  struct Row
  {
    int y;
    float gain;  // fader value and hook argument
    float param; // the parameter's value (steps of 0.01)
  };
  const Row rows[] = {
    {12, 2.0f, 2.0f},            // top of the travel
    {-40, 2.0f, 2.0f},           // above it
    {120, 0.35355339f, 0.35f},   // half way: 2 * 0.5^2.5
    {227, 0.0f, 0.0f},           // one pixel above the bottom: below 0.001, stored as 0
    {228, 0.0f, 0.0f},           // bottom
    {400, 0.0f, 0.0f},           // below it
  };
  for (const char* id : {"localVol_0", "remoteVol_3"})
    for (const auto& r : rows)
    {
      SCOPED_TRACE(juce::String(id) + " y " + juce::String(r.y));
      BoundFader f(id);
      f.press(100);
      EXPECT_FLOAT_EQ(f.fader->value, 1.0f); // the press never moves the value
      EXPECT_TRUE(f.hooks.empty());
      f.drag(r.y);
      f.release(r.y);
      EXPECT_NEAR(f.fader->value, r.gain, 1e-6f);
      ASSERT_EQ(f.hooks.size(), 1u);
      EXPECT_NEAR(f.hooks[0], r.gain, 1e-6f);
      EXPECT_NEAR(f.paramGain(), r.param, 1e-6f);
      EXPECT_EQ(f.host.begins.load(), 1);
      EXPECT_EQ(f.host.ends.load(), 1);
    }
}

TEST(FaderDrag, WithoutTravelADragDoesNothing)
{
  EnsureJuce();
  for (int h : {24, 10, 0})
  {
    SCOPED_TRACE(h);
    BoundFader f("localVol_0");
    f.fader->setSize(64, h);
    f.press(5);
    for (int y : {0, 12, 30, -5})
      f.drag(y);
    f.release(5);
    EXPECT_FLOAT_EQ(f.fader->value, 1.0f);
    EXPECT_TRUE(f.hooks.empty());
    EXPECT_FLOAT_EQ(f.paramGain(), 1.0f);
    EXPECT_EQ(f.host.changes.load(), 0);
    EXPECT_EQ(f.host.begins.load(), f.host.ends.load());
    // Painting a fader without travel stays inside the numbers.
    juce::Image image(juce::Image::ARGB, 64, std::max(h, 1), true);
    juce::Graphics g(image);
    f.fader->paint(g);
  }
}

TEST(FaderDrag, DoubleClickAndSetterAreCompleteGestures)
{
  EnsureJuce();
  BoundFader f("remoteVol_3");
  f.press(100);
  f.drag(120);
  f.release(120);
  f.hooks.clear();

  f.fader->defaultValue = 1.0f;
  f.doubleClick();
  EXPECT_FLOAT_EQ(f.fader->value, 1.0f);
  EXPECT_FLOAT_EQ(f.paramGain(), 1.0f);
  EXPECT_EQ(f.hooks, std::vector<float>{1.0f});
  EXPECT_EQ(f.host.begins.load(), 2);
  EXPECT_EQ(f.host.ends.load(), 2);

  // A pop-up double-click is the menu's, never the value's.
  f.fader->setGainFromUser(0.5f);
  f.doubleClick(kRight);
  EXPECT_FLOAT_EQ(f.fader->value, 0.5f);

  // Out-of-range and non-finite gains are made safe before they are sent.
  for (float g : {5.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
  {
    f.fader->setGainFromUser(g);
    EXPECT_TRUE(std::isfinite(f.fader->value));
    EXPECT_GE(f.fader->value, 0.0f);
    EXPECT_LE(f.fader->value, 2.0f);
    EXPECT_TRUE(std::isfinite(f.paramGain()));
  }
  EXPECT_EQ(f.host.begins.load(), f.host.ends.load());
}

TEST(FaderDrag, ParameterChangesMoveTheFaderWithoutTheHook)
{
  EnsureJuce();
  BoundFader f("localVol_0");
  // On the message thread: at once.
  f.param.setValueNotifyingHost(f.param.convertTo0to1(0.5f));
  EXPECT_FLOAT_EQ(f.fader->value, 0.5f);
  // From another thread (host automation): on the message thread, later.
  std::thread host([&] { f.param.setValueNotifyingHost(f.param.convertTo0to1(1.5f)); });
  host.join();
  pumpMessages();
  EXPECT_FLOAT_EQ(f.fader->value, 1.5f);
  EXPECT_TRUE(f.hooks.empty());

  // A new binding shows its parameter at once; a null one detaches.
  auto& other = parameter(*f.processor, "remoteVol_3");
  other.setValueNotifyingHost(other.convertTo0to1(0.25f));
  f.fader->attachToParameter(&other);
  EXPECT_FLOAT_EQ(f.fader->value, 0.25f);
  f.fader->attachToParameter(nullptr);
  EXPECT_EQ(f.fader->attachment, nullptr);
  other.setValueNotifyingHost(other.convertTo0to1(2.0f));
  EXPECT_FLOAT_EQ(f.fader->value, 0.25f);
  f.fader->setGainFromUser(0.8f); // unbound: a plain control
  EXPECT_FLOAT_EQ(other.convertFrom0to1(other.getValue()), 2.0f);
}

TEST(FaderGestures, EveryBeginHasOneEnd)
{
  EnsureJuce();
  struct Row
  {
    const char* what;
    std::function<void(BoundFader&)> act;
    int begins;
    bool valueMoved;
  };
  const Row rows[] = {
    {"press and release without a move", [](BoundFader& f) {
       f.press(100);
       f.release(100);
     },
     1, false},
    {"pop-up press and release", [](BoundFader& f) {
       f.press(100, kRight);
       f.release(100);
     },
     0, false},
    {"pop-up press, drag, release",
     [](BoundFader& f) {
       f.press(100, kRight);
       for (int y : {110, 130, 150})
         f.drag(y, kRight);
       f.release(150);
     },
     0, false},
    {"ctrl-click press, drag, release",
     [](BoundFader& f) {
       f.press(100, kCtrlLeft);
       f.drag(150, kCtrlLeft);
       f.release(150);
     },
     0, false},
    {"drag with several steps",
     [](BoundFader& f) {
       f.press(100);
       for (int y : {110, 130, 150})
         f.drag(y);
       f.release(150);
     },
     1, true},
    {"release without a press", [](BoundFader& f) { f.release(100); }, 0, false},
    {"fader destroyed mid-drag",
     [](BoundFader& f) {
       f.press(100);
       f.drag(150);
       f.fader.reset();
     },
     1, true},
    {"attachment reset directly mid-drag",
     [](BoundFader& f) {
       f.press(100);
       f.drag(150);
       f.fader->attachment.reset();
       f.drag(170);
       f.release(170);
     },
     1, true},
    {"detached mid-drag",
     [](BoundFader& f) {
       f.press(100);
       f.drag(150);
       f.fader->attachToParameter(nullptr);
       f.drag(170);
       f.release(170);
     },
     1, true},
    {"setter during a drag joins its gesture",
     [](BoundFader& f) {
       f.press(100);
       f.fader->setGainFromUser(0.5f);
       f.drag(150);
       f.release(150);
     },
     1, true},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.what);
    BoundFader f("localVol_0");
    r.act(f);
    EXPECT_EQ(f.host.begins.load(), r.begins);
    EXPECT_EQ(f.host.ends.load(), r.begins);
    EXPECT_EQ(f.paramGain() != 1.0f, r.valueMoved);
  }
}

TEST(FaderGestures, ReattachedMidDragLeavesBothParametersPaired)
{
  EnsureJuce();
  BoundFader f("localVol_0");
  auto& other = parameter(*f.processor, "remoteVol_3");
  HostListener otherHost(*f.processor, other);
  f.press(100);
  f.drag(150);
  f.fader->attachToParameter(&other);
  f.drag(170); // the drag ended with the old binding
  f.release(170);
  EXPECT_EQ(f.host.begins.load(), 1);
  EXPECT_EQ(f.host.ends.load(), 1);
  EXPECT_EQ(otherHost.begins.load(), 0);
  EXPECT_EQ(otherHost.ends.load(), 0);
  EXPECT_FLOAT_EQ(other.convertFrom0to1(other.getValue()), 1.0f);
  // The next drag works on the new binding.
  f.press(100);
  f.drag(12);
  f.release(12);
  EXPECT_FLOAT_EQ(other.convertFrom0to1(other.getValue()), 2.0f);
  EXPECT_EQ(otherHost.begins.load(), 1);
  EXPECT_EQ(otherHost.ends.load(), 1);
}

TEST(FaderRealMouse, PeerEventsDragAndDoubleClick)
{
  SORVANE_REQUIRE_DISPLAY();
  EnsureJuce();
  BoundFader f("localVol_0");
  Hosted<WheelParent> window;
  window->setSize(100, kH);
  window->addAndMakeVisible(*f.fader);
  window.showOnDesktop();
  RealMouse mouse(*window);

  // A drag: one gesture, the value follows the pointer.
  mouse.send(*f.fader, {30, 100}, {});
  mouse.press(*f.fader, {30, 100}, kLeft);
  mouse.send(*f.fader, {30, 110}, kLeft);
  mouse.send(*f.fader, {30, 120}, kLeft);
  mouse.release(*f.fader, {30, 120});
  EXPECT_NEAR(f.fader->value, 0.35355339f, 1e-6f);
  EXPECT_FALSE(f.fader->dragging);
  EXPECT_EQ(f.host.begins.load(), 1);
  EXPECT_EQ(f.host.ends.load(), 1);

  // A right-button drag operates nothing.
  mouse.time += 1000;
  mouse.press(*f.fader, {30, 120}, kRight);
  mouse.send(*f.fader, {30, 20}, kRight);
  mouse.release(*f.fader, {30, 20});
  EXPECT_NEAR(f.fader->value, 0.35355339f, 1e-6f);
  EXPECT_EQ(f.host.begins.load(), 1);

  // A double-click returns to the default as a complete gesture.
  mouse.time += 1000;
  mouse.press(*f.fader, {30, 60}, kLeft);
  mouse.release(*f.fader, {30, 60});
  mouse.press(*f.fader, {30, 60}, kLeft);
  mouse.release(*f.fader, {30, 60});
  EXPECT_FLOAT_EQ(f.fader->value, 1.0f);
  EXPECT_FLOAT_EQ(f.paramGain(), 1.0f);
  EXPECT_EQ(f.host.begins.load(), f.host.ends.load());

  // The wheel scrolls the parent and never moves the fader.
  mouse.wheel(*f.fader, {30, 60}, 0.5f);
  EXPECT_FLOAT_EQ(f.fader->value, 1.0f);
  EXPECT_EQ(window->wheels, 1);
  window->removeChildComponent(f.fader.get());
}

TEST(FaderPulse, ThirtyHertzOnlyWhileALearnWaits)
{
  EnsureJuce();
  LarkspanJuceProcessor processor;
  FakeLearnPair pair(processor);
  VbFader fader;
  fader.setBounds(0, 0, 64, kH);
  fader.setMidiLearnContext(&pair.mapping(), &pair.learning(), "localVol_0");
  fader.startTimer(250);
  fader.setVisible(true);
  auto& probe = RepaintProbe::attach(fader);

  fader.timerCallback(); // idle: nothing
  EXPECT_EQ(probe.repaints, 0);
  EXPECT_EQ(fader.getTimerInterval(), 250);

  pair.learning().startLearning("metroVol", nullptr); // another parameter
  fader.timerCallback();
  EXPECT_EQ(probe.repaints, 0);

  pair.learning().startLearning("localVol_0", nullptr); // armed elsewhere for this fader
  EXPECT_TRUE(fader.isWaitingForMidi());
  fader.timerCallback();
  EXPECT_EQ(fader.getTimerInterval(), 33);
  EXPECT_EQ(probe.repaints, 1);
  fader.timerCallback();
  EXPECT_EQ(probe.repaints, 2);

  pair.learning().cancelLearning("localVol_0");
  fader.timerCallback(); // back to 4 Hz, one last repaint
  EXPECT_EQ(fader.getTimerInterval(), 250);
  EXPECT_EQ(probe.repaints, 3);
  fader.timerCallback();
  EXPECT_EQ(probe.repaints, 3);
}

// ---- pixels ------------------------------------------------------------------

juce::Image fullSnapshot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

TEST(FaderPixels, TrackFillThumbAndOverlays)
{
  EnsureJuce();
  LarkspanJuceProcessor processor;
  FakeLearnPair pair(processor);
  VbFader fader;
  fader.setBounds(0, 0, 64, kH);
  const int cx = 37;
  const int thumbY = int(VbFader::thumbCentreY(1.0f, kH));

  auto img = fullSnapshot(fader);
  EXPECT_TRUE(near(img.getPixelAt(cx, 20), juce::Colour(0xff080b12)));                // track above the thumb
  EXPECT_TRUE(near(img.getPixelAt(cx, 150), over(0xbf10b981, 0xff080b12)));          // level fill below it
  EXPECT_TRUE(near(img.getPixelAt(cx - 17, thumbY), juce::Colour(0xff222c42)));       // thumb body
  EXPECT_EQ(img.getPixelAt(cx + 25, 150).getAlpha(), 0);                              // beside the track
  EXPECT_EQ(img.getPixelAt(0, kH / 2).getAlpha(), 0);                                 // no overlay

  fader.value = 0.0f; // no level left to fill
  img = fullSnapshot(fader);
  EXPECT_TRUE(near(img.getPixelAt(cx, 150), juce::Colour(0xff080b12)));

  // A mapping outline in the idle state, the waiting pulse, the badge.
  fader.setMidiLearnContext(&pair.mapping(), &pair.learning(), "localVol_0");
  pair.mapping().addMapping("localVol_0", 7, 1, MidiMsgType::CC);
  img = fullSnapshot(fader);
  EXPECT_TRUE(near(img.getPixelAt(0, kH / 2), juce::Colour(0x4010b981)));
  EXPECT_EQ(img.getPixelAt(1, kH / 2).getAlpha(), 0);

  pair.learning().startLearning("localVol_0", nullptr);
  img = fullSnapshot(fader);
  for (int x : {0, 1})
  {
    const auto p = img.getPixelAt(x, kH / 2);
    EXPECT_GE(p.getAlpha(), 150) << x; // 0.6 to 1.0
    EXPECT_TRUE(near(p.withAlpha(1.0f), juce::Colour(0xff40e070), 4)) << x;
  }
  pair.learning().cancelLearning("localVol_0");

  fader.learnedNumber = 7;
  fader.learnedChannel = 1;
  img = fullSnapshot(fader);
  EXPECT_TRUE(near(img.getPixelAt(1, kH / 2), juce::Colour(0xff10b981)));
  EXPECT_TRUE(near(img.getPixelAt(63, kH / 2), juce::Colour(0xff10b981)));
}

TEST(MeterPixels, SegmentsByLevelAndSize)
{
  EnsureJuce();
  VuMeter meter;
  meter.setBounds(0, 0, 22, 100); // bars 7 px wide at x 2 and 12; 10 segments of 7 px, 9 px apart
  const juce::Colour off(0xff161e2e), green(0xff10b981), amber(0xfff59e0b), red(0xfff43f5e);
  auto segmentCentre = [](int i) { return 98 - 9 * i + 3; };
  struct Row
  {
    float level;
    int lit; // segments lit from the bottom
  };
  for (const Row r : {Row{0.0f, 0}, Row{0.69f, 6}, Row{0.7f, 7}, Row{0.9f, 9}, Row{0.99f, 9}, Row{1.0f, 10}})
  {
    SCOPED_TRACE(r.level);
    meter.levelLeft = r.level;
    meter.levelRight = 0.0f;
    const auto img = fullSnapshot(meter);
    for (int i = 1; i <= 10; ++i)
    {
      const juce::Colour expected = i > r.lit ? off : i < 7 ? green : i < 9 ? amber : red;
      EXPECT_EQ(img.getPixelAt(5, segmentCentre(i)), expected) << "segment " << i;
      EXPECT_EQ(img.getPixelAt(15, segmentCentre(i)), off) << "right bar, segment " << i;
    }
    EXPECT_EQ(img.getPixelAt(10, 50), juce::Colour(0xff080b12));                     // between the bars
    EXPECT_EQ(img.getPixelAt(5, segmentCentre(1) - 4), juce::Colour(0xff080b12));     // between segments
    EXPECT_TRUE(near(img.getPixelAt(0, 50), over(0xa6232b3c, 0xff080b12), 2));        // frame
  }

  // Too narrow: only the background. Too short for a segment: background and frame.
  for (auto size : {juce::Point<int>(8, 100), juce::Point<int>(4, 100), juce::Point<int>(22, 12)})
  {
    SCOPED_TRACE(size.toString());
    meter.setSize(size.x, size.y);
    meter.levelLeft = meter.levelRight = 1.0f;
    const auto img = fullSnapshot(meter);
    for (int y = 1; y < size.y - 1; ++y)
      for (int x = 1; x < size.x - 1; ++x)
        ASSERT_EQ(img.getPixelAt(x, y), juce::Colour(0xff080b12)) << x << "," << y;
    const bool framed = size.x > 8;
    EXPECT_EQ(img.getPixelAt(0, size.y / 2) == juce::Colour(0xff080b12), !framed);
  }
}

// The meter copies bars it drew once; what it shows must be what drawing
// every segment shows, at every size, level and scale.
TEST(MeterPixels, CopiedBarsMatchSegmentsDrawnOneByOne)
{
  EnsureJuce();
  auto reference = [](int w, int h, float left, float right, float scale) {
    // The snapshot's own rounding: its image size sets the scale per axis.
    const int iw = juce::roundToInt(float(w) * scale), ih = juce::roundToInt(float(h) * scale);
    juce::Image image(juce::Image::ARGB, iw, ih, true);
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(float(iw) / float(w), float(ih) / float(h)));
    g.reduceClipRegion(0, 0, w, h); // as painting a component of that size does
    g.fillAll(juce::Colour(0xff080b12));
    if (w > 8)
    {
      const int bw = (w - 7) / 2, bh = std::max(h - 4, 0);
      for (auto [x, level] : {std::pair<int, float>(2, left), std::pair<int, float>(bw + 5, right)})
        for (int i = 1, n = bh / 9; i <= n; ++i)
        {
          g.setColour(VuMeter::segmentColour(i, n, level));
          g.fillRoundedRectangle(juce::Rectangle<int>(x, 2 + bh - 9 * i, bw, 7).toFloat(), 1.0f);
        }
      g.setColour(juce::Colour(0xa6232b3c));
      g.drawRect(juce::Rectangle<int>(w, h), 1);
    }
    return image;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VuMeter meter;
  for (auto size : {juce::Point<int>(22, 400), juce::Point<int>(22, 97), juce::Point<int>(31, 55), juce::Point<int>(9, 30)})
    for (float scale : {1.0f, 1.5f, 2.0f})
      for (auto [left, right] : {std::pair<float, float>(0.0f, 1.0f), {0.33f, 0.69f}, {0.7f, 0.9f}, {1.5f, nan}})
      {
        SCOPED_TRACE(size.toString() + " at " + juce::String(scale) + " levels " + juce::String(left) + "/"
                     + juce::String(right));
        meter.setSize(size.x, size.y);
        meter.levelLeft = left;
        meter.levelRight = right;
        const auto shown = meter.createComponentSnapshot(meter.getLocalBounds(), true, scale);
        const auto expected = reference(size.x, size.y, left, right, scale);
        ASSERT_EQ(shown.getBounds(), expected.getBounds());
        int worst = 0;
        for (int y = 0; y < shown.getHeight(); ++y)
          for (int x = 0; x < shown.getWidth(); ++x)
          {
            const auto a = shown.getPixelAt(x, y), b = expected.getPixelAt(x, y);
            worst = std::max({worst, std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                              std::abs(a.getBlue() - b.getBlue())});
          }
        EXPECT_LE(worst, 2); // rounding on anti-aliased corners
      }
}

} // namespace
