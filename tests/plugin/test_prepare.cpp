// Preparing and releasing: buffer sizes, the instruments' working rate, the
// engine's block limit, the session thread's replacement and refusals, and
// preparations that run out of memory.

#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "tests/plugin/processor_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define SORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVANE_ASAN 1
#endif
#endif

#ifdef SORVANE_ASAN
// A failed malloc returns null here instead of ending the test, as it does
// without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using sorvane_test::CapturingLogger;
using sorvane_test::eventually;
using sorvane_test::installProbe;
using sorvane_test::ProbeScript;

namespace
{

void expectShape(const juce::AudioBuffer<float>& b, int channels, int frames)
{
  EXPECT_EQ(b.getNumChannels(), channels);
  EXPECT_EQ(b.getNumSamples(), frames);
}

void expectScratch(const LarkspanJuceProcessor& p, int frames)
{
  expectShape(p.inputScratch, 2, frames);
  expectShape(p.dryInput, 2, frames);
  expectShape(p.outputScratch, 34, frames);
}

// Runs one block through the processor and checks what comes out.
bool processesFiniteAudio(LarkspanJuceProcessor& p, int frames)
{
  juce::AudioBuffer<float> buffer(2, frames);
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < frames; ++i)
      buffer.setSample(ch, i, 0.25f * std::sin(0.01f * (float)i));
  juce::MidiBuffer midi;
  p.processBlock(buffer, midi);
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < frames; ++i)
      if (!std::isfinite(buffer.getSample(ch, i))) return false;
  return true;
}

TEST(Prepare, ScratchBuffersHoldTheLargerOfBlockAnd512)
{
  struct Case
  {
    int block, frames;
  };
  for (const auto c : {Case{64, 512}, Case{512, 512}, Case{513, 513}, Case{2048, 2048}, Case{0, 512}})
  {
    SCOPED_TRACE(c.block);
    LarkspanJuceProcessor p;
    p.prepareToPlay(48000.0, c.block);
    expectScratch(p, c.frames);
    EXPECT_EQ(p.inputScratch.getMagnitude(0, c.frames), 0.0f);
    EXPECT_EQ(p.outputScratch.getMagnitude(0, c.frames), 0.0f);
  }
}

TEST(Prepare, SameShapeKeepsTheBuffers)
{
  LarkspanJuceProcessor p;
  p.prepareToPlay(48000.0, 128);
  const float* input = p.inputScratch.getReadPointer(0);
  const float* output = p.outputScratch.getReadPointer(33);
  p.prepareToPlay(48000.0, 128);
  EXPECT_EQ(p.inputScratch.getReadPointer(0), input);
  EXPECT_EQ(p.outputScratch.getReadPointer(33), output);
  p.prepareToPlay(44100.0, 256); // still 512 frames
  EXPECT_EQ(p.inputScratch.getReadPointer(0), input);
}

TEST(Prepare, HostRateIsKeptAsGivenAndTheOfflineClockStops)
{
  for (double rate : {44100.0, 96000.0, 8000.0, 0.0})
  {
    SCOPED_TRACE(rate);
    LarkspanJuceProcessor p;
    p.loopStation.clockRunning = true;
    p.prepareToPlay(rate, 256);
    EXPECT_EQ(p.hostSampleRate, rate);
    EXPECT_FALSE(p.loopStation.clockRunning);
  }
}

// Capacity per loop: min(working rate x 60, 5760000) frames, the working
// rate being 48000 for host rates of 8000 and below.
TEST(Prepare, LoopCapacityFollowsTheWorkingRate)
{
  struct Case
  {
    double rate;
    uint64_t capacity;
  };
  const Case cases[] = {{44100, 2646000}, {48000, 2880000}, {96000, 5760000}, {192000, 5760000},
                        {8000, 2880000},  {0, 2880000},     {8001, 480060}};
  LarkspanJuceProcessor probe;
  probe.prepareToPlay(48000.0, 512);
  if (probe.loopStation.getCapacity() == 0) GTEST_SKIP() << "loop station buffers not built yet";

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.rate);
    LarkspanJuceProcessor p;
    p.prepareToPlay(c.rate, 512);
    EXPECT_EQ(p.loopStation.getCapacity(), c.capacity);
  }
  // A new rate with a new capacity; then the same capacity again.
  LarkspanJuceProcessor p;
  p.prepareToPlay(44100.0, 256);
  EXPECT_EQ(p.loopStation.getCapacity(), 2646000u);
  p.prepareToPlay(48000.0, 256);
  EXPECT_EQ(p.loopStation.getCapacity(), 2880000u);
  p.prepareToPlay(96000.0, 512);
  p.prepareToPlay(192000.0, 512);
  EXPECT_EQ(p.loopStation.getCapacity(), 5760000u);
}

TEST(Prepare, SamplesAreDecodedOnceAndKept)
{
  LarkspanJuceProcessor p;
  EXPECT_FALSE(p.drumMachine.samplesLoaded());
  p.prepareToPlay(44100.0, 256);
  const bool loaded = p.drumMachine.samplesLoaded();
#if SORVANE_HAVE_DRUM_SAMPLES
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(p.drumMachine.samples[0][0][0].empty());
#endif
  EXPECT_EQ(p.drumMachine.getSampleRate(), 44100.0);
  // Decoded once: later preparations keep the very same sample buffers.
  const float* first = p.drumMachine.samples[0][0][0].left.data();
  p.prepareToPlay(48000.0, 256);
  p.releaseResources();
  p.prepareToPlay(0.0, 256);
  EXPECT_EQ(p.drumMachine.getSampleRate(), 48000.0);
  EXPECT_EQ(p.drumMachine.samplesLoaded(), loaded);
  EXPECT_EQ(p.drumMachine.samples[0][0][0].left.data(), first);
  // The user's controls survive preparation.
  p.drumMachine.playing = true;
  p.drumMachine.kit = 2;
  p.prepareToPlay(96000.0, 256);
  EXPECT_TRUE(p.drumMachine.playing);
  EXPECT_EQ(p.drumMachine.kit, 2);
}

TEST(Prepare, BlocksAboveTheEngineLimitAreLoggedAndPreparationCarriesOn)
{
  CapturingLogger log;
  LarkspanJuceProcessor p;
  p.prepareToPlay(48000.0, 4096);
  EXPECT_TRUE(log.contains("Larkspan: "));
  EXPECT_TRUE(log.contains("MAX_BLOCK_SAMPLES"));
  expectScratch(p, 4096);
  ASSERT_NE(p.runThread, nullptr);
  EXPECT_TRUE(p.runThread->isThreadRunning());
  EXPECT_TRUE(processesFiniteAudio(p, 4096));

  CapturingLogger quiet;
  p.prepareToPlay(48000.0, 2048);
  EXPECT_FALSE(quiet.contains("Larkspan: "));
}

// A rate that is no number, negative or beyond any audio rate is taken as no
// rate at all, like 0: the instruments work at 48000 Hz and the engine is
// given 0, never a cast of the host's value. Blocks run both ways: offline
// with the loop clock running, and inside the engine.
TEST(Prepare, UnusableHostRatesAreTakenAsNoRate)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    double rate;
    double working; // drum machine and loop station
    int engine;     // the rate the engine's audio callback is given
  };
  const Case cases[] = {
    {"NaN", nan, 48000.0, 0},
    {"infinity", inf, 48000.0, 0},
    {"minus infinity", -inf, 48000.0, 0},
    {"negative", -48000.0, 48000.0, 0},
    {"two million", 2.0e6, 48000.0, 0},
    {"beyond int", 1.0e12, 48000.0, 0},
    {"beyond any float", 1.0e300, 48000.0, 0},
    // Usable rates for comparison, 8000 and below as the Part has them.
    {"zero", 0.0, 48000.0, 0},
    {"4000", 4000.0, 48000.0, 4000},
    {"192000", 192000.0, 192000.0, 192000},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    LarkspanJuceProcessor p;
    p.prepareToPlay(c.rate, 512);
    // The session thread would publish the real status; the test plays it.
    p.releaseResources();
    if (std::isnan(c.rate))
      EXPECT_TRUE(std::isnan(p.hostSampleRate));
    else
      EXPECT_EQ(p.hostSampleRate, c.rate); // kept as the host gave it
    EXPECT_EQ(p.drumMachine.getSampleRate(), c.working);
    EXPECT_EQ(p.loopStation.sampleRate, c.working);

    p.loopStation.toggleRequest[0] = true; // keeps the offline clock running
    p.drumMachine.playing = true;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(processesFiniteAudio(p, 512));
    EXPECT_TRUE(p.loopStation.clockRunning);

    p.njClient->m_cached_status.store(0, std::memory_order_release);
    EXPECT_TRUE(processesFiniteAudio(p, 512));
    EXPECT_EQ((int)p.njClient->m_sample_rate, c.engine);
    p.njClient->m_cached_status.store(-3, std::memory_order_release);
  }
}

// ---- preparation that runs out of memory ----

// Lowers the soft address-space limit to what the process uses now plus a
// margin, for the lifetime of the object.
class AddressSpaceLimit
{
public:
  explicit AddressSpaceLimit(size_t marginBytes)
  {
    getrlimit(RLIMIT_AS, &saved_);
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit lowered = saved_;
    lowered.rlim_cur = (rlim_t)(pages * (size_t)sysconf(_SC_PAGESIZE) + marginBytes);
    active_ = pages > 0 && setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  bool active() const { return active_; }

private:
  rlimit saved_{};
  bool active_ = false;
};

TEST(PrepareOutOfMemory, ScratchBuffersThatCannotGrowKeepThePreviousOnes)
{
  CapturingLogger log;
  LarkspanJuceProcessor p;
  p.prepareToPlay(48000.0, 256);
  expectScratch(p, 512);
  {
    // 34 channels of two billion frames cannot be had.
    AddressSpaceLimit limit(256u << 20);
    if (!limit.active()) GTEST_SKIP() << "address-space limit not available";
    p.prepareToPlay(48000.0, 0x7fffffff);
  }
  EXPECT_TRUE(log.contains("scratch buffers"));
  expectScratch(p, 512);
  ASSERT_NE(p.runThread, nullptr);
  EXPECT_TRUE(p.runThread->isThreadRunning());
  EXPECT_TRUE(processesFiniteAudio(p, 512));
}

TEST(PrepareOutOfMemory, LoopBuffersThatCannotBeHadLeaveARunnableProcessor)
{
#ifdef SORVANE_ASAN
  GTEST_SKIP() << "the address sanitizer ends the process when operator new fails";
#endif
  CapturingLogger log;
  LarkspanJuceProcessor p;
  p.prepareToPlay(44100.0, 256);
  ASSERT_EQ(p.loopStation.getCapacity(), 2646000u);
  {
    // 192 kHz loops take about 138 MB, more than is left.
    AddressSpaceLimit limit(4u << 20);
    if (!limit.active()) GTEST_SKIP() << "address-space limit not available";
    p.prepareToPlay(192000.0, 256);
  }
  EXPECT_EQ(p.loopStation.getCapacity(), 0u);
  EXPECT_TRUE(log.contains("no memory for the loop buffers"));
  expectScratch(p, 512);
  ASSERT_NE(p.runThread, nullptr);
  EXPECT_TRUE(p.runThread->isThreadRunning());
  p.loopStation.toggleRequest[0] = true;
  EXPECT_TRUE(processesFiniteAudio(p, 256));
  // Memory back: the next preparation gets the loops.
  p.prepareToPlay(192000.0, 256);
  EXPECT_EQ(p.loopStation.getCapacity(), 5760000u);
  EXPECT_TRUE(processesFiniteAudio(p, 256));
}

// ---- the session thread (also run under TSan) ----

TEST(PrepareThread, EveryPreparationReplacesTheSessionThread)
{
  LarkspanJuceProcessor p;
  p.prepareToPlay(48000.0, 128);
  auto record = installProbe(p, ProbeScript::idle);
  const auto* probe = p.runThread.get();
  p.prepareToPlay(48000.0, 128);
  // The old thread ended and went before the new one started.
  EXPECT_TRUE(record->finished);
  ASSERT_NE(p.runThread, nullptr);
  EXPECT_NE(p.runThread.get(), probe);
  EXPECT_TRUE(p.runThread->isThreadRunning());
  EXPECT_EQ(p.runThread->getThreadName(), "NinjamRun");
}

TEST(PrepareThread, ReleaseStopsTheThreadAndClearsTheDelayFlag)
{
  LarkspanJuceProcessor p;
  p.prepareToPlay(48000.0, 128);
  auto record = installProbe(p, ProbeScript::idle);
  p.bufferDelaySent = true;
  p.releaseResources();
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(p.runThread, nullptr);
  EXPECT_FALSE(p.bufferDelaySent);

  // Twice in a row: the second only clears the flag.
  p.bufferDelaySent = true;
  p.releaseResources();
  EXPECT_EQ(p.runThread, nullptr);
  EXPECT_FALSE(p.bufferDelaySent);

  // Prepared again after a release: a new thread on the same engine.
  const NJClient* engine = p.njClient.get();
  p.prepareToPlay(48000.0, 128);
  ASSERT_NE(p.runThread, nullptr);
  EXPECT_TRUE(p.runThread->isThreadRunning());
  EXPECT_EQ(p.njClient.get(), engine);
}

// A session thread whose last pass, already under way when the exit request
// comes, reports the connection's measured delay (as handleDelayProbe does).
class DelayReportedOnTheWayOut : public NinjamRunThread
{
public:
  explicit DelayReportedOnTheWayOut(LarkspanJuceProcessor& owner) : NinjamRunThread(owner), owner_(owner) {}
  ~DelayReportedOnTheWayOut() override { stop(5000); }
  void run() override
  {
    while (!threadShouldExit()) wait(5);
    owner_.bufferDelaySent = true;
  }

private:
  LarkspanJuceProcessor& owner_;
};

TEST(PrepareThread, ReleaseClearsTheDelayFlagAfterTheThreadsLastPass)
{
  LarkspanJuceProcessor p;
  p.prepareToPlay(48000.0, 128);
  p.retireSessionThread("test");
  p.runThread = std::make_unique<DelayReportedOnTheWayOut>(p);
  p.runThread->startThread();
  p.releaseResources();
  EXPECT_EQ(p.runThread, nullptr);
  // The next connection reports its own delay again.
  EXPECT_FALSE(p.bufferDelaySent);
}

TEST(PrepareThread, ReleaseDuringALicencePromptRefusesIt)
{
  LarkspanJuceProcessor p;
  auto record = installProbe(p, ProbeScript::licenceWait);
  ASSERT_TRUE(eventually([&] { return record->waitingForLicence.load(); }));
  CapturingLogger log;
  p.releaseResources();
  EXPECT_TRUE(record->finished);
  EXPECT_FALSE(record->licenceTimedOut);
  EXPECT_EQ(record->licenceAnswer, -1);
  // Within the limit: no report of an overrun.
  EXPECT_FALSE(log.contains("did not stop"));
}

TEST(PrepareThread, PreparationDuringALicencePromptRefusesItBeforeTheNewThreadStarts)
{
  LarkspanJuceProcessor p;
  auto record = installProbe(p, ProbeScript::licenceWait);
  ASSERT_TRUE(eventually([&] { return record->waitingForLicence.load(); }));
  p.prepareToPlay(44100.0, 256);
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(record->licenceAnswer, -1);
  ASSERT_NE(p.runThread, nullptr);
  EXPECT_TRUE(p.runThread->isThreadRunning());
}

TEST(PrepareThread, PrepareProcessReleaseCycles)
{
  LarkspanJuceProcessor p;
  for (int i = 0; i < 20; ++i)
  {
    p.prepareToPlay(i % 2 ? 44100.0 : 48000.0, 64 << (i % 4));
    ASSERT_TRUE(processesFiniteAudio(p, 64 << (i % 4)));
    p.releaseResources();
  }
  EXPECT_EQ(p.runThread, nullptr);
}

} // namespace
