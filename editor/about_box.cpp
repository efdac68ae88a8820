#include "editor/about_box.h"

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

std::unique_ptr<juce::AlertWindow> createAboutBox(juce::Component* associated)
{
  auto box = std::make_unique<juce::AlertWindow>(aboutBoxTitle(), aboutBoxMessage(),
                                                 juce::MessageBoxIconType::InfoIcon, associated);
  box->addButton(u8("确定"), 1, juce::KeyPress(juce::KeyPress::returnKey));
  return box;
}
} // namespace sorvane
