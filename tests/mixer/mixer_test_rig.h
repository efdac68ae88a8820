// Shared pieces of the mixer leaf tests: a listener that counts the host's
// gestures and changes, a repaint probe, colour checks and scaled PNGs
// (with the learn-menu stand-ins and mouse input of tests/support).
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "mixer/channel_strip.h"
#include "support/chrome_fixture.h"
#include "support/gui_test_env.h"
#include "support/learn_seams.h"
#include "support/mouse_input.h"


namespace sorvane_test
{
// A real processor, a learn pair on it (the suites' type parameter) and the
// menu stand-ins.
template <class Pair>
class LearnPairTest : public ::testing::Test
{
protected:
  LearnPairTest() { EnsureJuce(); }

  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  Pair pair{*processor};
  LearnSeams seams;
};

// The host's view of one parameter: gestures and value changes.
struct HostListener : juce::AudioProcessorListener
{
  HostListener(juce::AudioProcessor& p, juce::RangedAudioParameter& watched)
    : processor(p), index(watched.getParameterIndex())
  {
    processor.addListener(this);
  }
  ~HostListener() override { processor.removeListener(this); }

  void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float) override
  {
    if (i == index) ++changes;
  }
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
  void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int i) override
  {
    if (i == index) ++begins;
  }
  void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int i) override
  {
    if (i == index) ++ends;
  }

  juce::AudioProcessor& processor;
  const int index;
  std::atomic<int> begins{0}, ends{0}, changes{0};
};

inline juce::RangedAudioParameter& parameter(LarkspanJuceProcessor& p, const char* id)
{
  auto* param = p.parameters.getParameter(id);
  EXPECT_NE(param, nullptr) << id;
  return *param;
}

// Counts repaint requests of one (visible) component without a display:
// JUCE tells a component's cached image about every repaint. The component
// owns the probe.
struct RepaintProbe : juce::CachedComponentImage
{
  static RepaintProbe& attach(juce::Component& c)
  {
    auto* probe = new RepaintProbe();
    c.setCachedComponentImage(probe);
    probe->repaints = 0; // setting it repaints once
    return *probe;
  }
  void paint(juce::Graphics&) override {}
  bool invalidateAll() override
  {
    ++repaints;
    return true;
  }
  bool invalidate(const juce::Rectangle<int>&) override
  {
    ++repaints;
    return true;
  }
  void releaseResources() override {}

  int repaints = 0;
};

// Colour distance per channel, for checks on anti-aliased drawing.
inline bool near(juce::Colour a, juce::Colour b, int tolerance = 6)
{
  auto d = [](juce::uint8 x, juce::uint8 y) { return std::abs(int(x) - int(y)); };
  return d(a.getRed(), b.getRed()) <= tolerance && d(a.getGreen(), b.getGreen()) <= tolerance
         && d(a.getBlue(), b.getBlue()) <= tolerance && d(a.getAlpha(), b.getAlpha()) <= tolerance;
}
inline juce::Colour over(juce::uint32 top, juce::uint32 bottom)
{
  return juce::Colour(bottom).overlaidWith(juce::Colour(top));
}

// A snapshot at a scale, written to <build>/screenshots/<name>.png.
inline bool writeScaledScreenshot(juce::Component& c, const juce::String& name, float scale)
{
  const juce::File file = screenshotFile(name);
  if (!file.getParentDirectory().createDirectory().wasOk()) return false;
  file.deleteFile();
  juce::FileOutputStream out(file);
  juce::PNGImageFormat png;
  return out.openedOk() && png.writeImageToStream(c.createComponentSnapshot(c.getLocalBounds(), true, scale), out);
}

} // namespace sorvane_test
