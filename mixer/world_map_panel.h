#pragma once

// The world map panel. Stands as an empty panel until the mixer view is
// built: it holds the markers and the collapse control the editor drives.

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/map_markers.h"

namespace sorvane
{

class WorldMapPanel : public juce::Component
{
public:
  WorldMapPanel();
  ~WorldMapPanel() override;

  void paint(juce::Graphics& g) override;
  void resized() override;

  std::function<void()> onCollapse;
  bool collapsed = false;
  juce::TextButton collapseButton;
  std::vector<MapMarker> markers;

private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WorldMapPanel)
};

} // namespace sorvane
