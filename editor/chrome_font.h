#pragma once

// The chrome's one way to the window's font: sorvane::uiFont from the look
// and feel's font factory. Until that factory is part of this tree the
// same call names the design's face directly (no CJK stand-in).

#include <juce_graphics/juce_graphics.h>

#if __has_include("editor/ui_font.h")
#include "editor/ui_font.h"
#else
namespace sorvane
{
inline juce::Font uiFont(float height, bool bold)
{
  return juce::Font("PingFang SC", height, bold ? juce::Font::bold : juce::Font::plain);
}
} // namespace sorvane
#endif
