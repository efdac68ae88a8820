/*
 * Computes a SHA-1 digest incrementally. add gathers input in m_block and calls processBlock each
 * time 64 bytes are full, which folds them into m_h; result pads what is left, writes m_h out and
 * resets. Between calls m_blockLen stays in 0..63, so there is room for at least one more byte.
 */
#include "net/sha.h"

#include <cstring>

// n must be 1..31, since shifting a 32-bit value by 32 is undefined.
static inline uint32_t rol(uint32_t v, int n)
{
  return (v << n) | (v >> (32 - n));
}

void WDL_SHA1::reset()
{
  m_h[0] = 0x67452301u;
  m_h[1] = 0xEFCDAB89u;
  m_h[2] = 0x98BADCFEu;
  m_h[3] = 0x10325476u;
  m_h[4] = 0xC3D2E1F0u;
  m_blockLen = 0;
  m_bits = 0;
  memset(m_block, 0, sizeof(m_block));
}

void WDL_SHA1::processBlock(const unsigned char* block)
{
  uint32_t w[80];
  for (int i = 0; i < 16; i++)
    w[i] = ((uint32_t)block[i * 4] << 24) | ((uint32_t)block[i * 4 + 1] << 16) |
           ((uint32_t)block[i * 4 + 2] << 8) | (uint32_t)block[i * 4 + 3];
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
  for (int i = 0; i < 80; i++)
  {
    uint32_t f, k;
    if (i < 20)
    {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    }
    else if (i < 40)
    {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    }
    else if (i < 60)
    {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    }
    else
    {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old values instead of replacing them chains this block to the ones before it.
  m_h[0] += a;
  m_h[1] += b;
  m_h[2] += c;
  m_h[3] += d;
  m_h[4] += e;
}

void WDL_SHA1::add(const void* data, int len)
{
  if (!data || len <= 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  m_bits += (uint64_t)len * 8;
  while (len > 0)
  {
    // With 60 bytes buffered and 10 arriving, 4 complete the block and 6 start the next.
    int n = 64 - m_blockLen;
    if (n > len) n = len;
    memcpy(m_block + m_blockLen, p, (size_t)n);
    m_blockLen += n;
    p += n;
    len -= n;
    if (m_blockLen == 64)
    {
      processBlock(m_block);
      m_blockLen = 0;
    }
  }
}

void WDL_SHA1::result(void* out)
{
  const uint64_t bits = m_bits;
  m_block[m_blockLen++] = 0x80;
  // The bit count needs the last 8 bytes. With 55 bytes buffered the marker makes 56 and one block
  // is enough; with 56 it makes 57, so a second block is needed.
  if (m_blockLen > 56)
  {
    memset(m_block + m_blockLen, 0, (size_t)(64 - m_blockLen));
    processBlock(m_block);
    m_blockLen = 0;
  }
  memset(m_block + m_blockLen, 0, (size_t)(56 - m_blockLen));
  for (int i = 0; i < 8; i++) m_block[56 + i] = (unsigned char)(bits >> (56 - 8 * i));
  processBlock(m_block);

  unsigned char* o = static_cast<unsigned char*>(out);
  for (int i = 0; i < 5; i++)
  {
    o[i * 4] = (unsigned char)(m_h[i] >> 24);
    o[i * 4 + 1] = (unsigned char)(m_h[i] >> 16);
    o[i * 4 + 2] = (unsigned char)(m_h[i] >> 8);
    o[i * 4 + 3] = (unsigned char)m_h[i];
  }
  reset();
}
