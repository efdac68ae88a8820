#pragma once

// Shared by the audio-side tests and the AudioProc benchmark: an engine with
// host-style buffers, a room to play in, and remote streams fed to the audio
// side through the hand-off rings exactly as the download side does.

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/codec.h"
#include "engine/decode_buffer.h"
#include "engine/flac_codec.h"
#include "engine/njclient.h"
#include "engine/vorbis_codec.h"

namespace audiotest
{

constexpr int kOutputs = 34; // what the processor passes: 17 pairs, metronome on 32/33
constexpr int kMaxFrames = 4096;

// Encodes interleaved samples as one complete interval stream.
inline std::vector<unsigned char> encodeStream(unsigned int codec, const std::vector<float>& interleaved, int nch,
                                               int srate, int kbps = 128)
{
  std::unique_ptr<I_NJEncoder> enc;
  if (codec == NJ_CODEC_FLAC)
    enc.reset(new FlacEncoder(nch, srate));
  else
    enc.reset(new VorbisEncoder(srate, nch, kbps, 1234, nullptr));
  std::vector<unsigned char> out;
  auto take = [&]() {
    while (enc->Available() > 0)
    {
      const int n = enc->Available();
      const unsigned char* p = (const unsigned char*)enc->Get();
      out.insert(out.end(), p, p + n);
      enc->Advance(n);
      enc->Compact();
    }
  };
  take();
  const int frames = (int)interleaved.size() / nch;
  const int piece = 1024;
  for (int f = 0; f < frames; f += piece)
  {
    const int n = frames - f < piece ? frames - f : piece;
    enc->Encode(const_cast<float*>(interleaved.data()) + (size_t)f * nch, n, nch, 1);
    take();
  }
  enc->Encode(nullptr, 0, nch, 1);
  take();
  return out;
}

// A constant level on every channel.
inline std::vector<float> constantSignal(int frames, int nch, float value)
{
  return std::vector<float>((size_t)frames * nch, value);
}

// Music-like test signal: a few partials plus a little noise, per channel.
inline std::vector<float> musicSignal(int frames, int nch, int srate, unsigned seed = 1)
{
  std::vector<float> v((size_t)frames * nch);
  unsigned s = seed * 2654435761u + 1;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < nch; ++c)
    {
      s = s * 1664525u + 1013904223u;
      const double t = (double)i / srate;
      const double noise = ((double)(s >> 8) / (double)(1u << 24) - 0.5) * 0.05;
      v[(size_t)i * nch + c] = (float)(0.3 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) +
                                       0.15 * std::sin(2 * M_PI * 660.0 * t + c) +
                                       0.1 * std::sin(2 * M_PI * 1375.0 * t) + noise);
    }
  return v;
}

// Hands a stream to the engine the way the download side does: the bytes go
// into a pooled decode buffer, a decoder is opened and primed on this
// (session) thread. Null when the decoder could not be opened.
inline DecodeState* makeDecodeState(NJClient& c, const std::vector<unsigned char>& bytes, unsigned int codec,
                                    int channel_flags = 0)
{
  DecodeMediaBuffer* buf = DecodeMediaBufferPool::acquire();
  if (!buf) return nullptr;
  buf->Write(bytes.data(), (int)bytes.size());
  unsigned char guid[16] = {1, 2, 3};
  DecodeState* ds = c.start_decode(guid, channel_flags, codec, buf);
  DecodeMediaBuffer_ReleaseRef(buf); // the decode state holds its own reference
  return ds;
}

// An engine in a room, with host-like input and output buffers.
struct Room
{
  std::unique_ptr<NJClient> c{new NJClient};
  int outnch;
  std::vector<std::vector<float>> out;
  std::vector<float*> outp;
  std::vector<std::vector<float>> in;
  std::vector<float*> inp;

  explicit Room(int outputs = kOutputs, int inputs = 2) : outnch(outputs)
  {
    out.assign(outputs, std::vector<float>(kMaxFrames, 0.0f));
    for (auto& o : out) outp.push_back(o.data());
    in.assign(inputs, std::vector<float>(kMaxFrames, 0.0f));
    for (auto& i : in) inp.push_back(i.data());
    c->SetMaxAudioBlockSize(2048);
    c->m_metro_output = 32; // as the session thread routes it on connection
  }
  ~Room()
  {
    // Streams the audio side retired are freed on the session side.
    c->drainDeferredDelete();
  }

  // The server's tempo message: from now on the interval clock runs.
  void tempo(int bpm, int bpi)
  {
    c->updateBPMinfo(bpm, bpi);
    c->m_room_config_received = 1;
  }

  void run(int len, int srate = 48000, bool justmonitor = false)
  {
    c->AudioProc(inp.data(), (int)inp.size(), outp.data(), outnch, len, srate, justmonitor, true, false, -1.0);
  }

  bool pushPeer(larkspan::PeerUpdate&& u) { return c->m_remoteuser_update_q.try_push(std::move(u)); }

  // For set-up on the audio thread's behalf (no audio thread running): when
  // the ring is full, a callback of 0 frames drains it without moving the clock.
  void pushPeerNow(larkspan::PeerUpdate&& u)
  {
    while (!c->m_remoteuser_update_q.try_push(larkspan::PeerUpdate(u))) run(0);
  }

  // A remote user in a peer slot with the given channels present and subscribed.
  void addPeer(int slot, uint32_t channels, int flags = 0, float volume = 1.0f, float pan = 0.0f, int outch = 0)
  {
    pushPeerNow(larkspan::PeerAddedUpdate{slot, slot});
    pushPeerNow(larkspan::PeerChannelMaskUpdate{slot, channels, channels, 0, 0});
    for (int ch = 0; ch < 32; ++ch)
      if ((channels >> ch) & 1u) pushPeerNow(larkspan::PeerChannelInfoUpdate{slot, ch, flags, volume, pan, outch});
  }

  // Set-up only, like pushPeerNow.
  void queueStream(int slot, int ch, DecodeState* ds) { pushPeerNow(larkspan::PeerNextDsUpdate{slot, ch, 0, ds}); }

  larkspan::ChannelMirror& mirror(int slot, int ch) { return c->m_peer_mirror[slot].channels[ch]; }

  bool allFinite(int len) const
  {
    for (const auto& o : out)
      for (int i = 0; i < len; ++i)
        if (!std::isfinite(o[i])) return false;
    return true;
  }
};

} // namespace audiotest
