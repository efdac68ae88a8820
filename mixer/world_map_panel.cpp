#include "mixer/world_map_panel.h"

namespace sorvane
{

WorldMapPanel::WorldMapPanel()
{
  setOpaque(true);
  collapseButton.setButtonText(juce::String(juce::CharPointer_UTF8("\xe6\x94\xb6\xe8\xb5\xb7\xe5\x9c\xb0\xe5\x9b\xbe")));
  collapseButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff161c29));
  collapseButton.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff94a3b8));
  collapseButton.onClick = [this] {
    if (onCollapse) onCollapse();
  };
  addAndMakeVisible(collapseButton);
}

WorldMapPanel::~WorldMapPanel() = default;

void WorldMapPanel::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff0b0e16)); }

void WorldMapPanel::resized() { collapseButton.setBounds(getWidth() - 84, 4, 80, 22); }

} // namespace sorvane
