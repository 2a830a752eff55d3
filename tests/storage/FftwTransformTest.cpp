#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "fixtures/ThreadedSuites.h"
#include "storage/FftwTransform.h"

namespace fftw_transform_test {

NV_THREADED_TEST(FftwTransform, ConcurrentConstructionIsSafe)

TEST(FftwTransform, ImpulseLinearityAndRoundTrip) {
  const int n = 128;
  FftwTransform forward(FftwTransform::kRealToComplex, n);
  FftwTransform inverse(FftwTransform::kComplexToReal, n);
  ASSERT_TRUE(forward.IsOk());
  ASSERT_TRUE(inverse.IsOk());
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
    const double p =
        forward.Complex()[k][0] * forward.Complex()[k][0] + forward.Complex()[k][1] * forward.Complex()[k][1];
    spectral += (k == 0 || k == n / 2) ? p : 2 * p;
  }
  EXPECT_NEAR(spectral / n, energy, energy * 1e-5);
  for (int k = 0; k < forward.GetBins(); ++k) {
    inverse.Complex()[k][0] = forward.Complex()[k][0];
    inverse.Complex()[k][1] = forward.Complex()[k][1];
  }
  inverse.Execute();
  for (int i = 0; i < n; ++i) EXPECT_NEAR(inverse.Real()[i] / n, x[i], 1e-4) << i;
}

// Writing into another array must give exactly what the own output gets, in both
// directions; an array the plan's kernels could not use is refused.
TEST(FftwTransform, ExecuteIntoMatchesExecuteBitForBit) {
  for (FftwTransform::Kind kind : {FftwTransform::kRealToComplex, FftwTransform::kComplexToReal}) {
    for (int n : {64, 128, 256, 512}) {
      FftwTransform t(kind, n);
      ASSERT_TRUE(t.IsOk());
      std::vector<float> real(n);
      std::vector<float> bins(2 * t.GetBins());
      for (int i = 0; i < n; ++i) real[i] = std::sin(0.37 * i) * 1000.0f + (i % 7);
      for (size_t i = 0; i < bins.size(); ++i) bins[i] = std::cos(0.11 * i) * 50.0f;
      auto fill = [&] {
        std::copy(real.begin(), real.end(), t.Real());
        std::copy(bins.begin(), bins.end(), &t.Complex()[0][0]);
      };
      const bool forward = kind == FftwTransform::kRealToComplex;
      const size_t outFloats = forward ? bins.size() : static_cast<size_t>(n);
      fill();
      t.Execute();
      std::vector<float> expected(forward ? &t.Complex()[0][0] : t.Real(),
                                  (forward ? &t.Complex()[0][0] : t.Real()) + outFloats);
      // A cache-line-aligned array of its own, as the detector's rings are.
      std::vector<float> storage(outFloats + 64);
      float *aligned = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(storage.data()) + 63) / 64 * 64);
      ASSERT_TRUE(t.IsAlignedLikeOutput(aligned));
      // (An FFTW built without vector kernels has no alignment to keep.)
      if (fftwf_alignment_of(aligned + 1) != 0) {
        EXPECT_FALSE(t.IsAlignedLikeOutput(aligned + 1));
      }
      EXPECT_FALSE(t.IsAlignedLikeOutput(nullptr));
      fill();
      if (forward)
        t.ExecuteInto(reinterpret_cast<fftwf_complex *>(aligned));
      else
        t.ExecuteInto(aligned);
      EXPECT_EQ(0, std::memcmp(aligned, expected.data(), sizeof(float) * outFloats)) << n;
    }
  }
}

// A two-way transform over one pair of buffers gives each direction bit for bit what
// the one-way transform of that direction gives (the zero-crossing synthesis' samples
// depend on it), also when written into another array, and runs a filter in place: a
// forward pass, a spectrum scaled by 1/n and the way back return the input.
TEST(FftwTransform, BothWaysMatchesTheOneWayTransformsBitForBit) {
  for (int n : {64, 512, 1000}) {
    FftwTransform both(FftwTransform::kBothWays, n);
    FftwTransform forward(FftwTransform::kRealToComplex, n);
    FftwTransform inverse(FftwTransform::kComplexToReal, n);
    ASSERT_TRUE(both.IsOk() && forward.IsOk() && inverse.IsOk()) << n;
    EXPECT_EQ(both.GetKind(), FftwTransform::kBothWays);
    const int bins = both.GetBins();
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.21 * i) * 700.0f + ((i * 37) % 11) - 5.0f;

    std::copy(x.begin(), x.end(), both.Real());
    std::copy(x.begin(), x.end(), forward.Real());
    both.Execute();
    forward.Execute();
    EXPECT_EQ(0, std::memcmp(both.Complex(), forward.Complex(), sizeof(fftwf_complex) * bins)) << n;

    for (int k = 0; k < bins; ++k) {
      both.Complex()[k][0] = inverse.Complex()[k][0] = forward.Complex()[k][0] / n;
      both.Complex()[k][1] = inverse.Complex()[k][1] = forward.Complex()[k][1] / n;
    }
    both.ExecuteInverse();
    inverse.Execute();
    EXPECT_EQ(0, std::memcmp(both.Real(), inverse.Real(), sizeof(float) * n)) << n;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(both.Real()[i], x[i], 1e-2) << n << " at " << i;

    // Into other arrays, both directions.
    std::vector<float> storage(2 * bins + n + 64);
    float *aligned = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(storage.data()) + 63) / 64 * 64);
    ASSERT_TRUE(both.IsAlignedLikeOutput(aligned));
    std::copy(x.begin(), x.end(), both.Real());
    both.ExecuteInto(reinterpret_cast<fftwf_complex *>(aligned));
    EXPECT_EQ(0, std::memcmp(aligned, forward.Complex(), sizeof(fftwf_complex) * bins)) << n;
    for (int k = 0; k < bins; ++k) {
      both.Complex()[k][0] = inverse.Complex()[k][0] = static_cast<float>(k % 5) - 2.0f;
      both.Complex()[k][1] = inverse.Complex()[k][1] = k == 0 || 2 * k == n ? 0.0f : 0.5f * (k % 3);
    }
    both.ExecuteInto(aligned);
    inverse.Execute();
    EXPECT_EQ(0, std::memcmp(aligned, inverse.Real(), sizeof(float) * n)) << n;
  }
}

TEST(FftwTransform, TooSmallIsNotOk) {
  FftwTransform t(FftwTransform::kRealToComplex, 1);
  EXPECT_FALSE(t.IsOk());
  FftwTransform both(FftwTransform::kBothWays, 1);
  EXPECT_FALSE(both.IsOk());
}

// Workers build and drop kits at the same time; each transform must stay exact.
TEST(FftwTransform, ConcurrentConstructionIsSafe) {
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 50; ++round) {
        FftwTransform f(FftwTransform::kRealToComplex, 64 << (round % 3));
        if (!f.IsOk()) {
          ++bad[t];
          continue;
        }
        std::fill(f.Real(), f.Real() + f.GetSize(), 1.0f);
        f.Execute();
        if (f.Complex()[0][0] != static_cast<float>(f.GetSize()) || f.Complex()[1][0] != 0.0f) ++bad[t];
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace fftw_transform_test
