#include "plugin/processor.h"

void LarkspanJuceProcessor::getStateInformation(juce::MemoryBlock&) {}

void LarkspanJuceProcessor::setStateInformation(const void*, int) {}
