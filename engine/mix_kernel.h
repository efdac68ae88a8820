#pragma once

// The inner loop of the remote mix: one piece of a same-rate stream,
// limited, measured and added into a stereo pair. Audio thread; no state.

namespace larkspan
{

// Clamps to -1..1; a NaN becomes -1 (a broken stream must not poison the mix).
inline float limit1(float v)
{
  v = v > -1.0f ? v : -1.0f;
  return v < 1.0f ? v : 1.0f;
}

// x: n frames of ch (1 or 2) interleaved channels. Adds limit1(gl x limit1(left))
// to o1 and limit1(gr x limit1(right)) to o2 (a mono stream feeds both) and
// stores the largest |limit1(sample)| of each side in peakL / peakR (mono:
// both). o1 and o2 must not overlap each other or x.
void mixSameRate(const float* x, int ch, float* o1, float* o2, int n, float gl, float gr, float* peakL,
                 float* peakR);

} // namespace larkspan
