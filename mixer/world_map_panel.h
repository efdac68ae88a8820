#pragma once

// The world map band above the beat bar: a header with a title, a view badge
// and a count, and below it an equirectangular map with simple outlines, a
// coarse grid, one marker per located musician with a label and a flag, and
// an arc from the user's own marker to every other musician. The window
// zooms to the markers (a fixed window over China when nobody is located or
// everybody is in mainland China, Hong Kong, Macao or Taiwan).
//
// The owner (the editor) writes markers, collapsed and onCollapse and sets
// the button's text; the panel only paints. Message thread only.
//
// Bounds: markers whose coordinates are not finite or out of range count as
// unlocated; the first kMaxLabelledMarkers located markers (and the own one
// always) get their arc and label, the rest a dot, so a crowded room costs
// a bounded paint.

#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "mixer/map_markers.h"

namespace sorvane
{

class WorldMapPanel : public juce::Component
{
public:
  static constexpr int kMaxLabelledMarkers = 128;

  WorldMapPanel();
  ~WorldMapPanel() override;

  void paint(juce::Graphics& g) override;
  void resized() override;

  std::function<void()> onCollapse;
  bool collapsed = false;
  juce::TextButton collapseButton;
  std::vector<MapMarker> markers;

  // The visible window in degrees.
  struct GeoBox
  {
    double minLon = 0, maxLon = 0, minLat = 0, maxLat = 0;
  };
  // The window for these markers in a map area of mapW x mapH pixels.
  static GeoBox computeGeoBox(const std::vector<MapMarker>& markers, float mapW, float mapH);
  // At (0, 0), non-finite or out of range: neither counted nor drawn.
  static bool isLocated(const MapMarker& m);

  // Projects the outline (at least 2 points) into area and fills and
  // outlines the closed shape.
  void drawPolyline(juce::Graphics& g, const double (*points)[2], int count, const GeoBox& box,
                    juce::Rectangle<float> area, juce::Colour fill, juce::Colour stroke, float thickness) const;

  // The outline tables, in drawing order.
  struct Outline
  {
    const char* name;
    const double (*points)[2];
    int count;
    bool china;
    float thickness;
  };
  static const std::vector<Outline>& outlines();

private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WorldMapPanel)
};

} // namespace sorvane
