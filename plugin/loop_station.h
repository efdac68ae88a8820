#pragma once

// Three-track interval looper. (Skeleton: recording and playback are filled
// in with the loop station.)

#include <atomic>
#include <cstdint>

#include "plugin/block_timing.h"

namespace sorvane
{

class LoopStation
{
public:
  LoopStation() = default;

  // Preparation (not the audio thread).
  void prepare(double sampleRate);
  uint64_t getCapacity() const { return capacity; }

  // Audio thread: adds playback into left/right, records from dryLeft/dryRight.
  void process(float* left, float* right, const float* dryLeft, const float* dryRight, int numFrames,
               const BlockTiming& timing);

  // Published for the user interface.
  std::atomic<int> slotState[3] = {};
  std::atomic<float> slotProgress[3] = {};
  // Message thread controls.
  std::atomic<float> slotVolume[3] = {1.0f, 1.0f, 1.0f};
  std::atomic<bool> toggleRequest[3] = {};

  // Offline clock, run by the audio path while not connected.
  std::atomic<float> localBpm{120.0f};
  std::atomic<int> localBpi{16};
  std::atomic<int> localBeat{0};
  double clockPosition = 0.0;
  bool clockRunning = false;

  double sampleRate = 48000.0;
  uint64_t capacity = 0;
};

} // namespace sorvane
