#include "editor/about_box.h"

#include "ui/look_and_feel.h"
#include "ui/ui_font.h"
#include "plugin/settings.h"

namespace
{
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
  lines.add("Sorvane " + u8("中文版 ") + juce::String((int) (sizeof(void*) * 8)) + u8(" 位 VST3 / Standalone（")
            + platformName() + u8("）实时网络合奏插件"));
  lines.add({});
  lines.add(u8("作者：") + kSorvaneAuthor);
  lines.add(u8("默认服务器：") + kDefaultServerAddress);
  lines.add(u8("构建版本：v") + kSorvaneVersion);
  return lines.joinIntoString("\n");
}

} // namespace sorvane

struct AboutBox::Look : LarkspanLookAndFeel
{
  juce::Font getAlertWindowTitleFont() override { return sorvane::uiFont(16.0f, true); }
  juce::Font getAlertWindowMessageFont() override { return sorvane::uiFont(14.0f, false); }
  juce::Font getAlertWindowFont() override { return sorvane::uiFont(13.0f, false); }
};

AboutBox::AboutBox(juce::Component* associated)
  : juce::AlertWindow(sorvane::aboutBoxTitle(), sorvane::aboutBoxMessage(), juce::MessageBoxIconType::InfoIcon,
                      associated),
    look(std::make_unique<Look>())
{
  setLookAndFeel(look.get());
  addButton(u8("确定"), 1, juce::KeyPress(juce::KeyPress::returnKey));
}

AboutBox::~AboutBox() { setLookAndFeel(nullptr); }
