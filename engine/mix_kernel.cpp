#include "engine/mix_kernel.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace larkspan
{

// Limits, measures and adds one piece of a same-rate stream into a stereo
// pair. The limited values are not written back: they are consumed right
// after. Kept apart, with restrict pointers and branch-free limits; on x86
// four frames at a time (the compiler leaves this loop scalar: the limits
// and the interleaved input defeat its vectoriser), with the same results
// value for value as the scalar form.
void mixSameRate(const float* __restrict x, int ch, float* __restrict o1, float* __restrict o2, int n, float gl,
                 float gr, float* peakL, float* peakR)
{
  float ml = 0.0f, mr = 0.0f;
  int i = 0;
#if defined(__SSE2__)
  {
    // max(v, -1) gives -1 for a NaN, as limit1 does.
    const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 vgl = _mm_set1_ps(gl), vgr = _mm_set1_ps(gr);
    __m128 vml = _mm_setzero_ps(), vmr = _mm_setzero_ps();
    auto limit = [&](__m128 v) { return _mm_min_ps(_mm_max_ps(v, lo), hi); };
    if (ch == 2)
    {
      for (; i + 4 <= n; i += 4)
      {
        const __m128 a = _mm_loadu_ps(x + 2 * i);     // l0 r0 l1 r1
        const __m128 b = _mm_loadu_ps(x + 2 * i + 4); // l2 r2 l3 r3
        const __m128 l = limit(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128 r = limit(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        vml = _mm_max_ps(vml, _mm_and_ps(l, magnitude));
        vmr = _mm_max_ps(vmr, _mm_and_ps(r, magnitude));
        _mm_storeu_ps(o1 + i, _mm_add_ps(_mm_loadu_ps(o1 + i), limit(_mm_mul_ps(vgl, l))));
        _mm_storeu_ps(o2 + i, _mm_add_ps(_mm_loadu_ps(o2 + i), limit(_mm_mul_ps(vgr, r))));
      }
    }
    else
    {
      for (; i + 4 <= n; i += 4)
      {
        const __m128 v = limit(_mm_loadu_ps(x + i));
        vml = _mm_max_ps(vml, _mm_and_ps(v, magnitude));
        _mm_storeu_ps(o1 + i, _mm_add_ps(_mm_loadu_ps(o1 + i), limit(_mm_mul_ps(vgl, v))));
        _mm_storeu_ps(o2 + i, _mm_add_ps(_mm_loadu_ps(o2 + i), limit(_mm_mul_ps(vgr, v))));
      }
    }
    float lanes[4];
    _mm_storeu_ps(lanes, vml);
    ml = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    _mm_storeu_ps(lanes, vmr);
    mr = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  }
#endif
  if (ch == 2)
  {
    for (; i < n; ++i)
    {
      const float l = limit1(x[2 * i]);
      const float r = limit1(x[2 * i + 1]);
      const float al = std::fabs(l), ar = std::fabs(r);
      ml = al > ml ? al : ml;
      mr = ar > mr ? ar : mr;
      o1[i] += limit1(gl * l);
      o2[i] += limit1(gr * r);
    }
  }
  else
  {
    for (; i < n; ++i)
    {
      const float v = limit1(x[i]);
      const float a = std::fabs(v);
      ml = a > ml ? a : ml;
      o1[i] += limit1(gl * v);
      o2[i] += limit1(gr * v);
    }
    mr = ml;
  }
  *peakL = ml;
  *peakR = mr;
}

} // namespace larkspan
