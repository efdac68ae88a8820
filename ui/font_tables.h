#pragma once

// Reading the few OpenType tables the user-interface faces need: which
// characters a face maps to a glyph (its Unicode cmap) and its vertical
// metrics. Every read is checked against the data's size: damaged or
// foreign bytes give an empty coverage or invalid metrics, never a read
// outside the data.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sorvane
{

inline uint32_t readBe32(const uint8_t* p)
{
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t readBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The byte range of table `tag` of a plain (non-collection) sfnt image;
// {0, 0} when absent or outside the data.
std::pair<size_t, size_t> findSfntTable(const void* data, size_t size, uint32_t tag);

struct SfntMetrics
{
  int unitsPerEm = 0;
  int ascender = 0;  // hhea, font units, above the baseline
  int descender = 0; // hhea, font units, negative below it
  bool valid() const { return unitsPerEm > 0 && ascender - descender > 0; }
  // The em as a share of ascender - descender: the unit JUCE scales a
  // face's outlines by, so two faces drawn at one height differ by the
  // ratio of this value.
  float emPerHeight() const { return valid() ? float(unitsPerEm) / float(ascender - descender) : 0.0f; }
};
SfntMetrics readSfntMetrics(const void* data, size_t size);

// The characters a face maps to a real glyph (not glyph 0), from its
// Unicode cmap: format 12 when present, else format 4.
class GlyphCoverage
{
public:
  static GlyphCoverage fromSfnt(const void* data, size_t size);

  bool covers(uint32_t character) const;
  bool empty() const { return count == 0; }
  size_t size() const { return count; }

private:
  void add(uint32_t first, uint32_t last);
  void finish();

  std::vector<uint64_t> bmp = std::vector<uint64_t>(1024, 0); // U+0000..U+FFFF, one bit each
  std::vector<std::pair<uint32_t, uint32_t>> high;            // sorted, merged ranges above U+FFFF
  size_t count = 0;
};

} // namespace sorvane
