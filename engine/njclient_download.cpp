// Download side: the streams the server relays (0x04 begin, 0x05 write),
// their decode buffers and work-directory files, and the decode start that
// hands each stream to the audio thread.

#include <chrono>
#include <cstring>

#include "engine/decode_buffer.h"
#include "engine/flac_codec.h"
#include "engine/guid.h"
#include "engine/njclient.h"
#include "engine/vorbis_codec.h"
#include "net/mpb.h"

namespace
{
// Carries a remote stream from the server's begin message to a decode state queued for the audio
// thread. handleDownloadBegin opens a RemoteDownload, and handleDownloadWrite finds it again by
// GUID and feeds it. Each Write asks startPlaying whether enough bytes are in, and Close asks once
// more without a threshold, so short streams are handed on too. A valid chidx means the stream has
// not been handed on; setting it to -1 cancels or completes that step. The user list is read under
// m_remote_users_mutex.
constexpr int kFlagLowLatency = 0x2;
constexpr int kFlagSession = 0x4;
constexpr int kPrimePiece = 1024;
constexpr int kLowLatencyPrebuffer = 128;

// The interval file for a GUID and codec: "<name>.<ext>".
void intervalFileName(NJClient* c, unsigned char* guid, unsigned int codec, WDL_String* out)
{
  c->makeFilenameFromGuid(out, guid);
  char ext[8];
  type_to_string(codec, ext);
  out->Append(".");
  out->Append(ext);
}

// Walks the shared list, so the caller must hold m_remote_users_mutex for the search and for as
// long as it uses the result.
RemoteUser* findUser(WDL_PtrList<RemoteUser>& list, const char* name)
{
  for (int i = 0; i < list.GetSize(); i++)
  {
    RemoteUser* u = list.Get(i);
    if (u && !strcmp(u->name.Get(), name)) return u;
  }
  return nullptr;
}
} // namespace

// ---------------------------------------------------------------- RemoteDownload

RemoteDownload::RemoteDownload() : username(128) { last_time = time(nullptr); }

RemoteDownload::~RemoteDownload()
{
  chidx = -1; // a download being destroyed never starts playing
  Close();
}

void RemoteDownload::Close()
{
  if (fp)
  {
    fclose(fp);
    fp = nullptr;
  }
  // Must sit between the two releases: the file is closed first so its data is complete on disk
  // for start_decode, and decbuf is let go afterwards because start_decode takes its own reference
  // from it.
  startPlaying(1);
  if (decbuf)
  {
    DecodeMediaBuffer_ReleaseRef(decbuf);
    decbuf = nullptr;
  }
}

void RemoteDownload::Open(NJClient* owner, unsigned int codec, bool keep_file)
{
  parent = owner;
  Close(); // whatever an earlier Open left

  const auto t0 = std::chrono::steady_clock::now();
  decbuf = DecodeMediaBufferPool::acquire();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  NJClient::ProfilingRecordDecbufAlloc((unsigned long long)(ns > 0 ? ns : 0));

  fourcc = codec;
  // A file is written when there is no memory buffer to decode from, when the caller asks for one,
  // or when the client keeps its files.
  if (parent && (!decbuf || keep_file || parent->m_keep_files_level > 0))
  {
    WDL_String name;
    intervalFileName(parent, guid, fourcc, &name);
    fp = parent->OpenWorkFile(name.Get(), "wb");
  }
}

void RemoteDownload::Write(const void* data, int len)
{
  if (fp && data && len > 0)
  {
    fwrite(data, 1, (size_t)len, fp);
    // The decoder may read this file through a second handle, which sees only what has left our
    // stdio buffer.
    fflush(fp);
  }
  if (decbuf && data && len > 0) decbuf->Write(data, len);
  startPlaying(0);
}

// With final zero this waits for the threshold; with final nonzero it hands on whatever has
// arrived.
void RemoteDownload::startPlaying(int final)
{
  if (!parent || chidx < 0) return;
  if (!final)
  {
    // A threshold of 0 means the stream starts only when Close is called.
    if (playtime == 0) return;
    bool enough = false;
    if (fp)
    {
      const long pos = ftell(fp);
      enough = pos > (long)playtime;
    }
    // The comparison is strict: with a playtime of 128, playback starts once 129 bytes are in.
    if (!enough && decbuf) enough = decbuf->BytesWritten() > (int64_t)playtime;
    if (!enough) return;
  }

  DecodeState* ds = nullptr;
  int slot = -1;
  const int ch = chidx;
  {
    WDL_MutexLock lock(&parent->m_remote_users_mutex);
    // Looked up by name each time, since the user may have left since the download began.
    RemoteUser* u = findUser(parent->m_remote_user_list, username.Get());
    if (u && ch < MAX_USER_CHANNELS && !(u->channels[ch].flags & kFlagSession))
    {
      ds = parent->start_decode(guid, u->channels[ch].flags, fourcc, decbuf);
      parent->inversionAttachSessionmodeReader(ds);
      u->channels[ch].codec = fourcc;
      slot = parent->findRemoteUserSlot(u);
    }
    // Cleared even when no state was made, so a missing user or a session channel is not tried
    // again on the next Write.
    chidx = -1; // handed on at most once
  }

  if (!ds) return;
  if (slot < 0)
  {
    parent->disposeUnsentDecodeState(ds);
    return;
  }
  parent->publishPeerNextDs(slot, ch, ds, 0, true);
  parent->publishPeerCodecSwap(slot, ch, fourcc);
}

// ---------------------------------------------------------------- decoding

int DecodeState::runDecode(int len)
{
  // Returns 0 after feeding the decoder some input and 1 when the caller should stop looping:
  // nothing to decode from, no room in the decoder, or no input at the moment.
  if (!decode_codec || (!decode_fp && !decode_buf) || len <= 0) return 1;
  void* dst = decode_codec->DecodeGetSrcBuffer(len);
  if (!dst)
  {
    // A refused stream is read no more, so its buffer need not keep filling.
    if (decode_buf && decode_codec->IsBad()) decode_buf->Refuse();
    return 1;
  }
  int n = 0;
  if (decode_fp)
  {
    n = (int)fread(dst, 1, (size_t)len, decode_fp);
    if (n <= 0)
    {
      n = 0;
      clearerr(decode_fp); // a file that grows can be read again later
    }
  }
  else
  {
    n = decode_buf->Read(dst, len);
  }
  decode_codec->DecodeWrote(n);
  if (decode_buf && decode_codec->IsBad()) decode_buf->Refuse();
  return n == 0 ? 1 : 0;
}

void NJClient::makeFilenameFromGuid(WDL_String* out, unsigned char* guid)
{
  char text[33];
  guidtostr(guid, text);
  // The work directory is used as it stands, with no separator added. Files are spread over
  // subdirectories named by the first character of the GUID text, so a GUID starting with "a"
  // lands in "a/a...".
  out->Set(m_work_dir.Get());
  const char sub[3] = {text[0], '/', 0};
  out->Append(sub);
  out->Append(text);
}

DecodeState* NJClient::start_decode(unsigned char* guid, int channel_flags, unsigned int codec,
                                    DecodeMediaBuffer* buffer)
{
  DecodeState* ds = new DecodeState;
  memcpy(ds->guid, guid, sizeof(ds->guid));

  if (buffer)
  {
    // The state holds its own reference, so the download can close while the audio side is still
    // decoding.
    DecodeMediaBuffer_AddRef(buffer);
    ds->decode_buf = buffer;
  }
  else
  {
    // FLAC first, then Vorbis; the file found decides the codec.
    static const unsigned int order[2] = {NJ_CODEC_FLAC, NJ_CODEC_VORBIS};
    for (unsigned int c : order)
    {
      WDL_String name;
      intervalFileName(this, guid, c, &name);
      ds->decode_fp = OpenWorkFile(name.Get(), "rb");
      if (ds->decode_fp)
      {
        // Replaces the codec passed in, so the decoder chosen below fits the file that was opened.
        codec = c;
        break;
      }
    }
    if (!ds->decode_fp) return ds; // plays as silence
  }

  // Any codec other than FLAC gets the Vorbis decoder.
  if (codec == NJ_CODEC_FLAC)
    ds->decode_codec = new FlacDecoder;
  else
    ds->decode_codec = new VorbisDecoder;

  // Decode until the first samples are there, so the audio thread starts
  // with something to play.
  while (ds->decode_codec->Available() <= 0)
    if (ds->runDecode(kPrimePiece) != 0) break;

  if (channel_flags & kFlagLowLatency) ds->catchup_pending = true;
  return ds;
}

// ---------------------------------------------------------------- server messages

void NJClient::dropDownload(int index)
{
  RemoteDownload* dl = m_download_list.Get(index);
  if (!dl) return;
  // Cleared before Close, which would otherwise hand the abandoned stream to the audio thread.
  dl->chidx = -1;
  dl->Close();
  delete dl;
  m_download_list.Delete(index);
}

void NJClient::reapIdleDownloads(time_t now)
{
  m_download_reap_time = now;
  // Runs backwards because dropDownload removes the entry and shifts the later ones down.
  for (int i = m_download_list.GetSize() - 1; i >= 0; i--)
  {
    RemoteDownload* dl = m_download_list.Get(i);
    if (dl && now - dl->last_time > kDownloadIdleSecs) dropDownload(i);
  }
}

// Returns false only when the message does not parse. An unknown user, a bad channel or a refused
// download still counts as handled.
bool NJClient::handleDownloadBegin(Net_Message* msg)
{
  mpb_server_download_interval_begin dib;
  if (dib.parse(msg) != 0) return false;
  const char* name = dib.username ? dib.username : "";
  const int ch = dib.chidx;
  const bool zero = guid_is_zero(dib.guid);

  bool queueSilence = false;
  DecodeState* ds = nullptr;
  int slot = -1;
  {
    WDL_MutexLock lock(&m_remote_users_mutex);
    RemoteUser* u = findUser(m_remote_user_list, name);
    if (!u || ch < 0 || ch >= MAX_USER_CHANNELS) return true;
    const int flags = u->channels[ch].flags;

    if (zero)
    {
      // The channel sends nothing this interval.
      if (!(flags & (kFlagLowLatency | kFlagSession)))
      {
        queueSilence = true;
        slot = findRemoteUserSlot(u);
      }
    }
    else if (dib.fourcc == 0 && !(flags & kFlagSession))
    {
      // An interval that is already in the work directory.
      ds = start_decode(dib.guid, flags, 0, nullptr);
      inversionAttachSessionmodeReader(ds);
      slot = findRemoteUserSlot(u);
    }
    else
    {
      if (m_verbose_level > 1)
      {
        char text[33];
        guidtostr(dib.guid, text);
        printf("RECV BLOCK %s\n", text);
      }
      const time_t now = time(nullptr);
      // Idle downloads are cleared only when the list is full; if that frees no place, the new
      // stream is refused and counted.
      if (m_download_list.GetSize() >= kMaxOpenDownloads) reapIdleDownloads(now);
      if (m_download_list.GetSize() >= kMaxOpenDownloads)
      {
        m_download_refused.fetch_add(1, std::memory_order_relaxed);
        writeLog("WARNING: %d downloads open; refusing another (user %s ch=%d)\n", m_download_list.GetSize(), name,
                 ch);
        return true;
      }
      RemoteDownload* dl = new RemoteDownload;
      memcpy(dl->guid, dib.guid, sizeof(dl->guid));
      dl->last_time = now;
      dl->Open(this, dib.fourcc, (flags & kFlagSession) != 0);
      if (dl->decbuf)
      {
        const int owner = findRemoteUserSlot(u);
        dl->decbuf->SetOwner(owner >= 0 ? owner : DecodeMediaBuffer::kNoSlotOwner);
      }
      // A low-latency channel starts after a small fixed number of bytes, others after the
      // client's prebuffer setting.
      dl->playtime = (flags & kFlagLowLatency) ? kLowLatencyPrebuffer : m_prebuffer_bytes;
      // Set only after Open, because Open runs Close, and with a valid channel that would start a
      // decode before any data is here.
      dl->chidx = ch;
      dl->username.Set(name);
      if (!m_download_list.Add(dl))
      {
        dl->chidx = -1;
        delete dl;
      }
    }
  }

  // The ring push happens after the list lock is released; the slot found under the lock is all it
  // needs.
  if (queueSilence)
  {
    if (slot >= 0) publishPeerNextDs(slot, ch, nullptr, 0, false);
  }
  else if (ds)
  {
    if (slot >= 0)
      publishPeerNextDs(slot, ch, ds, 0, false);
    else
      disposeUnsentDecodeState(ds);
  }
  return true;
}

bool NJClient::handleDownloadWrite(Net_Message* msg)
{
  mpb_server_download_interval_write diw;
  if (diw.parse(msg) != 0) return false;
  const time_t now = time(nullptr);

  for (int i = 0; i < m_download_list.GetSize();)
  {
    RemoteDownload* dl = m_download_list.Get(i);
    if (!memcmp(dl->guid, diw.guid, sizeof(diw.guid)))
    {
      if (m_verbose_level > 1)
      {
        char text[33];
        guidtostr(diw.guid, text);
        printf("RECV BLOCK DATA %s%s %d bytes\n", text, (diw.flags & 1) ? ":end" : "", diw.audio_data_len);
      }
      // Each piece renews the idle timer, so only streams that have stopped arriving are dropped.
      dl->last_time = now;
      if (diw.audio_data && diw.audio_data_len > 0) dl->Write(diw.audio_data, diw.audio_data_len);
      if (diw.flags & 1)
      {
        // Last piece: Close hands a short stream on before letting go.
        dl->Close();
        delete dl;
        m_download_list.Delete(i);
      }
      return true;
    }
    if (now - dl->last_time > kDownloadIdleSecs)
    {
      dropDownload(i);
      // The next entry has moved into index i, so i must not advance.
      continue;
    }
    i++;
  }
  return true; // no download with that GUID: dropped
}
