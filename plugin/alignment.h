#pragma once

// Alignment of the room's interval with the host's bar lines.
//
// On request (dawSyncState Waiting) the audio thread moves the engine's
// interval position once so that the next interval begins on the host's
// next bar line; afterwards (Active) a jump of the host's position ends the
// alignment. The audio thread records its own transitions in one 64-bit
// value (count << 32 | reason) that the session thread publishes.

#include <atomic>
#include <cstdint>

namespace juce
{
class AudioPlayHead;
}
class NJClient;

namespace sorvane
{

// What the host told us about its transport for one block; each field may be
// absent.
struct HostTransport
{
  bool playing = false;
  bool hasBpm = false;
  double bpm = 0.0;
  bool hasPpq = false;
  double ppq = 0.0;
  bool hasBarStart = false;
  double barStart = 0.0;
  bool hasTimeSignature = false;
  int numerator = 4;
  int denominator = 4;
};

// Reads the host's position. False when there is no play head or it gave no
// position.
bool readHostTransport(juce::AudioPlayHead* head, HostTransport& out);

// The same transport numFrames later, for the second and further pieces of a
// block that is handed to the engine in pieces.
HostTransport advanceHostTransport(const HostTransport& t, int numFrames, double sampleRate);

// Quarter notes per bar: numerator x 4 / denominator (4 without a time
// signature). In 6/8 that is 3, in 3/2 it is 6.
double quarterNotesPerBar(const HostTransport& t);

// Where the engine's interval must stand so that the next interval begins on
// the host's next bar line: a position in 0..intervalLength (intervalLength
// itself starts a new interval at once). -1 when nothing is to be moved
// (no tempo, or no interval yet).
int alignedIntervalPosition(const HostTransport& t, double hostBpm, double sampleRate, int intervalLength);

// The audio-thread side of the alignment, over the processor's members.
struct HostAlignment
{
  std::atomic<int>& syncState;          // larkspan::DawSyncState
  std::atomic<uint64_t>& audioChange;   // count << 32 | SyncReason
  std::atomic<float>& hostBpm;
  bool& hostWasPlaying;
  double& lastHostPpq;
  int& lastSyncState;

  // One connected piece of numFrames frames, just before the engine's audio
  // callback. transport is null when the host gave no position. Returns the
  // isPlaying flag for the engine; may move the engine's interval position.
  bool step(const HostTransport* transport, int numFrames, double sampleRate, NJClient& engine);

private:
  void record(uint32_t reason);
};

// The count and reason packed in dawSyncAudioChange.
inline uint32_t syncChangeCount(uint64_t v) { return (uint32_t)(v >> 32); }
inline uint32_t syncChangeReason(uint64_t v) { return (uint32_t)(v & 0xffffffffu); }

} // namespace sorvane
