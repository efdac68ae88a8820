/*
 * Records up to three stereo takes of the dry input and mixes them back in as loops, cut at the
 * boundary frame the block timing supplies. prepare sizes the buffers, and process does nothing
 * until that has succeeded. Within a block, process first consumes the toggle requests, then
 * changes track states at the boundary frame before recording or playing that frame, and last
 * publishes state and progress. A take ends at a boundary or on a full buffer, through finishTake
 * in both cases.
 */
#include "plugin/loop_station.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "plugin/sample_rate.h"

namespace sorvane
{

namespace
{
// The samples stay in place: nothing is read beyond length, so zeroing the counters is enough and
// costs the audio thread no memory work.
void resetSlot(LoopSlot& s)
{
  s.state = LoopEmpty;
  s.writePos = 0;
  s.length = 0;
  s.playPos = 0;
}
} // namespace

uint64_t LoopStation::capacityFor(double workingRate)
{
  // Written as a negation so that NaN also gives 0. A rate of 48000 gives 2,880,000 frames; 96000
  // already reaches the cap, so all higher rates share one capacity.
  if (!(workingRate > 0.0))
    return 0;
  const double frames = workingRate * 60.0;
  if (frames >= (double)kMaxCapacity)
    return kMaxCapacity;
  return (uint64_t)(int64_t)frames;
}

// The published values are reset here too, because process returns before publishing while the
// capacity is 0.
void LoopStation::clearSlots()
{
  for (int k = 0; k < kNumSlots; ++k)
  {
    resetSlot(slots[k]);
    slotState[k].store(0, std::memory_order_relaxed);
    slotProgress[k].store(0.0f, std::memory_order_relaxed);
    toggleRequest[k].store(false, std::memory_order_relaxed);
  }
}

bool LoopStation::prepare(double rate)
{
  const double previousRate = sampleRate;
  sampleRate = usableWorkingRate(rate);
  const uint64_t c = capacityFor(sampleRate);
  if (c == capacity && capacity != 0)
  {
    // A loop recorded at another rate would play at the wrong speed and
    // pitch: the same capacity keeps the buffers, not the takes.
    if (sampleRate != previousRate)
      clearSlots();
    return true;
  }

  clearSlots();
  // Free the old buffers first: at high rates three loops take ~138 MB, and
  // holding both generations at once would double that.
  capacity = 0;
  for (auto& s : slots)
  {
    // Swapping with an empty temporary gives the memory back; clear() would keep it reserved.
    std::vector<float>().swap(s.left);
    std::vector<float>().swap(s.right);
  }
  try
  {
    for (auto& s : slots)
    {
      s.left.assign((size_t)c, 0.0f);
      s.right.assign((size_t)c, 0.0f);
    }
  }
  catch (const std::bad_alloc&)
  {
    // Some buffers may have been filled before the failure. All are released, and capacity is
    // still 0, which keeps process out of them.
    for (auto& s : slots)
    {
      std::vector<float>().swap(s.left);
      std::vector<float>().swap(s.right);
    }
    return false;
  }
  capacity = c;
  return true;
}

bool LoopStation::needsClock() const
{
  // A waiting request counts because process has not yet turned it into an armed track, and an
  // armed track needs a boundary to start.
  for (int k = 0; k < kNumSlots; ++k)
    if (slots[k].state != LoopEmpty || toggleRequest[k].load(std::memory_order_relaxed))
      return true;
  return false;
}

void LoopStation::finishTake(LoopSlot& s)
{
  s.length = s.writePos;
  if (s.length < kMinTakeFrames)
  {
    resetSlot(s);
    return;
  }
  // Fades 5 ms at each end, 240 frames at 48000, but at most a quarter of the take so the two
  // never overlap: 64 frames give 16. Gain 0 on both outermost frames makes the loop join at
  // silence.
  const uint64_t f = std::min((uint64_t)(sampleRate * 0.005), s.length / 4);
  if (f > 1)
  {
    const uint64_t last = s.length - 1;
    for (uint64_t k = 0; k < f; ++k)
    {
      const float g = (float)k / (float)f;
      s.left[k] *= g;
      s.right[k] *= g;
      s.left[last - k] *= g;
      s.right[last - k] *= g;
    }
  }
  s.state = LoopPlaying;
  s.playPos = 0;
}

void LoopStation::process(float* left, float* right, const float* dryLeft, const float* dryRight,
                          int numFrames, const BlockTiming& timing)
{
  if (left == nullptr || right == nullptr || numFrames <= 0 || capacity == 0)
    return;

  for (int k = 0; k < kNumSlots; ++k)
  {
    // The exchange clears the flag as it reads it. A request arms an empty track and empties one
    // in any other state.
    if (!toggleRequest[k].exchange(false, std::memory_order_acquire))
      continue;
    LoopSlot& s = slots[k];
    const bool wasEmpty = s.state == LoopEmpty;
    resetSlot(s);
    if (wasEmpty)
      s.state = LoopArmed;
  }

  float vol[kNumSlots];
  for (int k = 0; k < kNumSlots; ++k)
  {
    float v = slotVolume[k].load(std::memory_order_relaxed);
    if (!(v >= 0.0f)) // negative or NaN
      v = 0.0f;
    vol[k] = std::min(v, kMaxVolume);
  }

  // A boundary less than 0.2 s into a take (9600 frames at 48000) does not end it; recording runs
  // on to a later one.
  const uint64_t minTake = (uint64_t)(int64_t)(sampleRate * 0.2);
  for (int i = 0; i < numFrames; ++i)
  {
    if (i == timing.boundaryFrame)
    {
      for (auto& s : slots)
      {
        switch (s.state)
        {
        // Restarting keeps a loop in step even if its length differs from the interval.
        case LoopPlaying:
          s.playPos = 0;
          break;
        case LoopRecording:
          if (s.writePos >= minTake)
            finishTake(s);
          break;
        case LoopArmed:
          s.state = LoopRecording;
          s.writePos = 0;
          s.length = 0;
          s.playPos = 0;
          break;
        case LoopEmpty:
          break;
        }
      }
    }

    const float inL = dryLeft != nullptr ? dryLeft[i] : 0.0f;
    const float inR = dryRight != nullptr ? dryRight[i] : inL;

    float sumL = 0.0f, sumR = 0.0f;
    for (int k = 0; k < kNumSlots; ++k)
    {
      LoopSlot& s = slots[k];
      if (s.state == LoopPlaying && s.length > 0)
      {
        sumL += vol[k] * s.left[s.playPos];
        sumR += vol[k] * s.right[s.playPos];
        if (++s.playPos >= s.length)
          s.playPos = 0;
      }
      else if (s.state == LoopRecording)
      {
        if (s.writePos < capacity)
        {
          s.left[s.writePos] = inL;
          s.right[s.writePos] = inR;
          ++s.writePos;
        }
        // A full buffer ends the take without a boundary; playback starts with the next frame.
        if (s.writePos >= capacity)
          finishTake(s);
      }
    }
    left[i] += sumL;
    right[i] += sumR;
  }

  // At least 1, to avoid dividing by zero. A recording is measured against the interval because
  // its final length is not known yet.
  const double interval = (double)std::max(timing.intervalSamples, 1);
  for (int k = 0; k < kNumSlots; ++k)
  {
    const LoopSlot& s = slots[k];
    float progress = 0.0f;
    if (s.state == LoopRecording)
      progress = (float)std::min((double)s.writePos / interval, 1.0);
    else if (s.state == LoopPlaying && s.length > 0)
      progress = (float)std::min((double)s.playPos / (double)s.length, 1.0);
    slotState[k].store((int)s.state, std::memory_order_relaxed);
    slotProgress[k].store(progress, std::memory_order_relaxed);
  }
}

} // namespace sorvane
