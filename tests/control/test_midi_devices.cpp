// The mapper's MIDI devices through the fake layer (found by identifier or
// name, failing, replaced while a device delivers, feedback sharing the echo
// record with the host's), and through the system's sequencer when there is one.

#include <atomic>
#include <thread>

#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;
constexpr auto CC = MidiMsgType::CC;

struct OpenCase
{
  const char* name;
  std::function<void(MidiRig&)> run;
  bool inputOpen;
  const char* savedId;
  bool error;
};

TEST(MidiDevices, OpeningAsATable)
{
  auto withPads = [](MidiRig& r) {
    r.devices->addInput("Pad", "in-1");
    r.devices->addInput("Pad", "in-2"); // the same name twice: the first is taken
    r.devices->addInput("Keys", "in-3");
    r.devices->addOutput("Pad", "out-1");
  };
  const OpenCase cases[] = {
    {"by identifier", [&](MidiRig& r) { withPads(r); EXPECT_TRUE(r.mapper().openMidiInput("in-3")); }, true, "in-3",
     false},
    {"by name, keeping the identifier",
     [&](MidiRig& r) { withPads(r); EXPECT_TRUE(r.mapper().openMidiInput("Pad")); }, true, "in-1", false},
    {"an identifier before a name", [&](MidiRig& r) {
       withPads(r);
       r.devices->addInput("in-3", "in-4");
       EXPECT_TRUE(r.mapper().openMidiInput("in-3"));
     }, true, "in-3", false},
    {"no devices at all", [](MidiRig& r) { EXPECT_FALSE(r.mapper().openMidiInput("in-1")); }, false, "in-1", true},
    {"listed but refusing to open",
     [&](MidiRig& r) {
       withPads(r);
       r.devices->fail("in-3");
       EXPECT_FALSE(r.mapper().openMidiInput("in-3"));
     },
     false, "in-3", true},
    {"a failed open closes the device open before",
     [&](MidiRig& r) {
       withPads(r);
       r.mapper().openMidiInput("in-1");
       r.mapper().openMidiInput("nothing");
       EXPECT_FALSE(r.devices->isOpen("in-1"));
     },
     false, "nothing", true},
    {"an output opened after a failed input clears the shared error",
     [&](MidiRig& r) {
       withPads(r);
       r.mapper().openMidiInput("nothing");
       EXPECT_TRUE(r.mapper().openMidiOutput("Pad"));
       EXPECT_EQ(r.mapper().getDeviceIds().second, "out-1");
     },
     false, "nothing", false},
    {"closing forgets the device and the error",
     [&](MidiRig& r) {
       withPads(r);
       r.mapper().openMidiInput("in-2");
       r.mapper().openMidiOutput("gone");
       r.mapper().closeMidiInput();
       EXPECT_FALSE(r.devices->isOpen("in-2"));
     },
     false, "", false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    MidiRig rig;
    c.run(rig);
    EXPECT_EQ(rig.mapper().isInputOpen(), c.inputOpen);
    EXPECT_EQ(rig.mapper().getDeviceIds().first, c.savedId);
    EXPECT_EQ(rig.mapper().hasDeviceError(), c.error);
  }
}

TEST(MidiDevices, AnOpenInputDrivesItsMapping)
{
  MidiRig rig;
  rig.devices->addInput("Pad", "in-1");
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  ASSERT_TRUE(rig.mapper().openMidiInput("in-1"));
  ASSERT_TRUE(rig.devices->deliver("in-1", cc(1, 7, 127)));
  ASSERT_TRUE(WaitUntil([&] { return rig.devices->delivered("in-1") == 1; }, 20000));
  rig.block();
  EXPECT_FLOAT_EQ(rig.value("masterVol"), 1.0f);
  // Raw bytes from the device are judged like the host's.
  ASSERT_TRUE(rig.devices->deliver("in-1", {0x07, 0x10}));
  ASSERT_TRUE(WaitUntil([&] { return rig.devices->delivered("in-1") == 2; }, 20000));
  EXPECT_EQ(rig.mapper().badMessages.load(), 1u);
}

// Feedback to the device and to the host share one record: a change goes
// out once, through whichever pass meets it first, and the echo hold of an
// incoming message lasts two passes of either kind.
TEST(MidiDevices, DeviceFeedbackSharesTheEchoWithTheHost)
{
  MidiRig rig;
  rig.devices->addOutput("Pad", "out-1");
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  rig.block(); // the host learns the value first
  ASSERT_TRUE(rig.mapper().openMidiOutput("out-1"));
  rig.tick();
  EXPECT_TRUE(rig.devices->sentMessages().empty()) << "already sent to the host";

  rig.setValue("masterVol", 1.0f);
  rig.tick(); // the device pass meets it first
  ASSERT_EQ(rig.devices->sentMessages().size(), 1u);
  EXPECT_EQ(rig.devices->sentMessages()[0].bytes, cc(1, 7, 127));
  EXPECT_TRUE(eventsOf(rig.block()).empty());

  // An incoming message: block pass, device pass, then the host gets it.
  rig.devices->clearSent();
  EXPECT_EQ(eventsOf(rig.block({cc(1, 7, 50)})).size(), 1u); // only the host's own
  rig.tick();
  EXPECT_TRUE(rig.devices->sentMessages().empty());
  EXPECT_EQ(eventsOf(rig.block()), (std::vector<Bytes>{cc(1, 7, 50)}));
  rig.tick();
  EXPECT_TRUE(rig.devices->sentMessages().empty());

  // A note mapping feeds a note-on with the velocity itself (not scaled 0..1).
  rig.mapper().addMapping("metroMute", 60, 10, MidiMsgType::Note);
  rig.setValue("metroMute", 1.0f);
  rig.tick();
  ASSERT_EQ(rig.devices->sentMessages().size(), 1u);
  EXPECT_EQ(rig.devices->sentMessages()[0].bytes, noteOn(10, 60, 127));
}

TEST(MidiDevices, WithNoOutputOnlyTheBlockStepLowersTheEcho)
{
  MidiRig rig;
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  rig.block();
  rig.block({cc(1, 7, 50)});
  rig.tick();
  rig.tick();
  EXPECT_TRUE(eventsOf(rig.block()).empty());
  EXPECT_EQ(eventsOf(rig.block()), (std::vector<Bytes>{cc(1, 7, 50)}));
}

// The input replaced again and again while both devices keep delivering and
// an audio thread takes their messages: one producer at a time on the ring
// (the sanitizers watch), no record damaged, only the last device open.
TEST(MidiDevicesThread, ReplacedWhileFeeding)
{
  MidiRig rig;
  rig.devices->addInput("A", "in-a");
  rig.devices->addInput("B", "in-b");
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; !stop.load(); ++i)
    {
      rig.devices->deliver(i % 2 ? "in-a" : "in-b", cc(1, 7, i % 128));
      std::this_thread::yield();
    }
  });
  std::thread audio([&] {
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    while (!stop.load())
    {
      midi.clear();
      rig.p().processBlock(buffer, midi);
    }
  });
  for (int round = 0; round < 200; ++round)
    ASSERT_TRUE(rig.mapper().openMidiInput(round % 2 ? "in-a" : "in-b"));
  stop = true;
  feeder.join();
  audio.join();
  EXPECT_TRUE(rig.devices->isOpen("in-a"));
  EXPECT_FALSE(rig.devices->isOpen("in-b"));
  EXPECT_EQ(rig.mapper().badMessages.load(), 0u);
}

// A loop through the system's sequencer with ports of our own.
TEST(MidiDevices, LoopThroughVirtualPortsOfTheSequencer)
{
  // Asked first: without a sequencer the framework's failed port creation leaks.
  if (!juce::File("/dev/snd/seq").exists())
    GTEST_SKIP() << "no MIDI sequencer on this machine (ALSA's /dev/snd/seq is missing)";
  auto loopOut = juce::MidiOutput::createNewDevice("Sorvane test loop");
  ASSERT_NE(loopOut, nullptr);

  MidiRig rig;
  rig.mapper().setDeviceLayer(sorvane::makeSystemMidiDevices());
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  ASSERT_TRUE(rig.mapper().openMidiInput("Sorvane test loop"));
  loopOut->sendMessageNow(juce::MidiMessage::controllerEvent(1, 7, 127));
  ASSERT_TRUE(WaitUntil([&] {
    rig.block();
    return rig.value("masterVol") == 1.0f;
  }, 20000));

  struct Collector : juce::MidiInputCallback
  {
    std::atomic<int> last{-1};
    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& m) override
    {
      if (m.isController()) last = m.getControllerValue();
    }
  } collector;
  auto loopIn = juce::MidiInput::createNewDevice("Sorvane test feedback", &collector);
  ASSERT_NE(loopIn, nullptr);
  loopIn->start();
  ASSERT_TRUE(rig.mapper().openMidiOutput("Sorvane test feedback"));
  rig.setValue("masterVol", 0.0f);
  ASSERT_TRUE(WaitUntil([&] {
    rig.tick();
    return collector.last.load() == 0;
  }, 20000));
  rig.mapper().closeMidiOutput();
  loopIn->stop();
}

} // namespace
