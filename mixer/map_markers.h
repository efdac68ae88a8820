#pragma once

// Markers of the world map: the user's own position and, while in a room,
// every located musician. Written against the geolocation service's
// interface (getSelfGeo, extractIpFromUserName, requestIpGeo, getGeoForIp)
// so any service with that shape can feed it.

#include <algorithm>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/njclient.h"
#include "plugin/geo_ip_service.h"
#include "plugin/untrusted_text.h"
#include "ui/bot_filter.h"

namespace sorvane
{

struct MapMarker
{
  juce::String name;
  juce::String countryCode;
  juce::String place;
  double lat = 0.0, lon = 0.0;
  bool isSelf = false;

  bool operator==(const MapMarker& o) const
  {
    return name == o.name && countryCode == o.countryCode && place == o.place && lat == o.lat && lon == o.lon &&
           isSelf == o.isSelf;
  }
  bool operator!=(const MapMarker& o) const { return !(*this == o); }
};

inline juce::String markerPlace(const GeoInfo& g) { return g.city.isNotEmpty() ? g.city : g.country; }

inline juce::String ownMarkerName(const juce::String& userFieldText)
{
  const juce::String trimmed = userFieldText.trim();
  return trimmed.isEmpty() ? juce::String(juce::CharPointer_UTF8("\xe6\x88\x91"))
                           : "(" + trimmed + ") " + juce::String(juce::CharPointer_UTF8("\xe6\x88\x91"));
}

// users: a roster copy taken under the processor's usersMutex; inRoom: the
// engine's published status is 0.
template <class GeoService>
std::vector<MapMarker> buildMapMarkers(GeoService& geo, const juce::String& userFieldText, bool inRoom,
                                       const std::vector<NJClient::RemoteUserInfo>& users)
{
  std::vector<MapMarker> markers;
  const GeoInfo self = geo.getSelfGeo();
  if (self.valid) markers.push_back({ownMarkerName(userFieldText), self.countryCode, markerPlace(self), self.lat, self.lon, true});
  if (!inRoom) return markers;

  for (const auto& user : users)
  {
    // Raw bytes from the server: made well-formed before JUCE reads them.
    const std::string safe = sanitizeLine(user.name, (size_t)std::max(0, user.nameLen));
    const juce::String name = juce::String::fromUTF8(safe.data(), (int)safe.size());
    if (isBot(name) || isListenOnlyVisitor(name)) continue;
    const juce::String address = GeoService::extractIpFromUserName(name);
    if (address.isEmpty()) continue;
    geo.requestIpGeo(address);
    const GeoInfo g = geo.getGeoForIp(address);
    if (g.valid) markers.push_back({displayNameOf(name), g.countryCode, markerPlace(g), g.lat, g.lon, false});
  }
  return markers;
}

} // namespace sorvane
