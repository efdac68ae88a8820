/*
 * Draws and drives a gain fader and a two-bar level meter. A drag runs from the mouse's y through
 * the gain law to setGainFromUser, which sends the gain to the bound parameter, stores it in value
 * and fires onValueChange; a parameter change comes back through the attachment's callback and
 * only stores and repaints. A learn runs from the menu through pendingLearn to a short-lived
 * badge, and its late callbacks carry a serial and a SafePointer so that outdated ones do nothing.
 * The meter paints from levels set from outside and copies pre-rendered bars where it can.
 */
#include "mixer/vb_fader.h"

#include <algorithm>
#include <cmath>

#include "ui/popup_click.h"
#include "ui/ui_font.h"

namespace
{
constexpr float kTop = 12.0f;    // y of the travel's top (p = 1)
// The thumb is 22 px high, so 12 px at each end keeps its body between y = 1 and height - 1.
constexpr int kTravelMargin = 24; // top and bottom margins together
constexpr float kSilent = 0.001f; // below this a gain is exactly 0

struct ScaleMark
{
  const char* text;
  // Each is 1 - positionForGain(g), worked out in advance: unity gives 1 - 0.5^0.4 = 0.2421. A
  // change to the gain law needs new fractions here.
  float fraction; // of the travel from the top: +6, 0, -6, -18 dB, silence
};
constexpr ScaleMark kScaleMarks[] = {
  {"+6", 0.0f}, {"0", 0.24214172f}, {"-6", 0.42509985f}, {"-18", 0.669175f}, {"-\xe2\x88\x9e", 1.0f},
};
} // namespace

// ---- gain law ----------------------------------------------------------------

float VbFader::sanitizeGain(float gain)
{
  // std::clamp would pass NaN through, as its comparisons are all false.
  if (std::isnan(gain)) return 0.0f;
  return std::clamp(gain, 0.0f, 2.0f);
}

float VbFader::positionForGain(float gain) { return std::pow(sanitizeGain(gain) * 0.5f, 0.4f); }

float VbFader::gainForPosition(float position)
{
  // Written as a negated test so that NaN also ends at the bottom.
  if (!(position >= 0.0f)) return 0.0f;
  return sanitizeGain(2.0f * std::pow(std::min(position, 1.0f), 2.5f));
}

float VbFader::thumbCentreY(float gain, int height)
{
  // At height 224 the travel is 200 px, so unity sits at 12 + 200 * 0.2421 = 60.4.
  return kTop + float(height - kTravelMargin) * (1.0f - positionForGain(gain));
}

juce::String VbFader::gainText(float gain)
{
  if (!(gain >= kSilent)) return "-inf";
  // Gain 2 is really 6.02 dB; the cap makes the thumb agree with the "+6" mark.
  const double d = std::min(20.0 * std::log10(double(gain)), 6.0);
  return (d >= 0.0 ? "+" : "") + juce::String(d, 1);
}

// ---- life --------------------------------------------------------------------

VbFader::VbFader() = default;

VbFader::~VbFader()
{
  // A pending menu learn would otherwise keep the manager armed with a
  // callback nobody can run, swallowing the next controller message.
  dropOwnLearn();
  attachment.reset();
}

void VbFader::attachToParameter(juce::RangedAudioParameter* parameter)
{
  // The old binding closes its own gesture; a drag that began on it ends
  // here, so the new parameter never sees an end without a begin.
  attachment.reset();
  // With the flag down, the remaining drags and the up of this press are ignored. The fader keeps
  // its last value if parameter is null.
  dragging = false;
  if (parameter == nullptr) return;
  juce::Component::SafePointer<VbFader> safe(this);
  attachment = std::make_unique<sorvane::GestureAttachment>(
    *parameter,
    [safe](float gain) {
      if (auto* f = safe.getComponent())
      {
        f->value = sanitizeGain(gain);
        f->repaint();
      }
    },
    nullptr);
  // Runs the callback above with the parameter's current value.
  attachment->sendInitialUpdate();
}

void VbFader::sendGain(float gain)
{
  if (attachment == nullptr) return;
  // An open gesture alone is not enough: both must hold, else the change gets a begin and end of
  // its own.
  if (dragging && attachment->isGestureOpen())
    attachment->setValueAsPartOfGesture(gain);
  else
    attachment->setValueAsCompleteGesture(gain);
}

void VbFader::setGainFromUser(float gain)
{
  const float g = sanitizeGain(gain);
  sendGain(g);
  // Sending may already have run the attachment's callback and stored the parameter's rounded
  // value, so the exact gain is written afterwards.
  value = g;
  if (onValueChange) onValueChange(g);
  repaint();
}

// ---- mouse -------------------------------------------------------------------

void VbFader::mouseDown(const juce::MouseEvent& e)
{
  if (sorvane::isPopupClick(e.mods))
  {
    // Without a menu of its own the click is the window's (the editor's
    // click handler opens its context menu).
    if (hasLearnMenu()) showLearnMenu(e.getScreenPosition());
    return;
  }
  // The press itself leaves the gain alone; the first drag step moves it.
  dragging = true;
  if (attachment != nullptr) attachment->beginGestureOnce();
}

void VbFader::mouseDrag(const juce::MouseEvent& e)
{
  if (dragging) dragTo(e.getPosition().y);
}

void VbFader::dragTo(int y)
{
  const int travel = getHeight() - kTravelMargin;
  if (travel <= 0) return; // no travel: a drag has nothing to follow
  // The thumb's centre goes to the mouse, wherever it was gripped. At height 224, y = 112 gives p
  // = 0.5 and a gain of 0.354, about -9 dB.
  const float p = 1.0f - float(y - int(kTop)) / float(travel);
  float g = gainForPosition(p);
  // Makes the end of the travel true silence: with 200 px of travel, the lowest 9 px above the
  // bottom give exactly 0.
  if (g < kSilent) g = 0.0f;
  setGainFromUser(g);
}

void VbFader::mouseUp(const juce::MouseEvent&)
{
  if (!dragging) return;
  dragging = false;
  if (attachment != nullptr) attachment->endGestureIfOpen();
}

void VbFader::mouseDoubleClick(const juce::MouseEvent& e)
{
  if (sorvane::isPopupClick(e.mods)) return;
  setGainFromUser(defaultValue);
}

void VbFader::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
  juce::Component::mouseWheelMove(e, wheel); // the parent scrolls
}

// ---- learning ----------------------------------------------------------------

void VbFader::setMidiLearnContext(MidiMappingApi* newMapper, MidiLearnApi* newManager, const juce::String& id)
{
  // Setting the same context again must not cancel a pending learn or wipe its badge.
  if (newMapper == mapper && newManager == learnManager && id == paramId) return;
  // Must come before paramId changes, because handleLearned maps whatever paramId holds when the
  // message arrives.
  dropOwnLearn();
  learnedNumber = learnedChannel = -1;
  // Turns the pending clear of an old badge into a no-op.
  ++badgeSerial;
  mapper = newMapper;
  learnManager = newManager;
  paramId = id;
  repaint();
}

bool VbFader::hasLearnContext() const { return mapper != nullptr && learnManager != nullptr && paramId.isNotEmpty(); }

bool VbFader::hasLearnMenu() const
{
  // An id that is mapped but can't be learned still gets the menu, so its mapping can be removed.
  // hasLearnContext comes first because it guards the mapper pointer.
  return hasLearnContext() && (mapper->canMap(paramId) || mapper->isMapped(paramId));
}

bool VbFader::isWaitingForMidi() const
{
  if (learning) return true;
  if (learnManager == nullptr || paramId.isEmpty()) return false;
  const auto state = learnManager->learnState();
  // The manager may be armed for another control, hence the id comparison.
  return state.armed && state.paramId == paramId;
}

// Needs a non-null mapper; mouseDown ensures it through hasLearnMenu. The fader may be gone when
// the result arrives, hence the SafePointer.
void VbFader::showLearnMenu(juce::Point<int> screenPosition)
{
  juce::Component::SafePointer<VbFader> safe(this);
  sorvane::showMidiLearnMenu(sorvane::buildMidiLearnMenu(*mapper, paramId), screenPosition, [safe](int result) {
    if (auto* f = safe.getComponent()) f->handleMenuResult(result);
  });
}

void VbFader::handleMenuResult(int result)
{
  // The context may have changed while the menu was open.
  if (!hasLearnContext()) return;
  if (result == sorvane::kLearnMenuClearItem)
  {
    mapper->removeMapping(paramId);
    repaint();
  }
  else if (result == sorvane::kLearnMenuLearnItem && mapper->canMap(paramId))
  {
    startOwnLearn();
  }
}

void VbFader::startOwnLearn()
{
  learning = true;
  // The old badge's clear may still fire: it writes -1 again, or finds badgeSerial advanced by a
  // newer badge.
  learnedNumber = learnedChannel = -1;
  repaint();
  juce::Component::SafePointer<VbFader> safe(this);
  const int serial =
    pendingLearn.begin(*learnManager, paramId, [safe](int s, int number, int channel, MidiMsgType type) {
      if (auto* f = safe.getComponent()) f->handleLearned(s, number, channel, type);
    });
  // Nothing here stops this delayed call when the learn ends early, so handleTimeOut compares the
  // serial it carries.
  sorvane::callAfterLearnDelay(sorvane::kLearnTimeoutMs, [safe, serial] {
    if (auto* f = safe.getComponent()) f->handleTimeOut(serial);
  });
}

void VbFader::handleLearned(int serial, int number, int channel, MidiMsgType type)
{
  if (!pendingLearn.isLatest(serial)) return; // a learn of an earlier context
  pendingLearn.finish();
  if (mapper != nullptr) mapper->addMapping(paramId, number, channel, type);
  learning = false;
  learnedNumber = number;
  learnedChannel = channel;
  learnedType = type;
  repaint();
  // Each delayed clear holds its own number: the clear of badge 4 finds badgeSerial at 5 once
  // another badge is up, and returns.
  const int badge = ++badgeSerial;
  juce::Component::SafePointer<VbFader> safe(this);
  sorvane::callAfterLearnDelay(sorvane::kLearnBadgeMs, [safe, badge] {
    auto* f = safe.getComponent();
    if (f == nullptr || f->badgeSerial != badge) return;
    f->learnedNumber = f->learnedChannel = -1;
    f->repaint();
  });
}

void VbFader::handleTimeOut(int serial)
{
  // Only this learn's own time-out ends it: a later learn keeps its 10 s.
  if (!learning || !pendingLearn.isCurrent(serial)) return;
  pendingLearn.cancel();
  learning = false;
  repaint();
}

// Does not repaint; setMidiLearnContext does that itself, and the destructor has no need to.
void VbFader::dropOwnLearn()
{
  pendingLearn.invalidate();
  learning = false;
}

// The interval doubles as the memory of the last state, with 40 ms dividing fast from slow. A
// learn armed elsewhere is noticed on the next slow tick, up to 250 ms later. When waiting ends,
// one last repaint removes the pulse.
void VbFader::timerCallback()
{
  const bool waiting = isWaitingForMidi();
  const int period = getTimerInterval();
  if (waiting)
  {
    if (period > 40) startTimer(33);
    repaint();
  }
  else if (period < 40)
  {
    startTimer(250);
    repaint();
  }
}

// ---- painting ----------------------------------------------------------------

void VbFader::paint(juce::Graphics& g)
{
  const int w = getWidth();
  const int h = getHeight();
  const float W = float(w);
  const float H = float(h);
  // Shifted 5 px right to leave room for the scale's text on the left.
  const float cx = W * 0.5f + 5.0f;

  if (H - 22.0f > 0.0f)
  {
    const juce::Rectangle<float> track(cx - 3.0f, 11.0f, 6.0f, H - 22.0f);
    g.setColour(juce::Colour(0xff080b12));
    g.fillRoundedRectangle(track, 2.0f);
    g.setColour(juce::Colour(0xff08080a));
    g.drawRoundedRectangle(track, 2.0f, 1.0f);
  }

  // Shared by the level fill and the thumb, so the fill starts at the thumb's centre and ends with
  // the track at H - 11.
  const float yv = thumbCentreY(value, h);
  if (yv < H - 11.0f)
  {
    g.setColour(juce::Colour(0xbf10b981));
    g.fillRoundedRectangle(cx - 2.0f, yv, 4.0f, (H - 11.0f) - yv, 1.5f);
  }

  g.setFont(sorvane::uiFont(8.5f, false));
  const float travel = H - float(kTravelMargin);
  for (const auto& mark : kScaleMarks)
  {
    const float yf = kTop + travel * mark.fraction;
    // Cut to a whole pixel so the 1 px ticks stay sharp.
    const float yi = float(int(yf));
    g.setColour(juce::Colour(0x8c94a3b8));
    g.fillRect(juce::Rectangle<float>(cx - 6.0f, yi, 3.0f, 1.0f));
    g.fillRect(juce::Rectangle<float>(cx + 3.0f, yi, 3.0f, 1.0f));
    g.setColour(juce::Colour(0xc794a3b8));
    g.drawText(juce::String::fromUTF8(mark.text), juce::Rectangle<int>(0, int(yf - 5.0f), int(cx - 7.0f), 10),
               juce::Justification::centredRight, false);
  }

  const float left = cx - 20.0f;
  // Half of the thumb's 22 px, which centres it on yv.
  const float top = yv - 11.0f;
  g.setColour(juce::Colour(0x73000000));
  g.fillRoundedRectangle(left, top + 1.5f, 40.0f, 22.0f, 5.0f);
  g.setColour(juce::Colour(0xff222c42));
  g.fillRoundedRectangle(left, top, 40.0f, 22.0f, 5.0f);
  g.setColour(juce::Colour(0xbff59e0b));
  g.drawRoundedRectangle(left + 0.5f, top + 0.5f, 39.0f, 21.0f, 5.0f, 1.1f);
  g.setColour(juce::Colour(0xfff8fafc));
  g.setFont(sorvane::uiFont(10.0f, true));
  g.drawText(gainText(value), juce::Rectangle<int>(juce::roundToInt(left), juce::roundToInt(top), 40, 22),
             juce::Justification::centred, false);

  const juce::Rectangle<int> band(0, 0, w, std::min(h, 16));
  // Waiting hides the badge, and the badge hides the faint outline of a mapped control.
  if (isWaitingForMidi())
  {
    const double t = juce::Time::getMillisecondCounterHiRes() / 600.0;
    // The sine makes one hump per 600 ms, so alpha goes from 0.6 up to 1.0 at 300 ms and back.
    const float a = 0.6f + 0.4f * float(std::abs(std::sin(juce::MathConstants<double>::pi * (t - std::floor(t)))));
    g.setColour(juce::Colour(0xff40e070).withAlpha(a));
    g.drawRect(getLocalBounds(), 2);
    g.setColour(juce::Colour(sorvane::kLearnGreen));
    g.setFont(sorvane::uiFont(10.0f, false));
    g.drawText(juce::String::fromUTF8("等待MIDI"), band, juce::Justification::centred, false);
  }
  else if (learnedNumber < 0)
  {
    if (mapper != nullptr && paramId.isNotEmpty() && mapper->isMapped(paramId))
    {
      g.setColour(juce::Colour(0x4010b981));
      g.drawRect(getLocalBounds(), 1);
    }
  }
  else
  {
    g.setColour(juce::Colour(sorvane::kLearnGreen));
    g.drawRect(getLocalBounds(), 2);
    g.setFont(sorvane::uiFont(10.0f, false));
    const juce::String kind = learnedType == MidiMsgType::Note ? "N" : "CC";
    g.drawText(kind + juce::String(learnedNumber) + " Ch" + juce::String(learnedChannel), band,
               juce::Justification::centred, false);
  }
}

// ---- meter -------------------------------------------------------------------

VuMeter::VuMeter() { setOpaque(true); }

VuMeter::~VuMeter() = default;

juce::Colour VuMeter::segmentColour(int i, int n, float level)
{
  // The colour follows the segment's place, not the level: of 10 segments, 1 to 6 are green, 7 and
  // 8 amber, 9 and 10 red.
  const float t = float(i) / float(n);
  if (!(t <= level)) return juce::Colour(0xff161e2e); // NaN lights nothing
  if (t < 0.7f) return juce::Colour(0xff10b981);
  if (t < 0.9f) return juce::Colour(0xfff59e0b);
  return juce::Colour(0xfff43f5e);
}

int VuMeter::litSegments(float level) const
{
  if (getWidth() <= 8) return 0; // no bars drawn
  // Must match the heights in paint and the count in paintBar, or a needed repaint could be
  // missed. A 94 px meter has 10 segments, and level 0.55 lights 5.
  const int n = std::max(getHeight() - 4, 0) / 9;
  int lit = 0;
  while (lit < n && float(lit + 1) / float(n) <= level)
    ++lit;
  return lit;
}

void VuMeter::paint(juce::Graphics& g)
{
  // Comes before the width test because an opaque component must fill its area even when too
  // narrow for bars.
  g.fillAll(juce::Colour(0xff080b12));
  const int w = getWidth();
  const int h = getHeight();
  if (w <= 8) return;
  // The 7 px are 2 at each side and 3 between the bars. A width of 27 gives two bars of 10.
  const int bw = (w - 7) / 2;
  const int bh = std::max(h - 4, 0);
  paintBar(g, {2, 2, bw, bh}, levelLeft);
  paintBar(g, {bw + 5, 2, bw, bh}, levelRight);
  g.setColour(juce::Colour(0xa6232b3c));
  g.drawRect(getLocalBounds(), 1);
}

void VuMeter::paintSegments(juce::Graphics& g, juce::Rectangle<int> area, float level)
{
  const int n = area.getHeight() / 9;
  for (int i = 1; i <= n; ++i)
  {
    g.setColour(segmentColour(i, n, level));
    // Leaves a 2 px gap below each segment.
    g.fillRoundedRectangle(juce::Rectangle<int>(area.getX(), area.getBottom() - 9 * i, area.getWidth(), 7).toFloat(),
                           1.0f);
  }
}

const VuMeter::BarImages* VuMeter::barImages(juce::Graphics& g, juce::Rectangle<int> area)
{
  const float physical = g.getInternalContext().getPhysicalPixelScaleFactor();
  const int scale = juce::roundToInt(physical);
  // At a scale such as 1.5, or with nothing to draw into, null sends paintBar to filling the
  // segments directly.
  if (scale < 1 || std::abs(physical - float(scale)) > 0.001f || g.getInternalContext().isClipEmpty()) return nullptr;
  // One entry serves both bars, as they have the same size.
  if (cache.width != area.getWidth() || cache.height != area.getHeight() || cache.scale != scale)
  {
    cache = {};
    const juce::Rectangle<int> local(area.getWidth(), area.getHeight());
    auto render = [&](float level) {
      juce::Image image(juce::Image::RGB, area.getWidth() * scale, area.getHeight() * scale, false,
                        juce::SoftwareImageType());
      juce::Graphics ig(image);
      // Lets paintSegments work in unscaled units while the image holds device pixels.
      ig.addTransform(juce::AffineTransform::scale(float(scale)));
      // The image is created without being cleared, so every pixel needs a first fill.
      ig.fillAll(juce::Colour(0xff080b12));
      paintSegments(ig, local, level);
      return image;
    };
    cache.lit = render(1.0f);
    // A level of -1 is below every segment's threshold, so none lights.
    cache.unlit = render(-1.0f);
    cache.width = area.getWidth();
    cache.height = area.getHeight();
    cache.scale = scale;
  }
  return &cache;
}

void VuMeter::paintBar(juce::Graphics& g, juce::Rectangle<int> area, float level)
{
  const int n = area.getHeight() / 9;
  if (n < 1) return;
  const BarImages* images = barImages(g, area);
  if (images == nullptr)
  {
    paintSegments(g, area, level);
    return;
  }
  // Lit segments run from the bottom up; the two pieces meet in the gap
  // above the highest lit one.
  int lit = 0;
  // The same test as segmentColour's, so both ways of drawing light the same segments; NaN lights
  // none.
  while (lit < n && float(lit + 1) / float(n) <= level)
    ++lit;
  // With height 90 and 5 lit, the split is 44, the middle of the gap from 43 to 45. When all 10
  // are lit it would be -1, hence the clamp.
  const int split = std::clamp(area.getHeight() - 9 * lit - 1, 0, area.getHeight());
  const auto place = juce::AffineTransform::scale(1.0f / float(images->scale))
                       .translated(float(area.getX()), float(area.getY()));
  // Images are drawn with the current colour's opacity, so this makes it full.
  g.setColour(juce::Colours::black);
  if (split > 0)
  {
    // Restores the clip afterwards; otherwise the lit part below would be clipped to nothing.
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(area.withHeight(split));
    g.drawImageTransformed(images->unlit, place);
  }
  if (lit > 0)
  {
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(area.withTrimmedTop(split));
    g.drawImageTransformed(images->lit, place);
  }
}
