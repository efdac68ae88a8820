/*
 * Turns the beat bar's raw fields into numbers, texts, colours and counts that painting can use as
 * they stand. The functions keep no state of their own: tapStep and tapExpire work on a tap list,
 * last tap time and tempo passed in by reference, and the rest return their result. Floating
 * values become ints through roundChecked, and beat sums are widened to 64 bits first. Tests on
 * times and tempos are written so that NaN falls on the side that changes or shows nothing.
 */
#include "mixer/beat_bar_logic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvane::beatbar
{
namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
} // namespace

int roundChecked(double v)
{
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  // Casting a double outside the int range is undefined in C++, so both ends are handled before
  // the cast. Both are exact in a double, which makes the comparisons exact too.
  if (r >= (double)std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (r <= (double)std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return (int)r;
}

int clampToInt(int64_t v)
{
  return (int)std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

bool hasTempo(float bpm) { return std::isfinite(bpm) && bpm > 0.0f; }

// ---- entry box -------------------------------------------------------------

std::optional<int> parseTempoEntry(const juce::String& text, bool isBpm)
{
  const int n = text.length();
  if (n < 1 || n > 3) return std::nullopt;
  int value = 0;
  for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
  {
    const juce::juce_wchar c = *p;
    if (c < '0' || c > '9') return std::nullopt;
    // "128" builds up as 1, 12, 128. Three digits reach 999 at most, so this cannot overflow, and
    // leading zeros are accepted: "040" gives 40.
    value = value * 10 + (int)(c - '0');
  }
  const int lo = isBpm ? kMinVoteBpm : kMinVoteBpi;
  const int hi = isBpm ? kMaxVoteBpm : kMaxVoteBpi;
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

int currentTempoValue(bool isBpm, float bpm, int bpi) { return isBpm ? roundChecked(bpm) : bpi; }

juce::String entryInitialText(bool isBpm, float bpm, int bpi)
{
  const int v = currentTempoValue(isBpm, bpm, bpi);
  return v >= 1 ? juce::String(v) : juce::String();
}

std::string voteText(bool isBpm, int value)
{
  return std::string(isBpm ? "!vote bpm " : "!vote bpi ") + std::to_string(value);
}

// ---- tap tempo -------------------------------------------------------------

void tapStep(std::vector<double>& tapTimes, double& lastTapMs, int& tapBpm, double t)
{
  // A lastTapMs of 0 means no series is running. A gap of exactly 3000 ms still joins the series
  // here, while tapExpire already clears at that point. Restarting leaves tapBpm alone until a
  // second tap arrives.
  if (lastTapMs > 0.0 && t - lastTapMs > kTapResetMs) tapTimes.clear();
  tapTimes.push_back(t);
  lastTapMs = t;
  // The owner may have left more than eight: keep only the latest eight.
  if (tapTimes.size() > kMaxTaps) tapTimes.erase(tapTimes.begin(), tapTimes.end() - (std::ptrdiff_t)kMaxTaps);

  const size_t n = tapTimes.size();
  if (n < 2) return;
  // The mean over n - 1 intervals needs just the two ends: taps at 1000, 1500 and 2000 give 1000 /
  // 2 = 500 ms, hence 120 BPM. The accepted limits of 150 and 2500 ms correspond to 400 and 24
  // BPM.
  const double d = (tapTimes.back() - tapTimes.front()) / (double)(n - 1);
  // Also false for NaN: a meter fed odd times keeps its tempo.
  if (d >= 150.0 && d <= 2500.0) tapBpm = std::clamp(roundChecked(60000.0 / d), 24, 400);
}

bool tapExpire(std::vector<double>& tapTimes, double& lastTapMs, int& tapBpm, double now)
{
  // Zeroing lastTapMs below makes further ticks return false until the next tap, so one pause is
  // reported once.
  if (!(lastTapMs > 0.0 && now - lastTapMs >= kTapResetMs)) return false;
  lastTapMs = 0.0;
  tapTimes.clear();
  tapBpm = 0;
  return true;
}

// ---- texts -----------------------------------------------------------------

juce::String bpmValueText(float bpm) { return hasTempo(bpm) ? juce::String(roundChecked(bpm)) : juce::String("--"); }

juce::String bpiValueText(int bpi) { return bpi >= 1 ? juce::String(bpi) : juce::String("--"); }

juce::String valueTag(bool connected, bool spectating)
{
  return u8(spectating ? "只读" : connected ? "投票" : "本地");
}

juce::String tapReadout(int tapBpm) { return juce::String(tapBpm > 0 ? tapBpm : 0) + " BPM"; }

juce::String drumNoteText(bool connected, float bpm)
{
  const juce::String n(hasTempo(bpm) ? roundChecked(bpm) : 120);
  if (connected) return u8("同步房间 BPM (") + n + u8(") · 注入本地输入");
  return u8("离线本地节拍 (") + n + u8(" BPM) · 可自由修改");
}

bool lowBufferHintApplies(int hostBlockSize, uint64_t droppedBlocks)
{
  return hostBlockSize >= 1 && hostBlockSize <= 127 && droppedBlocks != 0;
}

juce::String loopHintText(bool lowBuffer, int hostBlockSize)
{
  if (lowBuffer) return u8("低缓冲提示：") + juce::String(hostBlockSize) + u8(" 采样（如遇爆音建议 ≥128）");
  return u8("点按等待下个循环自动录放 · 最多三轨叠加 · 再点清空");
}

juce::String beatText(int beat, int bpi)
{
  // The beat counts from 0 and is shown from 1. Widening before the addition keeps the largest int
  // from overflowing.
  return u8("第 ") + juce::String((juce::int64)beat + 1) + " / " + juce::String(bpi) + u8(" 拍");
}

juce::String hubText(int beat) { return juce::String((juce::int64)beat + 1); }

juce::String offlinePracticeText() { return u8("离线练习模式 · 点左侧 BPM/BPI 可自由调节"); }

juce::String creditsText() { return u8("Sorvane 团队出品 · 为在线合奏而作"); }

SyncPill syncPill(bool spectating, int intervalCount, bool heardRemoteAudio, int userCount, int bpi, int beat,
                  float bpm)
{
  SyncPill pill;
  pill.synced = intervalCount >= 2 || heardRemoteAudio;
  if (pill.synced)
  {
    pill.text = u8(spectating ? "旁观音频已同步" : "房间音频已同步");
    return pill;
  }
  // Beat 4 of 16 leaves 12 beats, about 6 seconds at 120 BPM. A beat at or past bpi still counts
  // as one beat left.
  const int64_t left = std::max<int64_t>((int64_t)bpi - (int64_t)beat, 1);
  int seconds = 0;
  // At 1 BPM or less, or with no finite tempo, seconds stays 0 and the text leaves the time out.
  if (std::isfinite(bpm) && bpm > 1.0f)
    seconds = std::max(1, roundChecked(std::ceil((double)left * 60.0 / (double)bpm)));
  juce::String core = u8("剩余 ") + juce::String(clampToInt(left)) + u8(" 拍");
  if (seconds > 0) core += u8(" · 约 ") + juce::String(seconds) + u8(" 秒");
  if (spectating)
    pill.text = u8("等待旁观首小节同步（") + core + u8("）");
  else if (userCount >= 1)
    pill.text = u8("等待下一小节第一拍同步出声（") + core + u8("）");
  else
    pill.text = u8("首小节节拍对齐中（") + core + u8("）");
  return pill;
}

juce::uint8 pulseAlpha(double now)
{
  // The sine is mapped to 0..1 first, so alpha runs from 0.45 to 1 about once every 1047 ms. An
  // infinite time gives NaN, which the negated test below turns into 0.
  const double alpha = 0.45 + 0.55 * (0.5 + 0.5 * std::sin(0.006 * now));
  if (!(alpha > 0.0)) return 0;
  if (alpha >= 1.0) return 255;
  return (juce::uint8)roundChecked(alpha * 255.0);
}

juce::Colour valueColour(double flashMs, double now, bool& expired)
{
  const juce::Colour white(0xfff8fafc);
  expired = false;
  if (flashMs == 0.0) return white;
  const double e = now - flashMs;
  // A time in the future (or not a time at all) is no highlight either.
  if (!(e >= 0.0 && e < 2500.0))
  {
    expired = true;
    return white;
  }
  return juce::Colour(0xff10b981).interpolatedWith(white, (float)(e / 2500.0));
}

// ---- beats -----------------------------------------------------------------

BeatRuns splitBeats(int bpi, int beat)
{
  BeatRuns r;
  if (bpi < 1) return r;
  const int64_t n = bpi;
  // For 16 beats, beat 4 gives 4 earlier, one current and 11 later; beat 20 gives 16 earlier and
  // no current; beat -1 gives 16 later. The three parts add up to bpi in each case.
  r.earlier = std::clamp<int64_t>(beat, 0, n);
  r.hasCurrent = beat >= 0 && beat < bpi;
  r.current = r.hasCurrent ? beat : 0;
  r.later = n - r.earlier - (r.hasCurrent ? 1 : 0);
  return r;
}

int64_t thinnedStride(int64_t base, double step, double minSpacing)
{
  // Base 4 at 0.5 px per beat with 8 px wanted goes 4, 8, 16. A step of 0 or NaN fails the spacing
  // test each time, so the bound on stride is what ends the loop.
  int64_t stride = std::max<int64_t>(base, 1);
  // Stops short of overflow: a stride beyond every int means one label.
  while (!((double)stride * step >= minSpacing) && stride <= (int64_t(1) << 40)) stride *= 2;
  return stride;
}

int64_t numberStride(int bpi) { return bpi <= 16 ? 1 : bpi <= 32 ? 4 : 8; }

} // namespace sorvane::beatbar
