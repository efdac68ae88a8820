/*
 * Plays step patterns and single hits from decoded drum recordings and mixes them into the
 * caller's stereo buffers. prepare comes first: it sets the rate, decodes the embedded samples
 * once and clears all voices. process then runs a sixteenth-note counter per frame; on each step
 * playStep reads the pattern digits and triggerPiece starts voices, which the same frame loop
 * resamples, chokes and sums. Voices point into the sample tables, so those must stay unchanged
 * while anything sounds. Play state, kit, style, pattern and level are atomics, read once per
 * block.
 */
#include "plugin/drum_machine.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <juce_audio_formats/juce_audio_formats.h>

#include "plugin/sample_rate.h"

#if SORVANE_HAVE_DRUM_SAMPLES
#include "SorvaneDrums.h"
#endif

namespace sorvane
{

// Indexed by Piece value, so the order here must follow that enumeration.
const float DrumMachine::kPieceGain[DrumMachine::kNumPieces] = {1.05f, 0.96f, 0.62f, 0.68f,
                                                                0.65f, 0.60f, 0.82f};

namespace
{

constexpr int kMaxDecodedFrames = 176400; // four seconds at 44.1 kHz
// Not a usable array index: loadEmbeddedSamples has to test for it before it indexes by layer.
constexpr int kBothLayers = -1;

#if SORVANE_HAVE_DRUM_SAMPLES
struct EmbeddedSample
{
  const char* data;
  int size;
  int kit;
  DrumMachine::Piece piece;
  int layer; // 0 soft, 1 hard, kBothLayers
};

using P = DrumMachine::Piece;
// Each kit and piece needs either a soft and hard pair or one kBothLayers entry. With only one
// layer filled, hits that select the other layer are silent.
const EmbeddedSample kEmbedded[] = {
    {SorvaneDrums::velt_kick_s_ogg, SorvaneDrums::velt_kick_s_oggSize, 0, P::Kick, 0},
    {SorvaneDrums::velt_kick_h_ogg, SorvaneDrums::velt_kick_h_oggSize, 0, P::Kick, 1},
    {SorvaneDrums::velt_snare_s_ogg, SorvaneDrums::velt_snare_s_oggSize, 0, P::Snare, 0},
    {SorvaneDrums::velt_snare_h_ogg, SorvaneDrums::velt_snare_h_oggSize, 0, P::Snare, 1},
    {SorvaneDrums::velt_chh_s_ogg, SorvaneDrums::velt_chh_s_oggSize, 0, P::ClosedHat, 0},
    {SorvaneDrums::velt_chh_h_ogg, SorvaneDrums::velt_chh_h_oggSize, 0, P::ClosedHat, 1},
    {SorvaneDrums::velt_ohh_ogg, SorvaneDrums::velt_ohh_oggSize, 0, P::OpenHat, kBothLayers},
    {SorvaneDrums::velt_ride_s_ogg, SorvaneDrums::velt_ride_s_oggSize, 0, P::Ride, 0},
    {SorvaneDrums::velt_ride_h_ogg, SorvaneDrums::velt_ride_h_oggSize, 0, P::Ride, 1},
    {SorvaneDrums::velt_crash_ogg, SorvaneDrums::velt_crash_oggSize, 0, P::Crash, kBothLayers},
    {SorvaneDrums::velt_perc_ogg, SorvaneDrums::velt_perc_oggSize, 0, P::Perc, kBothLayers},
    {SorvaneDrums::gm_kick_s_ogg, SorvaneDrums::gm_kick_s_oggSize, 1, P::Kick, 0},
    {SorvaneDrums::gm_kick_h_ogg, SorvaneDrums::gm_kick_h_oggSize, 1, P::Kick, 1},
    {SorvaneDrums::gm_snare_s_ogg, SorvaneDrums::gm_snare_s_oggSize, 1, P::Snare, 0},
    {SorvaneDrums::gm_snare_h_ogg, SorvaneDrums::gm_snare_h_oggSize, 1, P::Snare, 1},
    {SorvaneDrums::gm_chh_s_ogg, SorvaneDrums::gm_chh_s_oggSize, 1, P::ClosedHat, 0},
    {SorvaneDrums::gm_chh_h_ogg, SorvaneDrums::gm_chh_h_oggSize, 1, P::ClosedHat, 1},
    {SorvaneDrums::gm_ohh_ogg, SorvaneDrums::gm_ohh_oggSize, 1, P::OpenHat, kBothLayers},
    {SorvaneDrums::gm_ride_s_ogg, SorvaneDrums::gm_ride_s_oggSize, 1, P::Ride, 0},
    {SorvaneDrums::gm_ride_h_ogg, SorvaneDrums::gm_ride_h_oggSize, 1, P::Ride, 1},
    {SorvaneDrums::gm_crash_ogg, SorvaneDrums::gm_crash_oggSize, 1, P::Crash, kBothLayers},
    {SorvaneDrums::gm_perc_ogg, SorvaneDrums::gm_perc_oggSize, 1, P::Perc, kBothLayers},
    {SorvaneDrums::tr909_kick_ogg, SorvaneDrums::tr909_kick_oggSize, 2, P::Kick, kBothLayers},
    {SorvaneDrums::tr909_snare_ogg, SorvaneDrums::tr909_snare_oggSize, 2, P::Snare, kBothLayers},
    {SorvaneDrums::tr909_chh_ogg, SorvaneDrums::tr909_chh_oggSize, 2, P::ClosedHat, kBothLayers},
    {SorvaneDrums::tr909_ohh_ogg, SorvaneDrums::tr909_ohh_oggSize, 2, P::OpenHat, kBothLayers},
    {SorvaneDrums::tr909_ride_ogg, SorvaneDrums::tr909_ride_oggSize, 2, P::Ride, kBothLayers},
    {SorvaneDrums::tr909_crash_ogg, SorvaneDrums::tr909_crash_oggSize, 2, P::Crash, kBothLayers},
    {SorvaneDrums::tr909_perc_ogg, SorvaneDrums::tr909_perc_oggSize, 2, P::Perc, kBothLayers},
};
#endif

int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

} // namespace

// Returns an empty buffer for anything that cannot be decoded, which triggerPiece treats as
// silence. Both output channels have the same length, and a mono recording is copied to both.
DrumMachine::SampleBuffer DrumMachine::decodeOgg(const void* data, int size)
{
  SampleBuffer out;
  // A negative size would turn into a huge length for the stream.
  if (data == nullptr || size <= 0)
    return out;
  try
  {
    juce::OggVorbisAudioFormat format;
    // The stream reads the embedded bytes in place instead of copying them. The reader takes over
    // the stream, and the final true has it deleted when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::MemoryInputStream(data, (size_t)size, false), true));
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels < 1)
      return out;

    // The limit is applied in 64 bits before narrowing, so a huge length in the header cannot
    // overflow int. Longer recordings are cut at the limit.
    const int frames = (int)std::min<juce::int64>(reader->lengthInSamples, kMaxDecodedFrames);
    const int channels = std::max(2, (int)reader->numChannels);
    juce::AudioBuffer<float> buffer(channels, frames);
    buffer.clear();
    reader->read(&buffer, 0, frames, 0, true, true);

    const double rate = reader->sampleRate;
    // The rate later sets the playback speed, so an implausible one, NaN included, is replaced by
    // 44100.
    out.sampleRate = (std::isfinite(rate) && rate > 8000.0) ? rate : 44100.0;
    const float* l = buffer.getReadPointer(0);
    const float* r = reader->numChannels >= 2 ? buffer.getReadPointer(1) : l;
    out.left.assign(l, l + frames);
    out.right.assign(r, r + frames);
    // A corrupt stream must not carry NaN or infinity into the mix.
    for (auto* ch : {&out.left, &out.right})
      for (float& s : *ch)
        if (!std::isfinite(s))
          s = 0.0f;
  }
  catch (...)
  {
    // Returns a fresh buffer because out may already hold a left channel without its right one.
    return SampleBuffer{};
  }
  return out;
}

// Without embedded samples this does nothing: every buffer stays empty and hits make no sound.
void DrumMachine::loadEmbeddedSamples()
{
#if SORVANE_HAVE_DRUM_SAMPLES
  for (const auto& e : kEmbedded)
  {
    auto& soft = samples[e.kit][e.piece][0];
    auto& hard = samples[e.kit][e.piece][1];
    if (e.layer == kBothLayers)
    {
      soft = decodeOgg(e.data, e.size);
      try
      {
        // The copy may run out of memory. Only the hard layer is given up then, and the soft one
        // stays playable.
        hard = soft;
      }
      catch (...)
      {
        hard = SampleBuffer{};
      }
    }
    else
    {
      samples[e.kit][e.piece][e.layer] = decodeOgg(e.data, e.size);
    }
  }
#endif
}

// Also drops the voices' sample pointers. With the sequencer marked as stopped, the next playing
// block lines up with the beat again instead of resuming the old step.
void DrumMachine::resetVoices()
{
  for (auto& v : voices)
    v = DrumVoice{};
  sequencerRunning = false;
  currentStep = 0;
  barCount = 0;
  samplesToNextStep = 0.0;
}

// The first call allocates and decodes; later calls only change the rate and clear the voices.
// Recordings keep their own rate, so a new output rate needs no second decode. It rewrites voices
// and counters without a lock, so it must not overlap process.
void DrumMachine::prepare(double rate)
{
  sampleRate = usableWorkingRate(rate);
  if (!loaded.load(std::memory_order_acquire))
  {
    loadEmbeddedSamples();
    // Set only after the tables are filled: with release order, a thread that reads true with
    // acquire also sees the finished samples.
    loaded.store(true, std::memory_order_release);
  }
  resetVoices();
}

// Starts one voice for a hit. Kit and velocity are forced into range, while an unknown piece or an
// empty sample is dropped before any voice is touched, so a closed hat without a recording does
// not cut an open one.
void DrumMachine::triggerPiece(int kitIndex, Piece piece, float velocity)
{
  if (!samplesLoaded())
    return;
  const int p = (int)piece;
  if (p < 0 || p >= kNumPieces)
    return;
  kitIndex = clampInt(kitIndex, 0, kNumKits - 1);
  if (!(velocity >= 0.0f)) // negative or NaN
    velocity = 0.0f;
  velocity = std::min(velocity, 1.0f);
  // Pattern digits arrive as digit / 9, so 5 (0.556) still plays the soft layer and 6 (0.667) is
  // the first to play the hard one.
  const int layer = velocity > 0.56f ? 1 : 0;
  const SampleBuffer& sample = samples[kitIndex][p][layer];
  if (sample.empty())
    return;

  // A closed hat silences ringing open hats, as on a real pair. They are only marked here; process
  // fades them out, since stopping at once would click.
  if (piece == ClosedHat)
    for (auto& v : voices)
      if (v.active && v.piece == OpenHat)
        v.choking = true;

  DrumVoice* voice = nullptr;
  for (auto& v : voices)
    if (!v.active)
    {
      voice = &v;
      break;
    }
  // With all voices busy, the one furthest into its recording is replaced, as it is likely the
  // most decayed.
  if (voice == nullptr)
  {
    voice = &voices[0];
    for (auto& v : voices)
      if (v.position > voice->position)
        voice = &v;
  }

  // Xorshift step: cheap and free of locks, so it suits the audio path. The state must never be 0,
  // because it would then stay 0. The low 24 bits give u from 0 up to, but not including, 1.
  uint32_t x = rngState;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rngState = x;
  const double u = (double)(x & 0xFFFFFFu) / 16777216.0;

  voice->active = true;
  voice->sample = &sample;
  voice->piece = p;
  voice->position = 0.0;
  // Source frames per output frame, with up to half a percent of random detune so repeated hits
  // differ slightly. A 44100 recording at 48000 output advances between about 0.914 and 0.923.
  voice->increment = (sample.sampleRate / sampleRate) * (0.995 + 0.01 * u);
  // Even the softest hit keeps 0.3 of the piece's gain. Digit 5 gives 0.3 + 0.7 * 0.556 = 0.689,
  // which for a piece gain of 1.05 makes 0.723.
  voice->gain = (0.3f + 0.7f * velocity) * kPieceGain[p];
  voice->choking = false;
  voice->chokeGain = 1.0f;
}

void DrumMachine::playStep(const DrumPattern& pat, int kitIndex, int step)
{
  // The closed hat comes before the open hat, so on a step with both it cuts the earlier open hat
  // but not the one starting now. Crash is left out because it has its own bar rule below.
  static constexpr Piece kOrder[] = {Kick, Snare, ClosedHat, OpenHat, Ride, Perc};
  for (Piece piece : kOrder)
  {
    // Characters '1' to '9' are hits of rising strength; any other character is a rest.
    const int d = pat.rows[piece][step] - '0';
    if (d >= 1 && d <= 9)
      triggerPiece(kitIndex, piece, (float)d / 9.0f);
  }
  // With a value of 4 the crash row is read in bars 0, 4, 8 and so on, counted from the
  // sequencer's start. The first test also keeps 0 out of the modulo.
  if (pat.crashEveryBars >= 1 && barCount % pat.crashEveryBars == 0)
  {
    const int d = pat.rows[Crash][step] - '0';
    if (d >= 1 && d <= 9)
      triggerPiece(kitIndex, Crash, (float)d / 9.0f);
  }
}

// Adds to left and right and keeps what they already hold. Once playing is switched off no new
// steps fire, but voices still sounding run to their end.
void DrumMachine::process(float* left, float* right, int numFrames, const BlockTiming& timing)
{
  if (left == nullptr || right == nullptr || numFrames <= 0)
    return;

  const bool isPlaying = playing.load(std::memory_order_acquire);
  const int kitIndex = clampInt(kit.load(std::memory_order_relaxed), 0, kNumKits - 1);
  float lvl = level.load(std::memory_order_relaxed);
  if (!(lvl >= 0.0f)) // negative or NaN
    lvl = 0.0f;
  lvl = std::min(lvl, kMaxLevel);

  bool anyActive = false;
  for (const auto& v : voices)
    anyActive = anyActive || v.active;
  if (!anyActive && !isPlaying)
  {
    sequencerRunning = false;
    return;
  }

  const DrumStyle& st = kStyles[clampInt(style.load(std::memory_order_relaxed), 0, kNumStyles - 1)];
  // Limited by the chosen style's own count: style and pattern are separate atomics, so a block
  // may see a new style with an old pattern number.
  const DrumPattern& pat =
      st.patterns[clampInt(pattern.load(std::memory_order_relaxed), 0, st.patternCount - 1)];

  // A tempo of 1 or less, or NaN, counts as 120; others are held between 40 and 300. At 120 BPM
  // and 48000 Hz a sixteenth is 0.5 * 48000 * 0.25 = 6000 samples.
  const double t = timing.tempoBpm > 1.0f ? (double)timing.tempoBpm : 120.0;
  const double secondsPerBeat = t < 40.0 ? 1.5 : 60.0 / std::min(t, 300.0);
  const double sixteenth = secondsPerBeat * sampleRate * 0.25;

  // beatPosition is read only here, at the start; from then on the steps are timed by counting
  // samples.
  if (isPlaying && !sequencerRunning)
  {
    sequencerRunning = true;
    barCount = 0;
    const double beat = timing.beatPosition;
    if (beat >= 0.0 && std::isfinite(beat))
    {
      double p = std::fmod(beat * 4.0, 16.0);
      if (p < 0.0)
        p += 16.0;
      const double whole = std::floor(p);
      const double f = p - whole;
      // A start slightly late still plays the current step. Beat 2.02 is sixteenth 8.08, so step 8
      // sounds at once; beat 2.1 is 8.4, so step 9 follows after 0.6 of a sixteenth, 3600 samples
      // when one lasts 6000.
      if (f < 0.12)
      {
        currentStep = (int)whole & 15;
        samplesToNextStep = 0.0;
      }
      else
      {
        currentStep = ((int)whole + 1) & 15;
        samplesToNextStep = (1.0 - f) * sixteenth;
      }
    }
    else
    {
      currentStep = 0;
      samplesToNextStep = 0.0;
    }
  }
  else if (!isPlaying)
  {
    sequencerRunning = false;
  }

  // Per-sample factor of a fade with a 12 ms time constant. A choked voice reaches the 0.001
  // cut-off after about 83 ms.
  const float chokeDecay = (float)std::exp(-1.0 / (sampleRate * 0.012));
  // Swing lengthens even steps and shortens odd ones by the same amount, so a pair keeps its
  // length: 6000 samples with swing 0.2 give 7200 and 4800. The floor of 32 keeps every step
  // positive, whatever the swing.
  const double evenLength = std::max(32.0, sixteenth * (1.0 + (double)pat.swing));
  const double oddLength = std::max(32.0, sixteenth * (1.0 - (double)pat.swing));

  for (int i = 0; i < numFrames; ++i)
  {
    if (isPlaying)
    {
      if (samplesToNextStep <= 0.0)
      {
        const int s = currentStep & 15;
        playStep(pat, kitIndex, s);
        // Added rather than assigned, so the fraction left below zero carries over and rounding
        // does not build up into drift.
        samplesToNextStep += (s % 2 == 0) ? evenLength : oddLength;
        currentStep = (s + 1) & 15;
        // Counted after step 15 has played, so the crash rule sees the new bar number from step 0
        // on.
        if (s == 15)
          ++barCount;
      }
      samplesToNextStep -= 1.0;
    }

    float sumL = 0.0f, sumR = 0.0f;
    for (auto& v : voices)
    {
      if (!v.active || v.sample == nullptr)
        continue;
      const size_t len = v.sample->left.size();
      const size_t k = (size_t)v.position;
      // The recording has run out: the voice is freed for the next hit before any read past the
      // end.
      if (k >= len || k >= v.sample->right.size())
      {
        v.active = false;
        continue;
      }
      // Linear interpolation between neighbouring frames: position 10.25 takes three quarters of
      // frame 10 and one quarter of frame 11. The last frame is paired with itself.
      const size_t k2 = k + 1 < len ? k + 1 : k;
      const float frac = (float)(v.position - (double)k);
      const float* sl = v.sample->left.data();
      const float* sr = v.sample->right.data();
      const float l = sl[k] + (sl[k2] - sl[k]) * frac;
      const float r = sr[k] + (sr[k2] - sr[k]) * frac;
      float g = v.gain;
      if (v.choking)
      {
        v.chokeGain *= chokeDecay;
        g *= v.chokeGain;
        if (v.chokeGain < 0.001f)
          v.active = false;
      }
      sumL += l * g;
      sumR += r * g;
      v.position += v.increment;
    }

    // tanh rounds off peaks when many voices add up, keeping the drum sum within -1 to 1. The
    // level is applied afterwards, so it changes loudness but not the amount of saturation.
    left[i] += std::tanh(0.92f * sumL) * lvl;
    right[i] += std::tanh(0.92f * sumR) * lvl;
  }
}

} // namespace sorvane
