/*
 * Produces pseudo-random bytes by hashing a shared 32-byte state. Both output functions take a
 * digest and then step the state, while WDL_RNG_addentropy rebuilds the state from two digests.
 */
#include "net/rng.h"

#include <cstring>
#include <mutex>

#include "net/sha.h"

namespace {

// Guards g_state. digestState and stepState do not lock, so their callers must already hold it.
std::mutex g_rngMutex;
unsigned char g_state[32];  // all zero until first seeded

// Increments byte 0, carrying into the next byte while the byte just
// incremented was non-zero before; byte 0 always changes.
void stepState()
{
  for (int i = 0; i < 32; i++)
  {
    const unsigned char before = g_state[i]++;
    if (before == 0) break;
  }
}

void digestState(unsigned char out[WDL_SHA1SIZE])
{
  WDL_SHA1 sha;
  sha.add(g_state, sizeof(g_state));
  sha.result(out);
}

}  // namespace

void WDL_RNG_addentropy(void* data, int len)
{
  std::lock_guard<std::mutex> lock(g_rngMutex);
  unsigned char digest[WDL_SHA1SIZE];
  digestState(digest);
  memcpy(g_state, digest, WDL_SHA1SIZE);

  WDL_SHA1 sha;
  sha.add(data, len);
  sha.result(digest);
  // Overlaps the first digest: bytes 0..11 keep the old state's hash and 12..31 take the hash of
  // data.
  memcpy(g_state + 12, digest, WDL_SHA1SIZE);
}

int WDL_RNG_int32()
{
  unsigned char digest[WDL_SHA1SIZE];
  {
    // Digest and step stay under one lock so that two threads cannot draw from the same state.
    std::lock_guard<std::mutex> lock(g_rngMutex);
    digestState(digest);
    stepState();
  }
  const unsigned int v = (unsigned int)digest[0] | ((unsigned int)digest[1] << 8) |
                         ((unsigned int)digest[2] << 16) | ((unsigned int)digest[3] << 24);
  return (int)v;
}

void WDL_RNG_bytes(void* out, int len)
{
  if (!out || len <= 0) return;
  unsigned char* o = static_cast<unsigned char*>(out);
  std::lock_guard<std::mutex> lock(g_rngMutex);
  while (len > 0)
  {
    unsigned char digest[WDL_SHA1SIZE];
    digestState(digest);
    stepState();
    // The unused tail of the last digest is dropped: 45 bytes take 20, 20 and 5 from three
    // digests.
    const int n = len < WDL_SHA1SIZE ? len : WDL_SHA1SIZE;
    memcpy(o, digest, (size_t)n);
    o += n;
    len -= n;
  }
}

void WDL_RNG_set_state_for_test(const unsigned char state[32])
{
  std::lock_guard<std::mutex> lock(g_rngMutex);
  memcpy(g_state, state, sizeof(g_state));
}

void WDL_RNG_get_state_for_test(unsigned char state[32])
{
  std::lock_guard<std::mutex> lock(g_rngMutex);
  memcpy(state, g_state, sizeof(g_state));
}
