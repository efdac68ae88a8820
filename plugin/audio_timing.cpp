#include "plugin/audio_timing.h"

#include <algorithm>
#include <cmath>

#include "engine/njclient.h"
#include "plugin/loop_station.h"

namespace sorvane
{

BlockTiming roomTiming(NJClient& engine, float roomBpm, int roomBpi, int n, double rate)
{
  BlockTiming t;
  t.tempoBpm = (roomBpm >= 40.0f && roomBpm <= 300.0f) ? roomBpm : 120.0f;
  int pos = 0, len = 0;
  engine.GetPosition(&pos, &len);
  if (len < 1)
  {
    t.beatPosition = -1.0;
    t.boundaryFrame = -1;
    t.intervalSamples = (int)(rate * 8.0);
    return t;
  }
  t.beatPosition = roomBpi >= 1 ? (double)pos / (double)len * (double)roomBpi : -1.0;
  t.intervalSamples = len;
  if (pos < 0 || pos >= len)
    t.boundaryFrame = 0;
  else if ((int64_t)pos + n > len)
    t.boundaryFrame = len - pos;
  else
    t.boundaryFrame = -1; // an interval ending exactly at the block's end begins in the next block
  return t;
}

BlockTiming offlineClockTiming(LoopStation& clock, bool drumsPlaying, int n, double rate)
{
  BlockTiming t;
  const float bpm = std::clamp(clock.localBpm.load(std::memory_order_relaxed), 40.0f, 300.0f);
  const int rawBpi = clock.localBpi.load(std::memory_order_relaxed);
  const int bpi = std::clamp(rawBpi, 2, 192);
  t.tempoBpm = bpm;
  const double beatsPerSample = ((double)bpm / 60.0) / std::max(rate, 8000.0);
  t.intervalSamples = std::max(64, (int)std::lround((double)bpi / beatsPerSample));

  // The tracks' own states, not the copies published for the window.
  const bool needed = drumsPlaying || clock.needsClock();
  if (!needed)
  {
    clock.clockRunning = false;
    clock.clockPosition = 0.0;
    clock.localBeat.store(0, std::memory_order_relaxed);
    t.beatPosition = -1.0;
    t.boundaryFrame = -1;
    return t;
  }

  if (!clock.clockRunning)
  {
    clock.clockRunning = true;
    // Count in four beats before the first boundary, where an armed loop
    // starts recording; drums that already play set their own time.
    clock.clockPosition = (!drumsPlaying && rawBpi >= 5) ? (double)(bpi - 4) : 0.0;
  }
  const double start = clock.clockPosition;
  double end = start + beatsPerSample * n;
  // Frames until the interval's end; the clock sums block lengths in beats,
  // so allow for the rounding of that sum. An interval that ends exactly at
  // the block's end begins in the next block, as the room's clock has it.
  const double toBoundary = ((double)bpi - start) / beatsPerSample + 1e-6;
  t.boundaryFrame = -1;
  if (n >= 1 && toBoundary < (double)n)
  {
    t.boundaryFrame = (int)std::clamp(std::floor(toBoundary), 0.0, (double)(n - 1));
    end = std::max(0.0, end - (double)bpi);
    if (end >= bpi) end = std::fmod(end, (double)bpi);
  }
  clock.clockPosition = end;
  clock.localBeat.store((int)end % bpi, std::memory_order_relaxed);
  t.beatPosition = start;
  return t;
}

} // namespace sorvane
