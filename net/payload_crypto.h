#pragma once

// NINJAM payload encryption: AES-256-CBC with PKCS#7 padding and a fresh
// random 16-byte IV in front of each payload; the key is SHA-256 over the
// password followed by the server's 8 challenge bytes. Stateless and
// reentrant. Failures are reported only through the bool of the result.

#include <cstddef>
#include <utility>
#include <vector>

// Largest plaintext accepted; its encrypted form (16416 bytes) is the frame limit.
#define PAYLOAD_CRYPTO_MAX_PLAINTEXT 16384
#define PAYLOAD_CRYPTO_KEY_SIZE 32

// Writes the 32-byte key for password (up to its NUL; null counts as empty)
// and the 8 challenge bytes. Returns false only if the digest itself could not
// be computed, and then leaves key_out zeroed rather than half-written.
bool derive_encryption_key(const char* password, const unsigned char* challenge, unsigned char* key_out);

// IV followed by the ciphertext; ok is false (and the vector empty) on failure
// or for more than 16384 bytes.
std::pair<std::vector<unsigned char>, bool> encrypt_payload(const unsigned char* data, int len,
                                                            const unsigned char* key);

// The plaintext (possibly empty); ok is false (and the vector empty) for input
// shorter than 32 bytes, not a multiple of 16, or failing the padding check
// (for instance under a wrong key).
std::pair<std::vector<unsigned char>, bool> decrypt_payload(const unsigned char* data, int len,
                                                            const unsigned char* key);

// Overwrites key material before its memory is released or reused.
void wipe_key_material(void* p, size_t len);
