// Local channels: records, settings, queries, deletion behind the audio
// generation, the input processor hook and the peak read-outs.

#include "engine/njclient.h"

#include "engine/codec.h"
#include "engine/wavwrite.h"
#include "net/netmsg.h"

using namespace larkspan;

Local_Channel::Local_Channel() : name(128) {}

// m_enc_header_needsend is reference counted, so only this record's own reference is dropped,
// while the encoder and both write files are owned outright and deleted. No lock is taken here, so
// nothing else may still be using the record.
Local_Channel::~Local_Channel()
{
  delete m_enc;
  m_enc = nullptr;
  if (m_enc_header_needsend)
  {
    m_enc_header_needsend->releaseRef();
    m_enc_header_needsend = nullptr;
  }
  delete m_wavewritefile;
  m_wavewritefile = nullptr;
  delete m_curwritefile;
  m_curwritefile = nullptr;
  m_bq.Clear();
}

// Searches by channel_idx, not by list position, as channel numbers may have gaps. A caller that
// goes on using the record must hold m_local_channels_mutex itself; this function then locks it
// again on the same thread, so the mutex has to be recursive.
Local_Channel* NJClient::findLocalChannel(int ch)
{
  WDL_MutexLock lock(&m_local_channels_mutex);
  for (int i = 0; i < m_local_channel_list.GetSize(); i++)
  {
    Local_Channel* lc = m_local_channel_list.Get(i);
    if (lc->channel_idx == ch) return lc;
  }
  return nullptr;
}

// Rebuilds only the bit with value 2 in m_solo_flags and keeps the other bits. Call it with the
// mutex held, and after the change it should reflect, since it scans the records as they are.
void NJClient::recomputeLocalSolo()
{
  bool any = false;
  for (int i = 0; i < m_local_channel_list.GetSize() && !any; i++) any = m_local_channel_list.Get(i)->solo;
  m_solo_flags = any ? (m_solo_flags | 2) : (m_solo_flags & ~2);
}

// The caller must hold the mutex across the call: otherwise two threads could both miss ch in the
// search and add it twice. *created tells the caller that the audio side still needs the channel's
// full state.
Local_Channel* NJClient::findOrAddLocalChannel(int ch, bool* created)
{
  Local_Channel* lc = findLocalChannel(ch);
  *created = !lc;
  if (!lc)
  {
    lc = new Local_Channel;
    lc->channel_idx = ch;
    m_local_channel_list.Add(lc);
  }
  return lc;
}

// The name and the processor callback are left out; the callback reaches the audio side through
// m_locchan_processor_q.
LocalChannelAddedUpdate Local_Channel::mirrorState() const
{
  LocalChannelAddedUpdate a;
  a.channel = channel_idx;
  a.srcch = src_channel;
  a.bitrate = bitrate;
  a.bcast = broadcasting;
  a.outch = outchannel;
  a.flags = flags;
  a.mute = muted;
  a.solo = solo;
  a.volume = volume;
  a.pan = pan;
  return a;
}

// Pushes u for channel ch, or, when the ring is full (or an earlier update
// for ch is still waiting), leaves the channel marked so its whole state is
// sent once there is room. Returns false when u itself was not pushed.
static bool pushLocal(NJClient* c, int ch, LocalChannelUpdate&& u, const char* what)
{
  // A channel number outside the mask's range cannot be marked, so its update is simply lost when
  // the ring is full. Channel 3 uses bit 1u << 3 = 8.
  const bool tracked = ch >= 0 && ch < MAX_LOCAL_CHANNELS;
  // While the bit is set, u is dropped on purpose, since pushing it could overtake the full state
  // still owed. The setters store their change in the record first, so the later resync includes
  // it.
  if (tracked && (c->m_locchan_resync_mask & (1u << ch)))
  {
    c->retryPendingUpdates();
    return false;
  }
  if (c->m_locchan_update_q.try_push(std::move(u))) return true;
  c->writeLog("WARNING: m_locchan_update_q full; %s update lost (channel=%d)\n", what, ch);
  if (tracked) c->m_locchan_resync_mask |= 1u << ch;
  return false;
}

void NJClient::SetLocalChannelInfo(int ch, const char* name, bool setsrcch, int srcch, bool setbitrate, int bitrate,
                                   bool setbcast, bool bcast, bool setoutch, int outch, bool setflags, int flags)
{
  // Filled under the lock but pushed after its release, so the mutex is not held during a retry or
  // a log write.
  LocalChannelUpdate u;
  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    bool created;
    Local_Channel* lc = findOrAddLocalChannel(ch, &created);
    if (name) lc->name.Set(name);
    if (setsrcch) lc->src_channel = srcch;
    if (setbitrate) lc->bitrate = bitrate;
    if (setbcast) lc->broadcasting = bcast;
    if (setoutch) lc->outchannel = outch;
    if (setflags) lc->flags = flags;
    if (created)
      u = lc->mirrorState();
    else
      u = LocalChannelInfoUpdate{ch, lc->src_channel, lc->bitrate, lc->broadcasting, lc->outchannel, lc->flags};
  }
  pushLocal(this, ch, std::move(u), "SetLocalChannelInfo");
}

void NJClient::SetLocalChannelMonitoring(int ch, bool setvol, float vol, bool setpan, float pan, bool setmute,
                                         bool mute, bool setsolo, bool solo)
{
  bool created = false;
  LocalChannelAddedUpdate added;
  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    Local_Channel* lc = findOrAddLocalChannel(ch, &created);
    if (setvol) lc->volume = vol;
    if (setpan) lc->pan = pan;
    if (setmute) lc->muted = mute;
    if (setsolo)
    {
      lc->solo = solo;
      // Setting a solo can only turn the bit on. Clearing one needs a scan, because another
      // channel may still be soloed; lc->solo is already updated by then.
      if (solo) m_solo_flags = m_solo_flags | 2;
      else recomputeLocalSolo();
    }
    if (created) added = lc->mirrorState();
  }
  // The add must reach the audio side before the monitoring values. If it fails for a tracked
  // channel, the pending resync already covers those values and the second update is not needed.
  if (created && !pushLocal(this, ch, LocalChannelUpdate(added), "SetLocalChannelMonitoring")) return;
  LocalChannelMonitoringUpdate mo;
  mo.channel = ch;
  mo.setVolume = setvol;
  mo.volume = vol;
  mo.setPan = setpan;
  mo.pan = pan;
  mo.setMute = setmute;
  mo.mute = mute;
  mo.setSolo = setsolo;
  mo.solo = solo;
  pushLocal(this, ch, LocalChannelUpdate(mo), "SetLocalChannelMonitoring");
}

int NJClient::GetLocalChannelMonitoring(int ch, float* vol, float* pan, bool* mute, bool* solo)
{
  WDL_MutexLock lock(&m_local_channels_mutex);
  Local_Channel* lc = findLocalChannel(ch);
  // The outputs stay untouched in this case, so callers must check the result before reading them.
  if (!lc) return -1;
  if (vol) *vol = lc->volume;
  if (pan) *pan = lc->pan;
  if (mute) *mute = lc->muted;
  if (solo) *solo = lc->solo;
  return 0;
}

const char* NJClient::GetLocalChannelInfo(int ch, int* srcch, int* bitrate, bool* bcast, int* outch, int* flags)
{
  WDL_MutexLock lock(&m_local_channels_mutex);
  Local_Channel* lc = findLocalChannel(ch);
  if (!lc) return nullptr;
  if (srcch) *srcch = lc->src_channel;
  if (bitrate) *bitrate = lc->bitrate;
  if (bcast) *bcast = lc->broadcasting;
  if (outch) *outch = lc->outchannel;
  if (flags) *flags = lc->flags;
  return lc->name.Get();
}

// i is a list position and the result a channel number. A position past the end yields -1, which
// ends a loop counting up from 0.
int NJClient::EnumLocalChannels(int i)
{
  WDL_MutexLock lock(&m_local_channels_mutex);
  Local_Channel* lc = m_local_channel_list.Get(i);
  return lc ? lc->channel_idx : -1;
}

void NJClient::DeleteLocalChannel(int ch)
{
  Local_Channel* lc = nullptr;
  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    lc = findLocalChannel(ch);
    if (!lc) return;
    // The record is only unlinked, so its solo flag can still be read below. Unlinking comes
    // first, or the recount would include the channel being deleted.
    m_local_channel_list.DeletePtr(lc);
    if (lc->solo) recomputeLocalSolo();
  }

  // Read after the unlinking, so the generation is no older than the point where new lookups stop
  // finding the record.
  const uint64_t gen = m_audio_generation.load(std::memory_order_acquire);
  const bool tracked = ch >= 0 && ch < MAX_LOCAL_CHANNELS;
  if (tracked && (m_locchan_resync_mask & (1u << ch)))
  {
    // An earlier update is still waiting; the retry now sends the removal.
    retryPendingUpdates();
  }
  else if (!m_locchan_update_q.try_push(LocalChannelRemovedUpdate{ch}))
  {
    writeLog("WARNING: m_locchan_update_q full on DeleteLocalChannel(%d); removal deferred\n", ch);
    if (tracked) m_locchan_resync_mask |= 1u << ch;
  }
  // The audio side works from its mirror only, never from the record, so the
  // record can go once the callback that may be running has finished.
  deferFreeLocalChannel(lc, gen);
  NotifyServerOfChannelChange();
}

void NJClient::SetLocalChannelProcessor(int ch, LocalChannelProcessorFunc cbf, void* inst)
{
  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    if (Local_Channel* lc = findLocalChannel(ch))
    {
      lc->cbf = cbf;
      lc->cbf_inst = inst;
    }
  }
  // Queued even when no record exists for ch. The copy in the record serves
  // GetLocalChannelProcessor, while mixing calls the one in the mirror.
  if (!m_locchan_processor_q.try_push(LocalChannelProcessorUpdate{ch, cbf, inst}))
    writeLog("WARNING: m_locchan_processor_q full; SetLocalChannelProcessor update lost (channel=%d)\n", ch);
}

void NJClient::GetLocalChannelProcessor(int ch, void** func, void** inst)
{
  WDL_MutexLock lock(&m_local_channels_mutex);
  Local_Channel* lc = findLocalChannel(ch);
  if (func) *func = lc ? (void*)lc->cbf : nullptr;
  if (inst) *inst = lc ? lc->cbf_inst : nullptr;
}

float NJClient::GetLocalChannelPeak(int ch, int which)
{
  if (ch < 0 || ch >= MAX_LOCAL_CHANNELS) return 0.0f;
  // Takes the level from the audio side's mirror, so no mutex is needed. A which other than 0 or 1
  // gives the mean: 0.8 and 0.4 give 0.6.
  const LocalChannelMirror& m = m_locchan_mirror[ch];
  if (!m.active) return 0.0f;
  const float l = m.peakL, r = m.peakR;
  if (which == 0) return l;
  if (which == 1) return r;
  return (l + r) * 0.5f;
}

// Unlike the channel peaks, these are measured after master gain and pan. With a single output
// both sides carry the same value.
float NJClient::GetOutputPeak(int which)
{
  const double l = m_output_peak_l, r = m_output_peak_r;
  if (which == 0) return (float)l;
  if (which == 1) return (float)r;
  return (float)((l + r) * 0.5);
}
