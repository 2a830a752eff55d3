#include <gtest/gtest.h>

#include <cmath>

#include "analysis/DetectorFft.h"

namespace detector_fft_test {

TEST(DetectorFft, BatKitHasItsTransformsAndFilters) {
  DetectorFft kit(64, 50, 2, 500, 4, 32);
  ASSERT_TRUE(kit.IsOk());
  EXPECT_EQ(kit.Analysis().GetSize(), 128);
  ASSERT_NE(kit.Synthesis(), nullptr);
  EXPECT_EQ(kit.Synthesis()->GetSize(), 512);
  ASSERT_NE(kit.DeconvForward(), nullptr);
  EXPECT_EQ(kit.DeconvForward()->GetSize(), 32);
  EXPECT_EQ(kit.DeconvInverse()->GetSize(), 32);
}

TEST(DetectorFft, AudibleKitHasNoSynthesisOrEchoRemoval) {
  DetectorFft kit(256, 350, 100, 7500, 0, 0);
  ASSERT_TRUE(kit.IsOk());
  EXPECT_EQ(kit.Synthesis(), nullptr);
  EXPECT_EQ(kit.DeconvForward(), nullptr);
  EXPECT_EQ(kit.GetGapMs(), 350);
}

TEST(DetectorFft, ImpossibleSizesAreNotOk) {
  EXPECT_FALSE(DetectorFft(1, 50, 2, 500, 8, 32).IsOk());
  EXPECT_FALSE(DetectorFft(32, 50, 2, 500, -1, 32).IsOk());
  EXPECT_FALSE(DetectorFft(32, 50, 2, 500, 8, 1).IsOk());
}

TEST(DetectorFft, AnalysisWindowIsHannOverTwoNMinusOne) {
  const int n = 32;
  DetectorFft kit(n, 50, 2, 500, 8, 32);
  const float *w = kit.GetAnalysisWindow();
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_NEAR(w[2 * n - 1], 0.0f, 1e-6);  // symmetric end: denominator 2n - 1
  for (int i = 0; i < 2 * n; ++i) EXPECT_NEAR(w[i], w[2 * n - 1 - i], 1e-6) << i;
  EXPECT_NEAR(w[n], 0.5 * (1 - std::cos(2 * M_PI * n / (2 * n - 1))), 1e-6);
}

// High-pass of edge i plus low-pass of edge i - 1 covers every bin exactly once, so
// their sum is the kernel's flat gain w[0] in every bin: this catches sign, index and
// scale slips in the filter build.
struct StepCase {
  int n;
  int up;
  bool legacy;
  double gain;  // expected w[0]; 0 = read it from the kit
};

class StepFilterIdentity : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepFilterIdentity, HighPlusLowIsFlat) {
  const StepCase &p = GetParam();
  DetectorFft kit(p.n, 50, 2, 500, p.up, 32, p.legacy);
  ASSERT_TRUE(kit.IsOk());
  const double w0 = kit.GetKernelWindow()[0];
  if (p.gain > 0) {
    EXPECT_NEAR(w0, p.gain, 1e-5);
  }
  for (int i = 1; i < p.n; ++i) {
    const std::complex<float> *hp = kit.HighPass(i);
    const std::complex<float> *lp = kit.LowPass(i - 1);
    for (int j = 0; j <= p.n; ++j) {
      ASSERT_NEAR(hp[j].real() + lp[j].real(), w0, 1e-5) << "edge " << i << " bin " << j;
      ASSERT_NEAR(hp[j].imag() + lp[j].imag(), 0.0, 1e-5) << "edge " << i << " bin " << j;
    }
  }
  // Each half on its own is a step: far inside its band it passes, far outside not.
  const int mid = p.n / 2;
  EXPECT_NEAR(kit.HighPass(mid)[p.n].real(), w0, 0.05);
  EXPECT_NEAR(kit.HighPass(mid)[0].real(), 0.0, 0.05);
  EXPECT_NEAR(kit.LowPass(mid)[0].real(), w0, 0.05);
  EXPECT_NEAR(kit.LowPass(mid)[p.n].real(), 0.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Kits, StepFilterIdentity,
                         ::testing::Values(StepCase{32, 8, false, 0.83948}, StepCase{64, 4, false, 0.83987},
                                           StepCase{128, 2, false, 0.83997}, StepCase{64, 4, true, 0}));

TEST(DetectorFft, LegacyKernelIsHalfLengthBlackmanMirrored) {
  const int n = 64;
  DetectorFft kit(n, 50, 2, 500, 4, 32, true);
  const float *w = kit.GetKernelWindow();
  const double g = 2 * n / 4, h = n + 1;
  EXPECT_NEAR(w[0], 0.42 - 0.5 * std::cos(2 * M_PI * g / h) + 0.08 * std::cos(4 * M_PI * g / h), 1e-6);
  for (int i = 1; i <= n; ++i) EXPECT_FLOAT_EQ(w[i], w[2 * n - i]) << i;
  for (int i = 2 * n / 4 + 1; i <= n; ++i) EXPECT_EQ(w[i], 0.0f) << i;
  EXPECT_GT(w[2 * n / 4], 0.0f);
}

}  // namespace detector_fft_test
