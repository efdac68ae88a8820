#pragma once

// The audio path's per-block timing: from the room's interval while
// connected, from the offline clock of the loop station otherwise.

#include "plugin/block_timing.h"

class NJClient;

namespace sorvane
{

class LoopStation;

// Timing of the next numFrames frames of the engine's interval. roomBpm and
// roomBpi are the session snapshot of the room's tempo.
BlockTiming roomTiming(NJClient& engine, float roomBpm, int roomBpi, int numFrames, double sampleRate);

// Runs the offline clock (the loop station's localBpm, localBpi,
// clockPosition, clockRunning, localBeat) over numFrames frames. It runs only
// while the drums play or a loop track is busy or asked to change, and
// starts with a four-beat count-in when the drums are off.
BlockTiming offlineClockTiming(LoopStation& clock, bool drumsPlaying, int numFrames, double sampleRate);

// Left and right gains of gain at pan (-1..1): the far side is turned down,
// the near side keeps the gain.
struct PanGains
{
  float left;
  float right;
};
inline PanGains panGains(float gain, float pan)
{
  return {pan > 0.0f ? gain * (1.0f - pan) : gain, pan < 0.0f ? gain * (1.0f + pan) : gain};
}

} // namespace sorvane
