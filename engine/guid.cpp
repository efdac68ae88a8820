/*
 * Converts 16-byte ids to and from 32 hexadecimal digits, turns a packed four-character codec code
 * into a short extension, and tests for the all-zero id. Nothing here allocates or keeps state, so
 * the caller supplies each buffer at full size.
 */
#include "engine/guid.h"

void guidtostr(const unsigned char* guid, char* out)
{
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++)
  {
    out[i * 2] = hex[guid[i] >> 4];
    out[i * 2 + 1] = hex[guid[i] & 15];
  }
  out[32] = 0;
}

namespace
{
int hexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

int strtoguid(const char* text, unsigned char* guid)
{
  if (!text || !guid) return 0;
  unsigned char tmp[16];
  for (int i = 0; i < 16; i++)
  {
    const int hi = hexValue(text[i * 2]);
    // Testing the first digit before reading the second stops a short string at its terminator,
    // which hexValue rejects with -1, so nothing past it is read.
    if (hi < 0) return 0;
    const int lo = hexValue(text[i * 2 + 1]);
    if (lo < 0) return 0;
    tmp[i] = (unsigned char)(hi * 16 + lo);
  }
  if (text[32] != 0) return 0;
  for (int i = 0; i < 16; i++) guid[i] = tmp[i];
  return 1;
}

void type_to_string(unsigned int codec, char* out)
{
  char c[4];
  // The low byte is the first character: 0x7647474F unpacks to O, G, G, v.
  for (int i = 0; i < 4; i++) c[i] = (char)((codec >> (8 * i)) & 0xff);
  out[0] = 0;
  if (c[0] == ' ') return;
  for (int i = 0; i < 4; i++)
  {
    const char u = c[i];
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                    u == '-' || u == '.' || u == ' ';
    if (!ok) return;
  }
  int n = 3;
  while (n > 0 && c[n - 1] == ' ') n--;
  for (int i = 0; i < n; i++) out[i] = c[i];
  out[n] = 0;
}

bool guid_is_zero(const unsigned char* guid)
{
  for (int i = 0; i < 16; i++)
    if (guid[i]) return false;
  return true;
}
