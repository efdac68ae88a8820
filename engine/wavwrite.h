#pragma once

// Writes float audio as a canonical 16- or 24-bit PCM WAV file. The header
// space is written at open and filled in from the final length when the
// writer is destroyed.

#include <cstdio>

#include "net/wdlstring.h"

class WaveWriter
{
public:
  WaveWriter() = default;
  ~WaveWriter();
  WaveWriter(const WaveWriter&) = delete;
  WaveWriter& operator=(const WaveWriter&) = delete;

  // 1 when a file is open. In append mode an existing file is continued.
  int Open(const char* path, int bits, int channels, int srate, int append);

  // frames frames starting offset samples into each channel array; the second
  // output channel repeats the first unless the writer and the source
  // (srcch, or the writer's own count when srcch <= 0) are both stereo.
  void WriteFloatsNI(float** samples, int offset, int frames, int srcch);

  int Status() const { return m_fp ? 1 : 0; }
  const char* GetFileName() const { return m_fn.Get(); }
  int get_nch() const { return m_nch; }
  int get_srate() const { return m_srate; }
  int get_bits() const { return m_bits; }

private:
  void Finish();

  WDL_String m_fn;
  FILE* m_fp = nullptr;
  int m_bits = 16;
  int m_nch = 2;
  int m_srate = 44100;
};
