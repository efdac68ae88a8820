#pragma once

// Three-track interval looper: each track records exactly one interval of
// the dry input from a boundary on, then plays it back on every interval.
// Also holds the offline clock's settings and state, which the audio path
// runs while not connected.
//
// Threads: prepare() runs while no block runs and is the only place that
// allocates; process() runs on the audio thread; the requests and volumes
// come from the message thread as atomics.

#include <atomic>
#include <cstdint>
#include <vector>

#include "plugin/block_timing.h"

namespace sorvane
{

enum LoopSlotState
{
  LoopEmpty = 0,
  LoopArmed = 1,     // waiting for the next boundary
  LoopRecording = 2,
  LoopPlaying = 3
};

struct LoopSlot
{
  std::vector<float> left, right; // capacity frames each
  LoopSlotState state = LoopEmpty;
  uint64_t writePos = 0; // frames recorded so far
  uint64_t length = 0;   // loop length once recorded
  uint64_t playPos = 0;  // next frame to play
};

class LoopStation
{
public:
  static constexpr int kNumSlots = 3;
  static constexpr uint64_t kMaxCapacity = 5760000;
  static constexpr uint64_t kMinTakeFrames = 64;
  static constexpr float kMaxVolume = 1.5f;

  LoopStation() = default;
  LoopStation(const LoopStation&) = delete;
  LoopStation& operator=(const LoopStation&) = delete;

  // Capacity for a working rate: 60 seconds, at most 5,760,000 frames.
  static uint64_t capacityFor(double workingRate);

  // Preparation (no block running). A new capacity clears every track and
  // reallocates the buffers; an unchanged one keeps the loops. Returns false
  // when the buffers could not be allocated: the capacity is then 0 and the
  // block step does nothing until a later prepare() succeeds.
  bool prepare(double sampleRate);
  uint64_t getCapacity() const { return capacity; }

  // Audio thread: adds playback into left/right, records from dryLeft/dryRight
  // (either may be null). Skipped without pointers, frames or capacity.
  void process(float* left, float* right, const float* dryLeft, const float* dryRight, int numFrames,
               const BlockTiming& timing);

  // True while a track is not Empty or a request waits: the offline clock
  // must keep running.
  bool needsClock() const;

  // Published for the user interface after each block.
  std::atomic<int> slotState[kNumSlots] = {};
  std::atomic<float> slotProgress[kNumSlots] = {};
  // Message thread controls.
  std::atomic<float> slotVolume[kNumSlots] = {1.0f, 1.0f, 1.0f}; // limited to 0..1.5, NaN silent
  std::atomic<bool> toggleRequest[kNumSlots] = {};

  // Offline clock, run by the audio path while not connected.
  std::atomic<float> localBpm{120.0f};
  std::atomic<int> localBpi{16};
  std::atomic<int> localBeat{0};
  double clockPosition = 0.0;
  bool clockRunning = false;

  double sampleRate = 48000.0;
  uint64_t capacity = 0;

  // Audio-thread data, public for inspection between blocks.
  LoopSlot slots[kNumSlots];

private:
  void finishTake(LoopSlot& slot);
  void clearSlots();
};

} // namespace sorvane
