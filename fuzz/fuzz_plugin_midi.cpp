// Feeds the MIDI mapper arbitrary mapping lists (restoreMappings), host MIDI
// and raw device bytes, then runs blocks through the processor and the
// mapper's timer. Checks the mapping rules, that every parameter stays a
// finite normalised value, that the host's MIDI leaves unchanged in front of
// the feedback, and that every feedback message is a whole note or
// controller message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/processor.h"
#include "tests/support/fake_midi_devices.h"

namespace
{
LarkspanJuceProcessor* processor = nullptr;
juce::StringArray ids;

void fail(int line)
{
  fprintf(stderr, "fuzz_plugin_midi: check at line %d failed\n", line);
  abort();
}
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

std::vector<uint8_t> bytesOf(FuzzedDataProvider& in, size_t most)
{
  return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, most));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Kept for the whole run and never destroyed: JUCE's own statics go away
  // at exit in an order that static objects here could not follow.
  static auto* juce = new juce::ScopedJuceInitialiser_GUI;
  (void)juce;
  processor = new LarkspanJuceProcessor;
  processor->midiMapper->stopTimer();
  sorvane_test::installFakeMidiDevices(*processor->midiMapper);
  for (auto* p : processor->getParameters())
    if (auto* r = dynamic_cast<juce::RangedAudioParameter*>(p)) ids.add(r->paramID);
  ids.addArray({"", "nope", "remoteVol_16", "MasterVol"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzedDataProvider in(data, size);
  auto& p = *processor;
  auto& mapper = *p.midiMapper;

  if (in.ConsumeBool())
  {
    std::vector<MidiMapper::MappingInfo> list(in.ConsumeIntegralInRange<size_t>(0, 200));
    for (auto& m : list)
    {
      m.paramId = ids[in.ConsumeIntegralInRange<int>(0, ids.size() - 1)];
      m.number = in.ConsumeIntegralInRange<int>(-2, 130);
      m.channel = in.ConsumeIntegralInRange<int>(-1, 18);
      m.type = in.ConsumeBool() ? MidiMsgType::Note : MidiMsgType::CC;
    }
    mapper.restoreMappings(list);
  }
  if (in.ConsumeBool())
  {
    MidiLearnApi::Callback callback = [&mapper](int n, int c, MidiMsgType t) { mapper.addMapping("metroVol", n, c, t); };
    p.midiLearn.startLearning("metroVol", std::move(callback));
  }

  const int blocks = in.ConsumeIntegralInRange<int>(1, 4);
  for (int b = 0; b < blocks; ++b)
  {
    for (int d = in.ConsumeIntegralInRange<int>(0, 8); d > 0; --d)
    {
      const auto raw = bytesOf(in, 6);
      mapper.handleIncomingBytes(raw.data(), (int)raw.size());
    }
    juce::MidiBuffer midi;
    std::vector<std::vector<uint8_t>> sent;
    for (int e = in.ConsumeIntegralInRange<int>(0, 16); e > 0; --e)
    {
      const auto raw = bytesOf(in, 8);
      if (raw.empty()) continue;
      midi.addEvent(raw.data(), (int)raw.size(), 0);
    }
    for (const auto meta : midi) sent.emplace_back(meta.data, meta.data + meta.numBytes);

    juce::AudioBuffer<float> audio(2, in.ConsumeIntegralInRange<int>(0, 600));
    audio.clear();
    p.processBlock(audio, midi);

    size_t i = 0;
    for (const auto meta : midi)
    {
      const std::vector<uint8_t> event(meta.data, meta.data + meta.numBytes);
      if (i < sent.size())
        check(event == sent[i]); // the host's own, in order
      else
      {
        check(meta.numBytes == 3 && meta.samplePosition == 0);
        const int kind = event[0] & 0xf0;
        check((kind == 0x90 || kind == 0xb0) && event[1] < 0x80 && event[2] < 0x80);
      }
      ++i;
    }
    check(i >= sent.size());
    mapper.timerCallback();
  }

  // One key per parameter, one parameter per key, only real parameters.
  std::set<juce::String> params;
  std::set<int> keys;
  for (const auto& m : mapper.getAllMappings())
  {
    check(p.parameters.getParameter(m.paramId) != nullptr);
    check(m.number >= 0 && m.number <= 127 && m.channel >= 1 && m.channel <= 16);
    check(params.insert(m.paramId).second);
    check(keys.insert(sorvane::midi::keyOf(m.number, m.channel, m.type)).second);
  }
  check(mapper.publishedTable().keys.size() == keys.size());
  for (auto* param : p.getParameters())
    check(std::isfinite(param->getValue()) && param->getValue() >= 0.0f && param->getValue() <= 1.0f);
  while (p.commandQueue.try_pop()) {}
  return 0;
}
