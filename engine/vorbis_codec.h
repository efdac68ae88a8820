#pragma once

// Ogg Vorbis intervals over libvorbis/libvorbisenc and libogg.

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include "engine/codec.h"

class VorbisEncoder : public NJEncoderOutput
{
public:
  // kbps is turned into a VBR quality (see QualityForBitrate); the serial
  // numbers the Ogg streams; encoderTag (may be null) goes into the comments.
  VorbisEncoder(int srate, int nch, int kbps, int serial, const char* encoderTag = nullptr);
  ~VorbisEncoder() override;
  VorbisEncoder(const VorbisEncoder&) = delete;
  VorbisEncoder& operator=(const VorbisEncoder&) = delete;

  void Encode(float* in, int frames, int advance = 1, int spacing = 1) override;
  int isError() override { return m_err; }
  void reinit(int first = 0) override;

  // The bitrate rule: stereo counts 5/8 of the bitrate, 32 kbps and below run
  // at half the sample rate with the bitrate doubled.
  static float QualityForBitrate(int kbps, int nch, bool* halfrate);

  bool IsHalfRate() const { return m_halfrate; }
  int GetSerial() const { return m_serial; }

private:
  void WriteHeaders();
  void DrainPages(bool flush);

  int m_nch = 1;
  int m_err = 0;
  bool m_halfrate = false;
  bool m_analysis_ready = false;
  int m_serial = 0;
  bool m_eos = false;

  ogg_stream_state m_os{};
  vorbis_info m_vi{};
  vorbis_comment m_vc{};
  vorbis_dsp_state m_vd{};
  vorbis_block m_vb{};
};

class VorbisDecoder : public I_NJDecoder
{
public:
  VorbisDecoder();
  ~VorbisDecoder() override;
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  int GetSampleRate() override;
  int GetNumChannels() override;
  void* DecodeGetSrcBuffer(int bytes) override;
  // Decodes at least the next packet that yields samples and on about as far
  // as the input written carries; the rest waits in the Ogg stream. A reader
  // still short of samples asks again, also with 0 bytes.
  void DecodeWrote(int bytes) override;
  void Reset() override;
  int Available() override { return m_samples.Available(); }
  float* Get() override { return m_samples.Get(); }
  void Skip(int values) override { m_samples.Skip(values); }
  int GenerateLappingSamples() override;

  // The stream was refused (bad format or headers); it yields nothing more.
  bool IsBad() const override { return m_bad; }

private:
  void TearDownStream();
  void StartStream(int serial);
  int HandlePacket(ogg_packet* op);
  bool TakePage();
  void DecodePackets(int want);
  void MarkBad();
  void CountDamage();

  NJSampleBuffer m_samples;
  ogg_sync_state m_oy{};
  ogg_stream_state m_os{};
  ogg_page m_og{};
  ogg_packet m_op{};
  vorbis_info m_vi{};
  vorbis_comment m_vc{};
  vorbis_dsp_state m_vd{};
  vorbis_block m_vb{};

  bool m_stream_started = false;
  bool m_synth_started = false;
  int m_packets = 0; // packets taken; the first three are headers
  bool m_bad = false;
  bool m_counted = false;
  // The stream's first bytes, which must start an Ogg page.
  unsigned char m_head[4] = {};
  int m_head_len = 0;
  char* m_last_src = nullptr;
  int m_credit = 0;    // input bytes written and not yet decoded
  bool m_held = false; // m_op holds the next packet, taken but not decoded
};
