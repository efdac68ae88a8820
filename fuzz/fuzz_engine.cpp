// Drives a logged-in engine the way a hostile server and a host would: the
// input is a list of operations that put frames of every server type (built
// from the input or copied from it), raw bytes and real encoded streams on
// its connection, and run its session passes, deferred work and audio blocks
// in between. The engine must never crash, hang or leak, and its output must
// stay finite.
//
// Byte 0: bit 0 a broadcasting local channel, bit 1 automatic subscription
// off, bit 2 automatic routing. Then operations, each an op byte and its
// arguments; input that runs out ends the run.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/codec.h"
#include "engine/flac_codec.h"
#include "engine/njclient.h"
#include "engine/vorbis_codec.h"
#include "net/mpb.h"
#include "net/netmsg.h"
#include "tests/support/encode_util.h"
#include "tests/support/fake_connection.h"

namespace
{

using sorvane_test::FakeConnection;
using Bytes = std::vector<unsigned char>;

constexpr int kRate = 16000;
constexpr int kMaxOps = 400;
constexpr int kMaxAudioFrames = kRate * 4; // per input
const char* const kUsers[] = {"ann", "bob", "cy", "ann@1.2.3.x"};

struct Reader
{
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  unsigned u8()
  {
    if (!n) return 0;
    --n;
    return *p++;
  }
  unsigned u16() { return u8() | (u8() << 8); }
  Bytes take(size_t len)
  {
    if (len > n) len = n;
    Bytes b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

// Short real streams, so decoding goes past the headers.
Bytes encodeStream(I_NJEncoder* enc, int frames)
{
  std::vector<float> inter((size_t)frames * 2);
  for (int i = 0; i < frames; i++)
  {
    inter[(size_t)i * 2] = 0.3f * std::sin(0.05f * (float)i);
    inter[(size_t)i * 2 + 1] = 0.2f * std::sin(0.031f * (float)i);
  }
  return sorvane_test::EncodePlanar(enc, inter, 2, 1024);
}

const Bytes& flacStream()
{
  static const Bytes b = [] {
    FlacEncoder e(2, kRate);
    return encodeStream(&e, kRate / 2);
  }();
  return b;
}

const Bytes& vorbisStream()
{
  static const Bytes b = [] {
    VorbisEncoder e(44100, 2, 96, 7, nullptr);
    return encodeStream(&e, 44100 / 3);
  }();
  return b;
}

void put(FakeConnection* fake, Net_Message* m)
{
  if (!m) return;
  m->addRef();
  unsigned char hdr[NET_MESSAGE_HEADER_SIZE];
  m->makeMessageHeader(hdr);
  fake->inbox.insert(fake->inbox.end(), hdr, hdr + sizeof(hdr));
  const unsigned char* p = (const unsigned char*)m->get_data();
  if (p) fake->inbox.insert(fake->inbox.end(), p, p + m->get_size());
  m->releaseRef();
}

void putFrame(FakeConnection* fake, int type, const Bytes& payload)
{
  const unsigned int len = (unsigned int)payload.size();
  const unsigned char hdr[5] = {(unsigned char)type, (unsigned char)len, (unsigned char)(len >> 8),
                                (unsigned char)(len >> 16), (unsigned char)(len >> 24)};
  fake->inbox.insert(fake->inbox.end(), hdr, hdr + 5);
  fake->inbox.insert(fake->inbox.end(), payload.begin(), payload.end());
}

void chatCallback(void*, NJClient*, const char** parms, int nparms)
{
  for (int i = 0; i < nparms; i++)
    if (parms[i]) (void)strlen(parms[i]);
}

struct Harness
{
  std::unique_ptr<NJClient> c{new NJClient};
  FakeConnection* fake = nullptr; // owned by the engine's connection
  double now = 1000.0;
  int audioFrames = 0;
  float in[2][512] = {};
  float out[6][512] = {};

  // A connection that has logged in, as after an accepting auth reply.
  void attach()
  {
    c->Disconnect();
    fake = new FakeConnection;
    c->m_netcon = new Net_Connection(fake, [this] { return now; });
    c->m_status = 2;
    c->m_cached_status.store(0);
    c->updateBPMinfo(300, 2); // 0.4 s intervals
    c->m_room_config_received = 1;
  }

  void deferred()
  {
    c->drainArmRequests();
    c->refillSessionmodeBuffers();
    c->drainDeferredDelete();
    c->drainLocalChannelDeferredDelete();
    c->drainRemoteUserDeferredDelete();
  }

  void run(int passes)
  {
    for (int i = 0; i < passes; i++)
    {
      // As the session thread: Run until it reports no further work.
      for (int k = 0; k <= NJClient::kRunBusyBudget && c->Run() == 0; k++) {}
      deferred();
      if (c->m_status != 2) attach(); // the session ended: log in again
    }
  }

  void audio(int frames, unsigned seed, bool monitor)
  {
    if (audioFrames + frames > kMaxAudioFrames) return;
    audioFrames += frames;
    for (int ch = 0; ch < 2; ch++)
      for (int i = 0; i < frames; i++) in[ch][i] = (float)((int)((seed + (unsigned)i * 37u) & 255u) - 128) / 256.0f;
    float* ip[2] = {in[0], in[1]};
    float* op[6] = {out[0], out[1], out[2], out[3], out[4], out[5]};
    c->AudioProc(ip, 2, op, 6, frames, kRate, monitor);
    for (int ch = 0; ch < 6; ch++)
      for (int i = 0; i < frames; i++)
        if (!std::isfinite(out[ch][i])) __builtin_trap();
  }
};

void guidFrom(unsigned id, unsigned char* g)
{
  for (int i = 0; i < 16; i++) g[i] = (unsigned char)(id * 13 + (unsigned)i * 5 + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  Reader r{data, size};
  const unsigned mode = r.u8();

  Harness h;
  NJClient* c = h.c.get();
  c->SetMaxAudioBlockSize(512);
  c->m_chat_callback = chatCallback;
  c->m_auto_subscribe = (mode & 2) ? 0 : 1;
  c->m_routing_mode = (mode & 4) ? 2 : 0;
  c->m_output_count = 6;
  c->SetEncoderFormat(NJ_CODEC_FLAC);
  h.attach();
  if (mode & 1) c->SetLocalChannelInfo(0, "in", true, 0, true, 32, true, true);

  for (int ops = 0; ops < kMaxOps && !r.empty(); ops++)
  {
    switch (r.u8() % 12)
    {
      case 0: // a frame of any type with a payload from the input
      {
        static const int types[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xC0, 0xFD};
        const unsigned t = r.u8();
        const int type = t < 0xF0 ? types[t % 8] : (int)(t & 0x0F) + 0x06;
        putFrame(h.fake, type, r.take(r.u16() % 2048));
        break;
      }
      case 1: // raw bytes on the wire
        h.fake->inbox.insert(h.fake->inbox.end(), r.p, r.p + (r.n < 64 ? r.n : 64));
        r.take(r.u8() % 64);
        break;
      case 2: // user-info records
      {
        mpb_server_userinfo_change_notify ui;
        const int recs = 1 + (int)(r.u8() % 8);
        for (int i = 0; i < recs; i++)
        {
          const unsigned a = r.u8(), b = r.u8();
          ui.build_add_rec((a & 0x80) ? 0 : 1, (int)(b % 36), 0, 0, (int)((a >> 3) & 0x7), kUsers[a & 3],
                           (b & 0x40) ? "" : "ch");
        }
        put(h.fake, ui.build());
        break;
      }
      case 3: // tempo
      {
        mpb_server_config_change_notify cfg;
        cfg.beats_minute = (int)r.u16();
        cfg.beats_interval = (int)r.u16();
        put(h.fake, cfg.build());
        break;
      }
      case 4: // a real stream, possibly damaged, in pieces
      {
        const unsigned a = r.u8(), b = r.u8();
        const unsigned codecPick = a % 3;
        const Bytes& src = codecPick == 1 ? vorbisStream() : flacStream();
        mpb_server_download_interval_begin dib;
        guidFrom(b, dib.guid);
        dib.fourcc = codecPick == 0 ? NJ_CODEC_FLAC : codecPick == 1 ? NJ_CODEC_VORBIS : 0;
        dib.estsize = 0;
        dib.chidx = (int)((a >> 2) % 4);
        dib.username = kUsers[(a >> 4) & 3];
        put(h.fake, dib.build());
        Bytes stream = src;
        const unsigned flips = r.u8() % 4;
        for (unsigned i = 0; i < flips && !stream.empty(); i++) stream[r.u16() % stream.size()] ^= (unsigned char)r.u8();
        const size_t piece = 256 + (size_t)(r.u8() % 16) * 1024;
        const bool finish = (b & 1) == 0;
        const size_t upto = finish ? stream.size() : stream.size() / 2;
        for (size_t pos = 0; pos < upto; pos += piece)
        {
          mpb_server_download_interval_write w;
          memcpy(w.guid, dib.guid, 16);
          const size_t n = upto - pos < piece ? upto - pos : piece;
          w.flags = (finish && pos + n >= upto) ? 1 : 0;
          w.audio_data = stream.data() + pos;
          w.audio_data_len = (int)n;
          put(h.fake, w.build());
        }
        break;
      }
      case 5: // chat, session announcements among them
      {
        mpb_chat_message m;
        static const char* const first[] = {"MSG", "SESSION", "PRIVMSG", "TOPIC", "JOIN"};
        const unsigned a = r.u8();
        char num[8], span[24];
        snprintf(num, sizeof(num), "%u", r.u8() % 40);
        snprintf(span, sizeof(span), "%u.5 %u", r.u8(), r.u8());
        m.parms[0] = first[a % 5];
        m.parms[1] = kUsers[(a >> 3) & 3];
        m.parms[2] = num;
        m.parms[3] = (a & 0x20) ? "00112233445566778899aabbccddeeff" : "zz";
        m.parms[4] = (a & 0x40) ? span : nullptr;
        put(h.fake, m.build());
        break;
      }
      case 6: h.run(1 + (int)(r.u8() % 4)); break;
      case 7: h.audio(32 * (1 + (int)(r.u8() % 16)), r.u8(), false); break;
      case 8: // the listener changes a remote channel
      {
        const unsigned a = r.u8();
        c->SetUserChannelState((int)(a & 3), (int)((a >> 2) % 4), true, (a & 0x10) != 0, true, 0.5f, true, -0.5f,
                               true, (a & 0x20) != 0, true, (a & 0x40) != 0, (a & 0x80) != 0, 2);
        break;
      }
      case 9: // time goes by: keepalives, time-outs
        h.now += (double)(r.u8() % 16);
        break;
      case 10: // the send side backs up or drains
        h.fake->send_capacity = (r.u8() & 1) ? 0 : 65536;
        break;
      case 11: h.audio(64, r.u8(), true); break;
    }
  }
  h.fake->send_capacity = 65536;
  h.run(2);
  h.audio(256, 0, false);
  c->Disconnect();
  h.deferred();
  return 0;
}
