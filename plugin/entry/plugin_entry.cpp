// The module's factory entry: the framework's wrappers call this once per
// plug-in instance.
#include "plugin/processor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new LarkspanJuceProcessor(); }
