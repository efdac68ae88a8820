/*
 * Builds the parameter list that the processor's constructor hands to its value tree. Small
 * helpers add one volume, pan or switch each, and the order of the calls sets each parameter's
 * index. The audio path finds its parameters by these ID strings and uses fallback values for a
 * missing one, so a misspelt ID shows up as a control without effect.
 */
#include "plugin/processor.h"

namespace
{
using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

// Linear from 0 to 2 in steps of 0.01, so 1.0 is unity gain at mid-travel.
void addVolume(Layout& layout, const juce::String& id, const juce::String& name, float def, int hint)
{
  layout.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{id, hint}, name,
                                                         juce::NormalisableRange<float>(0.0f, 2.0f, 0.01f, 1.0f), def));
}

void addPan(Layout& layout, const juce::String& id, const juce::String& name, int hint)
{
  layout.add(std::make_unique<juce::AudioParameterFloat>(
    juce::ParameterID{id, hint}, name, juce::NormalisableRange<float>(-1.0f, 1.0f, 0.01f, 1.0f), 0.0f));
}

// Starts off; the audio path reads the value as a float and takes 0.5 and above as on.
void addSwitch(Layout& layout, const juce::String& id, const juce::String& name, int hint)
{
  layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{id, hint}, name, false));
}
} // namespace

// Host order is fixed: hosts, OSC and MIDI mappings address parameters by it.
juce::AudioProcessorValueTreeState::ParameterLayout LarkspanJuceProcessor::createParameterLayout()
{
  Layout layout;
  addVolume(layout, "masterVol", "Master Volume", 1.0f, 1);
  addSwitch(layout, "masterMute", "Master Mute", 1);
  addVolume(layout, "metroVol", "Metronome Volume", 0.5f, 1);
  addSwitch(layout, "metroMute", "Metronome Mute", 1);

  // IDs count from 0 and labels from 1: localVol_0 is shown as Local Ch1 Volume.
  for (int n = 0; n < 4; ++n)
  {
    const juce::String ch = juce::String(n), label = "Local Ch" + juce::String(n + 1);
    addVolume(layout, "localVol_" + ch, label + " Volume", 1.0f, 1);
    addPan(layout, "localPan_" + ch, label + " Pan", 1);
    addSwitch(layout, "localMute_" + ch, label + " Mute", 1);
  }

  // Four parameters per slot, starting at index 16: remoteVol_5 is at 16 + 5 * 4 = 36.
  for (int m = 0; m < 16; ++m)
  {
    const juce::String slot = juce::String(m), label = "Remote " + juce::String(m + 1);
    addVolume(layout, "remoteVol_" + slot, label + " Volume", 1.0f, 3);
    addPan(layout, "remotePan_" + slot, label + " Pan", 3);
    addSwitch(layout, "remoteMute_" + slot, label + " Mute", 3);
    addSwitch(layout, "remoteSolo_" + slot, label + " Solo", 3);
  }

  // Indices 80 to 83. Moved into the first loop, these would push the remote block from 16 to 20.
  for (int n = 0; n < 4; ++n)
    addSwitch(layout, "localSolo_" + juce::String(n), "Local Ch" + juce::String(n + 1) + " Solo", 3);

  addPan(layout, "metroPan", "Metronome Pan", 3);
  return layout;
}
