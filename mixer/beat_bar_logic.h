#pragma once

// The beat bar's arithmetic and texts, free of components and clocks so that
// each rule reads as a table in the tests. The bar's fields are written by
// its owner and may hold anything (NaN, infinities, huge or negative
// numbers): nothing here converts such a value to an integer unchecked, and
// every sum or difference of two ints is taken in 64 bits.

#include <cstdint>
#include <optional>
#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace sorvane::beatbar
{

// Rounds halves away from zero; NaN and infinities give 0, values beyond the
// int range give its ends. The one conversion of a float to an int here.
int roundChecked(double v);

// A 64-bit count clamped into int range, for texts and geometry.
int clampToInt(int64_t v);

// A tempo worth showing: finite and above 0.
bool hasTempo(float bpm);

// ---- entry box -------------------------------------------------------------

inline constexpr int kMinVoteBpm = 40, kMaxVoteBpm = 300;
inline constexpr int kMinVoteBpi = 2, kMaxVoteBpi = 192;

// The typed value when the text is exactly 1 to 3 ASCII digits and the
// number lies in the range (40..300 BPM, 2..192 BPI); nothing otherwise.
// Signs, spaces and longer runs are refused whatever way they got in.
std::optional<int> parseTempoEntry(const juce::String& text, bool isBpm);

// The value the box edits: round(bpm) for BPM, bpi for BPI (0: none).
int currentTempoValue(bool isBpm, float bpm, int bpi);

// The box's text when it opens: the value when it is 1 or more, else empty.
juce::String entryInitialText(bool isBpm, float bpm, int bpi);

// The chat line of a vote: "!vote bpm 300" / "!vote bpi 16".
std::string voteText(bool isBpm, int value);

// ---- tap tempo -------------------------------------------------------------

inline constexpr double kTapResetMs = 3000.0;
inline constexpr size_t kMaxTaps = 8;

// One tap at time t (ms): a series older than 3000 ms starts afresh, the
// last eight taps are kept, and with two or more a mean interval of
// 150..2500 ms sets tapBpm (24..400); otherwise tapBpm keeps its value.
void tapStep(std::vector<double>& tapTimes, double& lastTapMs, int& tapBpm, double t);

// The owner's tick: clears the meter once 3000 ms or more have passed since
// the last tap. True when it cleared.
bool tapExpire(std::vector<double>& tapTimes, double& lastTapMs, int& tapBpm, double now);

// ---- texts -----------------------------------------------------------------

juce::String bpmValueText(float bpm); // round(bpm), or "--"
juce::String bpiValueText(int bpi);   // bpi, or "--" below 1
juce::String valueTag(bool connected, bool spectating);
juce::String tapReadout(int tapBpm);
juce::String drumNoteText(bool connected, float bpm);
// The loop band's hint: the low-buffer hint for a block of 1..127 frames
// when blocks were dropped, else the grey usage hint.
bool lowBufferHintApplies(int hostBlockSize, uint64_t droppedBlocks);
juce::String loopHintText(bool lowBuffer, int hostBlockSize);
juce::String beatText(int beat, int bpi); // "第 5 / 16 拍"
juce::String hubText(int beat);           // beat + 1
juce::String offlinePracticeText();
juce::String creditsText();

struct SyncPill
{
  bool synced = false;
  juce::String text;
};
SyncPill syncPill(bool spectating, int intervalCount, bool heardRemoteAudio, int userCount, int bpi, int beat,
                  float bpm);

// The waiting dot's alpha byte at time now (ms): pulses between 0.45 and 1.
juce::uint8 pulseAlpha(double now);

// The value texts' colour: green fading to white over 2500 ms after
// flashMs. `expired` is set when the highlight is over (or flashMs is no
// usable time) and the caller should clear it.
juce::Colour valueColour(double flashMs, double now, bool& expired);

// ---- beats -----------------------------------------------------------------

// The beats of an interval split into the runs the wheel and the strip
// colour alike: beats before the current one, the current one (when beat
// lies inside 0..bpi-1) and the beats after it.
struct BeatRuns
{
  int64_t earlier = 0;
  bool hasCurrent = false;
  int64_t current = 0;
  int64_t later = 0;
};
BeatRuns splitBeats(int bpi, int beat);

// Beats that get a label at the given base stride, thinned by doubling it
// until two labels lie at least minSpacing px apart when beats are step px
// apart. Returns the stride (>= base), at most about 2^41: beyond every
// int, so one label.
int64_t thinnedStride(int64_t base, double step, double minSpacing);

// The strip's number stride before thinning: every beat up to 16, every
// fourth up to 32, every eighth above.
int64_t numberStride(int bpi);

} // namespace sorvane::beatbar
