/*
 * Pins down the random generator by recomputing its output from a known state. The generator keeps
 * one 32-byte state for the whole process; it hands out up to 20 bytes of the SHA-1 of that state,
 * steps the state, and repeats until the request is filled. The tests set a state, make calls, and
 * compare the bytes or the state left behind with values worked out separately. Because the state
 * is shared, the fixture saves it before each test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "net/rng.h"
#include "net/sha.h"

namespace {

using State = std::array<unsigned char, 32>;
using Digest = std::array<unsigned char, WDL_SHA1SIZE>;

Digest sha1(const void* data, int len)
{
  Digest d;
  WDL_SHA1 sha;
  sha.add(data, len);
  sha.result(d.data());
  return d;
}

// The stepping rule written out independently of the generator.
State stepped(State s)
{
  for (int i = 0; i < 32; i++)
  {
    // Read before the increment, since the carry goes on past a byte that was non-zero and ends at
    // one that was zero, unlike a normal counter: {1, 5} becomes {2, 6}, but {0, 5} becomes {1,
    // 5}.
    const bool wasZero = s[i] == 0;
    s[i] = (unsigned char)(s[i] + 1);
    if (wasZero) break;
  }
  return s;
}

State stateFromSeed(unsigned char seed)
{
  State s;
  for (int i = 0; i < 32; i++) s[i] = (unsigned char)(seed * 31 + i * 7 + 1);
  return s;
}

State currentState()
{
  State s;
  WDL_RNG_get_state_for_test(s.data());
  return s;
}

// Restores whatever state the process had, so the tests do not depend on order.
class RngTest : public ::testing::Test
{
protected:
  void SetUp() override { WDL_RNG_get_state_for_test(saved.data()); }
  void TearDown() override { WDL_RNG_set_state_for_test(saved.data()); }
  void setState(const State& s) { WDL_RNG_set_state_for_test(s.data()); }
  State saved;
};

class RngThreadTest : public RngTest {};

TEST_F(RngTest, StepFromZeroState)
{
  setState(State{});
  unsigned char out[16];
  WDL_RNG_bytes(out, 16);
  State expect{};
  expect[0] = 1;
  EXPECT_EQ(currentState(), expect);
  WDL_RNG_bytes(out, 16);
  expect[0] = 2;
  expect[1] = 1;
  EXPECT_EQ(currentState(), expect);
}

TEST_F(RngTest, StepCarriesPastNonZeroBytesOnly)
{
  struct Case
  {
    State before;
    State after;
  };
  State wrap{};  // 255 wraps to 0 and, being non-zero before, carries on
  wrap[0] = 255;
  State wrapAfter{};
  wrapAfter[1] = 1;
  State mixed{};  // 5,7,0,9 -> 6,8,1,9: stops at the byte that was zero
  mixed[0] = 5;
  mixed[1] = 7;
  mixed[3] = 9;
  State mixedAfter = mixed;
  mixedAfter[0] = 6;
  mixedAfter[1] = 8;
  mixedAfter[2] = 1;
  State full;  // no zero byte: every byte goes up
  full.fill(0xff);
  State fullAfter{};
  State ones;
  ones.fill(1);
  State twos;
  twos.fill(2);
  const Case cases[] = {{wrap, wrapAfter}, {mixed, mixedAfter}, {full, fullAfter}, {ones, twos}};
  for (const Case& c : cases)
  {
    setState(c.before);
    unsigned char out[4];
    WDL_RNG_bytes(out, 4);
    EXPECT_EQ(currentState(), c.after);
  }
}

TEST_F(RngTest, OutputIsDigestOfStateBeforeEachStep)
{
  const State s0 = stateFromSeed(3);
  const State s1 = stepped(s0);
  // Byte 23 of s0 is 3 * 31 + 23 * 7 + 1 = 255 and wraps to 0 in s1, so this second step ends
  // there and bytes 24 to 31 stay as they were.
  const State s2 = stepped(s1);
  const Digest d0 = sha1(s0.data(), 32);
  const Digest d1 = sha1(s1.data(), 32);

  // 16 bytes: first 16 of one digest.
  setState(s0);
  unsigned char guid[16];
  WDL_RNG_bytes(guid, 16);
  // The other four digest bytes are dropped, not kept for a later call: the state has already
  // moved on.
  EXPECT_EQ(memcmp(guid, d0.data(), 16), 0);
  EXPECT_EQ(currentState(), s1);

  // 40 bytes: two whole digests.
  setState(s0);
  unsigned char forty[40];
  WDL_RNG_bytes(forty, 40);
  EXPECT_EQ(memcmp(forty, d0.data(), 20), 0);
  EXPECT_EQ(memcmp(forty + 20, d1.data(), 20), 0);
  EXPECT_EQ(currentState(), s2);

  // int32: first four digest bytes, little-endian.
  setState(s0);
  const unsigned int v = (unsigned int)WDL_RNG_int32();
  EXPECT_EQ(v, (unsigned int)d0[0] | ((unsigned int)d0[1] << 8) | ((unsigned int)d0[2] << 16) |
                   ((unsigned int)d0[3] << 24));
  EXPECT_EQ(currentState(), s1);
}

TEST_F(RngTest, NonPositiveLengthLeavesStateAndOutputAlone)
{
  const State s0 = stateFromSeed(9);
  setState(s0);
  unsigned char out[4] = {1, 2, 3, 4};
  WDL_RNG_bytes(out, 0);
  WDL_RNG_bytes(out, -7);
  EXPECT_EQ(currentState(), s0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
}

TEST_F(RngTest, AddEntropyMixesStateAndData)
{
  const State s0 = stateFromSeed(5);
  setState(s0);
  const unsigned char seed[8] = {0x10, 0x32, 0x54, 0x76, 0, 0, 0, 0};
  WDL_RNG_addentropy((void*)seed, 8);

  const Digest first = sha1(s0.data(), 32);
  const Digest second = sha1(seed, 8);
  State expect;
  // The new state is 12 bytes of the old state's digest followed by the full 20 of the data's
  // digest, 32 in total, so the earlier state still affects the result.
  memcpy(expect.data(), first.data(), 12);
  memcpy(expect.data() + 12, second.data(), 20);
  EXPECT_EQ(currentState(), expect);
}

TEST_F(RngThreadTest, ConcurrentCallersNeverShareAStep)
{
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  const State s0 = stateFromSeed(1);
  setState(s0);

  // Sized before the threads start; each thread then touches only its own element, so no lock is
  // needed.
  std::vector<std::vector<std::array<unsigned char, 16>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      got[t].resize(kCalls);
      for (int i = 0; i < kCalls; i++)
      {
        if (i % 3 == 0)
        {
          const int v = WDL_RNG_int32();
          memset(got[t][i].data(), 0, 16);
          // WDL_RNG_int32() builds its value little-endian, so on a little-endian machine copying
          // the int gives back the first four digest bytes in order. The later comparison uses
          // just these four, as an int call returns no more.
          memcpy(got[t][i].data(), &v, 4);
        }
        else
        {
          WDL_RNG_bytes(got[t][i].data(), 16);
        }
      }
    });
  for (auto& th : threads) th.join();

  // Every call consumed exactly one step and no step was handed out twice:
  // the outputs are exactly the digests of the first N states.
  std::set<std::array<unsigned char, 4>> expected;
  State s = s0;
  for (int k = 0; k < kThreads * kCalls; k++)
  {
    const Digest d = sha1(s.data(), 32);
    expected.insert({d[0], d[1], d[2], d[3]});
    s = stepped(s);
  }
  EXPECT_EQ(currentState(), s);

  std::set<std::array<unsigned char, 4>> seen;
  for (auto& v : got)
    for (auto& o : v) seen.insert({o[0], o[1], o[2], o[3]});
  // The set drops duplicates, so 8 * 300 = 2400 entries means no two calls got the same prefix.
  // The starting seed is fixed; with another one there is about a 1 in 1,500 chance that two
  // different digests share their first four bytes.
  EXPECT_EQ(seen.size(), (size_t)kThreads * kCalls);
  EXPECT_EQ(seen, expected);
}

}  // namespace
