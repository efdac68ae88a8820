#include "mixer/country_flags.h"

// Stand-in until the name table and the flag designs are built: names are
// the codes, flags are plain boxes.

namespace sorvane
{

juce::String countryCodeToZhName(const juce::String& code) { return code.toUpperCase(); }

void drawCountryFlag(juce::Graphics& g, juce::Rectangle<float> area, const juce::String&)
{
  if (area.isEmpty()) return;
  juce::Graphics::ScopedSaveState state(g);
  g.setColour(juce::Colour(0xff1e293b));
  g.fillRoundedRectangle(area, 2.0f);
}

void drawStar5(juce::Graphics&, float, float, float, juce::Colour) {}

} // namespace sorvane
