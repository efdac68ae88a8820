// The mapper's block step through the processor's processBlock: mapped
// messages applied, learns completed, feedback with its echo hold, bad MIDI
// from raw bytes, and the host's MIDI passing through untouched.

#include <functional>
#include <limits>

#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;

constexpr auto CC = MidiMsgType::CC;
constexpr auto Note = MidiMsgType::Note;

// Spells events out for failure messages, one bracket per event with two hex digits per byte:
// cc(1, 7, 100) shows as [b0 07 64 ].
std::string show(const std::vector<Bytes>& events)
{
  std::string s;
  for (const auto& e : events)
  {
    s += "[";
    for (auto b : e) s += juce::String::toHexString((int)b).paddedLeft('0', 2).toStdString() + " ";
    s += "]";
  }
  return s;
}

// Variadic because the wanted list is braced and holds commas, which the preprocessor would
// otherwise split into separate arguments. The actual argument usually runs a block, so it is
// evaluated exactly once; a second evaluation would advance the mapper by another pass.
#define EXPECT_EVENTS(actual, ...)                                                                                   \
  do                                                                                                                 \
  {                                                                                                                  \
    const std::vector<Bytes> want_ = __VA_ARGS__;                                                                    \
    const auto got_ = eventsOf(actual);                                                                              \
    EXPECT_EQ(got_, want_) << "got " << show(got_) << " want " << show(want_);                                      \
  } while (false)

// Every row gets its own rig, so mappings, values and feedback memory never carry over from one
// row to the next. Within a row each block is one pass of the mapper, so the number and order of
// block calls is part of what is tested. masterVol starts at 0.5 normalised, which many rows use
// as the sign that nothing was applied.
TEST(MidiBlockStep, CasesThroughProcessBlock)
{
  const RigCase cases[] = {
    {"a controller sets a volume to value / 127",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       r.block({cc(1, 7, 127)});
       EXPECT_FLOAT_EQ(r.value("masterVol"), 1.0f);
       r.block({cc(1, 7, 0)});
       EXPECT_FLOAT_EQ(r.value("masterVol"), 0.0f);
       r.block({cc(2, 7, 127)}); // another channel is another key
       EXPECT_FLOAT_EQ(r.value("masterVol"), 0.0f);
     }},
    {"a button sending 127 then 0 toggles a mute once per press",
     [](MidiRig& r) {
       r.mapper().addMapping("masterMute", 20, 1, CC);
       // Press and release arrive in one block. The 127 flips the mute on and the 0 must leave it
       // alone; if the 0 toggled too, the value would be back at 0 here.
       r.block({cc(1, 20, 127), cc(1, 20, 0)});
       EXPECT_EQ(r.value("masterMute"), 1.0f);
       r.block({cc(1, 20, 127)});
       r.block({cc(1, 20, 0)});
       EXPECT_EQ(r.value("masterMute"), 0.0f);
     }},
    {"a note sets velocity / 127 on the note-on and 0 on the note-off",
     [](MidiRig& r) {
       r.mapper().addMapping("metroVol", 60, 10, Note);
       r.block({noteOn(10, 60, 100)});
       // 100 / 127 is about 0.787. One MIDI step is about 0.0079, so the tolerance of 0.005 still
       // tells neighbouring velocities apart.
       EXPECT_NEAR(r.value("metroVol"), 100.0f / 127.0f, 0.005f);
       r.block({noteOff(10, 60)});
       EXPECT_FLOAT_EQ(r.value("metroVol"), 0.0f);
       // A note-on at velocity 0 is a release by MIDI convention. Both events sit at sample 0, so
       // the result also depends on them being applied in the order they were added.
       r.block({noteOn(10, 60, 127), noteOn(10, 60, 0)});
       EXPECT_FLOAT_EQ(r.value("metroVol"), 0.0f);
     }},
    {"a learn ignores note-offs and is completed by a controller at 0, its callback run by the timer",
     [](MidiRig& r) {
       LearnRecord l;
       r.learn().startLearning("metroVol", l.callback());
       // Both spellings of a release are tried, so letting go of a key that was held when the
       // learn was armed cannot bind it.
       r.block({noteOff(1, 5), noteOn(1, 5, 0)});
       EXPECT_TRUE(r.learn().learnState().armed);
       // The first usable message wins, even with value 0: controller 11 on channel 2 is claimed,
       // and controller 12 later in the same block must not replace it.
       r.block({cc(2, 11, 0), cc(3, 12, 64)});
       EXPECT_FALSE(r.learn().learnState().armed);
       EXPECT_EQ(l.calls, 0) << "never on the audio thread";
       r.tick();
       EXPECT_EQ(l.calls, 1);
       EXPECT_EQ(l.number, 11);
       EXPECT_EQ(l.channel, 2);
       EXPECT_EQ(l.type, CC);
       EXPECT_TRUE(l.onMessageThread);
       // A further tick finds nothing to deliver, so one learn gives exactly one call.
       r.tick();
       EXPECT_EQ(l.calls, 1);
     }},
    {"the message that completes a learn leaves the parameter its key is mapped to",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       LearnRecord l;
       r.learn().startLearning("metroVol", l.callback());
       // The learn takes this message for itself. Applied as well, it would move masterVol from
       // 0.5 to about 0.787.
       r.block({cc(1, 7, 100)});
       EXPECT_FLOAT_EQ(r.value("masterVol"), 0.5f);
       r.block({cc(1, 7, 100)}); // the next one is applied
       EXPECT_NEAR(r.value("masterVol"), 100.0f / 127.0f, 0.005f);
       r.tick();
       EXPECT_EQ(l.number, 7);
     }},
    {"a learn claimed but not yet delivered runs before the next learn arms",
     [](MidiRig& r) {
       LearnRecord first, second;
       r.learn().startLearning("metroVol", first.callback());
       r.block({noteOn(4, 40, 90)});
       // No tick has run since the block claimed the note, so arming the second learn has to
       // deliver the first result itself, or that result could be lost.
       r.learn().startLearning("masterVol", second.callback());
       EXPECT_EQ(first.calls, 1);
       EXPECT_EQ(first.type, Note);
       EXPECT_EQ(first.channel, 4);
       EXPECT_TRUE(r.learn().learnState().armed);
       EXPECT_EQ(r.learn().learnState().paramId, "masterVol");
       EXPECT_EQ(second.calls, 0);
     }},
    {"a newly mapped parameter at 0 is not fed back; one at 1.0 sends 127 in the next block",
     [](MidiRig& r) {
       r.mapper().addMapping("masterMute", 1, 1, CC);
       EXPECT_EVENTS(r.block(), {});
       r.setValue("metroVol", 1.0f);
       // The value was set before the mapping existed, so the 127 sent next comes from mapping the
       // parameter and not from a later change. The block after it is silent because the value has
       // already been sent.
       r.mapper().addMapping("metroVol", 2, 1, CC);
       EXPECT_EVENTS(r.block(), {cc(1, 2, 127)});
       EXPECT_EVENTS(r.block(), {});
     }},
    {"a switch feeds back 127 or 0; a note mapping sends 0 as a note-on at velocity 0",
     [](MidiRig& r) {
       r.mapper().addMapping("metroMute", 60, 10, Note);
       r.setValue("metroMute", 1.0f);
       EXPECT_EVENTS(r.block(), {noteOn(10, 60, 127)});
       r.setValue("metroMute", 0.0f);
       // The expected bytes are 99 3c 00: the status stays a note-on for channel 10 and does not
       // switch to the 0x80 of a note-off.
       EXPECT_EVENTS(r.block(), {noteOn(10, 60, 0)});
     }},
    {"feedback rounds to the nearest step, halves to even",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC); // 0.5 x 127 = 63.5
       EXPECT_EVENTS(r.block(), {cc(1, 7, 64)});
       r.setPlain("masterVol", 0.1f); // 0.05 x 127 = 6.35
       EXPECT_EVENTS(r.block(), {cc(1, 7, 6)});
     }},
    {"after a mapped message its key is not fed back for two passes, then once",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       // Lets the feedback for the starting value go out first, so the blocks below show only what
       // the incoming message causes.
       r.block();
       // The block that carries the message is the first held pass and the empty one after it the
       // second; the third sends 100. An echo in this block would show up as a second, identical
       // event.
       EXPECT_EVENTS(r.block({cc(1, 7, 100)}), {cc(1, 7, 100)}); // the host's own, passed through
       EXPECT_EVENTS(r.block(), {});
       EXPECT_EVENTS(r.block(), {cc(1, 7, 100)});
       EXPECT_EVENTS(r.block(), {});
     }},
    {"a controller that keeps moving is never echoed back to it",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       r.block();
       // Each new message starts the hold again, so over ten blocks in a row it never runs out and
       // only the host's own event comes back.
       for (int v = 10; v < 20; ++v)
         EXPECT_EVENTS(r.block({cc(1, 7, v)}), {cc(1, 7, v)});
     }},
    {"a change from outside MIDI is held back for two passes when asked",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       r.block();
       r.setValue("masterVol", 1.0f);
       // Without this call the 127 would go out in the very next block. The hold lasts as long as
       // the one a mapped message starts: two silent blocks, then the value.
       r.mapper().setEchoSuppression("masterVol");
       r.mapper().setEchoSuppression("metroVol"); // unmapped: nothing
       EXPECT_EVENTS(r.block(), {});
       EXPECT_EVENTS(r.block(), {});
       EXPECT_EVENTS(r.block(), {cc(1, 7, 127)});
     }},
    {"after clearing, a mapping made again feeds back at once",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       EXPECT_EVENTS(r.block(), {cc(1, 7, 64)});
       r.mapper().clearAllMappings();
       EXPECT_EVENTS(r.block(), {});
       // The value is still 0.5 and was already sent as 64, so sending it again shows that
       // clearing also forgets what was last fed back.
       r.mapper().addMapping("masterVol", 7, 1, CC);
       EXPECT_EVENTS(r.block(), {cc(1, 7, 64)});
     }},
    {"a removed mapping is neither applied nor fed back",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       r.block();
       r.mapper().removeMapping("masterVol");
       // With the mapping still in place this would be fed back as 127, and the controller at 0
       // below would pull the value down. One block thus checks both directions.
       r.setValue("masterVol", 1.0f);
       EXPECT_EVENTS(r.block({cc(1, 7, 0)}), {cc(1, 7, 0)});
       EXPECT_FLOAT_EQ(r.value("masterVol"), 1.0f);
     }},
    {"device messages come after the host's",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       const auto dev = cc(1, 7, 20);
       // Queued before the block runs, yet applied after the host's 90, so the device's 20 is the
       // value that remains.
       r.mapper().handleIncomingBytes(dev.data(), 3);
       r.block({cc(1, 7, 90)});
       EXPECT_NEAR(r.value("masterVol"), 20.0f / 127.0f, 0.005f);
       EXPECT_GE(r.mapper().getLastActivityMs(), 1);
     }},
    {"with nothing mapped or armed the host's MIDI passes unchanged and the device ring drains",
     [](MidiRig& r) {
       const std::vector<Bytes> host = {cc(1, 7, 5), {0xf0, 0x7e, 0x01, 0xf7}, noteOn(2, 60, 1), {0xe0, 0x00, 0x40},
                                        {0xf8}};
       const auto dev = cc(1, 7, 99);
       r.mapper().handleIncomingBytes(dev.data(), 3);
       EXPECT_EVENTS(r.block(host), host);
       EXPECT_EQ(r.mapper().getLastActivityMs(), 0);
       // Mapped only after the block that should have emptied the ring. A message still waiting
       // there would now set the volume to 99 / 127.
       r.mapper().addMapping("masterVol", 7, 1, CC);
       r.block();
       EXPECT_FLOAT_EQ(r.value("masterVol"), 0.5f) << "the device message was not kept for later";
     }},
    {"a zero-length block and an empty buffer work",
     [](MidiRig& r) {
       r.mapper().addMapping("masterVol", 7, 1, CC);
       // With no samples there is no audio to process, but the MIDI must still be read and
       // applied.
       EXPECT_EVENTS(r.block({cc(1, 7, 127)}, 0), {cc(1, 7, 127)});
       EXPECT_FLOAT_EQ(r.value("masterVol"), 1.0f);
     }},
  };

  runRigCases(cases);
}

// Raw bytes from a device, and what a host buffer can carry: only whole
// three-byte note and controller messages with clean data bytes count.
TEST(MidiBlockStep, BadMidiIsSkippedAndCounted)
{
  // applies means the volume left its starting 0.5; counted means the message raised badMessages.
  // Malformed input is counted, while well-formed messages of kinds the mapper does not use are
  // passed over without counting.
  struct Raw
  {
    const char* what;
    Bytes bytes;
    bool applies;
    bool counted;
  };
  const Raw raws[] = {
    {"a whole controller change", cc(1, 7, 100), true, false},
    {"running status: data bytes alone", {0x07, 0x40}, false, true},
    {"one data byte", {0x07}, false, true},
    {"truncated controller", {0xb0, 0x07}, false, true},
    {"status byte alone", {0xb0}, false, true},
    {"data byte with the top bit", {0xb0, 0x87, 0x10}, false, true},
    {"value byte with the top bit", {0xb0, 0x07, 0xc0}, false, true},
    {"too long", {0xb0, 0x07, 0x10, 0x10}, false, true},
    {"truncated program change", {0xc0}, false, true},
    {"sysex", {0xf0, 0x01, 0x02, 0xf7}, false, false},
    {"clock", {0xf8}, false, false},
    {"program change", {0xc0, 0x07}, false, false},
    {"pitch bend", {0xe0, 0x07, 0x40}, false, false},
    {"poly pressure on the key's number", {0xa0, 0x07, 0x40}, false, false},
  };
  for (const auto& raw : raws)
  {
    SCOPED_TRACE(raw.what);
    MidiRig rig;
    rig.mapper().addMapping("masterVol", 7, 1, CC);
    rig.block();
    rig.mapper().handleIncomingBytes(raw.bytes.data(), (int)raw.bytes.size());
    rig.block();
    EXPECT_EQ(rig.value("masterVol") != 0.5f, raw.applies);
    EXPECT_EQ(rig.mapper().badMessages.load(), raw.counted ? 1u : 0u);
  }

  // The same through the host's buffer, where the framework stores at most
  // the message's own length and never a bare data byte.
  MidiRig rig;
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  rig.block();
  const std::vector<Bytes> host = {{0xb0, 0x07}, {0xb0, 0x87, 0x10}, {0x90, 0x07, 0xff}, {0xf0, 0x01}, {0xc0}};
  const auto out = rig.block(host);
  EXPECT_FLOAT_EQ(rig.value("masterVol"), 0.5f);
  // Four of the five count. The exception is the one starting with f0, a kind that is not counted
  // in the table above either.
  EXPECT_EQ(rig.mapper().badMessages.load(), 4u);
  EXPECT_EQ(eventsOf(out).size(), host.size()) << "passed through, nothing added";

  // Null and empty input from a device.
  rig.mapper().handleIncomingBytes(nullptr, 3);
  const uint8_t none[1] = {0xb0};
  rig.mapper().handleIncomingBytes(none, 0);
  // Both calls raise the count from 4 to 6 with no block in between, so such input is counted on
  // arrival and never waits in the ring.
  EXPECT_EQ(rig.mapper().badMessages.load(), 6u);
}

// The value a parameter is fed back as: never a cast of a value that is
// not a number, the nearest step with halves to even, switches as 0 or 127.
TEST(MidiBlockStep, FeedbackValues)
{
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Row
  {
    float value;
    bool isSwitch;
    int out;
  };
  // An output of -1 means there is nothing to send. Infinities are refused like NaN, while finite
  // values out of range are clamped: 1.5 gives 127 and -0.2 gives 0. A switch turns on at exactly
  // 0.5.
  const Row rows[] = {{nan, false, -1}, {inf, false, -1}, {-inf, false, -1}, {nan, true, -1}, {0.0f, false, 0},
                      {0.5f, false, 64}, {1.0f, false, 127}, {1.5f, false, 127}, {-0.2f, false, 0},
                      {0.49f, true, 0}, {0.5f, true, 127}};
  for (const auto& r : rows)
    EXPECT_EQ(sorvane::midi::feedbackValue(r.value, r.isSwitch), r.out) << r.value << (r.isSwitch ? " switch" : "");
}

TEST(MidiBlockStep, DeviceMessagesOlderThanASecondAreDropped)
{
  MidiRig rig;
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  const auto dev = cc(1, 7, 127);
  rig.mapper().handleIncomingBytes(dev.data(), 3);
  // A bypassed stretch: no block for over a second.
  const int64_t until = sorvane::midi::monotonicMs() + MidiMapper::kDeviceMessageMaxAgeMs + 50;
  // Real time has to pass here, since the rig drives the timer by hand but not the clock.
  while (sorvane::midi::monotonicMs() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rig.block();
  EXPECT_FLOAT_EQ(rig.value("masterVol"), 0.5f);
  EXPECT_EQ(rig.mapper().staleDeviceMessages.load(), 1u);
}

TEST(MidiBlockStep, AFullInputRingCountsWhatItLoses)
{
  MidiRig rig;
  const auto dev = cc(1, 7, 1);
  // The ring holds one message fewer than it has slots, so the five extra sends below are exactly
  // the ones lost.
  const size_t capacity = MidiMapper::kInputRingSlots - 1;
  for (size_t i = 0; i < capacity + 5; ++i)
    rig.mapper().handleIncomingBytes(dev.data(), 3);
  EXPECT_EQ(rig.mapper().inputRingOverflows.load(), 5u);
  // Nothing is mapped in this rig, yet the block still empties the ring and makes room.
  rig.block();
  rig.mapper().handleIncomingBytes(dev.data(), 3);
  EXPECT_EQ(rig.mapper().inputRingOverflows.load(), 5u) << "room again after a block";
}

TEST(MidiBlockStep, PreparationDropsDeviceMessagesNotYetTaken)
{
  MidiRig rig;
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  const auto dev = cc(1, 7, 127);
  rig.mapper().handleIncomingBytes(dev.data(), 3);
  // The message is fresh, so it is the preparation that discards it and not the age limit. Had it
  // survived, the next block would set the volume to 1.0.
  rig.p().prepareToPlay(44100.0, 256);
  rig.p().releaseResources();
  rig.block();
  EXPECT_FLOAT_EQ(rig.value("masterVol"), 0.5f);
}

} // namespace
