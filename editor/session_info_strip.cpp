#include "editor/session_info_strip.h"

#include <algorithm>

#include "editor/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
} // namespace

SessionInfoStrip::SessionInfoStrip() { setOpaque(true); }

SessionInfoStrip::~SessionInfoStrip() = default;

bool SessionInfoStrip::hasData() const { return intervalCount >= 1 || sessionMs != 0 || bpi > 0; }

juce::StringArray SessionInfoStrip::valueTexts() const
{
  const bool data = hasData();
  juce::StringArray v;
  v.add(data ? juce::String(intervalCount) : "--");
  if (data)
  {
    const unsigned ms = static_cast<unsigned>(sessionMs);
    const unsigned minutes = ms / 60000u;
    v.add(juce::String::formatted("%u:%02u", minutes, ms / 1000u - minutes * 60u));
  }
  else
  {
    v.add("--:--");
  }
  v.add(data && bpi >= 1 ? juce::String(beat + 1) + "/" + juce::String(bpi) : "--/--");
  v.add(!data ? juce::String("--")
              : maxUsers > 0 ? juce::String(userCount) + "/" + juce::String(maxUsers) : juce::String(userCount));
  if (!standaloneHost) v.add(syncState == 0 ? u8("空闲") : syncState == 1 ? u8("等待对齐") : u8("同步中"));
  return v;
}

void SessionInfoStrip::paint(juce::Graphics& g)
{
  const int W = getWidth(), H = getHeight();
  g.fillAll(juce::Colour(0xff0b0e16));

  const juce::Font labelFont = sorvane::uiFont(10.5f, false);
  const juce::Font valueFont = sorvane::uiFont(11.0f, true);
  const int right = 10 + std::max(0, W - 20);
  int x = 10;
  // Each slot takes what it asks for, or what is left.
  auto take = [&](int wanted) {
    const int w = std::min(wanted, std::max(0, right - x));
    const int at = x;
    x += w;
    return juce::Rectangle<int>(at, 0, w, H);
  };
  auto label = [&](const char* text, int width) {
    const auto r = take(width);
    g.setFont(labelFont);
    g.setColour(juce::Colour(0xff94a3b8));
    g.drawText(u8(text), r, juce::Justification::centredRight, false);
  };
  auto value = [&](const juce::String& text, int width, juce::Colour colour) {
    const auto r = take(width);
    g.setFont(valueFont);
    g.setColour(colour);
    g.drawText(text, r, juce::Justification::centredLeft, false);
  };

  const auto values = valueTexts();
  const juce::Colour plain(0xffeef2f8);
  label("小节：", 36);
  value(values[0], 40, plain);
  take(14);
  label("时长：", 36);
  value(values[1], 44, plain);
  take(14);
  label("节拍：", 36);
  value(values[2], 46, plain);
  take(14);
  label("房间人数：", 58);
  value(values[3], 48, plain);
  if (!standaloneHost)
  {
    take(14);
    label("DAW 同步：", 60);
    const juce::Colour c(syncState == 0 ? 0xff94a3b8 : syncState == 1 ? 0xfff59e0b : 0xff10b981);
    value(values[4], 66, c);
  }

  const int creditWidth = std::max(0, W - 10 - x);
  g.setFont(sorvane::uiFont(10.0f, false));
  g.setColour(juce::Colour(0xff64748b));
  g.drawText(u8(kCredit), x, 0, creditWidth, H, juce::Justification::centredRight, false);

  g.setColour(juce::Colour(0xb2232b3c));
  g.fillRect(0, H - 1, W, 1);
}
