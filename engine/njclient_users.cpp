// Remote users and their channels: records, roster snapshot, get/set
// operations, the per-record handling of user-info messages and automatic
// output routing.

#include <algorithm>
#include <cstring>

#include "engine/njclient.h"
#include "net/mpb.h"
#include "net/netmsg.h"

namespace
{
inline bool validChannel(int ch) { return ch >= 0 && ch < MAX_USER_CHANNELS; }

void clearSessionList(RemoteUser_Channel& c)
{
  WDL_MutexLock lock(&c.sessioninfo_mutex);
  for (int i = 0; i < c.sessioninfo.GetSize(); i++) delete c.sessioninfo.Get(i);
  c.sessioninfo.Empty();
}

// First 128 bytes of a name, NUL-terminated.
int copyName(char (&dst)[129], const char* src)
{
  const size_t n = src ? strnlen(src, 128) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
  return (int)n;
}
} // namespace

RemoteUser_Channel::RemoteUser_Channel() : name(128), sessioninfo(4096) {}

RemoteUser_Channel::~RemoteUser_Channel()
{
  clearSessionList(*this);
}

RemoteUser::RemoteUser() : name(128) {}

RemoteUser::~RemoteUser() = default;

// ---------------------------------------------------------------------------

int NJClient::GetNumUsers()
{
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  return m_remote_user_list.GetSize();
}

const char* NJClient::GetUserState(int useridx, float* vol, float* pan, bool* mute)
{
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_remote_user_list.Get(useridx);
  if (!u) return nullptr;
  if (vol) *vol = u->volume;
  if (pan) *pan = u->pan;
  if (mute) *mute = u->muted;
  return u->name.Get();
}

void NJClient::SetUserState(int useridx, bool setvol, float vol, bool setpan, float pan, bool setmute, bool mute)
{
  int slot = -1;
  bool muted = false;
  float v = 1.0f, p = 0.0f;
  {
    WDL_MutexLock infolock(&m_user_info_mutex);
    WDL_MutexLock userlock(&m_remote_users_mutex);
    RemoteUser* u = m_remote_user_list.Get(useridx);
    if (!u) return;
    if (setvol) u->volume = vol;
    if (setpan) u->pan = pan;
    if (setmute) u->muted = mute;
    slot = findRemoteUserSlot(u);
    muted = u->muted;
    v = u->volume;
    p = u->pan;
  }
  if (slot >= 0) publishPeerVolPan(slot, muted, v, p);
}

int NJClient::EnumUserChannels(int useridx, int i)
{
  if (i < 0 || i >= MAX_USER_CHANNELS) return -1;
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_remote_user_list.Get(useridx);
  if (!u) return -1;
  for (int ch = 0; ch < MAX_USER_CHANNELS; ch++)
  {
    if (!(u->presentmask & (1u << ch))) continue;
    if (i-- == 0) return ch;
  }
  return -1;
}

const char* NJClient::GetUserChannelState(int useridx, int channelidx, bool* sub, float* vol, float* pan,
                                          bool* mute, bool* solo, int* outchannel, int* flags)
{
  if (!validChannel(channelidx)) return nullptr;
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_remote_user_list.Get(useridx);
  const uint32_t bit = 1u << channelidx;
  if (!u || !(u->presentmask & bit)) return nullptr;
  const RemoteUser_Channel& c = u->channels[channelidx];
  if (sub) *sub = (u->submask & bit) != 0;
  if (vol) *vol = c.volume;
  if (pan) *pan = c.pan;
  if (mute) *mute = (u->mutedmask & bit) != 0;
  if (solo) *solo = (u->solomask & bit) != 0;
  if (outchannel) *outchannel = c.out_chan_index;
  if (flags) *flags = c.flags;
  return c.name.Get();
}

void NJClient::recomputeRemoteSolo()
{
  bool any = false;
  for (int i = 0; i < m_remote_user_list.GetSize() && !any; i++) any = m_remote_user_list.Get(i)->solomask != 0;
  m_solo_flags = any ? (m_solo_flags | 1) : (m_solo_flags & ~1);
}

void NJClient::sendUserMask(RemoteUser* user)
{
  if (!m_netcon || !user) return;
  user->mask_pending = true;
  m_usermask_pending = true;
}

bool NJClient::flushUserMasks()
{
  if (!m_usermask_pending || !m_netcon || m_netcon->GetStatus() != 0) return false;
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  bool sent = false;
  int i = 0;
  const int n = m_remote_user_list.GetSize();
  while (i < n && m_netcon->GetMessagesQueued() < kUsermaskQueueRoom)
  {
    // One message takes as many users as fit a frame, even an encrypted one.
    mpb_client_set_usermask m;
    int size = 0, recs = 0;
    for (; i < n; i++)
    {
      RemoteUser* u = m_remote_user_list.Get(i);
      if (!u->mask_pending) continue;
      const int rec = u->name.GetLength() + 1 + 4;
      if (recs > 0 && size + rec > NET_MESSAGE_MAX_SIZE_ENCRYPTED) break;
      m.build_add_rec(u->name.Get(), u->submask);
      u->mask_pending = false;
      size += rec;
      recs++;
    }
    if (!recs) break;
    m_netcon->Send(m.build()); // a single name too long for any frame is refused on its own
    sent = true;
  }
  if (i >= n) m_usermask_pending = false;
  return sent;
}

void NJClient::SetUserChannelState(int useridx, int channelidx, bool setsub, bool sub, bool setvol, float vol,
                                   bool setpan, float pan, bool setmute, bool mute, bool setsolo, bool solo,
                                   bool setoutch, int outchannel)
{
  if (!validChannel(channelidx)) return;
  int slot = -1;
  bool masks_changed = false;
  const bool info_changed = setvol || setpan || setoutch;
  int flags = 0, outch = 0;
  float v = 1.0f, p = 0.0f;
  uint32_t subm = 0, presm = 0, mutm = 0, solm = 0;
  {
    WDL_MutexLock infolock(&m_user_info_mutex);
    WDL_MutexLock userlock(&m_remote_users_mutex);
    RemoteUser* u = m_remote_user_list.Get(useridx);
    const uint32_t bit = 1u << channelidx;
    if (!u || !(u->presentmask & bit)) return;
    RemoteUser_Channel& c = u->channels[channelidx];

    if (setsub && sub != ((u->submask & bit) != 0))
    {
      if (sub) u->submask |= bit;
      else u->submask &= ~bit;
      sendUserMask(u);
      masks_changed = true;
    }
    if (setvol) c.volume = vol;
    if (setpan) c.pan = pan;
    if (setoutch) c.out_chan_index = outchannel;
    if (setmute)
    {
      if (mute) u->mutedmask |= bit;
      else u->mutedmask &= ~bit;
      masks_changed = true;
    }
    if (setsolo)
    {
      if (solo) u->solomask |= bit;
      else u->solomask &= ~bit;
      recomputeRemoteSolo();
      masks_changed = true;
    }
    slot = findRemoteUserSlot(u);
    flags = c.flags;
    v = c.volume;
    p = c.pan;
    outch = c.out_chan_index;
    subm = u->submask;
    presm = u->presentmask;
    mutm = u->mutedmask;
    solm = u->solomask;
  }
  if (slot < 0) return;
  if (info_changed) publishPeerChannelInfo(slot, channelidx, flags, v, p, outch);
  if (masks_changed) publishPeerChannelMask(slot, subm, presm, mutm, solm, false);
}

float NJClient::GetUserChannelPeak(int useridx, int channelidx, int which)
{
  if (!validChannel(channelidx)) return 0.0f;
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_remote_user_list.Get(useridx);
  if (!u || !(u->presentmask & (1u << channelidx))) return 0.0f;
  const int slot = findRemoteUserSlot(u);
  if (slot < 0) return 0.0f;
  const larkspan::ChannelMirror& cm = m_peer_mirror[slot].channels[channelidx];
  const float l = cm.peakL, r = cm.peakR;
  if (which == 0) return l;
  if (which == 1) return r;
  return (l + r) * 0.5f;
}

unsigned int NJClient::GetUserChannelCodec(int useridx, int channelidx)
{
  if (!validChannel(channelidx)) return 0;
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  RemoteUser* u = m_remote_user_list.Get(useridx);
  if (!u || !(u->presentmask & (1u << channelidx))) return 0;
  return u->channels[channelidx].codec;
}

void NJClient::GetRemoteUsersSnapshot(std::vector<RemoteUserInfo>& out)
{
  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  out.clear();
  out.reserve((size_t)m_remote_user_list.GetSize());
  for (int i = 0; i < m_remote_user_list.GetSize(); i++)
  {
    const RemoteUser* u = m_remote_user_list.Get(i);
    RemoteUserInfo info;
    info.nameLen = copyName(info.name, u->name.Get());
    info.mute = u->muted;
    info.volume = u->volume;
    info.pan = u->pan;
    const int slot = findRemoteUserSlot(const_cast<RemoteUser*>(u));
    for (int ch = 0; ch < MAX_USER_CHANNELS; ch++)
    {
      const uint32_t bit = 1u << ch;
      if (!(u->presentmask & bit)) continue;
      const RemoteUser_Channel& c = u->channels[ch];
      RemoteChannelInfo ci;
      ci.nameLen = copyName(ci.name, c.name.Get());
      ci.channelIndex = ch;
      ci.subscribed = (u->submask & bit) != 0;
      ci.volume = c.volume;
      ci.pan = c.pan;
      ci.mute = (u->mutedmask & bit) != 0;
      ci.solo = (u->solomask & bit) != 0;
      if (slot >= 0)
      {
        ci.peakL = m_peer_mirror[slot].channels[ch].peakL;
        ci.peakR = m_peer_mirror[slot].channels[ch].peakR;
      }
      ci.outChannel = c.out_chan_index;
      ci.codec = c.codec;
      ci.flags = c.flags;
      info.channels.push_back(ci);
    }
    out.push_back(std::move(info));
  }
}

// ---------------------------------------------------------------------------
// user-info records

int NJClient::find_unused_output_channel_pair() const
{
  if (m_output_count < 4) return 0;
  const int n = std::min(m_output_count, 256);
  int use[256] = {};
  for (int i = 0; i < m_remote_user_list.GetSize(); i++)
  {
    const RemoteUser* u = m_remote_user_list.Get(i);
    for (int ch = 0; ch < MAX_USER_CHANNELS; ch++)
    {
      const int out = u->channels[ch].out_chan_index;
      if ((out & ~0x400) == 0 || (out & ~0x400) == 1) continue;
      const int w = (u->presentmask & (1u << ch)) ? 16 : 1;
      const int idx = out & 0x3ff;
      if (idx < n) use[idx] += w;
      if (!(out & 0x400) && idx + 1 < n) use[idx + 1] += w;
    }
  }
  int best = -1, bestuse = 0;
  for (int p = 2; p + 1 < n; p += 2)
  {
    const int t = use[p] + use[p + 1];
    if (t == 0) return p;
    if (best < 0 || t < bestuse)
    {
      best = p;
      bestuse = t;
    }
  }
  return best < 0 ? 0 : best;
}

void NJClient::handleUserInfoRecord(const char* username, int active, int chidx, int flags, const char* chname)
{
  WDL_MutexLock infolock(&m_user_info_mutex);
  m_roster_changed = 1;
  if (!validChannel(chidx)) return;
  if (!username) username = "";

  RemoteUser* user = nullptr;
  int slot = -1, uidx = -1;
  bool created = false, removed = false;
  int cflags = 0, coutch = 0;
  float cvol = 1.0f, cpan = 0.0f;
  uint32_t subm = 0, presm = 0, mutm = 0, solm = 0;
  const uint32_t bit = 1u << chidx;
  {
    WDL_MutexLock userlock(&m_remote_users_mutex);
    for (int i = 0; i < m_remote_user_list.GetSize(); i++)
    {
      if (!strcmp(m_remote_user_list.Get(i)->name.Get(), username))
      {
        user = m_remote_user_list.Get(i);
        uidx = i;
        break;
      }
    }

    if (!active)
    {
      if (!user) return;
      RemoteUser_Channel& c = user->channels[chidx];
      clearSessionList(c);
      c.name.Set("");
      const bool was_solo = (user->solomask & bit) != 0;
      user->presentmask &= ~bit;
      user->submask &= ~bit;
      user->solomask &= ~bit;
      c.ds = c.next_ds[0] = c.next_ds[1] = nullptr; // the audio side retires the streams
      if (!user->presentmask)
      {
        m_remote_user_list.Delete(uidx);
        removed = true;
      }
      if (removed || (was_solo && !user->solomask)) recomputeRemoteSolo();
    }
    else
    {
      if (!user)
      {
        if (m_remote_user_list.GetSize() >= kMaxRemoteUsers)
        {
          m_users_refused.fetch_add(1, std::memory_order_relaxed);
          writeLog("WARNING: too many remote users; \"%.64s\" ignored\n", username);
          return;
        }
        user = new RemoteUser;
        user->name.Set(username);
        m_remote_user_list.Add(user);
        uidx = m_remote_user_list.GetSize() - 1;
        allocRemoteUserSlot(user);
        created = true;
      }
      RemoteUser_Channel& c = user->channels[chidx];
      if ((c.flags ^ flags) & 0x6) c.ds = c.next_ds[0] = c.next_ds[1] = nullptr;
      c.flags = flags;
      if (!(flags & 0x4)) clearSessionList(c);
      c.name.Set(chname ? chname : "");
      user->presentmask |= bit;
      if (m_auto_subscribe)
      {
        user->submask |= bit;
        sendUserMask(user);
      }
      if ((m_routing_mode == 1 || m_routing_mode == 2) && m_output_count >= 3 && c.out_chan_index == 0)
      {
        int found = -1;
        if (m_routing_mode == 2)
        {
          for (int i = 0; i < MAX_USER_CHANNELS; i++)
            if (i != chidx && (user->presentmask & (1u << i))) found = user->channels[i].out_chan_index;
        }
        c.out_chan_index = found >= 0 ? found : find_unused_output_channel_pair();
      }
      cflags = c.flags;
      cvol = c.volume;
      cpan = c.pan;
      coutch = c.out_chan_index;
    }
    slot = findRemoteUserSlot(user);
    subm = user->submask;
    presm = user->presentmask;
    mutm = user->mutedmask;
    solm = user->solomask;
  }

  if (removed)
  {
    retireRemoteUser(user); // publishes the removal; without a slot it is freed at once
    return;
  }
  if (slot < 0) return;
  if (created) publishPeerAdded(slot, uidx);
  if (active) publishPeerChannelInfo(slot, chidx, cflags, cvol, cpan, coutch);
  publishPeerChannelMask(slot, subm, presm, mutm, solm, true);
}
