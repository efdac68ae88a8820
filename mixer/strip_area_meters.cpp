// The area's 33 ms timer: a roster that waited for a released control, then
// one ballistics step for every level meter. Remote strips read their
// musician's peaks by raw name and channel index, so a strip built from an
// older roster never shows another musician's level.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "mixer/channel_strip_area.h"
#include "plugin/processor.h"

namespace
{
// A peak (linear, 0 dB at 2) as a meter level 0..1. Peaks that are not
// positive numbers show nothing.
float levelOf(float peak)
{
  const float half = 0.5f * peak;
  if (!(half > 0.0f)) return 0.0f;
  return std::pow(std::min(half, 1.0f), 0.4f);
}

// Rise by 0.8 of the way (the keep factor is 1 - 0.8 in single precision),
// fall by 0.92 per tick. A level that has reached its target stays: falling
// from it would make a steady signal flicker (down 8 %, back up, ...).
constexpr float kRise = 0.8f;
constexpr float kKeep = 1.0f - 0.8f;
constexpr float kFall = 0.92f;

float step(float level, float target) { return target >= level ? kRise * target + kKeep * level : kFall * level; }
} // namespace

void ChannelStripArea::timerCallback()
{
  applyPendingRoster();
  stepMeter(localStrip.meter, levelOf(processor.localPeakL[0].load(std::memory_order_relaxed)),
            levelOf(processor.localPeakR[0].load(std::memory_order_relaxed)));
  stepMeter(masterStrip.meter, levelOf(processor.outputPeakL.load(std::memory_order_relaxed)),
            levelOf(processor.outputPeakR.load(std::memory_order_relaxed)));
  if (connected) feedRemoteMeters();
}

void ChannelStripArea::stepMeter(VuMeter& meter, float targetL, float targetR)
{
  const int litL = meter.litSegments(meter.levelLeft);
  const int litR = meter.litSegments(meter.levelRight);
  meter.targetLeft = targetL;
  meter.targetRight = targetR;
  meter.levelLeft = step(meter.levelLeft, targetL);
  meter.levelRight = step(meter.levelRight, targetR);
  // Thirty times a second for every strip: only a picture that changes
  // is painted again.
  if (meter.litSegments(meter.levelLeft) != litL || meter.litSegments(meter.levelRight) != litR) meter.repaint();
}

void ChannelStripArea::feedRemoteMeters()
{
  const size_t n = remoteStrips.size();
  peakScratch.assign(2 * n, 0.0f);
  {
    // Only lookups and copies under the lock; the levels are worked out
    // after it.
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    const auto& roster = processor.cachedUsers;
    int lastMusician = -1;
    int user = -1;
    for (size_t i = 0; i < n && i < targets.size(); ++i)
    {
      const StripTarget& t = targets[i];
      if (i == 0 || t.musician != lastMusician)
      {
        lastMusician = t.musician;
        user = sorvane::findMusicianPosition(roster, t.userName, t.position);
      }
      if (user < 0) continue; // gone: the meter falls
      const auto& channels = roster[(size_t)user].channels;
      float l = 0.0f, r = 0.0f;
      if (t.group && t.channel < 0)
      {
        for (const auto& ch : channels)
        {
          l = std::max(l, ch.peakL);
          r = std::max(r, ch.peakR);
        }
      }
      else if (t.channelIndex >= 0)
      {
        const int at = sorvane::findChannelIn(roster[(size_t)user], t.channelIndex, t.channelName);
        if (at < 0) continue;
        l = channels[(size_t)at].peakL;
        r = channels[(size_t)at].peakR;
      }
      peakScratch[2 * i] = l;
      peakScratch[2 * i + 1] = r;
    }
  }
  for (size_t i = 0; i < n; ++i)
    stepMeter(remoteStrips[i]->meter, levelOf(peakScratch[2 * i]), levelOf(peakScratch[2 * i + 1]));
}
