/*
 * Checks key derivation, encryption and decryption of payloads against known digests, a fixed
 * ciphertext and round trips. The layout under test is a 16-byte IV followed by padded AES-256-CBC
 * blocks, so the smallest output is 32 bytes. Encryption and decryption both yield a buffer and a
 * success flag, and a refused call must give false with an empty buffer. Keys and plaintexts are
 * built by fixed rules, so expected results stay the same although the IV changes on each
 * encryption.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/payload_crypto.h"

namespace {

std::vector<unsigned char> fromHex(const std::string& h)
{
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
  return v;
}

std::string toHex(const unsigned char* p, size_t n)
{
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++)
  {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The two keys differ only in byte 0, 0x00 against 0xff. The fixed ciphertext below was made with
// good, so changing its bytes breaks the test that reads it.
struct Keys
{
  Keys()
  {
    for (int i = 0; i < 32; i++) good[i] = (unsigned char)i;
    memcpy(wrong, good, 32);
    wrong[0] = 0xff;
  }
  unsigned char good[32];
  unsigned char wrong[32];
};

std::vector<unsigned char> plaintextOf(int n)
{
  std::vector<unsigned char> v((size_t)n);
  // Values wrap modulo 256: byte 37 is 37 * 7 + 3 = 262, stored as 6.
  for (int i = 0; i < n; i++) v[(size_t)i] = (unsigned char)(i * 7 + 3);
  return v;
}

// ------------------------------------------------------------- key derivation

TEST(PayloadKeyTest, DerivedKeyIsSha256OfPasswordThenChallenge)
{
  // The zero at index 2 would cut the challenge to two bytes if it were handled as a C string.
  const unsigned char challenge[8] = {0x01, 0x02, 0x00, 0x03, 0xfe, 0x05, 0x06, 0x07};
  struct Case
  {
    const char* password;
    const char* sha256;
  };
  const Case cases[] = {
      {"hunter2", "d78544df573d3bc711f09f42f218939274866ded58f8ccb532d95916130eaa40"},
      {"", "dc8faaac91f9bb85dffec1baeff57f71625f1e38a74ce0f3ab94a2bf7a7a4cd2"},  // challenge alone
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.password);
    unsigned char key[32];
    memset(key, 0xcc, sizeof(key));
    EXPECT_TRUE(derive_encryption_key(c.password, challenge, key));
    EXPECT_EQ(toHex(key, 32), c.sha256);
  }
}

TEST(PayloadKeyTest, WipeOverwritesKeyMaterial)
{
  unsigned char key[32];
  memset(key, 0xab, sizeof(key));
  wipe_key_material(key, sizeof(key));
  for (unsigned char b : key) EXPECT_EQ(b, 0);
}

// ----------------------------------------------------------------- encryption

class PayloadEncryptLengthTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PayloadEncryptLengthTest, LengthAndRoundTrip)
{
  const Keys k;
  const int n = GetParam().first;
  const std::vector<unsigned char> plain = plaintextOf(n);
  auto [enc, ok] = encrypt_payload(plain.data(), n, k.good);
  ASSERT_TRUE(ok);
  EXPECT_EQ((int)enc.size(), GetParam().second);
  // A whole extra block of padding is added when n is a multiple of 16: n = 15 gives 16 + 16 * 1 =
  // 32, n = 16 gives 16 + 16 * 2 = 48.
  EXPECT_EQ((int)enc.size(), 16 + 16 * (n / 16 + 1));

  auto [dec, dok] = decrypt_payload(enc.data(), (int)enc.size(), k.good);
  ASSERT_TRUE(dok);
  EXPECT_EQ(dec, plain);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PayloadEncryptLengthTest,
                         ::testing::Values(std::make_pair(0, 32), std::make_pair(1, 32), std::make_pair(15, 32),
                                           std::make_pair(16, 48), std::make_pair(17, 48),
                                           std::make_pair(16384, 16416)));

TEST(PayloadEncryptTest, RefusesMoreThan16384BytesAndBadArguments)
{
  const Keys k;
  // The buffer really holds 16385 bytes, one over the limit. The 100000 case claims more than
  // that, so the length has to be refused before the data is read.
  const std::vector<unsigned char> big = plaintextOf(16385);
  for (int len : {16385, 100000, -1})
  {
    SCOPED_TRACE(len);
    auto [enc, ok] = encrypt_payload(big.data(), len, k.good);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(enc.empty());
  }
  auto [enc, ok] = encrypt_payload(nullptr, 5, k.good);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(enc.empty());
}

TEST(PayloadEncryptTest, EqualPayloadsEncryptDifferently)
{
  const Keys k;
  const std::vector<unsigned char> plain = plaintextOf(40);
  auto [a, aok] = encrypt_payload(plain.data(), 40, k.good);
  auto [b, bok] = encrypt_payload(plain.data(), 40, k.good);
  ASSERT_TRUE(aok && bok);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + 16),
            std::vector<unsigned char>(b.begin(), b.begin() + 16));  // fresh IV
  // CBC mixes the IV into the first block and each ciphertext block into the next, so a new IV
  // changes the ciphertext too.
  EXPECT_NE(std::vector<unsigned char>(a.begin() + 16, a.end()),
            std::vector<unsigned char>(b.begin() + 16, b.end()));
}

// ----------------------------------------------------------------- decryption

// Made with the openssl command line: AES-256-CBC, key 00..1f, IV a0..af,
// plaintext "NINJAM payload under test".
const char* kFixedIv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char* kFixedCipher = "4f78795888465f2908764f46a6499cccf5094eb3d7f3a91127f6fffc7147defc";

TEST(PayloadDecryptTest, ReadsCiphertextMadeElsewhere)
{
  const Keys k;
  const std::vector<unsigned char> in = fromHex(std::string(kFixedIv) + kFixedCipher);
  auto [dec, ok] = decrypt_payload(in.data(), (int)in.size(), k.good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(dec.begin(), dec.end()), "NINJAM payload under test");
}

TEST(PayloadDecryptTest, FailsForShortMisalignedOrWronglyKeyedInput)
{
  const Keys k;
  const std::vector<unsigned char> fixed = fromHex(std::string(kFixedIv) + kFixedCipher);
  std::vector<unsigned char> junk(64, 0x42);
  struct Case
  {
    const char* name;
    const unsigned char* data;
    int len;
    const unsigned char* key;
  };
  // Valid lengths are multiples of 16 from 32 up; -16 is a multiple too and must fail on its sign.
  // Truncated leaves 32 bytes, a valid length, but its last block decrypts to text ending in 'u'
  // (0x75), which is no padding count from 1 to 16. WrongKey has a fixed result; with random
  // bytes, about one try in 256 would end in valid-looking padding.
  const Case cases[] = {
      {"Empty", junk.data(), 0, k.good},
      {"IvOnly", junk.data(), 16, k.good},
      {"JustShort", junk.data(), 31, k.good},
      {"Misaligned33", junk.data(), 33, k.good},
      {"Misaligned47", junk.data(), 47, k.good},
      {"Negative", junk.data(), -16, k.good},
      {"WrongKey", fixed.data(), (int)fixed.size(), k.wrong},
      {"Truncated", fixed.data(), (int)fixed.size() - 16, k.good},  // padding check fails
      {"NullData", nullptr, 32, k.good},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto [dec, ok] = decrypt_payload(c.data, c.len, c.key);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(dec.empty());
  }
}

}  // namespace
