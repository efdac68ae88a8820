#include "plugin/processor.h"

void LarkspanJuceProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
  juce::ScopedNoDenormals noDenormals;
  for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
    buffer.clear(ch, 0, buffer.getNumSamples());
}
