/*
 * Draws one line of session figures from the component's fields. Each paint asks for the slots
 * afresh; the slots take their texts from a list of values, and those turn to dashes until some
 * session data is there. Nothing is cached, so a changed field shows at the next repaint.
 */
#include "editor/session_info_strip.h"

#include <algorithm>

#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
} // namespace

// Opaque means JUCE draws nothing behind the strip, so paint() has to fill the whole area.
SessionInfoStrip::SessionInfoStrip() { setOpaque(true); }

SessionInfoStrip::~SessionInfoStrip() = default;

bool SessionInfoStrip::hasData() const { return intervalCount >= 1 || sessionMs != 0 || bpi > 0; }

// The order is fixed, because layoutSlots picks the values by index. The fifth is left out when
// standaloneHost is set, and index 4 must not be read then.
juce::StringArray SessionInfoStrip::valueTexts() const
{
  const bool data = hasData();
  juce::StringArray v;
  v.add(data ? juce::String(intervalCount) : "--");
  if (data)
  {
    const unsigned ms = static_cast<unsigned>(sessionMs);
    // 125000 ms is 2 minutes and 125 - 120 = 5 seconds, shown as "2:05".
    const unsigned minutes = ms / 60000u;
    v.add(juce::String::formatted("%u:%02u", minutes, ms / 1000u - minutes * 60u));
  }
  else
  {
    v.add("--:--");
  }
  // The beat counts from 0, so beat 3 of 16 reads "4/16".
  v.add(data && bpi >= 1 ? juce::String(beat + 1) + "/" + juce::String(bpi) : "--/--");
  v.add(!data ? juce::String("--")
              : maxUsers > 0 ? juce::String(userCount) + "/" + juce::String(maxUsers) : juce::String(userCount));
  if (!standaloneHost) v.add(syncState == 0 ? u8("空闲") : syncState == 1 ? u8("等待对齐") : u8("同步中"));
  return v;
}

std::vector<SessionInfoStrip::Slot> SessionInfoStrip::layoutSlots() const
{
  const int W = getWidth(), H = getHeight();
  // Slots fill from x 10 to 10 short of the right edge. At a width of 200 the duration value ends
  // at 180, the next gap is cut to 10, and later slots get width 0.
  const int right = 10 + std::max(0, W - 20);
  int x = 10;
  std::vector<Slot> slots;
  // Each slot takes what it asks for, or what is left.
  auto take = [&](int wanted) {
    const int w = std::min(wanted, std::max(0, right - x));
    const juce::Rectangle<int> r(x, 0, w, H);
    x += w;
    return r;
  };
  const juce::Colour labelColour(0xff94a3b8), valueColour(0xffeef2f8);
  auto add = [&](const juce::String& text, int width, bool isLabel, juce::Colour colour) {
    slots.push_back({text, take(width), isLabel, false, colour});
  };

  const auto values = valueTexts();
  add(u8("小节："), 36, true, labelColour);
  add(values[0], 40, false, valueColour);
  take(14);
  add(u8("时长："), 36, true, labelColour);
  add(values[1], 44, false, valueColour);
  take(14);
  add(u8("节拍："), 36, true, labelColour);
  add(values[2], 46, false, valueColour);
  take(14);
  add(u8("房间人数："), 58, true, labelColour);
  add(values[3], 48, false, valueColour);
  if (!standaloneHost)
  {
    take(14);
    add(u8("DAW 同步："), 60, true, labelColour);
    // Splits syncState as valueTexts does, so text and colour have to change together.
    add(values[4], 66, false, juce::Colour(syncState == 0 ? 0xff94a3b8 : syncState == 1 ? 0xfff59e0b : 0xff10b981));
  }
  // The credit gets the rest: at 1120 wide with the sync slot, 574 pixels from x 536.
  slots.push_back({u8(kCredit), {x, 0, std::max(0, W - 10 - x), H}, false, true, juce::Colour(0xff64748b)});
  return slots;
}

void SessionInfoStrip::paint(juce::Graphics& g)
{
  g.fillAll(juce::Colour(0xff0b0e16));
  const juce::Font labelFont = sorvane::uiFont(10.5f, false);
  const juce::Font valueFont = sorvane::uiFont(11.0f, true);
  const juce::Font creditFont = sorvane::uiFont(10.0f, false);
  for (const auto& slot : layoutSlots())
  {
    // Slots squeezed to nothing are skipped.
    if (slot.area.isEmpty()) continue;
    g.setFont(slot.isCredit ? creditFont : slot.isLabel ? labelFont : valueFont);
    g.setColour(slot.colour);
    const auto just = slot.isLabel || slot.isCredit ? juce::Justification::centredRight
                                                    : juce::Justification::centredLeft;
    g.drawText(slot.text, slot.area, just, false);
  }
  g.setColour(juce::Colour(0xb2232b3c));
  g.fillRect(0, getHeight() - 1, getWidth(), 1);
}
