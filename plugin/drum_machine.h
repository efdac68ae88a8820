#pragma once

// Built-in sampled drum machine. (Skeleton: the sequencer and samples are
// filled in with the drum kits.)

#include <atomic>

#include "plugin/block_timing.h"

namespace sorvane
{

class DrumMachine
{
public:
  DrumMachine() = default;

  // Message thread controls.
  std::atomic<bool> playing{false};
  std::atomic<int> kit{0};
  std::atomic<int> style{0};
  std::atomic<int> pattern{0};
  std::atomic<float> level{0.78f};

  // Preparation (not the audio thread): decodes the samples on the first call.
  void prepare(double sampleRate);
  bool samplesLoaded() const { return loaded.load(std::memory_order_acquire); }

  // Audio thread: adds the drums into left/right.
  void process(float* left, float* right, int numFrames, const BlockTiming& timing);

private:
  double sampleRate = 48000.0;
  std::atomic<bool> loaded{false};
};

} // namespace sorvane
