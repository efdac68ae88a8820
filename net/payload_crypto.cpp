/*
 * Turns a password and a server challenge into a key, then uses that key to seal and open
 * payloads. derive_encryption_key fills the 32 bytes that encrypt_payload and decrypt_payload read
 * through their key pointer, so both ends must derive it from the same inputs. The caller owns the
 * key buffer and can clear it with wipe_key_material. An empty vector is also a valid decrypted
 * result, so success has to be read from the bool.
 */
#include "net/payload_crypto.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr int kIvSize = 16;
constexpr int kBlockSize = 16;

struct CipherCtx
{
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  // Freeing the context also wipes the expanded key schedule inside it.
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  // A copied object would free the same context a second time.
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

std::pair<std::vector<unsigned char>, bool> failure()
{
  return {std::vector<unsigned char>(), false};
}

// Plaintext is wiped before a failed decryption's buffer goes back to the heap.
void discard(std::vector<unsigned char>& v)
{
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

}  // namespace

void wipe_key_material(void* p, size_t len)
{
  if (p && len) OPENSSL_cleanse(p, len);
}

bool derive_encryption_key(const char* password, const unsigned char* challenge, unsigned char* key_out)
{
  if (!key_out) return false;
  const size_t plen = password ? strlen(password) : 0;
  bool ok = false;
  // Hashed in two updates so the password never gets copied into a scratch buffer.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md)
  {
    unsigned int outlen = 0;
    ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
         (plen == 0 || EVP_DigestUpdate(md, password, plen) == 1) &&
         (!challenge || EVP_DigestUpdate(md, challenge, 8) == 1) &&
         EVP_DigestFinal_ex(md, key_out, &outlen) == 1 && outlen == PAYLOAD_CRYPTO_KEY_SIZE;
    // A null challenge fails the call even if the password was hashed; the wipe below then clears
    // the digest already in key_out.
    ok = ok && challenge;
    EVP_MD_CTX_free(md);  // wipes the digest state
  }
  if (!ok) OPENSSL_cleanse(key_out, PAYLOAD_CRYPTO_KEY_SIZE);
  return ok;
}

std::pair<std::vector<unsigned char>, bool> encrypt_payload(const unsigned char* data, int len,
                                                            const unsigned char* key)
{
  // The cast turns a negative len into a huge value: -1 becomes 4294967295 and fails the size
  // check.
  if ((unsigned int)len > PAYLOAD_CRYPTO_MAX_PLAINTEXT || !key || (len > 0 && !data)) return failure();

  // Padding adds 1 to 16 bytes, so 5 bytes of data end as 16 + 16 = 32 and 16 bytes as 16 + 32 =
  // 48.
  std::vector<unsigned char> out((size_t)kIvSize + (size_t)len + kBlockSize);
  if (RAND_bytes(out.data(), kIvSize) != 1) return failure();

  CipherCtx c;
  if (!c.ctx) return failure();
  int n1 = 0, n2 = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key, out.data()) != 1) return failure();
  if (len > 0 && EVP_EncryptUpdate(c.ctx, out.data() + kIvSize, &n1, data, len) != 1) return failure();
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + kIvSize + n1, &n2) != 1) return failure();
  out.resize((size_t)kIvSize + (size_t)n1 + (size_t)n2);
  return {std::move(out), true};
}

std::pair<std::vector<unsigned char>, bool> decrypt_payload(const unsigned char* data, int len,
                                                            const unsigned char* key)
{
  // Even empty plaintext encrypts to one block of padding, hence the minimum of 16 + 16 = 32
  // bytes.
  if (len < kIvSize + kBlockSize || len % kBlockSize != 0 || !data || !key) return failure();

  CipherCtx c;
  if (!c.ctx) return failure();
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key, data) != 1) return failure();

  const int clen = len - kIvSize;
  std::vector<unsigned char> out((size_t)clen + kBlockSize);
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(c.ctx, out.data(), &n1, data + kIvSize, clen) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out.data() + n1, &n2) != 1)
  {
    // The update may already have written plaintext here before the final call rejects the
    // padding.
    discard(out);
    return failure();
  }
  out.resize((size_t)n1 + (size_t)n2);
  return {std::move(out), true};
}
