// MIDI mapping as a DAW meets it: the built bundle loaded through JUCE's
// VST3 hosting, mappings restored from a saved state, then driven by the
// host's MIDI buffer (controllers reach the plug-in through the wrapper's
// controller parameters, notes as note events) with the feedback read back
// from the plug-in's MIDI output.

#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/support/juce_test_env.h"

namespace
{

const juce::String kBundle = SORVANE_VST3_BUNDLE;

// The plug-in's own state: only the mapping list and the version.
juce::MemoryBlock pluginState()
{
  juce::XmlElement state("Parameters");
  state.setAttribute("stateVersion", 3);
  auto* list = state.createNewChildElement("MidiMappings");
  auto* volume = list->createNewChildElement("Mapping");
  volume->setAttribute("paramId", "masterVol");
  volume->setAttribute("cc", 7);
  volume->setAttribute("channel", 1);
  auto* mute = list->createNewChildElement("Mapping");
  mute->setAttribute("paramId", "metroMute");
  mute->setAttribute("cc", 60);
  mute->setAttribute("channel", 10);
  mute->setAttribute("type", "note");
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(state, block);
  return block;
}

// The state as JUCE's VST3 host stores it: the component's chunk in base64.
juce::MemoryBlock hostState(const juce::MemoryBlock& component)
{
  juce::XmlElement head("VST3PluginState");
  head.createNewChildElement("IComponent")->addTextElement(component.toBase64Encoding());
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(head, block);
  return block;
}

struct Event
{
  int channel;
  bool controller;
  int number, value;
  bool operator==(const Event& o) const
  {
    return channel == o.channel && controller == o.controller && number == o.number && value == o.value;
  }
};

std::vector<Event> noteAndControllerEvents(const juce::MidiBuffer& midi)
{
  std::vector<Event> out;
  for (const auto meta : midi)
  {
    const auto m = meta.getMessage();
    if (m.isController()) out.push_back({m.getChannel(), true, m.getControllerNumber(), m.getControllerValue()});
    else if (m.isNoteOn(true)) out.push_back({m.getChannel(), false, m.getNoteNumber(), m.getVelocity()});
  }
  return out;
}

TEST(HostedPluginMidi, RestoredMappingsDriveParametersAndFeedBackOnce)
{
  ASSERT_TRUE(juce::File(kBundle).isDirectory()) << kBundle;
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> types;
  format.findAllTypesForFile(types, kBundle);
  ASSERT_EQ(types.size(), 1);
  juce::String error;
  auto instance = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
  ASSERT_NE(instance, nullptr) << error;

  const auto state = hostState(pluginState());
  instance->setStateInformation(state.getData(), (int)state.getSize());
  instance->setNonRealtime(true);
  instance->enableAllBuses();
  instance->prepareToPlay(48000.0, 512);

  juce::AudioBuffer<float> audio(2, 512);
  std::vector<Event> fedBack;
  auto block = [&](std::vector<juce::MidiMessage> in) {
    juce::MidiBuffer midi;
    for (const auto& m : in) midi.addEvent(m, 0);
    audio.clear();
    instance->processBlock(audio, midi);
    const auto out = noteAndControllerEvents(midi);
    fedBack.insert(fedBack.end(), out.begin(), out.end());
  };

  // The restored mapping reports the value at once: 0.5 of the range is 64.
  block({});
  block({});
  EXPECT_EQ(fedBack, (std::vector<Event>{{1, true, 7, 64}}));

  // A controller moves the volume, a note toggles the metronome's mute; the
  // host's own messages leave through the plug-in's output as they came.
  fedBack.clear();
  block({juce::MidiMessage::controllerEvent(1, 7, 127), juce::MidiMessage::noteOn(10, 60, (juce::uint8)100)});
  EXPECT_EQ(fedBack, (std::vector<Event>{{1, true, 7, 127}, {10, false, 60, 100}}));
  // Held back while the controller plays, then reported once each.
  fedBack.clear();
  for (int i = 0; i < 8; ++i)
    block({});
  EXPECT_EQ(fedBack, (std::vector<Event>{{1, true, 7, 127}, {10, false, 60, 127}}));

  // The plug-in's own values, as it saves them.
  juce::MemoryBlock saved;
  instance->getStateInformation(saved);
  auto head = juce::AudioProcessor::getXmlFromBinary(saved.getData(), (int)saved.getSize());
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->getChildByName("IComponent"), nullptr);
  juce::MemoryBlock component;
  ASSERT_TRUE(component.fromBase64Encoding(head->getChildByName("IComponent")->getAllSubText()));
  auto mine = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int)component.getSize());
  ASSERT_NE(mine, nullptr);
  std::map<juce::String, double> values;
  for (auto* p : mine->getChildWithTagNameIterator("PARAM"))
    values[p->getStringAttribute("id")] = p->getDoubleAttribute("value");
  EXPECT_DOUBLE_EQ(values["masterVol"], 2.0);
  EXPECT_DOUBLE_EQ(values["metroMute"], 1.0);
  ASSERT_NE(mine->getChildByName("MidiMappings"), nullptr);
  EXPECT_EQ(mine->getChildByName("MidiMappings")->getNumChildElements(), 2);
  instance->releaseResources();
}

} // namespace
