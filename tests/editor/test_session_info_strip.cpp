/*
 * Checks the session info strip from two sides: the texts it derives from its public fields, and
 * the geometry and pixels it produces at a given size. The text cases copy a plain struct into a
 * fresh strip and compare the whole list of values. The layout cases resize one strip and ask for
 * its slots again after each change, then sample a snapshot for the colours.
 */
#include <gtest/gtest.h>

#include "editor/session_info_strip.h"
#include "support/gui_test_env.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

struct Fields
{
  // The order matters: the table rows fill these by position and leave trailing ones at their
  // defaults, so {0, 125000} sets the interval count and the session time only.
  int intervalCount = 0, sessionMs = 0, beat = 0, bpi = 0, syncState = 0;
  bool standalone = false;
  int userCount = 0, maxUsers = 0;
};

void apply(SessionInfoStrip& s, const Fields& f)
{
  s.intervalCount = f.intervalCount;
  s.sessionMs = f.sessionMs;
  s.beat = f.beat;
  s.bpi = f.bpi;
  s.syncState = f.syncState;
  s.standaloneHost = f.standalone;
  s.userCount = f.userCount;
  s.maxUsers = f.maxUsers;
}
} // namespace

TEST(SessionInfoStrip, ReadOutsTable)
{
  struct Case
  {
    const char* what;
    Fields f;
    // Five values with the alignment read-out last, or four when standalone drops it.
    std::vector<const char*> values;
  };
  // Times are whole minutes and seconds: 125000 ms is 125 s, so 2:05. A time of -1 is read as
  // 4294967295 ms, which is 4294967 s, or 71582 minutes and 47 seconds.
  const Case cases[] = {
    {"fresh strip", {}, {"--", "--:--", "--/--", "--", "空闲"}},
    {"session time only counts as data", {0, 125000}, {"0", "2:05", "--/--", "0", "空闲"}},
    {"minutes do not wrap into hours", {3, 3600000, 0, 16}, {"3", "60:00", "1/16", "0", "空闲"}},
    {"beat counted from 1", {1, 0, 15, 16, 1}, {"1", "0:00", "16/16", "0", "等待对齐"}},
    {"bpi 0 with other data", {4, 1000, 2, 0, 2}, {"4", "0:01", "--/--", "0", "同步中"}},
    {"room without capacity", {1, 0, 0, 8, 0, false, 5, 0}, {"1", "0:00", "1/8", "5", "空闲"}},
    {"room with capacity", {1, 0, 0, 8, 0, false, 5, 8}, {"1", "0:00", "1/8", "5/8", "空闲"}},
    {"any other sync state is active", {1, 0, 0, 4, 7}, {"1", "0:00", "1/4", "0", "同步中"}},
    {"standalone leaves out the alignment", {2, 61000, 0, 4, 1, true, 3, 0}, {"2", "1:01", "1/4", "3"}},
    {"time is unsigned", {0, -1}, {"0", "71582:47", "--/--", "0", "空闲"}},
    {"users without data", {0, 0, 0, 0, 0, false, 5, 8}, {"--", "--:--", "--/--", "--", "空闲"}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    SessionInfoStrip strip;
    apply(strip, c.f);
    juce::StringArray want;
    for (const char* v : c.values) want.add(u8(v));
    EXPECT_EQ(strip.valueTexts(), want);
  }
}

TEST(SessionInfoStrip, SlotsCreditAndNarrowStrip)
{
  SessionInfoStrip strip;
  strip.setSize(900, 22);
  auto slots = strip.layoutSlots();
  ASSERT_EQ(slots.size(), 11u);
  // Each value starts where its label ends, and 14 px separate the pairs: 10 + 36 = 46, then 46 +
  // 40 + 14 = 100.
  const int xs[] = {10, 46, 100, 136, 194, 230, 290, 348, 410, 470};
  const int ws[] = {36, 40, 36, 44, 36, 46, 58, 48, 60, 66};
  for (size_t i = 0; i < 10; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].area, juce::Rectangle<int>(xs[i], 0, ws[i], 22));
    EXPECT_EQ(slots[i].isLabel, i % 2 == 0);
  }
  EXPECT_EQ(slots[0].text, u8("小节："));
  EXPECT_EQ(slots[9].colour.getARGB(), 0xff94a3b8u);
  EXPECT_EQ(slots[10].area, juce::Rectangle<int>(536, 0, 354, 22)); // credit: the rest up to W - 10
  EXPECT_TRUE(juce::String(u8(SessionInfoStrip::kCredit)).contains(u8(" · ")));

  // Standalone: the credit line moves into the alignment read-out's place.
  strip.standaloneHost = true;
  slots = strip.layoutSlots();
  ASSERT_EQ(slots.size(), 9u);
  // The fourth value ends at 348 + 48 = 396, and 890 - 396 leaves 494.
  EXPECT_EQ(slots[8].area, juce::Rectangle<int>(396, 0, 494, 22));

  // 100 px: only the first label and its value get room.
  strip.standaloneHost = false;
  strip.setSize(100, 22);
  slots = strip.layoutSlots();
  EXPECT_EQ(slots[0].area.getWidth(), 36);
  EXPECT_EQ(slots[1].area.getWidth(), 40);
  // The first value ends at 86, while the next label would start at 100, past the right limit of
  // 90.
  for (size_t i = 2; i < slots.size(); ++i) EXPECT_EQ(slots[i].area.getWidth(), 0) << i;

  const auto image = sorvane_test::snapshot(strip);
  // Starts just past the first value; row 21 is left out because the bottom line is drawn there.
  for (int x = 88; x < 100; ++x)
    for (int y = 0; y < 21; ++y) ASSERT_EQ(sorvane_test::argbAt(image, x, y), 0xff0b0e16u) << x << "," << y;
}

TEST(SessionInfoStrip, BackgroundAndBottomLine)
{
  SessionInfoStrip strip;
  strip.setSize(600, 22);
  EXPECT_TRUE(strip.isOpaque());
  const auto image = sorvane_test::snapshot(strip);
  EXPECT_EQ(sorvane_test::argbAt(image, 5, 10), 0xff0b0e16u); // left margin
  EXPECT_EQ(sorvane_test::argbAt(image, 90, 3), 0xff0b0e16u);  // gap between slots, above any glyph
  // The line colour is translucent, so the expected pixel is its blend over the background,
  // compared within 1 per channel for rounding.
  const juce::Colour line = juce::Colour(0xff0b0e16).overlaidWith(juce::Colour(0xb2232b3c));
  for (int x : {0, 300, 599})
  {
    const auto got = image.getPixelAt(x, 21);
    EXPECT_NEAR(got.getRed(), line.getRed(), 1);
    EXPECT_NEAR(got.getGreen(), line.getGreen(), 1);
    EXPECT_NEAR(got.getBlue(), line.getBlue(), 1);
  }
}
