/*
 * Checks WDL_SHA1 against known digests and against OpenSSL, feeding messages whole, in uneven
 * pieces and after a reset. Taking a result ends the message and also readies the object for the
 * next one, so one hasher can serve several messages in turn.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <openssl/evp.h>

#include "net/sha.h"

namespace {

std::string hex(const unsigned char* p, int n)
{
  std::string s;
  char b[3];
  for (int i = 0; i < n; i++)
  {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string digestOf(WDL_SHA1& sha)
{
  unsigned char out[WDL_SHA1SIZE];
  sha.result(out);
  return hex(out, WDL_SHA1SIZE);
}

// name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
struct Vector
{
  const char* name;
  std::string message;
  const char* digest;
};

const Vector kVectors[] = {
    {"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"MillionA", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

class Sha1VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha1VectorTest, OneAdd)
{
  WDL_SHA1 sha;
  sha.add(GetParam().message.data(), (int)GetParam().message.size());
  EXPECT_EQ(digestOf(sha), GetParam().digest);
}

TEST_P(Sha1VectorTest, PiecesOfOddSizes)
{
  // Odd sizes around the 64-byte block so pieces straddle block boundaries.
  static const int kPieces[] = {1, 3, 7, 13, 55, 63, 65, 127, 997};
  const std::string& m = GetParam().message;
  WDL_SHA1 sha;
  size_t pos = 0;
  for (int i = 0; pos < m.size(); i++)
  {
    size_t n = (size_t)kPieces[i % (sizeof(kPieces) / sizeof(kPieces[0]))];
    // The last piece is cut to what is left: "abc" goes in as 1 byte, then as 2 where the table
    // says 3.
    if (n > m.size() - pos) n = m.size() - pos;
    sha.add(m.data() + pos, (int)n);
    sha.add(m.data(), 0);  // empty adds change nothing
    pos += n;
  }
  EXPECT_EQ(digestOf(sha), GetParam().digest);
}

TEST_P(Sha1VectorTest, ResultResetsForTheNextMessage)
{
  const std::string& m = GetParam().message;
  WDL_SHA1 sha;
  // These 29 bytes do not fill a 64-byte block, so reset() has to drop a partial block as well as
  // the length.
  sha.add("garbage that reset() discards", 29);
  sha.reset();
  sha.add(m.data(), (int)m.size());
  EXPECT_EQ(digestOf(sha), GetParam().digest);
  // The result() call just before left no message behind, so this is the digest of zero bytes.
  EXPECT_EQ(digestOf(sha), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  sha.add(m.data(), (int)m.size());  // reusable at once
  EXPECT_EQ(digestOf(sha), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180_1, Sha1VectorTest, ::testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<Vector>& i) { return std::string(i.param.name); });

TEST(Sha1Test, EveryLengthAroundThePaddingMatchesOpenSsl)
{
  // Covers the lengths where the bit count just fits or needs an extra block.
  std::string m;
  for (int len = 0; len <= 200; len++)
  {
    SCOPED_TRACE(len);
    unsigned char ref[EVP_MAX_MD_SIZE];
    unsigned int refLen = 0;
    ASSERT_EQ(EVP_Digest(m.data(), m.size(), ref, &refLen, EVP_sha1(), nullptr), 1);
    WDL_SHA1 sha;
    sha.add(m.data(), len);
    EXPECT_EQ(digestOf(sha), hex(ref, (int)refLen));
    // Added after the check, so m.size() equals len there. Padding needs at least 9 bytes: 55 + 9
    // = 64 fits one block, 56 spills into a second, and the same happens between 119 and 120.
    m += (char)(len * 37 + 11);
  }
}

}  // namespace
