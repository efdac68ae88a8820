#pragma once

// Process-wide random generator: SHA-1 over a 32-byte state, stepped after
// every output block. Supplies interval GUIDs and Vorbis serial numbers; it is
// NOT a cryptographic source (payload IVs come from OpenSSL).
// Several plug-in instances share one process, so every call takes a lock;
// each output block comes from a distinct state.

// Mixes len bytes into the state.
void WDL_RNG_addentropy(void* data, int len);
// 32 random bits.
int WDL_RNG_int32();
// Fills len bytes (nothing for len <= 0).
void WDL_RNG_bytes(void* out, int len);

// For tests only: replace or read the 32-byte state.
void WDL_RNG_set_state_for_test(const unsigned char state[32]);
void WDL_RNG_get_state_for_test(unsigned char state[32]);
