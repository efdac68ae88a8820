// The audio path: host buses in, the drum machine and loop station into the
// musician's pair, the engine (or a local monitor while not connected),
// host buses and meters out. Runs on the host's audio thread: no lock, no
// allocation once the scratch buffers have the block's size.

#include <algorithm>
#include <cmath>

#include "plugin/alignment.h"
#include "plugin/audio_timing.h"
#include "plugin/processor.h"

namespace
{

using Processor = LarkspanJuceProcessor;

constexpr int kOutputChannels = 34; // the engine's 17 output pairs; pair 16 is the metronome
constexpr int kMaxEngineInputs = 8; // at most 4 input pairs reach the engine
constexpr int kEnginePiece = larkspan::kMaxBlockSamples;

float valueOf(const std::atomic<float>* p, float fallback)
{
  return p ? p->load(std::memory_order_relaxed) : fallback;
}
bool isOn(const std::atomic<float>* p) { return valueOf(p, 0.0f) >= 0.5f; }

// Gain of the musician's own monitor: local channel 0 under the master.
sorvane::PanGains localMonitorGains(const Processor& p)
{
  const float local = isOn(p.audioLocalMute0) ? 0.0f : valueOf(p.audioLocalVol0, 1.0f);
  const float master = isOn(p.audioMasterMute) ? 0.0f : valueOf(p.audioMasterVol, 1.0f);
  return sorvane::panGains(local * master, valueOf(p.audioLocalPan0, 0.0f));
}

float peakOf(const float* x, int n)
{
  float peak = 0.0f;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

// The audio thread is the only writer of the engine's effective metronome:
// silent during a listen-only visit, the parameters otherwise.
void writeEngineSettings(Processor& p, bool listening)
{
  NJClient* c = p.njClient.get();
  if (!c) return;
  c->m_master_volume = valueOf(p.audioMasterVol, 1.0f);
  c->m_master_mute = isOn(p.audioMasterMute);
  c->m_metro_volume = listening ? 0.0f : valueOf(p.audioMetroVol, 0.5f);
  c->m_metro_mute = isOn(p.audioMetroMute);
}

// Grows the scratch buffers for an over-long block (they are prepared for
// the host's block size, so this allocates only when the host breaks its
// word). False when memory ran out.
bool growScratch(Processor& p, int n)
{
  try
  {
    const int inChannels = 2 * std::max(0, p.getBusCount(true));
    p.inputScratch.setSize(inChannels, n, false, false, true);
    if (p.dryInput.getNumChannels() != 2 || p.dryInput.getNumSamples() < n)
      p.dryInput.setSize(2, std::max(n, p.dryInput.getNumSamples()), false, false, true);
    if (p.outputScratch.getNumChannels() != kOutputChannels || p.outputScratch.getNumSamples() < n)
      p.outputScratch.setSize(kOutputChannels, std::max(n, p.outputScratch.getNumSamples()), false, false, true);
    return true;
  }
  catch (...)
  {
    return false;
  }
}

// Index of a bus channel in the host's buffer, -1 when the buffer lacks it.
int hostChannel(const Processor& p, const juce::AudioBuffer<float>& buffer, bool input, int bus, int channel)
{
  const int index = p.getChannelIndexInProcessBlockBuffer(input, bus, channel);
  return index >= 0 && index < buffer.getNumChannels() ? index : -1;
}

// Input bus b becomes input pair b; a mono bus feeds both sides, a disabled
// or empty bus is silent.
void gatherInputs(Processor& p, juce::AudioBuffer<float>& buffer, int n)
{
  const int buses = p.inputScratch.getNumChannels() / 2;
  for (int b = 0; b < buses; ++b)
  {
    float* left = p.inputScratch.getWritePointer(2 * b);
    float* right = p.inputScratch.getWritePointer(2 * b + 1);
    const auto* bus = p.getBus(true, b);
    const int channels = bus && bus->isEnabled() ? bus->getNumberOfChannels() : 0;
    if (channels < 1 || n < 1)
    {
      juce::FloatVectorOperations::clear(left, n);
      juce::FloatVectorOperations::clear(right, n);
      continue;
    }
    // A host buffer with fewer channels than the layout promised: what is
    // missing is silence.
    const int first = hostChannel(p, buffer, true, b, 0);
    const int second = channels >= 2 ? hostChannel(p, buffer, true, b, 1) : first;
    if (first < 0)
      juce::FloatVectorOperations::clear(left, n);
    else
      juce::FloatVectorOperations::copy(left, buffer.getReadPointer(first), n);
    if (second < 0)
      juce::FloatVectorOperations::clear(right, n);
    else
      juce::FloatVectorOperations::copy(right, buffer.getReadPointer(second), n);
  }
}

// Marks the audio thread inside the engine before the status test, so a
// safe disconnect that publishes a new status and then waits for the mark
// to clear never overlaps a block that saw the old one.
bool enterEngineIfConnected(Processor& p)
{
  p.audioInsideEngine.store(1, std::memory_order_seq_cst);
  NJClient* c = p.njClient.get();
  const bool connected = c && c->m_cached_status.load(std::memory_order_acquire) == 0;
  if (!connected) p.audioInsideEngine.store(0, std::memory_order_seq_cst);
  return connected;
}

void leaveEngine(Processor& p) { p.audioInsideEngine.store(0, std::memory_order_seq_cst); }

// The loop station records from this copy, taken before anything is added.
void copyDryInput(Processor& p, int n)
{
  for (int ch = 0; ch < 2; ++ch)
  {
    if (p.inputScratch.getNumChannels() >= 2)
      juce::FloatVectorOperations::copy(p.dryInput.getWritePointer(ch), p.inputScratch.getReadPointer(ch), n);
    else
      juce::FloatVectorOperations::clear(p.dryInput.getWritePointer(ch), n);
  }
}

sorvane::BlockTiming pieceTiming(Processor& p, bool connected, int len)
{
  if (connected)
  {
    p.loopStation.clockRunning = false; // the offline clock restarts, count-in and all, after a disconnect
    return sorvane::roomTiming(*p.njClient, p.roomBpm.load(std::memory_order_relaxed),
                               p.roomBpi.load(std::memory_order_relaxed), len, p.hostSampleRate);
  }
  return sorvane::offlineClockTiming(p.loopStation, p.drumMachine.playing.load(std::memory_order_relaxed), len,
                                     p.hostSampleRate);
}

// Loops, then drums, added into input pair 0: what the room hears from us.
void playInstruments(Processor& p, int start, int len, const sorvane::BlockTiming& timing)
{
  if (p.inputScratch.getNumChannels() < 2 || len < 1) return;
  float* left = p.inputScratch.getWritePointer(0) + start;
  float* right = p.inputScratch.getWritePointer(1) + start;
  if (p.loopStation.getCapacity() != 0)
    p.loopStation.process(left, right, p.dryInput.getReadPointer(0) + start, p.dryInput.getReadPointer(1) + start,
                          len, timing);
  if (p.drumMachine.samplesLoaded()) p.drumMachine.process(left, right, len, timing);
}

// Running peaks of the musician's monitored input and of the output.
struct BlockPeaks
{
  float inL = 0.0f, inR = 0.0f, outL = 0.0f, outR = 0.0f;
};

// The musician's own input pair 0 added (or written) to left/right; with
// no left channel only the peaks are taken.
void monitorInput(Processor& p, int start, int len, float* left, float* right, bool add, BlockPeaks& peaks)
{
  const sorvane::PanGains g = localMonitorGains(p);
  const int inChannels = p.inputScratch.getNumChannels();
  const float* inL = inChannels >= 1 ? p.inputScratch.getReadPointer(0) + start : nullptr;
  const float* inR = inChannels >= 2 ? p.inputScratch.getReadPointer(1) + start : inL;
  for (int i = 0; i < len; ++i)
  {
    const float l = inL ? inL[i] : 0.0f;
    const float r = inR ? inR[i] : 0.0f;
    const float outL = g.left * l, outR = g.right * r;
    if (add)
    {
      left[i] += outL;
      right[i] += outR;
    }
    else if (left)
    {
      left[i] = outL;
      if (right) right[i] = outR;
    }
    peaks.inL = std::max(peaks.inL, std::fabs(l));
    peaks.inR = std::max(peaks.inR, std::fabs(r));
    peaks.outL = std::max(peaks.outL, std::fabs(outL));
    peaks.outR = std::max(peaks.outR, std::fabs(outR));
  }
}

// Main pair += gains x (pairs 1..15) + the metronome pair, unscaled. Summed
// a stretch at a time in accumulators that stay in cache, so each pair is
// read once and the main pair written once.
void foldOutputPairs(float* const* out, int len, sorvane::PanGains g)
{
  constexpr int kStretch = 256;
  float accL[kStretch], accR[kStretch];
  for (int at = 0; at < len; at += kStretch)
  {
    const int m = std::min(kStretch, len - at);
    std::fill(accL, accL + m, 0.0f);
    std::fill(accR, accR + m, 0.0f);
    for (int k = 1; k < 16; ++k)
    {
      const float* l = out[2 * k] + at;
      const float* r = out[2 * k + 1] + at;
      for (int i = 0; i < m; ++i)
      {
        accL[i] += l[i];
        accR[i] += r[i];
      }
    }
    float* mainL = out[0] + at;
    float* mainR = out[1] + at;
    const float* metroL = out[32] + at;
    const float* metroR = out[33] + at;
    for (int i = 0; i < m; ++i)
    {
      mainL[i] += g.left * accL[i] + metroL[i];
      mainR[i] += g.right * accR[i] + metroR[i];
    }
  }
}

// One engine piece of at most 2048 frames: alignment, the engine's callback,
// the fold of the extra output pairs and, while listening, the visit's mix.
void runEnginePiece(Processor& p, const sorvane::HostTransport* transport, int start, int len, bool listening,
                    BlockPeaks& peaks)
{
  NJClient& c = *p.njClient;
  sorvane::HostAlignment align{p.dawSyncState, p.dawSyncAudioChange, p.hostBpm,
                               p.hostWasPlaying, p.lastHostPpq, p.lastDawSyncState};
  const bool isPlaying = align.step(transport, len, p.hostSampleRate, c);

  float* in[kMaxEngineInputs] = {};
  const int innch = std::min(p.inputScratch.getNumChannels(), kMaxEngineInputs);
  for (int ch = 0; ch < innch; ++ch) in[ch] = p.inputScratch.getWritePointer(ch) + start;
  float* out[kOutputChannels];
  for (int ch = 0; ch < kOutputChannels; ++ch) out[ch] = p.outputScratch.getWritePointer(ch) + start;

  c.AudioProc(in, innch, out, kOutputChannels, len, (int)p.hostSampleRate, false, isPlaying, false, -1.0);

  // The engine has put the master stage on pair 0 itself; routed pairs get
  // it here, the metronome pair is added at its own level.
  const float gain = c.m_master_mute ? 0.0f : (float)c.m_master_volume;
  foldOutputPairs(out, len, sorvane::panGains(gain, c.m_master_pan));
  float* mainL = out[0];
  float* mainR = out[1];

  if (listening)
  {
    // The engine has no local channel during a visit: monitor ourselves,
    // outside the listening volume.
    const float volume = p.prelistenVolume.load(std::memory_order_relaxed);
    juce::FloatVectorOperations::multiply(mainL, volume, len);
    juce::FloatVectorOperations::multiply(mainR, volume, len);
    monitorInput(p, start, len, mainL, mainR, true, peaks);
  }
}

// Pieces of at most 2048 frames, as even as possible so the host position's
// advance between pieces always stays within the jump limit.
int pieceCount(int n) { return n <= kEnginePiece ? 1 : (n + kEnginePiece - 1) / kEnginePiece; }
int pieceStart(int n, int pieces, int k) { return (int)((int64_t)n * k / pieces); }

void runConnected(Processor& p, int n, bool listening, BlockPeaks& peaks)
{
  // No clear of outputScratch here: the engine zeroes every output channel
  // of each piece before it mixes into it.

  sorvane::HostTransport host;
  const bool hasHost = sorvane::readHostTransport(p.getPlayHead(), host);

  const int pieces = pieceCount(n);
  for (int k = 0; k < pieces; ++k)
  {
    const int start = pieceStart(n, pieces, k);
    const int len = pieceStart(n, pieces, k + 1) - start;
    const sorvane::BlockTiming timing = pieceTiming(p, true, len);
    playInstruments(p, start, len, timing);
    sorvane::HostTransport pieceHost;
    if (hasHost) pieceHost = sorvane::advanceHostTransport(host, start, p.hostSampleRate);
    runEnginePiece(p, hasHost ? &pieceHost : nullptr, start, len, listening, peaks);
  }
  leaveEngine(p);
}

void runOffline(Processor& p, juce::AudioBuffer<float>& buffer, int n, BlockPeaks& peaks)
{
  float* left = nullptr;
  float* right = nullptr;
  const auto* bus = p.getBusCount(false) > 0 ? p.getBus(false, 0) : nullptr;
  const int channels = bus && bus->isEnabled() ? bus->getNumberOfChannels() : 0;
  const int first = channels >= 1 ? hostChannel(p, buffer, false, 0, 0) : -1;
  const int second = channels >= 2 ? hostChannel(p, buffer, false, 0, 1) : -1;
  if (first >= 0) left = buffer.getWritePointer(first);
  if (first >= 0 && second >= 0) right = buffer.getWritePointer(second);

  const int pieces = pieceCount(n);
  for (int k = 0; k < pieces; ++k)
  {
    const int start = pieceStart(n, pieces, k);
    const int len = pieceStart(n, pieces, k + 1) - start;
    const sorvane::BlockTiming timing = pieceTiming(p, false, len);
    playInstruments(p, start, len, timing);
    monitorInput(p, start, len, left ? left + start : nullptr, right ? right + start : nullptr, false, peaks);
  }
}

// Output bus b carries engine pair b (the plug-in has one stereo bus: the main mix).
void writeOutputBuses(Processor& p, juce::AudioBuffer<float>& buffer, int n)
{
  const int buses = std::min(p.getBusCount(false), 17);
  for (int b = 0; b < buses; ++b)
  {
    const auto* bus = p.getBus(false, b);
    if (!bus || !bus->isEnabled()) continue;
    const int channels = bus->getNumberOfChannels();
    for (int ch = 0; ch < std::min(channels, 2); ++ch)
    {
      const int index = hostChannel(p, buffer, false, b, ch);
      if (index >= 0)
        juce::FloatVectorOperations::copy(buffer.getWritePointer(index), p.outputScratch.getReadPointer(2 * b + ch), n);
    }
  }
}

void publishPeaks(Processor& p, bool connected, bool listening, int n, const BlockPeaks& peaks)
{
  if (connected)
  {
    p.outputPeakL.store(peakOf(p.outputScratch.getReadPointer(0), n), std::memory_order_relaxed);
    p.outputPeakR.store(peakOf(p.outputScratch.getReadPointer(1), n), std::memory_order_relaxed);
  }
  else
  {
    p.outputPeakL.store(peaks.outL, std::memory_order_relaxed);
    p.outputPeakR.store(peaks.outR, std::memory_order_relaxed);
  }
  if (!connected || listening)
  {
    p.localPeakL[0].store(peaks.inL, std::memory_order_relaxed);
    p.localPeakR[0].store(peaks.inR, std::memory_order_relaxed);
  }
}

// Host channels that belong to no output bus must not pass the input through.
void clearUnusedChannels(Processor& p, juce::AudioBuffer<float>& buffer, int n)
{
  for (int ch = p.getTotalNumOutputChannels(); ch < buffer.getNumChannels(); ++ch) buffer.clear(ch, 0, n);
}

} // namespace

void LarkspanJuceProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
  juce::ScopedNoDenormals noDenormals;
  const int n = std::max(0, buffer.getNumSamples());
  const bool listening = prelistenActive.load(std::memory_order_acquire);

  writeEngineSettings(*this, listening);
  if (!growScratch(*this, n))
  {
    buffer.clear();
    if (midiMapper) midiMapper->processMidiBlock(midi, n);
    return;
  }
  gatherInputs(*this, buffer, n);
  const bool connected = enterEngineIfConnected(*this);
  copyDryInput(*this, n);

  BlockPeaks peaks;
  if (connected)
  {
    runConnected(*this, n, listening, peaks);
    writeOutputBuses(*this, buffer, n);
  }
  else
    runOffline(*this, buffer, n, peaks);
  clearUnusedChannels(*this, buffer, n);
  publishPeaks(*this, connected, listening, n, peaks);
  // MIDI last, after the audio; the host's MIDI passes through untouched.
  if (midiMapper) midiMapper->processMidiBlock(midi, n);
}
