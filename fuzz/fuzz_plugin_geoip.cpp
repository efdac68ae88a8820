// Feeds arbitrary bytes to the geolocation answer parser, and the same bytes
// to the address and locale readers, and checks what they hand on: a valid
// record always has a two-letter code, finite coordinates in range and
// short, safe texts; an address is always a canonical public quad.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_text.h"
#include "plugin/geo_ip_service.h"

using sorvane::GeoIpService;

static bool safeUtf8(const juce::String& text, size_t maxBytes)
{
  const std::string s = text.toStdString();
  return s.size() <= maxBytes && validUtf8WithoutControls(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const char* text = reinterpret_cast<const char*>(data);
  const sorvane::GeoInfo g = GeoIpService::parseAnswer(text, size);
  if (g.valid)
  {
    const std::string code = g.countryCode.toStdString();
    if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') abort();
    if (!std::isfinite(g.lat) || !std::isfinite(g.lon) || std::abs(g.lat) > 90 || std::abs(g.lon) > 180) abort();
    if (g.country.isEmpty() || !safeUtf8(g.country, 64) || !safeUtf8(g.city, 64)) abort();
  }
  else if (g.countryCode.isNotEmpty() || g.lat != 0 || g.lon != 0)
    abort();

  const std::string bytes(text, size);
  const std::string canonical = GeoIpService::canonicalPublicIpv4(bytes);
  if (!canonical.empty() && GeoIpService::canonicalPublicIpv4(canonical) != canonical) abort();
  const juce::String fromName = GeoIpService::extractIpFromUserName(juce::String::fromUTF8(text, (int)size));
  if (fromName.isNotEmpty() && GeoIpService::canonicalPublicIpv4(fromName.toStdString()) != fromName.toStdString())
    abort();
  const std::string z = bytes.substr(0, bytes.find('\0'));
  (void)GeoIpService::seedForRegion(GeoIpService::regionFromLocale(z.c_str(), nullptr, nullptr));
  return 0;
}
