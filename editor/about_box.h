#pragma once

// The about box of the tools menu: only facts that hold for this build
// (name, version, formats and platform, the default server). Shown without
// blocking; the connection bar owns it so it closes when the window goes.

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

// A non-modal-loop alert window with the info icon and one "确定" button
// (result 1), centred on `associated` when given.
std::unique_ptr<juce::AlertWindow> createAboutBox(juce::Component* associated);
} // namespace sorvane
