/*
 * Tests a real FFT wrapper in both directions: a forward real-to-complex transform and an inverse
 * complex-to-real one of the same size. Each test writes samples into Real() or bins into
 * Complex(), calls Execute(), then reads the other buffer. Complex() entries are [re, im] pairs.
 * The checks cover an impulse, Parseval's relation, an unscaled round trip, refusal of size 1, and
 * four threads constructing and running transforms at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "analysis/FftwTransform.h"

namespace {

TEST(FftwTransform, ImpulseLinearityAndRoundTrip) {
  const int n = 128;
  FftwTransform forward(FftwTransform::kRealToComplex, n);
  FftwTransform inverse(FftwTransform::kComplexToReal, n);
  ASSERT_TRUE(forward.IsOk());
  ASSERT_TRUE(inverse.IsOk());
  // A real input of n samples has n/2+1 distinct bins, so 128 samples give 65 bins.
  EXPECT_EQ(forward.GetBins(), n / 2 + 1);

  // A unit impulse at 0 has a flat spectrum of ones.
  std::fill(forward.Real(), forward.Real() + n, 0.0f);
  forward.Real()[0] = 1.0f;
  forward.Execute();
  for (int k = 0; k < forward.GetBins(); ++k) {
    EXPECT_FLOAT_EQ(forward.Complex()[k][0], 1.0f);
    EXPECT_FLOAT_EQ(forward.Complex()[k][1], 0.0f);
  }

  // Parseval and the unnormalised round trip on a ramp.
  std::vector<float> x(n);
  double energy = 0;
  for (int i = 0; i < n; ++i) {
    x[i] = std::sin(0.3 * i) + 0.01f * i;
    energy += x[i] * x[i];
  }
  std::copy(x.begin(), x.end(), forward.Real());
  forward.Execute();
  double spectral = 0;
  for (int k = 0; k < forward.GetBins(); ++k) {
    const double p = forward.Complex()[k][0] * forward.Complex()[k][0] + forward.Complex()[k][1] * forward.Complex()[k][1];
    // Bins 1 to n/2-1 also stand for their mirrored negative-frequency twins, so they count twice;
    // DC and Nyquist have no twin. The full sum divided by n must then equal the time-domain
    // energy.
    spectral += (k == 0 || k == n / 2) ? p : 2 * p;
  }
  EXPECT_NEAR(spectral / n, energy, energy * 1e-5);
  for (int k = 0; k < forward.GetBins(); ++k) {
    inverse.Complex()[k][0] = forward.Complex()[k][0];
    inverse.Complex()[k][1] = forward.Complex()[k][1];
  }
  inverse.Execute();
  // Neither direction scales its output, so forward then inverse returns n times the input;
  // dividing by n recovers x.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(inverse.Real()[i] / n, x[i], 1e-4) << i;
}

TEST(FftwTransform, TooSmallIsNotOk) {
  FftwTransform t(FftwTransform::kRealToComplex, 1);
  EXPECT_FALSE(t.IsOk());
}

// Workers build and drop kits at the same time; each transform must stay exact.
TEST(FftwTransform, ConcurrentConstructionIsSafe) {
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 50; ++round) {
        // round % 3 cycles the size through 64, 128 and 256, so threads build transforms of
        // different sizes at the same moment.
        FftwTransform f(FftwTransform::kRealToComplex, 64 << (round % 3));
        if (!f.IsOk()) {
          ++bad[t];
          continue;
        }
        std::fill(f.Real(), f.Real() + f.GetSize(), 1.0f);
        f.Execute();
        // An all-ones input puts its whole sum, n, in bin 0 and nothing in bin 1; any other value
        // counts the round as bad.
        if (f.Complex()[0][0] != static_cast<float>(f.GetSize()) || f.Complex()[1][0] != 0.0f) ++bad[t];
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
