/*
 * Supplies the texts of the about box and the alert window that shows them. The message is put
 * together from the header's constants and what is known at compile time. AboutBox hands title and
 * message to its alert window base, then installs a private Look that replaces the fonts, the
 * colours and the drawing of the box.
 */
#include "editor/about_box.h"

#include "ui/look_and_feel.h"
#include "ui/ui_font.h"
#include "plugin/settings.h"

namespace
{
// Chinese literals must pass through here: juce::String's plain const char* constructor expects
// ASCII and would garble them.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

const char* platformName()
{
#if JUCE_LINUX
  return "Linux";
#elif JUCE_MAC
  return "macOS";
#elif JUCE_WINDOWS
  return "Windows";
#else
  return "";
#endif
}
} // namespace

namespace sorvane
{
juce::String aboutBoxTitle() { return u8("关于 Sorvane"); }

juce::String aboutMenuItemText() { return aboutBoxTitle() + u8("（") + kSorvaneAuthor + u8("）"); }

juce::String aboutBoxMessage()
{
  // The plug-in is built as VST3 and Standalone only; no AU, no ASIO.
  juce::StringArray lines;
  // The pointer size gives the word length of the build: 8 bytes make 64, 4 bytes make 32.
  lines.add("Sorvane " + u8("中文版 ") + juce::String((int) (sizeof(void*) * 8)) + u8(" 位 VST3 / Standalone（")
            + platformName() + u8("）实时网络合奏插件"));
  // Becomes the blank line under the heading once the lines are joined.
  lines.add({});
  lines.add(u8("作者：") + kSorvaneAuthor);
  lines.add(u8("默认服务器：") + kDefaultServerAddress);
  lines.add(u8("构建版本：v") + kSorvaneVersion);
  return lines.joinIntoString("\n");
}

} // namespace sorvane

// The window's palette instead of the framework's grey box, and an icon
// drawn whole inside the box (the framework's hangs off its corner).
struct AboutBox::Look : LarkspanLookAndFeel
{
  Look()
  {
    setColour(juce::AlertWindow::backgroundColourId, juce::Colour(sorvane::palette::panel2));
    setColour(juce::AlertWindow::textColourId, juce::Colour(sorvane::palette::text));
    setColour(juce::AlertWindow::outlineColourId, juce::Colour(sorvane::palette::line));
  }
  juce::Font getAlertWindowTitleFont() override { return sorvane::uiFont(16.0f, true); }
  juce::Font getAlertWindowMessageFont() override { return sorvane::uiFont(14.0f, false); }
  juce::Font getAlertWindowFont() override { return sorvane::uiFont(13.0f, false); }

  void drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                    juce::TextLayout& textLayout) override
  {
    const auto bounds = alert.getLocalBounds().toFloat();
    g.setColour(alert.findColour(juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle(bounds, 8.0f);
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    // A stroke is centred on its path, so the half-pixel inset keeps the outline within the
    // window.
    g.drawRoundedRectangle(bounds.reduced(0.5f), 8.0f, 1.0f);

    // The circle spans 22 to 66 both ways; the dot (y 31 to 36) and the stem (y 39 to 55) follow
    // from its top and centre.
    const juce::Rectangle<float> icon(22.0f, 22.0f, kIconSize, kIconSize);
    g.setColour(juce::Colour(sorvane::palette::amber).withAlpha(0.16f));
    g.fillEllipse(icon);
    g.setColour(juce::Colour(sorvane::palette::amber));
    g.drawEllipse(icon.reduced(0.75f), 1.5f);
    g.fillEllipse(icon.getCentreX() - 2.5f, icon.getY() + 9.0f, 5.0f, 5.0f);
    g.fillRoundedRectangle(icon.getCentreX() - 2.0f, icon.getY() + 17.0f, 4.0f, 16.0f, 2.0f);

    // Narrowing by the same amount as the shift keeps the right edge of the text in place.
    textLayout.draw(g, juce::Rectangle<int>(textArea.getX() + kTextInset, textArea.getY(),
                                            textArea.getWidth() - kTextInset, textArea.getHeight())
                         .toFloat());
  }

  static constexpr float kIconSize = 44.0f;
  static constexpr int kTextInset = 70; // the framework keeps 80 of the box's width for the icon
};

AboutBox::AboutBox(juce::Component* associated)
  : juce::AlertWindow(sorvane::aboutBoxTitle(), sorvane::aboutBoxMessage(), juce::MessageBoxIconType::InfoIcon,
                      associated),
    look(std::make_unique<Look>())
{
  setLookAndFeel(look.get());
  addButton(u8("确定"), 1, juce::KeyPress(juce::KeyPress::returnKey));
}

// The look member is destroyed before the base class, which must not keep a pointer to it.
AboutBox::~AboutBox() { setLookAndFeel(nullptr); }
