// Engine diagnostics: update counters, mirror snapshots and the profiling
// counters.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/njclient.h"

namespace
{

// Runs one audio callback round at 48 kHz. Changes made on the client reach the mirrors through a
// queue, so the tests call this before they look at a snapshot.
void audioPass(NJClient* c)
{
  c->audioCallbackBegin(48000);
  c->audioCallbackEnd();
}

TEST(DiagTest, SnapshotsRejectIndicesOutOfRangeOnBothSides)
{
  auto c = std::make_unique<NJClient>();
  NJClient::MirrorChannelSnapshot ch;
  ch.volume = 42.0f;
  NJClient::MirrorPeerSnapshot peer;
  peer.uidx = 42;
  NJClient::LocalChannelMirrorSnapshot loc;
  loc.bitrate = 42;

  struct Case
  {
    int slot, channel;
  };
  // There are 64 slots and 32 channels, so 64 and 32 are the first values past the end. 1 << 30
  // times 32 no longer fits an int, so a check on a flattened index would not be enough.
  for (const Case cs : {Case{-1, 0}, Case{64, 0}, Case{0, -1}, Case{0, 32}, Case{-100, -100}, Case{1 << 30, 0}})
  {
    EXPECT_FALSE(c->GetMirrorChannelSnapshot(cs.slot, cs.channel, &ch)) << cs.slot << "/" << cs.channel;
    EXPECT_EQ(c->GetChannelInfoPublishCount(cs.slot, cs.channel), 0u);
    EXPECT_EQ(c->GetChannelInfoApplyCount(cs.slot, cs.channel), 0u);
    EXPECT_EQ(c->GetDumpSamplesPeak(cs.slot, cs.channel), 0);
  }
  for (int slot : {-1, 64, -64})
    EXPECT_FALSE(c->GetMirrorPeerSnapshot(slot, &peer)) << slot;
  for (int channel : {-1, 32})
    EXPECT_FALSE(c->GetLocalChannelMirrorSnapshot(channel, &loc)) << channel;
  // The 42s planted at the top are still there: a refused call leaves the caller's struct
  // untouched.
  EXPECT_EQ(ch.volume, 42.0f);
  EXPECT_EQ(peer.uidx, 42);
  EXPECT_EQ(loc.bitrate, 42);

  EXPECT_FALSE(c->GetMirrorChannelSnapshot(0, 0, nullptr));
  EXPECT_FALSE(c->GetMirrorPeerSnapshot(0, nullptr));
  EXPECT_FALSE(c->GetLocalChannelMirrorSnapshot(0, nullptr));
  // The last valid indices succeed on a client without users, so the range decides the result and
  // not whether someone is there.
  EXPECT_TRUE(c->GetMirrorChannelSnapshot(63, 31, &ch));
  EXPECT_TRUE(c->GetMirrorPeerSnapshot(63, &peer));
  EXPECT_TRUE(c->GetLocalChannelMirrorSnapshot(31, &loc));
}

TEST(DiagTest, SnapshotsCopyTheMirrors)
{
  auto c = std::make_unique<NJClient>();
  c->handleUserInfoRecord("a", 1, 2, 0x2, "x");
  c->SetUserChannelState(0, 2, false, false, true, 0.5f, true, 0.25f, true, true, true, true, true, 8);
  c->SetUserState(0, true, 0.75f, true, -0.5f, true, true);
  c->m_interval_count = 0;
  // An empty DecodeState is enough here, as the test looks at whether a stream is present and not
  // at its sound.
  c->publishPeerNextDs(0, 2, new DecodeState, 0, false);
  c->publishPeerCodecSwap(0, 2, 0x43414C46u);
  c->SetLocalChannelInfo(1, "l", true, 0x400, true, 96, true, true, true, 3, true, 0x2);
  c->SetLocalChannelMonitoring(1, true, 0.5f, true, 0.1f, true, true, true, true);
  audioPass(c.get());

  NJClient::MirrorChannelSnapshot ch;
  ASSERT_TRUE(c->GetMirrorChannelSnapshot(0, 2, &ch));
  EXPECT_TRUE(ch.present);
  EXPECT_TRUE(ch.muted);
  EXPECT_TRUE(ch.solo);
  EXPECT_EQ(ch.volume, 0.5f);
  EXPECT_EQ(ch.pan, 0.25f);
  EXPECT_EQ(ch.outChannel, 8);
  EXPECT_EQ(ch.flags, 0x2);
  EXPECT_EQ(ch.codec, 0x43414C46u);
  // One pass has already made the published stream the current one, which leaves both next places
  // empty.
  EXPECT_TRUE(ch.hasDs);
  EXPECT_FALSE(ch.hasNext0);
  EXPECT_FALSE(ch.hasNext1);

  NJClient::MirrorPeerSnapshot p;
  ASSERT_TRUE(c->GetMirrorPeerSnapshot(0, &p));
  EXPECT_TRUE(p.active);
  // The peer masks hold one bit per channel, so channel 2 shows as 1 << 2 = 4.
  EXPECT_EQ(p.presm, 1u << 2);
  EXPECT_EQ(p.subm, 1u << 2);
  EXPECT_EQ(p.mutm, 1u << 2);
  EXPECT_EQ(p.solm, 1u << 2);
  EXPECT_TRUE(p.muted);
  EXPECT_EQ(p.volume, 0.75f);
  EXPECT_EQ(p.pan, -0.5f);

  NJClient::LocalChannelMirrorSnapshot l;
  ASSERT_TRUE(c->GetLocalChannelMirrorSnapshot(1, &l));
  EXPECT_TRUE(l.active);
  EXPECT_TRUE(l.bcast);
  EXPECT_FALSE(l.bcast_active);
  EXPECT_TRUE(l.mute);
  EXPECT_TRUE(l.solo);
  EXPECT_EQ(l.srcch, 0x400);
  EXPECT_EQ(l.bitrate, 96);
  EXPECT_EQ(l.outch, 3);
  EXPECT_EQ(l.flags, 0x2);
  EXPECT_EQ(l.volume, 0.5f);
  EXPECT_EQ(l.pan, 0.1f);

  // The user record and SetUserChannelState count one each. The stream, codec and user state
  // updates do not add to these counters.
  EXPECT_EQ(c->GetChannelInfoPublishCount(0, 2), 2u);
  EXPECT_EQ(c->GetChannelInfoApplyCount(0, 2), 2u);

  // After the peer leaves its channel reads as cleared.
  c->m_peer_mirror[0].channels[2].underrun = -10000.0;
  c->handleUserInfoRecord("a", 0, 2, 0, "");
  audioPass(c.get());
  ASSERT_TRUE(c->GetMirrorChannelSnapshot(0, 2, &ch));
  EXPECT_FALSE(ch.present);
  EXPECT_EQ(ch.volume, 1.0f);
  EXPECT_EQ(ch.curds, 0.0);
  EXPECT_FALSE(ch.hasDs);
  ASSERT_TRUE(c->GetMirrorPeerSnapshot(0, &p));
  EXPECT_FALSE(p.active);
  // What the audio pass gave up is deleted here, outside the callback.
  c->drainDeferredDelete();
  c->drainRemoteUserDeferredDelete();
}

TEST(DiagTest, LostChannelInfoUpdatesShowAsADifference)
{
  auto c = std::make_unique<NJClient>();
  c->handleUserInfoRecord("a", 1, 0, 0, "x");
  audioPass(c.get());
  // Fills the ring until a push is refused, so the next update finds no room. The fillers name
  // slot 5 and leave the counters of slot 0 alone.
  while (c->m_remoteuser_update_q.try_push(larkspan::PeerVolPanUpdate{5, false, 1.0f, 0.0f}))
  {
  }
  c->SetUserChannelState(0, 0, false, false, true, 0.5f, false, 0, false, false, false, false);
  EXPECT_GT(c->rmuser_upd, 0u);
  // A publish is counted even if the ring had no room for it. With 2 published and 1 applied, the
  // difference of 1 is the lost update.
  EXPECT_EQ(c->GetChannelInfoPublishCount(0, 0), 2u);
  audioPass(c.get());
  EXPECT_EQ(c->GetChannelInfoApplyCount(0, 0), 1u);
}

TEST(DiagTest, ProfilingCountersKeepCountTotalAndMaximum)
{
  // The counters are process-wide: compare against what was there before.
  const NJClient::ProfilingSnapshot before = NJClient::GetProfilingSnapshot();
  // The total is 5 + 9 + 7 = 21. The largest value sits in the middle, so keeping the first or the
  // last one would not pass as a maximum.
  for (unsigned long long ns : {5ull, 9ull, 7ull}) NJClient::ProfilingRecordRun(ns);
  // Going 100 above the old maximum forces a new one, whatever earlier tests recorded.
  NJClient::ProfilingRecordDecbufAlloc(before.decbuf_alloc_max_ns + 100);
  NJClient::ProfilingRecordTimerCallback(3);
  const NJClient::ProfilingSnapshot after = NJClient::GetProfilingSnapshot();
  EXPECT_EQ(after.client_run_count - before.client_run_count, 3u);
  EXPECT_EQ(after.client_run_total_ns - before.client_run_total_ns, 21u);
  // A maximum cannot be compared by difference: an earlier, larger run must stay, otherwise 9 is
  // the new value.
  EXPECT_EQ(after.client_run_max_ns, std::max<uint64_t>(before.client_run_max_ns, 9u));
  EXPECT_EQ(after.decbuf_alloc_count - before.decbuf_alloc_count, 1u);
  EXPECT_EQ(after.decbuf_alloc_max_ns, before.decbuf_alloc_max_ns + 100);
  EXPECT_EQ(after.timer_cb_count - before.timer_cb_count, 1u);
  EXPECT_EQ(after.timer_cb_total_ns - before.timer_cb_total_ns, 3u);
}

TEST(DiagThreadTest, ProfilingMaximumSurvivesConcurrentRecorders)
{
  const NJClient::ProfilingSnapshot before = NJClient::GetProfilingSnapshot();
  constexpr int kThreads = 4, kEach = 5000;
  // The ordinary values end at 3 * 5000 + 4999 = 19999, and top is at least 20001, so one single
  // record must win.
  const uint64_t top = before.timer_cb_max_ns + kThreads * kEach + 1;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([t, top] {
      // Thread 2 records top halfway through, while the others keep offering smaller values that
      // must not overwrite it.
      for (int i = 0; i < kEach; i++)
        NJClient::ProfilingRecordTimerCallback((t == 2 && i == kEach / 2) ? top : (uint64_t)(t * kEach + i));
    });
  for (auto& t : ts) t.join();
  const NJClient::ProfilingSnapshot after = NJClient::GetProfilingSnapshot();
  // No increment may get lost between the threads: 4 * 5000 = 20000.
  EXPECT_EQ(after.timer_cb_count - before.timer_cb_count, (uint64_t)kThreads * kEach);
  EXPECT_EQ(after.timer_cb_max_ns, top);
}

} // namespace
