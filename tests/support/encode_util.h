#pragma once

// Encoding helper shared by the codec and download tests.

#include <algorithm>
#include <vector>

#include "engine/codec.h"

namespace sorvane_test
{

// Feeds the encoder the way the upload does: planar blocks of `block` frames
// (left, then right at `spacing`), then the end of the stream; returns
// everything it produced.
inline std::vector<unsigned char> EncodePlanar(I_NJEncoder* enc, const std::vector<float>& inter, int nch,
                                               int block = 512)
{
  std::vector<unsigned char> out;
  auto take = [&] {
    while (enc->Available() > 0)
    {
      const int n = enc->Available();
      const unsigned char* p = static_cast<const unsigned char*>(enc->Get());
      out.insert(out.end(), p, p + n);
      enc->Advance(n);
    }
    enc->Compact();
  };
  take();
  const int frames = (int)(inter.size() / nch);
  std::vector<float> planar;
  for (int pos = 0; pos < frames; pos += block)
  {
    const int n = std::min(block, frames - pos);
    planar.assign((size_t)n * nch, 0.f);
    for (int i = 0; i < n; i++)
      for (int c = 0; c < nch; c++) planar[(size_t)c * n + i] = inter[(size_t)(pos + i) * nch + c];
    enc->Encode(planar.data(), n, 1, n);
    take();
  }
  enc->Encode(nullptr, 0);
  take();
  return out;
}

} // namespace sorvane_test
