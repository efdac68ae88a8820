// Hand-off between the session thread and the audio thread: the update
// rings and what the audio side does with each record, the peer slot map,
// the deferred frees behind the audio generation, and the retries of
// updates that found their ring full.

#include <cstring>

#include "engine/njclient.h"

#include "engine/decode_buffer.h"

// Drops one reference to a decode buffer; the last one returns it to the pool.
static void releaseDecodeBuffer(DecodeMediaBuffer* buf)
{
  if (buf) DecodeMediaBuffer_ReleaseRef(buf);
}

// Gives up only this state's reference to the buffer; a download still filling it keeps its own. A
// state that found no file has none of the three members set and passes through harmlessly.
DecodeState::~DecodeState()
{
  delete decode_codec;
  decode_codec = nullptr;
  if (decode_fp) fclose(decode_fp);
  decode_fp = nullptr;
  releaseDecodeBuffer(decode_buf);
  decode_buf = nullptr;
}

using namespace larkspan;

namespace
{
// Inherits the call operators of all the lambdas given to it, so std::visit picks the one whose
// parameter matches the record held by the variant.
template <class... Fs>
struct Overloaded : Fs...
{
  using Fs::operator()...;
};
// Lets the compiler deduce the lambda types from Overloaded{...}, which C++17 does not do for an
// aggregate on its own.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

inline bool validSlot(int slot) { return slot >= 0 && slot < MAX_PEERS; }
inline bool validChannel(int ch) { return ch >= 0 && ch < MAX_USER_CHANNELS; }
inline bool validLocal(int ch) { return ch >= 0 && ch < MAX_LOCAL_CHANNELS; }

// Once the overflow holds anything, later frees queue behind it there, so
// none overtakes an earlier one.
template <class T, class Ring>
void queueDeferredFree(Ring& q, std::vector<DeferredFree<T>>& overflow, T* obj, uint64_t gen, bool immediate)
{
  DeferredFree<T> e;
  e.obj = obj;
  e.gen = gen;
  e.immediate = immediate;
  if (!overflow.empty() || !q.try_push(e)) overflow.push_back(e);
}

// Deletes what the audio side can no longer reach: the ring in order up to
// the first entry it still might, and every ready entry of the overflow.
template <class T, class Ring, class Ready>
void deleteReady(Ring& q, std::vector<DeferredFree<T>>& overflow, Ready ready)
{
  while (auto* e = q.peek())
  {
    if (!ready(*e)) break;
    // The pointer is copied out before consume, which gives the ring slot back for reuse.
    T* obj = e->obj;
    q.consume();
    delete obj;
  }
  // Packs the entries that must stay to the front, in order. From A ready, B waiting, C ready, D
  // waiting, the result is B, D and a size of 2.
  size_t keep = 0;
  for (size_t i = 0; i < overflow.size(); i++)
  {
    auto& e = overflow[i];
    if (ready(e)) delete e.obj;
    else overflow[keep++] = e;
  }
  overflow.resize(keep);
}
// Added and info updates carry the same channel settings.
template <class U>
void applyChannelInfo(LocalChannelMirror& m, const U& u)
{
  // Mute, solo, volume and pan are left out: an info update does not carry them, so what a
  // monitoring update set stays in force.
  m.srcch = u.srcch;
  m.bitrate = u.bitrate;
  m.bcast = u.bcast;
  m.outch = u.outch;
  m.flags = u.flags;
}

} // namespace

// ---------------------------------------------------------------------------
// audio side

void NJClient::audioCallbackBegin(int srate)
{
  // Announce ourselves before reading the rings: a session thread that then
  // finds us outside knows we will see every update it pushed before looking.
  m_audio_in_engine.store(1, std::memory_order_relaxed);
  // Orders the store above before the ring reads below. Without it, the session thread could see
  // us outside while we miss the update it has just pushed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  m_sample_rate = srate;
  drainLocalChannelUpdates();
  drainRemoteUserUpdates();
  // Moved only after both drains, so a thread that reads the new number with acquire knows this
  // callback's updates are already in the mirrors.
  m_audio_generation.fetch_add(1, std::memory_order_release);
}

void NJClient::audioCallbackEnd()
{
  m_audio_in_engine.store(0, std::memory_order_release);
}

void NJClient::drainLocalChannelUpdates()
{
  while (auto u = m_locchan_update_q.try_pop()) applyLocalChannelUpdate(*u);
  // Processors have their own ring and are applied after the channel updates, so a removal drained
  // in this same callback cannot wipe a processor that arrived with its successor.
  while (auto p = m_locchan_processor_q.try_pop())
  {
    if (!validLocal(p->channel)) continue;
    m_locchan_mirror[p->channel].processor = p->func;
    m_locchan_mirror[p->channel].processor_inst = p->inst;
  }
}

// Sends the samples gathered for a local channel to the broadcast ring. It runs before an interval
// marker and before a removal, so gathered audio stays ahead of the marker and is not left behind
// for the next channel to use the mirror.
void NJClient::flushPendingBlock(LocalChannelMirror& m)
{
  if (m.pending_frames <= 0) return;
  const int frames = m.pending_frames;
  const int nch = m.pending_nch;
  // Emptied before the checks, so a block with a bad shape or no ring slot is dropped and counted
  // in bq_drops, not tried again.
  m.pending_frames = 0;
  if (frames > MAX_BLOCK_SAMPLES || nch > 2 || nch < 1)
  {
    bq_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  BroadcastBlock* b = m.bcast_ring.producer_slot();
  if (!b)
  {
    bq_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  b->attr = nch;
  b->start = 0.0;
  b->frames = frames;
  b->nch = nch;
  // Channels are stored one after the other, not interleaved: for 256 stereo frames the first
  // channel fills samples 0 to 255 and the second 256 to 511.
  memcpy(b->samples, m.pending[0], (size_t)frames * sizeof(float));
  if (nch > 1) memcpy(b->samples + frames, m.pending[1], (size_t)frames * sizeof(float));
  // Comes last, since the reader may take the block as soon as it is committed.
  m.bcast_ring.commit();
}

// Each handler checks the channel number itself and ignores a record that is out of range.
void NJClient::applyLocalChannelUpdate(const LocalChannelUpdate& u)
{
  std::visit(Overloaded{
               [&](const LocalChannelAddedUpdate& a) {
                 if (!validLocal(a.channel)) return;
                 LocalChannelMirror& m = m_locchan_mirror[a.channel];
                 m.active = true;
                 applyChannelInfo(m, a);
                 m.mute = a.mute;
                 m.solo = a.solo;
                 m.volume = a.volume;
                 m.pan = a.pan;
               },
               [&](const LocalChannelRemovedUpdate& r) {
                 if (!validLocal(r.channel)) return;
                 LocalChannelMirror& m = m_locchan_mirror[r.channel];
                 // Has to come before the reset, while the gathered audio still belongs to the
                 // channel being removed.
                 flushPendingBlock(m);
                 m.active = false;
                 m.srcch = 0;
                 m.bitrate = 0;
                 m.bcast = false;
                 m.mute = false;
                 m.solo = false;
                 m.bcast_active = false;
                 m.volume = 1.0f;
                 m.pan = 0.0f;
                 m.outch = -1;
                 m.flags = 0;
                 m.chunk_clock = 0.0;
                 m.processor = nullptr;
                 m.processor_inst = nullptr;
               },
               [&](const LocalChannelInfoUpdate& i) {
                 if (!validLocal(i.channel)) return;
                 applyChannelInfo(m_locchan_mirror[i.channel], i);
               },
               [&](const LocalChannelMonitoringUpdate& mo) {
                 if (!validLocal(mo.channel)) return;
                 LocalChannelMirror& m = m_locchan_mirror[mo.channel];
                 // The set flags say which values the record really carries. A pan change leaves
                 // volume, mute and solo as they are.
                 if (mo.setVolume) m.volume = mo.volume;
                 if (mo.setPan) m.pan = mo.pan;
                 if (mo.setMute) m.mute = mo.mute;
                 if (mo.setSolo) m.solo = mo.solo;
               },
             },
             u);
}

// The audio thread does not delete a decode state itself, as that closes files and frees memory.
// It passes the pointer through a ring to drainDeferredDelete on the session side.
void NJClient::retireDecodeState(DecodeState* ds)
{
  if (!ds) return;
  if (!m_ds_deferred_delete_q.try_push(ds)) defer_del.fetch_add(1, std::memory_order_relaxed);
}

void NJClient::retireChannelStreams(ChannelMirror& cm)
{
  retireDecodeState(cm.ds);
  retireDecodeState(cm.next_ds[0]);
  retireDecodeState(cm.next_ds[1]);
  // Once a state is in the ring the session thread may delete it at any moment, so the mirror must
  // drop its pointers here and nothing may read through them after the retire calls.
  cm.ds = nullptr;
  cm.next_ds[0] = nullptr;
  cm.next_ds[1] = nullptr;
}

// Returns a peer mirror to its defaults for the next user of the slot, handing its streams over
// for deletion. The slot is not checked here; callers pass a valid one.
void NJClient::resetPeerMirror(int slot)
{
  PeerMirror& p = m_peer_mirror[slot];
  p.active = false;
  for (int c = 0; c < MAX_USER_CHANNELS; c++)
  {
    ChannelMirror& cm = p.channels[c];
    retireChannelStreams(cm);
    cm.present = false;
    cm.muted = false;
    cm.solo = false;
    cm.volume = 1.0f;
    cm.pan = 0.0f;
    cm.outch = 0;
    cm.flags = 0;
    cm.codec = 0;
    cm.dump = 0;
    cm.underrun = 0.0;
    cm.peakL = 0.0f;
    cm.peakR = 0.0f;
  }
  p.uidx = 0;
  p.submask = 0;
  p.presentmask = 0;
  p.mutedmask = 0;
  p.solomask = 0;
  p.muted = false;
  p.volume = 1.0f;
  p.pan = 0.0f;
}

// Takes the record by non-const reference because the stream handler moves the decode state out of
// it.
void NJClient::applyPeerUpdate(PeerUpdate& u)
{
  std::visit(Overloaded{
               [&](PeerAddedUpdate& a) {
                 if (!validSlot(a.slot)) return;
                 m_peer_mirror[a.slot].active = true;
                 m_peer_mirror[a.slot].uidx = a.uidx;
               },
               [&](PeerRemovedUpdate& r) {
                 if (!validSlot(r.slot)) return;
                 resetPeerMirror(r.slot);
               },
               [&](PeerChannelMaskUpdate& mk) {
                 if (!validSlot(mk.slot)) return;
                 PeerMirror& p = m_peer_mirror[mk.slot];
                 // Saved before the masks are overwritten, because the loop needs to see which
                 // channels have just disappeared.
                 const uint32_t oldpresent = p.presentmask;
                 p.submask = mk.submask;
                 p.presentmask = mk.presentmask;
                 p.mutedmask = mk.mutedmask;
                 p.solomask = mk.solomask;
                 for (int c = 0; c < MAX_USER_CHANNELS; c++)
                 {
                   const uint32_t bit = 1u << c;
                   ChannelMirror& cm = p.channels[c];
                   cm.present = (mk.presentmask & bit) != 0;
                   cm.muted = (mk.mutedmask & bit) != 0;
                   cm.solo = (mk.solomask & bit) != 0;
                   // Streams are retired only on the change from present to absent. Going from
                   // 0b101 to 0b001 retires those of channel 2 and leaves channel 0 playing.
                   if ((oldpresent & bit) && !(mk.presentmask & bit)) retireChannelStreams(cm);
                 }
               },
               [&](PeerVolPanUpdate& v) {
                 if (!validSlot(v.slot)) return;
                 PeerMirror& p = m_peer_mirror[v.slot];
                 p.muted = v.muted;
                 p.volume = v.volume;
                 p.pan = v.pan;
               },
               [&](PeerNextDsUpdate& n) {
                 DecodeState* ds = n.ds;
                 // From here on the mirror or the retire ring holds the state, and the record no
                 // longer refers to it.
                 n.ds = nullptr;
                 if (!validSlot(n.slot) || !validChannel(n.channel))
                 {
                   // The state has already crossed to the audio side, so even a record with a bad
                   // index goes back through the retire ring.
                   retireDecodeState(ds);
                   return;
                 }
                 ChannelMirror& cm = m_peer_mirror[n.slot].channels[n.channel];
                 // The first stream of a session starts at once.
                 if (m_interval_count <= 1 && ds && !cm.ds)
                 {
                   cm.ds = ds;
                   return;
                 }
                 // The two entries form a short queue that on_new_interval moves up by one at each
                 // boundary.
                 if (!cm.next_ds[0])
                 {
                   cm.next_ds[0] = ds;
                 }
                 else if (!cm.next_ds[1])
                 {
                   cm.next_ds[1] = ds;
                 }
                 else
                 {
                   // With both places taken, the oldest waiting stream gives way: if A and B wait
                   // and C arrives, A is retired and B, C remain. The channel thus keeps to the
                   // newest intervals and does not fall further behind.
                   retireDecodeState(cm.next_ds[0]);
                   cm.next_ds[0] = cm.next_ds[1].get();
                   cm.next_ds[1] = ds;
                 }
               },
               [&](PeerCodecSwapUpdate& cs) {
                 if (!validSlot(cs.slot) || !validChannel(cs.channel)) return;
                 m_peer_mirror[cs.slot].channels[cs.channel].codec = cs.codec;
               },
               [&](PeerChannelInfoUpdate& ci) {
                 if (!validSlot(ci.slot) || !validChannel(ci.channel)) return;
                 ChannelMirror& cm = m_peer_mirror[ci.slot].channels[ci.channel];
                 cm.volume = ci.volume;
                 cm.pan = ci.pan;
                 cm.outch = ci.outch;
                 cm.flags = ci.flags;
                 // The counterpart of m_chinfo_publish, which the session side raises when it
                 // sends the record.
                 m_chinfo_apply[ci.slot][ci.channel].fetch_add(1, std::memory_order_relaxed);
               },
             },
             u);
}

void NJClient::drainRemoteUserUpdates()
{
  for (;;)
  {
    // A disconnect asked for every peer mirror to be cleared at this point
    // of the stream: everything before it belongs to the old session.
    uint64_t reset = m_peer_reset_at.load(std::memory_order_acquire);
    // The request holds the ring position plus one, so that 0 can mean no request. A reset wanted
    // at position 0 is stored as 1 and matches a read index of 0.
    if (reset && m_remoteuser_update_q.read_index() == ((reset - 1) & decltype(m_remoteuser_update_q)::kMask))
    {
      for (int s = 0; s < MAX_PEERS; s++) resetPeerMirror(s);
      // Cleared only if it still holds the value just served; a request stored in the meantime
      // stays and is checked on the next pass.
      m_peer_reset_at.compare_exchange_strong(reset, 0, std::memory_order_acq_rel);
      continue; // a newer request may have replaced this one
    }
    auto u = m_remoteuser_update_q.try_pop();
    if (!u) break;
    applyPeerUpdate(*u);
  }
}

// ---------------------------------------------------------------------------
// peer slot map

int NJClient::allocRemoteUserSlot(RemoteUser* user)
{
  if (!user) return -1;
  for (int i = 0; i < MAX_PEERS; i++)
  {
    // A slot waiting for its removal record has no user but is still taken on the audio side. If
    // slot 0 is in use, 1 awaits removal and 2 is free, the new user gets 2. The result is -1 when
    // no slot is free.
    if (m_peer_slots[i] || (m_peer_pending_remove_mask & (1ull << i))) continue;
    m_peer_slots[i] = user;
    return i;
  }
  return -1;
}

int NJClient::findRemoteUserSlot(RemoteUser* user) const
{
  // Without this test a null user would match the first empty slot.
  if (!user) return -1;
  for (int i = 0; i < MAX_PEERS; i++)
    if (m_peer_slots[i] == user) return i;
  return -1;
}

// Clears the map entry only. The user object is freed separately, once the audio side is done with
// it.
void NJClient::releaseRemoteUserSlot(int slot)
{
  if (validSlot(slot)) m_peer_slots[slot] = nullptr;
}

// ---------------------------------------------------------------------------
// deferred frees

bool NJClient::audioSideOutOfEngine() const
{
  // Pairs with the fence in audioCallbackBegin: either we see the callback
  // inside, or it sees everything we pushed before this call.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return m_audio_in_engine.load(std::memory_order_relaxed) == 0;
}

// Tells whether an object queued at generation gen can be deleted. For gen 40, that is when the
// counter reaches 42, or sooner if no callback is running.
bool NJClient::deferredReady(uint64_t gen, bool immediate) const
{
  // Set when the object was queued with no callback running, so the next callback is bound to
  // drain the removal first.
  if (immediate) return true;
  // Two generations: a callback that drained just before the removal was
  // pushed can still be running when the counter first moves.
  if (m_audio_generation.load(std::memory_order_acquire) >= gen + 2) return true;
  // When the host stops calling, the counter stands still; this test lets the queue empty all the
  // same.
  return audioSideOutOfEngine();
}

// Takes ownership of the channel. Its removal must be pushed before this call, because the test
// for a running callback is made here and proves nothing about updates pushed later.
void NJClient::deferFreeLocalChannel(Local_Channel* lc, uint64_t gen)
{
  if (!lc) return;
  queueDeferredFree(m_locchan_deferred_delete_q, m_locchan_deferred_overflow, lc, gen, audioSideOutOfEngine());
}

// Same contract as for local channels: push the removal first, then hand over the user.
void NJClient::deferFreeRemoteUser(RemoteUser* user, uint64_t gen)
{
  if (!user) return;
  queueDeferredFree(m_remoteuser_deferred_delete_q, m_remoteuser_deferred_overflow, user, gen,
                    audioSideOutOfEngine());
}

// Frees a state that came back through the retire ring. No generation check is needed, as the
// audio thread itself gave it up.
void NJClient::freeDecodeState(DecodeState* ds)
{
  delete ds;
}

// Frees a state that did not get into the update ring, so no other thread has seen it. Null is
// accepted.
void NJClient::disposeUnsentDecodeState(DecodeState* ds)
{
  delete ds;
}

void NJClient::drainDeferredDelete()
{
  while (auto d = m_ds_deferred_delete_q.try_pop()) freeDecodeState(*d);
}

// Besides deleting what is ready, this gives updates that met a full ring another chance. The
// remote-user drain does the same.
void NJClient::drainLocalChannelDeferredDelete()
{
  deleteReady(m_locchan_deferred_delete_q, m_locchan_deferred_overflow,
              [this](const DeferredFree<Local_Channel>& e) { return deferredReady(e.gen, e.immediate); });
  retryPendingUpdates();
}

void NJClient::drainRemoteUserDeferredDelete()
{
  deleteReady(m_remoteuser_deferred_delete_q, m_remoteuser_deferred_overflow,
              [this](const DeferredFree<RemoteUser>& e) { return deferredReady(e.gen, e.immediate); });
  retryPendingUpdates();
}

// Turns each request into a decode state read from the work directory, then sends it to the audio
// side like any other stream.
void NJClient::drainArmRequests()
{
  while (auto r = m_arm_request_q.try_pop())
  {
    DecodeState* ds = start_decode(r->guid, 0, r->codec, nullptr);
    if (!ds) continue;
    // Attaching may or may not add a reader. Comparing sizes shows which, so the clean-up below
    // cannot remove one that feeds another stream.
    const size_t readers_before = m_sessionmode_readers.size();
    inversionAttachSessionmodeReader(ds);
    PeerNextDsUpdate n;
    n.slot = r->slot;
    n.channel = r->channel;
    n.extra = r->extra;
    n.ds = ds;
    if (!pushPeerUpdate(PeerUpdate(n)))
    {
      // Take back the reader we just added, then the state it feeds.
      if (m_sessionmode_readers.size() > readers_before)
      {
        SessionmodeFileReader rd = m_sessionmode_readers.back();
        m_sessionmode_readers.pop_back();
        if (rd.fp) fclose(rd.fp);
        releaseDecodeBuffer(rd.buf);
      }
      disposeUnsentDecodeState(ds);
    }
  }
}

// ---------------------------------------------------------------------------
// session-side publishers

bool NJClient::pushPeerUpdate(PeerUpdate&& u)
{
  // A refused record is only counted here. Callers decide what a loss means: settings mark the
  // slot for a resend, a stream is disposed of, and a user's removal is kept for later.
  if (m_remoteuser_update_q.try_push(std::move(u))) return true;
  rmuser_upd.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// While a slot is marked, its settings updates are withheld, because the coming resend reads the
// current state and covers them all. Streams and removals do not ask here and are still sent.
bool NJClient::peerSlotResyncing(int slot) const
{
  return validSlot(slot) && (m_peer_resync_mask & (1ull << slot));
}

void NJClient::markPeerResync(int slot)
{
  if (validSlot(slot)) m_peer_resync_mask |= 1ull << slot;
}

void NJClient::markLocalResync(int ch)
{
  // One bit per channel, so several missed updates lead to a single resend.
  if (validLocal(ch)) m_locchan_resync_mask |= 1u << ch;
}

void NJClient::publishPeerAdded(int slot, int uidx)
{
  if (!validSlot(slot) || peerSlotResyncing(slot)) return;
  if (!pushPeerUpdate(PeerAddedUpdate{slot, uidx}))
  {
    writeLog("WARNING: m_remoteuser_update_q full on PeerAddedUpdate (slot=%d)\n", slot);
    markPeerResync(slot);
  }
}

void NJClient::publishPeerChannelInfo(int slot, int channel, int flags, float volume, float pan, int outch)
{
  if (!validSlot(slot) || !validChannel(channel) || peerSlotResyncing(slot)) return;
  // Counted before the push, so a refused record shows up as a gap between the publish and apply
  // counts.
  m_chinfo_publish[slot][channel].fetch_add(1, std::memory_order_relaxed);
  if (!pushPeerUpdate(PeerChannelInfoUpdate{slot, channel, flags, volume, pan, outch}))
  {
    writeLog("WARNING: m_remoteuser_update_q full on PeerChannelInfoUpdate (slot=%d ch=%d)\n", slot, channel);
    markPeerResync(slot);
  }
}

// The warn flag affects only the log line; a refused mask marks the slot for a resend either way.
void NJClient::publishPeerChannelMask(int slot, uint32_t submask, uint32_t presentmask, uint32_t mutedmask,
                                      uint32_t solomask, bool warn)
{
  if (!validSlot(slot) || peerSlotResyncing(slot)) return;
  if (!pushPeerUpdate(PeerChannelMaskUpdate{slot, submask, presentmask, mutedmask, solomask}))
  {
    if (warn) writeLog("WARNING: m_remoteuser_update_q full on PeerChannelMaskUpdate (slot=%d)\n", slot);
    markPeerResync(slot);
  }
}

void NJClient::publishPeerVolPan(int slot, bool muted, float volume, float pan)
{
  if (!validSlot(slot) || peerSlotResyncing(slot)) return;
  if (!pushPeerUpdate(PeerVolPanUpdate{slot, muted, volume, pan})) markPeerResync(slot);
}

// Takes over ds whatever the outcome, so the caller must not touch it afterwards; true means it
// was queued. It does not skip a slot marked for resend, because the resend carries settings and
// codecs but no streams, and a withheld one would be lost.
bool NJClient::publishPeerNextDs(int slot, int channel, DecodeState* ds, uint32_t extra, bool fromDownload)
{
  if (!validSlot(slot) || !validChannel(channel))
  {
    disposeUnsentDecodeState(ds);
    return false;
  }
  PeerNextDsUpdate n;
  n.slot = slot;
  n.channel = channel;
  n.extra = extra;
  n.ds = ds;
  if (pushPeerUpdate(PeerUpdate(n))) return true;
  if (fromDownload)
    writeLog("WARNING: m_remoteuser_update_q full on PeerNextDsUpdate (download, slot=%d ch=%d) — dropping ds\n",
             slot, channel);
  else
    writeLog("WARNING: m_remoteuser_update_q full on PeerNextDsUpdate (slot=%d ch=%d) — dropping ds\n", slot,
             channel);
  // Never reached the audio side, so it is ours to free.
  disposeUnsentDecodeState(ds);
  return false;
}

void NJClient::publishPeerCodecSwap(int slot, int channel, unsigned int codec)
{
  if (!validSlot(slot) || !validChannel(channel) || peerSlotResyncing(slot)) return;
  // A refused codec is not lost if the caller has stored it in the user's channel, as startPlaying
  // does: the full resend is followed by pushPeerCodecs, which reads it from there.
  if (!pushPeerUpdate(PeerCodecSwapUpdate{slot, channel, codec})) markPeerResync(slot);
}

// Takes ownership of the user. Without a slot it is deleted at once; with one, it is queued behind
// the removal record, or held by slot number when the ring has no room for that record.
void NJClient::retireRemoteUser(RemoteUser* user)
{
  if (!user) return;
  const int slot = findRemoteUserSlot(user);
  if (slot < 0)
  {
    // The audio side never heard of it.
    delete user;
    return;
  }
  // Pending resends described this user; they must not carry over to whoever gets the slot next.
  m_peer_resync_mask &= ~(1ull << slot);
  m_peer_codec_resync_mask &= ~(1ull << slot);
  const uint64_t gen = m_audio_generation.load(std::memory_order_acquire);
  if (!pushPeerUpdate(PeerRemovedUpdate{slot}))
  {
    // Keep the slot reserved until the removal gets through, so no new user
    // inherits this mirror's streams.
    writeLog("WARNING: m_remoteuser_update_q full on PeerRemovedUpdate (slot=%d); removal deferred\n", slot);
    // The empty entry hides the user from slot lookups, while the pending bit keeps
    // allocRemoteUserSlot from giving the slot away.
    m_peer_slots[slot] = nullptr;
    m_peer_pending_remove_mask |= 1ull << slot;
    // Kept so that retryPendingUpdates can queue the user for deletion once the removal is in the
    // ring.
    m_peer_pending_remove_user[slot] = user;
    return;
  }
  // Anything for this slot pushed from now on is ordered after the removal.
  releaseRemoteUserSlot(slot);
  deferFreeRemoteUser(user, gen);
}

void NJClient::releaseAllRemoteUsers()
{
  // The user-info lock is taken before the user-list lock here and in the resend methods.
  // Reversing the order in one place could deadlock.
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  for (int i = 0; i < m_remote_user_list.GetSize(); i++)
  {
    const int slot = findRemoteUserSlot(m_remote_user_list.Get(i));
    // The result is ignored on purpose, since the reset requested below covers any record that did
    // not fit.
    if (slot >= 0) pushPeerUpdate(PeerRemovedUpdate{slot});
  }
  // Mirrors whose removal did not fit the ring are reset all the same.
  requestPeerMirrorReset();
  destroyRemoteState();
}

void NJClient::requestPeerMirrorReset()
{
  // Marks the place where the next record will go, so records already queued count as the old
  // session and later ones as the new. Call it after the last record of the old session.
  m_peer_reset_at.store(m_remoteuser_update_q.write_index() + 1, std::memory_order_release);
}

// Sends the channel as it is now, not the update that was missed, so several lost changes become
// one record. A channel that no longer exists is sent as a removal. False means no room, and the
// caller keeps the bit.
bool NJClient::pushLocalChannelState(int ch)
{
  // Checked first so that a full ring costs neither the lock nor the building of a record.
  if (m_locchan_update_q.write_available() < 1) return false;
  LocalChannelUpdate u;
  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    Local_Channel* lc = findLocalChannel(ch);
    if (lc)
      u = lc->mirrorState();
    else
      u = LocalChannelRemovedUpdate{ch};
  }
  return m_locchan_update_q.try_push(std::move(u));
}

// Sends a peer's whole state or nothing. Room for all records is checked first, because a
// half-sent state would leave the mirror mixed while the slot is still marked.
bool NJClient::pushPeerFullState(int slot)
{
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_peer_slots[slot];
  const int uidx = u ? m_remote_user_list.Find(u) : -1;
  if (!u || uidx < 0) return true; // gone: its removal takes care of the mirror

  // At most 3 + 32 records, so it always fits an otherwise drained ring.
  size_t needed = 3; // added, vol/pan, mask
  // One record per present channel: a presentmask of 0b101 needs 3 + 2 = 5 places.
  for (int c = 0; c < MAX_USER_CHANNELS; c++)
    if (u->presentmask & (1u << c)) needed++;
  if (m_remoteuser_update_q.write_available() < needed) return false;

  // The peer comes first and the mask last, so each channel has its volume, pan and flags before
  // the mask marks it present.
  m_remoteuser_update_q.try_push(PeerAddedUpdate{slot, uidx});
  m_remoteuser_update_q.try_push(PeerVolPanUpdate{slot, u->muted, u->volume, u->pan});
  for (int c = 0; c < MAX_USER_CHANNELS; c++)
  {
    if (!(u->presentmask & (1u << c))) continue;
    const RemoteUser_Channel& ch = u->channels[c];
    m_chinfo_publish[slot][c].fetch_add(1, std::memory_order_relaxed);
    m_remoteuser_update_q.try_push(PeerChannelInfoUpdate{slot, c, ch.flags, ch.volume, ch.pan, ch.out_chan_index});
  }
  m_remoteuser_update_q.try_push(
    PeerChannelMaskUpdate{slot, u->submask, u->presentmask, u->mutedmask, u->solomask});
  // Codecs go in a second pass, which keeps this batch within the size given above.
  m_peer_codec_resync_mask |= 1ull << slot;
  return true;
}

bool NJClient::pushPeerCodecs(int slot)
{
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_peer_slots[slot];
  if (!u || m_remote_user_list.Find(u) < 0) return true;
  // Channels with no known codec are skipped. If none has one, nothing is needed and the call
  // succeeds even on a full ring.
  size_t needed = 0;
  for (int c = 0; c < MAX_USER_CHANNELS; c++)
    if ((u->presentmask & (1u << c)) && u->channels[c].codec) needed++;
  if (m_remoteuser_update_q.write_available() < needed) return false;
  for (int c = 0; c < MAX_USER_CHANNELS; c++)
    if ((u->presentmask & (1u << c)) && u->channels[c].codec)
      m_remoteuser_update_q.try_push(PeerCodecSwapUpdate{slot, c, u->channels[c].codec});
  return true;
}

// Works through what earlier full rings left behind: local channels, then removals, then peer
// states, then codecs. Each stage stops at the first record or batch that does not fit, and a bit
// is cleared only after its push succeeded, so the rest waits for the next call.
void NJClient::retryPendingUpdates()
{
  while (m_locchan_resync_mask)
  {
    // Picks the lowest set bit, for example 1 from 0b1010. The builtin is undefined for 0, which
    // the loop condition rules out.
    const int ch = __builtin_ctz(m_locchan_resync_mask);
    if (!pushLocalChannelState(ch)) break;
    m_locchan_resync_mask &= ~(1u << ch);
  }

  // pushPeerFullState and pushPeerCodecs take both locks again while they are held here, so these
  // mutexes have to be recursive.
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  while (m_peer_pending_remove_mask)
  {
    const int slot = __builtin_ctzll(m_peer_pending_remove_mask);
    const uint64_t gen = m_audio_generation.load(std::memory_order_acquire);
    if (!m_remoteuser_update_q.try_push(PeerRemovedUpdate{slot})) break;
    // From here the slot can be allocated again, since anything pushed for its next user is
    // ordered behind the removal.
    m_peer_pending_remove_mask &= ~(1ull << slot);
    RemoteUser* u = m_peer_pending_remove_user[slot];
    m_peer_pending_remove_user[slot] = nullptr;
    deferFreeRemoteUser(u, gen);
  }
  // Works on a copy so that each slot is tried at most once per call, while the member mask keeps
  // those still to be sent.
  uint64_t pending = m_peer_resync_mask;
  while (pending)
  {
    const int slot = __builtin_ctzll(pending);
    pending &= ~(1ull << slot);
    if (!pushPeerFullState(slot)) break;
    m_peer_resync_mask &= ~(1ull << slot);
  }
  // Codecs only after the state they belong to.
  pending = m_peer_codec_resync_mask & ~m_peer_resync_mask;
  while (pending)
  {
    const int slot = __builtin_ctzll(pending);
    pending &= ~(1ull << slot);
    // Codec records can fail for lack of room on their own; the slot then stays in the codec mask
    // only, and its full state is not sent again.
    if (!pushPeerCodecs(slot)) break;
    m_peer_codec_resync_mask &= ~(1ull << slot);
  }
}
