// The geolocation service's pure pieces: the answer parser, address
// reading and the locale seed. Everything here takes outside input (a
// server's answer, user names, environment variables) and never trusts it.

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "mixer/country_flags.h"
#include "net/jsonparse.h"
#include "plugin/geo_ip_service.h"
#include "plugin/untrusted_text.h"

namespace sorvane
{
namespace
{

struct Seed
{
  const char* code;
  double lat, lon;
};

constexpr Seed kSeeds[] = {
  {"CN", 35.86, 104.19},  {"HK", 22.32, 114.17}, {"TW", 23.7, 120.96}, {"JP", 35.68, 139.65},
  {"KR", 37.57, 126.98},  {"US", 39.83, -98.58}, {"GB", 51.51, -0.13}, {"DE", 51.17, 10.45},
  {"FR", 46.23, 2.21},    {"AU", -25.27, 133.78}, {"CA", 56.13, -106.35}, {"SG", 1.35, 103.82},
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Two ASCII letters, upper-cased; empty for anything else.
std::string twoLetterCode(const char* p, size_t n)
{
  if (n != 2 || !isAsciiLetter(p[0]) || !isAsciiLetter(p[1])) return {};
  return {asciiUpper(p[0]), asciiUpper(p[1])};
}

juce::String fromUtf8(const std::string& s) { return juce::String::fromUTF8(s.data(), (int)s.size()); }

// A scalar's text, or null when the key is missing or holds a container.
const wdl_json_element* scalar(const wdl_json_element& object, const char* key)
{
  const wdl_json_element* e = object.get_item_by_name(key);
  return e != nullptr && e->is_scalar() && e->get_value() != nullptr ? e : nullptr;
}

// A coordinate: missing reads 0; otherwise the whole text must be a finite
// decimal number within the limit. from_chars ignores the C locale, which
// the host may have switched to a decimal comma.
bool coordinate(const wdl_json_element& object, const char* key, double limit, double& out)
{
  out = 0.0;
  const wdl_json_element* e = scalar(object, key);
  if (e == nullptr) return true;
  const char* text = e->get_value();
  const char* end = text + std::strlen(text);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v) || std::abs(v) > limit) return false;
  out = v;
  return true;
}

std::string safeText(const wdl_json_element& object, const char* key)
{
  const wdl_json_element* e = scalar(object, key);
  return e == nullptr ? std::string() : sanitizeLine(e->get_value(), std::strlen(e->get_value()), GeoIpService::kMaxTextBytes);
}

} // namespace

GeoInfo GeoIpService::parseAnswer(const char* body, size_t size)
{
  if (body == nullptr || size == 0) return {};
  wdl_json_parser parser;
  wdl_json_element* rootRaw = nullptr;
  parser.parse_internal(body, body + size, &rootRaw);
  const std::unique_ptr<wdl_json_element> root(rootRaw);
  if (root == nullptr || !root->is_object()) return {};

  const wdl_json_element* status = scalar(*root, "status");
  if (status == nullptr || std::strcmp(status->get_value(), "success") != 0) return {};

  const wdl_json_element* codeElement = scalar(*root, "countryCode");
  if (codeElement == nullptr) return {};
  const std::string code = twoLetterCode(codeElement->get_value(), std::strlen(codeElement->get_value()));
  if (code.empty()) return {};

  GeoInfo info;
  if (!coordinate(*root, "lat", 90.0, info.lat) || !coordinate(*root, "lon", 180.0, info.lon)) return {};
  info.countryCode = fromUtf8(code);
  const std::string country = safeText(*root, "country");
  info.country = country.empty() ? countryCodeToZhName(info.countryCode) : fromUtf8(country);
  info.city = fromUtf8(safeText(*root, "city"));
  info.valid = true;
  return info;
}

std::string GeoIpService::canonicalPublicIpv4(const std::string& text)
{
  int part[4] = {};
  size_t i = 0;
  for (int k = 0; k < 4; ++k)
  {
    if (k > 0)
    {
      if (i >= text.size() || text[i] != '.') return {};
      ++i;
    }
    // One to three digits: longer runs are refused before they can grow.
    size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    {
      if (++digits > 3) return {};
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (digits == 0 || value > 255) return {};
    part[k] = value;
  }
  if (i != text.size()) return {};

  const int a = part[0], b = part[1];
  if (a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
      (a == 192 && b == 168))
    return {};
  return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]) + "." +
         std::to_string(part[3]);
}

// Works on the name's bytes: a juce::String made from ill-formed UTF-8 is
// not safe to take apart with its own character functions.
juce::String GeoIpService::extractIpFromUserName(const juce::String& userName)
{
  const std::string name = userName.toStdString();
  const size_t at = name.rfind('@');
  if (at == std::string::npos) return {};
  size_t begin = at + 1, end = name.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (begin < end && blank(name[begin])) ++begin;
  while (end > begin && blank(name[end - 1])) --end;
  std::string text = name.substr(begin, end - begin);
  auto endsWithMask = [&text](size_t xs) {
    if (text.size() < xs + 1 || text[text.size() - xs - 1] != '.') return false;
    for (size_t i = text.size() - xs; i < text.size(); ++i)
      if (text[i] != 'x' && text[i] != 'X') return false;
    return true;
  };
  if (endsWithMask(1))
    text.replace(text.size() - 1, 1, "1");
  else if (endsWithMask(2))
    text.replace(text.size() - 2, 2, "1");
  return fromUtf8(canonicalPublicIpv4(text));
}

std::string GeoIpService::regionFromLocale(const char* lcAll, const char* lcIdentification, const char* lang)
{
  const char* name = nullptr;
  for (const char* v : {lcAll, lcIdentification, lang})
    if (v != nullptr && *v != 0)
    {
      name = v;
      break;
    }
  if (name == nullptr) return {};
  // language[_territory][.codeset][@modifier]
  const char* stop = name + std::strcspn(name, ".@");
  const char* underscore = static_cast<const char*>(std::memchr(name, '_', (size_t)(stop - name)));
  if (underscore == nullptr) return {};
  return std::string(underscore + 1, stop);
}

GeoInfo GeoIpService::seedForRegion(const std::string& region)
{
  std::string code = twoLetterCode(region.data(), region.size());
  if (code.empty()) code = "CN";
  GeoInfo info;
  info.valid = true;
  info.countryCode = fromUtf8(code);
  info.country = countryCodeToZhName(info.countryCode);
  const Seed* seed = &kSeeds[0];
  for (const auto& s : kSeeds)
    if (code == s.code) seed = &s;
  info.lat = seed->lat;
  info.lon = seed->lon;
  return info;
}

} // namespace sorvane
