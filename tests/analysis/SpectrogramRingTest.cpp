#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "DetectorHarness.h"
#include "analysis/OutputAnalysis.h"
#include "analysis/SpectrogramRing.h"
#include "fixtures/BatSignals.h"

namespace spectrogram_ring_test {

// A bat-mode frame's summed power and values are made when first read: the power of
// its spectrum and its predecessor's, normalised against the background of the moment
// the frame was written (the first background for frames written before it was
// known). At 20 kHz a refresh comes every 345 frames, so the ring holds frames of some
// twenty-six backgrounds, far more than it keeps at once for its lazy rows; at 384 kHz
// every 3300, so that rows stay lazy up to the oldest frame held, whose predecessor
// is no longer held. Rows read late, along the way and in any order must all
// hold their own frame's. The band holds no bin, so that no frame ever triggers a
// pulse whose echo removal would rewrite its rows.
struct LazyCase {
  int rate, hop;
  double seconds;
  int refreshes;  // at least
};

class LazyRows : public ::testing::TestWithParam<LazyCase> {};

TEST_P(LazyRows, KeepTheirFramesPowerAndBackground) {
  const LazyCase &p = GetParam();
  const int rate = p.rate, hop = p.hop;
  const auto x = fixtures::RenderChannel(rate, p.seconds, {}, 30, 31);
  DetectorSettings settings = harness::BatSettings();
  settings.window.minFrequency = 9000;
  settings.window.maxFrequency = 1000;
  OutputAnalysis det(nullptr, settings);
  det.BeginStream(rate, 1, hop);  // one analysis frame per reader frame
  ASSERT_EQ(det.GetHop(), hop);
  const int bins = det.GetKit()->GetN() + 1;

  std::vector<std::vector<float>> against;  // per frame: the background it is normalised by
  std::vector<std::vector<float>> power;    // per frame: the power of its spectrum
  auto powerOf = [&](int64_t frame) {
    const std::complex<float> *x = det.GetFrameSpectrum(0, frame);
    std::vector<float> p(bins);
    for (int k = 0; k < bins; ++k) p[k] = x[k].real() * x[k].real() + x[k].imag() * x[k].imag();
    return p;
  };
  uint64_t seed = 12345;
  auto next = [&seed](int64_t range) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int64_t>((seed >> 33) % static_cast<uint64_t>(range));
  };
  int checked = 0;
  auto check = [&](int64_t frame) {
    const float *v = det.GetFrameValues(0, frame);
    const float *s = det.GetFrameSummedPower(0, frame);
    ASSERT_NE(v, nullptr) << frame;
    for (int k = 0; k < bins; ++k) {
      ASSERT_EQ(s[k], power[frame][k] + (frame > 0 ? power[frame - 1][k] : 0.0f)) << "frame " << frame << " bin " << k;
      ASSERT_EQ(v[k], SpectrogramRing::Normalize(s[k], against[frame][k])) << "frame " << frame << " bin " << k;
    }
    ++checked;
  };
  auto checkSome = [&](int count) {
    const int64_t written = det.GetFramesWritten(0);
    const int64_t oldest = std::max<int64_t>(0, written - OutputAnalysis::kRingFrames);
    for (int i = 0; i < count; ++i) check(oldest + next(written - oldest));
  };

  int refreshes = 0;
  std::vector<float> current;
  for (size_t at = 0; at + hop <= x.size(); at += hop) {
    const bool knownBefore = det.IsBackgroundKnown(0);
    const int64_t from = det.GetFramesWritten(0);
    det.ProcessBlock(&x[at], 1u, 0);
    const int64_t to = det.GetFramesWritten(0);
    against.resize(static_cast<size_t>(to));
    for (int64_t f = from; f < to; ++f) power.push_back(powerOf(f));
    if (!det.IsBackgroundKnown(0)) continue;
    const std::vector<float> now(det.GetBackground(0), det.GetBackground(0) + bins);
    // The frame of this step was normalised before a refresh in the same step.
    for (int64_t f = knownBefore ? from : 0; f < to; ++f) against[f] = knownBefore ? current : now;
    if (now != current) ++refreshes;
    current = now;
    if (to > 0 && to % 997 == 0) checkSome(40);
  }
  EXPECT_GE(refreshes, p.refreshes);
  // Oldest first, newest first, then at random.
  const int64_t written = det.GetFramesWritten(0);
  const int64_t oldest = written - OutputAnalysis::kRingFrames;
  for (int64_t f = oldest; f < oldest + 400; ++f) check(f);
  for (int64_t f = written - 1; f >= written - 400; --f) check(f);
  checkSome(2000);
  EXPECT_GT(checked, 3000);
}

INSTANTIATE_TEST_SUITE_P(Refreshes, LazyRows,
                         ::testing::Values(LazyCase{20000, 32, 48.0, 80}, LazyCase{384000, 64, 2.2, 3}));

}  // namespace spectrogram_ring_test
