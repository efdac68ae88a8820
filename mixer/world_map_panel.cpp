/*
 * Paints the musicians' map from the public marker list, working everything out again on each
 * paint. paint counts the located markers for the header, stops there when collapsed or too low,
 * and otherwise has computeGeoBox choose a window in degrees. Projection turns that window and the
 * map rectangle into pixel positions, which the grid, outlines, arcs, dots and labels all share.
 * Layers go down from back to front, so the order of the steps in paint decides what covers what.
 * isLocated is the common filter: counting, window choice and drawing must agree on it.
 */
#include "mixer/world_map_panel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "mixer/country_flags.h"
#include "plugin/untrusted_text.h"
#include "ui/ui_font.h"

namespace sorvane
{
namespace
{

// Outlines as (longitude, latitude) rings whose last point repeats the
// first, traced by hand along capes and coastal points: coarse on purpose.
const double kEurasia[][2] = {
  {-9.3, 37.1}, {-9.3, 43.0}, {-1.8, 43.4}, {-4.7, 48.4}, {1.6, 50.9}, {8.6, 53.9}, {10.6, 57.7}, {5.0, 61.5},
  {14.5, 68.0}, {25.8, 71.1}, {41.0, 66.5}, {69.0, 73.0}, {80.0, 73.5}, {104.3, 77.2}, {140.0, 72.5}, {160.0, 69.7},
  {178.0, 66.0}, {170.0, 60.0}, {163.0, 56.0}, {156.7, 51.0}, {143.0, 59.3}, {137.5, 54.0}, {132.0, 43.0},
  {124.3, 39.9}, {117.7, 38.9}, {121.9, 30.9}, {114.2, 22.3}, {108.0, 21.5}, {109.3, 12.0}, {105.0, 8.6},
  {103.5, 1.3}, {97.6, 16.5}, {91.8, 22.4}, {77.5, 8.1}, {72.8, 19.0}, {66.8, 25.0}, {57.0, 25.6}, {48.5, 30.0},
  {59.8, 22.5}, {43.3, 12.6}, {39.0, 22.0}, {34.9, 29.5}, {35.9, 36.0}, {19.4, 41.5}, {13.7, 45.6}, {18.5, 40.1},
  {8.9, 44.4}, {3.1, 43.1}, {0.2, 38.7}, {-5.6, 36.0}, {-9.3, 37.1}
};
const double kUK[][2] = {
  {-5.7, 50.1}, {1.4, 51.2}, {1.7, 52.6}, {0.2, 53.6}, {-1.6, 55.6}, {-2.0, 57.7}, {-3.0, 58.6}, {-5.0, 58.6},
  {-5.8, 55.0}, {-5.7, 50.1}
};
const double kNorthAmerica[][2] = {
  {-166.0, 65.5}, {-156.5, 71.0}, {-128.0, 70.0}, {-95.0, 68.5}, {-94.0, 59.0}, {-78.0, 62.0}, {-65.0, 60.0},
  {-55.5, 52.3}, {-70.0, 43.5}, {-75.5, 35.3}, {-80.0, 25.5}, {-90.0, 29.5}, {-97.2, 27.0}, {-96.0, 19.0},
  {-87.0, 21.5}, {-83.5, 15.0}, {-77.5, 8.5}, {-92.0, 14.5}, {-105.5, 20.0}, {-117.1, 32.5}, {-124.4, 40.4},
  {-124.7, 48.4}, {-140.0, 59.8}, {-158.0, 57.0}, {-164.0, 60.5}, {-166.0, 65.5}
};
const double kSouthAmerica[][2] = {
  {-72.0, 11.8}, {-61.0, 10.5}, {-52.0, 5.0}, {-50.0, 0.0}, {-35.0, -5.5}, {-39.0, -17.5}, {-43.0, -23.0},
  {-57.5, -38.0}, {-68.5, -52.3}, {-67.3, -54.8}, {-74.5, -52.0}, {-73.7, -37.0}, {-71.5, -18.5}, {-81.3, -5.0},
  {-77.5, 7.0}, {-72.0, 11.8}
};
const double kAfrica[][2] = {
  {-17.2, 14.7}, {-13.0, 27.5}, {-5.9, 35.8}, {10.3, 37.0}, {19.0, 30.3}, {29.9, 31.2}, {32.5, 29.9}, {37.0, 20.0},
  {43.3, 11.8}, {51.2, 11.8}, {39.7, -4.0}, {40.5, -15.0}, {35.5, -24.0}, {31.0, -29.9}, {20.0, -34.8},
  {11.8, -17.0}, {13.2, -8.8}, {9.5, 3.8}, {-7.5, 4.4}, {-17.2, 14.7}
};
const double kAustralia[][2] = {
  {142.5, -10.8}, {146.5, -19.0}, {153.5, -28.0}, {151.2, -33.9}, {150.0, -37.5}, {146.0, -38.3}, {129.0, -31.6},
  {115.0, -34.3}, {113.5, -24.5}, {122.0, -17.5}, {131.0, -12.2}, {136.5, -12.0}, {141.5, -17.0}, {142.5, -10.8}
};
const double kIndonesia[][2] = {
  {95.3, 5.5}, {101.0, -3.0}, {105.6, -6.8}, {115.5, -8.5}, {120.0, 0.0}, {117.0, 5.5}, {103.8, 1.0}, {95.3, 5.5}
};
const double kNewZealand[][2] = {
  {172.7, -34.5}, {172.6, -40.5}, {166.5, -46.0}, {170.9, -45.9}, {174.5, -41.8}, {178.4, -37.7}, {172.7, -34.5}
};
const double kJapan[][2] = {
  {130.7, 31.3}, {135.8, 33.5}, {139.0, 34.7}, {140.9, 35.7}, {141.9, 39.6}, {143.3, 42.0}, {145.3, 43.3},
  {141.7, 45.2}, {140.0, 41.5}, {136.8, 37.3}, {131.0, 34.4}, {129.8, 33.2}, {130.7, 31.3}
};
// The Eurasia ring runs straight from (132.0, 43.0) to (124.3, 39.9) and so cuts this peninsula
// off; it needs a ring of its own.
const double kKorea[][2] = {
  {126.2, 34.8}, {129.3, 35.2}, {129.1, 38.6}, {127.6, 40.0}, {125.0, 39.6}, {126.2, 34.8}
};
// Painted over the Eurasia ring in its own colours. Coastal points such as (117.7, 38.9), (121.9,
// 30.9) and (108.0, 21.5) occur in both tables, so moving one here means moving it there too, or
// the two coasts drift apart.
const double kChinaMainland[][2] = {
  {73.6, 39.4}, {75.5, 40.6}, {78.5, 41.5}, {80.2, 42.1}, {80.5, 44.9}, {82.6, 45.3}, {85.6, 47.1}, {87.3, 49.1},
  {90.0, 47.9}, {91.0, 45.5}, {96.0, 43.5}, {101.5, 42.5}, {105.0, 41.6}, {111.9, 43.7}, {116.5, 46.5},
  {119.5, 47.3}, {115.7, 48.0}, {117.4, 49.6}, {122.4, 53.3}, {125.5, 53.0}, {127.5, 50.0}, {130.9, 47.9},
  {134.8, 48.3}, {133.5, 45.9}, {131.3, 44.9}, {130.6, 42.4}, {128.0, 41.9}, {124.4, 40.0}, {121.2, 38.8},
  {122.2, 40.6}, {119.5, 39.8}, {117.7, 38.9}, {119.0, 37.4}, {122.7, 37.4}, {120.3, 36.0}, {120.8, 32.5},
  {121.9, 30.9}, {120.6, 27.9}, {117.2, 23.6}, {114.3, 22.3}, {111.0, 21.5}, {110.2, 20.3}, {109.7, 21.4},
  {108.0, 21.5}, {105.3, 23.3}, {101.8, 21.2}, {98.7, 24.1}, {97.5, 28.3}, {88.9, 27.9}, {81.3, 30.2}, {78.7, 34.0},
  {77.8, 35.5}, {74.6, 37.4}, {73.6, 39.4}
};
const double kTaiwan[][2] = {
  {120.2, 22.6}, {120.9, 21.9}, {121.5, 22.8}, {121.9, 25.1}, {121.1, 25.0}, {120.2, 23.5}, {120.2, 22.6}
};
const double kHainan[][2] = {
  {108.7, 19.2}, {109.7, 18.2}, {110.9, 19.1}, {110.4, 20.1}, {109.1, 19.9}, {108.7, 19.2}
};

// Takes the array by reference so that N is deduced from the table itself: adding a point needs no
// count to be updated, and passing a plain pointer does not compile.
template <size_t N>
constexpr int countOf(const double (&)[N][2])
{
  return (int)N;
}

// The literals hold non-ASCII text, which the plain juce::String constructor for const char* does
// not accept; they have to be decoded as UTF-8 explicitly.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// Colours are ARGB with alpha in the top byte. The land fills are opaque and hide the grid beneath
// them, while kChinaStroke at 0x6b is about 42% opaque.
constexpr juce::uint32 kLandFill = 0xff1a2233, kLandStroke = 0xff2e3c57;
constexpr juce::uint32 kChinaFill = 0xff202b42, kChinaStroke = 0x6bf59e0b;
constexpr juce::uint32 kAmber = 0xfff59e0b, kGreen = 0xff10b981, kSky = 0xff38bdf8;
constexpr size_t kMaxLabelBytes = 512;

// The comparison is exact, so an empty code counts as outside: one located marker without a
// country code is enough to leave the China view.
bool isChinaCode(const juce::String& code) { return code == "CN" || code == "HK" || code == "MO" || code == "TW"; }

// Pixel positions come from finite doubles; the clamp keeps a cast to int
// defined whatever the geometry.
int truncToInt(double v) { return (int)std::trunc(std::clamp(v, -1.0e7, 1.0e7)); }

// Linear map from degrees to pixels inside area. Positions outside the window are not clamped;
// they land outside area and rely on the caller's clip.
struct Projection
{
  WorldMapPanel::GeoBox box;
  double lonSpan, latSpan;
  juce::Rectangle<float> area;

  // The floor of 0.001 degrees keeps an empty or inverted box from causing a division by zero or a
  // mirrored map.
  Projection(const WorldMapPanel::GeoBox& b, juce::Rectangle<float> a)
    : box(b), lonSpan(std::max(b.maxLon - b.minLon, 0.001)), latSpan(std::max(b.maxLat - b.minLat, 0.001)), area(a)
  {
  }
  juce::Point<float> operator()(double lon, double lat) const
  {
    // Latitude is flipped because y grows downwards: maxLat gives fy = 0, the top edge. With a
    // window of 70 to 138, longitude 104 gives fx = 34 / 68 = 0.5, the middle.
    const float fx = (float)((lon - box.minLon) / lonSpan), fy = (float)(1.0 - (lat - box.minLat) / latSpan);
    return {area.getX() + area.getWidth() * fx, area.getY() + area.getHeight() * fy};
  }
};

juce::String labelOf(const MapMarker& m)
{
  // Name and place are joined before sanitizing, so the byte limit covers the whole label,
  // separator included. The length handed on is in UTF-8 bytes, not characters.
  const juce::String text = m.place.isNotEmpty() ? m.name + u8(" · ") + m.place : m.name;
  const std::string raw = text.toStdString();
  const std::string safe = sanitizeLine(raw.data(), raw.size(), kMaxLabelBytes);
  return juce::String::fromUTF8(safe.data(), (int)safe.size());
}

void drawHeader(juce::Graphics& g, int w, int hh, int located, bool chinaView)
{
  if (w > 0)
  {
    g.setColour(juce::Colour(0xff232b3c));
    g.fillRect(0, 0, w, 1);
  }
  g.setColour(juce::Colour(0xff0e131d));
  g.fillRect(0, 0, w, hh);
  if (w > 0)
  {
    g.setColour(juce::Colour(0xff232b3c));
    g.fillRect(0, hh - 1, w, 1);
  }

  g.setColour(juce::Colour(kSky));
  g.fillEllipse(10.0f, 9.0f, 6.0f, 6.0f);
  g.setColour(juce::Colour(0xfff8fafc));
  g.setFont(uiFont(11.0f, true));
  g.drawText(u8("乐手实时地理分布"), juce::Rectangle<int>(22, 0, 120, 24), juce::Justification::centredLeft, false);

  g.setColour(juce::Colour(0x2438bdf8));
  g.fillRoundedRectangle(136.0f, 4.0f, 58.0f, 16.0f, 8.0f);
  g.setColour(juce::Colour(kSky));
  g.setFont(uiFont(9.5f, true));
  g.drawText(chinaView ? u8("中国视图") : u8("全球视图"), juce::Rectangle<int>(136, 4, 58, 16),
             juce::Justification::centred, false);

  g.setColour(juce::Colour(0xff94a3b8));
  g.setFont(uiFont(10.0f, false));
  // The text starts at 204 and is w - 290 wide, so it ends at w - 86, 8 pixels before the collapse
  // button at w - 78. Below a width of 390 it stays at 100 pixels rather than shrinking to nothing
  // or going negative.
  g.drawText(u8("已定位 ") + juce::String(located) + u8(" 位乐手（按位置自动缩放）"),
             juce::Rectangle<int>(204, 0, std::max(w, 390) - 290, 24), juce::Justification::centredLeft, true);
}

void drawArc(juce::Graphics& g, juce::Point<float> s, juce::Point<float> t)
{
  // The bend rises by 16% of the distance within limits: 100 pixels give 16, anything under 37.5
  // gives 6 and anything over 137.5 gives 22. Near neighbours still get a visible kink and far
  // ones do not shoot off the map.
  const float bulge = std::clamp(0.16f * s.getDistanceFrom(t), 6.0f, 22.0f);
  const juce::Point<float> bend((s.x + t.x) / 2, (s.y + t.y) / 2 - bulge);
  juce::Path arc;
  arc.startNewSubPath(s);
  arc.lineTo(bend);
  arc.lineTo(t);
  const juce::PathStrokeType wide(4.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::rounded);
  const juce::PathStrokeType thin(1.6f, juce::PathStrokeType::mitered, juce::PathStrokeType::rounded);
  // The wide translucent stroke goes first, so that it shows as a glow on both sides of the thin
  // line drawn over it.
  g.setColour(juce::Colour(0x3838bdf8));
  g.strokePath(arc, wide);
  // A gradient needs two distinct ends; a musician at the user's own spot
  // gets the start colour.
  if (s.getDistanceFrom(t) >= 0.5f)
    g.setGradientFill(juce::ColourGradient(juce::Colour(kAmber), s, juce::Colour(kSky), t, false));
  else
    g.setColour(juce::Colour(kAmber));
  g.strokePath(arc, thin);
  g.setColour(juce::Colour(0xbf38bdf8));
  g.fillEllipse(bend.x - 2, bend.y - 2, 4, 4);
}

void drawDot(juce::Graphics& g, float x, float y, juce::Colour colour)
{
  // withAlpha has a uint8 overload (0 to 255) and a float one (0 to 1). The cast picks the first;
  // a bare int would be ambiguous.
  g.setColour(colour.withAlpha((juce::uint8)0x42));
  g.fillEllipse(x - 7.5f, y - 7.5f, 15, 15);
  g.setColour(colour);
  g.fillEllipse(x - 3.5f, y - 3.5f, 7, 7);
  g.setColour(juce::Colour(0xff080a0f));
  g.drawEllipse(x - 3.5f, y - 3.5f, 7, 7, 1.0f);
}

// The dots of the markers past the labelled ones: one dot per colour drawn
// once at the device's scale, then copied to each position rounded to a
// whole device pixel. A crowd then costs a copy per musician instead of
// three path fills.
class DotSprite
{
public:
  DotSprite(juce::Colour colour, float deviceScale) : scale(std::max(deviceScale, 0.01f))
  {
    // The dot's halo is 15 units wide, so a 16-unit square centred on (8, 8) holds it with half a
    // unit to spare. At scale 1.25 the image is 20 pixels wide, at 1.1 it is 17.6 rounded up to
    // 18.
    const int n = std::max(1, (int)std::ceil(16.0f * scale));
    image = juce::Image(juce::Image::ARGB, n, n, true);
    juce::Graphics sg(image);
    sg.addTransform(juce::AffineTransform::scale(scale));
    drawDot(sg, 8, 8, colour);
  }
  void draw(juce::Graphics& g, float x, float y) const
  {
    // Rounds the top left corner in device pixels and converts back. For x = 20.3 at scale 2, 12.3
    // * 2 = 24.6 becomes 25, so dx is 12.5. Together with the 1 / scale transform, one image pixel
    // then covers one device pixel and the copy stays sharp.
    const float dx = std::round((x - 8) * scale) / scale, dy = std::round((y - 8) * scale) / scale;
    g.drawImageTransformed(image, juce::AffineTransform::scale(1.0f / scale).translated(dx, dy));
  }

private:
  float scale;
  juce::Image image;
};

void drawLabel(juce::Graphics& g, const MapMarker& m, float x, float y, juce::Colour colour, float mapW, float mapTop,
               float mapH)
{
  const juce::String text = labelOf(m);
  const juce::Font font = uiFont(9.5f, m.isSelf);
  // Measured with the same font that draws the text below, as the self marker's font differs. The
  // cap of 114 limits the box to 114 + 14 + 14 = 142 pixels with a flag; longer text is shortened
  // with an ellipsis.
  const float textW = std::min(std::ceil(font.getStringWidthFloat(text)), 114.0f);
  const float f = m.countryCode.isNotEmpty() ? 14.0f : 0.0f;
  const float boxW = textW + f + 14;
  float boxX = x + 7;
  // mapW + 6 is the map's right edge, and the box stops 4 pixels before it. With mapW = 400 and a
  // box of 142, a marker at x = 300 asks for 307 and gets 406 - 142 - 4 = 260. In a very narrow
  // map the right limit wins over the left one.
  boxX = boxX < 10 ? 10 : std::min(boxX, (mapW + 6) - boxW - 4);
  float boxY = y - 8;
  // The box is 16 high, so the limit of 19 leaves 3 pixels at the bottom, matching the 3 at the
  // top.
  boxY = boxY < mapTop + 3 ? mapTop + 3 : std::min(boxY, mapTop + mapH - 19);

  g.setColour(juce::Colour(0xd80c101a));
  g.fillRoundedRectangle(boxX, boxY, boxW, 16, 4);
  g.setColour(colour.withAlpha((juce::uint8)0x8c));
  g.drawRoundedRectangle(boxX, boxY, boxW, 16, 4, 0.8f);

  float tx = boxX + 4;
  if (m.countryCode.isNotEmpty())
  {
    drawCountryFlag(g, {tx, boxY + 3.5f, 12, 9}, m.countryCode);
    tx += 15;
  }
  g.setColour(juce::Colour(0xfff8fafc));
  g.setFont(font);
  // The rectangle is 6 pixels wider than the measured text, so that truncating its position and
  // width to whole pixels does not make text that fits end in an ellipsis.
  g.drawText(text, juce::Rectangle<int>(truncToInt(tx), truncToInt(boxY), (int)textW + 6, 16),
             juce::Justification::centredLeft, true);
}

} // namespace

WorldMapPanel::WorldMapPanel()
{
  // An opaque component promises to cover its whole area, which the fillAll at the start of paint
  // does. Removing that fill would require dropping this flag.
  setOpaque(true);
  collapseButton.setButtonText(u8("收起地图"));
  collapseButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff161c29));
  collapseButton.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff94a3b8));
  // Only forwards the click: collapsed is left for the owner to change. The test is needed because
  // calling an empty std::function throws.
  collapseButton.onClick = [this] {
    if (onCollapse) onCollapse();
  };
  addAndMakeVisible(collapseButton);
}

WorldMapPanel::~WorldMapPanel() = default;

// Keeps an 8-pixel right margin and fits the 24-pixel header. The header's count text is sized
// around this position, so the two must change together.
void WorldMapPanel::resized() { collapseButton.setBounds(getWidth() - 78, 3, 70, 18); }

// Built once on the first call. The entries point into the static tables above, so they stay valid
// for the whole run. The China shapes must stay after kEurasia, whose opaque fill would otherwise
// cover the mainland.
const std::vector<WorldMapPanel::Outline>& WorldMapPanel::outlines()
{
  static const std::vector<Outline> all = {
    {"kEurasia", kEurasia, countOf(kEurasia), false, 1.0f},
    {"kUK", kUK, countOf(kUK), false, 1.0f},
    {"kNorthAmerica", kNorthAmerica, countOf(kNorthAmerica), false, 1.0f},
    {"kSouthAmerica", kSouthAmerica, countOf(kSouthAmerica), false, 1.0f},
    {"kAfrica", kAfrica, countOf(kAfrica), false, 1.0f},
    {"kAustralia", kAustralia, countOf(kAustralia), false, 1.0f},
    {"kIndonesia", kIndonesia, countOf(kIndonesia), false, 1.0f},
    {"kNewZealand", kNewZealand, countOf(kNewZealand), false, 1.0f},
    {"kJapan", kJapan, countOf(kJapan), false, 1.0f},
    {"kKorea", kKorea, countOf(kKorea), false, 1.0f},
    {"kChinaMainland", kChinaMainland, countOf(kChinaMainland), true, 1.2f},
    {"kTaiwan", kTaiwan, countOf(kTaiwan), true, 1.0f},
    {"kHainan", kHainan, countOf(kHainan), true, 1.0f},
  };
  return all;
}

bool WorldMapPanel::isLocated(const MapMarker& m)
{
  // The finite test cannot be dropped: comparisons with NaN are false, so a NaN would slip through
  // the range checks. The limits themselves, 90 and 180, are accepted.
  if (!std::isfinite(m.lat) || !std::isfinite(m.lon) || std::abs(m.lat) > 90 || std::abs(m.lon) > 180) return false;
  // One coordinate away from zero is enough: latitude 51.5 at longitude 0 is located, while
  // (0.005, 0.005) counts as no position.
  return std::abs(m.lat) > 0.01 || std::abs(m.lon) > 0.01;
}

// Works in stages: choose a window, widen it to the panel's proportions, then bring longitudes and
// latitudes within their limits. The order matters, since widening can push an edge past a limit.
WorldMapPanel::GeoBox WorldMapPanel::computeGeoBox(const std::vector<MapMarker>& list, float mapW, float mapH)
{
  GeoBox b{-170, 175, -55, 74};
  // Written as a negated comparison so that NaN sizes are caught as well. It also keeps a zero
  // height away from the aspect division below.
  if (!(mapW >= 2) || !(mapH >= 2)) return b;

  bool any = false, allChina = true;
  double minLon = 0, maxLon = 0, minLat = 0, maxLat = 0;
  for (const auto& m : list)
  {
    if (!isLocated(m)) continue;
    if (!any)
    {
      minLon = maxLon = m.lon;
      minLat = maxLat = m.lat;
      any = true;
    }
    // Longitudes are compared as plain numbers, without wrapping at the date line: markers at 170
    // and -170 count as 340 degrees apart and lead to the world window.
    minLon = std::min(minLon, m.lon), maxLon = std::max(maxLon, m.lon);
    minLat = std::min(minLat, m.lat), maxLat = std::max(maxLat, m.lat);
    allChina = allChina && isChinaCode(m.countryCode);
  }
  // This window is returned as it stands, whereas the all-China window below still goes through
  // the fitting.
  if (!any) return {68, 142, 14, 56};

  if (allChina)
    b = {70, 138, 16, 55};
  else
  {
    // The factors leave a margin around the outermost markers, and the minimums stop a single
    // marker from zooming in without end. One marker at longitude 10, latitude 50 gives -4 to 24
    // by 41 to 59.
    const double lonSpan = std::max((maxLon - minLon) * 1.45, 28.0), latSpan = std::max((maxLat - minLat) * 1.55, 18.0);
    const double lonMid = (minLon + maxLon) / 2, latMid = (minLat + maxLat) / 2;
    b = {lonMid - lonSpan / 2, lonMid + lonSpan / 2, latMid - latSpan / 2, latMid + latSpan / 2};
  }

  // Fit to the panel's proportions.
  const double aspect = (double)mapW / (double)mapH;
  const double L = b.maxLon - b.minLon, A = b.maxLat - b.minLat;
  // Only the span that is too small grows, around its middle, so this step drops no marker. The
  // 1.15 draws a degree of latitude 1.15 times as tall as a degree of longitude is wide. For 28 by
  // 18 degrees in 800 x 400 pixels, 2 * 18 * 1.15 = 41.4 exceeds 28, so longitude widens to 41.4.
  if (L >= aspect * A * 1.15)
  {
    const double mid = (b.minLat + b.maxLat) / 2, half = L / (aspect * 1.15) / 2;
    b.minLat = mid - half, b.maxLat = mid + half;
  }
  else
  {
    const double mid = (b.minLon + b.maxLon) / 2, half = aspect * A * 1.15 / 2;
    b.minLon = mid - half, b.maxLon = mid + half;
  }

  if (b.maxLon - b.minLon >= 340)
  {
    b.minLon = -170, b.maxLon = 175;
  }
  else
  {
    bool done = false;
    // The window is moved as a whole to keep its width and thus the proportions just fitted: -190
    // to -100 becomes -175 to -85.
    if (b.minLon < -175)
    {
      const double shift = -175 - b.minLon;
      b.minLon += shift, b.maxLon += shift;
      if (b.maxLon >= 180)
      {
        b.maxLon = 180;
        done = true;
      }
    }
    // The same towards the west: 150 to 200 becomes 130 to 180.
    if (!done && b.maxLon > 180)
    {
      b.minLon = std::max(b.minLon - (b.maxLon - 180), -175.0);
      b.maxLon = 180;
    }
  }

  // Latitudes stay within -58..78: a window past either end is shifted in
  // whole (clamping one end alone could turn it inside out).
  const double span = b.maxLat - b.minLat;
  // 136 is the full height from -58 to 78, so a larger span cannot be shifted into place. A
  // smaller one keeps its height: -70 to 10 becomes -58 to 22.
  if (span >= 136)
    b.minLat = -58, b.maxLat = 78;
  else if (b.minLat < -58)
    b.minLat = -58, b.maxLat = -58 + span;
  else if (b.maxLat > 78)
    b.minLat = 78 - span, b.maxLat = 78;
  return b;
}

void WorldMapPanel::drawPolyline(juce::Graphics& g, const double (*points)[2], int count, const GeoBox& box,
                                 juce::Rectangle<float> area, juce::Colour fill, juce::Colour stroke,
                                 float thickness) const
{
  if (points == nullptr || count < 2) return;
  const Projection project(box, area);
  juce::Path path;
  path.startNewSubPath(project(points[0][0], points[0][1]));
  for (int i = 1; i < count; ++i) path.lineTo(project(points[i][0], points[i][1]));
  // The tables already repeat their first point, but closing still matters: it makes the stroke
  // join there with a mitre instead of leaving two butt ends.
  path.closeSubPath();
  g.setColour(fill);
  g.fillPath(path);
  g.setColour(stroke);
  g.strokePath(path, juce::PathStrokeType(thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

void WorldMapPanel::paint(juce::Graphics& g)
{
  const int w = getWidth(), h = getHeight();
  g.fillAll(juce::Colour(0xff11151f));
  const int hh = std::min(h, 24);

  int located = 0;
  // Starts true and stays so with no located marker, following the same rule as computeGeoBox, so
  // the badge names the view the map will show.
  bool allChina = true;
  for (const auto& m : markers)
    if (isLocated(m))
    {
      ++located;
      allChina = allChina && isChinaCode(m.countryCode);
    }
  drawHeader(g, w, hh, located, located == 0 || allChina);

  const int body = h - hh;
  // The 20-pixel minimum guarantees a map height of at least 12 after the 8 pixels of margin.
  if (collapsed || body < 20) return;

  const float mapTop = (float)hh + 4, mapW = (float)std::max(w - 12, 0), mapH = (float)body - 8;
  const juce::Rectangle<float> map(6, mapTop, mapW, mapH);
  g.setColour(juce::Colour(0xff090d16));
  g.fillRoundedRectangle(map, 6.0f);

  // Restores the clip when paint returns. Until then the rounded clip hides land, grid lines and
  // arcs that the projection places beyond the map.
  const juce::Graphics::ScopedSaveState state(g);
  juce::Path clip;
  clip.addRoundedRectangle(map, 6.0f);
  g.reduceClipRegion(clip);

  const GeoBox box = computeGeoBox(markers, mapW, mapH);
  const Projection project(box, map);

  g.setColour(juce::Colour(0x0bffffff));
  // Lines outside the window are not skipped; the clip drops them. With a window of 70 to 138 and
  // mapW = 680, the line at 90 lies at 680 * 20 / 68 + 6 = 206.
  if (mapH > 0)
    for (int lon = -150; lon <= 150; lon += 30)
    {
      const float f = (float)((lon - box.minLon) / project.lonSpan);
      g.fillRect(truncToInt(mapW * f + 6), (int)mapTop, 1, (int)mapH);
    }
  if (mapW > 0)
    for (int lat : {-30, 0, 30, 60})
    {
      const float f = (float)(1.0 - (lat - box.minLat) / project.latSpan);
      g.fillRect(6, truncToInt(mapTop + mapH * f), (int)mapW, 1);
    }

  for (const auto& o : outlines())
    drawPolyline(g, o.points, o.count, box, map, juce::Colour(o.china ? kChinaFill : kLandFill),
                 juce::Colour(o.china ? kChinaStroke : kLandStroke), o.thickness);

  // The first located self marker becomes the origin of the arcs. The pointer refers into markers,
  // which must not change during the paint.
  const MapMarker* own = nullptr;
  for (const auto& m : markers)
    if (m.isSelf && isLocated(m))
    {
      own = &m;
      break;
    }
  // The default point is only a filler; each use of ownAt below is guarded by own.
  const juce::Point<float> ownAt = own != nullptr ? project(own->lon, own->lat) : juce::Point<float>();

  // Which markers get the full drawing: the first located ones and the own.
  auto labelled = [this, own] {
    std::vector<bool> full(markers.size(), false);
    // Counts located markers only, so unlocated ones use up no label. The own marker may come on
    // top, which makes 129 full drawings at most.
    int k = 0;
    for (size_t i = 0; i < markers.size(); ++i)
      if (isLocated(markers[i])) full[i] = k++ < kMaxLabelledMarkers || &markers[i] == own;
    return full;
  }();

  // All arcs are drawn before the first dot, so that dots and labels cover the arc ends instead of
  // being crossed by later arcs.
  if (own != nullptr)
    for (size_t i = 0; i < markers.size(); ++i)
      if (labelled[i] && !markers[i].isSelf) drawArc(g, ownAt, project(markers[i].lon, markers[i].lat));

  std::vector<std::pair<juce::Point<float>, bool>> crowd; // position, own colour
  for (size_t i = 0; i < markers.size(); ++i)
  {
    const MapMarker& m = markers[i];
    if (!isLocated(m)) continue;
    juce::Point<float> at = project(m.lon, m.lat);
    const juce::Colour colour(m.isSelf ? kAmber : kGreen);
    // Musicians within 6 pixels of the own dot would hide it or be hidden, so they move onto a
    // small ellipse around their position. The angle comes from the list index and is thus steady
    // between paints: index 0 moves by (8, 0), index 1 by about (-1, 6). Arcs still end at the
    // true position.
    if (own != nullptr && !m.isSelf && at.getDistanceFrom(ownAt) < 6.0f)
      at += {8.0f * (float)std::cos(1.7 * (double)i), 6.0f * (float)std::sin(1.7 * (double)i)};
    if (!labelled[i])
    {
      crowd.emplace_back(at, m.isSelf);
      continue;
    }
    drawDot(g, at.x, at.y, colour);
    drawLabel(g, m, at.x, at.y, colour, mapW, mapTop, mapH);
  }

  // Unlabelled markers all come after the labelled ones in the list.
  if (!crowd.empty())
  {
    const float deviceScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // The own marker is always labelled, so amber serves only further self markers beyond the
    // label limit.
    const DotSprite green(juce::Colour(kGreen), deviceScale), amber(juce::Colour(kAmber), deviceScale);
    // Images are drawn with the opacity of the current colour, so a translucent colour left from
    // earlier drawing would fade the sprites.
    g.setOpacity(1.0f);
    for (const auto& [at, self] : crowd) (self ? amber : green).draw(g, at.x, at.y);
  }

  // Drawn last so that it covers whatever reaches the map's edge. The half-pixel offset centres
  // the 1-pixel line on a pixel, keeping it crisp and inside the clip.
  g.setColour(juce::Colour(0xff232b3c));
  g.drawRoundedRectangle(6.5f, mapTop + 0.5f, std::max(mapW - 1, 0.0f), std::max(mapH - 1, 0.0f), 6.0f, 1.0f);
}

} // namespace sorvane
