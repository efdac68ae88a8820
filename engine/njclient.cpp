// Engine object: construction, settings, status, block limit, work
// directory, session log and destruction.

#include "engine/njclient.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>

#include "engine/vorbis_codec.h"
#include "engine/wavwrite.h"
#include "engine/workdir.h"
#include "net/netmsg.h"
#include "net/rng.h"

NJClient::NJClient()
{
  m_master_block_queue = new BufferQueue;

  time_t now = time(nullptr);
  // Stirs the clock into the shared generator before this object can draw from it, as
  // SetOggOutFile does for each new encoder.
  WDL_RNG_addentropy(&now, (int)sizeof(now));

  _reinit();
  m_session_elapsed_ms = 0;
  m_session_elapsed_samples = 0;
}

// Puts session, tempo and metronome fields back to their starting values. It frees nothing and
// leaves channels, users, files and the work directory alone; the constructor clears the session
// elapsed counters itself.
void NJClient::_reinit()
{
  m_status = 1002;
  m_max_local_channels = 32;
  m_server_keepalive_secs = 0;
  m_output_peak_l = 0.0;
  m_output_peak_r = 0.0;
  m_auth_pending = 0;
  m_room_config_received.store(0, std::memory_order_release);
  m_room_bpm = 120;
  m_room_bpi = 32;
  // Set after the bpm and bpi, with release order, so a thread that sees the flag through an
  // acquire load also sees both values.
  m_tempo_pending.store(1, std::memory_order_release);
  m_interval_count = 0;
  m_interval_bpm = 120;
  m_interval_bpi = 32;
  m_interval_samples = 1000;
  m_interval_offset = -1;
  m_beat_samples = 0;
  m_metro_beat_countdown = 0.0;
  m_metro_click_pos = 0;
  m_metro_accent = 0;
  // Clears bit 0 only; the other solo bits keep their state.
  m_solo_flags = m_solo_flags & ~1;
}

NJClient::~NJClient()
{
  delete m_netcon;
  m_netcon = nullptr;
  delete m_master_wavewriter;
  m_master_wavewriter = nullptr;
  // With a null file this only finishes and closes a recording that is still open.
  SetOggOutFile(nullptr, 0, 0, 0);

  {
    WDL_MutexLock lock(&m_log_mutex);
    if (m_session_log_file)
    {
      // Once the pointer is null, a later writeLog during teardown returns without writing.
      fprintf(m_session_log_file, "end\n");
      fclose(m_session_log_file);
      m_session_log_file = nullptr;
    }
  }

  destroyRemoteState();

  for (int i = 0; i < m_download_list.GetSize(); i++) delete m_download_list.Get(i);
  m_download_list.Empty();

  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    for (int i = 0; i < m_local_channel_list.GetSize(); i++) delete m_local_channel_list.Get(i);
    m_local_channel_list.Empty();
  }
  destroyLocalDeferred();

  delete m_master_block_queue;
  m_master_block_queue = nullptr;
}

// Folds the internal codes into a small public range: 0 and -1 give 1, 1000 to 1002 give -1 to -3,
// and anything else gives 0. A newly built object holds 1002 and so reports -3.
int NJClient::GetStatus()
{
  switch (m_status)
  {
    case 0:
    case -1: return 1;
    case 1000: return -1;
    case 1001: return -2;
    case 1002: return -3;
    default: return 0;
  }
}

// Sizes the scratch buffer ahead of processing. Values below 1 are ignored, and a block above
// MAX_BLOCK_SAMPLES throws instead of being clamped, so the caller must be ready for the
// exception.
void NJClient::SetMaxAudioBlockSize(int frames)
{
  if (frames < 1) return;
  if (frames > MAX_BLOCK_SAMPLES)
    throw std::runtime_error("Host samplesPerBlock exceeds Larkspan MAX_BLOCK_SAMPLES contract. "
                             "Recompile with larger MAX_BLOCK_SAMPLES or reduce host block size.");
  const int bytes = frames * (int)sizeof(float);
  // Grows only: after 1024 frames (4096 bytes with 4-byte floats), a call with 256 leaves the
  // buffer as it is.
  if (m_channel_scratch.GetSize() < bytes) m_channel_scratch.Resize(bytes, false);
}

// m_work_dir_ok stays false until the directory and its 16 subdirectories have all been accepted,
// so OpenWorkFile refuses to open anything after a partial failure. Failure also empties the
// stored path.
bool NJClient::SetWorkDir(const char* path)
{
  m_work_dir.Set(path ? path : "");
  m_work_dir_ok = false;
  if (!m_work_dir.GetLength()) return false;

  const char last = m_work_dir.Get()[m_work_dir.GetLength() - 1];
  // The trailing separator lets file and subdirectory names be appended directly, here and in
  // SetLogFile.
  if (last != '/' && last != '\\') m_work_dir.Append("/");

  const int rc = WorkDir_Ensure(m_work_dir.Get());
  if (rc != WORKDIR_OK)
  {
    // Logged before the path is cleared, because the message prints it.
    writeLog("ERROR: %s: %s\n", WorkDir_ErrorText(rc), m_work_dir.Get());
    m_work_dir.Set("");
    return false;
  }

  static const char hex[] = "0123456789abcdef";
  WDL_String sub;
  for (int i = 0; i < 16; i++)
  {
    sub.Set(m_work_dir.Get());
    const char d[2] = {hex[i], 0};
    sub.Append(d);
    // Existing subdirectories are fine as long as they are private ones.
    const int src = WorkDir_Ensure(sub.Get());
    if (src != WORKDIR_OK)
    {
      writeLog("ERROR: %s: %s\n", WorkDir_ErrorText(src), sub.Get());
      m_work_dir.Set("");
      return false;
    }
  }
  m_work_dir_ok = true;
  return true;
}

FILE* NJClient::OpenWorkFile(const char* path, const char* mode)
{
  if (!m_work_dir_ok || !path) return nullptr;
  return WorkDir_OpenFile(path, mode);
}

void NJClient::writeLog(const char* fmt, ...)
{
  // Held for the whole message, so lines from different threads do not mix and SetLogFile cannot
  // close the file in the middle of a write.
  WDL_MutexLock lock(&m_log_mutex);
  if (!m_session_log_file) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(m_session_log_file, fmt, ap);
  va_end(ap);
  fflush(m_session_log_file);
}

void NJClient::SetLogFile(const char* name)
{
  WDL_MutexLock lock(&m_log_mutex);
  if (m_session_log_file)
  {
    fclose(m_session_log_file);
    m_session_log_file = nullptr;
  }
  // The previous log is closed by now, so a null or empty name simply turns logging off.
  if (!name || !name[0]) return;
  WDL_String fn;
  if (strchr(name, '/') || strchr(name, '\\') || strchr(name, ':'))
  {
    fn.Set(name);
  }
  else
  {
    // A bare name belongs in the work directory; without a usable one it
    // would land in whatever the current directory is.
    if (!m_work_dir_ok) return;
    fn.Set(m_work_dir.Get());
    fn.Append(name);
  }
  m_session_log_file = WorkDir_OpenFile(fn.Get(), "a+t");
}

// Ends any current recording, then starts one on f if it is not null. The object takes ownership
// of f and closes it on the next call or in the destructor, so the caller must not close it.
void NJClient::SetOggOutFile(FILE* f, int srate, int nch, int bitrate)
{
  if (m_oggout_enc)
  {
    // Zero frames tells the encoder to finish. The bytes this produces must be written before the
    // encoder is deleted and the file closed, or the end of the recording is lost.
    m_oggout_enc->Encode(nullptr, 0);
    if (m_oggout_file && m_oggout_enc->Available() > 0)
      fwrite(m_oggout_enc->Get(), 1, (size_t)m_oggout_enc->Available(), m_oggout_file);
    delete m_oggout_enc;
    m_oggout_enc = nullptr;
  }
  if (m_oggout_file)
  {
    fclose(m_oggout_file);
    m_oggout_file = nullptr;
  }
  if (f)
  {
    m_oggout_file = f;
    m_oggout_enc = new VorbisEncoder(srate, nch, bitrate, WDL_RNG_int32(), nullptr);
  }
}

void NJClient::destroyRemoteState()
{
  // Both locks are held to the end, info first and then users; code that needs both must take them
  // in this order to avoid a deadlock.
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  while (auto e = m_remoteuser_deferred_delete_q.try_pop()) delete e->obj;
  for (int i = 0; i < MAX_PEERS; i++)
  {
    // Users whose removal never reached the ring are out of the list already.
    delete m_peer_pending_remove_user[i];
    m_peer_pending_remove_user[i] = nullptr;
  }
  m_peer_pending_remove_mask = 0;
  m_peer_resync_mask = 0;
  m_peer_codec_resync_mask = 0;
  for (auto& e : m_remoteuser_deferred_overflow) delete e.obj;
  m_remoteuser_deferred_overflow.clear();
  for (int i = 0; i < m_remote_user_list.GetSize(); i++)
  {
    RemoteUser* u = m_remote_user_list.Get(i);
    // The slot is looked up by the user's pointer, so it has to be released before the user is
    // deleted.
    releaseRemoteUserSlot(findRemoteUserSlot(u));
    delete u;
  }
  m_remote_user_list.Empty();
  for (int i = 0; i < MAX_PEERS; i++) m_peer_slots[i] = nullptr;
}

void NJClient::destroyLocalDeferred()
{
  while (auto e = m_locchan_deferred_delete_q.try_pop()) delete e->obj;
  for (auto& e : m_locchan_deferred_overflow) delete e.obj;
  m_locchan_deferred_overflow.clear();
  // Streams still held by the mirrors or waiting in the rings: nothing runs
  // the audio side any more.
  while (auto u = m_remoteuser_update_q.try_pop())
  {
    // Only this kind of update is picked out for its stream; the others are popped and dropped.
    if (auto* nd = std::get_if<larkspan::PeerNextDsUpdate>(&*u)) freeDecodeState(nd->ds);
  }
  for (int s = 0; s < MAX_PEERS; s++)
  {
    for (int c = 0; c < MAX_USER_CHANNELS; c++)
    {
      larkspan::ChannelMirror& cm = m_peer_mirror[s].channels[c];
      freeDecodeState(cm.ds);
      freeDecodeState(cm.next_ds[0]);
      freeDecodeState(cm.next_ds[1]);
      // Cleared after freeing, so no mirror keeps a pointer to a dead stream.
      cm.ds = nullptr;
      cm.next_ds[0] = nullptr;
      cm.next_ds[1] = nullptr;
    }
  }
  while (auto d = m_ds_deferred_delete_q.try_pop()) freeDecodeState(*d);
}
