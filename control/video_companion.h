#pragma once

// Stands in for the video companion until it is built; the processor's
// owner stays null and every use is skipped.

#include <juce_core/juce_core.h>

namespace larkspan
{
class VideoCompanion
{
public:
  bool isActive() const { return false; }
};

// The companion's OSC entry: every "/Larkspan/video/..." address the OSC
// server receives, on the message thread. A null companion ignores them.
inline void handleVideoOsc(VideoCompanion* companion, const juce::String& address, float value)
{
  (void)companion;
  (void)address;
  (void)value;
}
} // namespace larkspan
