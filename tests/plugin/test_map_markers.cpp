#include <gtest/gtest.h>

#include <map>

#include "mixer/map_markers.h"

using sorvane::GeoInfo;

namespace
{
// A geolocation service with canned answers; records what was asked.
struct FakeGeo
{
  GeoInfo self;
  std::map<juce::String, GeoInfo> located;
  juce::StringArray requested;

  GeoInfo getSelfGeo() const { return self; }
  // Public IPv4 after the last "@"; a masked last octet reads as ".1".
  static juce::String extractIpFromUserName(const juce::String& name)
  {
    const int at = name.lastIndexOfChar('@');
    if (at < 0) return {};
    juce::String ip = name.substring(at + 1).trim();
    if (ip.endsWithIgnoreCase(".x")) ip = ip.dropLastCharacters(2) + ".1";
    if (ip.startsWith("10.") || ip.startsWith("192.168.") || ip.startsWith("127.")) return {};
    juce::StringArray parts;
    parts.addTokens(ip, ".", {});
    return parts.size() == 4 ? ip : juce::String();
  }
  void requestIpGeo(const juce::String& address) { requested.add(address); }
  GeoInfo getGeoForIp(const juce::String& address) const
  {
    auto it = located.find(address);
    return it == located.end() ? GeoInfo{} : it->second;
  }
};

NJClient::RemoteUserInfo user(const char* name)
{
  NJClient::RemoteUserInfo u;
  std::snprintf(u.name, sizeof u.name, "%s", name);
  u.nameLen = (int)std::strlen(u.name);
  return u;
}

const juce::String me = juce::String(juce::CharPointer_UTF8("\xe6\x88\x91"));
} // namespace

TEST(BotFilter, TellsBotsFromMusicians)
{
  struct Case
  {
    const char* name;
    bool bot;
  } cases[] = {
    {"ninbot@1.2.3.4", true},     {"NinBot2@1.2.3.4", true},  {"jambot", true},
    {"NINJAM_bot", true},         {"ninjamfan", true},        {"ninja@1.2.3.4", false},
    {"bob@ninbot", false},        {"@ninbot", false},         {"alice", false},
    {"", false},                  {"jam@ninbot@1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sorvane::isBot(c.name), c.bot) << c.name;
}

TEST(MapMarkers, OwnMarkerNameFollowsTheUserField)
{
  EXPECT_EQ(sorvane::ownMarkerName("  bob "), "(bob) " + me);
  EXPECT_EQ(sorvane::ownMarkerName(""), me);
  EXPECT_EQ(sorvane::ownMarkerName("   "), me);
}

TEST(MapMarkers, RoomMarkersSkipBotsVisitorsAndUnlocatedUsers)
{
  FakeGeo geo;
  geo.self = {true, "DE", "Germany", "", 51.17, 10.45};
  geo.located["8.8.8.8"] = {true, "US", "United States", "Mountain View", 37.4, -122.1};
  geo.located["9.9.9.1"] = {true, "CH", "Switzerland", "", 47.0, 8.0};
  geo.located["5.5.5.5"] = {true, "FR", "France", "Paris", 48.8, 2.3};

  const std::vector<NJClient::RemoteUserInfo> users = {
    user("ninbot@8.8.8.8"),          // bot
    user("carol@192.168.1.10"),      // private address
    user("dave"),                    // no address
    user("alice@8.8.8.8"),           // located, city shown
    user("[Listen]eve@5.5.5.5"),     // visitor, any case
    user("mallory[listen]@9.9.9.x"), // "[listen]" further on: a musician; masked octet
    user("trent@7.7.7.7"),           // lookup not finished yet
  };

  auto markers = sorvane::buildMapMarkers(geo, "bob", true, users);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_TRUE(markers[0].isSelf);
  EXPECT_EQ(markers[0].name, "(bob) " + me);
  EXPECT_EQ(markers[0].place, "Germany");
  EXPECT_EQ(markers[1].name, "alice");
  EXPECT_EQ(markers[1].place, "Mountain View");
  EXPECT_FALSE(markers[1].isSelf);
  EXPECT_EQ(markers[2].name, "mallory[listen]");
  EXPECT_EQ(markers[2].countryCode, "CH");
  EXPECT_EQ(markers[2].place, "Switzerland");
  // Only musicians with a public address are looked up, each as it comes.
  EXPECT_EQ(geo.requested.joinIntoString(","), "8.8.8.8,9.9.9.1,7.7.7.7");

  // Out of the room (or no valid own location): only what is known of us.
  markers = sorvane::buildMapMarkers(geo, "", false, users);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].name, me);
  geo.self.valid = false;
  EXPECT_TRUE(sorvane::buildMapMarkers(geo, "bob", false, users).empty());
}

// Names are raw bytes from the server, cut at 128 bytes: ill-formed UTF-8
// (stray continuation bytes, a character cut in half, overlong forms) is
// read safely and still yields the address after the last "@".
TEST(MapMarkers, IllFormedNamesFromTheServer)
{
  FakeGeo geo;
  geo.self = {true, "DE", "Germany", "", 51.17, 10.45};
  geo.located["8.8.8.8"] = {true, "US", "United States", "Mountain View", 37.4, -122.1};
  std::string cut = std::string(125, 'a') + "\xe4\xb8";
  const std::vector<NJClient::RemoteUserInfo> users = {
    user("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01@8.8.8.8"),
    user("\xc0\xaf\xc0\xaf\xff\xfe@8.8.8.8"),
    user(cut.c_str()),
  };
  const auto markers = sorvane::buildMapMarkers(geo, "bob", true, users);
  ASSERT_EQ(markers.size(), 3u); // own and the two with an address
  for (size_t i = 1; i < markers.size(); ++i)
  {
    EXPECT_EQ(markers[i].countryCode, "US");
    EXPECT_TRUE(juce::CharPointer_UTF8::isValidString(markers[i].name.toRawUTF8(), (int)markers[i].name.getNumBytesAsUTF8()));
  }
}
