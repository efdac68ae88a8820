// The beat bar's painting: pixels of snapshots at 100, 150 and 200 % at
// interior points away from text (dots, loop frames per state, the progress
// end, value-box and tap outlines, wheel and strip, the pill), hostile
// values in every field painted whole, a count of drawing primitives that
// does not grow with the interval length, and PNGs of each state.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "beat_bar_rig.h"
#include "mixer_test_rig.h"
#include "support/glyph_audit.h"

using namespace sorvane_test;

namespace
{
using juce::Colour;
// At 150 % the edges of whole logical pixels can fall in the middle of a device pixel, which
// neither 100 nor 200 % would show.
const float kScales[] = {1.0f, 1.5f, 2.0f};

// The snapshot paints the bar together with its child components, so a probe point must also stay
// clear of buttons and sliders.
juce::Image shot(BeatBar& bar, float scale) { return bar.createComponentSnapshot(bar.getLocalBounds(), true, scale); }

// The colour at the logical point (x, y) (a pixel centre) of a snapshot.
Colour colourAt(const juce::Image& image, float scale, float x, float y)
{
  // Rounding down picks the device pixel that contains the scaled point: x = 15.5 reads column 15
  // at 100 %, 23 at 150 % and 31 at 200 %. A coordinate on a whole number would sit on the border
  // between two pixels.
  return image.getPixelAt((int)std::floor(x * scale), (int)std::floor(y * scale));
}

// `above` blended over `below`.
Colour blend(juce::uint32 below, juce::uint32 above) { return Colour(below).overlaidWith(Colour(above)); }

constexpr juce::uint32 kBar = 0xff11151f, kLoopBand = 0xff0b0f18, kFrame = 0xff121826, kBox = 0xff0d111a;
constexpr juce::uint32 kDisc = 0xff080b12, kSky = 0xff38bdf8, kGreen = 0xff10b981, kAmber = 0xfff59e0b;

struct Probe
{
  const char* what;
  float x, y;
  Colour want;
};

// One snapshot per scale serves the whole list, so the bar must be fully set up before the call.
// Failures don't stop the loop, and one run reports every wrong point with its scale.
void expectProbes(BeatBar& bar, const std::vector<Probe>& probes)
{
  for (const float s : kScales)
  {
    const juce::Image image = shot(bar, s);
    for (const auto& p : probes)
    {
      const Colour got = colourAt(image, s, p.x, p.y);
      EXPECT_TRUE(near(got, p.want, 2)) << p.what << " at " << s * 100 << " %: " << got.toDisplayString(true)
                                        << ", want " << p.want.toDisplayString(true);
    }
  }
}

// The middle of wheel sector k of a 16-beat wheel at the window size
// (ring centre 285, 104; ring radii 16.8 and 30).
juce::Point<float> sectorPoint(int k, int bpi = 16)
{
  // The angle runs clockwise from twelve o'clock, which is why x takes the sine and y subtracts
  // the cosine. The radius 23.4 is midway between 16.8 and 30. Sector 0 of 16 has its middle at
  // 11.25 degrees, so its point is about (289.6, 81.0).
  const float a = (k + 0.5f) * 2.0f * juce::MathConstants<float>::pi / (float)bpi;
  return {285.0f + 23.4f * std::sin(a), 104.0f - 23.4f * std::cos(a)};
}

// A point of strip cell k at BPI 16 away from its number and mark.
float cellX(int k) { return 334.0f + 48.625f * (float)k + 5.0f; }
} // namespace

// Only the second track changes state, so the first track's frame has to keep its idle outline in
// each row. Any state other than 0 lights the loop dot, even the unknown 9, but a state without
// its own colour keeps the idle outline.
TEST(BeatBarPaint, DotsAndLoopFramesPerState)
{
  // Frame of track i: its button and slider grown by 4 / 2 px; the gap
  // between them shows the frame's fill.
  const float gapX[3] = {186.5f, 432.5f, 678.5f};
  const struct
  {
    int state;
    juce::uint32 outline;
  } states[] = {{0, 0xff232b3c}, {1, 0xa6f59e0b}, {2, 0xbff43f5e}, {3, 0xa610b981}, {9, 0xff232b3c}};
  for (const auto& st : states)
  {
    SCOPED_TRACE(st.state);
    BeatBarRig rig;
    auto& loops = rig.processor->loopStation;
    loops.slotState[1].store(st.state);
    const bool active = st.state != 0;
    // The frame begins at y = 2, so 2.5 is the centre of its one-pixel top line. Going 40 px in
    // from the left avoids the corners. The outline colours of states 1 to 3 are translucent,
    // hence the blend over the frame's fill.
    const float top = 2.5f, frameX = 318.0f + 40.0f;
    expectProbes(*rig.bar, {{"loop dot", 15.5f, 17.0f, Colour(active ? kSky : 0xff64748b)},
                            {"frame fill", gapX[1], 17.5f, Colour(kFrame)},
                            {"frame outline", frameX, top, blend(kFrame, st.outline)},
                            {"idle frame outline", 72.0f + 40.0f, top, blend(kFrame, 0xff232b3c)},
                            {"drum dot", 15.5f, 50.0f, Colour(0xff64748b)}});
  }

  // A pending toggle lights the band; a playing drum machine its dot.
  BeatBarRig rig;
  // No slot is given a state here, so it is the request alone that has to light the dot.
  rig.processor->loopStation.toggleRequest[2].store(true);
  rig.processor->drumMachine.playing.store(true);
  expectProbes(*rig.bar, {{"loop dot", 15.5f, 17.0f, Colour(kSky)}, {"drum dot", 15.5f, 50.0f, Colour(kAmber)}});

  // Without a processor: no frames, grey dots.
  BeatBarRig unbound(false);
  // The gap that otherwise shows the frame's fill now shows the band behind it, which proves that
  // the frame itself is absent and not just its outline.
  expectProbes(*unbound.bar, {{"no frame", gapX[0], 17.5f, Colour(kLoopBand)},
                              {"loop dot", 15.5f, 17.0f, Colour(0xff64748b)},
                              {"drum dot", 15.5f, 50.0f, Colour(0xff64748b)}});
}

// Progress is limited to 0 to 1 before it becomes a width: 2.0 fills the full 230 px up to 552,
// and NaN gives an empty bar that ends where it starts. State 1 draws no bar even with progress at
// 0.5.
TEST(BeatBarPaint, ProgressBarEndsHalfWay)
{
  // Track 2's frame is (318, 2, 238, 30): the bar runs from 322 along row 30,
  // (238 - 8) x 0.5 = 115 px, to 437.
  const struct
  {
    int state;
    float progress;
    juce::uint32 colour;
    float end;
  } cases[] = {{2, 0.5f, 0xfff43f5e, 437.0f}, {3, 0.5f, kGreen, 437.0f}, {2, 2.0f, 0xfff43f5e, 552.0f},
               {3, std::numeric_limits<float>::quiet_NaN(), kGreen, 322.0f}, {1, 0.5f, kFrame, 322.0f}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.state << " " << c.progress);
    BeatBarRig rig;
    rig.processor->loopStation.slotState[1].store(c.state);
    rig.processor->loopStation.slotProgress[1].store(c.progress);
    std::vector<Probe> probes;
    // A full bar has nothing left to probe after it, since 552 + 4.5 is already outside the frame,
    // whose right edge is at 556.
    if (c.end < 550.0f) probes.push_back({"after the end", c.end + 4.5f, 30.5f, Colour(kFrame)});
    // An empty bar ends at 322 and has no coloured part to sample. For the half-filled rows both
    // branches run, and the points at 432.5 and 441.5 enclose the end at 437.
    if (c.end > 330.0f)
    {
      probes.push_back({"start", 326.5f, 30.5f, Colour(c.colour)});
      probes.push_back({"before the end", c.end - 4.5f, 30.5f, Colour(c.colour)});
    }
    expectProbes(*rig.bar, probes);
  }
}

// The value boxes have an amber outline while offline and a neutral one when connected. The tap
// readout has its own rule and gains a sky-blue outline once there is a tapped tempo.
TEST(BeatBarPaint, ValueBoxAndTapOutlines)
{
  const struct
  {
    bool connected;
    int tapBpm;
    juce::uint32 box, tap;
  } cases[] = {{false, 0, 0x59f59e0b, 0xff232b3c}, {true, 0, 0xff232b3c, 0xff232b3c}, {true, 96, 0xff232b3c, 0x8c38bdf8}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.connected << " " << c.tapBpm);
    BeatBarRig rig;
    rig.setMode(c.connected);
    rig.bar->tapBpm = c.tapBpm;
    // Blending also suits the opaque outline colours, because laying an opaque colour over another
    // gives just that colour. The box outlines are sampled at top, bottom and left, and the point
    // inside the readout shows that its accent colours the line and not the fill.
    expectProbes(*rig.bar, {{"BPM box top", 70.5f, 76.5f, blend(kBox, c.box)},
                            {"BPI box bottom", 70.5f, 131.5f, blend(kBox, c.box)},
                            {"BPI box left", 44.5f, 112.5f, blend(kBox, c.box)},
                            {"tap readout top", 150.5f, 107.5f, blend(kBox, c.tap)},
                            {"tap readout inside", 142.5f, 110.5f, Colour(kBox)},
                            {"divider", 236.5f, 100.5f, blend(kBar, 0x99232b3c)}});
  }
}

// The colours follow a fixed priority: beats already played take the accent tint, the current beat
// is amber, and the rest are dark. The accent is green when connected and sky blue offline.
TEST(BeatBarPaint, WheelAndStripAtBpi16Beat4)
{
  for (const bool connected : {false, true})
  {
    SCOPED_TRACE(connected);
    BeatBarRig rig;
    rig.setMode(connected);
    rig.bar->bpi = 16;
    rig.bar->beat = 4;
    const juce::uint32 accent = connected ? kGreen : kSky;
    // The mask drops the accent's own alpha and the OR puts in a new one: 0x61 is about 38 %, 0x59
    // about 35 % and 0xbf about 75 %. Sectors and cells therefore need separate expected colours
    // even for the same beat.
    const Colour earlier = blend(kDisc, (accent & 0x00ffffff) | 0x61000000);
    const Colour earlierCell = blend(kDisc, (accent & 0x00ffffff) | 0x59000000);
    const Colour mark((accent & 0x00ffffff) | 0xbf000000);
    std::vector<Probe> probes;
    for (int k = 0; k < 16; ++k)
    {
      const auto p = sectorPoint(k);
      // In the wheel, the coming bar starts 8 and 12 are lighter than their neighbours. Beat 0
      // starts a bar too but has been played, so the tint wins. Strip cells show no such
      // difference, because there a mark at the top carries it.
      const Colour want = k < 4 ? earlier : k == 4 ? Colour(kAmber) : Colour(k % 4 == 0 ? 0xff2e3038 : 0xff161e2e);
      probes.push_back({"sector", p.x, p.y, want});
      const Colour cell = k < 4 ? earlierCell : k == 4 ? Colour(kAmber) : Colour(0xff161e2e);
      probes.push_back({"cell", cellX(k), 128.5f, cell});
    }
    // The point lies 20 px into the cell, near its top. The mark is translucent, so its colour
    // depends on the cell below: dark for cell 8, tinted for cell 0. The current cell shows plain
    // amber at this point.
    probes.push_back({"bar-start mark", cellX(8) + 15.0f, 99.5f, Colour(0xff161e2e).overlaidWith(mark)});
    probes.push_back({"first mark", cellX(0) + 15.0f, 99.5f, earlierCell.overlaidWith(mark)});
    probes.push_back({"current mark", cellX(4) + 15.0f, 99.5f, Colour(kAmber)});
    probes.push_back({"hub", 285.5f, 112.5f, Colour(0xff080a0f)});
    // Cell 1 begins at 382.625, and this point is 0.75 px before it, in the narrow gap where the
    // disc colour shows through.
    probes.push_back({"strip gap", 334.0f + 48.625f - 1.0f + 0.25f, 128.5f, Colour(kDisc)});
    expectProbes(*rig.bar, probes);
  }

  // BPI 0: a wheel without sectors and an empty strip.
  BeatBarRig rig;
  // A length of 0 leaves nothing to divide the circle by. The probe points still use the 16-beat
  // layout, so they land where a sector and a cell would normally be.
  rig.bar->bpi = 0;
  expectProbes(*rig.bar, {{"no sector", sectorPoint(3).x, sectorPoint(3).y, Colour(kDisc)},
                          {"no cell", cellX(2), 128.5f, Colour(kDisc)}});
}

// All rows are connected, so a missing pill comes from lack of room or from an interval length of
// 0. The interval count decides the colour: 1 is still waiting and amber, 2 is synced and green.
TEST(BeatBarPaint, PillOnlyWhereItFits)
{
  const struct
  {
    const char* name;
    int width, bpi, intervals;
    bool pill;
    juce::uint32 base;
  } cases[] = {{"waiting", 1120, 16, 1, true, kAmber},   {"synced", 1120, 16, 2, true, kGreen},
               {"narrow window", 640, 16, 1, false, 0},  {"BPI 0", 1120, 0, 1, false, 0}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    BeatBarRig rig(true, c.width);
    rig.setMode(true);
    rig.bar->bpi = c.bpi;
    rig.bar->beat = 3;
    rig.bar->intervalCount = c.intervals;
    // The pill starts at 330 + 82 + 88 = 500; row 74 lies above every text.
    const Colour want = c.pill ? blend(kBar, (c.base & 0x00ffffff) | 0x26000000) : Colour(kBar);
    // The point is 20 px inside the pill's left end. Its fill is the base colour at alpha 0x26,
    // about 15 %, over the bar; without a pill the bare bar colour must be there.
    expectProbes(*rig.bar, {{"pill fill", 520.5f, 74.5f, want}});
  }
}

// Each poke writes one kind of bad value into an otherwise normal bar. That makes 58 pokes, run in
// three modes and at two scales, so a failure names the field and the mode that caused it.
TEST(BeatBarPaint, HostileValuesPaintWhole)
{
  const float fNaN = std::numeric_limits<float>::quiet_NaN(), fInf = std::numeric_limits<float>::infinity();
  const double dNaN = std::numeric_limits<double>::quiet_NaN(), dInf = std::numeric_limits<double>::infinity();
  using Poke = std::function<void(BeatBar&, LarkspanJuceProcessor&)>;
  std::vector<std::pair<const char*, Poke>> pokes;
  for (const float v : {fNaN, fInf, -fInf, 1e30f, -1.0f, 0.0f})
  {
    pokes.push_back({"bpm", [v](BeatBar& b, LarkspanJuceProcessor&) { b.bpm = v; }});
    pokes.push_back({"slot progress", [v](BeatBar&, LarkspanJuceProcessor& p) {
                       for (int i = 0; i < 3; ++i)
                       {
                         // This gives the slots states 2, 3 and 2, the two states that draw a
                         // progress bar. In any other state the bad progress value might never
                         // reach the painting.
                         p.loopStation.slotState[i].store(2 + i % 2);
                         p.loopStation.slotProgress[i].store(v);
                       }
                     }});
  }
  for (const double v : {dNaN, dInf, -dInf, 1e30, -1.0})
  {
    pokes.push_back({"flash", [v](BeatBar& b, LarkspanJuceProcessor&) { b.valueFlashMs = v; }});
    pokes.push_back({"taps", [v](BeatBar& b, LarkspanJuceProcessor&) {
                       b.lastTapMs = v;
                       // Twenty entries are more than the eight that the tap meter itself keeps,
                       // as if the list had been filled from elsewhere.
                       b.tapTimes.assign(20, v);
                     }});
  }
  for (const int v : {INT_MAX, INT_MIN, -1, 0, 1, 10000})
  {
    pokes.push_back({"bpi", [v](BeatBar& b, LarkspanJuceProcessor&) { b.bpi = v; }});
    pokes.push_back({"beat", [v](BeatBar& b, LarkspanJuceProcessor&) { b.beat = v; }});
    pokes.push_back({"bpi and beat", [v](BeatBar& b, LarkspanJuceProcessor&) {
                       b.bpi = v;
                       // Normally the beat becomes the last one of the interval, v - 1. INT_MIN -
                       // 1 would overflow, which is undefined for a signed int, so that row takes
                       // the opposite extreme instead.
                       b.beat = v == INT_MIN ? INT_MAX : v - 1;
                     }});
    pokes.push_back({"counts", [v](BeatBar& b, LarkspanJuceProcessor&) {
                       b.intervalCount = v;
                       b.userCount = v;
                       b.tapBpm = v;
                     }});
    pokes.push_back({"slot state", [v](BeatBar&, LarkspanJuceProcessor& p) {
                       for (auto& s : p.loopStation.slotState) s.store(v);
                     }});
    pokes.push_back({"block size", [v](BeatBar&, LarkspanJuceProcessor& p) {
                       p.hostBlockSize.store(v);
                       // Drops are set to their maximum so that the block size alone decides on
                       // the low-buffer hint. Of the values in the list, the size of 1 is the one
                       // that brings it up.
                       p.njClient->bq_drops.store(UINT64_MAX);
                     }});
  }

  // Mode 0 is offline, 1 connected and 2 connected but listen-only. The rig is built anew for each
  // combination, so one bad value can't carry over into the next.
  for (const auto& [name, poke] : pokes)
    for (const int mode : {0, 1, 2})
    {
      SCOPED_TRACE(testing::Message() << name << " in mode " << mode);
      BeatBarRig rig;
      rig.setMode(mode >= 1, mode == 2);
      poke(*rig.bar, *rig.processor);
      for (const float s : {1.0f, 2.0f})
      {
        const juce::Image image = shot(*rig.bar, s);
        EXPECT_EQ(image.getWidth(), juce::roundToInt(1120 * s));
        // This point lies on the bare bar background. If a bad value had produced a shape that
        // floods the bar, the colour here would change.
        EXPECT_TRUE(near(colourAt(image, s, 600.5f, 68.5f), Colour(kBar), 2));
      }
      // The loop buttons are updated outside the painting, from the same slots, so the bad states
      // and progress values have to pass through this path as well.
      rig.bar->syncLoopButtonVisuals();
    }
}

namespace
{
// A context that draws like the software renderer and counts every drawing
// primitive it is asked for.
class CountingContext : public juce::LowLevelGraphicsContext
{
public:
  explicit CountingContext(const juce::Image& image) : inner(image) {}
  // Running total since construction. It is raised by the calls that put something on the image;
  // changes of clip, transform, fill or font are passed on without counting.
  int primitives = 0;

  bool isVectorDevice() const override { return false; }
  void setOrigin(juce::Point<int> o) override { inner.setOrigin(o); }
  void addTransform(const juce::AffineTransform& t) override { inner.addTransform(t); }
  float getPhysicalPixelScaleFactor() override { return inner.getPhysicalPixelScaleFactor(); }
  bool clipToRectangle(const juce::Rectangle<int>& r) override { return inner.clipToRectangle(r); }
  bool clipToRectangleList(const juce::RectangleList<int>& r) override { return inner.clipToRectangleList(r); }
  void excludeClipRectangle(const juce::Rectangle<int>& r) override { inner.excludeClipRectangle(r); }
  void clipToPath(const juce::Path& p, const juce::AffineTransform& t) override { inner.clipToPath(p, t); }
  void clipToImageAlpha(const juce::Image& i, const juce::AffineTransform& t) override { inner.clipToImageAlpha(i, t); }
  bool clipRegionIntersects(const juce::Rectangle<int>& r) override { return inner.clipRegionIntersects(r); }
  juce::Rectangle<int> getClipBounds() const override { return inner.getClipBounds(); }
  bool isClipEmpty() const override { return inner.isClipEmpty(); }
  void saveState() override { inner.saveState(); }
  void restoreState() override { inner.restoreState(); }
  void beginTransparencyLayer(float o) override { inner.beginTransparencyLayer(o); }
  void endTransparencyLayer() override { inner.endTransparencyLayer(); }
  void setFill(const juce::FillType& f) override { inner.setFill(f); }
  void setOpacity(float o) override { inner.setOpacity(o); }
  void setInterpolationQuality(juce::Graphics::ResamplingQuality q) override { inner.setInterpolationQuality(q); }
  void fillAll() override { ++primitives; inner.fillAll(); }
  void fillRect(const juce::Rectangle<int>& r, bool replace) override { ++primitives; inner.fillRect(r, replace); }
  void fillRect(const juce::Rectangle<float>& r) override { ++primitives; inner.fillRect(r); }
  // A list counts once per rectangle, so handing over thousands of cells in one call would still
  // show up as growth.
  void fillRectList(const juce::RectangleList<float>& r) override { primitives += r.getNumRectangles(); inner.fillRectList(r); }
  // A path counts once however many segments it has, so a run of beats joined into one path costs
  // a single primitive.
  void fillPath(const juce::Path& p, const juce::AffineTransform& t) override { ++primitives; inner.fillPath(p, t); }
  void drawImage(const juce::Image& i, const juce::AffineTransform& t) override { ++primitives; inner.drawImage(i, t); }
  void drawLine(const juce::Line<float>& l) override { ++primitives; inner.drawLine(l); }
  void setFont(const juce::Font& f) override { inner.setFont(f); }
  const juce::Font& getFont() override { return inner.getFont(); }
  // Text is counted glyph by glyph, so beat numbers that aren't thinned out would raise the total
  // just as cells do.
  void drawGlyph(int glyph, const juce::AffineTransform& t) override { ++primitives; inner.drawGlyph(glyph, t); }

private:
  // The software renderer draws into the image handed to the constructor, so painting takes its
  // usual course and queries such as the clip bounds get real answers.
  juce::LowLevelGraphicsSoftwareRenderer inner;
};

int primitivesFor(int bpi, int beat, bool connected)
{
  BeatBarRig rig;
  rig.setMode(connected);
  rig.bar->bpi = bpi;
  rig.bar->beat = beat;
  // One interval together with other users puts a connected bar in its waiting state, so the
  // glyphs of the pill's text are part of the count.
  rig.bar->intervalCount = 1;
  rig.bar->userCount = 2;
  juce::Image image(juce::Image::ARGB, 1120, 142, true);
  CountingContext context(image);
  juce::Graphics g(context);
  // Calling paint directly leaves out the child components. The total covers what the bar draws
  // itself, without its buttons and sliders.
  rig.bar->paint(g);
  return context.primitives;
}
} // namespace

TEST(BeatBarPaint, PrimitivesDoNotGrowWithTheIntervalLength)
{
  for (const bool connected : {false, true})
  {
    SCOPED_TRACE(connected);
    // The limit is measured in each mode separately, because accent and texts differ between
    // offline and connected.
    const int at192 = primitivesFor(192, 100, connected);
    // This supports the limit itself: the count does rise with the length while beats are drawn
    // one by one, so staying below it later means that longer intervals are merged.
    EXPECT_GT(at192, primitivesFor(16, 4, connected)); // a cell per beat at 192
    // The rows place the beat before the start, at the start, in the middle and at the end, since
    // the runs before and after it are drawn separately. Lengths from 400 up to INT_MAX are
    // covered.
    const struct
    {
      int bpi, beat;
    } cases[] = {{10000, 0}, {10000, 5000}, {10000, 9999}, {INT_MAX, 0}, {INT_MAX, INT_MAX / 2}, {INT_MAX, INT_MAX - 1},
                 {INT_MAX, -1}, {5000, 4000}, {400, 399}};
    for (const auto& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.bpi << " / " << c.beat);
      EXPECT_LE(primitivesFor(c.bpi, c.beat, connected), at192);
    }
  }
}

// Every state as a PNG at each scale, and every text of it drawn from a
// face that has its glyphs.
TEST(BeatBarPaint, ScreenshotsAndGlyphsPerStateAndScale)
{
  using Setup = std::function<void(BeatBarRig&)>;
  const struct
  {
    const char* name;
    Setup setup;
  } states[] = {
    {"offline", [](BeatBarRig&) {}},
    {"drums_playing",
     [](BeatBarRig& r) {
       r.processor->drumMachine.playing.store(true);
       // Without a notification the button only changes its look. Its click handler stays out of
       // it, which is why the playing flag is stored by hand first.
       r.bar->drumPlayButton.setToggleState(true, juce::dontSendNotification);
       r.bar->updateDrumPlayButtonStyle(true);
       r.bar->beat = 6;
     }},
    {"loops",
     [](BeatBarRig& r) {
       auto& l = r.processor->loopStation;
       l.slotState[0].store(1);
       l.slotState[1].store(2);
       l.slotProgress[1].store(0.5f);
       l.slotState[2].store(3);
       l.slotProgress[2].store(0.8f);
       // Comes after the slots are set, because the buttons take their look from the slot states
       // at the moment of this call.
       r.bar->syncLoopButtonVisuals();
     }},
    {"waiting_alone",
     [](BeatBarRig& r) {
       r.setMode(true);
       r.bar->intervalCount = 1;
       r.bar->beat = 12;
     }},
    {"waiting_musicians",
     [](BeatBarRig& r) {
       r.setMode(true);
       r.bar->intervalCount = 1;
       // This is what sets the state apart from the one before: with other users present the pill
       // speaks of sounding together with them instead of just aligning the first interval.
       r.bar->userCount = 2;
       r.bar->beat = 12;
     }},
    {"synced",
     [](BeatBarRig& r) {
       r.setMode(true);
       r.bar->intervalCount = 5;
       r.bar->userCount = 2;
       r.bar->heardRemoteAudio = true;
       r.bar->beat = 9;
       r.bar->tapBpm = 118;
     }},
    {"listen_only",
     [](BeatBarRig& r) {
       r.setMode(true, true);
       r.bar->intervalCount = 3;
       r.bar->beat = 2;
     }},
    {"low_buffer",
     [](BeatBarRig& r) {
       // A block of 64 is below the 128 limit and there are drops, so both conditions of the
       // low-buffer hint hold.
       r.processor->hostBlockSize.store(64);
       r.processor->njClient->bq_drops.store(3);
     }},
    {"bpi48",
     [](BeatBarRig& r) {
       r.setMode(true);
       r.bar->intervalCount = 4;
       r.bar->bpi = 48;
       r.bar->beat = 20;
     }},
    {"bpi192",
     [](BeatBarRig& r) {
       r.bar->bpi = 192;
       r.bar->beat = 100;
     }},
    {"bpi10000",
     [](BeatBarRig& r) {
       r.setMode(true);
       r.bar->intervalCount = 1;
       r.bar->bpi = 10000;
       r.bar->beat = 6400;
     }},
    {"bpi0", [](BeatBarRig& r) { r.bar->bpi = 0; }},
    {"entry_open",
     [](BeatBarRig& r) {
       // Opening the entry creates the editor that the next line writes to, so the order can't be
       // swapped. The false there keeps the new text from being announced as a change.
       r.bar->createVoteEditor(true);
       r.bar->voteEditor->setText("96", false);
     }},
  };
  // One audit collects the glyphs of all states, so its count and its report at the end cover the
  // whole set.
  GlyphAudit audit;
  for (const auto& st : states)
    for (const float s : kScales)
    {
      SCOPED_TRACE(testing::Message() << st.name << " " << s);
      BeatBarRig rig;
      st.setup(rig);
      // The texts are the same at each scale, so painting a state once for the audit is enough.
      // The 13 states at three scales still give 39 images, with names like beat_bar_loops_150.
      if (s == 1.0f) audit.paint(*rig.bar, st.name);
      EXPECT_TRUE(writeScaledScreenshot(*rig.bar, juce::String("beat_bar_") + st.name + "_" +
                                                      juce::String(juce::roundToInt(s * 100)), s));
    }
  // Guards the next check: an audit that had seen no glyphs would have no problems to report and
  // would pass without proving anything.
  EXPECT_GT(audit.glyphCount(), 1000);
  EXPECT_TRUE(audit.problems().empty()) << audit.report();
}
