#pragma once

// NJClient: the NINJAM client engine.
//
// Driven from two threads that share no lock: the session thread makes every
// mutating call (under the processor's client mutex) and the host's audio
// thread calls AudioProc. The audio thread works only on the mirrors and
// rings of engine/updates.h, which live inside this object.
//
// Where each area is implemented:
//   njclient.cpp           core: construction, settings, status, block limit,
//                          work directory, session log, Ogg target, destruction
//   njclient_net.cpp       network/login: Connect, Run, Disconnect, login and
//                          room messages, chat, channel list
//   njclient_upload.cpp    upload: drainBroadcastBlocks, drainWaveBlocks,
//                          encoding and upload messages, master recorder
//   njclient_download.cpp  download: RemoteDownload, start_decode, DecodeState
//                          decoding, GUID file names
//   njclient_handoff.cpp   hand-off: update rings, peer slots, generation
//                          gate, deferred deletes, ~DecodeState
//   njclient_audio.cpp     audio: AudioProc, on_new_interval, GetPosition,
//                          GetSessionPosition, applyOverlap
//   njclient_mix.cpp       mix: process_samples, mixInChannel, metronome
//   njclient_users.cpp     users: RemoteUser(_Channel), roster snapshot,
//                          user/channel get/set, user-info records, routing
//   njclient_local.cpp     local channels: Local_Channel, Set/Get/Delete, peaks
//   njclient_session.cpp   session channels: session info, file readers
//   njclient_diag.cpp      diagnostics: counters, mirror snapshots, profiling
//   codec.h, vorbis_codec, flac_codec: I_NJEncoder / I_NJDecoder
//   decode_buffer.h/.cpp:  DecodeMediaBuffer / DecodeMediaBufferPool
//   workdir.h/.cpp:        private work directory and safe file opening
//
// Each area keeps its own helper members inside the "private helpers" block
// of that area below.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "engine/buffer_queue.h"
#include "engine/codec.h"
#include "engine/spsc_ring.h"
#include "engine/updates.h"
#include "net/heapbuf.h"
#include "net/mutex.h"
#include "net/payload_crypto.h"
#include "net/ptrlist.h"
#include "net/wdlstring.h"

class Net_Connection;
class Net_Message;
class I_NJEncoder;
class I_NJDecoder;
class DecodeMediaBuffer;
class WaveWriter;
class VorbisEncoder;
class NJClient;

#define MAX_BLOCK_SAMPLES 2048
#define MAX_USER_CHANNELS 32
#define MAX_LOCAL_CHANNELS 32
#define MAX_PEERS 64

// GUID text (32 lower-case hex digits + NUL), its parse, codec extension.
void guidtostr(const unsigned char* guid, char* out);
int strtoguid(const char* text, unsigned char* guid);
void type_to_string(unsigned int codec, char* out);

// Crossfade source: the tail of the stream that is being replaced.
struct overlapFadeState
{
  int nch = 1;
  int frames = 0;
  float samples[2 * larkspan::kOverlapFrames] = {};
};

// Decoding of one interval stream. Created on the session thread by
// NJClient::start_decode; once handed to the audio thread it belongs to the
// audio side until that side retires it to m_ds_deferred_delete_q.
// It is freed in exactly one place, NJClient::drainDeferredDelete, or through
// NJClient::disposeUnsentDecodeState for a state that never reached the audio
// side; its destructor is private so nothing else can free it.
class DecodeState
{
public:
  DecodeState() = default;
  DecodeState(const DecodeState&) = delete;
  DecodeState& operator=(const DecodeState&) = delete;

  // 0 when bytes were fed to the decoder, 1 when none were available.
  int runDecode(int len = 1024);
  // Cross-fades the start of this stream from the given tail.
  void applyOverlap(overlapFadeState* fade);

  unsigned char guid[16] = {};
  FILE* decode_fp = nullptr;                 // only while decoding straight from a file
  DecodeMediaBuffer* decode_buf = nullptr;   // one reference
  I_NJDecoder* decode_codec = nullptr;       // owned; null when no interval file was found
  double resample_state = 0.0;
  bool catchup_pending = false;              // low-latency streams trim their backlog once

private:
  friend class NJClient;
  ~DecodeState(); // njclient_handoff.cpp
};

// One incoming interval stream (njclient_download.cpp).
class RemoteDownload
{
public:
  RemoteDownload();
  ~RemoteDownload();
  RemoteDownload(const RemoteDownload&) = delete;
  RemoteDownload& operator=(const RemoteDownload&) = delete;

  void Open(NJClient* parent, unsigned int fourcc, bool keep_file);
  void Write(const void* data, int len);
  void startPlaying(int final);
  void Close();

  time_t last_time = 0;     // wall-clock seconds of the last activity
  unsigned char guid[16] = {};
  int chidx = -1;           // -1 once handed on or dropped
  WDL_String username;
  int playtime = 0;         // prebuffer threshold in bytes
  unsigned int fourcc = 0;

  NJClient* parent = nullptr;
  FILE* fp = nullptr;
  DecodeMediaBuffer* decbuf = nullptr; // one reference

  // ---- private helpers (download, E) ----
};

// One remote channel of a remote user (njclient_users.cpp, session info in
// njclient_session.cpp).
class RemoteUser_Channel
{
public:
  RemoteUser_Channel();
  ~RemoteUser_Channel();
  RemoteUser_Channel(const RemoteUser_Channel&) = delete;
  RemoteUser_Channel& operator=(const RemoteUser_Channel&) = delete;

  struct SessionInfo
  {
    double start = 0.0;  // seconds
    double length = 0.0; // seconds
    double offset = 0.0; // seconds into the piece's stream
    unsigned char guid[16] = {};
  };

  void AddSessionInfo(const unsigned char* guid, double start, double length);
  void ClearSessionInfo();
  int GetSessionInfo(double pos, unsigned char* guid, double* offset, double* length, double mindist);

  float volume = 1.0f;
  float pan = 0.0f;
  int out_chan_index = 0; // bits 0-9 first output, 0x400 mono
  int flags = 0;          // 0x2 low latency, 0x4 session channel
  WDL_String name;

  // Bookkeeping of the streams last started for this channel. Not owned:
  // a decode state handed to the audio thread is freed only after the audio
  // side retired it, so these are never freed or dereferenced through here.
  DecodeState* ds = nullptr;
  DecodeState* next_ds[2] = {nullptr, nullptr};
  unsigned int codec = 0; // FourCC of the latest stream

  WDL_Mutex sessioninfo_mutex;
  WDL_PtrList<SessionInfo> sessioninfo;

  // ---- private helpers (session channels, E) ----
};

// One remote musician (njclient_users.cpp).
class RemoteUser
{
public:
  RemoteUser();
  ~RemoteUser();
  RemoteUser(const RemoteUser&) = delete;
  RemoteUser& operator=(const RemoteUser&) = delete;

  bool muted = false;
  float volume = 1.0f;
  float pan = 0.0f;
  WDL_String name;
  uint32_t submask = 0;
  uint32_t presentmask = 0;
  uint32_t mutedmask = 0;
  uint32_t solomask = 0;
  double last_session_pos = -1.0;
  time_t last_session_time = 0;
  bool mask_pending = false; // its subscription mask waits to be sent
  RemoteUser_Channel channels[MAX_USER_CHANNELS];
};

// One local channel (njclient_local.cpp; upload fields used by
// njclient_upload.cpp).
class Local_Channel
{
public:
  Local_Channel();
  ~Local_Channel();
  Local_Channel(const Local_Channel&) = delete;
  Local_Channel& operator=(const Local_Channel&) = delete;

  int channel_idx = 0;
  int src_channel = 0;   // bits 0-9 input index, 0x400 stereo pair
  int bitrate = 64;      // kbps
  float volume = 1.0f;
  float pan = 0.0f;
  bool muted = false;
  bool solo = false;
  bool broadcasting = false;
  larkspan::LocalChannelProcessorFunc cbf = nullptr;
  void* cbf_inst = nullptr;
  int outchannel = 0;    // bits 0-9 first output, 0x400 mono
  int flags = 0;         // 0x2 low latency, 0x4 session channel
  WDL_String name;

  // Everything the audio side's mirror of this channel holds, as one update.
  larkspan::LocalChannelAddedUpdate mirrorState() const;

  // ---- upload state (njclient_upload.cpp) ----
  BufferQueue m_bq;
  I_NJEncoder* m_enc = nullptr;          // null between intervals when it must be rebuilt
  int m_enc_bitrate_used = 0;
  int m_enc_nch_used = 0;
  Net_Message* m_enc_header_needsend = nullptr; // held upload-begin message, one reference (addRef) held
  bool m_need_header = true;             // the next block starts an interval
  unsigned char m_guid[16] = {};
  RemoteDownload* m_curwritefile = nullptr; // own upload copy (file writer only), owned
  double m_curwritefile_starttime = 0.0;
  double m_curwritefile_writelen = 0.0;     // frames encoded this interval
  WaveWriter* m_wavewritefile = nullptr;    // owned

  // ---- private helpers (upload, G) ----
};

// About 9 MB (the audio side's block rings live inside): allocate it on the
// heap (new / std::make_unique keep its 64-byte alignment), never on a stack.
class NJClient
{
public:
  // ===================================================================
  // core (njclient.cpp)
  // ===================================================================
  NJClient();
  ~NJClient();
  NJClient(const NJClient&) = delete;
  NJClient& operator=(const NJClient&) = delete;

  // Sets the work directory and creates its 16 subdirectories "0".."f"
  // (mode 0700). The directory must be private: an existing one that is a
  // symbolic link, not a directory or not owned by this user is refused and
  // leaves the engine without a work directory (no files are written then).
  // Returns true when the directory is usable; an empty path gives false.
  bool SetWorkDir(const char* path);
  // Throws std::runtime_error above MAX_BLOCK_SAMPLES frames.
  void SetMaxAudioBlockSize(int frames);
  void _reinit();
  int GetStatus();
  void writeLog(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
  void SetLogFile(const char* name);
  void SetOggOutFile(FILE* f, int srate, int nch, int bitrate);

  // Opens a file inside the work directory for the engine's interval files:
  // never follows a symbolic link, and "w" modes create only a new file
  // (an existing one is refused). Null when there is no usable work directory.
  FILE* OpenWorkFile(const char* path, const char* mode);
  bool HasWorkDir() const { return m_work_dir_ok; }

  using ChatMessage_Callback = void (*)(void* userData, NJClient* inst, const char** parms, int nparms);
  using LicenseAgreement_Callback = int (*)(void* userData, const char* licensetext);
  // Optional local-channel input hook; non-zero means it filled outbuf.
  using ChannelMixer_Callback = int (*)(void* userData, float** inbuf, int in_offset, int innch,
                                        int chidx, float* outbuf, int len);

  // Settings (the owner writes them directly).
  int m_auto_subscribe = 1;
  int m_keep_files_level = 0;
  larkspan::RelaxedAtomic<float> m_metro_volume{0.5f};
  larkspan::RelaxedAtomic<float> m_metro_pan{0.0f};
  larkspan::RelaxedAtomic<bool> m_metro_mute{false};
  larkspan::RelaxedAtomic<int> m_metro_output{-1};
  larkspan::RelaxedAtomic<float> m_master_volume{1.0f};
  larkspan::RelaxedAtomic<float> m_master_pan{0.0f};
  larkspan::RelaxedAtomic<bool> m_master_mute{false};
  int m_prebuffer_bytes = 8192;
  larkspan::RelaxedAtomic<unsigned int> m_encoder_format{NJ_CODEC_VORBIS}; // read by other threads
  unsigned int m_encoder_format_active = NJ_CODEC_VORBIS;
  unsigned int m_encoder_format_announced = 0;
  int m_verbose_level = 0;
  int m_routing_mode = 0;
  int m_output_count = 0;

  std::atomic<int> m_cached_status{-3};
  std::atomic<int> m_tempo_pending{1};
  larkspan::RelaxedAtomic<int> m_room_bpm{120};
  larkspan::RelaxedAtomic<int> m_room_bpi{32};
  larkspan::RelaxedAtomic<int> m_interval_offset{-1};

  WaveWriter* m_master_wavewriter = nullptr; // optional master recording
  void* m_license_user = nullptr;
  LicenseAgreement_Callback m_license_callback = nullptr;
  ChatMessage_Callback m_chat_callback = nullptr;
  void* m_chat_user = nullptr;

  // Buffer-delay probe (audio writes, session reads and resets).
  std::atomic<int> m_delay_probe_state{0}; // 0 idle, 1 started, 2 ended, 3 reported
  std::atomic<int64_t> m_delay_probe_start_ms{0};
  std::atomic<int64_t> m_delay_probe_end_ms{0};
  larkspan::RelaxedAtomic<int64_t> m_delay_probe_slot{0};

  ChannelMixer_Callback m_channel_mixer = nullptr;
  void* m_channel_mixer_user = nullptr;

  WDL_Mutex m_user_info_mutex;

  larkspan::RelaxedAtomic<double> m_output_peak_l{0.0};
  larkspan::RelaxedAtomic<double> m_output_peak_r{0.0};

  WDL_String m_error_text;
  WDL_String m_work_dir; // ends in '/'
  int m_status = 1002;
  larkspan::RelaxedAtomic<int> m_max_local_channels{32};
  int m_server_keepalive_secs = 0;
  FILE* m_session_log_file = nullptr;
  FILE* m_oggout_file = nullptr;
  VorbisEncoder* m_oggout_enc = nullptr;

  WDL_String m_user_name;
  WDL_String m_password;
  WDL_String m_server_host;
  unsigned char m_auth_challenge[8] = {};
  int m_auth_pending = 0;
  // Published with release after the tempo; the audio side loads it with
  // acquire, so a clock it starts runs at that tempo.
  std::atomic<int> m_room_config_received{0};
  larkspan::RelaxedAtomic<int> m_sample_rate{48000};
  int m_roster_changed = 0;
  larkspan::RelaxedAtomic<int> m_solo_flags{0}; // bit 0 remote solo, bit 1 local solo
  larkspan::RelaxedAtomic<int> m_session_elapsed_ms{0};
  larkspan::RelaxedAtomic<int> m_session_elapsed_samples{0};
  larkspan::RelaxedAtomic<int> m_interval_count{0};
  larkspan::RelaxedAtomic<int> m_interval_bpm{120};
  larkspan::RelaxedAtomic<int> m_interval_bpi{32};
  larkspan::RelaxedAtomic<int> m_interval_samples{1000};
  // Metronome and beat state: audio thread only.
  int m_beat_samples = 0;
  double m_metro_beat_countdown = 0.0;
  int m_metro_click_pos = 0;
  int m_metro_accent = 0;
  larkspan::RelaxedAtomic<int> m_metro_default_output{0};

  BufferQueue* m_master_block_queue = nullptr;
  WDL_PtrList<Local_Channel> m_local_channel_list;
  WDL_Mutex m_remote_users_mutex;
  WDL_Mutex m_local_channels_mutex;
  WDL_Mutex m_log_mutex;
  Net_Connection* m_netcon = nullptr;
  WDL_PtrList<RemoteUser> m_remote_user_list;
  WDL_PtrList<RemoteDownload> m_download_list;
  WDL_HeapBuf m_channel_scratch; // floats, sized by SetMaxAudioBlockSize

  // ---- private helpers (core, D) ----
  bool m_work_dir_ok = false;
  // Deletes every remote user, listed or waiting for its deferred free, and
  // frees every peer slot. Only while the audio side is out of the engine
  // (Disconnect, destructor).
  void destroyRemoteState();
  // Destructor only: local channels waiting for deletion and every decode
  // state still held by the mirrors or the rings.
  void destroyLocalDeferred();

  // ===================================================================
  // network / login (njclient_net.cpp, G)
  // ===================================================================
  void Connect(const char* address, const char* user, const char* password);
  void Disconnect();
  int Run(); // 1 nothing to do, 0 moved data or handled a message
  void ChatMessage_Send(const char* p1, const char* p2 = nullptr, const char* p3 = nullptr,
                        const char* p4 = nullptr, const char* p5 = nullptr);
  void NotifyServerOfChannelChange();
  void SetEncoderFormat(unsigned int fourcc);
  const char* GetErrorStr() const { return m_error_text.Get(); }
  const char* GetUser() const { return m_user_name.Get(); }
  const char* GetHostName() const { return m_server_host.Get(); }
  int GetNumLocalChannelsAllowed() const { return m_max_local_channels; }
  // ---- private helpers (network, G) ----
  // Server messages that did not parse: ignored, counted, connection kept.
  std::atomic<uint64_t> m_bad_messages{0};
  // Busy Run calls in a row. After kRunBusyBudget of them Run reports "no
  // further work" once, so a server that never stops sending cannot keep
  // the session thread from its commands, frees and sleep.
  static constexpr int kRunBusyBudget = 256;
  int m_run_busy_count = 0;
  // Login key derivation; replaceable so tests can make it fail.
  bool (*m_derive_key)(const char* password, const unsigned char* challenge,
                       unsigned char* key_out) = derive_encryption_key;
  // true: stop this pass (the connection was killed during login).
  bool handleServerMessage(Net_Message* msg);
  bool handleAuthChallenge(Net_Message* msg);
  void handleAuthReply(Net_Message* msg);
  void handleConfigChange(Net_Message* msg);
  void handleUserInfo(Net_Message* msg);
  void handleChat(Net_Message* msg);
  void handleSessionAnnouncement(const char** parms);
  void handleConnectionFailure();
  void countBadMessage(Net_Message* msg);

  // ===================================================================
  // upload (njclient_upload.cpp, G)
  // ===================================================================
  void drainBroadcastBlocks();
  void drainWaveBlocks();
  // ---- private helpers (upload, G) ----
  void feedMasterRecorder();
  bool runUploadStep(); // true when it took a queued entry
  void uploadSamples(Local_Channel* lc, WDL_HeapBuf* block, int nch);
  void uploadEndMarker(Local_Channel* lc);
  void uploadStopMarker(Local_Channel* lc, double start);
  void sendUploadWrite(Local_Channel* lc, const void* data, int len, int flags);
  void announceSessionChunk(Local_Channel* lc, double len);
  void openUploadFiles(Local_Channel* lc, int nch);
  void closeUploadFiles(Local_Channel* lc);
  void resetUploadState(Local_Channel* lc); // Disconnect: encoder, held begin, files, blocks

  // ===================================================================
  // download (njclient_download.cpp, E)
  // ===================================================================
  DecodeState* start_decode(unsigned char* guid, int channel_flags, unsigned int codec,
                            DecodeMediaBuffer* buffer);
  void makeFilenameFromGuid(WDL_String* out, unsigned char* guid);
  // Server messages 0x04 and 0x05, called by Run; false when the message
  // does not parse.
  bool handleDownloadBegin(Net_Message* msg);
  bool handleDownloadWrite(Net_Message* msg);
  // ---- private helpers (download, E) ----
  // Downloads a server can keep open at once (one per channel of every peer
  // slot); a begin beyond that is refused and counted, so a flood of begins
  // cannot exhaust memory.
  static constexpr int kMaxOpenDownloads = MAX_PEERS * MAX_USER_CHANNELS;
  static constexpr int kDownloadIdleSecs = 8;
  std::atomic<uint64_t> m_download_refused{0};
  time_t m_download_reap_time = 0;
  // Drops every download idle for more than kDownloadIdleSecs (session thread).
  void reapIdleDownloads(time_t now);
  void dropDownload(int index);

  // ===================================================================
  // audio-thread hand-off (njclient_handoff.cpp, D)
  // ===================================================================
  // Audio thread, at the top of every callback before anything else:
  // marks the audio side as inside the engine, stores the rate, drains the
  // local, processor and peer update rings and advances m_audio_generation.
  void audioCallbackBegin(int srate);
  // Audio thread, on every way out of the callback.
  void audioCallbackEnd();
  struct AudioCallbackScope
  {
    AudioCallbackScope(NJClient* c, int srate) : m_c(c) { c->audioCallbackBegin(srate); }
    ~AudioCallbackScope() { m_c->audioCallbackEnd(); }
    NJClient* m_c;
  };
  void drainLocalChannelUpdates();  // audio thread
  void drainRemoteUserUpdates();    // audio thread
  // Audio thread: hands a stream the audio side drops back to the session
  // thread (null does nothing).
  void retireDecodeState(DecodeState* ds);
  // Audio thread: retires a channel's current and queued streams.
  void retireChannelStreams(larkspan::ChannelMirror& cm);

  int allocRemoteUserSlot(RemoteUser* user);
  int findRemoteUserSlot(RemoteUser* user) const;
  void releaseRemoteUserSlot(int slot);

  // Session thread deferred work (order: drainArmRequests,
  // refillSessionmodeBuffers, drainDeferredDelete,
  // drainLocalChannelDeferredDelete, drainRemoteUserDeferredDelete,
  // drainBroadcastBlocks, drainWaveBlocks). The local and remote drains also
  // retry updates that earlier found their ring full.
  void drainDeferredDelete();
  void drainLocalChannelDeferredDelete();
  void drainRemoteUserDeferredDelete();
  void drainArmRequests();

  // Session thread: frees a decode state that was never handed to the audio
  // side (a failed push, a user without a peer slot). Null does nothing.
  void disposeUnsentDecodeState(DecodeState* ds);

  // Session-thread publishers of peer updates. Each logs and counts a full
  // ring as the engine does for that kind; every kind but the next-stream
  // one also marks the slot, and while a slot is marked its partial updates
  // are skipped and its whole state is sent again once the ring has room,
  // so a burst can delay a musician but never silence one for good.
  void publishPeerAdded(int slot, int uidx);
  void publishPeerChannelInfo(int slot, int channel, int flags, float volume, float pan, int outch);
  void publishPeerChannelMask(int slot, uint32_t submask, uint32_t presentmask, uint32_t mutedmask,
                              uint32_t solomask, bool warn);
  void publishPeerVolPan(int slot, bool muted, float volume, float pan);
  // Hands ds to the audio side as the channel's next stream; when that is
  // impossible (bad slot, full ring) the state is freed here and false is
  // returned (a full ring is logged with the download or the plain text).
  bool publishPeerNextDs(int slot, int channel, DecodeState* ds, uint32_t extra, bool fromDownload);
  void publishPeerCodecSwap(int slot, int channel, unsigned int codec);
  // A user that left the list while connected: publishes its removal and
  // frees it once the audio side cannot be working from its state any more
  // (at once when the audio side is out of the engine). The peer slot is
  // released as soon as the removal is on its way.
  void retireRemoteUser(RemoteUser* user);
  // Disconnect, step 2 (both user locks taken here, in order): publishes the
  // removal of every user holding a slot, deletes every remote user, frees
  // every slot and empties the list. The audio side is out of the engine
  // then; it also resets every peer mirror when it next runs, so no mirror
  // survives into the next session even when the removals overflow the ring.
  void releaseAllRemoteUsers();
  // Sends again what earlier found a full ring (session thread; called by
  // the drains above and by the Set operations).
  void retryPendingUpdates();

  // Hand-off state (audio-side mirrors and the rings).
  larkspan::SpscRing<DecodeState*, 256> m_ds_deferred_delete_q;
  larkspan::LocalChannelMirror m_locchan_mirror[MAX_LOCAL_CHANNELS];
  larkspan::SpscRing<larkspan::LocalChannelUpdate, 32> m_locchan_update_q;
  larkspan::SpscRing<larkspan::LocalChannelProcessorUpdate, 16> m_locchan_processor_q;
  std::atomic<uint64_t> m_audio_generation{0};
  larkspan::SpscRing<larkspan::DeferredFree<Local_Channel>, 32> m_locchan_deferred_delete_q;
  larkspan::PeerMirror m_peer_mirror[MAX_PEERS];
  larkspan::SpscRing<larkspan::PeerUpdate, 64> m_remoteuser_update_q;
  larkspan::SpscRing<larkspan::DeferredFree<RemoteUser>, 64> m_remoteuser_deferred_delete_q;
  RemoteUser* m_peer_slots[MAX_PEERS] = {};
  larkspan::SpscRing<larkspan::BroadcastBlock, 32> m_master_record_q;
  larkspan::SpscRing<larkspan::ArmRequest, 256> m_arm_request_q;

  // ---- private helpers (hand-off, D) ----
  // Set while an audio callback is inside the engine.
  std::atomic<int> m_audio_in_engine{0};
  // Local channels (bit = index) whose mirror must be sent its full state.
  uint32_t m_locchan_resync_mask = 0;
  // Peer slots whose mirror must be sent its full state again.
  uint64_t m_peer_resync_mask = 0;
  // Peer slots whose channels' codecs must be sent again (after their state).
  uint64_t m_peer_codec_resync_mask = 0;
  // Peer slots whose removal has not reached the ring yet (slot reserved).
  uint64_t m_peer_pending_remove_mask = 0;
  RemoteUser* m_peer_pending_remove_user[MAX_PEERS] = {};
  // Disconnect: the audio side resets every peer mirror when its read index
  // reaches this ring position (value + 1; 0 = none). Covers users whose
  // removal did not fit the ring.
  std::atomic<uint64_t> m_peer_reset_at{0};
  bool audioSideOutOfEngine() const;
  bool deferredReady(uint64_t gen, bool immediate) const;
  void applyLocalChannelUpdate(const larkspan::LocalChannelUpdate& u);
  void applyPeerUpdate(larkspan::PeerUpdate& u);
  void resetPeerMirror(int slot);
  void flushPendingBlock(larkspan::LocalChannelMirror& m);
  bool pushLocalChannelState(int ch);
  bool pushPeerFullState(int slot);
  bool pushPeerCodecs(int slot);
  void requestPeerMirrorReset();
  // gen: m_audio_generation loaded (acquire) before the removal was pushed.
  void deferFreeLocalChannel(Local_Channel* lc, uint64_t gen);
  void deferFreeRemoteUser(RemoteUser* user, uint64_t gen);
  bool pushPeerUpdate(larkspan::PeerUpdate&& u);
  bool peerSlotResyncing(int slot) const;
  void markPeerResync(int slot);
  void markLocalResync(int ch);
  // Session-thread overflow of the two deferred-delete rings (never leaks).
  std::vector<larkspan::DeferredFree<Local_Channel>> m_locchan_deferred_overflow;
  std::vector<larkspan::DeferredFree<RemoteUser>> m_remoteuser_deferred_overflow;
  void freeDecodeState(DecodeState* ds);

  // ===================================================================
  // audio callback and interval clock (njclient_audio.cpp, F)
  // ===================================================================
  void AudioProc(float** inbuf, int innch, float** outbuf, int outnch, int len, int srate,
                 bool justmonitor = false, bool isPlaying = true, bool isSeek = false,
                 double cursessionpos = -1.0);
  void GetPosition(int* pos, int* length);
  int GetSessionPosition();
  void updateBPMinfo(int bpm, int bpi);
  void on_new_interval();
  // ---- private helpers (audio, F) ----
  // Applies a pending room tempo at an interval start; false when none was
  // pending or the values give no usable interval (the running one is kept).
  bool applyRoomTempo(int srate);
  void pushLocalMarker(larkspan::LocalChannelMirror& m, double start);
  void captureOverlapTail(DecodeState* ds, overlapFadeState* fade);
  void noteDelayProbeStart(int slot);
  void noteDelayProbeEnd(int slot);

  // ===================================================================
  // mixing (njclient_mix.cpp, F)
  // ===================================================================
  void process_samples(float** inbuf, int innch, float** outbuf, int outnch, int len, int srate,
                       int offset, int justmonitor, bool isPlaying, bool isSeek, double cursessionpos);
  void mixInChannel(int slot, int channel, bool muted, float vol, float pan, float** outbuf,
                    int outch, int len, int srate, int outnch, int offset, double vudecay,
                    bool isPlaying, bool isSeek, double playPos);
  // ---- private helpers (mix, F) ----
  bool pushLocalBlock(larkspan::LocalChannelMirror& m, const float* a, const float* b, int frames, int nch);
  void queueLocalSamples(larkspan::LocalChannelMirror& m, const float* s1, const float* s2, int len, int nch);
  void mixMetronome(float** outbuf, int outnch, int len, int srate, int offset);
  void switchToNextStream(int slot, larkspan::ChannelMirror& cm);

  // ===================================================================
  // remote users and channels (njclient_users.cpp, D)
  // ===================================================================
  struct RemoteChannelInfo
  {
    char name[129] = {};
    int nameLen = 0;
    int channelIndex = 0;
    bool subscribed = false;
    float volume = 1.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
    float peakL = 0.0f;
    float peakR = 0.0f;
    int outChannel = 0;
    unsigned int codec = 0;
    int flags = 0;
  };
  struct RemoteUserInfo
  {
    char name[129] = {};
    int nameLen = 0;
    bool mute = false;
    float volume = 1.0f;
    float pan = 0.0f;
    std::vector<RemoteChannelInfo> channels;
  };

  int GetNumUsers();
  const char* GetUserState(int useridx, float* vol = nullptr, float* pan = nullptr, bool* mute = nullptr);
  void SetUserState(int useridx, bool setvol, float vol, bool setpan, float pan, bool setmute, bool mute);
  int EnumUserChannels(int useridx, int i);
  const char* GetUserChannelState(int useridx, int channelidx, bool* sub = nullptr, float* vol = nullptr,
                                  float* pan = nullptr, bool* mute = nullptr, bool* solo = nullptr,
                                  int* outchannel = nullptr, int* flags = nullptr);
  void SetUserChannelState(int useridx, int channelidx, bool setsub, bool sub, bool setvol, float vol,
                           bool setpan, float pan, bool setmute, bool mute, bool setsolo, bool solo,
                           bool setoutch = false, int outchannel = 0);
  float GetUserChannelPeak(int useridx, int channelidx, int which = 0);
  unsigned int GetUserChannelCodec(int useridx, int channelidx);
  double GetUserSessionPos(int useridx, time_t* lasttime, double* maxlen); // session channels (E)
  void GetRemoteUsersSnapshot(std::vector<RemoteUserInfo>& out);

  // One record of a user-info message (0x03). The network side calls it for
  // each record while holding m_user_info_mutex; it keeps the user list,
  // subscribes (sending 0x81 when connected), routes, publishes the peer
  // updates and retires users that left. Tests drive it directly to build
  // a roster without a server. volume/pan of the record are not used.
  void handleUserInfoRecord(const char* username, int active, int chidx, int flags, const char* chname);
  // Automatic routing (part of the user-info handling above).
  int find_unused_output_channel_pair() const;
  // ---- private helpers (users, D) ----
  // A server announcing more users than any room holds is refused past this
  // many; the records of further new users are dropped and counted.
  static constexpr int kMaxRemoteUsers = 1024;
  std::atomic<uint64_t> m_users_refused{0};
  // Marks the user's subscription mask for sending; flushUserMasks sends
  // every marked mask, many users to a message, and only while the send
  // queue has room, so no roster can fill the queue and end the session.
  void sendUserMask(RemoteUser* user);
  static constexpr int kUsermaskQueueRoom = 64; // messages queued at most before a flush waits
  bool m_usermask_pending = false;
  bool flushUserMasks(); // true when it queued a message
  void recomputeRemoteSolo();

  // ===================================================================
  // local channels (njclient_local.cpp, D)
  // ===================================================================
  void SetLocalChannelInfo(int ch, const char* name, bool setsrcch, int srcch, bool setbitrate, int bitrate,
                           bool setbcast, bool bcast, bool setoutch = false, int outch = 0,
                           bool setflags = false, int flags = 0);
  void SetLocalChannelMonitoring(int ch, bool setvol, float vol, bool setpan, float pan, bool setmute,
                                 bool mute, bool setsolo, bool solo);
  int GetLocalChannelMonitoring(int ch, float* vol, float* pan, bool* mute, bool* solo);
  const char* GetLocalChannelInfo(int ch, int* srcch, int* bitrate, bool* bcast, int* outch = nullptr,
                                  int* flags = nullptr);
  int EnumLocalChannels(int i);
  void DeleteLocalChannel(int ch);
  void SetLocalChannelProcessor(int ch, larkspan::LocalChannelProcessorFunc cbf, void* inst);
  void GetLocalChannelProcessor(int ch, void** func, void** inst);
  float GetLocalChannelPeak(int ch, int which = 0);
  float GetOutputPeak(int which = 0);
  // ---- private helpers (local channels, D) ----
  Local_Channel* findLocalChannel(int ch); // under m_local_channels_mutex
  // The channel, added to the list first if it is new (*created says which);
  // under m_local_channels_mutex.
  Local_Channel* findOrAddLocalChannel(int ch, bool* created);
  void recomputeLocalSolo();

  // ===================================================================
  // session-mode channels (njclient_session.cpp, E)
  // ===================================================================
  struct SessionmodeFileReader
  {
    FILE* fp = nullptr;
    DecodeMediaBuffer* buf = nullptr;
    bool eof = false;
  };
  int inversionAttachSessionmodeReader(DecodeState* ds);
  void refillSessionmodeBuffers();
  std::vector<SessionmodeFileReader> m_sessionmode_readers;
  // ---- private helpers (session channels, E) ----
  // Closes the readers still registered when the engine is destroyed (runs
  // after the destructor's body has freed the decode states).
  struct SessionReaderCleanup
  {
    NJClient* owner;
    ~SessionReaderCleanup();
  };
  SessionReaderCleanup m_sessionmode_cleanup{this};

  // ===================================================================
  // diagnostics (njclient_diag.cpp, D)
  // ===================================================================
  struct MirrorChannelSnapshot
  {
    bool present = false;
    bool muted = false;
    bool solo = false;
    float volume = 1.0f;
    float pan = 0.0f;
    int outChannel = 0;
    int flags = 0;
    unsigned int codec = 0;
    bool hasDs = false;
    bool hasNext0 = false;
    bool hasNext1 = false;
    int dumpFrames = 0;
    double curds = 0.0;
  };
  struct MirrorPeerSnapshot
  {
    bool active = false;
    int uidx = 0;
    uint32_t subm = 0;
    uint32_t presm = 0;
    uint32_t mutm = 0;
    uint32_t solm = 0;
    bool muted = false;
    float volume = 1.0f;
    float pan = 0.0f;
  };
  struct LocalChannelMirrorSnapshot
  {
    bool active = false;
    bool bcast = false;
    bool bcast_active = false;
    bool mute = false;
    bool solo = false;
    int srcch = 0;
    int bitrate = 0;
    int outch = 0;
    int flags = 0;
    float volume = 1.0f;
    float pan = 0.0f;
    float peakL = 0.0f;
    float peakR = 0.0f;
  };
  struct ProfilingSnapshot
  {
    uint64_t client_run_count = 0, client_run_total_ns = 0, client_run_max_ns = 0;
    uint64_t decbuf_alloc_count = 0, decbuf_alloc_total_ns = 0, decbuf_alloc_max_ns = 0;
    uint64_t timer_cb_count = 0, timer_cb_total_ns = 0, timer_cb_max_ns = 0;
  };

  uint64_t GetChannelInfoPublishCount(int slot, int channel) const;
  uint64_t GetChannelInfoApplyCount(int slot, int channel) const;
  int GetDumpSamplesPeak(int slot, int channel) const;
  uint64_t GetDecodeBufWriteDropTotal() const;
  bool GetMirrorChannelSnapshot(int slot, int channel, MirrorChannelSnapshot* out) const;
  bool GetMirrorPeerSnapshot(int slot, MirrorPeerSnapshot* out) const;
  bool GetLocalChannelMirrorSnapshot(int channel, LocalChannelMirrorSnapshot* out) const;
  bool IsNetConnected() const { return m_netcon != nullptr; }
  static void ProfilingRecordRun(unsigned long long ns);
  static void ProfilingRecordDecbufAlloc(unsigned long long ns);
  static void ProfilingRecordTimerCallback(unsigned long long ns);
  static ProfilingSnapshot GetProfilingSnapshot();

  // Loss counters (only ever increased; relaxed).
  std::atomic<uint64_t> bq_drops{0};
  std::atomic<uint64_t> rmuser_upd{0};
  std::atomic<uint64_t> defer_del{0};
  // Per peer slot and channel: channel-info updates published (session) and
  // applied (audio), and the largest catch-up skip (audio).
  std::atomic<uint64_t> m_chinfo_publish[MAX_PEERS][MAX_USER_CHANNELS] = {};
  std::atomic<uint64_t> m_chinfo_apply[MAX_PEERS][MAX_USER_CHANNELS] = {};
  std::atomic<int> m_dump_samples_peak[MAX_PEERS][MAX_USER_CHANNELS] = {};
  // ---- private helpers (diagnostics, D) ----
};
