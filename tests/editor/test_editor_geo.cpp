// The editor and the geolocation service: the own location is asked for
// once, at the twelfth tick of the first window; new results reach the map
// on the next tick; musicians in the room become markers.
#include <gtest/gtest.h>

#include "editor/editor_test_rig.h"
#include "support/geo_test_util.h"

using sorvane::GeoIpService;
using sorvane_test::EditorRig;
using sorvane_test::geoAnswer;
using sorvane_test::geoTarget;
using sorvane_test::HttpResponse;
using sorvane_test::HttpServer;
using sorvane_test::waitUntil;

namespace
{
std::vector<std::string> targets(const HttpServer& server)
{
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.target);
  return out;
}

struct GeoRig : EditorRig
{
  HttpServer server;
  sorvane_test::JumpClock clock;

  GeoRig()
  {
    server.route(geoTarget(""), HttpResponse::Ok(geoAnswer("JP", "", "Tokyo", "35.7", "139.7")));
    server.route(geoTarget("8.8.8.1"), HttpResponse::Ok(geoAnswer("US", "", "Mountain View", "37.4", "-122.1")));
    for (const char* s : {"9.9.9.1", "9.9.9.2"})
      server.route(geoTarget(s), HttpResponse::Ok(geoAnswer("CH", "", "", "47", "8")));
    processor->geoIpService = std::make_unique<GeoIpService>(sorvane_test::geoOptions(server, &clock));
  }
  GeoIpService& geo() { return *processor->geoIpService; }
  // A lookup queued after everything else: once it is stored, every earlier
  // request has been answered and the server's list is complete.
  void settle(const char* sentinel)
  {
    geo().requestIpGeo(sentinel);
    ASSERT_TRUE(waitUntil([&] { return geo().getGeoForIp(sentinel).valid; }));
  }
};
} // namespace

TEST(EditorGeo, OneOwnRequestAtTheTwelfthTickOfTheFirstWindow)
{
  sorvane_test::EnsureJuce();
  GeoRig rig;
  auto& editor = rig.open();
  for (int i = 0; i < 11; ++i) rig.tick();
  rig.settle("9.9.9.1");
  EXPECT_EQ(targets(rig.server), (std::vector<std::string>{geoTarget("9.9.9.1")}));

  rig.tick(); // the twelfth
  ASSERT_TRUE(waitUntil([&] { return rig.geo().resultCounter.load() == 2; })); // the sentinel and the own
  rig.tick();
  ASSERT_EQ(editor.worldMapPanel.markers.size(), 1u);
  const auto& own = editor.worldMapPanel.markers[0];
  EXPECT_TRUE(own.isSelf);
  EXPECT_EQ(own.countryCode, "JP");
  EXPECT_EQ(own.place, "Tokyo");
  EXPECT_DOUBLE_EQ(own.lat, 35.7);

  // A second window counts its own ticks but asks nothing again.
  rig.open();
  for (int i = 0; i < 30; ++i) rig.tick();
  rig.settle("9.9.9.2");
  EXPECT_EQ(targets(rig.server),
            (std::vector<std::string>{geoTarget("9.9.9.1"), geoTarget(""), geoTarget("9.9.9.2")}));
}

TEST(EditorGeo, MusiciansInTheRoomBecomeMarkers)
{
  sorvane_test::EnsureJuce();
  GeoRig rig;
  auto& editor = rig.open();
  rig.setStatus(0);
  rig.setRoster({sorvane_test::rosterUser("bob@8.8.8.x"), sorvane_test::rosterUser("ninbot@8.8.8.x"),
                 sorvane_test::rosterUser("[listen]eve@9.9.9.x"), sorvane_test::rosterUser("lan@192.168.1.x")});
  rig.processor->rosterGeneration.fetch_add(1);
  rig.pushEvent(larkspan::UserInfoChangedEvent{});
  rig.tick();
  ASSERT_TRUE(waitUntil([&] { return rig.geo().resultCounter.load() == 1; }));
  rig.tick();
  const auto& markers = editor.worldMapPanel.markers;
  ASSERT_EQ(markers.size(), 2u); // own (the locale seed) and bob
  EXPECT_TRUE(markers[0].isSelf);
  EXPECT_EQ(markers[1].name, "bob");
  EXPECT_EQ(markers[1].countryCode, "US");
  EXPECT_EQ(markers[1].place, "Mountain View");
  EXPECT_EQ(targets(rig.server), (std::vector<std::string>{geoTarget("8.8.8.1")}));

  rig.showOnDesktop();
  EXPECT_TRUE(sorvane_test::writeScreenshot(*rig.editor, "world_map_editor"));

  // Out of the room: only the own marker stays.
  rig.setStatus(-3);
  rig.tick();
  EXPECT_EQ(editor.worldMapPanel.markers.size(), 1u);
}
