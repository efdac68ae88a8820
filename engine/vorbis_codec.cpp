#include "engine/vorbis_codec.h"

#include <vorbis/vorbisenc.h>

#include <climits>
#include <cstring>

#include "engine/updates.h"

// ---------------------------------------------------------------- encoder

float VorbisEncoder::QualityForBitrate(int kbps, int nch, bool* halfrate)
{
  bool half = false;
  if (nch == 2) kbps = kbps * 5 / 8;
  if (kbps <= 32)
  {
    half = true;
    kbps *= 2;
  }
  float q;
  if (kbps < 40)
    q = -0.1f;
  else if (kbps < 64)
    q = -0.1f + (float)(kbps - 40) * 0.004166667f;
  else if (kbps < 75)
    q = (float)(kbps - 64) * 0.011111111f;
  else if (kbps < 95)
    q = 0.1f + (float)(kbps - 75) * 0.01f;
  else if (kbps < 110)
    q = 0.3f + (float)(kbps - 95) * 0.013333334f;
  else if (kbps < 140)
    q = 0.5f + (float)(kbps - 110) * 0.008333334f;
  else
    q = 0.75f + (float)(kbps - 140) * 0.0025f;
  if (q < -0.1f) q = -0.1f;
  if (q > 1.0f) q = 1.0f;
  if (halfrate) *halfrate = half;
  return q;
}

VorbisEncoder::VorbisEncoder(int srate, int nch, int kbps, int serial, const char* encoderTag)
  : m_nch(nch), m_serial(serial)
{
  const float q = QualityForBitrate(kbps, nch, &m_halfrate);
  const long rate = m_halfrate ? (srate >> 1) : srate;

  vorbis_info_init(&m_vi);
  if (nch < 1 || rate <= 0)
    m_err = -1; // OV_EINVAL; libvorbisenc would refuse it too
  else
    m_err = vorbis_encode_init_vbr(&m_vi, nch, rate, q);
  vorbis_comment_init(&m_vc);
  if (encoderTag && *encoderTag) vorbis_comment_add_tag(&m_vc, "ENCODER", encoderTag);
  ogg_stream_init(&m_os, m_serial);
  if (!m_err)
  {
    // The analysis state only makes sense over a configured info.
    vorbis_analysis_init(&m_vd, &m_vi);
    vorbis_block_init(&m_vd, &m_vb);
    m_analysis_ready = true;
    reinit(1);
  }
}

VorbisEncoder::~VorbisEncoder()
{
  ogg_stream_clear(&m_os);
  if (m_analysis_ready)
  {
    vorbis_block_clear(&m_vb);
    vorbis_dsp_clear(&m_vd);
  }
  vorbis_comment_clear(&m_vc);
  // Clearing a zeroed info is harmless and frees whatever a failed set-up kept.
  vorbis_info_clear(&m_vi);
}

void VorbisEncoder::WriteHeaders()
{
  ogg_packet h, hc, hcode;
  if (vorbis_analysis_headerout(&m_vd, &m_vc, &h, &hc, &hcode) != 0) return;
  ogg_stream_packetin(&m_os, &h);
  ogg_stream_packetin(&m_os, &hc);
  ogg_stream_packetin(&m_os, &hcode);
  DrainPages(true);
}

void VorbisEncoder::DrainPages(bool flush)
{
  ogg_page og;
  while (!m_eos)
  {
    const int r = flush ? ogg_stream_flush(&m_os, &og) : ogg_stream_pageout(&m_os, &og);
    if (r == 0) break;
    AppendOutput(og.header, (int)og.header_len);
    AppendOutput(og.body, (int)og.body_len);
    if (ogg_page_eos(&og)) m_eos = true;
  }
}

void VorbisEncoder::reinit(int first)
{
  if (!m_analysis_ready) return;
  if (!first)
  {
    ogg_stream_clear(&m_os);
    vorbis_block_clear(&m_vb);
    vorbis_dsp_clear(&m_vd);
    vorbis_analysis_init(&m_vd, &m_vi);
    vorbis_block_init(&m_vd, &m_vb);
    ogg_stream_init(&m_os, m_serial++);
    DiscardOutput();
  }
  m_eos = false;
  WriteHeaders();
}

void VorbisEncoder::Encode(float* in, int frames, int advance, int spacing)
{
  if (m_err || !m_analysis_ready || m_eos) return;
  if (frames > 0 && in)
  {
    const int n = m_halfrate ? (frames >> 1) : frames;
    const int step = m_halfrate ? 2 : 1;
    if (n > 0)
    {
      float** buf = vorbis_analysis_buffer(&m_vd, n);
      if (!buf) return;
      for (int c = 0; c < m_nch; c++)
      {
        float* dst = buf[c];
        const float* src = in + (long)c * spacing;
        const long adv = (long)advance * step;
        for (int i = 0; i < n; i++) dst[i] = src[i * adv];
      }
      vorbis_analysis_wrote(&m_vd, n);
    }
  }
  else if (frames == 0)
  {
    vorbis_analysis_wrote(&m_vd, 0);
  }
  else
  {
    return;
  }

  while (vorbis_analysis_blockout(&m_vd, &m_vb) == 1)
  {
    vorbis_analysis(&m_vb, nullptr);
    vorbis_bitrate_addblock(&m_vb);
    ogg_packet op;
    while (vorbis_bitrate_flushpacket(&m_vd, &op) == 1)
    {
      ogg_stream_packetin(&m_os, &op);
      DrainPages(false);
    }
  }
}

// ---------------------------------------------------------------- decoder

namespace
{
// Beyond 3/4 s of a stream: the largest piece a block asks for, the catch-up
// margin and one decode step.
constexpr int kSampleSlackFrames = 8192;

// Planar library output to interleaved samples; the stereo case is kept
// apart so the compiler can vectorise it.
void Interleave(float* __restrict out, float** pcm, int n, int ch)
{
  if (ch == 1)
  {
    memcpy(out, pcm[0], sizeof(float) * (size_t)n);
  }
  else if (ch == 2)
  {
    const float* __restrict l = pcm[0];
    const float* __restrict r = pcm[1];
    for (int i = 0; i < n; i++)
    {
      out[2 * i] = l[i];
      out[2 * i + 1] = r[i];
    }
  }
  else
  {
    for (int i = 0; i < n; i++)
      for (int c = 0; c < ch; c++) *out++ = pcm[c][i];
  }
}
} // namespace

VorbisDecoder::VorbisDecoder()
{
  ogg_sync_init(&m_oy);
  m_samples.Reserve(65536);
}

VorbisDecoder::~VorbisDecoder()
{
  TearDownStream();
  ogg_sync_clear(&m_oy);
}

void VorbisDecoder::TearDownStream()
{
  if (m_synth_started)
  {
    vorbis_block_clear(&m_vb);
    vorbis_dsp_clear(&m_vd);
    m_synth_started = false;
  }
  if (m_stream_started)
  {
    ogg_stream_clear(&m_os);
    vorbis_comment_clear(&m_vc);
    vorbis_info_clear(&m_vi);
    m_stream_started = false;
  }
  m_packets = 0;
  m_held = false;
}

void VorbisDecoder::StartStream(int serial)
{
  ogg_stream_init(&m_os, serial);
  vorbis_info_init(&m_vi);
  vorbis_comment_init(&m_vc);
  m_stream_started = true;
  m_packets = 0;
}

void VorbisDecoder::CountDamage()
{
  if (!m_counted)
  {
    m_counted = true;
    NJ_CountBadStream();
  }
}

void VorbisDecoder::MarkBad()
{
  m_bad = true;
  CountDamage();
  ogg_sync_reset(&m_oy);
}

int VorbisDecoder::GetSampleRate()
{
  if (m_bad || !m_stream_started || m_packets < 1) return 0;
  return (int)m_vi.rate;
}

int VorbisDecoder::GetNumChannels()
{
  if (m_bad || !m_stream_started || m_packets < 1 || m_vi.channels < 1) return 1;
  return m_vi.channels;
}

void* VorbisDecoder::DecodeGetSrcBuffer(int bytes)
{
  // A refused stream takes no more input, so nobody keeps feeding it.
  if (m_bad || bytes <= 0) return nullptr;
  m_last_src = ogg_sync_buffer(&m_oy, bytes);
  return m_last_src;
}

int VorbisDecoder::HandlePacket(ogg_packet* op)
{
  if (m_packets < 3)
  {
    const int r = vorbis_synthesis_headerin(&m_vi, &m_vc, op);
    if (r < 0)
    {
      MarkBad();
      return r;
    }
    m_packets++;
    if (m_packets == 1 && !NJ_StreamFormatOk(m_vi.rate, m_vi.channels))
    {
      MarkBad();
      return -1;
    }
    if (m_packets == 3)
    {
      if (vorbis_synthesis_init(&m_vd, &m_vi) != 0)
      {
        MarkBad();
        return -1;
      }
      vorbis_block_init(&m_vd, &m_vb);
      m_synth_started = true;
      // Steady play keeps little decoded, but a late low-latency stream keeps
      // about 3/4 s while it catches up; make room now, before the audio
      // thread decodes.
      const long long frames = (long long)m_vi.rate * 3 / 4 + kSampleSlackFrames;
      const long long bytes = frames * m_vi.channels * (long long)sizeof(float);
      m_samples.Reserve((int)bytes);
    }
    return 0;
  }

  m_packets++;
  if (vorbis_synthesis(&m_vb, op) == 0) vorbis_synthesis_blockin(&m_vd, &m_vb);
  // A corrupt audio packet is skipped; its neighbours still decode.

  const int ch = m_vi.channels;
  float** pcm = nullptr;
  int n;
  while ((n = vorbis_synthesis_pcmout(&m_vd, &pcm)) > 0)
  {
    float* out = m_samples.Append(n * ch);
    if (out) Interleave(out, pcm, n, ch);
    vorbis_synthesis_read(&m_vd, n);
  }
  return 0;
}

// Moves the next complete page from the sync state into the stream state;
// false when no complete page has arrived.
bool VorbisDecoder::TakePage()
{
  for (;;)
  {
    const int r = ogg_sync_pageout(&m_oy, &m_og);
    if (r == 0) return false;
    if (r < 0)
    {
      // Bytes skipped to find the next page: the stream is damaged here.
      CountDamage();
      continue;
    }
    const int serial = ogg_page_serialno(&m_og);
    if (!m_stream_started)
      StartStream(serial);
    else if (serial != m_os.serialno)
    {
      // A new logical stream restarts decoding with its own headers. Its
      // page is only taken once the old stream's packets are all decoded.
      TearDownStream();
      StartStream(serial);
    }
    if (ogg_stream_pagein(&m_os, &m_og) == 0) return true;
  }
}

// Decodes packets, pulling pages only when the stream state has no packet
// left: first until at least `want` values wait, then on while the input
// credit (bytes written and not yet decoded) covers the next whole packet.
// A page holds many packets; decoding them all when it completes would cost
// one block far more than its share, and every stream's pages tend to
// complete in the same block. The credit keeps decoding level with the input
// the reader feeds, so undecoded input never piles up.
void VorbisDecoder::DecodePackets(int want)
{
  for (;;)
  {
    if (m_bad) return;
    if (!m_held)
    {
      const int pr = m_stream_started ? ogg_stream_packetout(&m_os, &m_op) : 0;
      if (pr < 0) continue; // a gap in the stream
      if (pr == 0)
      {
        if (!TakePage())
        {
          // Nothing left to decode: the reader is level with the input, and
          // what it wrote while a page was incomplete was that page.
          m_credit = 0;
          return;
        }
        continue;
      }
      m_held = true;
    }
    // A packet not covered yet waits in m_op; its data stays put in the
    // stream state, which takes no page before the packet is decoded.
    if (m_packets >= 3 && m_samples.Available() >= want && m_op.bytes > m_credit) return;
    m_held = false;
    m_credit = m_op.bytes >= m_credit ? 0 : m_credit - (int)m_op.bytes;
    if (HandlePacket(&m_op) < 0) return;
  }
}

void VorbisDecoder::DecodeWrote(int bytes)
{
  if (m_bad) return;
  if (bytes > 0 && m_head_len < 4 && m_last_src)
  {
    // A stream starts with a page; anything else is not Ogg at all.
    const int n = bytes < 4 - m_head_len ? bytes : 4 - m_head_len;
    memcpy(m_head + m_head_len, m_last_src, (size_t)n);
    m_head_len += n;
    if (m_head_len == 4 && memcmp(m_head, "OggS", 4) != 0)
    {
      MarkBad();
      return;
    }
  }
  m_last_src = nullptr;
  if (bytes > 0 && ogg_sync_wrote(&m_oy, bytes) != 0) return;

  // At least the next packet that yields samples (a reader still short asks
  // again), and on as far as the input written so far carries.
  if (bytes > 0) m_credit = bytes > INT_MAX - m_credit ? INT_MAX : m_credit + bytes;
  const int have = m_samples.Available();
  DecodePackets(have < INT_MAX ? have + 1 : have);
}

void VorbisDecoder::Reset()
{
  TearDownStream();
  m_samples.Clear();
  m_bad = false;
  m_head_len = 0;
  m_last_src = nullptr;
  m_credit = 0;
}

int VorbisDecoder::GenerateLappingSamples()
{
  if (!m_synth_started || m_bad) return 0;
  // The crossfade takes its frames from what waits; packets that have arrived
  // come before the lapping tail.
  DecodePackets(larkspan::kOverlapFrames * (m_vi.channels > 0 ? m_vi.channels : 1));
  if (!m_synth_started || m_bad) return 0;
  float** pcm = nullptr;
  const int n = vorbis_synthesis_lapout(&m_vd, &pcm);
  if (n <= 0 || !pcm) return 0;
  const int ch = m_vi.channels;
  float* out = m_samples.Append(n * ch);
  if (!out) return 0;
  Interleave(out, pcm, n, ch);
  return n;
}
