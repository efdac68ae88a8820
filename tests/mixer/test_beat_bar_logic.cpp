// The beat bar's rules as tables: the entry parse, the tap meter, the texts
// (values, hints, drum note, pill), the flash and pulse, and the beat runs
// and label strides that keep painting bounded.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "mixer/beat_bar_logic.h"

namespace bb = sorvane::beatbar;

namespace
{
// The expected texts hold Chinese characters as UTF-8 bytes. The plain juce::String constructor
// for a char pointer is meant for ASCII, so they are decoded explicitly before any comparison.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
} // namespace

// Halves round away from zero, so 0.5 gives 1, -0.5 gives -1 and 2.5 gives 3. A finite value
// outside the int range stops at the nearer limit, while NaN and both infinities give 0 instead of
// a limit. The last three rows sit right at the edges: 2147483647.4 still rounds to INT_MAX, and
// 2147483648.0 is the first whole number past it.
TEST(BeatBarLogic, RoundingIsCheckedAtEveryEdge)
{
  const struct
  {
    double in;
    int out;
  } cases[] = {{0.5, 1},         {-0.5, -1},      {2.5, 3},        {1.49, 1},        {119.5, 120},
               {kNaN, 0},        {kInf, 0},       {-kInf, 0},      {1e30, INT_MAX},  {-1e30, INT_MIN},
               {2147483647.4, INT_MAX}, {2147483648.0, INT_MAX}, {-2147483649.0, INT_MIN}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bb::roundChecked(c.in), c.out);
  }
}

// The BPM rows pin the range 40 to 300 and the BPI rows 2 to 192, both ends included. Length
// counts as well as value: "090" is three digits and reads as 90, but "0016" is refused although
// 16 would be in range. Signs and spaces are refused, not trimmed.
TEST(BeatBarLogic, EntryAcceptsOneToThreeDigitsInRangeOnly)
{
  const struct
  {
    const char* text;
    bool isBpm;
    std::optional<int> value;
  } cases[] = {
    {"300", true, 300},   {"301", true, std::nullopt}, {"40", true, 40},   {"39", true, std::nullopt},
    {"090", true, 90},    {"", true, std::nullopt},    {"0", true, std::nullopt},
    {"-5", true, std::nullopt},  {"+90", true, std::nullopt}, {" 90", true, std::nullopt},
    {"90 ", true, std::nullopt}, {"9a", true, std::nullopt},  {"99999999999", true, std::nullopt},
    {"4294967336", true, std::nullopt}, // 40 after a 32-bit wrap
    {"１２０", true, std::nullopt},     // full-width digits
    {"2", false, 2},      {"1", false, std::nullopt},  {"192", false, 192}, {"193", false, std::nullopt},
    {"16", false, 16},    {"0016", false, std::nullopt},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    // Decoding matters for the full-width row: it becomes three characters, which passes a length
    // limit of three, so it is the test for ASCII digits that has to turn it down.
    EXPECT_EQ(bb::parseTempoEntry(u8(c.text), c.isBpm), c.value);
  }
}

// The flag picks which number is read, and the other one in the row is filler. Rounding comes
// before the test for a usable value: 119.5 opens as "120", while 0.4 rounds to 0 and opens empty
// like a negative or non-finite tempo.
TEST(BeatBarLogic, EntryOpensWithTheRoundedValueOrEmpty)
{
  const struct
  {
    bool isBpm;
    float bpm;
    int bpi;
    const char* text;
  } cases[] = {{true, 119.5f, 16, "120"}, {true, 0.4f, 16, ""}, {true, kNaNf, 16, ""}, {true, kInff, 16, ""},
               {true, -3.0f, 16, ""},    {false, 120.0f, 16, "16"}, {false, 120.0f, 0, ""}, {false, 120.0f, -7, ""}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bb::entryInitialText(c.isBpm, c.bpm, c.bpi), u8(c.text));
  }
  EXPECT_EQ(bb::voteText(true, 300), "!vote bpm 300");
  EXPECT_EQ(bb::voteText(false, 16), "!vote bpi 16");
}

// The meter keeps its state with the caller: the tap times, the last tap and the tempo go by
// reference into tapStep for a tap and tapExpire for a timer tick. Each row replays a sequence on
// fresh state and checks all three at the end.
TEST(BeatBarLogic, TapMeterSequences)
{
  enum Kind
  {
    Tap,
    Tick
  };
  struct Step
  {
    Kind kind;
    double t;
  };
  struct Case
  {
    const char* name;
    // The tempo held before the first step. A nonzero start shows that taps which yield no valid
    // tempo leave the old one standing instead of resetting it.
    int startBpm;
    std::vector<Step> steps;
    int bpm;
    size_t taps;
    // Time of the newest tap in milliseconds, or 0 once a tick has cleared the meter.
    double last;
  };
  // Builds n evenly spaced taps: taps(1000, 500, 4) gives 1000, 1500, 2000 and 2500, whose mean
  // gap of 500 ms makes 60000 / 500 = 120 BPM.
  auto taps = [](double first, double every, int n) {
    std::vector<Step> s;
    for (int i = 0; i < n; ++i) s.push_back({Tap, first + every * i});
    return s;
  };
  // The first list is taken by value, so appending changes a copy and calls can be nested.
  auto plus = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The 150 to 2500 ms limits apply to the mean gap, not to a single one: after gaps of 500 and
  // 3000 ms the mean is 1750, and 60000 / 1750 rounds to 34. The two timeouts differ at their
  // edge: a tap exactly 3000 ms after the last continues the series, while a tick at that moment
  // clears it. A tap that starts a new series keeps the old tempo until a second one arrives.
  const Case cases[] = {
    {"four taps 500 ms apart", 0, taps(1000, 500, 4), 120, 4, 2500},
    {"one tap: no tempo yet", 0, taps(1000, 0, 1), 0, 1, 1000},
    {"two taps 100 ms apart keep the tempo", 77, taps(1000, 100, 2), 77, 2, 1100},
    {"150 ms is the fastest", 0, taps(1000, 150, 2), 400, 2, 1150},
    {"149 ms is too fast", 0, taps(1000, 149, 2), 0, 2, 1149},
    {"2500 ms is the slowest", 0, taps(1000, 2500, 2), 24, 2, 3500},
    {"2501 ms is too slow", 0, taps(1000, 2501, 2), 0, 2, 3501},
    {"3000 ms later still the same series", 0, plus(taps(1000, 500, 2), {{Tap, 4500}}), 34, 3, 4500},
    {"3001 ms later a new series", 0, plus(taps(1000, 500, 2), {{Tap, 4501}}), 120, 1, 4501},
    // 1000 ms then seven at 500: all nine would average 562.5 ms (107 BPM).
    {"nine taps: the last eight", 0, plus({{Tap, 1000}}, taps(2000, 500, 8)), 120, 8, 5500},
    {"twenty taps keep eight", 0, taps(1000, 250, 20), 240, 8, 5750},
    {"tick 2999 ms after keeps the meter", 0, plus(taps(1000, 500, 2), {{Tick, 4499}}), 120, 2, 1500},
    {"tick 3000 ms after clears it", 0, plus(taps(1000, 500, 2), {{Tick, 4500}}), 0, 0, 0},
    {"tick with no tap pending", 0, {{Tick, 1e9}}, 0, 0, 0},
    {"after a clear a new series", 0, plus(plus(taps(1000, 500, 2), {{Tick, 9000}}), taps(9100, 400, 2)), 150, 2,
     9500},
    {"a clock going back keeps the tempo", 90, {{Tap, 5000}, {Tap, 4000}}, 90, 2, 4000},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<double> times;
    double last = 0.0;
    int bpm = c.startBpm;
    // Steps run strictly in order on the same three variables, so a later tap sees what an earlier
    // tick cleared.
    for (const auto& s : c.steps)
      if (s.kind == Tap)
        bb::tapStep(times, last, bpm, s.t);
      else
        bb::tapExpire(times, last, bpm, s.t);
    EXPECT_EQ(bpm, c.bpm);
    EXPECT_EQ(times.size(), c.taps);
    // Exact comparison of doubles is fine here because the times in the table are whole
    // milliseconds.
    EXPECT_EQ(last, c.last);
  }

  // Times the owner left behind: more than eight, or not numbers at all.
  std::vector<double> times(12, 100.0);
  // The tap at 600 comes 500 ms after this one and so joins the old series. The list must then
  // shrink from thirteen to eight in one call. Those eight span 500 ms over seven gaps, about 71
  // ms each, which is too fast, so the tempo stays at 50.
  double last = 100.0;
  int bpm = 50;
  bb::tapStep(times, last, bpm, 600.0);
  EXPECT_EQ(times.size(), 8u);
  times = {kNaN};
  last = kNaN;
  bb::tapStep(times, last, bpm, 1000.0);
  // A NaN time gives a NaN gap, and no tempo may be made from it. Since nothing in between sets
  // the tempo, this also confirms that the tap before left it at 50.
  EXPECT_EQ(bpm, 50);
}

// Tempo is rounded before it is judged, so 0.5 shows as "1" while 0 and non-finite values show as
// "--". The drum note has no such blank: it falls back to 120 BPM. Beat numbers are one-based and
// are added up in more than 32 bits, so INT_MAX reads 2147483648 instead of wrapping to a negative
// number.
TEST(BeatBarLogic, ReadoutTexts)
{
  const struct
  {
    juce::String got;
    const char* want;
  } cases[] = {
    {bb::bpmValueText(120.4f), "120"},
    {bb::bpmValueText(0.5f), "1"},
    {bb::bpmValueText(0.0f), "--"},
    {bb::bpmValueText(kNaNf), "--"},
    {bb::bpmValueText(kInff), "--"},
    {bb::bpmValueText(-kInff), "--"},
    {bb::bpmValueText(1e30f), "2147483647"},
    {bb::bpiValueText(16), "16"},
    {bb::bpiValueText(0), "--"},
    {bb::bpiValueText(-1), "--"},
    {bb::bpiValueText(INT_MAX), "2147483647"},
    {bb::valueTag(false, false), "本地"},
    {bb::valueTag(true, false), "投票"},
    {bb::valueTag(true, true), "只读"},
    {bb::tapReadout(0), "0 BPM"},
    {bb::tapReadout(120), "120 BPM"},
    {bb::tapReadout(-3), "0 BPM"},
    {bb::drumNoteText(true, 119.6f), "同步房间 BPM (120) · 注入本地输入"},
    {bb::drumNoteText(false, 90.0f), "离线本地节拍 (90 BPM) · 可自由修改"},
    {bb::drumNoteText(false, 0.0f), "离线本地节拍 (120 BPM) · 可自由修改"},
    {bb::drumNoteText(true, kNaNf), "同步房间 BPM (120) · 注入本地输入"},
    {bb::drumNoteText(true, -kInff), "同步房间 BPM (120) · 注入本地输入"},
    {bb::loopHintText(true, 64), "低缓冲提示：64 采样（如遇爆音建议 ≥128）"},
    {bb::loopHintText(false, 64), "点按等待下个循环自动录放 · 最多三轨叠加 · 再点清空"},
    {bb::beatText(4, 16), "第 5 / 16 拍"},
    {bb::beatText(INT_MAX, INT_MAX), "第 2147483648 / 2147483647 拍"},
    {bb::beatText(-1, 16), "第 0 / 16 拍"},
    {bb::hubText(0), "1"},
    {bb::hubText(INT_MAX), "2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, u8(c.want));

  // The credits name the team, nobody in person.
  EXPECT_TRUE(bb::creditsText().startsWith("Sorvane"));

  // The hint needs at least one drop and a block of 1 to 127 samples. Sizes of 0 and below give no
  // hint whatever the drops say.
  const struct
  {
    int block;
    uint64_t drops;
    bool hint;
  } hints[] = {{64, 1, true}, {1, 5, true}, {127, 1, true}, {128, 1, false},
               {0, 1, false}, {-1, 1, false}, {64, 0, false}, {INT_MAX, 1, false}};
  for (const auto& h : hints)
  {
    SCOPED_TRACE(h.block);
    EXPECT_EQ(bb::lowBufferHintApplies(h.block, h.drops), h.hint);
  }
}

// Two intervals or audio already heard mean synced. Otherwise a visit picks the text first, and
// then whether other users are present. The remaining beats are bpi - beat, at least 1: 16 - 12 =
// 4, which at 120 BPM takes 4 x 60 / 120 = 2 seconds. Seconds are left out unless the tempo is
// above 1.
TEST(BeatBarLogic, SyncPillTexts)
{
  const struct
  {
    const char* name;
    bool spectating;
    int intervals;
    bool heard;
    int users;
    int bpi, beat;
    float bpm;
    bool synced;
    const char* text;
  } cases[] = {
    {"waiting with a musician", false, 1, false, 1, 16, 12, 120.0f, false, "等待下一小节第一拍同步出声（剩余 4 拍 · 约 2 秒）"},
    {"waiting alone", false, 1, false, 0, 16, 12, 120.0f, false, "首小节节拍对齐中（剩余 4 拍 · 约 2 秒）"},
    {"waiting on a visit", true, 0, false, 3, 16, 12, 120.0f, false, "等待旁观首小节同步（剩余 4 拍 · 约 2 秒）"},
    {"no tempo: no seconds", false, 0, false, 0, 16, 12, 0.0f, false, "首小节节拍对齐中（剩余 4 拍）"},
    {"tempo 1: no seconds", false, 0, false, 0, 16, 12, 1.0f, false, "首小节节拍对齐中（剩余 4 拍）"},
    {"tempo NaN: no seconds", false, 0, false, 0, 16, 12, kNaNf, false, "首小节节拍对齐中（剩余 4 拍）"},
    {"at least one second", false, 0, false, 0, 16, 15, 300.0f, false, "首小节节拍对齐中（剩余 1 拍 · 约 1 秒）"},
    {"beat past the interval: 1 beat", false, 0, false, 0, 16, 40, 120.0f, false, "首小节节拍对齐中（剩余 1 拍 · 约 1 秒）"},
    {"slow tempo rounds up", false, 0, false, 0, 16, 15, 1.5f, false, "首小节节拍对齐中（剩余 1 拍 · 约 40 秒）"},
    {"huge distance is clamped", false, 0, false, 0, INT_MAX, -1, 120.0f, false,
     "首小节节拍对齐中（剩余 2147483647 拍 · 约 1073741824 秒）"},
    {"huge seconds are clamped", false, 0, false, 0, INT_MAX, 0, 1.0001f, false,
     "首小节节拍对齐中（剩余 2147483647 拍 · 约 2147483647 秒）"},
    {"second interval: synced", false, 2, false, 1, 16, 3, 120.0f, true, "房间音频已同步"},
    {"heard: synced", false, 0, true, 1, 16, 3, 120.0f, true, "房间音频已同步"},
    {"heard on a visit", true, 5, true, 1, 16, 3, 120.0f, true, "旁观音频已同步"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const auto pill = bb::syncPill(c.spectating, c.intervals, c.heard, c.users, c.bpi, c.beat, c.bpm);
    EXPECT_EQ(pill.synced, c.synced);
    EXPECT_EQ(pill.text, u8(c.text));
  }
}

// A flash time of 0 means no flash is running, so it gives white without being reported as
// expired. A running flash fades linearly from green to white over 2500 ms: at 6250 it is 1250 ms
// old and half way. Times in the future, negative or not finite count as expired, so that a bad
// stamp can't hold the colour.
TEST(BeatBarLogic, FlashAndPulse)
{
  const juce::Colour green(0xff10b981), white(0xfff8fafc);
  const struct
  {
    const char* name;
    double flash, now;
    juce::Colour colour;
    bool expired;
  } cases[] = {
    {"none", 0.0, 5000.0, white, false},
    {"just changed", 5000.0, 5000.0, green, false},
    {"half way", 5000.0, 6250.0, green.interpolatedWith(white, 0.5f), false},
    {"over at 2500 ms", 5000.0, 7500.0, white, true},
    {"in the future", 9000.0, 5000.0, white, true},
    {"not a time", kNaN, 5000.0, white, true},
    {"infinite", kInf, 5000.0, white, true},
    {"negative", -1.0, 5000.0, white, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    bool expired = false;
    EXPECT_EQ(bb::valueColour(c.flash, c.now, expired).getARGB(), c.colour.getARGB());
    EXPECT_EQ(expired, c.expired);
  }

  // sin = 1 and sin = -1: the pulse's two ends.
  const double top = (juce::MathConstants<double>::pi / 2.0) / 0.006;
  // The sine runs at 0.006 radians per millisecond, so one pulse lasts about 1047 ms, with its
  // peak near 262 ms and its low point near 785 ms.
  const double bottom = (3.0 * juce::MathConstants<double>::pi / 2.0) / 0.006;
  EXPECT_EQ(bb::pulseAlpha(top), 255);
  EXPECT_EQ(bb::pulseAlpha(bottom), 115); // round(0.45 x 255)
  // Steps of 13 ms up to 2000 cover nearly two periods, so the bounds are checked at many phases
  // and not just at the two ends.
  for (double t = 0.0; t < 2000.0; t += 13.0)
  {
    EXPECT_GE(bb::pulseAlpha(t), 115);
    EXPECT_LE(bb::pulseAlpha(t), 255);
  }
  EXPECT_EQ(bb::pulseAlpha(kNaN), 0);
}

// The three runs add up to the interval length, as in 4 + 1 + 11 = 16, and a length of 0 or less
// gives none. A beat past the end makes every cell earlier, and a negative beat makes every cell
// later. In both cases there is no current cell, and its index is reported as 0.
TEST(BeatBarLogic, BeatRunsAndLabelStrides)
{
  const struct
  {
    int bpi, beat;
    int64_t earlier;
    bool hasCurrent;
    int64_t current, later;
  } runs[] = {
    {16, 4, 4, true, 4, 11},        {16, 0, 0, true, 0, 15},   {16, 15, 15, true, 15, 0},
    {16, 16, 16, false, 0, 0},      {16, 99, 16, false, 0, 0}, {16, -1, 0, false, 0, 16},
    {0, 0, 0, false, 0, 0},         {-5, 3, 0, false, 0, 0},   {INT_MAX, INT_MAX - 1, INT_MAX - 1, true, INT_MAX - 1, 0},
    {INT_MAX, INT_MIN, 0, false, 0, INT_MAX},
  };
  for (const auto& r : runs)
  {
    SCOPED_TRACE(testing::Message() << r.bpi << " " << r.beat);
    const auto got = bb::splitBeats(r.bpi, r.beat);
    EXPECT_EQ(got.earlier, r.earlier);
    EXPECT_EQ(got.hasCurrent, r.hasCurrent);
    EXPECT_EQ(got.current, r.current);
    EXPECT_EQ(got.later, r.later);
  }

  // The step between numbers changes just above 16 and just above 32, so both sides of each edge
  // are checked.
  EXPECT_EQ(bb::numberStride(16), 1);
  EXPECT_EQ(bb::numberStride(17), 4);
  EXPECT_EQ(bb::numberStride(32), 4);
  EXPECT_EQ(bb::numberStride(33), 8);

  // The stride is the base, enlarged by powers of two until stride x step reaches the spacing. For
  // base 4 and step 0.0778, 64 gives 4.98 and falls short of 8, while 128 gives 9.96 and fits.
  // Reaching the spacing exactly is enough: 4 x 2.0 = 8 keeps 4.
  const struct
  {
    int64_t base;
    double step, spacing;
    int64_t stride;
  } strides[] = {{8, 4.05, 20.0, 8}, {4, 0.0778, 8.0, 128}, {1, 48.0, 10.0, 1}, {4, 2.0, 8.0, 4}};
  for (const auto& s : strides) EXPECT_EQ(bb::thinnedStride(s.base, s.step, s.spacing), s.stride);
  // No spacing at all, or none that can be reached: one label, no overflow.
  EXPECT_GT(bb::thinnedStride(8, 0.0, 5.0), (int64_t)INT_MAX);
  EXPECT_GT(bb::thinnedStride(8, kNaN, 5.0), (int64_t)INT_MAX);
  EXPECT_GT(bb::thinnedStride(8, 1.0, kInf), (int64_t)INT_MAX);
}
