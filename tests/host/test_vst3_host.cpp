// The built VST3 bundle as a DAW sees it: loaded through JUCE's VST3
// hosting without a display, its identity, buses, parameters, state and
// offline audio, and twenty load-to-unload cycles.

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <pluginterfaces/base/ipluginbase.h>

namespace
{

// Loads the built bundle as a host does and checks what comes back through JUCE's hosting classes.
// The global environment keeps JUCE initialised around all tests, and the HostedPlugin fixture
// scans the bundle anew for each test. A test then takes an instance from load() and, where audio
// matters, prepares it, runs renderFinite and releases it. Identity also goes past JUCE to the
// module's own factory, which works only while an instance keeps the module loaded. The parameter
// test compares the live list, position by position, with the table from expectedParameters.
class JuceEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
  // GoogleTest owns the environment object and deletes it late, so JUCE is shut down here and not
  // left to the destructor.
  void TearDown() override { juce_.reset(); }

private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
};

::testing::Environment* const kJuceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

const juce::String kBundle = SORVANE_VST3_BUNDLE;

class HostedPlugin : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(juce::File(kBundle).isDirectory()) << kBundle;
    format.findAllTypesForFile(types, kBundle);
    // A fatal failure in SetUp keeps the test body from running, so the tests use types[0] without
    // checking.
    ASSERT_EQ(types.size(), 1);
  }

  // ASSERT cannot be used in a function that returns a value, so a failed load is only recorded
  // and null is returned: callers must check before use. The caller owns the instance.
  std::unique_ptr<juce::AudioPluginInstance> load(double rate = 48000.0, int block = 512)
  {
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], rate, block, error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
  }

  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> types;
};

TEST_F(HostedPlugin, Identity)
{
  const auto& d = *types[0];
  EXPECT_EQ(d.name, "Sorvane");
  EXPECT_EQ(d.manufacturerName, "Sorvane");
  EXPECT_EQ(d.category, "Fx|Network");
  EXPECT_EQ(d.version, "1.0.0");
  EXPECT_EQ(d.pluginFormatName, "VST3");
  EXPECT_FALSE(d.isInstrument);
  EXPECT_EQ(d.numInputChannels, 2);
  EXPECT_EQ(d.numOutputChannels, 2);

  auto instance = load();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->getName(), "Sorvane");
  EXPECT_TRUE(instance->acceptsMidi());
  EXPECT_TRUE(instance->producesMidi());

  // The class identifiers carry the manufacturer and plug-in codes.
  void* module = dlopen((kBundle + "/Contents/x86_64-linux/Sorvane.so").toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only to a library already in the process, which the live instance
  // ensures. The handle still counts as a reference, given back by dlclose at the end.
  ASSERT_NE(module, nullptr);
  using GetFactory = Steinberg::IPluginFactory* (*)();
  auto getFactory = reinterpret_cast<GetFactory>(dlsym(module, "GetPluginFactory"));
  ASSERT_NE(getFactory, nullptr);
  auto* factory = getFactory();
  ASSERT_NE(factory, nullptr);
  const int classes = factory->countClasses();
  EXPECT_EQ(classes, 2); // the effect and its controller
  for (int i = 0; i < classes; ++i)
  {
    Steinberg::PClassInfo info;
    ASSERT_EQ(factory->getClassInfo(i, &info), Steinberg::kResultOk);
    const char* cid = reinterpret_cast<const char*>(info.cid);
    // An identifier is 16 raw bytes without a terminator, hence memcmp. Bytes 8 to 11 and 12 to 15
    // are compared; the first eight are left open.
    EXPECT_TRUE(std::memcmp(cid + 8, "Srvn", 4) == 0 && std::memcmp(cid + 12, "SvV3", 4) == 0) << info.name;
  }
  // Release comes before dlclose because the factory's code lives in the module.
  factory->release();
  dlclose(module);
}

TEST_F(HostedPlugin, BusLayouts)
{
  auto instance = load();
  ASSERT_NE(instance, nullptr);
  using Set = juce::AudioChannelSet;
  struct Case
  {
    const char* name;
    Set input, output;
    bool accepted;
  };
  const Case cases[] = {
    {"stereo in, stereo out", Set::stereo(), Set::stereo(), true},
    {"mono in", Set::mono(), Set::stereo(), true},
    {"disabled in", Set::disabled(), Set::stereo(), true},
    {"mono out", Set::stereo(), Set::mono(), false},
    {"5.1 in", Set::create5point1(), Set::stereo(), false},
    {"quad out", Set::stereo(), Set::quadraphonic(), false},
    // A VST3 host switches a bus off without asking the plug-in, so the
    // refusal of a disabled output shows only to the processor itself.
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // One entry for each direction, matching the single input and output bus checked after the
    // loop.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(c.input);
    layout.outputBuses.add(c.output);
    EXPECT_EQ(instance->checkBusesLayoutSupported(layout), c.accepted);
  }
  EXPECT_EQ(instance->getBusCount(true), 1);
  EXPECT_EQ(instance->getBusCount(false), 1);
}

// What the host shows of each parameter: name, value texts at both ends of
// the range, the texts either side of half a 0.01 step above the middle
// (the plug-in snaps to its step; continuous parameters show no step count
// through VST3), the step count and the default.
struct ParamExpectation
{
  juce::String name;
  juce::String lowText, highText;
  juce::String belowHalfStep, aboveHalfStep;
  int steps;
  float normalisedDefault;
};

std::vector<ParamExpectation> expectedParameters()
{
  // JUCE reports this default count for a parameter without discrete steps.
  const int continuous = juce::AudioProcessor::getDefaultNumParameterSteps();
  // The range is 0 to 2, so 0.502 is 1.004 and shows as 1.00, while 0.504 is 1.008 and shows as
  // 1.01. The default 0.5 is 1.00.
  const ParamExpectation volume{"", "0.00", "2.00", "1.00", "1.01", continuous, 0.5f};
  // The range is -1 to 1: 0.502 gives 0.004, shown as 0.00, and 0.504 gives 0.008, shown as 0.01.
  const ParamExpectation pan{"", "-1.00", "1.00", "0.00", "0.01", continuous, 0.5f};
  // Both probe values lie above one half, so a switch reads On for each.
  const ParamExpectation toggle{"", "Off", "On", "On", "On", 2, 0.0f};
  // The template is taken by value, so naming one entry leaves volume, pan and toggle unchanged
  // for the next.
  auto named = [](ParamExpectation e, const juce::String& name) {
    e.name = name;
    return e;
  };
  std::vector<ParamExpectation> out;
  out.push_back(named(volume, "Master Volume"));
  out.push_back(named(toggle, "Master Mute"));
  auto metro = named(volume, "Metronome Volume");
  // A quarter of the 0 to 2 range, so the metronome starts at 0.50 where the other volumes start
  // at 1.00.
  metro.normalisedDefault = 0.25f;
  out.push_back(metro);
  out.push_back(named(toggle, "Metronome Mute"));
  for (int n = 1; n <= 4; ++n)
  {
    const juce::String ch = "Local Ch" + juce::String(n);
    out.push_back(named(volume, ch + " Volume"));
    out.push_back(named(pan, ch + " Pan"));
    out.push_back(named(toggle, ch + " Mute"));
  }
  for (int m = 1; m <= 16; ++m)
  {
    const juce::String slot = "Remote " + juce::String(m);
    out.push_back(named(volume, slot + " Volume"));
    out.push_back(named(pan, slot + " Pan"));
    out.push_back(named(toggle, slot + " Mute"));
    out.push_back(named(toggle, slot + " Solo"));
  }
  // These stand apart from their channels: 4 + 4 * 3 + 16 * 4 = 80 entries come first, so the
  // solos take indices 80 to 83 and Metronome Pan 84. An entry inserted earlier would shift every
  // later position.
  for (int n = 1; n <= 4; ++n)
    out.push_back(named(toggle, "Local Ch" + juce::String(n) + " Solo"));
  out.push_back(named(pan, "Metronome Pan"));
  return out;
}

TEST_F(HostedPlugin, EightyFiveParametersInHostOrder)
{
  auto instance = load();
  ASSERT_NE(instance, nullptr);
  const auto& params = instance->getParameters();
  const auto expected = expectedParameters();
  ASSERT_EQ(expected.size(), 85u);
  // After ours the framework's wrapper adds its bypass switch and, for a
  // plug-in that takes MIDI, hidden controller parameters nobody automates.
  ASSERT_GE(params.size(), 86);
  EXPECT_EQ(params[85], instance->getBypassParameter());
  int automatable = 0;
  for (auto* p : params)
    automatable += p->isAutomatable() ? 1 : 0;
  // The 85 parameters above plus the bypass. The size check allows for hidden ones, so this is
  // what fails if one of them becomes automatable.
  EXPECT_EQ(automatable, 86);
  for (int i = 0; i < 85; ++i)
  {
    const auto& e = expected[(size_t)i];
    auto* p = params[i];
    // The trace counts from 1, so a failure at "position 53" is params[52].
    SCOPED_TRACE("position " + std::to_string(i + 1));
    EXPECT_EQ(p->getName(100), e.name);
    EXPECT_EQ(p->getText(0.0f, 100), e.lowText);
    EXPECT_EQ(p->getText(1.0f, 100), e.highText);
    EXPECT_EQ(p->getText(0.502f, 100), e.belowHalfStep);
    EXPECT_EQ(p->getText(0.504f, 100), e.aboveHalfStep);
    EXPECT_EQ(p->getNumSteps(), e.steps);
    EXPECT_NEAR(p->getDefaultValue(), e.normalisedDefault, 1e-6f);
    EXPECT_NEAR(p->getValue(), e.normalisedDefault, 1e-6f);
    EXPECT_TRUE(p->isAutomatable());
  }
  // The positions other tools count on.
  EXPECT_EQ(params[52]->getName(100), "Remote 10 Volume");
  // Remote slots take four entries each from index 16: slot 10 starts at 16 + 9 * 4 = 52, and slot
  // 16 at 76, with its Solo at 79.
  EXPECT_EQ(params[79]->getName(100), "Remote 16 Solo");
  EXPECT_EQ(params[84]->getName(100), "Metronome Pan");
}

TEST_F(HostedPlugin, StateRoundTripThroughTheHost)
{
  // Kept outside the inner block so that the instance that wrote it is gone before the second is
  // made; the values can travel only through this data.
  juce::MemoryBlock state;
  {
    auto instance = load();
    ASSERT_NE(instance, nullptr);
    auto& params = instance->getParameters();
    params[0]->setValueNotifyingHost(0.75f);  // Master Volume 1.5
    params[84]->setValueNotifyingHost(0.25f); // Metronome Pan -0.5
    // Differs from the default 0.5, so the check after restoring can tell a reset slot from a kept
    // one.
    params[52]->setValueNotifyingHost(0.1f);  // Remote 10 Volume
    params[81]->setValueNotifyingHost(1.0f);  // Local Ch2 Solo
    instance->getStateInformation(state);
  }
  ASSERT_GT(state.getSize(), 0u);

  auto instance = load();
  ASSERT_NE(instance, nullptr);
  instance->setStateInformation(state.getData(), (int)state.getSize());
  auto& params = instance->getParameters();
  // The tolerance absorbs float conversion but stays far below one 0.01 step of the volume, which
  // is 0.005 here.
  EXPECT_NEAR(params[0]->getValue(), 0.75f, 1e-4f);
  EXPECT_NEAR(params[84]->getValue(), 0.25f, 1e-4f);
  EXPECT_NEAR(params[81]->getValue(), 1.0f, 1e-4f);
  // Remote slots are handed out afresh: back at the default.
  EXPECT_NEAR(params[52]->getValue(), 0.5f, 1e-4f);

  // A damaged block from the project changes nothing and the plug-in lives.
  juce::MemoryBlock junk(4096);
  // A fixed pattern keeps a failure repeatable. The cast keeps the low byte: i = 7 gives 270,
  // stored as 14.
  for (size_t i = 0; i < junk.getSize(); ++i)
    junk[i] = (char)(i * 37 + 11);
  instance->setStateInformation(junk.getData(), (int)junk.getSize());
  // 0.75 is the restored value and not the default, so a reset to defaults would be noticed as
  // well.
  EXPECT_NEAR(params[0]->getValue(), 0.75f, 1e-4f);
}

// Feeds a sine of amplitude 0.5 to both channels and returns false at the first output sample that
// is NaN or infinite. Silence passes too. The instance must already be prepared for this block
// size.
bool renderFinite(juce::AudioPluginInstance& instance, int block, int blocks)
{
  juce::AudioBuffer<float> buffer(2, block);
  juce::MidiBuffer midi;
  for (int b = 0; b < blocks; ++b)
  {
    // Refilled every time because processBlock writes its output over the input. b * block + i
    // runs on across blocks, so the sine has no jump at their borders.
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < block; ++i)
        buffer.setSample(ch, i, 0.5f * std::sin(0.03f * (float)(b * block + i)));
    // MIDI output comes back in the same buffer and would otherwise be fed in again with the next
    // block.
    midi.clear();
    instance.processBlock(buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < block; ++i)
        if (!std::isfinite(buffer.getSample(ch, i))) return false;
  }
  return true;
}

TEST_F(HostedPlugin, OfflineAudioIsFinite)
{
  auto instance = load(44100.0, 256);
  ASSERT_NE(instance, nullptr);
  // A VST3 plug-in learns of offline processing in its setup, so this has to come before
  // prepareToPlay.
  instance->setNonRealtime(true);
  instance->enableAllBuses();
  instance->prepareToPlay(44100.0, 256);
  // 200 blocks of 256 are 51200 samples, a little over a second at 44100 Hz.
  EXPECT_TRUE(renderFinite(*instance, 256, 200));
  instance->releaseResources();
}

TEST_F(HostedPlugin, TwentyLoadPrepareProcessReleaseUnloadCycles)
{
  for (int cycle = 0; cycle < 20; ++cycle)
  {
    SCOPED_TRACE(cycle);
    // Gives 64, 128, 256, 512 and then starts over, so each size is used in five of the twenty
    // cycles.
    const int block = 64 << (cycle % 4);
    auto instance = load(48000.0, block);
    ASSERT_NE(instance, nullptr);
    instance->setNonRealtime(true);
    instance->prepareToPlay(48000.0, block);
    ASSERT_TRUE(renderFinite(*instance, block, 8));
    instance->releaseResources();
    // The instance is gone before the next load, so cycles do not overlap.
    instance.reset();
  }
}

} // namespace
