#pragma once

// Lossless intervals over libFLAC's stream encoder and decoder.

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <vector>

#include "engine/codec.h"

class FlacEncoder : public NJEncoderOutput
{
public:
  FlacEncoder(int nch, int srate);
  ~FlacEncoder() override;
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;

  void initEncoder();
  void Encode(float* in, int frames, int advance = 1, int spacing = 1) override;
  int isError() override { return m_err ? 1 : 0; }
  void reinit(int first = 0) override;

  static FLAC__StreamEncoderWriteStatus write_cb(const FLAC__StreamEncoder* enc, const FLAC__byte buffer[],
                                                 size_t bytes, uint32_t samples, uint32_t current_frame,
                                                 void* client_data);

private:
  FLAC__StreamEncoder* m_enc = nullptr;
  int m_nch;
  int m_srate;
  bool m_err = false;
  bool m_fed = false; // samples went into the current encoder
  std::vector<FLAC__int32> m_tmp;
};

// libFLAC pulls its input through read_cb. When the bytes it wants have not
// arrived yet, read_cb stops the decoder (never waits); DecodeWrote then
// rewinds to the end of the last complete frame, so a frame split across
// writes is decoded once its remaining bytes are there.
class FlacDecoder : public I_NJDecoder
{
public:
  FlacDecoder();
  ~FlacDecoder() override;
  FlacDecoder(const FlacDecoder&) = delete;
  FlacDecoder& operator=(const FlacDecoder&) = delete;

  void initDecoder();

  int GetSampleRate() override { return m_bad ? 0 : m_srate; }
  int GetNumChannels() override { return (m_bad || m_nch < 1) ? 1 : m_nch; }
  void* DecodeGetSrcBuffer(int bytes) override;
  void DecodeWrote(int bytes) override;
  void Reset() override;
  int Available() override { return m_samples.Available(); }
  float* Get() override { return m_samples.Get(); }
  void Skip(int values) override { m_samples.Skip(values); }
  int GenerateLappingSamples() override { return 0; }

  bool IsBad() const override { return m_bad; }
  int isError() const { return m_err ? 1 : 0; }

  static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder* dec, FLAC__byte buffer[], size_t* bytes,
                                               void* client_data);
  static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder* dec, FLAC__uint64* offset,
                                               void* client_data);
  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder* dec, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* client_data);
  static void metadata_cb(const FLAC__StreamDecoder* dec, const FLAC__StreamMetadata* metadata, void* client_data);
  static void error_cb(const FLAC__StreamDecoder* dec, FLAC__StreamDecoderErrorStatus status, void* client_data);

private:
  void MarkBad();
  void Rewind();
  void CompactInput();
  bool MetadataWithinLimit();
  int Unread() const { return m_in.GetSize() - m_in_pos; }

  FLAC__StreamDecoder* m_dec = nullptr;
  WDL_HeapBuf m_in{4096};
  int m_in_pos = 0;           // next byte handed to libFLAC
  int m_committed = 0;        // bytes before this are fully decoded (or skipped)
  unsigned long long m_in_base = 0; // stream offset of m_in[0]
  NJSampleBuffer m_samples;
  int m_srate = 0;
  int m_nch = 0;
  bool m_err = false;      // the decoder cannot go on
  bool m_err_seen = false; // libFLAC reported damaged data
  bool m_bad = false;
  bool m_counted = false;
  bool m_frame_written = false;
  int m_src_pending = 0; // bytes handed out by DecodeGetSrcBuffer, not yet confirmed
  bool m_checked_magic = false;
  bool m_meta_done = false; // past the metadata blocks
  bool m_meta_scanned = false;        // saw the header of the last metadata block
  unsigned long long m_meta_next = 4; // stream offset of the next metadata block header
  bool m_starved = false;   // read_cb ran out of input during this decode call
  int m_last_frame_bytes = 0;
  int m_retry_unread = 0;   // after running dry: wait for this much unread input
  int m_since_starve = 0;   // bytes written since running dry
};
