// Upload side of the engine: local audio blocks from the audio thread's
// rings into the block queues, encoding, the upload-interval messages, the
// codec announcement, kept copies of uploaded intervals, and the optional
// master recorder. Session thread only.

#include "engine/njclient.h"

#include <cstdio>
#include <cstring>

#include "engine/flac_codec.h"
#include "engine/vorbis_codec.h"
#include "engine/wavwrite.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "net/rng.h"

namespace
{
constexpr int kMaxWriteBytes = 9216;
constexpr int kFirstSendBytes = 8192;
constexpr int kNextSendBytes = 2048;
constexpr int kLowLatencyFirstSendBytes = 2048;
constexpr int kLowLatencyNextSendBytes = 64;

const char* codecName(unsigned int fourcc)
{
  return fourcc == NJ_CODEC_FLAC ? "FLAC lossless" : "Vorbis compressed";
}
} // namespace

// ---------------------------------------------------------------- drains

void NJClient::drainBroadcastBlocks()
{
  for (int i = 0; i < MAX_LOCAL_CHANNELS; i++)
  {
    auto& ring = m_locchan_mirror[i].bcast_ring;
    while (larkspan::BroadcastBlock* b = ring.peek())
    {
      if (m_netcon)
      {
        WDL_MutexLock lock(&m_local_channels_mutex);
        if (Local_Channel* lc = findLocalChannel(i))
        {
          if (b->frames > 0)
          {
            const int frames = b->frames <= larkspan::kMaxBlockSamples ? b->frames : larkspan::kMaxBlockSamples;
            const bool stereo = b->nch >= 2;
            lc->m_bq.AddBlock(stereo ? 2 : 1, b->start, b->samples, frames, stereo ? b->samples + frames : nullptr);
          }
          else if (b->attr == 0 && b->start == -1.0)
          {
            lc->m_bq.AddBlock(0, b->start, nullptr, -1, nullptr);
          }
          else
          {
            lc->m_bq.AddBlock(0, b->start, nullptr, 0, nullptr);
          }
        }
      }
      else
      {
        // Audio played while not connected is never uploaded.
        bq_drops.fetch_add(1, std::memory_order_relaxed);
      }
      ring.consume();
    }
  }
}

void NJClient::drainWaveBlocks()
{
  while (larkspan::BroadcastBlock* b = m_master_record_q.peek())
  {
    if (b->frames > 0 && m_master_block_queue)
    {
      const int frames = b->frames <= larkspan::kMaxBlockSamples ? b->frames : larkspan::kMaxBlockSamples;
      const bool stereo = b->nch >= 2;
      m_master_block_queue->AddBlock(stereo ? 2 : 1, b->start, b->samples, frames,
                                     stereo ? b->samples + frames : nullptr);
    }
    m_master_record_q.consume();
  }
}

void NJClient::feedMasterRecorder()
{
  if (!m_master_block_queue) return;
  WDL_HeapBuf* block = nullptr;
  int nch = 0;
  double start = 0.0;
  while (m_master_block_queue->GetBlock(&block, &nch, &start) == 0)
  {
    if (BufferQueue::IsMarker(block)) continue;
    const int ch = nch >= 2 ? 2 : 1;
    const int frames = block->GetSize() / (int)sizeof(float) / ch;
    float* left = static_cast<float*>(block->Get());
    if (frames > 0 && left)
    {
      float* right = ch == 2 ? left + frames : left;
      if (m_oggout_enc)
      {
        m_oggout_enc->Encode(left, frames, 1, ch == 2 ? frames : 0);
        if (m_oggout_file && m_oggout_enc->Available() > 0)
          fwrite(m_oggout_enc->Get(), 1, (size_t)m_oggout_enc->Available(), m_oggout_file);
        m_oggout_enc->Advance(m_oggout_enc->Available());
        m_oggout_enc->Compact();
      }
      if (m_master_wavewriter)
      {
        float* chans[2] = {left, right};
        m_master_wavewriter->WriteFloatsNI(chans, 0, frames, ch);
      }
    }
    m_master_block_queue->DisposeBlock(block);
  }
}

// ---------------------------------------------------------------- upload state

void NJClient::closeUploadFiles(Local_Channel* lc)
{
  delete lc->m_wavewritefile;
  lc->m_wavewritefile = nullptr;
  if (lc->m_curwritefile)
  {
    lc->m_curwritefile->Close();
    delete lc->m_curwritefile;
    lc->m_curwritefile = nullptr;
  }
}

void NJClient::resetUploadState(Local_Channel* lc)
{
  closeUploadFiles(lc);
  delete lc->m_enc;
  lc->m_enc = nullptr;
  if (lc->m_enc_header_needsend)
  {
    lc->m_enc_header_needsend->releaseRef();
    lc->m_enc_header_needsend = nullptr;
  }
  lc->m_bq.Clear();
  lc->m_need_header = true;
  lc->m_curwritefile_writelen = 0.0;
  memset(lc->m_guid, 0, sizeof(lc->m_guid));
}

// Opens the kept copy (and, at level 2, the WAV file) of a new interval.
void NJClient::openUploadFiles(Local_Channel* lc, int nch)
{
  closeUploadFiles(lc);
  if (m_keep_files_level <= 0 || !HasWorkDir()) return;

  WDL_String base;
  makeFilenameFromGuid(&base, lc->m_guid);
  char ext[8];
  type_to_string(m_encoder_format_active, ext);

  WDL_String path(base.Get());
  path.Append(".");
  path.Append(ext);

  // The copy is a download that only writes its file: no decode buffer,
  // no owner, so it never starts playing.
  RemoteDownload* copy = new RemoteDownload;
  memcpy(copy->guid, lc->m_guid, sizeof(copy->guid));
  copy->fourcc = m_encoder_format_active;
  copy->chidx = -1;
  copy->fp = OpenWorkFile(path.Get(), "wb");
  lc->m_curwritefile = copy;

  if (m_keep_files_level > 1)
  {
    WDL_String wav(base.Get());
    wav.Append(".wav");
    WaveWriter* w = new WaveWriter;
    if (w->Open(wav.Get(), 24, nch, m_sample_rate, 1))
      lc->m_wavewritefile = w;
    else
      delete w;
  }
}

void NJClient::sendUploadWrite(Local_Channel* lc, const void* data, int len, int flags)
{
  if (lc->m_curwritefile && len > 0) lc->m_curwritefile->Write(data, len);

  if (lc->m_enc_header_needsend)
  {
    Net_Message* hdr = lc->m_enc_header_needsend;
    lc->m_enc_header_needsend = nullptr;
    if (m_verbose_level > 1)
    {
      char g[33];
      guidtostr(lc->m_guid, g);
      printf("SEND BLOCK HEADER %s\n", g);
    }
    m_netcon->Send(hdr);
    hdr->releaseRef();
  }

  mpb_client_upload_interval_write wh;
  memcpy(wh.guid, lc->m_guid, sizeof(wh.guid));
  wh.flags = (unsigned char)flags;
  wh.audio_data = data;
  wh.audio_data_len = len;
  if (m_verbose_level > 1)
  {
    char g[33];
    guidtostr(lc->m_guid, g);
    printf("SEND BLOCK %s%s %d bytes\n", g, (flags & 1) ? "end" : "", len);
  }
  m_netcon->Send(wh.build());
}

// ---------------------------------------------------------------- the upload step

bool NJClient::runUploadStep()
{
  bool did = false;
  WDL_MutexLock lock(&m_local_channels_mutex);
  for (int i = 0; i < m_local_channel_list.GetSize() && m_netcon; i++)
  {
    Local_Channel* lc = m_local_channel_list.Get(i);
    WDL_HeapBuf* block = nullptr;
    int nch = 0;
    double start = 0.0;
    while (m_netcon && lc->m_bq.GetBlock(&block, &nch, &start) == 0)
    {
      did = true;
      if (lc->channel_idx >= m_max_local_channels && !(lc->flags & CHANNEL_FLAG_LOWLATENCY))
      {
        lc->m_bq.DisposeBlock(block);
        continue;
      }
      if (block == BufferQueue::kStopMarker)
        uploadStopMarker(lc, start);
      else if (block == BufferQueue::kEndMarker)
        uploadEndMarker(lc);
      else
        uploadSamples(lc, block, nch);
    }
  }
  return did;
}

void NJClient::uploadStopMarker(Local_Channel* lc, double start)
{
  lc->m_curwritefile_starttime = (lc->flags & CHANNEL_FLAG_SESSION) ? start : -1.0;
  lc->m_curwritefile_writelen = 0.0;
  memset(lc->m_guid, 0, sizeof(lc->m_guid));

  mpb_client_upload_interval_begin cuib;
  memset(cuib.guid, 0, sizeof(cuib.guid));
  cuib.estsize = 0;
  cuib.fourcc = 0;
  cuib.chidx = lc->channel_idx;
  if (m_verbose_level > 1) printf("SEND BLOCK HEADER 00000000000000000000000000000000\n");
  m_netcon->Send(cuib.build());
}

void NJClient::uploadSamples(Local_Channel* lc, WDL_HeapBuf* block, int nch)
{
  const int ch = nch >= 2 ? 2 : 1;
  const int frames = block->GetSize() / (int)sizeof(float) / ch;
  float* samples = static_cast<float*>(block->Get());
  if (frames <= 0 || !samples)
  {
    lc->m_bq.DisposeBlock(block);
    return;
  }

  if (!lc->m_enc)
  {
    m_encoder_format_active = m_encoder_format;
    const int kbps = lc->bitrate + (ch == 2 ? lc->bitrate / 3 : 0);
    if (m_encoder_format_active == NJ_CODEC_FLAC)
    {
      FlacEncoder* f = new FlacEncoder(ch, m_sample_rate);
      f->initEncoder();
      lc->m_enc = f;
    }
    else
    {
      lc->m_enc = new VorbisEncoder(m_sample_rate, ch, kbps, WDL_RNG_int32(), nullptr);
    }
    lc->m_enc_bitrate_used = kbps;
    lc->m_enc_nch_used = ch;
  }

  if (m_encoder_format_announced == 0)
  {
    m_encoder_format_announced = m_encoder_format_active;
  }
  else if (m_encoder_format_announced != m_encoder_format_active)
  {
    char text[128];
    snprintf(text, sizeof(text), "/me switched to %s", codecName(m_encoder_format_active));
    ChatMessage_Send("MSG", text);
    m_encoder_format_announced = m_encoder_format_active;
  }

  if (lc->m_need_header)
  {
    lc->m_need_header = false;
    WDL_RNG_bytes(lc->m_guid, (int)sizeof(lc->m_guid));
    if (!(lc->flags & CHANNEL_FLAG_SESSION))
    {
      char g[33];
      guidtostr(lc->m_guid, g);
      writeLog("local %s %d%s\n", g, lc->channel_idx, (lc->flags & CHANNEL_FLAG_LOWLATENCY) ? "v" : "");
    }
    openUploadFiles(lc, ch);

    mpb_client_upload_interval_begin cuib;
    memcpy(cuib.guid, lc->m_guid, sizeof(cuib.guid));
    cuib.estsize = 0;
    cuib.fourcc = m_encoder_format_active;
    cuib.chidx = lc->channel_idx;
    if (lc->m_enc_header_needsend) lc->m_enc_header_needsend->releaseRef();
    lc->m_enc_header_needsend = cuib.build();
    if (lc->m_enc_header_needsend) lc->m_enc_header_needsend->addRef();
  }

  if (lc->m_wavewritefile)
  {
    float* chans[2] = {samples, ch == 2 ? samples + frames : samples};
    lc->m_wavewritefile->WriteFloatsNI(chans, 0, frames, ch);
  }
  lc->m_enc->Encode(samples, frames, 1, ch == 2 ? frames : 0);
  lc->m_curwritefile_writelen += frames;

  const bool lowlat = (lc->flags & CHANNEL_FLAG_LOWLATENCY) != 0;
  for (;;)
  {
    const bool held = lc->m_enc_header_needsend != nullptr;
    const int threshold = lowlat ? (held ? kLowLatencyFirstSendBytes : kLowLatencyNextSendBytes)
                                 : (held ? kFirstSendBytes : kNextSendBytes);
    const int avail = lc->m_enc->Available();
    if (avail < threshold || avail <= 0) break;
    const int n = avail < kMaxWriteBytes ? avail : kMaxWriteBytes;
    sendUploadWrite(lc, lc->m_enc->Get(), n, 0);
    lc->m_enc->Advance(n);
  }
  lc->m_enc->Compact();
  lc->m_bq.DisposeBlock(block);
}

void NJClient::uploadEndMarker(Local_Channel* lc)
{
  if (lc->m_enc)
  {
    lc->m_enc->Encode(nullptr, 0);
    for (;;)
    {
      const int avail = lc->m_enc->Available();
      const int n = avail < kMaxWriteBytes ? avail : kMaxWriteBytes;
      sendUploadWrite(lc, n > 0 ? lc->m_enc->Get() : nullptr, n, avail - n <= 0 ? 1 : 0);
      if (n > 0) lc->m_enc->Advance(n);
      if (lc->m_enc->Available() <= 0) break;
    }
    lc->m_enc->Compact();

    if (lc->flags & CHANNEL_FLAG_SESSION)
    {
      const double rate = m_sample_rate > 0 ? (double)m_sample_rate : 48000.0;
      const double len = lc->m_curwritefile_writelen / rate;
      if (len > 0.2 && len < 4.0 && lc->m_curwritefile_starttime > -1.0) announceSessionChunk(lc, len);
    }

    const int width = (lc->src_channel & 0x400) ? 2 : 1;
    if (lc->m_enc_nch_used == width && lc->m_enc_bitrate_used == lc->bitrate &&
        m_encoder_format_active == m_encoder_format)
    {
      lc->m_enc->reinit(0);
    }
    else
    {
      // Rebuilt by the next block, so a codec or format change starts with
      // the next interval.
      delete lc->m_enc;
      lc->m_enc = nullptr;
    }
    // The interval is complete: finish its kept files now.
    closeUploadFiles(lc);
  }
  lc->m_need_header = true;
  lc->m_curwritefile_writelen = 0.0;
}

void NJClient::announceSessionChunk(Local_Channel* lc, double len)
{
  char g[33];
  guidtostr(lc->m_guid, g);
  char chidx[32], pos[128];
  snprintf(chidx, sizeof(chidx), "%d", lc->channel_idx);
  snprintf(pos, sizeof(pos), "%.10f %.10f", lc->m_curwritefile_starttime, len);
  writeLog("localsessionlog %s \"%s\" %d \"%s\" %.10f %.10f\n", g, m_user_name.Get(), lc->channel_idx,
           lc->name.Get(), lc->m_curwritefile_starttime, len);
  ChatMessage_Send("SESSION", g, chidx, pos, nullptr);
}
