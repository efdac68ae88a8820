// The remote mix's inner loop against the rule it implements, value for
// value: limit each sample to -1..1 (NaN to -1), measure it, scale, limit
// again and add. Lengths around the four-frame steps, both channel counts,
// and the samples a broken or loud stream brings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/mix_kernel.h"

namespace
{

float reference(float v) { return std::isnan(v) ? -1.0f : std::fmin(std::fmax(v, -1.0f), 1.0f); }

TEST(MixKernel, MatchesTheRuleForEveryLengthAndChannelCount)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Loud, broken and ordinary samples, in an order no length lines up with.
  const float pool[] = {0.25f, -0.5f, 1.5f, -3.0f, nan, inf, -inf, 0.999f, -1.0f, 1.0f, -0.0f, 2e-39f, 0.75f};
  const int poolSize = (int)(sizeof(pool) / sizeof(pool[0]));
  struct Gains
  {
    float left, right;
  } gains[] = {{1.0f, 1.0f}, {4.0f, 0.0f}, {0.3f, 2.5f}};

  for (int ch : {1, 2})
    for (int n : {0, 1, 3, 4, 5, 7, 8, 13, 64, 67})
      for (const Gains& g : gains)
      {
        SCOPED_TRACE(testing::Message() << ch << " channels, " << n << " frames, gains " << g.left << "/" << g.right);
        std::vector<float> x((size_t)(n * ch));
        for (size_t i = 0; i < x.size(); ++i) x[i] = pool[(i * 7 + (size_t)n) % (size_t)poolSize];
        std::vector<float> o1((size_t)n), o2((size_t)n);
        for (int i = 0; i < n; ++i)
        {
          o1[(size_t)i] = 0.01f * (float)i;
          o2[(size_t)i] = -0.02f * (float)i;
        }
        std::vector<float> want1 = o1, want2 = o2;
        float wantL = 0.0f, wantR = 0.0f;
        for (int i = 0; i < n; ++i)
        {
          const float l = reference(x[(size_t)(i * ch)]);
          const float r = ch == 2 ? reference(x[(size_t)(i * ch + 1)]) : l;
          wantL = std::fmax(wantL, std::fabs(l));
          wantR = std::fmax(wantR, std::fabs(r));
          want1[(size_t)i] += reference(g.left * l);
          want2[(size_t)i] += reference(g.right * r);
        }

        float peakL = -1.0f, peakR = -1.0f;
        larkspan::mixSameRate(x.data(), ch, o1.data(), o2.data(), n, g.left, g.right, &peakL, &peakR);
        for (int i = 0; i < n; ++i)
        {
          ASSERT_EQ(o1[(size_t)i], want1[(size_t)i]) << "left, frame " << i;
          ASSERT_EQ(o2[(size_t)i], want2[(size_t)i]) << "right, frame " << i;
        }
        EXPECT_EQ(peakL, wantL);
        EXPECT_EQ(peakR, wantR);
      }
}

} // namespace
