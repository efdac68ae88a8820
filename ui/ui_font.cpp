/*
 * Builds the user-interface typeface from installed fonts and hands out fonts that use it. uiFont
 * asks uiTypeface, which on first use loads both weights: loadFace finds a collection file, picks
 * a face by family name, copies it out as a standalone font and wraps it in UiTypeface. That class
 * uses character codes as glyph numbers and moves characters the main face lacks into a separate
 * number range served by a symbol font. Loaded faces, and failures to load, are kept for the life
 * of the process. If a face is missing, uiFont falls back to a font requested by name.
 */
#include "ui/ui_font.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ui/font_tables.h"

namespace sorvane
{
namespace
{

// One directory entry, in the order the file stores its four fields but already converted from
// big-endian. Within a collection, offset counts from the start of the whole file, not of the
// face.
struct TableRecord
{
  uint32_t tag, checksum, offset, length;
};

// The table directory of face `index`, every table checked to lie inside the data.
bool readFaceTables(const uint8_t* d, size_t size, int index, uint32_t& sfntVersion, std::vector<TableRecord>& tables)
{
  // A collection starts with a 12-byte header: tag, version and face count, followed by one 4-byte
  // offset per face. A plain single-face font lacks the "ttcf" tag and is refused.
  if (d == nullptr || size < 12 || std::memcmp(d, "ttcf", 4) != 0 || index < 0) return false;
  const uint32_t numFonts = readBe32(d + 8);
  // Sums are done in 64 bits so that damaged counts cannot wrap: 0x40000000 faces times 4 would be
  // 0 in 32 bits and pass the check.
  if (uint64_t(index) >= numFonts || 12 + uint64_t(numFonts) * 4 > size) return false;
  const uint64_t face = readBe32(d + 12 + size_t(index) * 4);
  if (face + 12 > size) return false;
  sfntVersion = readBe32(d + face);
  const uint16_t numTables = readBe16(d + face + 4);
  if (face + 12 + uint64_t(numTables) * 16 > size) return false;
  tables.clear();
  for (uint16_t i = 0; i < numTables; ++i)
  {
    const uint8_t* r = d + face + 12 + size_t(i) * 16;
    TableRecord t{readBe32(r), readBe32(r + 4), readBe32(r + 8), readBe32(r + 12)};
    // One table outside the data rejects the whole face. familyMatches and extractCollectionFace
    // rely on this and do not check table offsets again. On failure, tables may hold the entries
    // read so far.
    if (uint64_t(t.offset) + t.length > size) return false;
    tables.push_back(t);
  }
  return true;
}

// Looks for an exact, case-sensitive family name in a name table. The record must come from
// readFaceTables; within the table, the record array and each string are checked against its
// length.
bool familyMatches(const uint8_t* d, size_t size, const TableRecord& name, const char* family)
{
  const uint8_t* t = d + name.offset;
  if (name.length < 6) return false;
  const uint16_t count = readBe16(t + 2), strings = readBe16(t + 4);
  if (6 + uint64_t(count) * 12 > name.length) return false;
  const std::string want(family);
  for (uint16_t i = 0; i < count; ++i)
  {
    const uint8_t* r = t + 6 + size_t(i) * 12;
    const uint16_t platform = readBe16(r), nameId = readBe16(r + 6), len = readBe16(r + 8), off = readBe16(r + 10);
    // Name ID 1 is the family name. A record whose string leaves the table is skipped, so the
    // remaining ones can still match.
    if (nameId != 1 || uint64_t(strings) + off + len > name.length) continue;
    const uint8_t* s = t + strings + off;
    std::string text;
    if (platform == 3 || platform == 0) // UTF-16BE; family names here are ASCII
    {
      // Steps over whole 16-bit units, ignoring an odd last byte. A non-ASCII unit becomes '?',
      // which keeps localised names from matching an ASCII family.
      for (uint16_t k = 0; k + 1 < len; k += 2)
        text.push_back(readBe16(s + k) < 0x80 ? char(readBe16(s + k)) : '?');
    }
    else
    {
      text.assign(reinterpret_cast<const char*>(s), len);
    }
    if (text == want) return true;
  }
  (void) size;
  return false;
}

// Characters that shape their neighbours or select a variant and draw
// nothing by themselves (variation selectors, joiners, direction marks).
bool isDefaultIgnorable(juce::juce_wchar c)
{
  // The ranges are tight on purpose: U+2010, just past the joiners and direction marks, is a
  // visible hyphen.
  return c == 0xad || c == 0x34f || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2060 && c <= 0x206f) || (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || (c >= 0xe0000 && c <= 0xe0fff);
}

// The three fields go together: when face is set, coverage is not empty and metrics are valid;
// when no font loaded, all three have their defaults. Users therefore test only face.
struct SymbolFace
{
  juce::Typeface::Ptr face;
  GlyphCoverage coverage;
  SfntMetrics metrics;
};

const SymbolFace& symbolFace()
{
  // Runs once, on first use, and C++ makes other threads wait for it. The first usable path wins;
  // a failed search is remembered too, so a font installed later is seen only after a restart.
  static const SymbolFace loaded = [] {
    SymbolFace s;
    for (const char* path : {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
                             "/usr/share/fonts/truetype/ancient-scripts/Symbola.ttf",
                             "/usr/share/fonts/truetype/symbola/Symbola.ttf", "/usr/share/fonts/TTF/Symbola.ttf"})
    {
      const juce::File file(path);
      juce::MemoryBlock data;
      if (!file.existsAsFile() || !file.loadFileAsData(data)) continue;
      s.coverage = GlyphCoverage::fromSfnt(data.getData(), data.getSize());
      s.metrics = readSfntMetrics(data.getData(), data.getSize());
      // Without coverage no character could be routed here, and without metrics the scale in
      // UiTypeface would divide by zero.
      if (s.coverage.empty() || !s.metrics.valid())
      {
        juce::Logger::writeToLog("ERROR: ui font: unreadable symbol font " + file.getFullPathName());
        continue;
      }
      s.face = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
      if (s.face != nullptr) return s;
    }
    juce::Logger::writeToLog("WARNING: ui font: no symbol font (install fonts-symbola); emoji and symbols the "
                             "CJK face lacks will draw as boxes");
    return SymbolFace{};
  }();
  return loaded;
}

// The user-interface face: a loaded CJK face presented under the design's
// face name, so fonts built from it report "PingFang SC", with the symbol
// font standing in, character by character, wherever the CJK face has no
// glyph. JUCE asks one typeface for a whole run of text, so the stand-in
// happens here: a character the CJK face lacks gets a glyph number of the
// symbol range, whose outline comes from the symbol face, scaled to the
// same em size and set on the same baseline. Thread-safe.
class UiTypeface : public juce::Typeface
{
public:
  // face must not be null, since the methods use it unchecked; loadFace ensures that.
  UiTypeface(juce::Typeface::Ptr face, GlyphCoverage faceCoverage, SfntMetrics faceMetrics, bool bold)
    : juce::Typeface(kUiTypefaceName, bold ? "Bold" : "Regular"), inner(std::move(face)),
      coverage(std::move(faceCoverage)), symbols(symbolFace())
  {
    // JUCE sizes outlines by ascender minus descender, so equal heights give different em sizes.
    // With 1000 units over 1250 for the main face (0.8) and 1000 over 1000 for the symbols (1.0),
    // the scale is 0.8. If the main metrics are invalid it stays 1.
    if (symbols.face != nullptr && faceMetrics.valid())
      symbolScale = faceMetrics.emPerHeight() / symbols.metrics.emPerHeight();
  }

  // Reverses the numbering of glyphFor to tell whether a number has a real glyph behind it. The
  // ignored number is tested first, so it cannot be taken for a member of either range.
  UiGlyph classify(int glyph) const
  {
    if (glyph == kUiIgnoredGlyph) return UiGlyph::Empty;
    if (glyph >= kUiSymbolGlyphBase)
      return symbols.face != nullptr && symbols.coverage.covers(uint32_t(glyph - kUiSymbolGlyphBase)) ? UiGlyph::Drawn
                                                                                                      : UiGlyph::Missing;
    return glyph >= 0 && coverage.covers(uint32_t(glyph)) ? UiGlyph::Drawn : UiGlyph::Missing;
  }

  // Vertical metrics come from the main face alone, so a symbol in the text does not change the
  // line height.
  float getAscent() const override { return inner->getAscent(); }
  float getDescent() const override { return inner->getDescent(); }
  float getHeightToPointsFactor() const override { return inner->getHeightToPointsFactor(); }

  float getStringWidth(const juce::String& text) override
  {
    const std::lock_guard<std::mutex> lock(cacheLock);
    float x = 0.0f;
    // Adds up single-character advances without kerning, which keeps the result equal to the last
    // offset from getGlyphPositions. getAndAdvance yields whole code points, so an emoji beyond
    // U+FFFF counts once.
    for (auto t = text.getCharPointer(); !t.isEmpty();) x += advanceOf(t.getAndAdvance());
    return x;
  }

  void getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets) override
  {
    const std::lock_guard<std::mutex> lock(cacheLock);
    float x = 0.0f;
    // There is one more offset than glyphs, the last being the end of the text: two characters of
    // advance 0.5 give 0, 0.5 and 1.
    xOffsets.add(0.0f);
    for (auto t = text.getCharPointer(); !t.isEmpty();)
    {
      const juce::juce_wchar c = t.getAndAdvance();
      glyphs.add(glyphFor(c));
      x += advanceOf(c);
      xOffsets.add(x);
    }
  }

  bool getOutlineForGlyph(int glyph, juce::Path& path) override
  {
    if (glyph == kUiIgnoredGlyph) return false;
    if (glyph < kUiSymbolGlyphBase) return inner->getOutlineForGlyph(glyph, path);
    if (symbols.face == nullptr || !symbols.face->getOutlineForGlyph(glyph - kUiSymbolGlyphBase, path)) return false;
    // Scaling about the origin leaves the baseline at y = 0, so both faces stay aligned.
    path.applyTransform(juce::AffineTransform::scale(symbolScale));
    return true;
  }

  // Symbol glyphs are rasterised from the scaled outline here, because the symbol face's own edge
  // table would have the unscaled size. Null means nothing to draw, as for a blank glyph;
  // otherwise the caller owns the table.
  juce::EdgeTable* getEdgeTableForGlyph(int glyph, const juce::AffineTransform& t, float height) override
  {
    if (glyph == kUiIgnoredGlyph) return nullptr;
    if (glyph < kUiSymbolGlyphBase) return inner->getEdgeTableForGlyph(glyph, t, height);
    juce::Path path;
    if (!getOutlineForGlyph(glyph, path) || path.isEmpty()) return nullptr;
    return new juce::EdgeTable(path.getBoundsTransformed(t).getSmallestIntegerContainer().expanded(1, 0), path, t);
  }

  bool isHinted() const override { return inner->isHinted(); }

private:
  // Order decides: the main face wins wherever it has a glyph, and the symbol font is asked last.
  // U+1F600, if only the symbol font has it, becomes kUiSymbolGlyphBase + 0x1F600. The base has to
  // lie above the character codes, or plain characters would be taken for symbols.
  int glyphFor(juce::juce_wchar c) const
  {
    // Control characters keep the CJK face's handling (line breaks are
    // the layout's business, not a symbol's).
    if (c < 0x20 || coverage.covers(uint32_t(c))) return int(c);
    // Tested before the symbol font, which may hold a visible picture for a variation selector or
    // joiner.
    if (isDefaultIgnorable(c)) return kUiIgnoredGlyph;
    if (symbols.face != nullptr && symbols.coverage.covers(uint32_t(c))) return kUiSymbolGlyphBase + int(c);
    return int(c); // the CJK face's missing-glyph box
  }

  // Advance of one character, in units of the font height; cached, since
  // the CJK face looks its glyphs up one by one in a list. cacheLock held.
  float advanceOf(juce::juce_wchar c)
  {
    // Even a lookup needs the lock, since another thread's insertion may rehash the map.
    const auto found = advances.find(c);
    if (found != advances.end()) return found->second;
    const int glyph = glyphFor(c);
    float w = 0.0f;
    if (glyph == kUiIgnoredGlyph)
      w = 0.0f;
    else if (glyph >= kUiSymbolGlyphBase)
      w = symbols.face->getStringWidth(juce::String::charToString(c)) * symbolScale;
    else
      w = inner->getStringWidth(juce::String::charToString(c));
    advances.emplace(c, w);
    return w;
  }

  juce::Typeface::Ptr inner;
  const GlyphCoverage coverage;
  // Refers to the static object in symbolFace(), shared by both weights.
  const SymbolFace& symbols;
  float symbolScale = 1.0f;
  // Guards advances only; the other members do not change after construction.
  std::mutex cacheLock;
  std::unordered_map<juce::juce_wchar, float> advances;
};

// Tries each folder in turn and moves on after any failure, so a damaged copy in one does not hide
// a good one in the next. Returns null when none works.
juce::Typeface::Ptr loadFace(bool bold)
{
  const char* fileName = bold ? "NotoSansCJK-Bold.ttc" : "NotoSansCJK-Regular.ttc";
  const char* folders[] = {"/usr/share/fonts/opentype/noto", "/usr/share/fonts/opentype/noto-cjk",
                           "/usr/share/fonts/noto-cjk", "/usr/share/fonts/google-noto-cjk"};
  for (const char* folder : folders)
  {
    const juce::File file = juce::File(folder).getChildFile(fileName);
    if (!file.existsAsFile()) continue;
    juce::MemoryBlock data;
    if (!file.loadFileAsData(data))
    {
      juce::Logger::writeToLog("ERROR: ui font: cannot read " + file.getFullPathName());
      continue;
    }
    int index = findCollectionFace(data.getData(), data.getSize(), "Noto Sans CJK SC");
    if (index < 0)
    {
      juce::Logger::writeToLog("WARNING: ui font: no SC face in " + file.getFullPathName() + ", using its first face");
      index = 0;
    }
    // createSystemTypefaceFor takes no face index, so the chosen face is first copied out as a
    // font of its own.
    const juce::MemoryBlock face = extractCollectionFace(data.getData(), data.getSize(), index);
    if (face.isEmpty())
    {
      juce::Logger::writeToLog("ERROR: ui font: damaged font collection " + file.getFullPathName());
      continue;
    }
    data.reset(); // the collection is large; JUCE keeps its own copy of the face
    auto typeface = juce::Typeface::createSystemTypefaceFor(face.getData(), face.getSize());
    if (typeface == nullptr || typeface->getName().isEmpty())
    {
      juce::Logger::writeToLog("ERROR: ui font: FreeType rejected the face from " + file.getFullPathName());
      continue;
    }
    // Coverage and metrics are read from the extracted bytes because the table readers expect a
    // plain font, not a collection.
    return new UiTypeface(typeface, GlyphCoverage::fromSfnt(face.getData(), face.getSize()),
                          readSfntMetrics(face.getData(), face.getSize()), bold);
  }
  juce::Logger::writeToLog(juce::String("ERROR: ui font: ") + fileName +
                           " not found (install fonts-noto-cjk); Chinese text will draw as boxes");
  return nullptr;
}

} // namespace

int findCollectionFace(const void* data, size_t size, const char* family)
{
  const auto* d = static_cast<const uint8_t*>(data);
  if (d == nullptr || size < 12 || std::memcmp(d, "ttcf", 4) != 0) return -1;
  const uint32_t numFonts = readBe32(d + 8);
  // The cap of 256 bounds the work when the count is damaged. A face with an unreadable directory
  // ends the search with -1, even if a later one would match.
  for (uint32_t i = 0; i < numFonts && i < 256; ++i)
  {
    uint32_t version = 0;
    std::vector<TableRecord> tables;
    if (!readFaceTables(d, size, int(i), version, tables)) return -1;
    for (const auto& t : tables)
      if (t.tag == 0x6e616d65 /* name */ && familyMatches(d, size, t, family)) return int(i);
  }
  return -1;
}

juce::MemoryBlock extractCollectionFace(const void* data, size_t size, int index)
{
  const auto* d = static_cast<const uint8_t*>(data);
  uint32_t version = 0;
  std::vector<TableRecord> tables;
  if (!readFaceTables(d, size, index, version, tables) || tables.empty()) return {};

  // Computes the output size: the 12-byte header, 16 bytes per table record, then each table
  // rounded up to a multiple of 4, so a 10-byte table takes 12.
  const size_t header = 12 + tables.size() * 16;
  size_t total = header;
  for (const auto& t : tables) total += (size_t(t.length) + 3) & ~size_t(3);

  // Zero-filled, so the padding after each table needs no writing.
  juce::MemoryBlock out(total, true);
  auto* o = static_cast<uint8_t*>(out.getData());
  auto put32 = [](uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  };
  auto put16 = [](uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  };
  const uint16_t n = uint16_t(tables.size());
  // The header's search fields come from the largest power of two not above n. For n = 10 the loop
  // stops at 3, giving a searchRange of 128 and a last field of 160 - 128 = 32.
  uint16_t entrySelector = 0;
  while ((2u << entrySelector) <= n) ++entrySelector;
  const uint16_t searchRange = uint16_t(16u << entrySelector);
  put32(o, version);
  put16(o + 4, n);
  put16(o + 6, searchRange);
  put16(o + 8, entrySelector);
  put16(o + 10, uint16_t(n * 16 - searchRange));

  size_t at = header;
  // Tables keep their source order, which preserves the directory's sorting by tag. Their bytes
  // are copied unchanged, so the checksums still hold; only the offsets are new.
  for (size_t i = 0; i < tables.size(); ++i)
  {
    const auto& t = tables[i];
    uint8_t* r = o + 12 + i * 16;
    put32(r, t.tag);
    put32(r + 4, t.checksum);
    put32(r + 8, uint32_t(at));
    put32(r + 12, t.length);
    std::memcpy(o + at, d + t.offset, t.length);
    // Must round exactly as the size calculation does, or later tables would run past the buffer.
    at += (size_t(t.length) + 3) & ~size_t(3);
  }
  return out;
}

// The first call loads both weights, whichever was asked for. Each may be null independently of
// the other, so callers have to test the result.
juce::Typeface::Ptr uiTypeface(bool bold)
{
  static const juce::Typeface::Ptr regular = loadFace(false);
  static const juce::Typeface::Ptr boldFace = loadFace(true);
  return bold ? boldFace : regular;
}

UiGlyph classifyUiGlyph(const juce::Typeface* face, int glyph)
{
  if (auto* ui = dynamic_cast<const UiTypeface*>(face)) return ui->classify(glyph);
  return UiGlyph::NotUiFace;
}

bool uiSymbolFaceLoaded() { return symbolFace().face != nullptr; }

// Building from the typeface itself avoids a lookup by name. Such a font starts at JUCE's default
// height, hence withHeight.
juce::Font uiFont(float height, bool bold)
{
  if (auto face = uiTypeface(bold)) return juce::Font(face).withHeight(height);
  return juce::Font(kUiTypefaceName, bold ? "Bold" : "Regular", height);
}

} // namespace sorvane
