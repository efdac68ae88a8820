#pragma once

// SHA-1 (FIPS 180-1). Used for the login proof and as the mixing function of
// the random generator. One object per use; not thread-safe.

#include <cstdint>

#define WDL_SHA1SIZE 20

class WDL_SHA1
{
public:
  WDL_SHA1() { reset(); }

  void reset();
  // Feeds len bytes; any length, any number of calls (len <= 0 adds nothing).
  void add(const void* data, int len);
  // Writes the 20-byte digest and resets, so the object is ready for a new message.
  void result(void* out);

private:
  void processBlock(const unsigned char* block);

  uint32_t m_h[5];
  unsigned char m_block[64];
  int m_blockLen;
  uint64_t m_bits;
};
