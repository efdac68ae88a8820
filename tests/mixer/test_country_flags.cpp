// Country names and flags: the name table, each flag design sampled at
// 48 x 32, the fallback box, clipping to the rounded area, the star's
// orientation, bad geometry, and lookups from several threads. PNG
// galleries of every flag go to <build>/screenshots/.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "mixer/country_flags.h"
#include "ui/ui_font.h"
#include "support/gui_test_env.h"

using sorvane_test::argbAt;

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

struct NameCase
{
  const char* code;
  const char* name;
};

const NameCase kNameTable[] = {
  {"CN", "中国"},     {"HK", "中国香港"}, {"MO", "中国澳门"}, {"TW", "中国台湾"},   {"JP", "日本"},
  {"KR", "韩国"},     {"US", "美国"},     {"GB", "英国"},     {"DE", "德国"},       {"FR", "法国"},
  {"IT", "意大利"},   {"ES", "西班牙"},   {"BR", "巴西"},     {"CA", "加拿大"},     {"AU", "澳大利亚"},
  {"RU", "俄罗斯"},   {"NL", "荷兰"},     {"SE", "瑞典"},     {"NO", "挪威"},       {"FI", "芬兰"},
  {"DK", "丹麦"},     {"PL", "波兰"},     {"CH", "瑞士"},     {"AT", "奥地利"},     {"BE", "比利时"},
  {"PT", "葡萄牙"},   {"MX", "墨西哥"},   {"AR", "阿根廷"},   {"CL", "智利"},       {"SG", "新加坡"},
  {"MY", "马来西亚"}, {"TH", "泰国"},     {"VN", "越南"},     {"ID", "印度尼西亚"}, {"IN", "印度"},
  {"NZ", "新西兰"},   {"UA", "乌克兰"},   {"TR", "土耳其"},   {"ZA", "南非"},       {"IE", "爱尔兰"},
};

// Inputs beside the table: case, unknown, empty, three letters, blanks.
const NameCase kNameEdges[] = {
  {"hk", "中国香港"}, {"Hk", "中国香港"}, {"it", "意大利"}, {"XX", "XX"}, {"xx", "XX"},
  {"", ""},           {"USA", "USA"},     {"usa", "USA"},   {" CN", " CN"}, {"C", "C"},
};

const char* const kFlagCodes[] = {"CN", "HK", "JP", "KR", "US", "GB", "DE", "FR", "IT", "ES",
                                  "RU", "NL", "PL", "UA", "CA", "BR", "AU", "NZ", "SE", "CH",
                                  "AT", "BE", "IE", "MX", "AR", "IN", "VN", "SG", "TW"};
// Codes drawn as the slate box: named without a design, unknown, empty, too long.
const char* const kFallbackCodes[] = {"MO", "NO", "FI", "DK", "PT", "CL", "MY", "TH",
                                      "ID", "TR", "ZA", "XX", "",   "USA", "C"};

constexpr juce::uint32 kSlate = 0xff1e293b;
constexpr juce::uint32 kW = 0xffffffff;

// One flag painted into `area` of a transparent component.
struct FlagView : juce::Component
{
  juce::String code;
  juce::Rectangle<float> area;
  std::function<void(juce::Graphics&)> before, after;

  FlagView(juce::String c, juce::Rectangle<float> a, int w, int h) : code(std::move(c)), area(a)
  {
    setOpaque(false);
    setSize(w, h);
  }
  void paint(juce::Graphics& g) override
  {
    if (before) before(g);
    sorvane::drawCountryFlag(g, area, code);
    if (after) after(g);
  }
};

// A 48 x 32 flag at (4, 4) of a 56 x 40 transparent image.
juce::Image flag48(const juce::String& code)
{
  sorvane_test::EnsureJuce();
  FlagView view(code, {4.0f, 4.0f, 48.0f, 32.0f}, 56, 40);
  return sorvane_test::snapshot(view);
}

bool sameImage(const juce::Image& a, const juce::Image& b)
{
  if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight()) return false;
  for (int y = 0; y < a.getHeight(); ++y)
    for (int x = 0; x < a.getWidth(); ++x)
      if (argbAt(a, x, y) != argbAt(b, x, y)) return false;
  return true;
}

struct Sample
{
  int x, y; // pixel inside the 48 x 32 area, away from edges and anti-aliasing
  juce::uint32 argb;
};

struct DesignCase
{
  const char* code;
  std::vector<Sample> samples;
};

// Three bands, sampled in the middle of each.
std::vector<Sample> vBands(juce::uint32 a, juce::uint32 b, juce::uint32 c) { return {{8, 16, a}, {24, 16, b}, {40, 16, c}}; }
std::vector<Sample> hBands(juce::uint32 a, juce::uint32 b, juce::uint32 c) { return {{24, 4, a}, {24, 16, b}, {24, 27, c}}; }

const std::vector<DesignCase>& designCases()
{
  static const std::vector<DesignCase> cases = {
    {"CN", {{44, 28, 0xffde2910}, {10, 10, 0xffffde00}}},
    {"HK", {{40, 4, 0xffde2910}, {24, 16, kW}}},
    {"JP", {{4, 4, kW}, {24, 16, 0xffbc002d}}},
    // The blue is a rectangle over the lower half of the disc's square: its
    // corner (17, 22) lies outside the disc.
    {"KR", {{4, 4, kW}, {24, 12, 0xffcd2e3a}, {24, 20, 0xff0047a0}, {17, 22, 0xff0047a0}}},
    {"US", {{40, 5, 0xffb22234}, {40, 3, kW}, {40, 30, 0xffb22234}, {10, 10, 0xff3c3b6e}}},
    {"GB", {{14, 2, 0xff012169}, {6, 4, kW}, {4, 12, kW}, {4, 15, 0xffc8102e}, {23, 4, 0xffc8102e}}},
    {"DE", hBands(0xff111111, 0xffdd0000, 0xffffce00)},
    {"FR", vBands(0xff002395, kW, 0xffed2939)},
    {"IT", vBands(0xff009246, kW, 0xffce2b37)},
    {"ES", {{24, 4, 0xffaa151b}, {24, 16, 0xfff1bf00}, {24, 28, 0xffaa151b}}},
    {"RU", hBands(kW, 0xff0039a6, 0xffd52b1e)},
    {"NL", hBands(0xffae1c28, kW, 0xff21468b)},
    {"PL", {{24, 8, kW}, {24, 24, 0xffdc143c}}},
    {"UA", {{24, 8, 0xff0057b7}, {24, 24, 0xffffd700}}},
    {"CA", {{4, 16, 0xffff0000}, {16, 4, kW}, {24, 16, 0xffff0000}, {40, 16, 0xffff0000}}},
    {"BR", {{3, 3, 0xff009c3b}, {12, 16, 0xffffdf00}, {24, 16, 0xff002776}}},
    {"AU", {{40, 4, 0xff00008b}, {4, 7, 0xffc8102e}, {10, 12, 0xffc8102e}, {35, 13, kW}, {34, 22, kW}}},
    {"NZ", {{40, 4, 0xff00008b}, {4, 7, 0xffc8102e}, {10, 12, 0xffc8102e}, {35, 13, kW}, {34, 22, kW}}},
    {"SE", {{4, 4, 0xff006aa7}, {40, 16, 0xfffecc00}, {17, 4, 0xfffecc00}}},
    {"CH", {{4, 4, 0xffd52b1e}, {16, 16, kW}, {24, 8, kW}, {40, 16, 0xffd52b1e}}},
    {"AT", hBands(0xffed2939, kW, 0xffed2939)},
    {"BE", vBands(0xff111111, 0xfffae042, 0xffed2939)},
    {"IE", vBands(0xff169b62, kW, 0xffff883e)},
    {"MX", vBands(0xff006847, kW, 0xffce1126)},
    {"AR", hBands(0xff74acdf, kW, 0xff74acdf)},
    {"IN", hBands(0xffff9933, kW, 0xff138808)},
    {"VN", {{4, 4, 0xffda251d}, {24, 16, 0xffffff00}}},
    {"SG", {{24, 8, 0xffef3340}, {24, 24, kW}}},
    {"TW", {{8, 8, 0xff000095}, {40, 8, 0xfffe0000}, {8, 24, 0xfffe0000}}},
  };
  return cases;
}

juce::String hex(juce::uint32 v) { return juce::String::toHexString((juce::int64)v).paddedLeft('0', 8); }

} // namespace

TEST(CountryNames, TableAndEdgeInputs)
{
  for (const auto& row : kNameTable)
    EXPECT_EQ(sorvane::countryCodeToZhName(row.code), u8(row.name)) << row.code;
  for (const auto& row : kNameEdges)
    EXPECT_EQ(sorvane::countryCodeToZhName(row.code), u8(row.name)) << "'" << row.code << "'";
}

TEST(CountryFlags, EachDesignSampledAt48x32)
{
  ASSERT_EQ(designCases().size(), std::size(kFlagCodes));
  for (const auto& c : designCases())
  {
    const juce::Image image = flag48(c.code);
    for (const auto& s : c.samples)
      EXPECT_EQ(hex(argbAt(image, 4 + s.x, 4 + s.y)), hex(s.argb)) << c.code << " at " << s.x << "," << s.y;
  }
}

TEST(CountryFlags, CaseAndSharedDesigns)
{
  const juce::Image hk = flag48("HK");
  EXPECT_TRUE(sameImage(flag48("hk"), hk));
  EXPECT_TRUE(sameImage(flag48("Hk"), hk));
  EXPECT_TRUE(sameImage(flag48("NZ"), flag48("AU")));
  EXPECT_FALSE(sameImage(flag48("CN"), hk));
}

TEST(CountryFlags, CodesWithoutADesignGetTheSlateBox)
{
  for (const char* code : kFallbackCodes)
  {
    const juce::Image image = flag48(code);
    // Corners of the box, clear of the centred text and of the frame.
    for (auto [x, y] : {std::pair{3, 3}, std::pair{44, 3}, std::pair{3, 28}, std::pair{44, 28}})
      EXPECT_EQ(hex(argbAt(image, 4 + x, 4 + y)), hex(kSlate)) << "'" << code << "' at " << x << "," << y;
  }
  // A design never shows the slate box.
  for (const char* code : kFlagCodes) EXPECT_NE(argbAt(flag48(code), 7, 7), kSlate) << code;
}

TEST(CountryFlags, NothingOutsideTheRoundedArea)
{
  std::vector<const char*> codes(std::begin(kFlagCodes), std::end(kFlagCodes));
  codes.insert(codes.end(), std::begin(kFallbackCodes), std::end(kFallbackCodes));
  for (const char* code : codes)
  {
    const juce::Image image = flag48(code);
    int outside = 0;
    for (int y = 0; y < image.getHeight(); ++y)
      for (int x = 0; x < image.getWidth(); ++x)
        if ((x < 4 || x >= 52 || y < 4 || y >= 36) && image.getPixelAt(x, y).getAlpha() != 0) ++outside;
    EXPECT_EQ(outside, 0) << code;
    // The 2 px corners are cut: each corner pixel is only partly covered
    // (several layers add up there), the pixel two in along the diagonal fully.
    for (auto [x, y, dx, dy] : {std::tuple{4, 4, 2, 2}, std::tuple{51, 4, -2, 2}, std::tuple{4, 35, 2, -2},
                                std::tuple{51, 35, -2, -2}})
    {
      EXPECT_LT(image.getPixelAt(x, y).getAlpha(), 0xf0) << code << " corner " << x << "," << y;
      EXPECT_EQ(image.getPixelAt(x + dx, y + dy).getAlpha(), 0xff) << code << " inside " << x << "," << y;
    }
  }
}

TEST(CountryFlags, CallersClipColourAndFontSurvive)
{
  sorvane_test::EnsureJuce();
  // The caller clips to a band, sets a colour and a font; after the call it
  // fills with its colour and reads back its clip and font.
  for (const char* code : {"CN", "GB", "XX", ""})
  {
    juce::Rectangle<int> clipAfter;
    float fontAfter = 0;
    FlagView view(code, {4.0f, 4.0f, 48.0f, 32.0f}, 56, 40);
    view.before = [](juce::Graphics& g) {
      g.reduceClipRegion(0, 0, 56, 30);
      g.setColour(juce::Colour(0xff00ff00));
      g.setFont(juce::Font(31.0f));
    };
    view.after = [&](juce::Graphics& g) {
      clipAfter = g.getClipBounds();
      fontAfter = g.getCurrentFont().getHeight();
      g.fillRect(0, 0, 3, 3);
    };
    const juce::Image image = sorvane_test::snapshot(view);
    EXPECT_EQ(clipAfter, juce::Rectangle<int>(0, 0, 56, 30)) << code;
    EXPECT_FLOAT_EQ(fontAfter, 31.0f) << code;
    EXPECT_EQ(hex(argbAt(image, 1, 1)), hex(0xff00ff00)) << code;
    EXPECT_EQ(image.getPixelAt(20, 33).getAlpha(), 0) << code << ": painted below the caller's clip";
  }
}

TEST(CountryFlags, BadGeometryDrawsNothing)
{
  sorvane_test::EnsureJuce();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const juce::Rectangle<float> areas[] = {
    {4, 4, 0, 11}, {4, 4, 16, 0}, {4, 4, -16, 11}, {4, 4, 16, -11}, {nan, 4, 16, 11},
    {4, inf, 16, 11}, {4, 4, inf, 11}, {4, 4, 16, nan}, {-inf, 4, 16, 11},
  };
  for (const auto& area : areas)
  {
    bool colourKept = false;
    FlagView view("CN", area, 40, 30);
    view.before = [](juce::Graphics& g) { g.setColour(juce::Colour(0xff0000ff)); };
    view.after = [&](juce::Graphics& g) { colourKept = true, g.fillRect(0, 0, 1, 1); };
    const juce::Image image = sorvane_test::snapshot(view);
    EXPECT_TRUE(colourKept);
    EXPECT_EQ(hex(argbAt(image, 0, 0)), hex(0xff0000ff)) << area.toString();
    int painted = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        if ((x || y) && image.getPixelAt(x, y).getAlpha() != 0) ++painted;
    EXPECT_EQ(painted, 0) << area.toString();
  }
}

// A star of radius 20 at (30, 30): filled just below its top tip, empty
// just above its bottom (between the two lower points), left and right
// alike; bad centres and radii draw nothing; the caller's colour survives.
TEST(CountryFlags, StarPointsUpAndRefusesBadGeometry)
{
  sorvane_test::EnsureJuce();
  struct StarView : juce::Component
  {
    float cx = 30, cy = 30, r = 20;
    StarView() { setSize(60, 60); }
    void paint(juce::Graphics& g) override
    {
      g.setColour(juce::Colour(0xff0000ff));
      sorvane::drawStar5(g, cx, cy, r, juce::Colour(0xffffde00));
      g.fillRect(0, 0, 1, 1);
    }
  };
  StarView star;
  const juce::Image image = sorvane_test::snapshot(star);
  EXPECT_EQ(hex(argbAt(image, 30, 13)), hex(0xffffde00));  // below the top tip
  EXPECT_EQ(hex(argbAt(image, 30, 30)), hex(0xffffde00));  // centre
  EXPECT_EQ(image.getPixelAt(30, 46).getAlpha(), 0);       // above the bottom: no tip there
  EXPECT_EQ(image.getPixelAt(30, 8).getAlpha(), 0);        // past the tip
  for (int y = 0; y < 60; ++y)
    for (int x = 1; x < 30; ++x)
      ASSERT_NEAR(image.getPixelAt(x, y).getAlpha(), image.getPixelAt(59 - x, y).getAlpha(), 3) << x << "," << y;
  EXPECT_EQ(hex(argbAt(image, 0, 0)), hex(0xff0000ff));

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::tuple<float, float, float> bad[] = {{30, 30, 0}, {30, 30, -5}, {30, 30, nan}, {30, 30, inf},
                                                 {nan, 30, 5}, {30, inf, 5}};
  for (auto [cx, cy, r] : bad)
  {
    star.cx = cx, star.cy = cy, star.r = r;
    const juce::Image empty = sorvane_test::snapshot(star);
    int painted = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 60; ++x)
        if ((x || y) && empty.getPixelAt(x, y).getAlpha() != 0) ++painted;
    EXPECT_EQ(painted, 0) << cx << "," << cy << "," << r;
    EXPECT_EQ(hex(argbAt(empty, 0, 0)), hex(0xff0000ff));
  }
}

// Every flag at the strip's 16 x 11, the map's 12 x 9 and 48 x 32, with its
// code and name beside it; written at 100 % and 200 %.
TEST(CountryFlags, GalleryPngs)
{
  sorvane_test::EnsureJuce();
  struct Gallery : juce::Component
  {
    std::vector<juce::String> codes;
    Gallery()
    {
      for (const char* c : kFlagCodes) codes.push_back(c);
      for (const char* c : kFallbackCodes) codes.push_back(c);
      setSize(2 * 260, 8 + 40 * (((int)codes.size() + 1) / 2));
    }
    void paint(juce::Graphics& g) override
    {
      g.fillAll(juce::Colour(0xff080a0f));
      for (size_t i = 0; i < codes.size(); ++i)
      {
        const float x = 8.0f + 260.0f * (float)(i % 2), y = 8.0f + 40.0f * (float)(i / 2);
        sorvane::drawCountryFlag(g, {x, y + 8, 16, 11}, codes[i]);
        sorvane::drawCountryFlag(g, {x + 24, y + 9, 12, 9}, codes[i]);
        sorvane::drawCountryFlag(g, {x + 44, y, 48, 32}, codes[i]);
        g.setColour(juce::Colour(0xffeef2f8));
        g.setFont(sorvane::uiFont(12.0f, false));
        const juce::String label = (codes[i].isEmpty() ? juce::String("\"\"") : codes[i]) + "  " +
                                   sorvane::countryCodeToZhName(codes[i]);
        g.drawText(label, juce::Rectangle<float>(x + 100, y, 150, 32), juce::Justification::centredLeft, true);
      }
    }
  };
  Gallery gallery;
  for (float scale : {1.0f, 2.0f})
  {
    const juce::Image image = gallery.createComponentSnapshot(gallery.getLocalBounds(), true, scale);
    const juce::File file = sorvane_test::screenshotFile(scale > 1 ? "country_flags_200" : "country_flags_100");
    ASSERT_TRUE(file.getParentDirectory().createDirectory().wasOk());
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << file.getFullPathName();
  }
}

// Names are looked up from paint calls, the geolocation worker and the
// thread that builds the processor at once.
TEST(CountryNamesThread, LookupsFromSeveralThreadsAgree)
{
  std::vector<std::pair<juce::String, juce::String>> expected;
  for (const auto& row : kNameTable)
  {
    expected.emplace_back(row.code, u8(row.name));
    expected.emplace_back(juce::String(row.code).toLowerCase(), u8(row.name));
  }
  for (const auto& row : kNameEdges) expected.emplace_back(row.code, u8(row.name));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 300; ++round)
        for (const auto& [code, name] : expected)
          if (sorvane::countryCodeToZhName(code) != name) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}
