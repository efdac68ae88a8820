#pragma once

// The window's dark look: a colour table for JUCE's standard widgets, the
// user-interface face as default sans-serif face, and flat scroll bars,
// buttons, text-editor outlines, combo boxes, labels and horizontal sliders.
// The editor owns one and installs it on itself; every child without a look
// and feel of its own inherits it. Message thread; stateless after
// construction.

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{
// Palette shared by the window's components.
namespace palette
{
inline constexpr juce::uint32 window = 0xff080a0f;
inline constexpr juce::uint32 panel0 = 0xff0b0e16;
inline constexpr juce::uint32 panel1 = 0xff0d111a;
inline constexpr juce::uint32 panel2 = 0xff11151f;
inline constexpr juce::uint32 button = 0xff161c29;
inline constexpr juce::uint32 line = 0xff232b3c;
inline constexpr juce::uint32 text = 0xffeef2f8;
inline constexpr juce::uint32 heading = 0xfff8fafc;
inline constexpr juce::uint32 secondary = 0xff94a3b8;
inline constexpr juce::uint32 muted = 0xff64748b;
inline constexpr juce::uint32 amber = 0xfff59e0b;
inline constexpr juce::uint32 green = 0xff10b981;
inline constexpr juce::uint32 red = 0xfff43f5e;
inline constexpr juce::uint32 sky = 0xff38bdf8;
} // namespace palette
} // namespace sorvane

class LarkspanLookAndFeel : public juce::LookAndFeel_V4
{
public:
  LarkspanLookAndFeel();
  ~LarkspanLookAndFeel() override;

  void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isVertical,
                     int thumbStart, int thumbSize, bool isMouseOver, bool isMouseDown) override;
  void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour, bool isHighlighted,
                            bool isDown) override;
  juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
  void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;
  juce::Font getPopupMenuFont() override;
  void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                    int buttonH, juce::ComboBox&) override;
  juce::Font getComboBoxFont(juce::ComboBox&) override;
  void drawLabel(juce::Graphics&, juce::Label&) override;
  juce::Font getLabelFont(juce::Label&) override;
  void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                        float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;

  // While this is the default look and feel, fonts asked for by the UI face's
  // name (or as the default sans-serif) get the loaded stand-in face.
  juce::Typeface::Ptr getTypefaceForFont(const juce::Font&) override;

  // Section headers of menus in the bold UI face (the framework's
  // getPopupMenuFont().boldened() would rebuild the font by name).
  void drawPopupMenuSectionHeader(juce::Graphics&, const juce::Rectangle<int>& area,
                                  const juce::String& sectionName) override;
  // Tooltips in the UI face and the window's palette.
  juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                        juce::Rectangle<int> parentArea) override;
  void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;
};

namespace sorvane
{
// While at least one instance lives, one process-wide LarkspanLookAndFeel is
// JUCE's default look and feel, so every font the framework resolves by
// name (a menu header's boldened font, the Font(height) defaults of toggle
// buttons and alert windows) reaches the UI face, and the glyph cache never
// holds two faces under one name. The last instance to go puts back the
// default that was there before. Each editor holds one, so several windows
// of the plug-in share it. Message thread.
class SharedDefaultLook
{
public:
  SharedDefaultLook();
  ~SharedDefaultLook();
  SharedDefaultLook(const SharedDefaultLook&) = delete;
  SharedDefaultLook& operator=(const SharedDefaultLook&) = delete;

  // How many instances live now.
  static int users();
};

// The tooltip's text laid out in the UI face, at most `maxWidth` wide.
juce::TextLayout layoutTooltipText(const juce::String& text, float maxWidth);

// True when a style name holds the whole word "Bold", ignoring case
// ("Bold Italic" yes, "SemiBold" no).
bool styleHasBoldWord(const juce::String& styleName);
} // namespace sorvane
