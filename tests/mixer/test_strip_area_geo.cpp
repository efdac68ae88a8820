// Countries on the area with a geolocation service answered by our own
// HTTP server: a roster asks for each address once, results reach the
// strips (channel strips included) and the local strip on refreshGeoFlags,
// the listen card's chips take what is known at once and the rest later.

#include <gtest/gtest.h>

#include "strip_area_rig.h"
#include "support/geo_test_util.h"

using namespace sorvane_test;
using sorvane::GeoIpService;

namespace
{

TEST(StripAreaGeo, CountriesReachStripsAndChipsAsTheyArrive)
{
  HttpServer server;
  JumpClock clock;
  server.route(geoTarget(""), HttpResponse::Ok(geoAnswer("CN", "中国", "Beijing", "39.9", "116.4")));
  server.route(geoTarget("1.2.3.1"), HttpResponse::Ok(geoAnswer("DE", "德国", "Berlin", "52.5", "13.4")));
  server.route(geoTarget("5.6.7.8"), HttpResponse::Ok(geoAnswer("JP", "", "Tokyo", "35.7", "139.7")));
  server.route(geoTarget("9.9.9.9"), HttpResponse::Ok(geoAnswer("CH", "瑞士", "", "47", "8")));

  AreaRig rig(false);
  rig.p().geoIpService = std::make_unique<GeoIpService>(geoOptions(server, &clock));
  auto& geo = *rig.p().geoIpService;
  auto& a = rig.openArea();
  a.setConnectedState();
  rig.roster({musician("alice@1.2.3.x", channels(2)), musician("bob@5.6.7.8", channels(1)), musician("carol")});
  expandAll(a);
  ASSERT_EQ(a.remoteStrips.size(), 5u); // alice and her two channels, bob, carol
  EXPECT_EQ(a.remoteStripAddresses[0], "1.2.3.1");
  EXPECT_EQ(a.remoteStripAddresses[2], "1.2.3.1"); // a channel strip carries its musician's address
  EXPECT_EQ(a.remoteStripAddresses[3], "5.6.7.8");
  EXPECT_EQ(a.remoteStripAddresses[4], "");
  geo.requestSelfGeo();
  ASSERT_TRUE(waitUntil([&] {
    return geo.getGeoForIp("1.2.3.1").valid && geo.getGeoForIp("5.6.7.8").valid && geo.getSelfGeo().countryCode == "CN";
  }));

  a.refreshGeoFlags();
  EXPECT_EQ(a.localStrip.countryCode, "CN");
  EXPECT_EQ(a.localStrip.countryName, u8("中国"));
  for (int i : {0, 1, 2})
  {
    EXPECT_EQ(a.remoteStrips[(size_t)i]->countryCode, "DE") << i;
    EXPECT_EQ(a.remoteStrips[(size_t)i]->countryName, u8("德国")) << i;
  }
  EXPECT_EQ(a.remoteStrips[3]->countryCode, "JP");
  EXPECT_TRUE(a.remoteStrips[4]->countryCode.isEmpty());
  // A roster rebuild takes the known countries at once, without asking again.
  const size_t asked = server.requests().size();
  rig.roster({musician("bob@5.6.7.8", channels(1))});
  EXPECT_EQ(a.remoteStrips[0]->countryCode, "JP");
  EXPECT_EQ(server.requests().size(), asked);

  // The listen card: known countries at once, a new address once answered.
  a.setSpectatingState(true, true, {});
  a.setSpectatingUsers({musician("bob@5.6.7.8"), musician("dora@9.9.9.9"), musician("carol")});
  ASSERT_EQ(a.spectatorPeers.size(), 3u);
  EXPECT_EQ(a.spectatorPeers[0].countryCode, "JP");
  EXPECT_EQ(a.spectatorPeers[2].ip, "");
  ASSERT_TRUE(waitUntil([&] { return geo.getGeoForIp("9.9.9.9").valid; }));
  a.setVisible(true);
  auto& probe = RepaintProbe::attach(a);
  a.refreshGeoFlags();
  EXPECT_EQ(a.spectatorPeers[1].countryCode, "CH");
  EXPECT_EQ(a.spectatorPeers[1].countryName, u8("瑞士"));
  EXPECT_GE(probe.repaints, 1);
  const auto chips = ChannelStripArea::placeChips(a.spectatorPeers, {185, 167, 484, 84}, 484);
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_TRUE(chips[0].flag && chips[1].flag && !chips[2].flag);
  EXPECT_EQ(chips[1].label, u8("dora · 瑞士"));
  // Nothing changed: no repaint.
  probe.repaints = 0;
  a.refreshGeoFlags();
  EXPECT_EQ(probe.repaints, 0);
  rig.closeArea();
  rig.p().geoIpService.reset();
}

} // namespace
