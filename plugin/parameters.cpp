#include "plugin/processor.h"

juce::AudioProcessorValueTreeState::ParameterLayout LarkspanJuceProcessor::createParameterLayout()
{
  juce::AudioProcessorValueTreeState::ParameterLayout layout;
  return layout;
}
