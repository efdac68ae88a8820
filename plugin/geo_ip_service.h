#pragma once

// Stands in for the geolocation service until it is built; the processor's
// owner stays null and every use is skipped. The calls its users make are
// here, inert, so they build against the real interface.

#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

namespace sorvane
{
struct GeoInfo
{
  bool valid = false;
  juce::String countryCode, country, city;
  double lat = 0.0, lon = 0.0;
};

class GeoIpService
{
public:
  static juce::String extractIpFromUserName(const juce::String&) { return {}; }
  void requestIpGeo(const juce::String&) {}
  GeoInfo getGeoForIp(const juce::String&) const { return {}; }
  void requestSelfGeo() {}
  GeoInfo getSelfGeo() const { return {}; }
  std::atomic<int64_t> resultCounter{0};
};
} // namespace sorvane
