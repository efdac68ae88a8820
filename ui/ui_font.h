#pragma once

// The one font source of the user interface. Every component builds its
// fonts through uiFont so the whole window draws in one CJK-capable face.
//
// "PingFang SC" is the face the design names. Where it does not exist (Linux)
// the fonts carry that name but draw with Noto Sans CJK SC, loaded once per
// process from the font file's data: JUCE does not index .ttc collections, so
// the SC face is cut out of the collection into a standalone OpenType image.
// Characters that face lacks (emoji, some arrows and dingbats) are drawn
// from Symbola, character by character (JUCE 7 does no fallback of its
// own). A missing font file is logged; the fonts then fall back to JUCE's
// default face, which draws CJK text as boxes.
//
// Fonts JUCE rebuilds by name ("PingFang SC" with another style, the
// default sans-serif face of Font(height)) reach this face only through
// the default look and feel: see sorvane::SharedDefaultLook.

#include <cstddef>

#include <juce_graphics/juce_graphics.h>

namespace sorvane
{

inline constexpr const char* kUiTypefaceName = "PingFang SC";

// Glyph numbers of the user-interface face: a character the CJK face has is
// its own code point; one drawn by the symbol face (emoji, arrows, dingbats
// the CJK face lacks) is kUiSymbolGlyphBase plus the code point; a
// character that draws nothing by itself (variation selectors, joiners) is
// kUiIgnoredGlyph, of zero width.
inline constexpr int kUiSymbolGlyphBase = 0x400000;
inline constexpr int kUiIgnoredGlyph = 0x7fffff;

enum class UiGlyph
{
  Drawn,     // a real glyph of the face that draws it
  Empty,     // draws nothing on purpose (kUiIgnoredGlyph)
  Missing,   // no face has it: the missing-glyph box
  NotUiFace  // the typeface is none that uiFont hands out
};
// What glyph `glyph` of `face` draws: the check behind the window's glyph
// test (every text drawn through a face that has its glyphs).
UiGlyph classifyUiGlyph(const juce::Typeface* face, int glyph);

// Whether the symbol font (fonts-symbola) was found and loaded.
bool uiSymbolFaceLoaded();

// A font of the given height named kUiTypefaceName, style "Bold" or
// "Regular". Message thread (or any thread once the faces are loaded).
juce::Font uiFont(float height, bool bold);

// The face behind uiFont, named kUiTypefaceName; null when the CJK font file
// could not be loaded. Loaded on first use and kept for the process.
juce::Typeface::Ptr uiTypeface(bool bold);

// Index of the face of a TrueType/OpenType collection whose family name is
// `family`, or -1. `data` may be any bytes: bad input gives -1.
int findCollectionFace(const void* data, size_t size, const char* family);

// Face `index` of a collection as a standalone sfnt image (tables copied,
// offsets rewritten); empty when the data is not a collection or is damaged.
juce::MemoryBlock extractCollectionFace(const void* data, size_t size, int index);

} // namespace sorvane
