// Paints a component into an image through a renderer that notes every
// glyph drawn and the face it was drawn from, and reports each one drawn
// from a face that lacks it (the missing-glyph box) or from a face the UI
// font never hands out (a name the framework resolved on its own).
#pragma once

#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/ui_font.h"

namespace sorvane_test
{

class GlyphAudit
{
public:
  struct Problem
  {
    juce::String where;
    juce::String face;
    int glyph;
    sorvane::UiGlyph kind;
  };

  // Paints `c` (and its children) as the screen would; `where` names it in
  // the report.
  void paint(juce::Component& c, const juce::String& where)
  {
    if (c.getWidth() <= 0 || c.getHeight() <= 0) return;
    juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    Recorder recorder(image, *this, where);
    juce::Graphics g(recorder);
    c.paintEntireComponent(g, true);
  }

  int glyphCount() const { return glyphs; }
  const std::vector<Problem>& problems() const { return found; }

  juce::String report() const
  {
    juce::String out;
    for (const auto& p : found)
    {
      const int code = p.glyph >= sorvane::kUiSymbolGlyphBase && p.glyph != sorvane::kUiIgnoredGlyph
                         ? p.glyph - sorvane::kUiSymbolGlyphBase
                         : p.glyph;
      out << p.where << ": U+" << juce::String::toHexString(code).toUpperCase() << " ("
          << juce::String::charToString((juce::juce_wchar) code) << ") "
          << (p.kind == sorvane::UiGlyph::NotUiFace ? "from the foreign face " + p.face : juce::String("missing"))
          << "\n";
    }
    return out;
  }

private:
  struct Recorder : juce::LowLevelGraphicsSoftwareRenderer
  {
    Recorder(const juce::Image& image, GlyphAudit& audit, juce::String where)
      : juce::LowLevelGraphicsSoftwareRenderer(image), audit(audit), where(std::move(where))
    {
    }
    void drawGlyph(int glyph, const juce::AffineTransform& t) override
    {
      auto face = getFont().getTypefacePtr();
      const auto kind = sorvane::classifyUiGlyph(face.get(), glyph);
      ++audit.glyphs;
      if (kind == sorvane::UiGlyph::Missing || kind == sorvane::UiGlyph::NotUiFace)
        audit.found.push_back({where, face != nullptr ? face->getName() : juce::String("(none)"), glyph, kind});
      juce::LowLevelGraphicsSoftwareRenderer::drawGlyph(glyph, t);
    }
    GlyphAudit& audit;
    juce::String where;
  };

  int glyphs = 0;
  std::vector<Problem> found;
};

} // namespace sorvane_test
