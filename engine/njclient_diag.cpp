// Engine diagnostics: per-channel update counters, mirror snapshots and the
// process-wide profiling counters.

#include "engine/njclient.h"

#include "engine/decode_buffer.h"

namespace
{
// Gives outside callers read-only views of counters and audio mirrors that other parts of the
// engine update. Getters check slot and channel against the array bounds first, and answer 0 or
// false for a bad index. The profiling half works the other way round: the static record calls
// feed three process-wide rows, and GetProfilingSnapshot copies them out. The atomics are read
// relaxed and no lock is taken, so values read together need not belong to the same instant.
inline bool validSlot(int slot) { return slot >= 0 && slot < MAX_PEERS; }
inline bool validChannel(int ch) { return ch >= 0 && ch < MAX_USER_CHANNELS; }

struct ProfileRow
{
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> max{0};

  void record(uint64_t ns)
  {
    count.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(ns, std::memory_order_relaxed);
    uint64_t seen = max.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored a
    // larger maximum. With max 500 and ns 700, a rival store of 800 makes seen 800 and this call
    // leaves it alone.
    while (ns > seen && !max.compare_exchange_weak(seen, ns, std::memory_order_relaxed))
    {
    }
  }
};

// Shared by every engine in the process.
ProfileRow g_run, g_decbuf, g_timer;
} // namespace

// Counted by the session side before it tries the ring, so this can run ahead of
// GetChannelInfoApplyCount by updates still queued or refused by a full ring.
uint64_t NJClient::GetChannelInfoPublishCount(int slot, int channel) const
{
  if (!validSlot(slot) || !validChannel(channel)) return 0;
  return m_chinfo_publish[slot][channel].load(std::memory_order_relaxed);
}

uint64_t NJClient::GetChannelInfoApplyCount(int slot, int channel) const
{
  if (!validSlot(slot) || !validChannel(channel)) return 0;
  return m_chinfo_apply[slot][channel].load(std::memory_order_relaxed);
}

int NJClient::GetDumpSamplesPeak(int slot, int channel) const
{
  if (!validSlot(slot) || !validChannel(channel)) return 0;
  return m_dump_samples_peak[slot][channel].load(std::memory_order_relaxed);
}

// The counter is a static of DecodeMediaBuffer, so it covers the buffers of every client in the
// process.
uint64_t NJClient::GetDecodeBufWriteDropTotal() const
{
  return (uint64_t)DecodeMediaBuffer::s_total_write_drops.load(std::memory_order_relaxed);
}

// Fields are copied one by one while the audio thread may be changing them, so one snapshot can
// mix old and new settings. On false, out is left untouched.
bool NJClient::GetMirrorChannelSnapshot(int slot, int channel, MirrorChannelSnapshot* out) const
{
  if (!validSlot(slot) || !validChannel(channel) || !out) return false;
  const larkspan::ChannelMirror& c = m_peer_mirror[slot].channels[channel];
  out->present = c.present;
  out->muted = c.muted;
  out->solo = c.solo;
  out->volume = c.volume;
  out->pan = c.pan;
  out->outChannel = c.outch;
  out->flags = c.flags;
  out->codec = c.codec;
  out->hasDs = c.ds.get() != nullptr;
  out->hasNext0 = c.next_ds[0].get() != nullptr;
  out->hasNext1 = c.next_ds[1].get() != nullptr;
  out->dumpFrames = c.dump;
  out->curds = c.underrun;
  return true;
}

bool NJClient::GetMirrorPeerSnapshot(int slot, MirrorPeerSnapshot* out) const
{
  if (!validSlot(slot) || !out) return false;
  const larkspan::PeerMirror& p = m_peer_mirror[slot];
  out->active = p.active;
  out->uidx = p.uidx;
  out->subm = p.submask;
  out->presm = p.presentmask;
  out->mutm = p.mutedmask;
  out->solm = p.solomask;
  out->muted = p.muted;
  out->volume = p.volume;
  out->pan = p.pan;
  return true;
}

bool NJClient::GetLocalChannelMirrorSnapshot(int channel, LocalChannelMirrorSnapshot* out) const
{
  if (channel < 0 || channel >= MAX_LOCAL_CHANNELS || !out) return false;
  const larkspan::LocalChannelMirror& m = m_locchan_mirror[channel];
  out->active = m.active;
  out->bcast = m.bcast;
  out->bcast_active = m.bcast_active;
  out->mute = m.mute;
  out->solo = m.solo;
  out->srcch = m.srcch;
  out->bitrate = m.bitrate;
  out->outch = m.outch;
  out->flags = m.flags;
  out->volume = m.volume;
  out->pan = m.pan;
  out->peakL = m.peakL;
  out->peakR = m.peakR;
  return true;
}

void NJClient::ProfilingRecordRun(unsigned long long ns) { g_run.record(ns); }
void NJClient::ProfilingRecordDecbufAlloc(unsigned long long ns) { g_decbuf.record(ns); }
void NJClient::ProfilingRecordTimerCallback(unsigned long long ns) { g_timer.record(ns); }

// Count and total are separate atomics: a record call in progress may show in one and not yet in
// the other, so an average taken from them is approximate.
NJClient::ProfilingSnapshot NJClient::GetProfilingSnapshot()
{
  ProfilingSnapshot s;
  s.client_run_count = g_run.count.load(std::memory_order_relaxed);
  s.client_run_total_ns = g_run.total.load(std::memory_order_relaxed);
  s.client_run_max_ns = g_run.max.load(std::memory_order_relaxed);
  s.decbuf_alloc_count = g_decbuf.count.load(std::memory_order_relaxed);
  s.decbuf_alloc_total_ns = g_decbuf.total.load(std::memory_order_relaxed);
  s.decbuf_alloc_max_ns = g_decbuf.max.load(std::memory_order_relaxed);
  s.timer_cb_count = g_timer.count.load(std::memory_order_relaxed);
  s.timer_cb_total_ns = g_timer.total.load(std::memory_order_relaxed);
  s.timer_cb_max_ns = g_timer.max.load(std::memory_order_relaxed);
  return s;
}
