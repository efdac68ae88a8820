// The audio callback and the room's interval clock.
//
// Runs on the host's audio thread only. Takes no lock and allocates nothing
// itself; the only allocations on this path happen inside a decoder that has
// to grow its sample buffer.

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/codec.h"
#include "engine/njclient.h"

namespace
{

int64_t monotonicMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

} // namespace

void NJClient::updateBPMinfo(int bpm, int bpi)
{
  m_room_bpm = bpm;
  m_room_bpi = bpi;
  m_tempo_pending.store(1, std::memory_order_release);
}

void NJClient::GetPosition(int* pos, int* length)
{
  if (length) *length = m_interval_samples;
  if (pos)
  {
    const int p = m_interval_offset;
    *pos = p < 0 ? 0 : p;
  }
}

int NJClient::GetSessionPosition()
{
  const int ms = m_session_elapsed_ms;
  const int rate = m_sample_rate;
  if (rate <= 0) return ms;
  return ms + (int)((long long)m_session_elapsed_samples * 1000 / rate);
}

bool NJClient::applyRoomTempo(int srate)
{
  // Take the flag before reading the values: a tempo stored while we read
  // sets the flag again and is applied at the next boundary instead of being
  // cleared unseen.
  if (!m_tempo_pending.exchange(0, std::memory_order_acq_rel)) return false;
  const int bpm = m_room_bpm;
  const int bpi = m_room_bpi;
  if (srate <= 0)
  {
    // No usable rate yet: try again at a later boundary.
    m_tempo_pending.store(1, std::memory_order_release);
    return false;
  }
  if (bpm <= 0 || bpi <= 0) return false; // nonsense from the server: keep the running interval

  const double len = (double)bpi / ((double)bpm * (1.0 / 60.0)) * (double)srate;
  if (!std::isfinite(len) || len < 1.0 || len > (double)INT_MAX) return false;

  const int isamp = (int)len;
  m_interval_samples = isamp;
  m_interval_bpm = bpm;
  m_interval_bpi = bpi;
  m_beat_samples = (int)((double)isamp / (double)bpi);
  return true;
}

void NJClient::AudioProc(float** inbuf, int innch, float** outbuf, int outnch, int len, int srate,
                         bool justmonitor, bool isPlaying, bool isSeek, double cursessionpos)
{
  AudioCallbackScope scope(this, srate); // rate, update rings, audio generation

  if (len < 0) len = 0;
  if (!inbuf) innch = 0;
  if (!outbuf || outnch < 0) outnch = 0;
  for (int i = 0; i < outnch; ++i)
    if (outbuf[i]) memset(outbuf[i], 0, sizeof(float) * (size_t)len);

  bool anyPeer = false;
  for (int s = 0; s < MAX_PEERS && !anyPeer; ++s) anyPeer = m_peer_mirror[s].active;

  if (justmonitor || !m_room_config_received.load(std::memory_order_acquire) ||
      (m_max_local_channels == 0 && !anyPeer))
  {
    process_samples(inbuf, innch, outbuf, outnch, len, srate, 0, 1, isPlaying, isSeek, cursessionpos);
    return;
  }

  if (srate > 0)
  {
    int es = m_session_elapsed_samples + len;
    if (es >= srate)
    {
      m_session_elapsed_ms = m_session_elapsed_ms + (es / srate) * 1000;
      es %= srate;
    }
    m_session_elapsed_samples = es;
  }

  int left = len;
  int offset = 0;
  while (left >= 1)
  {
    int ioff = m_interval_offset;
    // A position at or past the end (an alignment write, a shorter new
    // interval) starts the next interval rather than mixing a negative piece.
    if (ioff < 0 || ioff >= m_interval_samples)
    {
      applyRoomTempo(srate);
      if (m_interval_samples < 1) m_interval_samples = 1000;
      on_new_interval();
      m_interval_offset = 0;
      ioff = 0;
    }

    int chunk = m_interval_samples - ioff;
    if (chunk > left) chunk = left;

    process_samples(inbuf, innch, outbuf, outnch, chunk, srate, offset, 0, isPlaying, isSeek, cursessionpos);

    m_interval_offset = ioff + chunk;
    left -= chunk;
    offset += chunk;
    if (left >= 1 && cursessionpos > -1.0 && srate > 0)
    {
      isSeek = false;
      cursessionpos += (double)chunk / (double)srate;
    }
  }
}

void NJClient::pushLocalMarker(larkspan::LocalChannelMirror& m, double start)
{
  larkspan::BroadcastBlock* b = m.bcast_ring.producer_slot();
  if (!b)
  {
    bq_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  b->attr = 0;
  b->start = start;
  b->frames = 0;
  b->nch = 0;
  m.bcast_ring.commit();
}

void NJClient::captureOverlapTail(DecodeState* ds, overlapFadeState* fade)
{
  fade->frames = 0;
  fade->nch = 1;
  if (!ds || !ds->decode_codec) return;
  I_NJDecoder* dec = ds->decode_codec;
  dec->GenerateLappingSamples();
  int nch = dec->GetNumChannels();
  if (nch < 1) nch = 1;
  int frames = dec->Available() / nch;
  if (frames > larkspan::kOverlapFrames) frames = larkspan::kOverlapFrames;
  const float* src = dec->Get();
  if (frames <= 0 || !src) return;
  const int cn = nch < 2 ? nch : 2;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < cn; ++c) fade->samples[f * cn + c] = src[f * nch + c];
  fade->nch = cn;
  fade->frames = frames;
}

void NJClient::noteDelayProbeEnd(int slot)
{
  if (m_delay_probe_state.load(std::memory_order_acquire) == 1 && m_delay_probe_slot == slot)
  {
    m_delay_probe_end_ms.store(monotonicMs(), std::memory_order_release);
    m_delay_probe_state.store(2, std::memory_order_release);
  }
}

void NJClient::noteDelayProbeStart(int slot)
{
  if (m_delay_probe_state.load(std::memory_order_acquire) == 0)
  {
    m_delay_probe_slot = slot;
    m_delay_probe_start_ms.store(monotonicMs(), std::memory_order_release);
    m_delay_probe_state.store(1, std::memory_order_release);
  }
}

void NJClient::on_new_interval()
{
  m_interval_count = m_interval_count + 1;
  m_metro_beat_countdown = 0.0; // the first click falls on the interval's first sample

  const int maxloc = m_max_local_channels;
  for (int j = 0; j < MAX_LOCAL_CHANNELS; ++j)
  {
    larkspan::LocalChannelMirror& m = m_locchan_mirror[j];
    if (!m.active || j >= maxloc || (m.flags & 0x6)) continue;
    const bool was = m.bcast_active;
    if (was)
    {
      flushPendingBlock(m);
      pushLocalMarker(m, 0.0);
    }
    const bool now = m.bcast;
    m.bcast_active = now;
    if (was && !now) pushLocalMarker(m, -1.0);
  }

  // Nothing of a remote channel is heard before the session's first
  // boundary. A stream handed over before it was started at once and is kept
  // there; when several piled up (the host held its callbacks back after
  // connecting), the newest is the one the room is on now, and starting
  // with an older one would leave the channel late for the whole session.
  const bool firstInterval = m_interval_count == 1;

  overlapFadeState fade;
  for (int s = 0; s < MAX_PEERS; ++s)
  {
    larkspan::PeerMirror& p = m_peer_mirror[s];
    if (!p.active) continue;
    const uint32_t playmask = p.submask & p.presentmask;
    for (int c = 0; c < MAX_USER_CHANNELS; ++c)
    {
      larkspan::ChannelMirror& cm = p.channels[c];
      if (cm.flags & 0x6) continue;
      DecodeState* old = cm.ds;
      DecodeState* n0 = cm.next_ds[0];
      DecodeState* n1 = cm.next_ds[1];
      cm.dump = 0;
      if (!old && !n0 && !n1) continue;
      if (firstInterval && ((playmask >> c) & 1u))
      {
        if (!n0 && !n1) continue;
        cm.ds = n1 ? n1 : n0;
        cm.next_ds[0] = nullptr;
        cm.next_ds[1] = nullptr;
        retireDecodeState(old);
        if (n1) retireDecodeState(n0);
        noteDelayProbeEnd(s);
        continue; // no fade: the older streams were never heard
      }

      captureOverlapTail(old, &fade);
      if ((playmask >> c) & 1u)
      {
        cm.ds = n0;
        cm.next_ds[0] = n1;
        cm.next_ds[1] = nullptr;
        retireDecodeState(old);
      }
      else
      {
        cm.ds = nullptr;
        cm.next_ds[0] = n1;
        cm.next_ds[1] = nullptr;
        retireDecodeState(old);
        retireDecodeState(n0);
      }

      DecodeState* cur = cm.ds;
      if (cur)
      {
        if (fade.frames > 0) cur->applyOverlap(&fade);
        noteDelayProbeEnd(s);
      }
    }
  }
}

void DecodeState::applyOverlap(overlapFadeState* fade)
{
  if (!fade || fade->frames <= 0 || !decode_codec) return;
  I_NJDecoder* dec = decode_codec;
  const int frames = fade->frames > larkspan::kOverlapFrames ? larkspan::kOverlapFrames : fade->frames;

  // Decode ahead until the whole fade is there (or the input runs out).
  for (;;)
  {
    const int nch = dec->GetNumChannels();
    if (nch > 0 && dec->Available() >= frames * nch) break;
    if (runDecode(1024) != 0) break;
  }

  const int nch = dec->GetNumChannels();
  if (nch != fade->nch || dec->Available() < frames * nch) return;
  float* x = dec->Get();
  if (!x) return;
  for (int k = 0; k < frames; ++k)
  {
    const double w = (double)(k + 1) / (double)frames;
    for (int c = 0; c < nch; ++c)
    {
      float& v = x[k * nch + c];
      v = (float)(v * w + fade->samples[k * nch + c] * (1.0 - w));
    }
  }
}
