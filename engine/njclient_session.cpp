// Session-mode channels: the timeline pieces a remote session channel
// announces, and the session-thread readers that move interval files onto
// decode buffers so the audio thread never touches a file.

#include <cstring>

#include "engine/decode_buffer.h"
#include "engine/njclient.h"

namespace
{
constexpr int kMaxSessionInfo = 65536;
constexpr double kMinPiece = 0.2;  // seconds; shorter announcements are ignored
constexpr double kMinRemain = 0.05; // seconds; smaller leftovers of a piece are dropped
constexpr int kReadPiece = 4096;
constexpr int kReadsPerPass = 4;
constexpr int kFlagSession = 0x4;
} // namespace

// ---------------------------------------------------------------- session info

void RemoteUser_Channel::AddSessionInfo(const unsigned char* guid, double start, double length)
{
  // Also refuses NaN.
  if (!(start >= 0.0) || !(length >= kMinPiece) || !guid) return;
  WDL_MutexLock lock(&sessioninfo_mutex);

  int e = 0;
  const int n = sessioninfo.GetSize();
  while (e < n && sessioninfo.Get(e)->start <= start) e++;
  const double end = start + length;

  SessionInfo* prev = e > 0 ? sessioninfo.Get(e - 1) : nullptr;
  if (prev && start < prev->start + prev->length)
  {
    const double prevEnd = prev->start + prev->length;
    if (end <= prevEnd - kMinRemain)
    {
      // The new piece lies inside the old one: keep the old one's tail.
      SessionInfo* tail = new SessionInfo;
      tail->start = end;
      tail->length = prevEnd - end;
      tail->offset = prev->offset + (end - prev->start);
      memcpy(tail->guid, prev->guid, sizeof(tail->guid));
      if (!sessioninfo.Insert(e, tail)) delete tail;
    }
    prev->length = start - prev->start;
    if (prev->length < kMinRemain)
    {
      sessioninfo.Delete(e - 1, true);
      e--;
    }
  }
  else
  {
    // Later pieces that begin before the new end lose their front.
    while (e < sessioninfo.GetSize())
    {
      SessionInfo* next = sessioninfo.Get(e);
      if (next->start >= end) break;
      const double cut = end - next->start;
      next->start = end;
      next->length -= cut;
      next->offset += cut;
      if (next->length < kMinRemain)
      {
        sessioninfo.Delete(e, true);
        continue;
      }
      break;
    }
  }

  if (sessioninfo.GetSize() >= kMaxSessionInfo) return;
  SessionInfo* si = new SessionInfo;
  si->start = start;
  si->length = length;
  si->offset = 0.0;
  memcpy(si->guid, guid, sizeof(si->guid));
  if (!sessioninfo.Insert(e, si)) delete si;
}

void RemoteUser_Channel::ClearSessionInfo()
{
  WDL_MutexLock lock(&sessioninfo_mutex);
  sessioninfo.Empty(true);
}

int RemoteUser_Channel::GetSessionInfo(double pos, unsigned char* guid, double* offset, double* length,
                                       double mindist)
{
  WDL_MutexLock lock(&sessioninfo_mutex);
  for (int i = 0; i < sessioninfo.GetSize(); i++)
  {
    const SessionInfo* si = sessioninfo.Get(i);
    if (si->start - 2.0 * mindist > pos)
    {
      const double gap = si->start - pos;
      if (length) *length = gap < 1.0 ? gap : 1.0;
      return 0;
    }
    if (pos < si->start + si->length - 2.0 * mindist)
    {
      if (guid) memcpy(guid, si->guid, sizeof(si->guid));
      if (pos < si->start)
      {
        if (offset) *offset = si->offset;
        if (length) *length = si->length + (si->start - pos);
      }
      else
      {
        if (offset) *offset = pos - si->start + si->offset;
        if (length) *length = si->start + si->length - pos;
      }
      return 1;
    }
  }
  if (length) *length = 1.0;
  return 0;
}

double NJClient::GetUserSessionPos(int useridx, time_t* lasttime, double* maxlen)
{
  WDL_MutexLock lock(&m_user_info_mutex);
  if (maxlen) *maxlen = -1.0;
  RemoteUser* u = m_remote_user_list.Get(useridx);
  if (!u) return -1.0;
  if (lasttime) *lasttime = u->last_session_time;
  if (maxlen)
  {
    double best = -1.0;
    for (int ch = 0; ch < MAX_USER_CHANNELS; ch++)
    {
      const uint32_t bit = 1u << ch;
      RemoteUser_Channel& c = u->channels[ch];
      if (!(u->submask & bit) || !(u->presentmask & bit) || !(c.flags & kFlagSession)) continue;
      WDL_MutexLock sl(&c.sessioninfo_mutex);
      const int n = c.sessioninfo.GetSize();
      if (n > 0)
      {
        const RemoteUser_Channel::SessionInfo* last = c.sessioninfo.Get(n - 1);
        const double e = last->start + last->length;
        if (e > best) best = e;
      }
    }
    *maxlen = best;
  }
  return u->last_session_pos;
}

// ---------------------------------------------------------------- file readers

int NJClient::inversionAttachSessionmodeReader(DecodeState* ds)
{
  if (!ds || !ds->decode_fp) return 1;
  FILE* fp = ds->decode_fp;
  ds->decode_fp = nullptr;

  DecodeMediaBuffer* buf = DecodeMediaBufferPool::acquire();
  if (!buf)
  {
    // No buffer: the stream plays what was primed, then silence.
    fclose(fp);
    return 1;
  }
  DecodeMediaBuffer_AddRef(buf); // the decode state's reference
  ds->decode_buf = buf;

  SessionmodeFileReader r;
  r.fp = fp;
  r.buf = buf;
  char tmp[kReadPiece];
  const size_t n = fread(tmp, 1, sizeof(tmp), fp);
  if (n > 0 && buf->Write(tmp, (int)n) < (int)n) r.eof = true; // cannot hold more
  if (n == 0) r.eof = true;
  m_sessionmode_readers.push_back(r);
  return 1;
}

void NJClient::refillSessionmodeBuffers()
{
  for (size_t i = 0; i < m_sessionmode_readers.size();)
  {
    SessionmodeFileReader& r = m_sessionmode_readers[i];
    if (r.buf->m_refcnt.load(std::memory_order_acquire) <= 1)
    {
      // Its decode state is gone: nobody reads this buffer any more.
      if (r.fp) fclose(r.fp);
      DecodeMediaBuffer_ReleaseRef(r.buf);
      m_sessionmode_readers.erase(m_sessionmode_readers.begin() + (long)i);
      continue;
    }
    for (int k = 0; k < kReadsPerPass && !r.eof; k++)
    {
      char tmp[kReadPiece];
      const size_t n = fread(tmp, 1, sizeof(tmp), r.fp);
      if (n == 0)
      {
        r.eof = true;
        break;
      }
      // The buffer holds the whole stream; what it refuses is over its
      // limits (counted there), so reading further would only leave a gap.
      if (r.buf->Write(tmp, (int)n) < (int)n) r.eof = true;
    }
    i++;
  }

  // Streams that stopped arriving are let go even when no other write
  // comes to notice them.
  const time_t now = time(nullptr);
  if (now != m_download_reap_time && m_download_list.GetSize() > 0) reapIdleDownloads(now);
}

NJClient::SessionReaderCleanup::~SessionReaderCleanup()
{
  for (SessionmodeFileReader& r : owner->m_sessionmode_readers)
  {
    if (r.fp) fclose(r.fp);
    DecodeMediaBuffer_ReleaseRef(r.buf);
  }
  owner->m_sessionmode_readers.clear();
}
