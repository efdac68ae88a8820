// The audio callback must be real-time safe: in steady state it takes no
// lock and allocates nothing. This executable replaces the global allocation
// functions and the pthread mutex entry points, and counts every call made
// on the thread that runs the callback while remote channels play.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/audio_test_util.h"
#include "net/mutex.h"

#include "support/rt_counting.h"

namespace
{

using audiotest::Room;

struct Counts
{
  long allocs, frees, locks;
};
Counts snapshot() { return {g_allocs.load(), g_frees.load(), g_locks.load()}; }

TEST(AudioRealtime, CountersSeeAllocationsAndLocksOnTheWatchedThread)
{
  const Counts before = snapshot();
  std::thread t([] {
    t_watched = true;
    int* volatile p = new int(3);
    delete p;
    void* volatile m = malloc(100);
    free(m);
    WDL_Mutex mu;
    mu.Enter();
    mu.Leave();
    t_watched = false;
  });
  t.join();
  const Counts after = snapshot();
  EXPECT_GE(after.allocs - before.allocs, 2);
  EXPECT_GE(after.frees - before.frees, 2);
#ifdef RT_COUNTS_LOCKS
  EXPECT_GE(after.locks - before.locks, 1);
#endif
  // Work on other threads is not counted.
  int* q = new int(4);
  delete q;
  EXPECT_EQ(snapshot().allocs, after.allocs);
}

// Remote musicians with Vorbis and FLAC channels (one low-latency), a local
// channel that broadcasts, and the metronome, over many intervals. The
// session side (this thread) queues every next stream in time, frees what
// the audio side retired and takes the local blocks, as the session loop does.
TEST(AudioRealtime, CallbackTakesNoLockAndAllocatesNothingInSteadyState)
{
  constexpr int kRate = 48000;
  constexpr int kBlock = 256;
  constexpr int kWarmIntervals = 2;
  constexpr int kWatchIntervals = 6;

  Room r;
  r.tempo(240, 2); // half-second intervals: 24000 samples
  struct Chan
  {
    int slot, ch, flags;
    unsigned codec;
  };
  const Chan chans[] = {{0, 0, 0, NJ_CODEC_VORBIS}, {0, 1, 0, NJ_CODEC_FLAC}, {1, 0, 0, NJ_CODEC_VORBIS},
                        {2, 0, 0, NJ_CODEC_FLAC},   {3, 0, 0x2, NJ_CODEC_VORBIS}, {5, 2, 0, NJ_CODEC_VORBIS}};
  r.addPeer(0, 3);
  r.addPeer(1, 1);
  r.addPeer(2, 1);
  r.addPeer(3, 1, 0x2);
  r.addPeer(5, 4);
  larkspan::LocalChannelAddedUpdate lc;
  lc.channel = 0;
  lc.srcch = 0 | 0x400;
  lc.bcast = true;
  lc.outch = 8; // monitored on its own pair, so output 0 carries only the remote mix
  ASSERT_TRUE(r.c->m_locchan_update_q.try_push(larkspan::LocalChannelUpdate(lc)));

  // One interval of encoded audio per codec (plus a little, so a tail is there to fade from).
  std::vector<float> sig = audiotest::musicSignal(24000 + 2048, 2, kRate);
  const std::vector<unsigned char> vorbis = audiotest::encodeStream(NJ_CODEC_VORBIS, sig, 2, kRate);
  const std::vector<unsigned char> flac = audiotest::encodeStream(NJ_CODEC_FLAC, sig, 2, kRate);

  auto queueAll = [&] {
    for (const Chan& c : chans)
    {
      DecodeState* ds =
        audiotest::makeDecodeState(*r.c, c.codec == NJ_CODEC_FLAC ? flac : vorbis, c.codec, c.flags);
      ASSERT_NE(ds, nullptr);
      ASSERT_TRUE(r.c->m_remoteuser_update_q.try_push(larkspan::PeerNextDsUpdate{c.slot, c.ch, 0, ds}));
    }
  };
  queueAll(); // interval 1 plays at once
  queueAll(); // interval 2 waits

  for (int i = 0; i < kRate; ++i)
  {
    r.in[0][i % audiotest::kMaxFrames] = 0.1f * (float)std::sin(i * 0.01);
    r.in[1][i % audiotest::kMaxFrames] = 0.1f * (float)std::cos(i * 0.01);
  }

  std::atomic<int> fedThrough{2};  // streams queued for intervals up to this one
  std::atomic<bool> done{false};
  std::atomic<long> loudBlocks{0};
  Counts watchedFrom{}, watchedTo{};
  long watchedBlocks = 0;

  std::thread audio([&] {
    bool watching = false;
    for (;;)
    {
      const int count = r.c->m_interval_count;
      // The next interval's streams must be queued before its boundary comes.
      while (fedThrough.load(std::memory_order_acquire) < count + 1) std::this_thread::yield();
      // Not real time here: let the session side keep up with the local blocks.
      while (r.c->m_locchan_mirror[0].bcast_ring.size() > 8) std::this_thread::yield();
      if (!watching && count > kWarmIntervals)
      {
        watching = true;
        watchedFrom = snapshot();
        t_watched = true;
      }
      if (count > kWarmIntervals + kWatchIntervals) break;
      r.run(kBlock, kRate);
      if (watching)
      {
        ++watchedBlocks;
        if (std::fabs(r.out[0][kBlock / 2]) > 1e-4f) loudBlocks.fetch_add(1, std::memory_order_relaxed);
      }
    }
    t_watched = false;
    watchedTo = snapshot();
    done.store(true, std::memory_order_release);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
  {
    const int count = r.c->m_interval_count;
    if (fedThrough.load() < count + 1)
    {
      queueAll();
      fedThrough.store(count + 1, std::memory_order_release);
    }
    r.c->drainDeferredDelete();
    auto& ring = r.c->m_locchan_mirror[0].bcast_ring;
    while (ring.peek()) ring.consume();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!done.load())
  {
    fedThrough.store(1 << 30);
    audio.join();
    FAIL() << "audio thread did not finish";
  }
  audio.join();
  r.c->drainDeferredDelete();

  EXPECT_GT(watchedBlocks, 500);
  EXPECT_GT(loudBlocks.load(), watchedBlocks * 9 / 10) << "remote channels were playing";
  EXPECT_EQ(watchedTo.allocs - watchedFrom.allocs, 0) << "allocations on the audio thread";
  EXPECT_EQ(watchedTo.frees - watchedFrom.frees, 0) << "frees on the audio thread";
#ifdef RT_COUNTS_LOCKS
  EXPECT_EQ(watchedTo.locks - watchedFrom.locks, 0) << "mutex locks on the audio thread";
#endif
  EXPECT_EQ(r.c->defer_del.load(), 0u);
  EXPECT_EQ(r.c->bq_drops.load(), 0u);
}

} // namespace
