#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/gui_test_env.h"
#include "ui/font_tables.h"
#include "ui/look_and_feel.h"
#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// ---- a tiny sfnt image holding one cmap subtable ----
struct Bytes
{
  std::vector<uint8_t> b;
  Bytes& u16(uint32_t v)
  {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
    return *this;
  }
  Bytes& u32(uint32_t v)
  {
    u16(v >> 16);
    return u16(v & 0xffff);
  }
};

std::vector<uint8_t> sfntWithCmap(const std::vector<uint8_t>& subtable, uint16_t platform = 3, uint16_t encoding = 1)
{
  Bytes cmap;
  cmap.u16(0).u16(1).u16(platform).u16(encoding).u32(12);
  cmap.b.insert(cmap.b.end(), subtable.begin(), subtable.end());
  Bytes font;
  font.u32(0x00010000).u16(1).u16(16).u16(0).u16(0);
  font.u32(0x636d6170 /* cmap */).u32(0).u32(12 + 16).u32(uint32_t(cmap.b.size()));
  font.b.insert(font.b.end(), cmap.b.begin(), cmap.b.end());
  return font.b;
}

// Format 4 with three segments: 'A'-'C' by delta, 'x'-'z' through the glyph
// array (with 'y' on the missing glyph), and the closing 0xFFFF segment.
std::vector<uint8_t> format4()
{
  Bytes t;
  const uint16_t segs = 3;
  t.u16(4).u16(0).u16(0).u16(segs * 2).u16(0).u16(0).u16(0);
  t.u16('C').u16('z').u16(0xffff); // end codes
  t.u16(0);                        // pad
  t.u16('A').u16('x').u16(0xffff); // start codes
  t.u16(uint16_t(10 - 'A')).u16(0).u16(1);
  // idRangeOffset: for segment 1 it points at the glyph array just after
  // the offsets (two entries on: itself, then segment 2's).
  t.u16(0).u16(4).u16(0);
  t.u16(20).u16(0).u16(22); // glyphs of 'x', 'y', 'z'
  const uint16_t length = uint16_t(t.b.size());
  t.b[2] = uint8_t(length >> 8);
  t.b[3] = uint8_t(length);
  return t.b;
}

std::vector<uint8_t> format12(std::vector<std::array<uint32_t, 3>> groups)
{
  Bytes t;
  t.u16(12).u16(0).u32(uint32_t(16 + groups.size() * 12)).u32(0).u32(uint32_t(groups.size()));
  for (const auto& g : groups) t.u32(g[0]).u32(g[1]).u32(g[2]);
  return t.b;
}
} // namespace

TEST(GlyphCoverage, CmapFormatsAndTheMissingGlyph)
{
  struct Case
  {
    const char* what;
    std::vector<uint8_t> font;
    std::vector<uint32_t> covered, notCovered;
  };
  const Case cases[] = {
    {"format 4: delta and glyph array", sfntWithCmap(format4()), {'A', 'B', 'C', 'x', 'z'}, {'@', 'D', 'y', 'w', 0xffff}},
    {"format 12: groups, one starting on glyph 0",
     sfntWithCmap(format12({{0x41, 0x43, 5}, {0x1f600, 0x1f602, 0}, {0x4e2d, 0x4e2d, 9}}), 3, 10),
     {0x41, 0x43, 0x1f601, 0x1f602, 0x4e2d},
     {0x44, 0x1f600, 0x1f603, 0x4e2c}},
    {"format 12: a group past U+10FFFF is cut", sfntWithCmap(format12({{0x10fffe, 0x200000, 3}}), 0, 4),
     {0x10fffe, 0x10ffff},
     {0x110000}},
    {"a non-Unicode subtable is ignored", sfntWithCmap(format4(), 1, 0), {}, {'A', 'x'}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    const auto cov = sorvane::GlyphCoverage::fromSfnt(c.font.data(), c.font.size());
    for (uint32_t ch : c.covered) EXPECT_TRUE(cov.covers(ch)) << std::hex << ch;
    for (uint32_t ch : c.notCovered) EXPECT_FALSE(cov.covers(ch)) << std::hex << ch;
  }
}

TEST(GlyphCoverage, DamagedTablesGiveNothingAndReadNothingOutside)
{
  const auto good = sfntWithCmap(format12({{0x41, 0x5a, 1}}), 3, 10);
  ASSERT_EQ(sorvane::GlyphCoverage::fromSfnt(good.data(), good.size()).size(), 26u);

  // Every truncation, in a buffer of exactly that size (ASan sees a read
  // past the end), and a group count that claims more than the table holds.
  for (size_t n = 0; n < good.size(); ++n)
  {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    EXPECT_EQ(sorvane::GlyphCoverage::fromSfnt(cut.data(), cut.size()).size(), 0u) << n;
  }
  auto lying = good;
  lying[12 + 16 + 12 + 12 + 3] = 0xff; // numGroups
  EXPECT_EQ(sorvane::GlyphCoverage::fromSfnt(lying.data(), lying.size()).size(), 0u);
  EXPECT_FALSE(sorvane::readSfntMetrics(good.data(), good.size()).valid()); // no head/hhea
  EXPECT_TRUE(sorvane::GlyphCoverage::fromSfnt(nullptr, 0).empty());
}

// ---- the user-interface face with its symbol stand-in ----

TEST(UiFontFallback, EachCharacterDrawsFromAFaceThatHasIt)
{
  sorvane_test::EnsureJuce();
  ASSERT_NE(sorvane::uiTypeface(false), nullptr) << "fonts-noto-cjk missing";
  ASSERT_TRUE(sorvane::uiSymbolFaceLoaded()) << "fonts-symbola missing (scripts/setup installs it)";

  enum Source
  {
    Cjk,
    Symbol,
    Nothing
  };
  struct Case
  {
    const char* text;
    Source source;
  };
  const Case cases[] = {
    {"A", Cjk},        {"中", Cjk},    {"↓", Cjk},           {"…", Cjk},     {"·", Cjk},
    {"▾", Symbol},     {"😀", Symbol}, {"🥁", Symbol},       {"✌", Symbol}, {"❤", Symbol},
    {"\xEF\xB8\x8F", Nothing}, // U+FE0F variation selector
    {"\xE2\x80\x8D", Nothing}, // U+200D zero-width joiner
  };
  for (bool bold : {false, true})
  {
    const juce::Font font = sorvane::uiFont(20.0f, bold);
    auto* face = font.getTypefacePtr().get();
    for (const auto& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.text << (bold ? " bold" : ""));
      juce::Array<int> glyphs;
      juce::Array<float> x;
      font.getGlyphPositions(u8(c.text), glyphs, x);
      ASSERT_EQ(glyphs.size(), 1);
      const int g = glyphs[0];
      const auto kind = sorvane::classifyUiGlyph(face, g);
      const float width = x[1] - x[0];
      juce::Path outline;
      face->getOutlineForGlyph(g, outline);
      switch (c.source)
      {
        case Cjk:
          EXPECT_LT(g, sorvane::kUiSymbolGlyphBase);
          EXPECT_EQ(kind, sorvane::UiGlyph::Drawn);
          break;
        case Symbol:
          EXPECT_GE(g, sorvane::kUiSymbolGlyphBase);
          EXPECT_EQ(kind, sorvane::UiGlyph::Drawn);
          EXPECT_GT(width, 4.0f);
          // Scaled to the CJK face's em: no taller than a line.
          EXPECT_GT(outline.getBounds().getHeight(), 0.1f);
          EXPECT_LT(outline.getBounds().getHeight(), 1.2f);
          break;
        case Nothing:
          EXPECT_EQ(g, sorvane::kUiIgnoredGlyph);
          EXPECT_EQ(kind, sorvane::UiGlyph::Empty);
          EXPECT_EQ(width, 0.0f);
          EXPECT_TRUE(outline.isEmpty());
          break;
      }
    }
  }
  // A character neither face has: the CJK face's box, reported as missing.
  juce::Array<int> glyphs;
  juce::Array<float> x;
  sorvane::uiFont(13.0f, false).getGlyphPositions(juce::String::charToString(0x10fffd), glyphs, x);
  EXPECT_EQ(sorvane::classifyUiGlyph(sorvane::uiTypeface(false).get(), glyphs[0]), sorvane::UiGlyph::Missing);
  EXPECT_EQ(sorvane::classifyUiGlyph(juce::Font(juce::Font::getDefaultMonospacedFontName(), 13.0f, 0).getTypefacePtr().get(), 'A'),
            sorvane::UiGlyph::NotUiFace);

  // Widths of mixed text add up the faces' advances.
  const juce::Font f = sorvane::uiFont(13.0f, false);
  EXPECT_NEAR(f.getStringWidthFloat(u8("好😀")), f.getStringWidthFloat(u8("好")) + f.getStringWidthFloat(u8("😀")), 0.01f);
  EXPECT_EQ(f.getStringWidthFloat(u8("❤\xEF\xB8\x8F")), f.getStringWidthFloat(u8("❤")));
}

// Fonts the framework rebuilds by the face's name reach the loaded face
// only while the window's look and feel is the default one.
TEST(SharedDefaultLook, NameLookupsReachTheUiFaceWhileAnyInstanceLives)
{
  sorvane_test::EnsureJuce();
  auto faceOf = [](const juce::Font& f) { return f.getTypefacePtr().get(); };
  auto* regular = sorvane::uiTypeface(false).get();
  auto* bold = sorvane::uiTypeface(true).get();
  auto& before = juce::LookAndFeel::getDefaultLookAndFeel();
  ASSERT_EQ(dynamic_cast<LarkspanLookAndFeel*>(&before), nullptr);
  ASSERT_EQ(sorvane::SharedDefaultLook::users(), 0);

  {
    auto first = std::make_unique<sorvane::SharedDefaultLook>();
    {
      sorvane::SharedDefaultLook second;
      EXPECT_EQ(sorvane::SharedDefaultLook::users(), 2);
      auto& lf = juce::LookAndFeel::getDefaultLookAndFeel();
      EXPECT_NE(dynamic_cast<LarkspanLookAndFeel*>(&lf), nullptr);
      const struct
      {
        const char* what;
        juce::Font font;
        juce::Typeface* face;
      } cases[] = {
        {"menu header: getPopupMenuFont().boldened()", lf.getPopupMenuFont().boldened(), bold},
        {"by name, bold", juce::Font(sorvane::kUiTypefaceName, "Bold", 13.0f), bold},
        {"by name, regular", juce::Font(sorvane::kUiTypefaceName, 13.0f, juce::Font::plain), regular},
        {"Font(height) of toggle buttons", juce::Font(15.0f), regular},
        {"Font(height, bold) of old tooltips", juce::Font(13.0f, juce::Font::bold), bold},
        {"uiFont with the style changed", sorvane::uiFont(12.0f, false).boldened(), bold},
      };
      for (const auto& c : cases)
      {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(faceOf(c.font), c.face);
      }
    }
    // One instance gone, the other still holds the default.
    EXPECT_EQ(sorvane::SharedDefaultLook::users(), 1);
    EXPECT_NE(dynamic_cast<LarkspanLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
    first.reset();
  }
  EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &before);
  EXPECT_NE(faceOf(juce::Font(sorvane::kUiTypefaceName, "Bold", 13.0f)), bold);
}
