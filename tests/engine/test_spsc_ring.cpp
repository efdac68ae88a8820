// The single-producer, single-consumer ring.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/spsc_ring.h"

namespace
{

using larkspan::SpscRing;

// Usable capacity is one below the slot count: 32 slots take 31 items, and size plus
// write_available comes to 31 both when empty and when full.
TEST(SpscRingTest, HoldsOneLessThanItsSlots)
{
  auto ring = std::make_unique<SpscRing<int, 32>>();
  EXPECT_EQ(ring->capacity(), 31u);
  EXPECT_TRUE(ring->empty());
  EXPECT_EQ(ring->write_available(), 31u);
  for (int i = 0; i < 31; i++) ASSERT_TRUE(ring->try_push(int(i))) << i;
  EXPECT_EQ(ring->size(), 31u);
  EXPECT_EQ(ring->write_available(), 0u);

  // The 32nd push fails and leaves the ring as it was.
  EXPECT_FALSE(ring->try_push(999));
  // The in-place path must agree with try_push about a full ring, or a producer could write over
  // an item not yet read.
  EXPECT_EQ(ring->producer_slot(), nullptr);
  EXPECT_EQ(ring->size(), 31u);
  for (int i = 0; i < 31; i++)
  {
    auto v = ring->try_pop();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  EXPECT_FALSE(ring->try_pop().has_value());
  EXPECT_TRUE(ring->empty());
}

TEST(SpscRingTest, WrapsAroundKeepingOrder)
{
  SpscRing<std::string, 4> ring;
  // next_in moves on only after a successful push, so a refused number is offered again. Round one
  // pushes 0 to 2 and pops two; the nine later rounds each push two more. That makes 21 pushed and
  // 20 popped, with one item left for the final drain.
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 10; round++)
  {
    while (ring.try_push(std::to_string(next_in))) next_in++;
    EXPECT_EQ(ring.size(), 3u);
    for (int k = 0; k < 2; k++)
    {
      auto v = ring.try_pop();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, std::to_string(next_out++));
    }
  }
  while (auto v = ring.try_pop()) EXPECT_EQ(*v, std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
}

TEST(SpscRingTest, InPlaceWriteAndPeekConsume)
{
  struct Big
  {
    int n = 0;
    float data[512] = {};
  };
  auto ring = std::make_unique<SpscRing<Big, 4>>();
  EXPECT_EQ(ring->peek(), nullptr);
  ring->consume(); // nothing to consume: no effect
  EXPECT_TRUE(ring->empty());

  Big* slot = ring->producer_slot();
  ASSERT_NE(slot, nullptr);
  slot->n = 7;
  slot->data[511] = 1.5f;
  EXPECT_EQ(ring->peek(), nullptr); // not visible before commit
  ring->commit();

  Big* front = ring->peek();
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->n, 7);
  EXPECT_EQ(front->data[511], 1.5f);
  EXPECT_EQ(ring->peek(), front); // peek does not consume
  ring->consume();
  EXPECT_TRUE(ring->empty());
}

TEST(SpscRingTest, IndicesSitOnSeparateCacheLines)
{
  EXPECT_EQ(alignof(SpscRing<int, 8>) % 64, 0u);
  // Two chars need hardly any room, so 128 bytes means there is space for two 64-byte lines.
  EXPECT_GE(sizeof(SpscRing<char, 2>), 128u);
}

// One producer and one consumer hammering a small ring: every item arrives
// once, in order, with its payload intact.
TEST(SpscRingThreadTest, TwoThreadStressKeepsOrderAndPayload)
{
  struct Item
  {
    uint64_t seq = 0;
    // Derived from seq, so an item mixing an old half with a new one fails the comparison.
    uint64_t check = 0;
  };
  auto ring = std::make_unique<SpscRing<Item, 16>>();
  constexpr uint64_t kCount = 200000;

  std::thread producer([&] {
    for (uint64_t i = 0; i < kCount;)
    {
      // Built afresh on each attempt, because i stays put when the ring is full.
      Item it{i, i * 2654435761u};
      if (ring->try_push(std::move(it))) i++;
      else std::this_thread::yield();
    }
  });

  uint64_t expect = 0;
  // Mismatches are only noted in the loop and judged after the join, since leaving the test with a
  // joinable thread would end the process.
  bool ok = true;
  while (expect < kCount)
  {
    auto v = ring->try_pop();
    if (!v)
    {
      std::this_thread::yield();
      continue;
    }
    if (v->seq != expect || v->check != expect * 2654435761u) ok = false;
    expect++;
  }
  producer.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ring->empty());
}

TEST(SpscRingThreadTest, InPlaceBlocksArriveComplete)
{
  struct Block
  {
    int frames = 0;
    float samples[256] = {};
  };
  auto ring = std::make_unique<SpscRing<Block, 8>>();
  constexpr int kBlocks = 20000;

  std::thread producer([&] {
    for (int i = 0; i < kBlocks;)
    {
      Block* b = ring->producer_slot();
      if (!b)
      {
        std::this_thread::yield();
        continue;
      }
      // The whole block is filled before commit, which is what makes it visible to the consumer.
      b->frames = i;
      for (float& s : b->samples) s = (float)i;
      ring->commit();
      i++;
    }
  });

  int got = 0;
  bool ok = true;
  while (got < kBlocks)
  {
    Block* b = ring->peek();
    if (!b)
    {
      std::this_thread::yield();
      continue;
    }
    // The last sample is written last, so it would expose a block published too early. Values
    // below 20000 are exact in a float.
    if (b->frames != got || b->samples[0] != (float)got || b->samples[255] != (float)got) ok = false;
    // After this the producer may reuse the slot, so b must not be read again.
    ring->consume();
    got++;
  }
  producer.join();
  EXPECT_TRUE(ok);
}

} // namespace
