#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{

// A click that asks for a context menu: the right button, or Ctrl with the
// primary button. JUCE's isPopupMenu() knows Ctrl+click on macOS only.
inline bool isPopupClick(const juce::ModifierKeys& mods)
{
  return mods.isRightButtonDown() || (mods.isCtrlDown() && mods.isLeftButtonDown());
}

} // namespace sorvane
