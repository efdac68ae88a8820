#pragma once

// The two codec interfaces the engine works with. An encoder turns float
// samples into encoded bytes that the upload takes in pieces; a decoder is fed
// encoded bytes as they arrive and yields interleaved float samples.

#include <atomic>
#include <cstdint>

#include "net/heapbuf.h"

// Codec identifiers are FourCCs with the first character in the lowest byte.
constexpr unsigned int NJ_MakeFourCC(char a, char b, char c, char d)
{
  return (unsigned int)(unsigned char)a | ((unsigned int)(unsigned char)b << 8) |
         ((unsigned int)(unsigned char)c << 16) | ((unsigned int)(unsigned char)d << 24);
}
constexpr unsigned int NJ_CODEC_VORBIS = NJ_MakeFourCC('O', 'G', 'G', 'v'); // 0x7647474F
constexpr unsigned int NJ_CODEC_FLAC = NJ_MakeFourCC('F', 'L', 'A', 'C');   // 0x43414C46
constexpr unsigned int NJ_CODEC_OGGV = NJ_CODEC_VORBIS;

// Stream formats the mixer can play. A peer's stream that announces anything
// else is refused as a bad stream and stays silent.
constexpr int NJ_MIN_STREAM_RATE = 4000;
constexpr int NJ_MAX_STREAM_RATE = 192000;
constexpr int NJ_MAX_STREAM_CHANNELS = 2;

inline bool NJ_StreamFormatOk(long rate, long channels)
{
  return rate >= NJ_MIN_STREAM_RATE && rate <= NJ_MAX_STREAM_RATE && channels >= 1 &&
         channels <= NJ_MAX_STREAM_CHANNELS;
}

// Process-wide count of streams refused as unplayable (bad format, corrupt
// or foreign data). Each stream is counted once.
unsigned long long NJ_GetBadStreamCount();
void NJ_CountBadStream();

class I_NJEncoder
{
public:
  virtual ~I_NJEncoder() {}
  // frames frames; frame i, channel c is in[i * advance + c * spacing].
  // frames 0 ends the stream.
  virtual void Encode(float* in, int frames, int advance = 1, int spacing = 1) = 0;
  virtual int isError() = 0;
  virtual int Available() = 0;
  virtual const void* Get() = 0;
  virtual void Advance(int bytes) = 0;
  virtual void Compact() = 0;
  // Starts a new stream; first = 1 only writes the headers of a fresh encoder.
  virtual void reinit(int first = 0) = 0;
};

class I_NJDecoder
{
public:
  virtual ~I_NJDecoder() {}
  virtual int GetSampleRate() = 0;  // 0 until the stream has told it
  virtual int GetNumChannels() = 0; // at least 1
  virtual void* DecodeGetSrcBuffer(int bytes) = 0;
  virtual void DecodeWrote(int bytes) = 0;
  virtual void Reset() = 0;
  virtual int Available() = 0; // decoded float values waiting (all channels)
  virtual float* Get() = 0;
  virtual void Skip(int values) = 0;
  virtual int GenerateLappingSamples() = 0;
  // The stream was refused (bad format or data); it takes no more input.
  virtual bool IsBad() const { return false; }
};

// Encoded output both encoders share: a buffer plus the read position.
class NJEncoderOutput : public I_NJEncoder
{
public:
  int Available() override { return m_out.GetSize() - m_outpos; }
  const void* Get() override
  {
    const int sz = m_out.GetSize();
    return (m_outpos >= 0 && m_outpos < sz) ? (const char*)m_out.Get() + m_outpos : nullptr;
  }
  void Advance(int bytes) override;
  void Compact() override;

protected:
  // Appends encoded bytes; restarts the buffer first when all was read.
  void AppendOutput(const void* data, int len);
  void DiscardOutput()
  {
    m_out.Resize(0, false);
    m_outpos = 0;
  }

  WDL_HeapBuf m_out{4096};
  int m_outpos = 0;
};

// Decoded samples waiting for the mixer, interleaved by channel.
class NJSampleBuffer
{
public:
  NJSampleBuffer() : m_buf(4096) {}
  void Reserve(int bytes);
  int Available() const { return (m_buf.GetSize() - m_pos) / (int)sizeof(float); }
  float* Get() const
  {
    const int sz = m_buf.GetSize();
    return (m_pos >= 0 && m_pos < sz) ? (float*)((char*)m_buf.Get() + m_pos) : nullptr;
  }
  void Skip(int values);
  // Room for values more samples at the end (null when it cannot grow).
  float* Append(int values);
  void Clear()
  {
    m_buf.Resize(0, false);
    m_pos = 0;
  }

private:
  WDL_HeapBuf m_buf;
  int m_pos = 0; // bytes
};
