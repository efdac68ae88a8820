// Encode and decode speed of the codec wrappers beside the bare libraries
// doing the same work, at 48 kHz stereo. The single benchmarks report "rtf",
// the real-time factor (seconds of audio per second of work); the pair
// benchmarks run wrapper and bare library alternately and report both
// factors and their cost ratio, which the summary at the end repeats.

#include <benchmark/benchmark.h>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/codec.h"
#include "engine/flac_codec.h"
#include "engine/vorbis_codec.h"
#include "bench_main.h"

namespace
{

// All workloads share one clip, made once and cached: Signal gives interleaved samples,
// PlanarBlocks cuts them into encoder calls, and VorbisData and FlacData hold the encoded streams
// that the decode workloads read. A workload handles the whole clip in one call and returns a
// Work. BM_Single times one workload, while BM_Pair alternates two and stores a ratio counter.
// RatioReporter collects those ratios and any failed run, and main turns a failure into the exit
// code.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Every rtf figure is derived from this length, so a run that takes 0.02 s scores 4 / 0.02 = 200.
constexpr int kSeconds = 4;
constexpr int kFrames = kRate * kSeconds;
constexpr int kBlock = 512; // frames per encoder call, as the audio path delivers them
// The plug-in's channel runs at 256 kbps; a stereo encoder gets a third more.
constexpr int kVorbisKbps = 256 + 256 / 3;

using Bytes = std::vector<unsigned char>;

// Planar blocks of a busy signal (chords plus a little noise), so neither
// codec has it too easy.
const std::vector<float>& Signal()
{
  static std::vector<float> s = [] {
    std::vector<float> v((size_t)kFrames * kChannels);
    // The fixed seed repeats the same noise on every run, which keeps encoded sizes comparable
    // between runs.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (int i = 0; i < kFrames; i++)
      for (int c = 0; c < kChannels; c++)
      {
        const double t = (double)i / kRate;
        // Adding c puts the left channel at 220 Hz and the right at 221 Hz, so the two channels
        // are never plain copies of each other. The amplitudes add up to at most 0.2 + 0.15 + 0.1
        // + 0.02 = 0.47, well below full scale.
        double x = 0.2 * std::sin(2 * M_PI * (220.0 + c) * t) + 0.15 * std::sin(2 * M_PI * 277.2 * t) +
                   0.1 * std::sin(2 * M_PI * 329.6 * t * (1.0 + 0.001 * std::sin(t)));
        v[(size_t)i * kChannels + c] = (float)x + noise(rng);
      }
    return v;
  }();
  return s;
}

// One planar block (left frames, then right frames) per encoder call.
const std::vector<std::vector<float>>& PlanarBlocks()
{
  static std::vector<std::vector<float>> blocks = [] {
    std::vector<std::vector<float>> b;
    const std::vector<float>& s = Signal();
    for (int pos = 0; pos < kFrames; pos += kBlock)
    {
      // A last block may be shorter than kBlock. With the present constants 192000 / 512 is
      // exactly 375, so all blocks are full.
      const int n = std::min(kBlock, kFrames - pos);
      std::vector<float> p((size_t)n * kChannels);
      // The channel stride is the block's own length n, not kBlock, so a short block stays tightly
      // packed. With n = 512, frame 3 of the right channel lands at index 512 + 3 = 515.
      for (int i = 0; i < n; i++)
        for (int c = 0; c < kChannels; c++) p[(size_t)c * n + i] = s[(size_t)(pos + i) * kChannels + c];
      b.push_back(std::move(p));
    }
    return b;
  }();
  return blocks;
}

// Empties the encoder's output queue and returns the number of bytes removed. With a null out the
// bytes are counted but never copied, which is how the timed wrapper encodes use it.
size_t TakeAll(I_NJEncoder* enc, Bytes* out)
{
  size_t n = 0;
  while (enc->Available() > 0)
  {
    // The size is read again on each pass and the same value goes to Advance, so exactly the bytes
    // counted and copied are dropped.
    const int a = enc->Available();
    if (out)
    {
      const unsigned char* p = static_cast<const unsigned char*>(enc->Get());
      out->insert(out->end(), p, p + a);
    }
    n += (size_t)a;
    enc->Advance(a);
  }
  enc->Compact();
  return n;
}

// The whole clip through a wrapper encoder, block by block, then its end;
// returns the encoded bytes, also kept in out when given.
template <class Encoder>
size_t EncodeClip(Encoder& enc, Bytes* out)
{
  // Picks up any output the encoder holds before its first block, so that it counts towards the
  // total as well.
  size_t bytes = TakeAll(&enc, out);
  for (const auto& b : PlanarBlocks())
  {
    const int n = (int)b.size() / kChannels;
    // The last two arguments describe the planar layout: neighbouring samples are 1 apart and the
    // channels n apart. The const_cast hands out cached blocks that later runs reuse, so an
    // encoder must not write to them.
    enc.Encode(const_cast<float*>(b.data()), n, 1, n);
    bytes += TakeAll(&enc, out);
  }
  // The null call ends the stream, and what it releases is collected only by the TakeAll in the
  // return below.
  enc.Encode(nullptr, 0);
  return bytes + TakeAll(&enc, out);
}

// What one run of a workload handled: encoded bytes, and decoded frames.
struct Work
{
  // Stays 0 for nothing but a workload that handled no data; encoders fill this and leave frames
  // at 0, so the frame comparison in BM_Pair holds trivially for them.
  size_t bytes = 0;
  size_t frames = 0;
};

// A wrapper decoder fed the stream in pieces, taking what it has after each;
// then, as the mixer does once the input is all in, asked on while it still
// yields (it decodes on demand, so the last page's packets are still there).
// Returns the frames it yielded.
template <class Decoder>
size_t DecodeInPieces(Decoder& dec, const Bytes& data, int piece)
{
  size_t values = 0;
  // Available counts single float values across all channels, not frames, hence the division at
  // the end of the function. DoNotOptimize keeps the fetched pointer in use although the samples
  // are never read.
  auto take = [&] {
    const int a = dec.Available();
    benchmark::DoNotOptimize(dec.Get());
    dec.Skip(a);
    values += (size_t)a;
    return a;
  };
  for (size_t pos = 0; pos < data.size();)
  {
    // The last piece is cut to what remains: 10000 bytes in pieces of 4096 go in as 4096, 4096 and
    // 1808.
    const int n = (int)std::min<size_t>((size_t)piece, data.size() - pos);
    memcpy(dec.DecodeGetSrcBuffer(n), data.data() + pos, (size_t)n);
    dec.DecodeWrote(n);
    pos += (size_t)n;
    take();
  }
  // Reporting 0 bytes written makes the decoder go on with input it already holds. The loop ends
  // when no buffer is given or a pass yields nothing; without that second test it could spin
  // forever.
  while (dec.DecodeGetSrcBuffer(1))
  {
    dec.DecodeWrote(0);
    if (take() <= 0) break;
  }
  // The channel count is asked for only now, after the stream's headers have gone through the
  // decoder. For stereo, 384000 values make 192000 frames.
  return values / (size_t)dec.GetNumChannels();
}

// Encoded on the first call and then kept, so the wrapper and the bare decoder get identical
// bytes.
const Bytes& VorbisData()
{
  static Bytes d = [] {
    VorbisEncoder e(kRate, kChannels, kVorbisKbps, 1, nullptr);
    Bytes out;
    EncodeClip(e, &out);
    return out;
  }();
  return d;
}

const Bytes& FlacData()
{
  static Bytes d = [] {
    // FlacEncoder takes channels before rate, the reverse of VorbisEncoder. Both are plain
    // numbers, so swapping them would still compile.
    FlacEncoder e(kChannels, kRate);
    Bytes out;
    EncodeClip(e, &out);
    return out;
  }();
  return d;
}

void SetRtf(benchmark::State& state, size_t bytes)
{
  // This counter kind multiplies the value by the iteration count and divides by the elapsed time:
  // 10 iterations in 0.2 s give 4 * 10 / 0.2 = 200.
  state.counters["rtf"] = benchmark::Counter((double)kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = (double)bytes;
}

// ---------------------------------------------------------------- the workloads
// Each runs the whole clip once and returns what it handled.

Work VorbisEncodeWrapper(int)
{
  // A new encoder for each run keeps setup and stream headers inside the timed work, as on the
  // bare side.
  VorbisEncoder enc(kRate, kChannels, kVorbisKbps, 1, nullptr);
  return {EncodeClip(enc, nullptr), 0};
}

Work VorbisEncodeBare(int)
{
  // Static so that its capacity survives between runs; each run leaves it empty.
  static Bytes out;
  // The quality comes from the wrapper's own mapping, so both sides encode at the same setting.
  // Integer division makes the bitrate 256 + 85 = 341 kbps.
  const float q = VorbisEncoder::QualityForBitrate(kVorbisKbps, kChannels, nullptr);
  vorbis_info vi;
  vorbis_comment vc;
  vorbis_dsp_state vd;
  vorbis_block vb;
  ogg_stream_state os;
  ogg_page og;
  ogg_packet op;
  vorbis_info_init(&vi);
  vorbis_encode_init_vbr(&vi, kChannels, kRate, q);
  vorbis_comment_init(&vc);
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_init(&os, 1);
  size_t bytes = 0;
  auto emit = [&](const ogg_page& pg) {
    out.insert(out.end(), pg.header, pg.header + pg.header_len);
    out.insert(out.end(), pg.body, pg.body + pg.body_len);
  };
  ogg_packet h, hc, hcode;
  // A Vorbis stream must begin with these three packets in this order. The flush that follows
  // forces them out at once, so audio packets start on a fresh page.
  vorbis_analysis_headerout(&vd, &vc, &h, &hc, &hcode);
  ogg_stream_packetin(&os, &h);
  ogg_stream_packetin(&os, &hc);
  ogg_stream_packetin(&os, &hcode);
  while (ogg_stream_flush(&os, &og)) emit(og);
  // Encodes every block that the samples so far complete, then counts and drops the output. The
  // header bytes emitted earlier are still in out, so the first call counts them too.
  auto run = [&] {
    while (vorbis_analysis_blockout(&vd, &vb) == 1)
    {
      // No packet is passed here because the bitrate calls below take the block and hand out the
      // finished packets.
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      while (vorbis_bitrate_flushpacket(&vd, &op) == 1)
      {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &og)) emit(og);
      }
    }
    bytes += out.size();
    out.clear();
  };
  for (const auto& b : PlanarBlocks())
  {
    const int n = (int)b.size() / kChannels;
    float** buf = vorbis_analysis_buffer(&vd, n);
    for (int c = 0; c < kChannels; c++) memcpy(buf[c], b.data() + (size_t)c * n, sizeof(float) * (size_t)n);
    vorbis_analysis_wrote(&vd, n);
    run();
  }
  // Writing 0 samples marks the end of the stream. The run after it encodes the remaining samples
  // and lets the last, partly filled page out.
  vorbis_analysis_wrote(&vd, 0);
  run();
  // Teardown goes roughly in reverse of setup; vi is cleared last because the analysis state
  // refers to it.
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return {bytes, 0};
}

Work VorbisDecodeWrapper(int piece)
{
  const Bytes& data = VorbisData();
  VorbisDecoder dec;
  const size_t frames = DecodeInPieces(dec, data, piece);
  return {data.size(), frames};
}

Work VorbisDecodeBare(int piece)
{
  static std::vector<float> samples;
  const Bytes& data = VorbisData();
  ogg_sync_state oy;
  ogg_stream_state os;
  ogg_page og;
  ogg_packet op;
  vorbis_info vi;
  vorbis_comment vc;
  vorbis_dsp_state vd;
  vorbis_block vb;
  ogg_sync_init(&oy);
  // These flags record how far setup got, so the cleanup at the end clears only what was
  // initialised.
  bool started = false, synth = false;
  int packets = 0;
  size_t decoded = 0;
  for (size_t pos = 0; pos < data.size();)
  {
    const int n = (int)std::min<size_t>((size_t)piece, data.size() - pos);
    memcpy(ogg_sync_buffer(&oy, n), data.data() + pos, (size_t)n);
    ogg_sync_wrote(&oy, n);
    pos += (size_t)n;
    // All complete pages, packets and samples are drained after each piece, so no extra pass is
    // needed once the input ends.
    while (ogg_sync_pageout(&oy, &og) == 1)
    {
      if (!started)
      {
        // The stream state must carry the serial number of the page, or ogg_stream_pagein would
        // reject it.
        ogg_stream_init(&os, ogg_page_serialno(&og));
        vorbis_info_init(&vi);
        vorbis_comment_init(&vc);
        started = true;
      }
      ogg_stream_pagein(&os, &og);
      while (ogg_stream_packetout(&os, &op) == 1)
      {
        // The first three packets are headers that fill vi and vc. Synthesis can be set up only
        // after the third, since it needs the finished vi.
        if (packets < 3)
        {
          vorbis_synthesis_headerin(&vi, &vc, &op);
          if (++packets == 3)
          {
            vorbis_synthesis_init(&vd, &vi);
            vorbis_block_init(&vd, &vb);
            synth = true;
          }
          continue;
        }
        if (vorbis_synthesis(&vb, &op) == 0) vorbis_synthesis_blockin(&vd, &vb);
        float** pcm;
        int frames;
        // Each packet can make samples ready; vorbis_synthesis_read must release them, or the same
        // frames would be returned again.
        while ((frames = vorbis_synthesis_pcmout(&vd, &pcm)) > 0)
        {
          const size_t old = samples.size();
          samples.resize(old + (size_t)frames * vi.channels);
          float* o = samples.data() + old;
          for (int i = 0; i < frames; i++)
            for (int c = 0; c < vi.channels; c++) *o++ = pcm[c][i];
          vorbis_synthesis_read(&vd, frames);
          decoded += (size_t)frames;
        }
      }
    }
    // The output is dropped after each piece, as the wrapper side does with Skip, while the vector
    // keeps its capacity.
    benchmark::DoNotOptimize(samples.data());
    samples.clear();
  }
  if (synth)
  {
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
  }
  if (started)
  {
    ogg_stream_clear(&os);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
  }
  ogg_sync_clear(&oy);
  return {data.size(), decoded};
}

Work FlacEncodeWrapper(int)
{
  FlacEncoder enc(kChannels, kRate);
  return {EncodeClip(enc, nullptr), 0};
}

FLAC__StreamEncoderWriteStatus BareFlacWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                             uint32_t, uint32_t, void* client)
{
  Bytes* out = static_cast<Bytes*>(client);
  out->insert(out->end(), buffer, buffer + bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

Work FlacEncodeBare(int)
{
  static Bytes out;
  // Sized for a full kBlock, which no block from PlanarBlocks exceeds.
  static std::vector<FLAC__int32> ints((size_t)kBlock * kChannels);
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, kChannels);
  FLAC__stream_encoder_set_bits_per_sample(enc, 16);
  FLAC__stream_encoder_set_sample_rate(enc, kRate);
  FLAC__stream_encoder_set_compression_level(enc, 5);
  // One FLAC frame spans two calls of 512 frames, so a call that yields no bytes is normal.
  FLAC__stream_encoder_set_blocksize(enc, 1024);
  // The null callbacks include seek and tell, so the encoder never returns to bytes already
  // written and out can be emptied after each block.
  FLAC__stream_encoder_init_stream(enc, BareFlacWrite, nullptr, nullptr, nullptr, &out);
  // The stream header is written during init and has to be counted before out is cleared.
  size_t bytes = out.size();
  out.clear();
  for (const auto& b : PlanarBlocks())
  {
    const int n = (int)b.size() / kChannels;
    FLAC__int32* o = ints.data();
    for (int i = 0; i < n; i++)
      for (int c = 0; c < kChannels; c++)
      {
        float v = b[(size_t)c * n + i];
        // Clamping comes before scaling so the result fits 16 bits: 1.5 becomes 32767, where it
        // would otherwise give about 49150.
        v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
        *o++ = (FLAC__int32)lrintf(v * 32767.0f);
      }
    FLAC__stream_encoder_process_interleaved(enc, ints.data(), (uint32_t)n);
    bytes += out.size();
    out.clear();
  }
  // Finishing writes the last partial frame through the callback, so bytes are added only
  // afterwards. Here 192000 / 1024 = 187.5, which leaves 512 frames for it.
  FLAC__stream_encoder_finish(enc);
  FLAC__stream_encoder_delete(enc);
  bytes += out.size();
  out.clear();
  return {bytes, 0};
}

Work FlacDecodeWrapper(int piece)
{
  const Bytes& data = FlacData();
  FlacDecoder dec;
  const size_t frames = DecodeInPieces(dec, data, piece);
  return {data.size(), frames};
}

// State passed to the libFLAC callbacks: a borrowed stream with a read position, a scratch buffer
// overwritten by each frame, and the running count of decoded frames.
struct BareFlacIn
{
  const Bytes* data;
  size_t pos;
  std::vector<float> samples;
  size_t frames;
};

FLAC__StreamDecoderReadStatus BareFlacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                           void* client)
{
  BareFlacIn* in = static_cast<BareFlacIn*>(client);
  const size_t left = in->data->size() - in->pos;
  if (left == 0)
  {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  // On entry bytes holds the room in buffer, on return the number of bytes supplied.
  const size_t n = std::min(*bytes, left);
  memcpy(buffer, in->data->data() + in->pos, n);
  in->pos += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus BareFlacFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[], void* client)
{
  BareFlacIn* in = static_cast<BareFlacIn*>(client);
  const int ch = (int)frame->header.channels, bs = (int)frame->header.blocksize;
  // The inverse of the factor used when encoding, so 32767 returns to about 1.0.
  const float scale = 1.0f / 32767.0f;
  in->samples.resize((size_t)bs * ch);
  in->frames += (size_t)bs;
  float* o = in->samples.data();
  for (int i = 0; i < bs; i++)
    for (int c = 0; c < ch; c++) *o++ = (float)buffer[c][i] * scale;
  benchmark::DoNotOptimize(in->samples.data());
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void BareFlacMeta(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}
// libFLAC refuses to initialise a stream decoder without an error callback, so an empty one is
// supplied.
void BareFlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

// The bare decoder reads straight from the whole stream in memory.
Work FlacDecodeBare(int)
{
  static BareFlacIn in{&FlacData(), 0, {}, 0};
  // The struct outlives the call, so both fields must be reset; otherwise a second run would meet
  // the end of the stream at once and report the old frame count.
  in.pos = 0;
  in.frames = 0;
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  FLAC__stream_decoder_init_stream(dec, BareFlacRead, nullptr, nullptr, nullptr, nullptr, BareFlacFrame,
                                   BareFlacMeta, BareFlacError, &in);
  FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_finish(dec);
  FLAC__stream_decoder_delete(dec);
  return {FlacData().size(), in.frames};
}

// ---------------------------------------------------------------- benchmarks

using Workload = Work (*)(int);

// One workload per benchmark: its time and real-time factor.
void BM_Single(benchmark::State& state, Workload fn)
{
  Work work;
  // The argument is the piece size for the decoders that take one; other workloads ignore it.
  for (auto _ : state) work = fn((int)state.range(0));
  SetRtf(state, work.bytes);
}

// Wrapper and bare library in the same loop, alternating, so both see the
// same machine; the fastest run of each stands for it (the least disturbed).
// Both must have decoded the same frames, or the ratio compares unlike work.
void BM_Pair(benchmark::State& state, Workload wrapper, Workload bare)
{
  using clock = std::chrono::steady_clock;
  double best_w = 1e30, best_b = 1e30;
  size_t frames_w = 0, frames_b = 0;
  int i = 0;
  for (auto _ : state)
  {
    const int arg = (int)state.range(0);
    for (int k = 0; k < 2; k++)
    {
      // Swaps the order on each iteration: wrapper then bare when i is 0, bare then wrapper when i
      // is 1. Neither side thus always runs on caches the other has just left.
      const bool w = ((i + k) & 1) == 0;
      const auto t0 = clock::now();
      const Work work = w ? wrapper(arg) : bare(arg);
      const double s = std::chrono::duration<double>(clock::now() - t0).count();
      benchmark::DoNotOptimize(work);
      if (w)
      {
        best_w = std::min(best_w, s);
        frames_w = work.frames;
      }
      else
      {
        best_b = std::min(best_b, s);
        frames_b = work.frames;
      }
    }
    i++;
  }
  if (frames_w != frames_b)
  {
    const std::string msg = "wrapper decoded " + std::to_string(frames_w) + " frames, bare library " +
                            std::to_string(frames_b);
    // The error set here reaches RatioReporter through error_occurred and makes the program exit
    // with 1. Returning early leaves the run without a ratio.
    state.SkipWithError(msg.c_str());
    return;
  }
  state.counters["rtf_wrapper"] = kSeconds / best_w;
  state.counters["rtf_bare"] = kSeconds / best_b;
  // Above 1 the wrapper is slower: 0.022 s against 0.020 s gives 1.1.
  state.counters["ratio"] = best_w / best_b;
  state.counters["frames"] = (double)frames_w;
}

} // namespace

// Encoders ignore their argument, but BM_Single reads range(0), so one has to be registered.
BENCHMARK_CAPTURE(BM_Single, VorbisEncode_Wrapper, VorbisEncodeWrapper)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, VorbisEncode_Bare, VorbisEncodeBare)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, VorbisDecode_Wrapper, VorbisDecodeWrapper)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, VorbisDecode_Bare, VorbisDecodeBare)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, FlacEncode_Wrapper, FlacEncodeWrapper)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, FlacEncode_Bare, FlacEncodeBare)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, FlacDecode_Wrapper, FlacDecodeWrapper)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Single, FlacDecode_Bare, FlacDecodeBare)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Pair, VorbisEncode, VorbisEncodeWrapper, VorbisEncodeBare)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pair, VorbisDecode, VorbisDecodeWrapper, VorbisDecodeBare)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pair, FlacEncode, FlacEncodeWrapper, FlacEncodeBare)->Arg(0)->Unit(benchmark::kMillisecond);
// The sizes change only the wrapper's feeding; the bare side does the same work for all three.
BENCHMARK_CAPTURE(BM_Pair, FlacDecode, FlacDecodeWrapper, FlacDecodeBare)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

namespace
{
// Prints the usual table, then the wrapper / bare ratio of every pair.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
    {
      // Skips aggregates such as mean and median, so with repetitions each one is listed on its
      // own line.
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.error_occurred)
      {
        m_failed.emplace_back(r.run_name.str(), r.error_message);
        continue;
      }
      // BM_Single runs carry no ratio counter and are passed over here.
      auto it = r.counters.find("ratio");
      if (it != r.counters.end()) m_ratios.emplace_back(r.run_name.str(), it->second.value);
    }
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    std::printf("\nwrapper time / bare library time, fastest of each (1.00 = same cost):\n");
    for (const auto& kv : m_ratios) std::printf("  %-36s %.3f\n", kv.first.c_str(), kv.second);
    for (const auto& kv : m_failed) std::printf("  %-36s FAILED: %s\n", kv.first.c_str(), kv.second.c_str());
  }

  bool Failed() const { return !m_failed.empty(); }

private:
  std::vector<std::pair<std::string, double>> m_ratios;
  std::vector<std::pair<std::string, std::string>> m_failed;
};
} // namespace

int main(int argc, char** argv)
{
  RatioReporter reporter;
  const int status = bench::runBenchmarks(argc, argv, &reporter);
  // The reporter is asked after the run, so a frame mismatch fails the program even when the
  // benchmark run itself returned 0.
  return status != 0 || reporter.Failed() ? 1 : 0;
}
