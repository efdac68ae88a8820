#pragma once

// The about box of the tools menu: only facts that hold for this build
// (name, version, formats and platform, the default server). It is shown
// without blocking and owned by the connection bar, so it closes when the
// window goes. Message thread.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{
inline constexpr const char* kSorvaneVersion = "1.0.0";
inline constexpr const char* kSorvaneAuthor = "Sorvane team";

juce::String aboutBoxTitle();
// The lines of the message, joined by single line feeds.
juce::String aboutBoxMessage();
// The menu item that opens the box: its title with the author credit.
juce::String aboutMenuItemText();
} // namespace sorvane

// An alert window with the info icon, the title, the message and one "确定"
// button (result 1), centred on `associated` when given. Its texts are set
// in the window's CJK face: the alert window sits on the desktop, outside
// the editor's look and feel.
class AboutBox : public juce::AlertWindow
{
public:
  explicit AboutBox(juce::Component* associated);
  ~AboutBox() override;

private:
  struct Look;
  std::unique_ptr<Look> look;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutBox)
};
