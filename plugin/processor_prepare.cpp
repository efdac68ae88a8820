#include "plugin/processor.h"

#include <new>
#include <stdexcept>

#include "plugin/session_thread.h"

namespace
{
constexpr int kMinScratchFrames = 512;
constexpr int kInputScratchChannels = 2;
constexpr int kOutputScratchChannels = 34;

void logLine(const juce::String& text) { juce::Logger::writeToLog(text); }

bool hasShape(const juce::AudioBuffer<float>& buffer, int channels, int frames)
{
  return buffer.getNumChannels() == channels && buffer.getNumSamples() == frames;
}

// Builds the replacement before touching the live buffer: when memory runs
// out the audio thread keeps the buffer it had.
juce::AudioBuffer<float> zeroedBuffer(int channels, int frames)
{
  juce::AudioBuffer<float> buffer(channels, frames);
  buffer.clear();
  return buffer;
}
} // namespace

void LarkspanJuceProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
  hostBlockSize.store(samplesPerBlock, std::memory_order_relaxed);
  hostSampleRate = sampleRate;
  oscSampleRate.store(sampleRate); // [osc]
  const double workingRate = sampleRate > 8000.0 ? sampleRate : 48000.0;

  // Each step that allocates stands on its own: a failure is logged and
  // leaves that part as it was, so the audio thread always finds buffers
  // that agree with their own sizes. Nothing is thrown to the host.
  try
  {
    drumMachine.prepare(workingRate);
  }
  catch (const std::exception& e)
  {
    logLine(juce::String("Sorvane: drum machine not prepared: ") + e.what());
  }

  // Up to about 138 MB of loops: without the memory the loop station stands
  // empty (capacity 0, its block step does nothing) until a later
  // preparation gets it.
  try
  {
    if (!loopStation.prepare(workingRate))
      logLine("Sorvane: no memory for the loop buffers; the loop station is off until the next preparation");
  }
  catch (const std::exception& e)
  {
    logLine(juce::String("Sorvane: loop station not prepared: ") + e.what());
  }

  const int frames = juce::jmax(samplesPerBlock, kMinScratchFrames);
  try
  {
    juce::AudioBuffer<float> input, dry, output;
    const bool newInput = !hasShape(inputScratch, kInputScratchChannels, frames);
    const bool newDry = !hasShape(dryInput, kInputScratchChannels, frames);
    const bool newOutput = !hasShape(outputScratch, kOutputScratchChannels, frames);
    if (newInput) input = zeroedBuffer(kInputScratchChannels, frames);
    if (newDry) dry = zeroedBuffer(kInputScratchChannels, frames);
    if (newOutput) output = zeroedBuffer(kOutputScratchChannels, frames);
    // All three or none: the audio path sizes its work by these buffers.
    if (newInput) std::swap(inputScratch, input);
    if (newDry) std::swap(dryInput, dry);
    if (newOutput) std::swap(outputScratch, output);
  }
  catch (const std::exception& e)
  {
    logLine(juce::String("Sorvane: scratch buffers for ") + juce::String(frames)
            + " frames not allocated, the previous ones stay: " + e.what());
  }

  if (njClient)
  {
    try
    {
      njClient->SetMaxAudioBlockSize(frames);
    }
    catch (const std::runtime_error& e)
    {
      logLine(juce::String("Larkspan: ") + e.what());
      // The audio path hands the engine pieces of at most this many frames.
      try
      {
        njClient->SetMaxAudioBlockSize(MAX_BLOCK_SAMPLES);
      }
      catch (const std::exception&)
      {
      }
    }
    catch (const std::exception& e)
    {
      logLine(juce::String("Sorvane: engine block size not set: ") + e.what());
    }
  }

  loopStation.clockRunning = false;

  // Device messages from before the preparation are not played into it.
  if (midiMapper) midiMapper->resetInputQueue();

  // The new thread is built before the old one goes, but the old one has
  // stopped before the new one starts: never two passes over one engine.
  std::unique_ptr<NinjamRunThread> next;
  try
  {
    next = std::make_unique<NinjamRunThread>(*this);
  }
  catch (const std::exception& e)
  {
    logLine(juce::String("Sorvane: no new session thread, the running one carries on: ") + e.what());
    return;
  }
  retireSessionThread("prepare");
  runThread = std::move(next);
  if (!runThread->startThread())
    logLine("Sorvane: the session thread could not be started");
  else
    sessionThreadRunning.store(true);
}

void LarkspanJuceProcessor::releaseResources()
{
  bufferDelaySent = false;
  // NinjamRunThread::stop asks it to exit, stores the licence refusal under
  // licenseMutex and notifies, then waits: a prompt waiting for an answer
  // ends at once.
  retireSessionThread("release");
}
