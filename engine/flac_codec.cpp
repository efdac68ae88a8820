#include "engine/flac_codec.h"

#include <cmath>
#include <cstring>

// ---------------------------------------------------------------- encoder

FlacEncoder::FlacEncoder(int nch, int srate) : m_nch(nch), m_srate(srate) { initEncoder(); }

FlacEncoder::~FlacEncoder()
{
  if (m_enc)
  {
    FLAC__stream_encoder_finish(m_enc);
    FLAC__stream_encoder_delete(m_enc);
    m_enc = nullptr;
  }
}

void FlacEncoder::initEncoder()
{
  // A fresh encoder is already what this would make; otherwise start over,
  // so the stream header is never doubled.
  if (m_enc && !m_fed) return;
  m_fed = false;
  if (m_enc)
  {
    FLAC__stream_encoder_delete(m_enc);
    m_enc = nullptr;
    DiscardOutput();
  }
  m_err = false;
  if (m_nch < 1 || m_nch > 8 || m_srate <= 0)
  {
    m_err = true;
    return;
  }
  m_enc = FLAC__stream_encoder_new();
  if (!m_enc)
  {
    m_err = true;
    return;
  }
  FLAC__stream_encoder_set_channels(m_enc, (uint32_t)m_nch);
  FLAC__stream_encoder_set_bits_per_sample(m_enc, 16);
  FLAC__stream_encoder_set_sample_rate(m_enc, (uint32_t)m_srate);
  FLAC__stream_encoder_set_compression_level(m_enc, 5);
  FLAC__stream_encoder_set_blocksize(m_enc, 1024); // after the level, which sets its own
  if (FLAC__stream_encoder_init_stream(m_enc, write_cb, nullptr, nullptr, nullptr, this) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    m_err = true;
}

FLAC__StreamEncoderWriteStatus FlacEncoder::write_cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                     size_t bytes, uint32_t, uint32_t, void* client_data)
{
  FlacEncoder* self = static_cast<FlacEncoder*>(client_data);
  if (bytes > 0) self->AppendOutput(buffer, (int)bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

void FlacEncoder::Encode(float* in, int frames, int advance, int spacing)
{
  if (m_err || !m_enc) return;
  if (frames == 0)
  {
    // The last frames reach the output through write_cb.
    FLAC__stream_encoder_finish(m_enc);
    FLAC__stream_encoder_delete(m_enc);
    m_enc = nullptr;
    return;
  }
  if (frames < 0 || !in) return;
  m_fed = true;
  const size_t n = (size_t)frames * (size_t)m_nch;
  if (m_tmp.size() < n) m_tmp.resize(n);
  FLAC__int32* out = m_tmp.data();
  for (int i = 0; i < frames; i++)
  {
    const float* f = in + (long)i * advance;
    for (int c = 0; c < m_nch; c++)
    {
      float v = f[(long)c * spacing];
      if (v > 1.0f)
        v = 1.0f;
      else if (v < -1.0f)
        v = -1.0f;
      else if (v != v)
        v = 0.0f; // NaN
      *out++ = (FLAC__int32)lrintf(v * 32767.0f);
    }
  }
  if (!FLAC__stream_encoder_process_interleaved(m_enc, m_tmp.data(), (uint32_t)frames)) m_err = true;
}

void FlacEncoder::reinit(int first)
{
  if (first) return;
  if (m_enc)
  {
    FLAC__stream_encoder_delete(m_enc);
    m_enc = nullptr;
  }
  DiscardOutput();
  m_err = false;
  initEncoder();
}

// ---------------------------------------------------------------- decoder

namespace
{
// Metadata this large before the first audio frame is not one of ours.
constexpr int kMaxMetadataBytes = 64 * 1024;
// Bytes kept behind the scan position while libFLAC searches for a frame.
constexpr int kSyncKeep = 16;
} // namespace

FlacDecoder::FlacDecoder() { initDecoder(); }

FlacDecoder::~FlacDecoder()
{
  if (m_dec)
  {
    FLAC__stream_decoder_finish(m_dec);
    FLAC__stream_decoder_delete(m_dec);
    m_dec = nullptr;
  }
}

void FlacDecoder::initDecoder()
{
  m_dec = FLAC__stream_decoder_new();
  // Capacity only, so early decoding does not allocate.
  m_in.Resize(16384, false);
  m_in.Resize(0, false);
  m_samples.Reserve(65536);
  if (!m_dec)
  {
    m_err = true;
    return;
  }
  if (FLAC__stream_decoder_init_stream(m_dec, read_cb, nullptr, tell_cb, nullptr, nullptr, write_cb, metadata_cb,
                                       error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    m_err = true;
}

void FlacDecoder::Reset()
{
  if (m_dec)
  {
    FLAC__stream_decoder_finish(m_dec);
    FLAC__stream_decoder_delete(m_dec);
    m_dec = nullptr;
  }
  m_in.Resize(0, false);
  m_in_pos = m_committed = 0;
  m_in_base = 0;
  m_src_pending = 0;
  m_samples.Clear();
  m_srate = m_nch = 0;
  m_err = m_bad = m_counted = false;
  m_checked_magic = m_meta_done = m_starved = false;
  m_meta_scanned = false;
  m_meta_next = 4;
  m_last_frame_bytes = m_retry_unread = m_since_starve = 0;
  initDecoder();
}

void FlacDecoder::MarkBad()
{
  m_bad = true;
  if (!m_counted)
  {
    m_counted = true;
    NJ_CountBadStream();
  }
}

void FlacDecoder::CompactInput()
{
  const int sz = m_in.GetSize();
  if (m_committed <= 0) return;
  if (m_committed >= sz && m_in_pos >= sz)
  {
    m_in_base += (unsigned long long)sz;
    m_in.Resize(0, false);
    m_in_pos = m_committed = 0;
    return;
  }
  if (m_committed > sz / 2)
  {
    char* p = (char*)m_in.Get();
    memmove(p, p + m_committed, (size_t)(sz - m_committed));
    m_in.Resize(sz - m_committed, false);
    m_in_base += (unsigned long long)m_committed;
    m_in_pos -= m_committed;
    m_committed = 0;
  }
}

void* FlacDecoder::DecodeGetSrcBuffer(int bytes)
{
  if (!m_dec || m_err || m_bad || bytes <= 0) return nullptr;
  // An unfinished request is simply replaced.
  if (m_src_pending > 0)
  {
    m_in.Resize(m_in.GetSize() - m_src_pending, false);
    m_src_pending = 0;
  }
  CompactInput();
  const int old = m_in.GetSize();
  if (bytes > (1 << 30) - old) return nullptr;
  m_in.Resize(old + bytes, false);
  if (m_in.GetSize() != old + bytes) return nullptr;
  m_src_pending = bytes;
  return (char*)m_in.Get() + old;
}

void FlacDecoder::Rewind()
{
  const int unread = m_in.GetSize() - m_committed;
  if (!m_meta_done)
  {
    // Still inside the metadata: start over from the stream's first byte.
    FLAC__stream_decoder_reset(m_dec);
    m_committed = 0;
  }
  else
  {
    FLAC__stream_decoder_flush(m_dec);
  }
  m_in_pos = m_committed;
  // Try again once a whole frame's worth (or twice what was there) is in,
  // or when the caller has nothing more for now; never on no new input.
  int want = unread * 2;
  if (want < m_last_frame_bytes) want = m_last_frame_bytes;
  if (want < 1) want = 1;
  m_retry_unread = want;
  m_since_starve = 0;
}

// Walks the metadata block headers among the bytes written so far. The limit
// is on what the blocks take up, however much input came in one write.
bool FlacDecoder::MetadataWithinLimit()
{
  while (!m_meta_scanned && !m_meta_done)
  {
    // Until the metadata is past nothing is compacted away, but be sure.
    if (m_meta_next < m_in_base) return false;
    const unsigned long long at = m_meta_next - m_in_base;
    if (at + 4 > (unsigned long long)m_in.GetSize()) break; // header not in yet
    const unsigned char* h = (const unsigned char*)m_in.Get() + at;
    const unsigned long long len = ((unsigned long long)h[1] << 16) | ((unsigned long long)h[2] << 8) | h[3];
    m_meta_next += 4 + len;
    if (h[0] & 0x80) m_meta_scanned = true; // the last block
    if (m_meta_next > (unsigned long long)kMaxMetadataBytes) return false;
  }
  return true;
}

void FlacDecoder::DecodeWrote(int bytes)
{
  if (m_src_pending > 0)
  {
    if (bytes < 0) bytes = 0;
    if (bytes > m_src_pending) bytes = m_src_pending;
    m_in.Resize(m_in.GetSize() - (m_src_pending - bytes), false);
    m_src_pending = 0;
  }
  else
  {
    bytes = 0;
  }
  if (!m_dec || m_err || m_bad) return;
  m_since_starve += bytes;

  if (!m_checked_magic)
  {
    // A stream starts with the magic and a 34-byte stream info block.
    if (m_in.GetSize() < 8) return;
    m_checked_magic = true;
    const unsigned char* h = (const unsigned char*)m_in.Get();
    if (memcmp(h, "fLaC", 4) != 0 || (h[4] & 0x7f) != 0 || h[5] != 0 || h[6] != 0 || h[7] != 34)
    {
      MarkBad();
      m_in.Resize(0, false);
      m_in_pos = m_committed = 0;
      return;
    }
  }
  if (!MetadataWithinLimit())
  {
    MarkBad();
    m_in.Resize(0, false);
    m_in_pos = m_committed = 0;
    return;
  }

  if (m_retry_unread > 0)
  {
    if (m_since_starve == 0) return; // it would run dry at the same place
    if (bytes > 0 && m_in.GetSize() - m_committed < m_retry_unread) return;
  }
  m_retry_unread = 0;

  for (;;)
  {
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(m_dec);
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
    // Between frames, wait until a whole frame (judged by the last one) is
    // likely there: a frame cut off mid-way costs its decoding twice. With
    // nothing more coming for now (bytes 0) decode whatever is there.
    if (bytes > 0 && m_meta_done && m_last_frame_bytes > 0 &&
        m_in.GetSize() - m_committed < m_last_frame_bytes + m_last_frame_bytes / 4)
      break;
    m_starved = false;
    m_frame_written = false;
    const FLAC__bool ok = FLAC__stream_decoder_process_single(m_dec);
    if (m_bad) return;
    if (m_starved) break;
    if (!ok)
    {
      // Not a shortage of input: the decoder cannot go on.
      m_err = true;
      return;
    }
    const FLAC__StreamDecoderState now = FLAC__stream_decoder_get_state(m_dec);
    if (!m_meta_done &&
        (now == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || now == FLAC__STREAM_DECODER_READ_FRAME))
      m_meta_done = true;
    if (m_meta_done)
    {
      FLAC__uint64 pos = 0;
      if (!FLAC__stream_decoder_get_decode_position(m_dec, &pos))
      {
        m_err = true; // without it a rewind could repeat audio
        return;
      }
      if (pos >= m_in_base)
      {
        const unsigned long long rel = pos - m_in_base;
        if (rel <= (unsigned long long)m_in.GetSize() && (int)rel >= m_committed)
        {
          if (m_frame_written) m_last_frame_bytes = (int)rel - m_committed;
          m_committed = (int)rel;
        }
      }
    }
  }
  if (m_starved) Rewind();
}

FLAC__StreamDecoderReadStatus FlacDecoder::read_cb(const FLAC__StreamDecoder* dec, FLAC__byte buffer[],
                                                   size_t* bytes, void* client_data)
{
  FlacDecoder* self = static_cast<FlacDecoder*>(client_data);
  const int avail = self->m_in.GetSize() - self->m_in_pos;
  if (avail <= 0 || *bytes == 0)
  {
    // Out of input for now: stop rather than wait; DecodeWrote rewinds.
    self->m_starved = true;
    if (self->m_meta_done && FLAC__stream_decoder_get_state(dec) == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC)
    {
      // Bytes scanned without finding a frame are not needed again.
      const int c = self->m_in_pos - kSyncKeep;
      if (c > self->m_committed) self->m_committed = c;
    }
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  size_t n = *bytes;
  if (n > (size_t)avail) n = (size_t)avail;
  memcpy(buffer, (const char*)self->m_in.Get() + self->m_in_pos, n);
  self->m_in_pos += (int)n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus FlacDecoder::tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                   void* client_data)
{
  FlacDecoder* self = static_cast<FlacDecoder*>(client_data);
  *offset = self->m_in_base + (unsigned long long)self->m_in_pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus FlacDecoder::write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                     const FLAC__int32* const buffer[], void* client_data)
{
  FlacDecoder* self = static_cast<FlacDecoder*>(client_data);
  if (self->m_bad) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const int ch = (int)frame->header.channels;
  const int bps = (int)frame->header.bits_per_sample;
  const int bs = (int)frame->header.blocksize;
  if (self->m_nch == 0)
  {
    // No stream info came first: take the format from the frame.
    if (!NJ_StreamFormatOk((long)frame->header.sample_rate, ch))
    {
      self->MarkBad();
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    self->m_srate = (int)frame->header.sample_rate;
    self->m_nch = ch;
  }
  if (ch != self->m_nch)
  {
    self->MarkBad();
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  self->m_frame_written = true;
  if (bps < 2 || bps > 32 || bs <= 0) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  float* out = self->m_samples.Append(bs * ch);
  if (!out) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE; // dropped
  const float scale = (float)(1.0 / (double)((1LL << (bps - 1)) - 1));
  if (ch == 2)
  {
    // The common case, in a loop the compiler can keep tight.
    const FLAC__int32* __restrict l = buffer[0];
    const FLAC__int32* __restrict r = buffer[1];
    for (int i = 0; i < bs; i++)
    {
      out[2 * i] = (float)l[i] * scale;
      out[2 * i + 1] = (float)r[i] * scale;
    }
  }
  else
  {
    for (int i = 0; i < bs; i++)
      for (int c = 0; c < ch; c++) *out++ = (float)buffer[c][i] * scale;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacDecoder::metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client_data)
{
  FlacDecoder* self = static_cast<FlacDecoder*>(client_data);
  if (!metadata || metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const long rate = (long)metadata->data.stream_info.sample_rate;
  const long ch = (long)metadata->data.stream_info.channels;
  if (!NJ_StreamFormatOk(rate, ch))
  {
    self->MarkBad();
    return;
  }
  self->m_srate = (int)rate;
  self->m_nch = (int)ch;
}

void FlacDecoder::error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client_data)
{
  FlacDecoder* self = static_cast<FlacDecoder*>(client_data);
  // libFLAC skips to the next good frame; the damaged part stays silent.
  self->m_err_seen = true;
  if (!self->m_counted)
  {
    self->m_counted = true;
    NJ_CountBadStream();
  }
}
