// Mixing one piece of a host block: local channels (upload queue and
// monitor), remote channels decoded on demand, the master stage and the
// metronome. Audio thread only, without locks.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>


#include "engine/codec.h"
#include "engine/mix_kernel.h"
#include "engine/njclient.h"

namespace
{

// Input sizes for the decode steps in mixInChannel: the first step asks for 256 bytes, and
// fruitless steps double that through 512, 1024, 2048 and 4096 up to the cap of 8192.
constexpr int kDecodeFeedBytes = 256;
constexpr int kDecodeFeedMaxBytes = 8192;

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
using larkspan::limit1;

// A decoder alone is not enough: the stream also needs a source, either a file or a buffer, to
// feed it.
bool playable(const DecodeState* ds)
{
  return ds && ds->decode_codec && (ds->decode_fp || ds->decode_buf);
}

// First output and width for an output spec (bits 0-9 index, 0x400 mono).
void outputPlacement(int outch, int outnch, bool* mono, int* first)
{
  *mono = outnch < 2 || (outch & 0x400);
  // A spec beyond the last output is moved back until it fits: stereo at index 5 with 4 outputs
  // gives w = 2 and first = 2. With no outputs first is 0, so callers must still check outnch >= w
  // before using outbuf[first].
  const int w = *mono ? 1 : 2;
  int f = outch & 0x3ff;
  if (f + w > outnch) f = std::max(0, outnch - w);
  *first = f;
}

} // namespace

// Copies straight into a free ring slot, which the reader sees only after commit. A block that is
// too long, has a bad channel count or finds the ring full is dropped whole and counted in
// bq_drops; the audio thread does not wait for room.
bool NJClient::pushLocalBlock(larkspan::LocalChannelMirror& m, const float* a, const float* b, int frames, int nch)
{
  if (frames > MAX_BLOCK_SAMPLES || nch < 1 || nch > 2)
  {
    bq_drops.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  larkspan::BroadcastBlock* blk = m.bcast_ring.producer_slot();
  if (!blk)
  {
    bq_drops.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  blk->attr = nch;
  blk->start = 0.0;
  blk->frames = frames;
  blk->nch = nch;
  memcpy(blk->samples, a, sizeof(float) * (size_t)frames);
  // Channels are stored one after the other, not interleaved, so the second starts at index
  // frames: with 480 frames it fills 480 to 959.
  if (nch == 2) memcpy(blk->samples + frames, b, sizeof(float) * (size_t)frames);
  m.bcast_ring.commit();
  return true;
}

// Gathers small pieces in m.pending so that short host blocks do not each use up a ring slot. Both
// s1 and s2 must be readable for len frames when nch is 2.
void NJClient::queueLocalSamples(larkspan::LocalChannelMirror& m, const float* s1, const float* s2, int len, int nch)
{
  if (len >= larkspan::kPendingBlockFrames)
  {
    // The gathered samples are older than this piece, so they have to go out first to keep the
    // stream in order.
    flushPendingBlock(m);
    pushLocalBlock(m, s1, s2, len, nch);
    return;
  }
  // A pending block has one channel count and a fixed capacity, so a change of nch or a piece that
  // would overflow it closes the block early. The copy below relies on the flush having reset
  // pending_frames.
  if (m.pending_frames > 0 &&
      (m.pending_nch != nch || m.pending_frames + len > larkspan::kPendingBlockFrames))
    flushPendingBlock(m);
  memcpy(m.pending[0] + m.pending_frames, s1, sizeof(float) * (size_t)len);
  if (nch == 2) memcpy(m.pending[1] + m.pending_frames, s2, sizeof(float) * (size_t)len);
  m.pending_frames += len;
  m.pending_nch = nch;
  if (m.pending_frames >= larkspan::kPendingBlockFrames) flushPendingBlock(m);
}

void NJClient::process_samples(float** inbuf, int innch, float** outbuf, int outnch, int len, int srate,
                               int offset, int justmonitor, bool isPlaying, bool isSeek, double cursessionpos)
{
  if (len <= 0) return;
  if (!inbuf) innch = 0;
  if (!outbuf) outnch = 0;

  const double rate = srate > 0 ? (double)srate : 48000.0;
  // Peaks halve six times per second whatever the block size, because the factors of successive
  // pieces multiply. For 480 frames at 48000 Hz the factor is 2^-0.06, about 0.96.
  const double vudecay = std::pow(2.0, -6.0 * (double)len / rate);
  const bool anySolo = m_solo_flags != 0;
  const int maxloc = m_max_local_channels;

  // 1. Local channels.
  for (int j = 0; j < MAX_LOCAL_CHANNELS; ++j)
  {
    larkspan::LocalChannelMirror& m = m_locchan_mirror[j];
    if (!m.active) continue;
    const int flags = m.flags;
    // Channels past the limit are left out of normal processing unless they are low latency, but a
    // monitor-only pass still includes them.
    if (!justmonitor && j >= maxloc && !(flags & 0x2)) continue;

    const int srcch = m.srcch;
    const int idx = srcch & 0x3ff;
    const bool pair = (srcch & 0x400) != 0;
    const float* s1 = (idx < innch && inbuf[idx]) ? inbuf[idx] + offset : nullptr;
    // Starting s2 as a copy of s1 means a mono source, or a pair whose second input is absent,
    // plays the same signal on both sides.
    const float* s2 = s1;
    if (pair && idx + 1 < innch && inbuf[idx + 1]) s2 = inbuf[idx + 1] + offset;

    // The scratch buffer is used when the signal may be altered or has no input behind it. A
    // processor then works on a copy, and the host's input stays as it was for other channels that
    // read it.
    if (m.processor || !s1 || m_channel_mixer)
    {
      if (m_channel_scratch.GetSize() < (int)sizeof(float) * len)
        m_channel_scratch.Resize((int)sizeof(float) * len, false);
      float* sc = (float*)m_channel_scratch.Get();
      if (!sc || m_channel_scratch.GetSize() < (int)sizeof(float) * len) continue; // could not grow
      bool filled = false;
      if (m_channel_mixer)
        filled = m_channel_mixer(m_channel_mixer_user, inbuf, offset, innch, j, sc, len) != 0;
      if (!filled)
      {
        // When the mixer does not fill the buffer, the plain input is used instead. Without an
        // input the processor gets silence, so one that generates sound still works.
        if (s1) memcpy(sc, s1, sizeof(float) * (size_t)len);
        else memset(sc, 0, sizeof(float) * (size_t)len);
      }
      if (m.processor) m.processor(sc, len, m.processor_inst);
      s1 = s2 = sc;
    }

    if (!justmonitor)
    {
      const bool bcast = m.bcast;
      // chunk_clock counts frames, so the limit is in frames too: 96000 at 48000 Hz, or 200 pieces
      // of 480.
      const double twoSec = 2.0 * (double)srate;
      if (flags & 0x2)
      {
        // Low latency: follows bcast at once, sent in pieces of about two seconds.
        if (m.bcast_active != bcast)
        {
          if (bcast)
          {
            m.bcast_active = true;
            m.chunk_clock = 0.0;
          }
          else
          {
            // Flushing before the marker keeps the last gathered samples inside the piece that the
            // marker ends.
            flushPendingBlock(m);
            pushLocalMarker(m, 0.0);
            m.bcast_active = false;
          }
        }
        else if (m.bcast_active && m.chunk_clock >= twoSec)
        {
          flushPendingBlock(m);
          pushLocalMarker(m, 0.0);
          m.chunk_clock = 0.0;
        }
      }
      else if (flags & 0x4)
      {
        const bool active = m.bcast_active;
        // A new piece begins on a seek, after two seconds, when playback stops, or when playback
        // and bcast first come together. Switching bcast off during playback is not in the list,
        // so it takes effect only at the next of these boundaries.
        const bool newPiece = isSeek || m.chunk_clock >= twoSec || (!isPlaying && active) ||
                              (isPlaying && !active && bcast);
        if (newPiece)
        {
          // The running piece is closed with a marker at 0.0 before the next one opens with its
          // session position, so samples from before a seek cannot land in the new piece.
          if (active)
          {
            flushPendingBlock(m);
            pushLocalMarker(m, 0.0);
          }
          if (isPlaying && bcast)
          {
            m.bcast_active = true;
            pushLocalMarker(m, cursessionpos);
          }
          else
          {
            m.bcast_active = false;
          }
          m.chunk_clock = 0.0;
        }
      }
      else
      {
        m.chunk_clock = 0.0; // interval channels change state only at boundaries
      }

      if (m.bcast_active)
      {
        // Runs after the boundary handling above, so this block's samples belong to the piece that
        // was just opened and its clock starts with them.
        queueLocalSamples(m, s1, s2, len, pair ? 2 : 1);
        m.chunk_clock += (double)len;
      }
    }

    // Monitor. Peaks measure the input before volume, heard or not.
    const bool heard = (!anySolo && !m.mute) || m.solo;
    bool mono;
    int first;
    outputPlacement(m.outch, outnch, &mono, &first);
    const float vol = m.volume;
    const int w = mono ? 1 : 2;
    // When the channel is not heard or has no usable output, o1 is null and the loops below still
    // measure the peak.
    float* o1 = (heard && outnch >= w && outbuf[first]) ? outbuf[first] + offset : nullptr;
    if (mono)
    {
      float pk = 0.0f;
      for (int i = 0; i < len; ++i)
      {
        const float x = (s1[i] + s2[i]) * 0.5f;
        pk = std::max(pk, std::fabs(x));
        if (o1) o1[i] += x * vol;
      }
      const float p = std::max((float)(m.peakL * vudecay), pk);
      m.peakL = p;
      m.peakR = p;
    }
    else
    {
      const float pan = m.pan;
      // Pan only turns down the opposite side and never boosts: volume 0.8 with pan 0.5 gives 0.4
      // on the left and 0.8 on the right.
      const float lg = pan > 0.0f ? vol * (1.0f - pan) : vol;
      const float rg = pan < 0.0f ? vol * (1.0f + pan) : vol;
      float* o2 = (o1 && outbuf[first + 1]) ? outbuf[first + 1] + offset : nullptr;
      float pl = 0.0f, pr = 0.0f;
      for (int i = 0; i < len; ++i)
      {
        pl = std::max(pl, std::fabs(s1[i]));
        pr = std::max(pr, std::fabs(s2[i]));
      }
      if (o1 && o2)
        for (int i = 0; i < len; ++i)
        {
          o1[i] += s1[i] * lg;
          o2[i] += s2[i] * rg;
        }
      m.peakL = std::max((float)(m.peakL * vudecay), pl);
      m.peakR = std::max((float)(m.peakR * vudecay), pr);
    }
  }

  if (!justmonitor)
  {
    // 3. Remote channels.
    for (int s = 0; s < MAX_PEERS; ++s)
    {
      larkspan::PeerMirror& p = m_peer_mirror[s];
      if (!p.active) continue;
      const uint32_t pres = p.presentmask;
      if (!pres) continue;
      const uint32_t mutedmask = p.mutedmask;
      const uint32_t solomask = p.solomask;
      const bool umuted = p.muted;
      const float uvol = p.volume;
      const float upan = p.pan;
      // Only the channels present, lowest first.
      for (uint32_t left = pres; left != 0; left &= left - 1)
      {
        const int c = __builtin_ctz(left);
        larkspan::ChannelMirror& cm = p.channels[c];
        // With a solo active the mute bits are ignored, those of the user included. A muted
        // channel is still passed on, because mixInChannel has to decode and consume its samples
        // for it to stay in time.
        const bool muted = anySolo ? !((solomask >> c) & 1u) : (((mutedmask >> c) & 1u) || umuted);
        const float vol = uvol * cm.volume;
        // User and channel pan add up before the clamp: 0.6 and 0.7 give 1.0.
        const float pan = clampf(upan + cm.pan, -1.0f, 1.0f);
        mixInChannel(s, c, muted, vol, pan, outbuf, cm.outch, len, srate, outnch, offset, vudecay,
                     isPlaying, isSeek, cursessionpos);
      }
    }

    // Optional master recorder: the room mix before the master stage.
    if ((m_master_wavewriter || m_oggout_enc) && outnch >= 1 && outbuf[0])
    {
      // The test on len must come before the copy, as a longer piece would not fit the slot. Both
      // that case and a full ring count as a drop.
      larkspan::BroadcastBlock* blk = len <= MAX_BLOCK_SAMPLES ? m_master_record_q.producer_slot() : nullptr;
      if (!blk)
        bq_drops.fetch_add(1, std::memory_order_relaxed);
      else
      {
        const float* l = outbuf[0] + offset;
        // With one output, the left signal is recorded twice so that the block is always stereo.
        const float* r = (outnch >= 2 && outbuf[1]) ? outbuf[1] + offset : l;
        blk->attr = 2;
        blk->start = 0.0;
        blk->frames = len;
        blk->nch = 2;
        memcpy(blk->samples, l, sizeof(float) * (size_t)len);
        memcpy(blk->samples + len, r, sizeof(float) * (size_t)len);
        m_master_record_q.commit();
      }
    }
  }

  // 4. Master stage on outputs 0 (and 1).
  if (outnch >= 1 && outbuf[0])
  {
    // Scales everything already in the buffer, so it has to run after the local and remote
    // channels have been added.
    const float gain = m_master_mute ? 0.0f : (float)m_master_volume;
    float* l = outbuf[0] + offset;
    float* r = (outnch >= 2 && outbuf[1]) ? outbuf[1] + offset : nullptr;
    float pl = 0.0f, pr = 0.0f;
    if (!r)
    {
      for (int i = 0; i < len; ++i)
      {
        l[i] *= gain;
        pl = std::max(pl, std::fabs(l[i]));
      }
      pr = pl;
    }
    else
    {
      const float pan = m_master_pan;
      const float lg = pan > 0.0f ? gain * (1.0f - pan) : gain;
      const float rg = pan < 0.0f ? gain * (1.0f + pan) : gain;
      for (int i = 0; i < len; ++i)
      {
        l[i] *= lg;
        r[i] *= rg;
        pl = std::max(pl, std::fabs(l[i]));
        pr = std::max(pr, std::fabs(r[i]));
      }
    }
    m_output_peak_l = std::max(m_output_peak_l * vudecay, (double)pl);
    m_output_peak_r = std::max(m_output_peak_r * vudecay, (double)pr);
  }

  // 5. Metronome, after the master stage so neither its gain nor the output peaks include it.
  if (!justmonitor) mixMetronome(outbuf, outnch, len, srate, offset);
}

void NJClient::mixMetronome(float** outbuf, int outnch, int len, int srate, int offset)
{
  // Without a beat length or a rate there is nothing to count; clicks would
  // otherwise fire every sample or be computed from a zero rate.
  const int beat = m_beat_samples;
  if (beat < 1 || srate <= 0) return;

  int mo = m_metro_output;
  if (mo == -1) mo = m_metro_default_output;
  const int idx = mo & 0xff;
  float* l = (idx < outnch && outbuf[idx]) ? outbuf[idx] + offset : nullptr;
  float* r = nullptr;
  // The click goes to a single output when the mono bit is set or idx is the last output, since
  // there is no idx + 1 to pair it with.
  if (l && !(idx >= outnch - 1 || (mo & 0x400)) && outbuf[idx + 1]) r = outbuf[idx + 1] + offset;

  const float vol = m_metro_volume;
  const float g = m_metro_mute ? 0.0f : vol;
  float gl = g, gr = g;
  if (r)
  {
    const float pan = m_metro_pan;
    if (pan > 0.0f) gl = g * (1.0f - pan);
    else if (pan < 0.0f) gr = g * (1.0f + pan);
  }
  const bool audible = vol > 0.0001f;
  // A click lasts about 10 ms. At 48000 Hz clickLen is 480, and pos runs from 1 to 479 before it
  // returns to 0, which means no click is sounding.
  const int clickLen = srate / 100;
  const int ioff = m_interval_offset;

  double countdown = m_metro_beat_countdown;
  int pos = m_metro_click_pos;
  int accent = m_metro_accent;
  for (int k = 0; k < len; ++k)
  {
    if (pos < 1 && countdown > 1.0)
    {
      // Between clicks: go straight to the sample whose countdown reaches 0
      // (each idle sample takes 1 off it; whole steps keep the sum exact).
      const double idle = std::min(std::ceil(countdown) - 1.0, (double)(len - k));
      // With countdown 5.0 this skips 4 samples and leaves 1.0; the next sample takes it to 0 and
      // the one after starts the click, five samples on, just as single steps would. The cap at
      // len - k leaves the rest of a long wait to the next piece.
      countdown -= idle;
      k += (int)idle;
      if (k >= len) break;
    }
    if (countdown <= 0.0)
    {
      pos = 1;
      // Accented when the click falls within the first beat of the interval. ioff is the interval
      // position at the start of this piece, so adding k gives the position of this sample.
      accent = (ioff + k < beat) ? 1 : 0;
      // One less than beat, because the current sample already counts as the first of the new
      // beat: with beat 100 the countdown becomes 99 and the next click comes exactly 100 samples
      // later. Adding instead of assigning carries any fraction over.
      countdown += (double)(beat - 1);
    }
    else
    {
      countdown -= 1.0;
      if (pos < 1) continue;
    }
    if (audible && l)
    {
      const double c = (double)pos;
      // The accent is a sine of about 955 Hz at full level, the other beats one of about 1910 Hz
      // at a quarter of it.
      const float v = accent ? (float)std::sin(c * 6000.0 / srate) : (float)(0.25 * std::sin(c * 12000.0 / srate));
      l[k] += gl * v;
      if (r) r[k] += gr * v;
    }
    // Advances even when nothing is written, so turning the volume up in the middle of a click
    // does not shift its timing.
    pos = (pos + 1 >= clickLen) ? 0 : pos + 1;
  }
  // Countdown, click position and accent are kept between calls, so a click cut off by the end of
  // a piece continues in the next.
  m_metro_beat_countdown = countdown;
  m_metro_click_pos = pos;
  m_metro_accent = accent;
}

// Moves the queued streams up by one and carries the sound across the join. The old stream's tail
// must be captured before it is retired, and cm.ds must stop pointing at it first. If nothing was
// queued, cm.ds ends up null and the captured tail is not used.
void NJClient::switchToNextStream(int slot, larkspan::ChannelMirror& cm)
{
  DecodeState* old = cm.ds;
  overlapFadeState fade;
  captureOverlapTail(old, &fade);
  DecodeState* n0 = cm.next_ds[0];
  DecodeState* n1 = cm.next_ds[1];
  cm.ds = n0;
  cm.next_ds[0] = n1;
  cm.next_ds[1] = nullptr;
  retireDecodeState(old);
  DecodeState* cur = cm.ds;
  if (cur)
  {
    cur->applyOverlap(&fade);
    noteDelayProbeStart(slot);
  }
}

void NJClient::mixInChannel(int slot, int channel, bool muted, float vol, float pan, float** outbuf, int outch,
                            int len, int srate, int outnch, int offset, double vudecay, bool isPlaying,
                            bool isSeek, double playPos)
{
  if (slot < 0 || slot >= MAX_PEERS || channel < 0 || channel >= MAX_USER_CHANNELS) return;
  larkspan::ChannelMirror& cm = m_peer_mirror[slot].channels[channel];

  // Peaks decay before anything else, so a channel that is silent, muted or out of data still
  // falls back. Each return after this point has to call storePeaks, or the decay would be lost.
  float peakL = (float)(cm.peakL * vudecay);
  float peakR = (float)(cm.peakR * vudecay);
  auto storePeaks = [&]() {
    cm.peakL = peakL;
    cm.peakR = peakR;
  };

  const int flags = cm.flags;
  if ((flags & 6) == 4)
  {
    // Session channels are never part of the interval mix.
    DecodeState* old = cm.ds;
    cm.ds = nullptr;
    retireDecodeState(old);
    storePeaks();
    return;
  }
  const bool lowLatency = (flags & 2) != 0;

  if (!playable(cm.ds))
  {
    // Only low-latency channels may move on at this point, in the middle of an interval. Other
    // channels stay silent until a playable stream is put in place.
    if (lowLatency && cm.next_ds[0]) switchToNextStream(slot, cm);
    if (!playable(cm.ds))
    {
      // Goes down by the number of output samples that passed without a playable stream.
      cm.underrun = cm.underrun - (double)len;
      storePeaks();
      return;
    }
  }

  DecodeState* ds = cm.ds;
  I_NJDecoder* dec = ds->decode_codec;

  // cm.dump counts single values across all channels, like Available and Skip. What cannot be
  // skipped yet stays owed and is taken off as more gets decoded.
  auto skipDump = [&]() {
    int dump = cm.dump;
    if (dump <= 0) return;
    const int n = std::min(dec->Available(), dump);
    if (n > 0)
    {
      dec->Skip(n);
      cm.dump = dump - n;
    }
  };
  skipDump();

  int ch = std::max(1, dec->GetNumChannels());
  const double R = srate > 0 ? (double)srate : 48000.0;
  double S = 48000.0;
  long long need = len;

  // Decode on demand until the piece is covered. A decoder yields only about
  // what each step asks for, so keep asking while its output still grows,
  // also once the input has run dry. Steps that yield nothing double the
  // next one's input (a FLAC frame is several kilobytes, a Vorbis packet a
  // few hundred bytes), so a whole frame is not fed 256 bytes at a time.
  int feed = kDecodeFeedBytes;
  for (;;)
  {
    // Channel count and rate are read again in each round, as the decoder may know them only after
    // its first input. Until it reports a rate, 48000 is assumed.
    ch = std::max(1, dec->GetNumChannels());
    const int srcRate = dec->GetSampleRate();
    S = srcRate > 0 ? (double)srcRate : 48000.0;
    // Source frames needed for this piece, including the fraction left by the previous one. For
    // 480 frames out at 48000 Hz from 44100 Hz with a fraction of 0.25 this is 441 + 0.25, cut to
    // 441.
    need = (S == R) ? (long long)len : (long long)((double)len * S / R + ds->resample_state);
    // Strictly less on purpose: decoding goes on until there is something beyond the piece, which
    // gives the interpolation its next frame. At the end of a stream an exact fit still passes the
    // later test with >=.
    if (need * ch < (long long)dec->Available()) break;

    const int before = dec->Available();
    const bool fed = ds->runDecode(feed) == 0;
    bool grew = dec->Available() > before;
    feed = grew ? kDecodeFeedBytes : std::min(feed * 2, kDecodeFeedMaxBytes);

    if (ds->catchup_pending && dec->Available() > 0)
    {
      // A late low-latency stream starts at most about 3/4 s behind: decode
      // everything that has arrived to see how far behind it is. Once it is
      // sure to be trimmed, what lies beyond the part it keeps is dropped as
      // decoding goes on, so a long backlog never has to fit in memory.
      ds->catchup_pending = false;
      // The newest part to hold on to, in frames: this piece plus three quarters of a second. At
      // 48000 Hz with need 480 that is 36480.
      const long long keep = need + (long long)srcRate * 3 / 4;
      const long long dump0 = cm.dump;
      long long trimmed = 0; // frames dropped here
      bool trimming = false;
      for (;;)
      {
        const int had = dec->Available();
        const bool more = ds->runDecode(256) == 0;
        const bool more_out = dec->Available() > had;
        const long long excess = ((long long)dec->Available() - cm.dump) / ch - keep;
        // An excess of up to 512 frames is left alone, so a stream only slightly behind is not
        // cut. Once past that, trimming stays on and the whole excess goes, not just the part
        // above 512.
        if (!trimming && excess + trimmed > 512) trimming = true;
        if (trimming && excess > 0)
        {
          const long long nd = (long long)cm.dump + excess * ch;
          // Skipping takes the oldest samples from the front, so the most recent part is what
          // remains. The sum is capped at INT_MAX because dump is an int.
          cm.dump = nd > INT_MAX ? INT_MAX : (int)nd;
          trimmed += excess;
          skipDump();
        }
        // The decoder may still hold output after its input has run out, so both have to stop
        // before the backlog counts as read.
        if (!more && !more_out) break;
      }
      if (trimming)
      {
        // The total is rebuilt from dump0, because skipDump has already been lowering cm.dump
        // during the loop. Only the largest value per channel is kept.
        const long long nd = dump0 + trimmed * ch;
        const int ndump = nd > INT_MAX ? INT_MAX : (int)nd;
        std::atomic<int>& pk = m_dump_samples_peak[slot][channel];
        if (ndump > pk.load(std::memory_order_relaxed)) pk.store(ndump, std::memory_order_relaxed);
      }
      // Forces another round, so need is tested again against what the trimming left even if the
      // input is already used up.
      grew = true;
    }
    skipDump();
    if (!fed && !grew) break;
  }

  const long long avail = dec->Available();
  int outFrames = len;
  if (avail >= need * ch)
  {
    outFrames = len;
  }
  else if (!lowLatency)
  {
    // Not enough for the piece: the stream stays silent for the rest of it.
    storePeaks();
    // The remainder is thrown away so that it is not heard late, at the start of the next piece.
    if (avail > 0) dec->Skip((int)avail);
    return;
  }
  else if (avail < ch)
  {
    // Less than one whole frame is left, so nothing is played from this stream and the full length
    // is open for the next one.
    outFrames = 0;
    need = 0;
  }
  else
  {
    const long long f = avail / ch;
    // Output frames that the remaining source frames can cover. With R 48000, S 24000, 100 frames
    // left and a fraction of 0.5, this is 2 * 99.5 = 199.
    double of = R / S * ((double)f - ds->resample_state);
    if (!(of > 0.0)) of = 0.0;
    outFrames = of > (double)len ? len : (int)of;
    need = f;
  }

  const int nvals = (int)(need * ch);
  float* x = dec->Get();
  const double step = S / R;
  if (nvals > 0 && x && outFrames > 0)
  {
    // Muted channels skip the mixing and the peak measurement, but the code after this block still
    // consumes their samples.
    if (!muted && vol > 0.0000001f)
    {
      bool mono;
      int first;
      outputPlacement(outch, outnch, &mono, &first);
      const int w = mono ? 1 : 2;
      float* o1 = (outnch >= w && outbuf[first]) ? outbuf[first] + offset : nullptr;
      float* o2 = mono ? o1 : ((o1 && outbuf[first + 1]) ? outbuf[first + 1] + offset : nullptr);
      float gain = vol;
      // For a mono output o2 equals o1, so both source channels are added to the same buffer;
      // halving the gain makes that an average.
      if (ch > 1 && mono) gain *= 0.5f;
      gain = clampf(gain, 0.0f, 4.0f);
      const float p = clampf(pan, -1.0f, 1.0f);
      const float gl = p > 0.0f ? gain * (1.0f - p) : gain;
      const float gr = p < 0.0f ? gain * (1.0f + p) : gain;
      float ml = 0.0f, mr = 0.0f;

      // The fast path needs equal rates, two separate outputs and a mono or stereo source.
      // Everything else, such as resampling or a mono output, takes the general path below.
      if (S == R && need == outFrames && o1 && o2 && o1 != o2 && (ch == 1 || ch == 2))
      {
        // The common case in one pass: limit, measure and add.
        larkspan::mixSameRate(x, ch, o1, o2, outFrames, gl, gr, &ml, &mr);
      }
      else
      {
        // Limit in place and measure.
        if (ch == 1)
        {
          for (int i = 0; i < nvals; ++i)
          {
            // Limited in the decoder's own buffer, so the peak and the mix below work on the same
            // values. The result is limited again after the gain, which can be as high as 4.
            x[i] = limit1(x[i]);
            ml = std::max(ml, std::fabs(x[i]));
          }
          mr = ml;
        }
        else
        {
          for (int i = 0; i < nvals; i += 2)
          {
            x[i] = limit1(x[i]);
            ml = std::max(ml, std::fabs(x[i]));
            if (i + 1 < nvals)
            {
              x[i + 1] = limit1(x[i + 1]);
              mr = std::max(mr, std::fabs(x[i + 1]));
            }
          }
        }
        // A mono source feeds its only channel to both sides.
        const int c2 = ch > 1 ? 1 : 0;
        if (o1 && o2)
        {
          if (S == R)
          {
            const int n = (int)std::min<long long>(outFrames, need);
            if (ch == 1 && mono)
              for (int i = 0; i < n; ++i) o1[i] += limit1(gain * x[i]);
            else
              for (int i = 0; i < n; ++i)
              {
                const float* fr = x + (size_t)i * ch;
                o1[i] += limit1(gl * fr[0]);
                o2[i] += limit1(gr * fr[c2]);
              }
          }
          else
          {
            // Interpolate up to the last decoded frame: usually one beyond the
            // piece, so the final output frame needs no hold.
            const long long last = std::max(need, avail / ch) - 1;
            double pp = ds->resample_state;
            for (int i = 0; i < outFrames; ++i)
            {
              const long long fl = (long long)pp;
              // At the end of the data i0 and i1 both stop at last, so the two weights apply to
              // the same frame and it is simply held, without reading past the buffer. Earlier, pp
              // = 1.25 blends frames 1 and 2 with weights 0.75 and 0.25.
              const long long i0 = std::min(fl, last);
              const long long i1 = std::min(fl + 1, last);
              const float t = (float)(pp - (double)i0);
              const float* f0 = x + i0 * ch;
              const float* f1 = x + i1 * ch;
              const float a = t * f1[0] + (1.0f - t) * f0[0];
              if (ch == 1 && mono)
                o1[i] += limit1(gain * a);
              else
              {
                const float b = t * f1[c2] + (1.0f - t) * f0[c2];
                o1[i] += limit1(gl * a);
                o2[i] += limit1(gr * b);
              }
              pp += step;
            }
          }
        }
      }
      // Includes the volume but not the pan or the halving for mono.
      peakL = std::max(peakL, vol * ml);
      peakR = std::max(peakR, vol * mr);
    }
  }
  if (S != R)
  {
    // Keeps only the fraction, as the whole frames are skipped below. For 480 frames from 44100 to
    // 48000 Hz starting at 0.25, pend is 0.25 + 441 = 441.25, so 0.25 carries on and the join
    // between pieces stays smooth.
    const double pend = ds->resample_state + (double)outFrames * step;
    ds->resample_state = pend - std::floor(pend);
  }
  // Must come before the call to mixInChannel below, which starts from the peaks stored in cm.
  storePeaks();
  // x points into the decoder's buffer, so its samples may be released only after the mixing is
  // done.
  if (nvals > 0) dec->Skip(nvals);

  // The stream ran dry partway, so the next one fills the rest of the piece from offset +
  // outFrames: with 480 wanted and 199 played, 281 remain. Each switch uses up a queued stream,
  // which keeps the recursion short.
  if (lowLatency && outFrames < len && cm.next_ds[0])
  {
    cm.underrun = -10000.0;
    switchToNextStream(slot, cm);
    if (playable(cm.ds))
      mixInChannel(slot, channel, muted, vol, pan, outbuf, outch, len - outFrames, srate, outnch,
                   offset + outFrames, vudecay, isPlaying, isSeek, playPos + (double)outFrames / R);
  }
}
