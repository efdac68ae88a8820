// The block step must be real-time safe: with 85 mappings, 32 mapped
// controllers in every host block, a device delivering from its own thread,
// tables republished and learns armed and claimed meanwhile, processBlock
// allocates and frees nothing and takes no lock but those the framework
// takes inside setValueNotifyingHost (the parameter's listener lock and the
// parameter tree's), once per applied message, as host automation does.
// This executable counts every allocation, free and mutex lock made on the
// audio thread.

#include <atomic>
#include <thread>

#include "tests/control/midi_test_util.h"

#include "support/rt_counting.h"

namespace
{
using namespace sorvane_test;

const char* const kFamilies[] = {"localVol_", "localPan_", "localMute_", "localSolo_"};
const char* const kRemote[] = {"remoteVol_", "remotePan_", "remoteMute_", "remoteSolo_"};

// Every parameter on its own controller of channel 1, 0..84.
std::vector<MidiMapper::MappingInfo> everyParameter()
{
  std::vector<juce::String> ids = {"masterVol", "masterMute", "metroVol", "metroPan", "metroMute"};
  for (int c = 0; c < 4; ++c)
    for (const char* f : kFamilies) ids.push_back(f + juce::String(c));
  for (int s = 0; s < 16; ++s)
    for (const char* f : kRemote) ids.push_back(f + juce::String(s));
  std::vector<MidiMapper::MappingInfo> list;
  for (size_t i = 0; i < ids.size(); ++i)
    list.push_back({ids[i], (int)i, 1, MidiMsgType::CC});
  return list;
}

TEST(MidiRealtimeThread, BlockStepAllocatesNothingAndLocksOnlyInsideParameterChanges)
{
  MidiRig rig(true);
  auto& mapper = rig.mapper();
  const auto all = everyParameter();
  ASSERT_EQ(all.size(), 85u);
  mapper.restoreMappings(all);
  rig.devices->addInput("Pad", "in-1");
  ASSERT_TRUE(mapper.openMidiInput("in-1"));

  constexpr int kBlocks = 3000;
  constexpr int kWarm = 200;
  constexpr int kPerBlock = 32;
  std::atomic<bool> done{false};
  std::atomic<long> allocs{0}, frees{0}, locks{0}, locksPerSet{0};

  // Counts the parameter changes the block step makes (the applied messages).
  struct Applied : juce::AudioProcessorParameter::Listener
  {
    std::atomic<long> count{0};
    void parameterValueChanged(int, float) override
    {
      if (t_watched) count.fetch_add(1, std::memory_order_relaxed);
    }
    void parameterGestureChanged(int, bool) override {}
  } applied;
  for (auto* param : rig.p().getParameters()) param->addListener(&applied);

  std::thread device([&] {
    for (int i = 0; !done.load(); ++i)
    {
      rig.devices->deliver("in-1", cc(1, i % 85, 1 + i % 126));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize(64 * 1024); // the host's buffer keeps its size from block to block
    long a0 = 0, f0 = 0, l0 = 0;
    // What one parameter change costs in the framework itself, as measured
    // here: the allowance per applied message.
    {
      auto& param = rig.param("metroPan");
      const long before = g_locks.load();
      t_watched = true;
      param.setValueNotifyingHost(0.25f);
      t_watched = false;
      locksPerSet = g_locks.load() - before;
    }
    for (int k = 0; k < kBlocks; ++k)
    {
      midi.clear();
      for (int i = 0; i < kPerBlock; ++i)
      {
        const auto e = cc(1, (k * 7 + i) % 85, 1 + (k + i) % 126); // values above 0: switches toggle
        midi.addEvent(e.data(), 3, i * 16);
      }
      buffer.clear();
      if (k == kWarm)
      {
        a0 = g_allocs.load();
        f0 = g_frees.load();
        l0 = g_locks.load();
      }
      t_watched = k >= kWarm;
      rig.p().processBlock(buffer, midi);
      t_watched = false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    allocs = g_allocs.load() - a0;
    frees = g_frees.load() - f0;
    locks = g_locks.load() - l0;
    done = true;
  });

  // The message thread meanwhile: republishes the tables, arms learns whose
  // callbacks map again, and runs the mapper's timer (which frees retired
  // tables and answers the learns).
  int learnsAnswered = 0;
  for (int round = 0; !done.load(); ++round)
  {
    if (round % 3 == 0) mapper.restoreMappings(all);
    if (round % 5 == 0)
      rig.learn().startLearning("metroVol", [&](int n, int c, MidiMsgType t) {
        ++learnsAnswered;
        mapper.addMapping("metroVol", n, c, t);
      });
    mapper.addMapping("masterVol", round % 2 ? 0 : 100, 1, MidiMsgType::CC);
    mapper.timerCallback();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  audio.join();
  device.join();
  mapper.timerCallback();
  const uint64_t delivered = rig.devices->delivered("in-1");
  for (auto* param : rig.p().getParameters()) param->removeListener(&applied);

  EXPECT_EQ(allocs.load(), 0) << "allocations on the audio thread";
  EXPECT_EQ(frees.load(), 0) << "frees on the audio thread";
#ifdef RT_COUNTS_LOCKS
  EXPECT_GE(locksPerSet.load(), 1);
  EXPECT_LE(locksPerSet.load(), 2) << "the parameter's and the parameter tree's listener locks";
  EXPECT_GT(applied.count.load(), (long)(kBlocks - kWarm) * kPerBlock / 2) << "messages were applied";
  EXPECT_LE(locks.load(), locksPerSet.load() * applied.count.load())
    << "no lock beyond the framework's, once per applied message";
#endif
  EXPECT_GT(learnsAnswered, 0);
  EXPECT_GT(delivered, 0u);
}

} // namespace
