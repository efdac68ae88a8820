#pragma once

// Built-in sampled drum machine: 54 one-bar patterns in 12 styles, played on
// one of three sampled kits in time with the interval, added to input pair 0.
//
// Threads: prepare() runs while no block runs (it decodes and allocates);
// process() and triggerPiece() run on the audio thread only and never
// allocate or lock; the controls are atomics written by the message thread.

#include <atomic>
#include <cstdint>
#include <vector>

#include "plugin/block_timing.h"

namespace sorvane
{

class DrumMachine
{
public:
  enum Piece
  {
    Kick = 0,
    Snare = 1,
    ClosedHat = 2,
    OpenHat = 3,
    Ride = 4,
    Crash = 5,
    Perc = 6
  };

  static constexpr int kNumKits = 3;
  static constexpr int kNumPieces = 7;
  static constexpr int kNumLayers = 2; // soft 0, hard 1
  static constexpr int kNumVoices = 24;
  static constexpr int kNumStyles = 12;
  static constexpr int kSteps = 16;
  static constexpr float kDefaultLevel = 0.78f;
  static constexpr float kMaxLevel = 1.5f;
  static const float kPieceGain[kNumPieces];

  struct SampleBuffer
  {
    std::vector<float> left, right; // equal length when decoded
    double sampleRate = 44100.0;
    bool empty() const { return left.empty() || left.size() != right.size(); }
  };

  struct DrumVoice
  {
    bool active = false;
    const SampleBuffer* sample = nullptr;
    int piece = 0;
    double position = 0.0;  // frames into the sample
    double increment = 1.0; // sample frames per output frame
    float gain = 1.0f;
    bool choking = false; // a choked open hat fades out
    float chokeGain = 1.0f;
  };

  // One bar: a row of 16 digits per piece, in Piece order; digit d > 0 is a
  // hit of velocity d / 9.
  struct DrumPattern
  {
    const char* name;
    float swing;
    int crashEveryBars; // 0: no crash
    const char* rows[kNumPieces];
  };

  struct DrumStyle
  {
    const char* name;
    const DrumPattern* patterns;
    int patternCount;
  };

  static const DrumStyle kStyles[kNumStyles];

  DrumMachine() = default;
  DrumMachine(const DrumMachine&) = delete;
  DrumMachine& operator=(const DrumMachine&) = delete;

  // Message thread controls, read once per block by the audio thread.
  std::atomic<bool> playing{false};
  std::atomic<int> kit{0};     // limited to 0..2 when read
  std::atomic<int> style{0};   // limited to 0..11
  std::atomic<int> pattern{0}; // limited to 0..count-1 of the style
  std::atomic<float> level{kDefaultLevel}; // limited to 0..1.5, NaN silent

  // Decodes an Ogg Vorbis stream in memory (at most four seconds at 44.1 kHz).
  // Bad, empty or missing data gives an empty buffer; never throws.
  static SampleBuffer decodeOgg(const void* data, int size);

  // Preparation (no block running): sets the working rate, decodes the
  // embedded samples on the first call, resets the voices and sequencer.
  void prepare(double sampleRate);
  bool samplesLoaded() const { return loaded.load(std::memory_order_acquire); }

  // Audio thread: starts a voice for one hit.
  void triggerPiece(int kit, Piece piece, float velocity);

  // Audio thread: runs the sequencer and adds the drums into left/right.
  void process(float* left, float* right, int numFrames, const BlockTiming& timing);

  double getSampleRate() const { return sampleRate; }

  // Decoded samples [kit][piece][layer]; written only by prepare() (or by a
  // test before the first block), read by the audio thread.
  SampleBuffer samples[kNumKits][kNumPieces][kNumLayers];

  // Audio-thread state, public for inspection between blocks.
  DrumVoice voices[kNumVoices];
  bool sequencerRunning = false;
  int currentStep = 0;
  int barCount = 0;
  double samplesToNextStep = 0.0;
  uint32_t rngState = 0x9E3779B9u;

private:
  void loadEmbeddedSamples();
  void resetVoices();
  void playStep(const DrumPattern& pat, int kitIndex, int step);

  double sampleRate = 48000.0;
  std::atomic<bool> loaded{false};
};

} // namespace sorvane
