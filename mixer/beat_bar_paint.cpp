// BeatBar::paint: bands, loop frames and hints, drum caption and note, the
// value boxes, the tap readout, and the beat area (wheel, label row with the
// synchronisation pill, beat strip).
//
// Cost: the wheel and the strip draw one shape per beat only while a beat is
// a few pixels wide. Below that they draw the earlier beats, the current
// beat (a sliver that stays visible) and the later beats as one shape each,
// and marks and numbers only as often as they fit without overlapping, so a
// paint at 10000 beats costs what one at 192 does. Every field the owner
// writes is checked before it reaches the geometry.

#include "mixer/beat_bar.h"

#include <algorithm>
#include <cmath>

#include "mixer/beat_bar_logic.h"
#include "plugin/processor.h"
#include "ui/ui_font.h"

namespace bb = sorvane::beatbar;

namespace
{
using juce::Colour;
using Rect = juce::Rectangle<float>;


// Below this many px per beat (a wheel sector's outer arc, a strip cell's
// step) the beats are drawn as runs.
constexpr double kMinBeatPx = 3.0;
// The current beat's sliver on the wheel in run mode, in px of outer arc.
constexpr double kWheelSliverPx = 2.0;
// Closest spacing of the strip's bar marks in run mode.
constexpr double kMarkSpacingPx = 8.0;

// Colours are written as ARGB, alpha in the top byte. Literals elsewhere in this painting with a
// lower top byte are translucent and blend with what was drawn before them.
constexpr juce::uint32 kAmber = 0xfff59e0b, kGreen = 0xff10b981, kSky = 0xff38bdf8, kLine = 0xff232b3c;
constexpr juce::uint32 kWhite = 0xfff8fafc, kSecondary = 0xff94a3b8, kMuted = 0xff64748b;

// What painting reads of the processor, once per paint.
struct ProcessorView
{
  // Stays false without a processor. Painting then skips the loop frames and the low-buffer hint,
  // while the remaining fields keep their idle defaults.
  bool bound = false;
  int state[3] = {0, 0, 0};
  float progress[3] = {0.0f, 0.0f, 0.0f};
  bool toggle[3] = {false, false, false};
  bool playing = false;
  bool engine = false;
  int blockSize = 0;
  uint64_t drops = 0;
};

// Each atomic is loaded on its own, so the values need not belong to one instant, but one paint
// uses the same copy throughout. Two uses of a state, such as outline and progress bar, therefore
// agree with each other.
ProcessorView readProcessor(const LarkspanJuceProcessor* p)
{
  ProcessorView v;
  if (p == nullptr) return v;
  v.bound = true;
  for (int i = 0; i < 3; ++i)
  {
    v.state[i] = p->loopStation.slotState[i].load(std::memory_order_relaxed);
    v.progress[i] = p->loopStation.slotProgress[i].load(std::memory_order_relaxed);
    v.toggle[i] = p->loopStation.toggleRequest[i].load(std::memory_order_relaxed);
  }
  v.playing = p->drumMachine.playing.load(std::memory_order_acquire);
  v.blockSize = p->hostBlockSize.load(std::memory_order_relaxed);
  if (p->njClient != nullptr)
  {
    // Without a client the drop count stays 0, and the low-buffer hint is not shown.
    v.engine = true;
    v.drops = p->njClient->bq_drops.load(std::memory_order_relaxed);
  }
  return v;
}

// The finite test has to come first: std::clamp hands NaN back unchanged, and it would end up in
// the progress bar's width.
float unitClamp(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

void text(juce::Graphics& g, const juce::String& s, Rect r, const juce::Font& font, Colour colour,
          juce::Justification just, bool ellipsis = false)
{
  // Callers pass whatever width is left over, which may be 0 or less in a narrow window. Such a
  // text is simply not drawn.
  if (r.getWidth() <= 0.0f || r.getHeight() <= 0.0f) return;
  g.setColour(colour);
  g.setFont(font);
  g.drawText(s, r, just, ellipsis);
}

void fillRounded(juce::Graphics& g, Rect r, float corner, Colour colour)
{
  g.setColour(colour);
  g.fillRoundedRectangle(r, corner);
}

// The rectangle moved half a pixel right and down, a pixel smaller.
void insetOutline(juce::Graphics& g, Rect r, float corner, Colour colour)
{
  g.setColour(colour);
  // A one-pixel stroke is centred on its path, so the half-pixel shift puts it on whole pixels
  // inside r. An 84 by 25 box is outlined as 83 by 24.
  g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(r.getWidth() - 1.0f, 0.0f),
                         std::max(r.getHeight() - 1.0f, 0.0f), corner, 1.0f);
}

void ringSector(juce::Graphics& g, Rect ring, double from, double to, Colour colour)
{
  juce::Path p;
  // JUCE measures these angles in radians, clockwise from the top. The 0.56 is the hole's share of
  // the ring and matches the factor paintWheel uses to size the hub.
  p.addPieSegment(ring, (float)from, (float)to, 0.56f);
  g.setColour(colour);
  g.fillPath(p);
}

// States 1, 2 and 3 have translucent colours of their own, and any other value falls back to the
// plain line colour. States 2 and 3 are also the ones that get a progress bar in BeatBar::paint.
juce::uint32 loopOutlineColour(int state)
{
  switch (state)
  {
  case 1: return 0xa6f59e0b;
  case 2: return 0xbff43f5e;
  case 3: return 0xa610b981;
  default: return kLine;
  }
}

// Everything the beat area's parts share.
struct BeatArea
{
  // Both are the owner's raw values, so beat may lie outside the interval. Drawing that needs a
  // valid position goes through runs, which splitBeats has already bounded.
  int bpi, beat;
  Colour accent;
  bb::BeatRuns runs;
};

// Draws disc, ring and hub in that order, each over the last. The caller passes d between 0 and
// 64, and small sizes drop the ring and the hub through the tests on outer and hr.
void paintWheel(juce::Graphics& g, const BeatArea& a, int wx, int wy, int d)
{
  const Rect square((float)wx, (float)wy, (float)d, (float)d);
  g.setColour(Colour(0xff080b12));
  g.fillEllipse(square);
  g.setColour(Colour(kLine));
  g.drawEllipse(square.getX() + 0.5f, square.getY() + 0.5f, std::max(d - 1.0f, 0.0f), std::max(d - 1.0f, 0.0f), 1.0f);

  // Must come before the division by bpi below. The hub is left out as well, so the dashes stand
  // alone on the disc.
  if (a.bpi < 1)
  {
    text(g, "--", square, sorvane::uiFont(11.0f, false), Colour(0x7394a3b8), juce::Justification::centred);
    return;
  }

  // At 64 px this gives r = 32, ro = 31 and ri = 17.36, and so a hub radius of 16.36, which leaves
  // a narrow rim between hub and ring.
  const float r = (float)d / 2.0f, ro = r - 1.0f, ri = 0.56f * ro;
  const float side = std::max((float)d - 4.0f, 0.0f);
  const Rect ring(square.getX() + 2.0f, square.getY() + 2.0f, side, side);
  const double outer = side / 2.0;
  const double step = 2.0 * juce::MathConstants<double>::pi / (double)a.bpi;
  const double gap = a.bpi <= 32 ? 0.02 : 0.0075;

  // Measures what is left of a sector's outer arc after both gaps. At 64 px the outer radius is
  // 30, so 54 beats give about 3.04 px each and are drawn singly, while 55 give about 2.98 and are
  // drawn as runs.
  if ((step - 2.0 * gap) * outer >= kMinBeatPx)
  {
    // A sector per beat: at most a few dozen, the wheel being 64 px at most.
    for (int k = 0; k < a.bpi; ++k)
    {
      // The gap is cut from both ends, so neighbouring sectors stand two gaps apart.
      const double from = k * step + gap, to = (k + 1) * step - gap;
      if (!(to > from)) continue;
      Colour c;
      if (k == a.beat)
        c = k % 4 == 0 ? Colour(kAmber) : a.accent;
      else if (k < a.beat)
        c = a.accent.withAlpha((juce::uint8)0x61);
      else
        c = Colour(k % 4 == 0 ? 0xff2e3038 : 0xff161e2e);
      ringSector(g, ring, from, to, c);
    }
  }
  else if (outer > 0.0)
  {
    const double full = 2.0 * juce::MathConstants<double>::pi;
    const auto& runs = a.runs;
    if (runs.earlier > 0) ringSector(g, ring, 0.0, std::min((double)runs.earlier * step, full), a.accent.withAlpha((juce::uint8)0x61));
    // The later run starts after the current beat's true share of the circle. The sliver is drawn
    // last because it may be wider than that share and has to cover part of a run.
    if (runs.later > 0)
      ringSector(g, ring, (double)(runs.earlier + (runs.hasCurrent ? 1 : 0)) * step, full, Colour(0xff161e2e));
    if (runs.hasCurrent)
    {
      // With 192 beats a step is about 0.033 rad, while 2 px on a radius of 30 need 0.067, so the
      // wider sliver is used.
      const double sliver = std::max(step, kWheelSliverPx / outer);
      // Pulls the last beats' sliver back so that it ends at the top of the wheel instead of
      // running past a full turn.
      const double from = std::min((double)runs.current * step, full - sliver);
      ringSector(g, ring, from, from + sliver, runs.current % 4 == 0 ? Colour(kAmber) : a.accent);
    }
  }

  const float hr = ri - 1.0f;
  if (hr > 0.0f)
  {
    const Rect hub(square.getX() + r - hr, square.getY() + r - hr, 2.0f * hr, 2.0f * hr);
    g.setColour(Colour(0xff080a0f));
    g.fillEllipse(hub);
    g.setColour(Colour(0xb2232b3c));
    g.drawEllipse(hub, 1.0f);
    // The number comes from the raw beat, so it is shown even when beat lies outside the interval
    // and no sector is marked as current.
    text(g, bb::hubText(a.beat), hub.toNearestInt().toFloat(), sorvane::uiFont(13.0f, true), Colour(kWhite),
         juce::Justification::centred);
  }
}

// Cells or runs come first, then bar marks, then numbers, so that later layers stay readable.
// Positions all come from cellAt, which keeps marks and numbers aligned with the cells in both
// drawing modes.
void paintStrip(juce::Graphics& g, const BeatArea& a, Rect strip)
{
  fillRounded(g, strip, 3.0f, Colour(0xff080b12));
  g.setColour(Colour(0xb2232b3c));
  g.drawRoundedRectangle(strip, 3.0f, 1.0f);
  if (a.bpi < 1) return;

  // The step per beat inside a 3 px margin on each side: a 300 px strip with 16 beats gives 294 /
  // 16 = 18.375 px. The bpi test above keeps this from dividing by zero.
  const double c = std::max((double)strip.getWidth() - 6.0, 0.0) / (double)a.bpi;
  const float cellY = strip.getY() + 3.0f, cellH = std::max(strip.getHeight() - 6.0f, 0.0f);
  if (cellH <= 0.0f) return;
  // Leaves 2 px between cells while there is room, 16.375 px of 18.375 for example, but keeps
  // every cell at least 2 px wide. Below 2 px per beat, cells would overlap.
  const float cellW = (float)std::max(c - 2.0, 2.0);
  // The product is taken in double and narrowed last, so positions stay accurate at large beat
  // numbers. The extra 1 px puts half the gap before the cell.
  auto cellAt = [&](int64_t k) { return Rect(strip.getX() + 3.0f + (float)((double)k * c) + 1.0f, cellY, cellW, cellH); };
  const auto& runs = a.runs;
  const Colour earlier = a.accent.withAlpha((juce::uint8)0x59), later(0xff161e2e);
  // Without a current beat runs.current is 0 and this picks amber, but the colour is used solely
  // where hasCurrent holds.
  const Colour current = runs.current % 4 == 0 ? Colour(kAmber) : a.accent;
  const Colour markColour = a.accent.withAlpha((juce::uint8)0xbf), currentMark(0xbff59e0b);

  if (c >= kMinBeatPx)
  {
    // A cell per beat: bounded by the strip's width (a cell is >= 3 px).
    for (int k = 0; k < a.bpi; ++k)
    {
      const Rect cell = cellAt(k);
      const bool isCurrent = runs.hasCurrent && k == runs.current;
      fillRounded(g, cell, 2.0f, isCurrent ? current : k < runs.earlier ? earlier : later);
      if (k % 4 == 0)
      {
        g.setColour(isCurrent ? currentMark : markColour);
        g.fillRect(Rect(cell.getX(), cell.getY(), cell.getWidth(), 2.5f));
      }
    }
  }
  else
  {
    // Runs: the union of the cells each run would have.
    auto run = [&](int64_t first, int64_t count, Colour colour) {
      if (count <= 0) return;
      const Rect r = cellAt(first);
      // Spans from the first cell's left edge to the last cell's right edge. Ten beats at 1.5 px
      // with 2 px cells give 9 * 1.5 + 2 = 15.5 px.
      fillRounded(g, r.withWidth((float)((double)(count - 1) * c) + cellW), 2.0f, colour);
    };
    run(0, runs.earlier, earlier);
    run(runs.earlier + (runs.hasCurrent ? 1 : 0), runs.later, later);
    if (runs.hasCurrent) fillRounded(g, cellAt(runs.current), 2.0f, current);

    // Starting from 4 and doubling keeps each mark on a multiple of four. At 1.5 px per beat, 4
    // beats cover 6 px and are too close, so marks stand 8 beats or 12 px apart.
    const int64_t stride = bb::thinnedStride(4, c, kMarkSpacingPx);
    const Rect currentCell = runs.hasCurrent ? cellAt(runs.current) : Rect();
    g.setColour(markColour);
    for (int64_t k = 0; k < a.bpi; k += stride)
    {
      const Rect m = cellAt(k).withHeight(2.5f);
      // Marks are translucent, so two overlapping ones would mix their colours. Ordinary marks
      // within 1 px of the current beat's cell give way, but just when that beat gets a mark of
      // its own below.
      if (runs.hasCurrent && runs.current % 4 == 0 && m.getX() < currentCell.getRight() + 1.0f
          && currentCell.getX() < m.getRight() + 1.0f)
        continue;
      g.fillRect(m);
    }
    // Drawn apart from the loop because thinning may have skipped this beat's index.
    if (runs.hasCurrent && runs.current % 4 == 0)
    {
      g.setColour(currentMark);
      g.fillRect(currentCell.withHeight(2.5f));
    }
  }

  // The current beat's number, when it fits its cell whole.
  Rect currentLabel;
  if (runs.hasCurrent)
  {
    const juce::Font font = sorvane::uiFont(11.0f, true);
    const juce::String s(runs.current + 1);
    const Rect cell = cellAt(runs.current).toNearestInt().toFloat();
    // A number too wide for its cell is left out, and currentLabel stays empty so that it blocks
    // none of the other numbers.
    if (font.getStringWidthFloat(s) <= cell.getWidth())
    {
      currentLabel = cell;
      text(g, s, cell, font, Colour(0xff101012), juce::Justification::centred);
    }
  }

  // The other numbers: in their cells when the widest fits there, else
  // thinned to where they stand apart, centred on their cells.
  const juce::Font font = sorvane::uiFont(9.5f, false);
  // The last beat has the most digits, so its width stands for all the labels and one decision
  // covers the whole strip.
  const float widest = font.getStringWidthFloat(juce::String(a.bpi));
  const bool fits = widest <= cellW;
  // Thinning asks for the text width plus 4 px, while a label box takes the width rounded up plus
  // 2. Neighbouring boxes therefore stay at least about 1 px apart before edge shifting and
  // rounding.
  const int64_t stride =
    fits ? bb::numberStride(a.bpi) : bb::thinnedStride(bb::numberStride(a.bpi), c, (double)widest + 4.0);
  const float labelW = std::ceil(widest) + 2.0f;
  const float stripRight = strip.getRight() - 3.0f;
  for (int64_t k = 0; k < a.bpi; k += stride)
  {
    // The current beat is skipped even when its own number did not fit, so it gets no dim label
    // over its bright cell.
    if (runs.hasCurrent && k == runs.current) continue;
    const Rect cell = cellAt(k);
    Rect r = fits ? cell : cell.withSizeKeepingCentre(labelW, cellH);
    // A label centred on a narrow cell at either end would stick out, so it is moved inside the
    // margins. The inner max keeps the upper limit from falling below the lower one, which
    // std::clamp requires.
    if (!fits && (r.getX() < strip.getX() + 3.0f || r.getRight() > stripRight))
      r = r.withX(std::clamp(r.getX(), strip.getX() + 3.0f, std::max(stripRight - labelW, strip.getX() + 3.0f)));
    r = r.toNearestInt().toFloat();
    if (!currentLabel.isEmpty() && r.intersects(currentLabel)) continue;
    text(g, juce::String(k + 1), r, font, Colour(0xa694a3b8), juce::Justification::centred);
  }
}
} // namespace

// Paints from the back forward: bands and their controls' frames, value boxes, tap readout, then
// the beat area. Positions in the bands are fixed, and the beat area takes the width and height
// that remain.
void BeatBar::paint(juce::Graphics& g)
{
  const int W = getWidth(), H = getHeight();
  const ProcessorView pv = readProcessor(processor);
  // One reading serves both the value highlight and the waiting dot. It has to be on the same
  // clock as valueFlashMs for the fade to work.
  const double now = juce::Time::getMillisecondCounterHiRes();
  const auto left = juce::Justification::centredLeft, right = juce::Justification::centredRight;

  // Background and the loop band.
  g.fillAll(Colour(0xff11151f));
  g.setColour(Colour(0xff0b0f18));
  g.fillRect(0, 0, W, 34);
  if (W >= 1)
  {
    g.setColour(Colour(kLine));
    g.fillRect(0, 33, W, 1);
  }

  bool loopActive = false;
  // A requested toggle lights the title as well, before any slot's state has changed.
  for (int i = 0; i < 3 && pv.bound; ++i) loopActive = loopActive || pv.state[i] != 0 || pv.toggle[i];
  g.setColour(Colour(loopActive ? kSky : kMuted));
  g.fillEllipse(12.0f, 13.5f, 7.0f, 7.0f);
  text(g, juce::String::fromUTF8("循环器"), Rect(24, 0, 50, 34), sorvane::uiFont(12.0f, true),
       Colour(loopActive ? kSky : kWhite), left);

  // A frame around each track's controls, outlined by its state.
  for (int i = 0; i < 3 && pv.bound; ++i)
  {
    const auto b = loopButtons[i].getBounds(), s = loopVolumeSliders[i].getBounds();
    // If one of the two controls has empty bounds, the other alone decides the frame.
    const auto f = (!b.isEmpty() && !s.isEmpty()) ? b.getUnion(s) : !s.isEmpty() ? s : b;
    const Rect frame = f.toFloat().expanded(4.0f, 2.0f);
    fillRounded(g, frame, 6.0f, Colour(0xff121826));
    insetOutline(g, frame, 6.0f, Colour(loopOutlineColour(pv.state[i])));
    if (pv.state[i] == 2 || pv.state[i] == 3)
    {
      // The bar is inset 4 px at each side: a frame 108 px wide at progress 0.5 gets 50 px. A
      // progress that is not finite draws as empty.
      const float w = std::max(frame.getWidth() - 8.0f, 0.0f) * unitClamp(pv.progress[i]);
      fillRounded(g, Rect(frame.getX() + 4.0f, frame.getBottom() - 2.5f, w, 2.0f), 1.0f,
                  Colour(pv.state[i] == 2 ? 0xfff43f5e : kGreen));
    }
  }

  const int x0 = loopVolumeSliders[2].getRight() + 14;
  // The hint needs at least 79 px of text width, that is 91 less the 12 px right margin. In less
  // room it is dropped entirely.
  if (W - x0 >= 91)
  {
    const bool low = pv.bound && pv.engine && bb::lowBufferHintApplies(pv.blockSize, pv.drops);
    text(g, bb::loopHintText(low, pv.blockSize), Rect((float)x0, 0, (float)(W - x0 - 12), 34),
         sorvane::uiFont(10.5f, low), Colour(low ? kAmber : kMuted), right, true);
  }

  // The drum band.
  g.setColour(Colour(0xff0e131e));
  g.fillRect(0, 34, W, 32);
  if (W >= 1)
  {
    g.setColour(Colour(kLine));
    g.fillRect(0, 65, W, 1);
  }
  g.setColour(Colour(pv.playing ? kAmber : kMuted));
  g.fillEllipse(12.0f, 46.5f, 7.0f, 7.0f);
  text(g, juce::String::fromUTF8("鼓机"), Rect(24, 34, 38, 32), sorvane::uiFont(12.0f, true),
       Colour(pv.playing ? kAmber : kWhite), left);

  const int x1 = drumLevelSlider.getRight() + 12;
  if (W - x1 >= 101)
    text(g, bb::drumNoteText(connected, bpm), Rect((float)x1, 34, (float)(W - x1 - 12), 32),
         sorvane::uiFont(10.5f, false), Colour(pv.playing ? kGreen : kMuted), right, true);

  // The value boxes.
  bool flashOver = false;
  const Colour valueColour = bb::valueColour(valueFlashMs, now, flashOver);
  // Painting writes this field back, so a finished highlight is cleared here and the next paint
  // gets plain white without computing a fade.
  if (flashOver) valueFlashMs = 0.0;

  const juce::Font labelFont = sorvane::uiFont(11.0f, true);
  text(g, "BPM", Rect(8, 76, 32, 25), labelFont, Colour(kSecondary), right);
  text(g, "BPI", Rect(8, 107, 32, 25), labelFont, Colour(kSecondary), right);

  const juce::String tag = bb::valueTag(connected, spectating);
  const juce::Font valueFont = sorvane::uiFont(13.0f, true), tagFont = sorvane::uiFont(9.5f, false);
  const juce::String values[2] = {bb::bpmValueText(bpm), bb::bpiValueText(bpi)};
  for (int k = 0; k < 2; ++k)
  {
    const Rect box(44, k == 0 ? 76.0f : 107.0f, 84, 25);
    fillRounded(g, box, 4.0f, Colour(0xff0d111a));
    insetOutline(g, box, 4.0f, Colour(connected ? kLine : 0x59f59e0b));
    text(g, values[k], Rect(box.getX() + 7, box.getY(), box.getWidth() - 14, box.getHeight()), valueFont, valueColour,
         left);
    // Value and tag share one box, the value aligned left and the tag right. Nothing is measured
    // between them, so a longer tag or a larger value font could make them meet.
    text(g, tag, Rect(box.getX() + 6, box.getY(), box.getWidth() - 12, box.getHeight()), tagFont,
         Colour(connected ? 0xad94a3b8 : 0xadf59e0b), right);
  }

  // The tap readout, under the tap button.
  fillRounded(g, Rect(138, 107, 88, 25), 4.0f, Colour(0xff0d111a));
  g.setColour(Colour(tapBpm > 0 ? 0x8c38bdf8 : kLine));
  g.drawRoundedRectangle(138.5f, 107.5f, 87.0f, 24.0f, 4.0f, 1.0f);
  text(g, bb::tapReadout(tapBpm), Rect(138, 107, 88, 25), sorvane::uiFont(12.5f, true),
       Colour(tapBpm > 0 ? 0xff7dd3fc : kMuted), juce::Justification::centred);

  if (H >= 79)
  {
    g.setColour(Colour(0x99232b3c));
    g.fillRect(236, 72, 1, H - 78);
  }

  // The beat area: wheel, label row, strip.
  const int aw = std::max(W - 256, 0), ah = std::max(H - 78, 0);
  // Runs are computed once here so that the wheel and the strip agree on which beat is current.
  const BeatArea area{bpi, beat, Colour(connected ? kGreen : kSky), bb::splitBeats(bpi, beat)};

  const int d = std::min(ah, 64);
  // The wheel's column is 6 px wider than the wheel, less when the window is narrow. At 142 px
  // height the wheel is 64 px, the column 70, and the wheel starts at x = 253.
  const int cw = std::min(aw, d + 6);
  paintWheel(g, area, 250 + (cw - d) / 2, 72 + (ah - d) / 2, d);

  const int rem = aw - cw, gap = std::min(rem, 10);
  // At a width of 900 and a 70 px column, 574 px remain. After a 10 px gap the row starts at 330
  // and is 564 px wide, ending 6 px short of the right edge.
  const int lx = 250 + cw + gap, lw = rem - gap, rh = std::min(ah, 20);
  int x = lx, leftW = lw;
  // Draws one text at the row's cursor, then moves x right and shrinks leftW by the same amount,
  // so x + leftW stays at the row's right end. The order of calls is the order on screen.
  auto item = [&](const juce::String& s, int maxW, const juce::Font& font, Colour colour, bool ellipsis) {
    const int w = std::min(leftW, maxW);
    text(g, s, Rect((float)x, 72, (float)w, (float)rh), font, colour, left, ellipsis);
    x += w;
    leftW -= w;
  };
  item(juce::String::fromUTF8("小节循环进度"), 82, sorvane::uiFont(11.0f, false), Colour(kSecondary), false);
  if (bpi >= 1)
    item(bb::beatText(beat, bpi), 88, sorvane::uiFont(11.5f, true), Colour(connected ? kGreen : kAmber), false);
  if (connected && bpi >= 1)
  {
    const bb::SyncPill pill = bb::syncPill(spectating, intervalCount, heardRemoteAudio, userCount, bpi, beat, bpm);
    const juce::Font font = sorvane::uiFont(10.5f, true);
    // The 26 px cover 17 px before the text for the dot, 6 px after it and 3 px spare. The pill
    // gives up width first so that 120 px stay free for the credits.
    const int pw = std::min(bb::roundChecked(std::ceil(font.getStringWidthFloat(pill.text))) + 26, leftW - 120);
    // A pill under 61 px is left out and the cursor stays put, which leaves that space to the
    // credits.
    if (pw >= 61)
    {
      const int ph = std::max(rh - 2, 0);
      const Colour base(pill.synced ? 0xff10b981 : 0xfff59e0b);
      fillRounded(g, Rect((float)x, 73, (float)pw, (float)ph), 9.0f, base.withAlpha((juce::uint8)0x26));
      g.setColour(base.withAlpha((juce::uint8)0x73));
      g.drawRoundedRectangle((float)x + 0.5f, 73.5f, (float)std::max(pw - 1, 0), (float)std::max(ph - 1, 0), 9.0f,
                             1.0f);
      g.setColour(base.withAlpha(pill.synced ? (juce::uint8)255 : bb::pulseAlpha(now)));
      g.fillEllipse((float)x + 7.0f, 73.0f + (float)ph / 2.0f - 3.0f, 6.0f, 6.0f);
      text(g, pill.text, Rect((float)x + 17.0f, 73, (float)std::max(pw - 23, 0), (float)ph), font,
           Colour(pill.synced ? 0xff6ee7b7 : 0xfffde68a), left, true);
      x += pw;
      leftW -= pw;
    }
  }
  if (!connected)
    item(bb::offlinePracticeText(), 260, sorvane::uiFont(10.5f, false), Colour(0xcc94a3b8), true);
  // Takes whatever width the items before it left, so it has to come last in the row.
  text(g, bb::creditsText(), Rect((float)x, 72, (float)leftW, (float)rh), sorvane::uiFont(10.0f, false), Colour(kMuted),
       right, true);

  // The gap above the strip comes out of the height left under the labels. With 64 px in all, 20
  // go to labels and 3 to the gap, and the strip gets 41 px starting at y = 95.
  const int tg = std::min(ah - rh, 3);
  paintStrip(g, area, Rect((float)lx, (float)(72 + rh + tg), (float)lw, (float)(ah - rh - tg)));
}
