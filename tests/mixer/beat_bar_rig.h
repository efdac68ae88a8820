// A beat bar at its window size (1120 x 142) with the window's look and feel,
// bound to a real processor (or to none), its notices kept, and real keys
// delivered through the bar's desktop peer (presses: RealMouse).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mixer/beat_bar.h"
#include "plugin/processor.h"
#include "support/gui_test_env.h"
#include "support/mouse_input.h"

namespace sorvane_test
{

inline juce::String u8s(const char* s) { return juce::String::fromUTF8(s); }

// Keys through the peer: they reach whatever holds the keyboard focus.
inline void pressKey(juce::Component& c, const juce::KeyPress& key)
{
  if (auto* peer = c.getPeer()) peer->handleKeyPress(key);
}

inline void typeText(juce::Component& c, const char* text)
{
  for (const char* p = text; *p != 0; ++p) pressKey(c, juce::KeyPress((int)*p, juce::ModifierKeys(), (juce::juce_wchar)*p));
}

struct BeatBarRig
{
  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  Hosted<BeatBar> bar;
  RealMouse mouse{*bar};
  std::vector<ChatMessage> notices;

  explicit BeatBarRig(bool bound = true, int width = 1120, int height = 142)
  {
    bar->setSize(width, height);
    if (bound)
    {
      bar->processor = processor.get();
      bar->syncLoopButtonVisuals();
    }
    bar->onNotice = [this](const ChatMessage& m) { notices.push_back(m); };
  }

  // Prepares the processor as a host would, with a short offline interval
  // (2 beats at 300 BPM: 0.4 s) so loop takes finish quickly.
  void prepareShortOffline(int blockSize)
  {
    processor->setPlayConfigDetails(2, 2, 48000.0, blockSize);
    processor->prepareToPlay(48000.0, blockSize);
    processor->loopStation.localBpm.store(300.0f);
    processor->loopStation.localBpi.store(2);
  }

  // A click at the bar's point (x, y), through its window (on the desktop).
  void click(int x, int y) { mouse.click(*bar, {x, y}, kLeft); }

  // The bar's room state as the owner's tick writes it.
  void setMode(bool connected, bool spectating = false)
  {
    bar->connected = connected;
    bar->spectating = spectating;
  }

  std::vector<larkspan::SessionCommand> popCommands()
  {
    std::vector<larkspan::SessionCommand> out;
    while (auto c = processor->commandQueue.try_pop()) out.push_back(std::move(*c));
    return out;
  }
};

} // namespace sorvane_test
