// Network side of the engine: connecting, the login exchange, the room
// messages the server sends, the client's own room messages and Disconnect.
// Session thread only, under the owner's client mutex.

#include "engine/njclient.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "engine/guid.h"
#include "net/connection.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "net/payload_crypto.h"
#include "net/sha.h"

namespace
{
constexpr int kDefaultPort = 2049;
constexpr int kSocketBufferBytes = 65536;
constexpr int kMinProtocolVersion = 0x00020000;
constexpr int kMaxProtocolVersion = 0x0002FFFE;
constexpr int kClientProtocolVersion = 0x00020000;
constexpr int kLicenseKeepaliveSecs = 45;

// Tempo a room may set. Every real room fits well inside (the plug-in's own
// entry gives 0.4 s to 288 s intervals); beyond it an interval could hold
// every later change for hours, or restart many times a second.
constexpr int kMaxRoomBpm = 1000;
constexpr double kMinIntervalSecs = 0.25;
constexpr double kMaxIntervalSecs = 600.0;

bool tempoUsable(int bpm, int bpi)
{
  if (bpm < 1 || bpm > kMaxRoomBpm || bpi < 1) return false;
  const double secs = 60.0 * (double)bpi / (double)bpm;
  return secs >= kMinIntervalSecs && secs <= kMaxIntervalSecs;
}

// Splits "host[:port]" into a 256-byte host buffer and a port.
int splitAddress(const char* address, char* host, int hostsize)
{
  if (!address) address = "";
  snprintf(host, (size_t)hostsize, "%s", address);
  int port = kDefaultPort;
  char* colon = strchr(host, ':');
  if (colon)
  {
    *colon = 0;
    // Only the leading decimal digits count; anything that is no usable port
    // number falls back to the default.
    long v = 0;
    const char* p = colon + 1;
    while (*p >= '0' && *p <= '9' && v <= 65535)
    {
      v = v * 10 + (*p - '0');
      p++;
    }
    if (v >= 1 && v <= 65535) port = (int)v;
  }
  return port;
}

// A chat word stands bare in the session log when nothing in it needs quoting.
bool needsQuotes(const char* s)
{
  if (!*s) return true;
  if (*s == '"' || *s == '#' || *s == '\'' || *s == ';' || *s == '`') return true;
  for (const char* p = s; *p; p++)
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') return true;
  return false;
}

void appendLogWord(WDL_String& line, const char* s)
{
  line.Append(" ");
  if (!needsQuotes(s))
  {
    line.Append(s);
    return;
  }
  const char* quotes = "\"'`";
  for (int q = 0; q < 3; q++)
  {
    if (!strchr(s, quotes[q]))
    {
      const char qs[2] = {quotes[q], 0};
      line.Append(qs);
      line.Append(s);
      line.Append(qs);
      return;
    }
  }
  WDL_String tmp(s);
  for (char* p = tmp.GetWritable(); p && *p; p++)
    if (*p == '`') *p = '_';
  line.Append("`");
  line.Append(tmp.Get());
  line.Append("`");
}
} // namespace

// ---------------------------------------------------------------- Connect

void NJClient::Connect(const char* address, const char* user, const char* password)
{
  Disconnect();
  m_session_elapsed_ms = 0;
  m_session_elapsed_samples = 0;

  m_server_host.Set(address ? address : "");
  m_user_name.Set(user ? user : "");
  m_password.Set(password ? password : "");

  char host[256];
  const int port = splitAddress(address, host, (int)sizeof(host));

  JNL_Connection* con = new JNL_Connection(JNL_CONNECTION_AUTODNS, kSocketBufferBytes, kSocketBufferBytes);
  con->connect(host, port);
  m_netcon = new Net_Connection(con);

  const int s = con->get_socket();
  if (s >= 0)
  {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }

  m_status = 0;
  m_run_busy_count = 0;
  m_cached_status.store(1, std::memory_order_release);
}

// ---------------------------------------------------------------- Disconnect

void NJClient::Disconnect()
{
  m_error_text.Set("");
  m_server_host.Set("");
  m_user_name.Set("");
  if (m_password.GetLength() > 0) wipe_key_material(m_password.GetWritable(), (size_t)m_password.GetLength());
  m_password.Set("");
  memset(m_auth_challenge, 0, sizeof(m_auth_challenge));
  delete m_netcon;
  m_netcon = nullptr;

  bool had_users = false;
  {
    WDL_MutexLock infolock(&m_user_info_mutex);
    WDL_MutexLock userlock(&m_remote_users_mutex);
    had_users = m_remote_user_list.GetSize() > 0;
    // No generation gate here: the owner has stopped the audio side's calls
    // first; the removals it finds in the ring reset its mirrors.
    releaseAllRemoteUsers();
  }
  if (had_users) m_roster_changed = 1;

  for (int i = 0; i < m_download_list.GetSize(); i++)
  {
    RemoteDownload* dl = m_download_list.Get(i);
    dl->chidx = -1; // never hand a stream on from here
    dl->Close();
    delete dl;
  }
  m_download_list.Empty();

  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    for (int i = 0; i < m_local_channel_list.GetSize(); i++) resetUploadState(m_local_channel_list.Get(i));
  }
  if (m_master_block_queue) m_master_block_queue->Clear();

  _reinit();
  m_run_busy_count = 0;
  m_cached_status.store(-3, std::memory_order_release);
}

// ---------------------------------------------------------------- Run

int NJClient::Run()
{
  drainWaveBlocks();
  drainBroadcastBlocks();
  feedMasterRecorder();

  int wantsleep = 1;
  if (m_netcon)
  {
    Net_Message* msg = m_netcon->Run(&wantsleep);
    if (msg)
    {
      msg->addRef();
      const bool stop = handleServerMessage(msg);
      msg->releaseRef();
      if (stop)
      {
        m_cached_status.store(GetStatus(), std::memory_order_release);
        return 0;
      }
    }
    else if (m_netcon->GetStatus())
    {
      handleConnectionFailure();
      m_run_busy_count = 0;
      m_cached_status.store(GetStatus(), std::memory_order_release);
      return 1;
    }

    if (flushUserMasks()) wantsleep = 0;
    if (m_netcon && m_local_channel_list.GetSize() > 0 && runUploadStep()) wantsleep = 0;
  }

  m_cached_status.store(GetStatus(), std::memory_order_release);

  // A server that never stops sending must not keep the caller inside Run:
  // after a bounded run of busy passes report "nothing more" once, so the
  // session thread gets to its commands, frees and sleep.
  if (wantsleep)
  {
    m_run_busy_count = 0;
    return 1;
  }
  if (++m_run_busy_count >= kRunBusyBudget)
  {
    m_run_busy_count = 0;
    return 1;
  }
  return 0;
}

bool NJClient::handleServerMessage(Net_Message* msg)
{
  switch (msg->get_type())
  {
    case MESSAGE_SERVER_AUTH_CHALLENGE: return handleAuthChallenge(msg);
    case MESSAGE_SERVER_AUTH_REPLY: handleAuthReply(msg); break;
    case MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY: handleConfigChange(msg); break;
    case MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY: handleUserInfo(msg); break;
    case MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN:
      if (!handleDownloadBegin(msg)) countBadMessage(msg);
      break;
    case MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE:
      if (!handleDownloadWrite(msg)) countBadMessage(msg);
      break;
    case MESSAGE_CHAT_MESSAGE: handleChat(msg); break;
    default: break; // keepalives and anything unknown
  }
  return false;
}

void NJClient::countBadMessage(Net_Message* msg)
{
  m_bad_messages.fetch_add(1, std::memory_order_relaxed);
  if (m_verbose_level > 1) printf("IGNORED malformed message type 0x%02x (%d bytes)\n", msg->get_type(), msg->get_size());
}

// ---------------------------------------------------------------- login

bool NJClient::handleAuthChallenge(Net_Message* msg)
{
  mpb_server_auth_challenge cha;
  if (cha.parse(msg))
  {
    countBadMessage(msg);
    return false;
  }

  if (cha.protocol_version < kMinProtocolVersion || cha.protocol_version > kMaxProtocolVersion)
  {
    m_error_text.Set("server is incorrect protocol version");
    m_status = 1001;
    m_netcon->Kill();
    return true;
  }

  mpb_client_auth_user repl;
  repl.client_caps = 0;
  repl.client_version = kClientProtocolVersion;
  repl.username = m_user_name.Get();

  m_server_keepalive_secs = (cha.server_caps >> 8) & 0xff;
  memcpy(m_auth_challenge, cha.challenge, sizeof(m_auth_challenge));

  if (cha.license_agreement)
  {
    // The user may take a while to read it; keep the link from timing out.
    m_netcon->m_keepalive = kLicenseKeepaliveSecs;
    m_netcon->ResetTimes();
    // The callback may wait for the user with the owner's lock released.
    Net_Connection* con = m_netcon;
    if (m_license_callback && m_license_callback(m_license_user, cha.license_agreement))
      repl.client_caps |= CLIENT_CAP_LICENSE_ACCEPTED;
    if (m_netcon != con) return true; // disconnected meanwhile; the message is stale
  }

  m_netcon->m_keepalive = m_server_keepalive_secs > 0 ? m_server_keepalive_secs : 3;
  m_netcon->ResetTimes();

  if ((cha.server_caps & SERVER_CAP_ENCRYPTION) && m_password.GetLength() > 0)
  {
    if (!m_derive_key(m_password.Get(), m_auth_challenge, m_netcon->m_encryption_key))
    {
      // Never log in under a key that is not the password's.
      wipe_key_material(m_netcon->m_encryption_key, sizeof(m_netcon->m_encryption_key));
      m_error_text.Set("cannot derive the encryption key");
      m_status = 1000;
      m_netcon->Kill();
      return true;
    }
    m_netcon->m_encryption_on = 1;
    repl.client_caps |= CLIENT_CAP_ENCRYPTION;
  }

  WDL_SHA1 sha;
  unsigned char inner[WDL_SHA1SIZE];
  sha.add(m_user_name.Get(), m_user_name.GetLength());
  sha.add(":", 1);
  sha.add(m_password.Get(), m_password.GetLength());
  sha.result(inner);
  sha.add(inner, (int)sizeof(inner));
  sha.add(m_auth_challenge, (int)sizeof(m_auth_challenge));
  sha.result(repl.passhash);
  wipe_key_material(inner, sizeof(inner));

  m_netcon->Send(repl.build());
  m_auth_pending = 1;
  return false;
}

void NJClient::handleAuthReply(Net_Message* msg)
{
  mpb_server_auth_reply ar;
  ar.flag = 0;
  ar.errmsg = nullptr;
  ar.maxchan = 32;
  if (ar.parse(msg))
  {
    countBadMessage(msg);
    return;
  }

  if (!ar.flag)
  {
    if (ar.errmsg) m_error_text.Set(ar.errmsg);
    m_status = 1001;
    m_netcon->Kill();
    return;
  }

  // Servers rely on this exact rule: without the confirmation bit everything
  // from here on travels in the clear.
  if (!(ar.flag & AUTH_REPLY_ENCRYPTION) && m_netcon->m_encryption_on)
  {
    m_netcon->m_encryption_on = 0;
    wipe_key_material(m_netcon->m_encryption_key, sizeof(m_netcon->m_encryption_key));
  }

  NotifyServerOfChannelChange();
  m_status = 2;
  m_auth_pending = 0;
  // The channel count is an unsigned byte: 128..255 are real counts.
  m_max_local_channels = (int)(unsigned char)ar.maxchan;
  if (ar.errmsg) m_user_name.Set(ar.errmsg);
}

// ---------------------------------------------------------------- room messages

void NJClient::handleConfigChange(Net_Message* msg)
{
  mpb_server_config_change_notify cfg;
  cfg.beats_minute = 120;
  cfg.beats_interval = 32;
  if (cfg.parse(msg))
  {
    countBadMessage(msg);
    return;
  }
  if (!tempoUsable(cfg.beats_minute, cfg.beats_interval))
  {
    // No real room plays this (a tempo of 0 makes no interval at all); keep
    // the interval we have.
    countBadMessage(msg);
    writeLog("WARNING: room tempo %d BPM / %d BPI refused\n", cfg.beats_minute, cfg.beats_interval);
    return;
  }
  m_room_bpm = cfg.beats_minute;
  m_room_bpi = cfg.beats_interval;
  m_tempo_pending.store(1, std::memory_order_release);
  m_room_config_received.store(1, std::memory_order_release);
}

void NJClient::handleUserInfo(Net_Message* msg)
{
  mpb_server_userinfo_change_notify ui;
  if (ui.parse(msg))
  {
    countBadMessage(msg);
    return;
  }

  WDL_MutexLock infolock(&m_user_info_mutex);
  int offs = 0;
  for (;;)
  {
    int active = 0, chidx = 0, pan = 0, flags = 0;
    short volume = 0;
    const char* username = nullptr;
    const char* chname = nullptr;
    const int next = ui.parse_get_rec(offs, &active, &chidx, &volume, &pan, &flags, &username, &chname);
    if (next <= 0) break;
    offs = next;
    m_roster_changed = 1;
    if (chidx < 0 || chidx >= MAX_USER_CHANNELS) continue;
    handleUserInfoRecord(username ? username : "", active, chidx, flags, chname ? chname : "");
  }
  // Bytes left over that make no whole record: the records before them stand.
  if (offs < msg->get_size()) countBadMessage(msg);
}

void NJClient::handleChat(Net_Message* msg)
{
  if (!m_chat_callback) return;

  mpb_chat_message chat;
  if (chat.parse(msg))
  {
    countBadMessage(msg);
    return;
  }

  if (chat.parms[0] && !strcmp(chat.parms[0], "SESSION"))
  {
    handleSessionAnnouncement(chat.parms);
    return;
  }

  if (m_session_log_file)
  {
    WDL_String line;
    for (int i = 0; i < 5 && chat.parms[i]; i++) appendLogWord(line, chat.parms[i]);
    // The whole line, "chat" included, fits 1024 bytes with its end.
    if (line.GetLength() > 1019) line.SetLen(1019);
    for (char* p = line.GetWritable(); p && *p; p++)
      if (*p == '\r' || *p == '\n') *p = ' ';
    writeLog("chat%s\n", line.Get());
  }
  m_chat_callback(m_chat_user, this, chat.parms, 5);
}

void NJClient::handleSessionAnnouncement(const char** parms)
{
  if (!parms[1] || !parms[2] || !parms[3] || !parms[4]) return;

  char* end = nullptr;
  errno = 0;
  const long ch = strtol(parms[2], &end, 10);
  if (end == parms[2] || errno || ch < 0 || ch >= MAX_USER_CHANNELS) return;

  unsigned char guid[16];
  if (!strtoguid(parms[3], guid)) return;

  double start = 0.0, length = 0.0;
  if (sscanf(parms[4], "%lf %lf", &start, &length) != 2) return;
  if (!std::isfinite(start) || !std::isfinite(length)) return; // would break the sorted timeline

  WDL_MutexLock infolock(&m_user_info_mutex);
  WDL_MutexLock userlock(&m_remote_users_mutex);
  for (int i = 0; i < m_remote_user_list.GetSize(); i++)
  {
    RemoteUser* u = m_remote_user_list.Get(i);
    if (strcmp(u->name.Get(), parms[1])) continue;
    const unsigned int bit = 1u << ch;
    if ((u->presentmask & bit) && (u->submask & bit) && (u->channels[ch].flags & CHANNEL_FLAG_SESSION))
    {
      u->channels[ch].AddSessionInfo(guid, start, length);
      u->last_session_pos = start + length;
      u->last_session_time = time(nullptr);
      if (m_session_log_file)
      {
        char g[33];
        guidtostr(guid, g);
        // Names come from the server: one entry stays one line.
        WDL_String user(u->name.Get()), chname(u->channels[ch].name.Get());
        for (WDL_String* s : {&user, &chname})
          for (char* p = s->GetWritable(); p && *p; p++)
            if (*p == '\r' || *p == '\n') *p = ' ';
        writeLog("sessionlog %s \"%s\" %d \"%s\" %.10f %.10f\n", g, user.Get(), (int)ch, chname.Get(), start,
                 length);
      }
    }
    break;
  }
}

// Short text for why a connection that was up or being set up ended; null
// when there is nothing more to say than the status.
static const char* connectionFailureText(Net_Connection* con)
{
  switch (con->GetStatus())
  {
    case NET_CON_ERR_BAD_HEADER: return "server sent an invalid or oversized frame";
    case NET_CON_ERR_QUEUE_FULL: return "send queue full";
    case NET_CON_ERR_TIMEOUT: return "server timed out";
    case NET_CON_ERR_ENCRYPT: return "encryption failed";
    case NET_CON_ERR_DECRYPT: return "server data could not be decrypted";
    default: break;
  }
  JNL_IConnection* c = con->GetConnection();
  if (c && c->get_state() == JNL_IConnection::STATE_CLOSED) return "server closed the connection";
  return nullptr;
}

void NJClient::handleConnectionFailure()
{
  m_room_config_received.store(0, std::memory_order_release);
  // Only the first failure of a live session says why; a refusal or a
  // foreign protocol version keeps its own text.
  if ((m_status == 0 || m_status == 2) && m_error_text.GetLength() == 0 && m_netcon)
  {
    const char* why = connectionFailureText(m_netcon);
    if (why) m_error_text.Set(why);
  }
  if (m_auth_pending)
    m_status = 1001;
  else if (m_status >= 1 && m_status <= 999)
    m_status = 1002;
  else if (m_status == 0)
    m_status = 1000;

  // Close the socket too, so the server sees us go (a connection with an
  // error code set is no longer polled, so a graceful close would never end).
  if (m_netcon && m_netcon->GetConnection()) m_netcon->GetConnection()->close(1);

  fprintf(stderr,
          "[NJClient] Connection failed, m_status=%d (1000=cant connect, 1001=auth fail, "
          "1002=disconnected)\n",
          m_status);
}

// ---------------------------------------------------------------- client messages

void NJClient::ChatMessage_Send(const char* p1, const char* p2, const char* p3, const char* p4, const char* p5)
{
  if (!m_netcon) return;
  mpb_chat_message m;
  m.parms[0] = p1 ? p1 : "";
  m.parms[1] = p2 ? p2 : "";
  m.parms[2] = p3 ? p3 : "";
  m.parms[3] = p4 ? p4 : "";
  m.parms[4] = p5 ? p5 : "";
  m_netcon->Send(m.build());
}

void NJClient::NotifyServerOfChannelChange()
{
  if (!m_netcon) return;

  mpb_client_set_channel_info sci;
  sci.mpisize = 4;
  {
    WDL_MutexLock lock(&m_local_channels_mutex);
    int maxidx = -1;
    for (int i = 0; i < m_local_channel_list.GetSize(); i++)
    {
      const int idx = m_local_channel_list.Get(i)->channel_idx;
      if (idx > maxidx) maxidx = idx;
    }
    for (int i = 0; i < MAX_LOCAL_CHANNELS; i++)
    {
      Local_Channel* lc = nullptr;
      for (int j = 0; j < m_local_channel_list.GetSize(); j++)
      {
        if (m_local_channel_list.Get(j)->channel_idx == i)
        {
          lc = m_local_channel_list.Get(j);
          break;
        }
      }
      if (lc)
        sci.build_add_rec(lc->name.Get(), 0, 0, lc->flags);
      else if (i < maxidx)
        sci.build_add_rec("", 0, 0, CHANNEL_FLAG_NONE);
      else
        break;
    }
  }
  m_netcon->Send(sci.build());
}

void NJClient::SetEncoderFormat(unsigned int fourcc)
{
  if (fourcc == NJ_CODEC_OGGV || fourcc == NJ_CODEC_FLAC) m_encoder_format = fourcc;
}
