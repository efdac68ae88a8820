// The world map panel: the view window for the Part's cases and for hostile
// coordinates, the outline tables as geography, and pixel checks of the
// painted panel (header, badge, dots at their projected points, nothing
// outside the map, collapsed and short bodies). PNGs of each case go to
// <build>/screenshots/.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mixer/world_map_panel.h"
#include "support/gui_test_env.h"

using sorvane::MapMarker;
using sorvane::WorldMapPanel;
using sorvane_test::argbAt;
using Box = WorldMapPanel::GeoBox;

namespace
{
// JUCE's plain const char* constructor expects ASCII, so names such as "我" or "São Paulo" must go
// through fromUTF8 to keep their characters.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Latitude comes before longitude here, while Box lists longitudes first and the probe points of
// RingCase are (lon, lat). Swapped arguments compile silently. The code is passed on without u8(),
// so keep it ASCII.
MapMarker marker(const char* name, const char* code, double lat, double lon, bool self = false, const char* place = "")
{
  return {u8(name), code, u8(place), lat, lon, self};
}

// The editor's panel: 1120 - 268 (chat) wide, 148 high: a map of 840 x 116.
constexpr int kW = 852, kH = 148;
// 6 px are kept free on each side; below the 24 px header, 4 px are kept free above the map and 4
// px under it.
constexpr float kMapW = kW - 12, kMapH = kH - 24 - 8;

struct BoxCase
{
  const char* what;
  std::vector<MapMarker> markers;
  float mapW, mapH;
  Box want;
};

// The fitting step of the window for a start box (the Part's formula).
Box fitted(Box b, float mapW, float mapH)
{
  // Grows one side of the box about its centre until the longitude span equals aspect * latitude
  // span * 1.15. The 28 x 18 degree Berlin box on a 300 x 300 map is wider than 20.7, so latitude
  // grows to 28 / 1.15 = 24.3 degrees. On the 840 x 116 map the aspect is 7.24, so longitude grows
  // to about 149.9 degrees. Neither shifting nor clamping happens here, so it gives the full
  // answer only for windows that stay within the limits.
  const double aspect = (double)mapW / mapH, L = b.maxLon - b.minLon, A = b.maxLat - b.minLat;
  if (L >= aspect * A * 1.15)
  {
    const double mid = (b.minLat + b.maxLat) / 2, half = L / (aspect * 1.15) / 2;
    return {b.minLon, b.maxLon, mid - half, mid + half};
  }
  const double mid = (b.minLon + b.maxLon) / 2, half = aspect * A * 1.15 / 2;
  return {mid - half, mid + half, b.minLat, b.maxLat};
}

void expectBox(const Box& got, const Box& want, const std::string& what)
{
  EXPECT_NEAR(got.minLon, want.minLon, 1e-9) << what;
  EXPECT_NEAR(got.maxLon, want.maxLon, 1e-9) << what;
  EXPECT_NEAR(got.minLat, want.minLat, 1e-9) << what;
  EXPECT_NEAR(got.maxLat, want.maxLat, 1e-9) << what;
}

// Expected when the map is under 2 px in either direction or its size is not finite, even if a
// marker is located.
const Box kWorld{-170, 175, -55, 74};
// Expected when no marker is located. It is returned as it stands, not fitted to the aspect: the
// 840 x 116 and the 300 x 300 cases want the same four numbers.
const Box kChinaStart{68, 142, 14, 56};

// Point in a closed ring (even-odd).
bool inside(const double (*pts)[2], int n, double lon, double lat)
{
  // Each edge crossed by a ray from the point flips the answer. The last point repeats the first,
  // so the distinct points end at n - 2, which is where j starts. Comparing both ends with the
  // same strict > counts a vertex at exactly this latitude once, and skips level edges, which
  // would otherwise divide by zero.
  bool in = false;
  for (int i = 0, j = n - 2; i < n - 1; j = i++)
    if ((pts[i][1] > lat) != (pts[j][1] > lat) &&
        lon < pts[i][0] + (lat - pts[i][1]) * (pts[j][0] - pts[i][0]) / (pts[j][1] - pts[i][1]))
      in = !in;
  return in;
}

// Sign of the cross product: 1 if a, b, c turn anticlockwise, -1 if clockwise, 0 if they lie on
// one line within 1e-12.
int orientation(const double* a, const double* b, const double* c)
{
  const double v = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  return (v > 1e-12) - (v < -1e-12);
}

// True only for a proper crossing, where each segment has its ends strictly on opposite sides of
// the other. Touching ends or overlapping collinear segments give a 0 factor and do not count.
bool segmentsCross(const double* a, const double* b, const double* c, const double* d)
{
  return orientation(a, b, c) * orientation(a, b, d) < 0 && orientation(c, d, a) * orientation(c, d, b) < 0;
}

// Shoelace sum with longitude as x and latitude as y, positive for an anticlockwise ring. The
// closing edge is covered only because the first point is repeated at the end.
double signedArea(const double (*pts)[2], int n)
{
  double s = 0;
  for (int i = 0; i + 1 < n; ++i) s += pts[i][0] * pts[i + 1][1] - pts[i + 1][0] * pts[i][1];
  return s / 2;
}

struct RingCase
{
  const char* name;
  // Includes the repeated closing point, so a ring of 6 has 5 edges.
  int count;
  // Compared with == rather than a tolerance, so these must be the very literals that appear in
  // the outline table.
  double minLon, maxLon, minLat, maxLat;
  int turn; // +1 anticlockwise, -1 clockwise, 0 either
  // "sea" really means outside this ring, not water: the kChinaMainland entry at 106.9, 47.9 is an
  // inland point beyond the border. Such probes catch a ring that bulges over its neighbours.
  std::vector<std::pair<double, double>> land, sea; // (lon, lat)
};

const std::vector<RingCase>& ringCases()
{
  // The order matters: the outline test pairs this list with WorldMapPanel::outlines() by index,
  // and later picks entries 0, 9 and 10 directly.
  static const std::vector<RingCase> cases = {
    {"kEurasia", 51, -9.3, 178, 1.3, 77.2, 0,
     {{2.35, 48.85}, {37.6, 55.75}, {77.2, 28.6}, {116.4, 39.9}, {100, 60}}, {{18, 35}, {88, 15}, {65, 15}, {-20, 45}}},
    {"kUK", 10, -5.8, 1.7, 50.1, 58.6, 1, {{-1.5, 53}, {-4, 56.5}, {-0.1, 51.5}}, {{1.5, 55}, {-6.3, 53.3}}},
    {"kNorthAmerica", 26, -166, -55.5, 8.5, 71, 0, {{-100, 40}, {-87.6, 41.9}, {-120, 60}}, {{-90, 25}, {-130, 40}, {-60, 30}}},
    {"kSouthAmerica", 16, -81.3, -35, -54.8, 11.8, 0, {{-60, -10}, {-65, -35}, {-47.9, -15.8}}, {{-30, -10}, {-78, -20}}},
    {"kAfrica", 20, -17.2, 51.2, -34.8, 37, 0, {{20, 0}, {30, 15}, {25, -25}, {-5, 20}}, {{0, -10}, {42, -20}, {18, 35}}},
    {"kAustralia", 14, 113.5, 153.5, -38.3, -10.8, 0, {{134, -25}, {145, -20}, {117, -30}}, {{139.5, -13}, {125, -40}, {155, -25}}},
    {"kIndonesia", 8, 95.3, 120, -8.5, 5.5, 1, {{113, -1}, {110, -7.2}}, {{100, -8}, {110, 6}}},
    {"kNewZealand", 7, 166.5, 178.4, -46, -34.5, 1, {{176, -38.5}, {170, -44}}, {{171, -37}, {178, -44}}},
    {"kJapan", 13, 129.8, 145.3, 31.3, 45.2, 1, {{138.5, 36}, {142.5, 43.5}}, {{135, 39}, {142, 34}}},
    {"kKorea", 6, 125, 129.3, 34.8, 40, 1, {{127.5, 37}}, {{130.5, 37}}},
    {"kChinaMainland", 54, 73.6, 134.8, 20.3, 53.3, -1,
     {{116.4, 39.9}, {104.1, 30.7}, {87.6, 43.8}, {91.1, 29.6}, {126.6, 45.8}, {113.3, 23.1}},
     {{106.9, 47.9}, {105.8, 21.0}, {127, 37.5}, {123.5, 35.0}, {76.9, 43.2}, {85.3, 27.7}}},
    {"kTaiwan", 7, 120.2, 121.9, 21.9, 25.1, 1, {{121.0, 23.8}}, {{119.5, 24}}},
    {"kHainan", 6, 108.7, 110.9, 18.2, 20.1, 1, {{109.8, 19.2}}, {{108, 18.5}}},
  };
  return cases;
}

// The panel under test, sized and painted; a snapshot at the given scale.
juce::Image paintPanel(WorldMapPanel& panel, int w, int h, float scale = 1.0f)
{
  // The size has to be set first, since the snapshot covers the local bounds. At a scale other
  // than 1 image pixels no longer match panel coordinates, so the pixel checks use the default.
  panel.setSize(w, h);
  return panel.createComponentSnapshot(panel.getLocalBounds(), true, scale);
}

juce::Point<int> projected(const Box& b, double lon, double lat, int hh = 24)
{
  // The test's own copy of the panel's projection, valid for a kW x kH panel at scale 1. The floor
  // of 0.001 degrees keeps a flat box from dividing by zero. Latitude is flipped because y grows
  // downwards. A marker in the middle of the window lands at x = 6 + 420 = 426 and y = 24 + 4 + 58
  // = 86.
  const double lonSpan = std::max(b.maxLon - b.minLon, 0.001), latSpan = std::max(b.maxLat - b.minLat, 0.001);
  const float x = 6 + kMapW * (float)((lon - b.minLon) / lonSpan);
  const float y = (float)hh + 4 + kMapH * (float)(1 - (lat - b.minLat) / latSpan);
  return {(int)std::floor(x), (int)std::floor(y)};
}

// Eight padded digits, so a mismatch prints in the same AARRGGBB form as the expected literals.
juce::String hex(juce::uint32 v) { return juce::String::toHexString((juce::int64)v).paddedLeft('0', 8); }

void writePng(const juce::Image& image, const juce::String& name)
{
  // An ASSERT in here leaves only this helper: the calling test is marked as failed but runs on.
  const juce::File file = sorvane_test::screenshotFile(name);
  ASSERT_TRUE(file.getParentDirectory().createDirectory().wasOk());
  // juce::FileOutputStream appends to an existing file, so a PNG from an earlier run has to go
  // first.
  file.deleteFile();
  juce::FileOutputStream out(file);
  juce::PNGImageFormat png;
  ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << name;
}

std::vector<MapMarker> crowd(int n)
{
  // The list starts with the own marker and gets n - 1 random ones after it. The fixed seed
  // repeats the same crowd on each run, but the distribution's results may differ between standard
  // libraries, so tests should project expected points from the computed box rather than hard-code
  // pixels.
  std::vector<MapMarker> list = {marker("(me) 我", "CN", 31.2, 121.5, true, "上海")};
  std::mt19937 random(5);
  std::uniform_real_distribution<double> lat(-45, 65), lon(-160, 170);
  const char* codes[] = {"US", "DE", "JP", "BR", "AU", "FR", "GB", "IN", "ZA", "XX"};
  for (int i = 1; i < n; ++i)
    list.push_back(marker(("player" + std::to_string(i)).c_str(), codes[i % 10], lat(random), lon(random), false,
                          "Somewhere"));
  return list;
}
} // namespace

TEST(WorldMapGeoBox, PartCasesAndHostileCoordinates)
{
  // A lone marker gets a start box of 14 degrees to either side and 9 degrees up and down, before
  // fitting.
  const Box berlinStart{13.4 - 14, 13.4 + 14, 52.5 - 9, 52.5 + 9};
  // The shifted cases can be traced by hand. Longitudes -178 and -160 centre on -169, giving -183
  // to -155; moved right by 8 that is -175 to -147. Shanghai and Taipei on the wide map need 7.24
  // * 39 * 1.15 = 324.8 degrees, which would end near 266, so the window slides left to end at
  // 180. For latitudes -89 and 89 the span of 178 is padded to 275.9, the longitude span follows
  // from that as 317.3, and only the latitudes are cut to -58 and 78.
  const std::vector<BoxCase> cases = {
    {"no markers", {}, kMapW, kMapH, kChinaStart},
    {"no markers, square map", {}, 300, 300, kChinaStart},
    {"all unlocated", {marker("a", "US", 0, 0), marker("b", "DE", 0.005, -0.01)}, kMapW, kMapH, kChinaStart},
    {"non-finite and out of range are unlocated",
     {marker("a", "US", kNan, 10), marker("b", "US", 10, kInf), marker("c", "US", -kInf, 1), marker("d", "US", 91, 1),
      marker("e", "US", 1, -180.5)},
     kMapW, kMapH, kChinaStart},
    {"Berlin only", {marker("me", "DE", 52.5, 13.4, true)}, kMapW, kMapH, fitted(berlinStart, kMapW, kMapH)},
    {"Berlin only, square map", {marker("me", "DE", 52.5, 13.4, true)}, 300, 300, fitted(berlinStart, 300, 300)},
    {"Shanghai and Taipei, square map", {marker("me", "CN", 31.2, 121.5, true), marker("t", "TW", 25.0, 121.5)}, 400,
     300, fitted({70, 138, 16, 55}, 400, 300)},
    {"Shanghai and Taipei, wide map: widened, then shifted to end at 180",
     {marker("me", "CN", 31.2, 121.5, true), marker("t", "TW", 25.0, 121.5)}, kMapW, kMapH,
     {180 - (double)kMapW / kMapH * 39 * 1.15, 180, 16, 55}},
    {"California to Japan: the fitted span reaches 340 degrees",
     {marker("me", "US", 37.4, -122.1, true), marker("j", "JP", 35.7, 139.7)}, 600, 300,
     {-170, 175, -58, 78}},
    {"west of -175 is shifted right", {marker("a", "US", 60, -178), marker("b", "US", 60, -160)}, 300, 300,
     {-175, -147, 60 - 28 / 1.15 / 2, 60 + 28 / 1.15 / 2}},
    {"east of 180 is shifted left", {marker("a", "NZ", -40, 178), marker("b", "NZ", -40, 170)}, 300, 300,
     {152, 180, -40 - 28 / 1.15 / 2, -40 + 28 / 1.15 / 2}},
    {"lon 180", {marker("a", "NZ", -40, 180)}, 300, 300, {152, 180, -40 - 28 / 1.15 / 2, -40 + 28 / 1.15 / 2}},
    {"one marker at -77.8: shifted in, span kept", {marker("a", "AQ", -77.8, 166.7)}, 300, 300,
     {152.0, 180, -58, -58 + 28 / 1.15}},
    {"lat 89: shifted in", {marker("a", "NO", 89, 10)}, 300, 300, {-4, 24, 78 - 28 / 1.15, 78}},
    {"lat -89 and 89: the whole band", {marker("a", "NO", 89, 10), marker("b", "AQ", -89, 10)}, 300, 300,
     {10 - 178 * 1.55 * 1.15 / 2, 10 + 178 * 1.55 * 1.15 / 2, -58, 78}},
    {"map narrower than 2 px", {marker("me", "DE", 52.5, 13.4, true)}, 1.5f, kMapH, kWorld},
    {"map lower than 2 px", {marker("me", "DE", 52.5, 13.4, true)}, kMapW, 1.0f, kWorld},
    {"non-finite map size", {marker("me", "DE", 52.5, 13.4, true)}, std::numeric_limits<float>::quiet_NaN(), kMapH,
     kWorld},
  };
  for (const auto& c : cases)
  {
    const Box got = WorldMapPanel::computeGeoBox(c.markers, c.mapW, c.mapH);
    expectBox(got, c.want, c.what);
    // These limits hold for each case regardless of its expected box, so a wrong expectation in
    // the table cannot hide an unusable window.
    for (double v : {got.minLon, got.maxLon, got.minLat, got.maxLat}) EXPECT_TRUE(std::isfinite(v)) << c.what;
    EXPECT_LT(got.minLat, got.maxLat) << c.what;
    EXPECT_LT(got.minLon, got.maxLon) << c.what;
    EXPECT_GE(got.minLat, -58) << c.what;
    EXPECT_LE(got.maxLat, 78) << c.what;
  }
}

TEST(WorldMapOutlines, RingsAreTheLandTheyName)
{
  const auto& outlines = WorldMapPanel::outlines();
  // Must stop the test on a mismatch, because the code below indexes both lists and reads entries
  // 9 and 10.
  ASSERT_EQ(outlines.size(), ringCases().size());
  for (size_t k = 0; k < outlines.size(); ++k)
  {
    const auto& o = outlines[k];
    const auto& c = ringCases()[k];
    ASSERT_STREQ(o.name, c.name);
    ASSERT_EQ(o.count, c.count) << c.name;
    EXPECT_EQ(o.points[0][0], o.points[o.count - 1][0]) << c.name << " is not closed";
    EXPECT_EQ(o.points[0][1], o.points[o.count - 1][1]) << c.name << " is not closed";
    double minLon = 1e9, maxLon = -1e9, minLat = 1e9, maxLat = -1e9;
    for (int i = 0; i < o.count; ++i)
    {
      minLon = std::min(minLon, o.points[i][0]), maxLon = std::max(maxLon, o.points[i][0]);
      minLat = std::min(minLat, o.points[i][1]), maxLat = std::max(maxLat, o.points[i][1]);
    }
    EXPECT_EQ(minLon, c.minLon) << c.name;
    EXPECT_EQ(maxLon, c.maxLon) << c.name;
    EXPECT_EQ(minLat, c.minLat) << c.name;
    EXPECT_EQ(maxLat, c.maxLat) << c.name;
    const int edges = o.count - 1;
    // Compares edge pairs that share no vertex, hence the start at i + 2. A ring of 6 points has
    // edges 0 to 4 and tests the pairs 0-2, 0-3, 1-3, 1-4 and 2-4.
    for (int i = 0; i < edges; ++i)
      for (int j = i + 2; j < edges; ++j)
      {
        if (i == 0 && j == edges - 1) continue; // neighbours across the closing point
        EXPECT_FALSE(segmentsCross(o.points[i], o.points[i + 1], o.points[j], o.points[j + 1]))
          << c.name << " edges " << i << " and " << j << " cross";
      }
    if (c.turn != 0)
    {
      EXPECT_EQ(signedArea(o.points, o.count) > 0 ? 1 : -1, c.turn) << c.name;
    }
    for (auto [lon, lat] : c.land) EXPECT_TRUE(inside(o.points, o.count, lon, lat)) << c.name << " " << lon << "," << lat;
    for (auto [lon, lat] : c.sea) EXPECT_FALSE(inside(o.points, o.count, lon, lat)) << c.name << " " << lon << "," << lat;
    // Wrapped in std::string to compare the text; == on the bare pointers would compare addresses.
    EXPECT_EQ(o.china, std::string(c.name) == "kChinaMainland" || std::string(c.name) == "kTaiwan" ||
                         std::string(c.name) == "kHainan");
  }
  // The three rings given in full.
  const auto& korea = outlines[9];
  const double koreaWant[][2] = {{126.2, 34.8}, {129.3, 35.2}, {129.1, 38.6}, {127.6, 40}, {125, 39.6}, {126.2, 34.8}};
  for (int i = 0; i < 6; ++i)
  {
    EXPECT_EQ(korea.points[i][0], koreaWant[i][0]) << i;
    EXPECT_EQ(korea.points[i][1], koreaWant[i][1]) << i;
  }
  // For these two rings only the start point is pinned here; the bounds and probe points in the
  // loop above cover the rest of their shape.
  EXPECT_EQ(outlines[0].points[0][0], -9.3);
  EXPECT_EQ(outlines[0].points[0][1], 37.1);
  EXPECT_EQ(outlines[10].points[0][0], 73.6);
  EXPECT_EQ(outlines[10].points[0][1], 39.4);
  EXPECT_FLOAT_EQ(outlines[10].thickness, 1.2f);
}

TEST(WorldMapPanel, HeaderBadgeAndBody)
{
  sorvane_test::EnsureJuce();
  sorvane_test::Hosted<WorldMapPanel> hosted;
  WorldMapPanel& panel = *hosted;
  const juce::Image image = paintPanel(panel, kW, kH);
  EXPECT_EQ(hex(argbAt(image, 3, 23)), hex(0xff232b3c));  // line under the header
  EXPECT_EQ(hex(argbAt(image, 3, 12)), hex(0xff0e131d));  // header
  EXPECT_EQ(hex(argbAt(image, 13, 12)), hex(0xff38bdf8)); // the dot
  const juce::Colour badge = juce::Colour(0xff0e131d).overlaidWith(juce::Colour(0x2438bdf8));
  const juce::Colour got = image.getPixelAt(139, 12);
  // The expected colour is the header with the badge blue laid over it at alpha 0x24. One step of
  // tolerance allows for the renderer rounding the blend differently from overlaidWith.
  EXPECT_NEAR(got.getRed(), badge.getRed(), 1);
  EXPECT_NEAR(got.getGreen(), badge.getGreen(), 1);
  EXPECT_NEAR(got.getBlue(), badge.getBlue(), 1);
  EXPECT_EQ(hex(argbAt(image, 2, 80)), hex(0xff11151f)); // body, left of the map
  EXPECT_EQ(hex(argbAt(image, kW - 3, 80)), hex(0xff11151f));
  EXPECT_EQ(hex(argbAt(image, 400, kH - 2)), hex(0xff11151f)); // below the map
  EXPECT_EQ(hex(argbAt(image, 400, 25)), hex(0xff11151f));     // between header and map
  EXPECT_EQ(hex(argbAt(image, 400, 28)), hex(0xff232b3c));     // the map's frame
  // Laid out by the setSize in paintPanel: the right edge is at kW - 78 + 70, 8 px from the
  // panel's edge.
  EXPECT_EQ(panel.collapseButton.getBounds(), juce::Rectangle<int>(kW - 78, 3, 70, 18));
  writePng(image, "world_map_none");
}

TEST(WorldMapPanel, DotsAtTheirProjectedPoints)
{
  sorvane_test::EnsureJuce();
  sorvane_test::Hosted<WorldMapPanel> hosted;
  WorldMapPanel& panel = *hosted;
  // "nowhere" and "zero" count as unlocated, so they must not influence the window the other three
  // are projected through.
  panel.markers = {marker("(bob) 我", "DE", 52.5, 13.4, true, "Berlin"), marker("ana", "BR", -23.5, -46.6, false, "São Paulo"),
                   marker("ken", "JP", 35.7, 139.7, false, "東京"), marker("nowhere", "US", kNan, 5),
                   marker("zero", "US", 0, 0)};
  const juce::Image image = paintPanel(panel, kW, kH);
  // Needs the same markers and map size the panel painted with, or the sampled pixels would miss
  // the dots.
  const Box box = WorldMapPanel::computeGeoBox(panel.markers, kMapW, kMapH);
  const auto own = projected(box, 13.4, 52.5), ana = projected(box, -46.6, -23.5), ken = projected(box, 139.7, 35.7);
  // Amber marks the own player, green the others.
  EXPECT_EQ(hex(argbAt(image, own.x, own.y)), hex(0xfff59e0b));
  EXPECT_EQ(hex(argbAt(image, ana.x, ana.y)), hex(0xff10b981));
  EXPECT_EQ(hex(argbAt(image, ken.x, ken.y)), hex(0xff10b981));
  // The halo: the marker colour at alpha 0x42 over what lies below, 5 px
  // left of the centre (labels start to the right).
  const juce::Colour halo = image.getPixelAt(ana.x - 5, ana.y);
  // Green must clearly lead red. Over a dark ground such as 0xff11151f the blend gives about 63
  // green against 17 red.
  EXPECT_GT(halo.getGreen(), halo.getRed() + 40);
  writePng(image, "world_map_berlin_brazil_japan");

  // Past the first 128 located markers only dots are drawn, still at their
  // points: the last one lies on top of everything.
  panel.markers = crowd(200);
  panel.markers.push_back(marker("last", "ZA", -30, 20));
  const juce::Image crowded = paintPanel(panel, kW, kH);
  // The markers have changed, so the window has to be computed anew before projecting.
  const Box crowdBox = WorldMapPanel::computeGeoBox(panel.markers, kMapW, kMapH);
  const auto last = projected(crowdBox, 20, -30);
  EXPECT_EQ(hex(argbAt(crowded, last.x, last.y)), hex(0xff10b981));
}

TEST(WorldMapPanel, NothingOutsideTheMap)
{
  sorvane_test::EnsureJuce();
  sorvane_test::Hosted<WorldMapPanel> hosted;
  WorldMapPanel& panel = *hosted;
  // Markers at the window's corners pull their labels in.
  panel.markers = crowd(300);
  // This marker and the next sit at opposite corners of the ranges crowd() draws from, so none
  // lies further out, and the long name has the least room on its right.
  panel.markers.push_back(marker("a very long name that goes on and on and on and on", "US", 65, 170));
  panel.markers.push_back(marker("edge", "US", -45, -160, false, "far south west"));
  const juce::Image image = paintPanel(panel, kW, kH);
  const int mapTop = 28, mapBottom = kH - 4;
  for (int y = 24; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
    {
      // The scan starts at row 24, just under the header line. The map itself covers x 6 to 845
      // and y 28 to 143; everything around it must keep the plain body colour.
      const bool margin = x < 6 || x >= kW - 6 || y < mapTop || y >= mapBottom;
      if (!margin) continue;
      ASSERT_EQ(hex(argbAt(image, x, y)), hex(0xff11151f)) << x << "," << y;
    }
  writePng(image, "world_map_crowded");
}

TEST(WorldMapPanel, CollapsedAndShortBodiesPaintTheHeaderOnly)
{
  sorvane_test::EnsureJuce();
  // A full-height collapsed panel, a 19 px body that is still too short for a map, a header
  // without a body, and a panel cut off within the header.
  for (auto [h, collapsed] : {std::pair{kH, true}, std::pair{24 + 19, false}, std::pair{24, false}, std::pair{10, false}})
  {
    sorvane_test::Hosted<WorldMapPanel> hosted;
  WorldMapPanel& panel = *hosted;
    panel.collapsed = collapsed;
    panel.markers = {marker("me", "DE", 52.5, 13.4, true)};
    const juce::Image image = paintPanel(panel, kW, h);
    for (int y = 24; y < h; ++y)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(hex(argbAt(image, x, y)), hex(0xff11151f)) << h << ": " << x << "," << y;
    // At a height of 10 the sampled row 12 lies outside the image, so that case only checks that
    // painting gets through.
    if (h >= 24)
    {
      EXPECT_EQ(hex(argbAt(image, 3, 12)), hex(0xff0e131d));
    }
    if (collapsed) writePng(image, "world_map_collapsed");
  }
  // Tiny and empty panels paint without failing.
  for (auto [w, h] : {std::pair{0, 0}, std::pair{13, 148}, std::pair{5, 30}, std::pair{1, 1}})
  {
    sorvane_test::Hosted<WorldMapPanel> hosted;
  WorldMapPanel& panel = *hosted;
    panel.markers = crowd(5);
    panel.setSize(w, h);
    // An empty panel has no image to take, so 0 x 0 only exercises the resize. A width of 13
    // leaves 1 px after the side margins, and a width of 5 leaves less than nothing.
    if (w > 0 && h > 0) (void)panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
  }
}

TEST(WorldMapPanel, ScreenshotsOfTheViews)
{
  // No pixels are compared here; the test fails only if a PNG cannot be written, and the images
  // are for looking at.
  sorvane_test::EnsureJuce();
  sorvane_test::Hosted<WorldMapPanel> hosted;
  WorldMapPanel& panel = *hosted;
  panel.markers = {marker("(bob) 我", "CN", 31.2, 121.5, true, "上海"), marker("lin", "TW", 25.0, 121.5, false, "台北"),
                   marker("wu", "HK", 22.3, 114.2, false, "")};
  writePng(paintPanel(panel, kW, kH), "world_map_china");
  panel.markers = {marker("(bob) 我", "DE", 52.5, 13.4, true, "Berlin")};
  writePng(paintPanel(panel, kW, kH), "world_map_berlin");
  panel.markers = {marker("(bob) 我", "US", 37.4, -122.1, true, "Mountain View"), marker("ken", "JP", 35.7, 139.7, false, "東京"),
                   marker("sam", "US", 40.7, -74.0, false, "New York")};
  writePng(paintPanel(panel, kW, kH), "world_map_california_japan");
  // The same layout at double resolution, giving an image of 1704 x 296.
  writePng(paintPanel(panel, kW, kH, 2.0f), "world_map_200");
  panel.markers = crowd(1024);
  writePng(paintPanel(panel, kW, kH, 2.0f), "world_map_crowded_200");
}
