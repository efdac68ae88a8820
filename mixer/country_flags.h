#pragma once

// The country vocabulary of every view that shows where a musician is:
// the Chinese name of an ISO 3166-1 alpha-2 code and a small vector flag.
// Stateless; the name lookup is safe on any thread, the drawing runs in
// paint calls on the message thread.

#include <juce_graphics/juce_graphics.h>

namespace sorvane
{

// The table's name for the upper-cased code; an unknown code gives the
// upper-cased code itself, an empty one an empty string.
juce::String countryCodeToZhName(const juce::String& code);

// Paints the code's flag into area (clipped to its rounded rectangle);
// a code without a design gets a neutral box with the code. An empty,
// negative or non-finite area draws nothing. Leaves the context's clip,
// colour and font as they were.
void drawCountryFlag(juce::Graphics& g, juce::Rectangle<float> area, const juce::String& code);

// Fills a five-pointed star centred at (cx, cy), outer radius `radius`,
// one tip straight up. A radius that is not positive and finite, or a
// non-finite centre, draws nothing. Leaves the context's colour as it was.
void drawStar5(juce::Graphics& g, float cx, float cy, float radius, juce::Colour colour);

} // namespace sorvane
