#include "plugin/untrusted_text.h"

#include <cstdint>
#include <cstring>

namespace sorvane
{
namespace
{

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Length of the well-formed UTF-8 sequence at p (1 to 4) and its code point,
// or 0 when the bytes there are ill-formed (overlong forms, surrogates and
// values above U+10FFFF included).
size_t decodeOne(const unsigned char* p, size_t avail, uint32_t& cp)
{
  const unsigned char b0 = p[0];
  if (b0 < 0x80)
  {
    cp = b0;
    return 1;
  }
  size_t n;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF)
  {
    n = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  }
  else if (b0 >= 0xE0 && b0 <= 0xEF)
  {
    n = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  }
  else if (b0 >= 0xF0 && b0 <= 0xF4)
  {
    n = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  }
  else
    return 0;
  if (avail < n) return 0;
  for (size_t i = 1; i < n; i++)
  {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isControl(uint32_t cp)
{
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

// What a control rule returns to let a control character through as it is.
constexpr int kKeepSequence = -2;

template <class OnControl>
std::string sanitize(const char* text, size_t length, size_t maxBytes, OnControl onControl)
{
  std::string out;
  if (!text) return out;
  out.reserve(length < maxBytes ? length : maxBytes);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  // Sequences kept as they are are copied in runs, not one by one.
  const unsigned char* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), (size_t)(p - run)); };
  while (p < end)
  {
    uint32_t cp = 0;
    const size_t n = decodeOne(p, (size_t)(end - p), cp);
    const int c = n == 0 ? 0 : isControl(cp) ? onControl(cp, p, end) : kKeepSequence;
    if (n != 0 && c == kKeepSequence)
    {
      if (out.size() + (size_t)(p - run) + n > maxBytes) break;
      p += n;
      continue;
    }
    flush();
    const char* piece;
    size_t pieceLen;
    char small[2] = {0, 0};
    if (n == 0)
    {
      piece = kReplacement;
      pieceLen = 3;
      p++; // one replacement per stray byte keeps the scan simple and linear
    }
    else
    {
      p += n;
      small[0] = (char)c;
      piece = small;
      pieceLen = c < 0 ? 0 : 1; // dropped, or replaced by one character
    }
    run = p;
    if (out.size() + pieceLen > maxBytes) return out;
    out.append(piece, pieceLen);
  }
  flush();
  return out;
}

} // namespace

std::string sanitizeLine(const char* text, size_t length, size_t maxBytes)
{
  return sanitize(text, length, maxBytes, [](uint32_t, const unsigned char*, const unsigned char*) { return ' '; });
}

std::string sanitizeLine(const char* text) { return text ? sanitizeLine(text, strlen(text)) : std::string(); }

std::string sanitizeMultiline(const char* text, size_t length)
{
  return sanitize(text, length, std::string::npos, [](uint32_t cp, const unsigned char* p, const unsigned char* end) {
    if (cp == '\n' || cp == '\t') return (int)cp;
    if (cp == '\r') return p + 1 < end && p[1] == '\n' ? -1 : '\n';
    return -1;
  });
}

std::string sanitizeMultiline(const char* text) { return text ? sanitizeMultiline(text, strlen(text)) : std::string(); }

std::string repairUtf8(const char* text, size_t length)
{
  return sanitize(text, length, std::string::npos,
                  [](uint32_t, const unsigned char*, const unsigned char*) { return kKeepSequence; });
}

bool isWellFormedUtf8(const char* text, size_t length)
{
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;)
  {
    uint32_t cp = 0;
    const size_t n = decodeOne(p + i, length - i, cp);
    if (n == 0 || cp == 0) return false;
    i += n;
  }
  return true;
}

} // namespace sorvane
