#pragma once

// What the session thread tells the audio thread, and the audio thread's own
// copies of the engine state (the mirrors). The session thread describes
// every change as one of the update records below and pushes it onto a ring;
// only the audio thread applies them, so only the audio thread writes a
// mirror. Mirror fields that other threads read (peaks, diagnostics) are
// relaxed atomics with the audio thread as the only writer.

#include <atomic>
#include <cstdint>
#include <variant>

#include "engine/spsc_ring.h"

class DecodeState;
class RemoteUser;
class Local_Channel;

namespace larkspan
{

// A std::atomic whose plain reads and writes are relaxed: for values shared
// between threads that carry no ordering (settings, meters, statistics).
// Use load()/store() with an explicit order where ordering matters.
template <class T>
struct RelaxedAtomic : std::atomic<T>
{
  constexpr RelaxedAtomic(T v = T()) noexcept : std::atomic<T>(v) {}
  RelaxedAtomic(const RelaxedAtomic&) = delete;
  RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;
  RelaxedAtomic& operator=(T v) noexcept
  {
    this->store(v, std::memory_order_relaxed);
    return *this;
  }
  operator T() const noexcept { return this->load(std::memory_order_relaxed); }
  T get() const noexcept { return this->load(std::memory_order_relaxed); }
};

// Engine limits shared by both sides.
constexpr int kMaxLocalChannels = 32;  // local mirror slots
constexpr int kMaxUserChannels = 32;   // channels per remote user
constexpr int kMaxPeers = 64;          // peer mirror slots
constexpr int kMaxBlockSamples = 2048; // longest host block the engine accepts
constexpr int kPendingBlockFrames = 256;
constexpr int kOverlapFrames = 128;

// ---- local channel updates (session -> audio) ----

struct LocalChannelAddedUpdate
{
  int channel = 0;
  int srcch = 0;
  int bitrate = 0;
  bool bcast = false;
  int outch = -1;
  int flags = 0;
  bool mute = false;
  bool solo = false;
  float volume = 1.0f;
  float pan = 0.0f;
};

struct LocalChannelRemovedUpdate
{
  int channel = 0;
};

struct LocalChannelInfoUpdate
{
  int channel = 0;
  int srcch = 0;
  int bitrate = 0;
  bool bcast = false;
  int outch = -1;
  int flags = 0;
};

struct LocalChannelMonitoringUpdate
{
  int channel = 0;
  bool setVolume = false;
  float volume = 1.0f;
  bool setPan = false;
  float pan = 0.0f;
  bool setMute = false;
  bool mute = false;
  bool setSolo = false;
  bool solo = false;
};

using LocalChannelUpdate = std::variant<LocalChannelAddedUpdate, LocalChannelRemovedUpdate,
                                        LocalChannelInfoUpdate, LocalChannelMonitoringUpdate>;

// The optional per-channel input processor (m_locchan_processor_q item).
using LocalChannelProcessorFunc = void (*)(float* buf, int len, void* inst);
struct LocalChannelProcessorUpdate
{
  int channel = 0;
  LocalChannelProcessorFunc func = nullptr;
  void* inst = nullptr;
};

// ---- peer updates (session -> audio) ----

struct PeerAddedUpdate
{
  int slot = 0;
  int uidx = 0;
};

struct PeerRemovedUpdate
{
  int slot = 0;
};

struct PeerChannelMaskUpdate
{
  int slot = 0;
  uint32_t submask = 0;
  uint32_t presentmask = 0;
  uint32_t mutedmask = 0;
  uint32_t solomask = 0;
};

struct PeerVolPanUpdate
{
  int slot = 0;
  bool muted = false;
  float volume = 1.0f;
  float pan = 0.0f;
};

struct PeerNextDsUpdate
{
  int slot = 0;
  int channel = 0;
  uint32_t extra = 0; // filled by producers, not read by the audio side
  DecodeState* ds = nullptr;
};

struct PeerCodecSwapUpdate
{
  int slot = 0;
  int channel = 0;
  uint32_t codec = 0;
};

struct PeerChannelInfoUpdate
{
  int slot = 0;
  int channel = 0;
  int flags = 0;
  float volume = 1.0f;
  float pan = 0.0f;
  int outch = 0;
};

using PeerUpdate = std::variant<PeerAddedUpdate, PeerRemovedUpdate, PeerChannelMaskUpdate,
                                PeerVolPanUpdate, PeerNextDsUpdate, PeerCodecSwapUpdate,
                                PeerChannelInfoUpdate>;

// ---- local audio on its way to the encoder (audio -> session) ----

struct BroadcastBlock
{
  int attr = 0;        // channel count of an audio block, 0 for a marker
  double start = 0.0;  // 0.0; session position of a session start; -1.0 for a stop marker
  int frames = 0;      // 0 for a marker
  int nch = 0;         // 0 for a marker
  float samples[2 * kMaxBlockSamples]; // first channel's frames, then the second's

  bool isMarker() const { return frames <= 0; }
  bool isStopMarker() const { return frames <= 0 && attr == 0 && start == -1.0; }
};

// A request to play a work-directory file on a remote channel. Nothing in the
// system produces them; the ring exists for tools that replay sessions.
struct ArmRequest
{
  int slot = 0;
  int channel = 0;
  uint32_t extra = 0;
  uint32_t codec = 0;
  unsigned char guid[16] = {};
};

// ---- mirrors (written only by the audio thread) ----

struct LocalChannelMirror
{
  RelaxedAtomic<bool> active{false};
  RelaxedAtomic<int> srcch{0};   // bits 0-9 first input; 0x400 the next input is the second channel
  RelaxedAtomic<int> bitrate{0};
  RelaxedAtomic<bool> bcast{false};
  RelaxedAtomic<bool> mute{false};
  RelaxedAtomic<bool> solo{false};
  RelaxedAtomic<float> volume{1.0f};
  RelaxedAtomic<float> pan{0.0f};
  RelaxedAtomic<int> outch{-1};  // bits 0-9 first output; 0x400 mono
  RelaxedAtomic<int> flags{0};   // 0x2 low latency, 0x4 session channel
  LocalChannelProcessorFunc processor = nullptr; // audio thread only
  void* processor_inst = nullptr;

  SpscRing<BroadcastBlock, 16> bcast_ring;

  // Blocks shorter than kPendingBlockFrames collect here (audio thread only).
  float pending[2][kPendingBlockFrames] = {};
  int pending_frames = 0;
  int pending_nch = 0;

  RelaxedAtomic<float> peakL{0.0f};
  RelaxedAtomic<float> peakR{0.0f};
  RelaxedAtomic<bool> bcast_active{false};
  double chunk_clock = 0.0; // audio thread only
};

struct ChannelMirror
{
  RelaxedAtomic<bool> present{false};
  RelaxedAtomic<bool> muted{false};
  RelaxedAtomic<bool> solo{false};
  RelaxedAtomic<float> volume{1.0f};
  RelaxedAtomic<float> pan{0.0f};
  RelaxedAtomic<int> outch{0};
  RelaxedAtomic<int> flags{0};
  RelaxedAtomic<uint32_t> codec{0};
  // The stream playing now (null = silence) and the next two queued; next_ds[0] plays first.
  RelaxedAtomic<DecodeState*> ds{nullptr};
  RelaxedAtomic<DecodeState*> next_ds[2]{{nullptr}, {nullptr}};
  RelaxedAtomic<int> dump{0};         // samples (all channels) still to skip
  RelaxedAtomic<double> underrun{0.0};
  RelaxedAtomic<float> peakL{0.0f};
  RelaxedAtomic<float> peakR{0.0f};
};

struct PeerMirror
{
  RelaxedAtomic<bool> active{false};
  RelaxedAtomic<int> uidx{0};
  RelaxedAtomic<uint32_t> submask{0};
  RelaxedAtomic<uint32_t> presentmask{0};
  RelaxedAtomic<uint32_t> mutedmask{0};
  RelaxedAtomic<uint32_t> solomask{0};
  RelaxedAtomic<bool> muted{false};
  RelaxedAtomic<float> volume{1.0f};
  RelaxedAtomic<float> pan{0.0f};
  ChannelMirror channels[kMaxUserChannels];
};

// An object retired by the session thread, freed once the audio side can no
// longer be working from a state that predates its removal. gen is the audio
// generation read before the removal was published (see NJClient::deferFree*).
template <class T>
struct DeferredFree
{
  T* obj = nullptr;
  uint64_t gen = 0;
  bool immediate = false; // the audio side was known to be out of the engine
};

} // namespace larkspan
