#include "ui/font_tables.h"

#include <algorithm>
#include <cstring>

namespace sorvane
{
namespace
{
constexpr uint32_t kMaxCodePoint = 0x10ffff;

constexpr uint32_t tagOf(const char (&t)[5])
{
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
         uint32_t(uint8_t(t[3]));
}

struct Bytes
{
  const uint8_t* p;
  size_t n;
  bool has(size_t at, size_t len) const { return at <= n && len <= n - at; }
};
} // namespace

std::pair<size_t, size_t> findSfntTable(const void* data, size_t size, uint32_t tag)
{
  const Bytes b{static_cast<const uint8_t*>(data), size};
  if (b.p == nullptr || !b.has(0, 12)) return {0, 0};
  const uint16_t numTables = readBe16(b.p + 4);
  if (!b.has(12, size_t(numTables) * 16)) return {0, 0};
  for (uint16_t i = 0; i < numTables; ++i)
  {
    const uint8_t* r = b.p + 12 + size_t(i) * 16;
    if (readBe32(r) != tag) continue;
    const size_t offset = readBe32(r + 8), length = readBe32(r + 12);
    if (!b.has(offset, length)) return {0, 0};
    return {offset, length};
  }
  return {0, 0};
}

SfntMetrics readSfntMetrics(const void* data, size_t size)
{
  SfntMetrics m;
  const auto* d = static_cast<const uint8_t*>(data);
  const auto head = findSfntTable(data, size, tagOf("head"));
  const auto hhea = findSfntTable(data, size, tagOf("hhea"));
  if (head.second < 20 || hhea.second < 8) return m;
  m.unitsPerEm = readBe16(d + head.first + 18);
  m.ascender = int16_t(readBe16(d + hhea.first + 4));
  m.descender = int16_t(readBe16(d + hhea.first + 6));
  return m;
}

void GlyphCoverage::add(uint32_t first, uint32_t last)
{
  last = std::min(last, kMaxCodePoint);
  if (first > last) return;
  if (first <= 0xffff)
  {
    const uint32_t end = std::min<uint32_t>(last, 0xffff);
    for (uint32_t c = first; c <= end;)
    {
      const uint32_t word = c >> 6, bit = c & 63;
      const uint32_t span = std::min<uint32_t>(64 - bit, end - c + 1);
      const uint64_t mask = span == 64 ? ~uint64_t(0) : ((uint64_t(1) << span) - 1) << bit;
      bmp[word] |= mask;
      c += span;
    }
    first = 0x10000;
  }
  if (first <= last) high.emplace_back(first, last);
}

void GlyphCoverage::finish()
{
  std::sort(high.begin(), high.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : high)
  {
    if (!merged.empty() && r.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  high.swap(merged);
  count = 0;
  for (uint64_t w : bmp) count += size_t(__builtin_popcountll(w));
  for (const auto& r : high) count += size_t(r.second - r.first) + 1;
}

bool GlyphCoverage::covers(uint32_t c) const
{
  if (c <= 0xffff) return (bmp[c >> 6] >> (c & 63)) & 1u;
  auto it = std::upper_bound(high.begin(), high.end(), std::make_pair(c, kMaxCodePoint + 1));
  if (it == high.begin()) return false;
  --it;
  return c >= it->first && c <= it->second;
}

namespace
{
// Format 12: groups of consecutive characters on consecutive glyphs.
template <class AddRange>
bool readFormat12(const Bytes& t, AddRange add)
{
  if (!t.has(0, 16)) return false;
  const uint32_t length = readBe32(t.p + 4);
  const uint32_t groups = readBe32(t.p + 12);
  if (length < 16 || length > t.n || (length - 16) / 12 < groups) return false;
  for (uint32_t i = 0; i < groups; ++i)
  {
    const uint8_t* g = t.p + 16 + size_t(i) * 12;
    uint32_t first = readBe32(g);
    const uint32_t last = readBe32(g + 4), glyph = readBe32(g + 8);
    if (first > last || first > kMaxCodePoint) continue;
    if (glyph == 0) ++first; // the first character of the group maps to the missing glyph
    add(first, last);
  }
  return true;
}

// Format 4: segments of the BMP, each mapped by a delta or a glyph array.
template <class AddRange>
bool readFormat4(const Bytes& t, AddRange add)
{
  if (!t.has(0, 14)) return false;
  const size_t length = std::min<size_t>(readBe16(t.p + 2), t.n);
  const size_t segs = readBe16(t.p + 6) / 2;
  const size_t ends = 14, starts = ends + segs * 2 + 2, deltas = starts + segs * 2, ranges = deltas + segs * 2;
  if (segs == 0 || ranges + segs * 2 > length) return false;
  for (size_t i = 0; i < segs; ++i)
  {
    const uint32_t end = readBe16(t.p + ends + i * 2), start = readBe16(t.p + starts + i * 2);
    const uint16_t delta = readBe16(t.p + deltas + i * 2);
    const size_t rangeAt = ranges + i * 2;
    const uint16_t rangeOffset = readBe16(t.p + rangeAt);
    if (start > end) continue;
    uint32_t runStart = 0;
    bool inRun = false;
    for (uint32_t c = start; c <= end && c != 0xffff; ++c)
    {
      uint32_t glyph = 0;
      if (rangeOffset == 0)
      {
        glyph = (c + delta) & 0xffff;
      }
      else
      {
        const size_t at = rangeAt + rangeOffset + size_t(c - start) * 2;
        if (at + 2 <= length && (glyph = readBe16(t.p + at)) != 0) glyph = (glyph + delta) & 0xffff;
      }
      if (glyph != 0 && !inRun)
      {
        runStart = c;
        inRun = true;
      }
      else if (glyph == 0 && inRun)
      {
        add(runStart, c - 1);
        inRun = false;
      }
      if (c == end && inRun) add(runStart, c);
    }
  }
  return true;
}
} // namespace

GlyphCoverage GlyphCoverage::fromSfnt(const void* data, size_t size)
{
  GlyphCoverage out;
  const auto cmap = findSfntTable(data, size, tagOf("cmap"));
  const Bytes t{static_cast<const uint8_t*>(data) + cmap.first, cmap.second};
  if (cmap.second < 4) return out;
  const uint16_t numTables = readBe16(t.p + 2);
  if (!t.has(4, size_t(numTables) * 8)) return out;

  // The best Unicode subtable: full repertoire (format 12) before BMP only.
  size_t best12 = 0, best4 = 0;
  for (uint16_t i = 0; i < numTables; ++i)
  {
    const uint8_t* r = t.p + 4 + size_t(i) * 8;
    const uint16_t platform = readBe16(r), encoding = readBe16(r + 2);
    const size_t offset = readBe32(r + 4);
    const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
    if (!unicode || !t.has(offset, 2)) continue;
    const uint16_t format = readBe16(t.p + offset);
    if (format == 12 && best12 == 0) best12 = offset;
    if (format == 4 && best4 == 0) best4 = offset;
  }
  auto sub = [&](size_t offset) { return Bytes{t.p + offset, t.n - offset}; };
  auto add = [&out](uint32_t first, uint32_t last) { out.add(first, last); };
  const bool read = best12 != 0 && readFormat12(sub(best12), add);
  if (!read && best4 != 0)
  {
    out = GlyphCoverage();
    readFormat4(sub(best4), add);
  }
  out.finish();
  return out;
}

} // namespace sorvane
