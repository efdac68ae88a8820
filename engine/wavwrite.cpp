/*
 * Turns planar float audio into a 16-bit or 24-bit PCM WAV file. Open reserves room for the
 * header, WriteFloatsNI adds little-endian samples behind it, and Finish writes the real header
 * once the length is known. A new file therefore has only zeros for a header until Finish runs,
 * which the destructor also ensures.
 */
#include "engine/wavwrite.h"

#include "engine/workdir.h"

#include <cmath>
#include <cstring>

namespace
{
constexpr int kHeaderBytes = 44;

void put32(unsigned char* p, unsigned int v)
{
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
  p[2] = (unsigned char)((v >> 16) & 0xff);
  p[3] = (unsigned char)((v >> 24) & 0xff);
}

void put16(unsigned char* p, unsigned int v)
{
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
}

// Rounds to the nearest step, then clamps: at 16 bits 0.5 becomes 16384, while 1.0 scales to 32768
// and is held at 32767.
int quantise(float x, double scale, int lo, int hi)
{
  double v = std::floor((double)x * scale + 0.5);
  if (!(v >= lo)) v = lo; // also catches NaN
  if (v > hi) v = hi;
  return (int)v;
}
} // namespace

WaveWriter::~WaveWriter()
{
  Finish();
}

int WaveWriter::Open(const char* path, int bits, int channels, int srate, int append)
{
  // Must come before the fields change, because the header of a file still open is built from
  // them.
  Finish();
  m_fn.Set(path);
  m_bits = bits;
  m_nch = channels < 2 ? 1 : 2;
  m_srate = srate;
  if (!path || !*path) return 0;

  if (append)
  {
    // Append mode would force every write to the end, so Finish could not rewrite the header at
    // the start.
    m_fp = WorkDir_OpenFile(path, "r+b");
    if (m_fp)
    {
      fseek(m_fp, 0, SEEK_END);
      long len = ftell(m_fp);
      // Pads a shorter file so that the header written later cannot cover new samples.
      while (len >= 0 && len < kHeaderBytes)
      {
        fputc(0, m_fp);
        len++;
      }
    }
  }
  if (!m_fp)
  {
    m_fp = WorkDir_OpenFile(path, "wb");
    if (m_fp)
    {
      unsigned char zeros[kHeaderBytes] = {};
      fwrite(zeros, 1, sizeof(zeros), m_fp);
    }
  }
  return m_fp ? 1 : 0;
}

void WaveWriter::WriteFloatsNI(float** samples, int offset, int frames, int srcch)
{
  if (!m_fp || !samples || !samples[0] || frames <= 0 || offset < 0) return;
  if (m_bits != 16 && m_bits != 24) return;
  const int src = srcch > 0 ? srcch : m_nch;
  const float* a = samples[0] + offset;
  // A mono source going into a stereo file supplies both sides from its first channel.
  const float* b = (m_nch == 2 && src > 1 && samples[1]) ? samples[1] + offset : a;

  unsigned char buf[4096];
  int used = 0;
  for (int i = 0; i < frames; i++)
  {
    for (int c = 0; c < m_nch; c++)
    {
      const float x = c == 0 ? a[i] : b[i];
      if (m_bits == 16)
      {
        const int v = quantise(x, 32768.0, -32768, 32767);
        buf[used++] = (unsigned char)(v & 0xff);
        buf[used++] = (unsigned char)((v >> 8) & 0xff);
      }
      else
      {
        const int v = quantise(x, 8388608.0, -8388608, 8388607);
        buf[used++] = (unsigned char)(v & 0xff);
        buf[used++] = (unsigned char)((v >> 8) & 0xff);
        buf[used++] = (unsigned char)((v >> 16) & 0xff);
      }
    }
    // Flushes unless another whole frame fits; the largest is 6 bytes, stereo at 24 bits.
    if (used > (int)sizeof(buf) - 2 * 3)
    {
      fwrite(buf, 1, (size_t)used, m_fp);
      used = 0;
    }
  }
  if (used) fwrite(buf, 1, (size_t)used, m_fp);
}

void WaveWriter::Finish()
{
  if (!m_fp) return;
  // Measuring the file itself counts samples kept from before an append.
  fseek(m_fp, 0, SEEK_END);
  long len = ftell(m_fp);
  if (len < kHeaderBytes) len = kHeaderBytes;
  const unsigned int nch = (unsigned int)m_nch;
  const unsigned int bits = (unsigned int)m_bits;
  const unsigned int rate = (unsigned int)m_srate;

  unsigned char h[kHeaderBytes];
  memcpy(h, "RIFF", 4);
  // With 1000 sample bytes len is 1044, so this field holds 1036 and the data size 1000.
  put32(h + 4, (unsigned int)(len - 8));
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, nch);
  put32(h + 24, rate);
  put32(h + 28, nch * rate * bits / 8);
  put16(h + 32, nch * bits / 8);
  put16(h + 34, bits);
  memcpy(h + 36, "data", 4);
  put32(h + 40, (unsigned int)(len - kHeaderBytes));

  fseek(m_fp, 0, SEEK_SET);
  fwrite(h, 1, sizeof(h), m_fp);
  fclose(m_fp);
  m_fp = nullptr;
}
