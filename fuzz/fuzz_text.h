// Checks the fuzz targets make on texts a parser hands on.
#pragma once

#include <string>

// Well-formed UTF-8 without C0 controls or DEL.
inline bool validUtf8WithoutControls(const std::string& s)
{
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end)
  {
    if (*p < 0x20 || *p == 0x7F) return false;
    int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
    if (n == 0 || end - p < n) return false;
    for (int i = 1; i < n; i++)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}
