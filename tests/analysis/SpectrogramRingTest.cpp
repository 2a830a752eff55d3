#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "DetectorHarness.h"
#include "DetectorParts.h"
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

// The ring alone, on a geometry of small numbers: a refresh of the background every 12
// frames, in sub-windows of 2.
void RefreshEveryTwelveFrames(parts::BatParts *p) {
  p->geometry.gapFrames = 4;
  p->geometry.maxFrames = 8;
}

float PowerOf(std::complex<float> x) { return x.real() * x.real() + x.imag() * x.imag(); }

// A tone in the band and a moment of one below half the minimum-frequency bin, in noise.
std::vector<int16_t> BatRingSignal(size_t samples, uint64_t seed) {
  fixtures::SweepCall tone;
  tone.start = 0.004;
  tone.duration = 0.006;
  tone.f0 = tone.f1 = 45000;
  tone.amplitude = 4000;
  fixtures::SweepCall low = tone;
  low.start = 0.013;
  low.duration = 0.004;
  low.f0 = low.f1 = 6000;
  auto x = fixtures::RenderChannel(parts::kBatRate, 0.03, {tone, low}, 30, seed);
  x.resize(samples);
  return x;
}

// Every frame of the second channel of a stereo input holds the transform of its
// windowed samples, its power summed with the frame before, its values normalised
// against the background of its refresh (the first one for the frames before it), and
// its peak and low-band count; each background is the minimum over its sub-windows of
// their maxima. Ten refreshes: the lazy rows' backgrounds are reused.
TEST(RingPart, FramesHoldTheirSpectrumPowerAndBackground) {
  parts::BatParts p(parts::BatPartSettings(false));
  ASSERT_TRUE(p.ok);
  RefreshEveryTwelveFrames(&p);
  p.Begin(1);
  const DetectorGeometry &g = p.geometry;
  const int n = g.n, bins = n + 1;
  const std::vector<int16_t> right = BatRingSignal(4250, 5);
  const std::vector<int16_t> left(right.size(), 0);  // nothing of it may reach channel 1
  p.Feed(1, fixtures::Interleave(left, right), 2);
  const SpectrogramRing::ChannelRows &rows = p.ring.Rows(1);
  const int64_t written = rows.Written();
  ASSERT_EQ(written, (4250 / parts::kReaderFrame * parts::kReaderFrame - 2 * n) / g.hop + 1);
  ASSERT_TRUE(rows.Known());
  EXPECT_EQ(rows.KnownAt(), 12);

  const float *window = p.kit.GetAnalysisWindow();
  std::vector<std::vector<float>> summed(written, std::vector<float>(bins));
  for (int64_t f = 0; f < written; ++f) {
    const std::complex<float> *x = rows.Spectrum(f);
    double scale = 0;
    for (int i = 0; i < 2 * n; ++i) scale += std::fabs(window[i] * right[f * g.hop + i]);
    for (int k = 0; k < bins; ++k) {
      std::complex<double> dft = 0;
      for (int i = 0; i < 2 * n; ++i)
        dft += std::polar(static_cast<double>(window[i]) * right[f * g.hop + i], -M_PI * k * i / n);
      ASSERT_NEAR(x[k].real(), dft.real(), 1e-5 * scale + 1e-3) << "frame " << f << " bin " << k;
      ASSERT_NEAR(x[k].imag(), dft.imag(), 1e-5 * scale + 1e-3) << "frame " << f << " bin " << k;
      summed[f][k] = PowerOf(x[k]) + (f > 0 ? PowerOf(rows.Spectrum(f - 1)[k]) : 0.0f);
      ASSERT_EQ(rows.Summed(f)[k], summed[f][k]) << "frame " << f << " bin " << k;
    }
  }

  const int64_t refreshes = written / 12;
  std::vector<std::vector<float>> background(refreshes + 1, std::vector<float>(bins));
  for (int64_t r = 1; r <= refreshes; ++r)
    for (int k = 0; k < bins; ++k) {
      float minimum = 0;
      for (int64_t j = 6 * (r - 1); j < 6 * r; ++j) {
        const float maximum = std::max(summed[2 * j][k], summed[2 * j + 1][k]);
        minimum = j == 6 * (r - 1) ? maximum : std::min(minimum, maximum);
      }
      background[r][k] = minimum;
    }
  for (int k = 0; k < bins; ++k) EXPECT_EQ(rows.Background()[k], background[refreshes][k]) << k;

  int lowBandFrames = 0, peakFrames = 0;
  for (int64_t f = 0; f < written; ++f) {
    const std::vector<float> &b = background[std::max<int64_t>(1, f / 12)];
    const float *v = rows.Values(f);
    float peak = 0;
    int peakBin = -1, low = 0;
    for (int k = 0; k < bins; ++k) {
      ASSERT_EQ(v[k], SpectrogramRing::Normalize(summed[f][k], b[k])) << "frame " << f << " bin " << k;
      if (k >= g.minBin && k <= g.maxBin && v[k] > peak) {
        peak = v[k];
        peakBin = k;
      }
      if (k >= g.minBin / 4 + 1 && k < g.minBin / 2 && v[k] > SpectrogramRing::kLowBandLevel) ++low;
    }
    EXPECT_EQ(rows.PeakValue(f), peak) << f;
    EXPECT_EQ(rows.PeakBin(f), peakBin < 0 ? g.minBin : peakBin) << f;
    EXPECT_EQ(rows.LowBand(f), low) << f;
    lowBandFrames += low > 0;
    peakFrames += peakBin == 15;  // the tone's bin
  }
  // The input reaches both rules, and the tone wins the peaks of its frames until the
  // backgrounds of its refreshes take it in.
  EXPECT_GE(lowBandFrames, 10);
  EXPECT_GE(peakFrames, 8);
}

// A tone, then digital silence, then the tone again.
std::vector<int16_t> AudibleRingSignal(size_t samples, uint64_t seed) {
  fixtures::SweepCall tone;
  tone.start = 0.0;
  tone.duration = 0.5;
  tone.f0 = tone.f1 = 2000;
  tone.amplitude = 3000;
  tone.ramp = 0.01;
  auto x = fixtures::RenderChannel(parts::kAudibleRate, 0.5, {tone}, 30, seed);
  std::fill(x.begin() + 1500, x.begin() + 2600, 0);
  x.resize(samples);
  return x;
}

// In the audible modes a frame's values are its summed power in dB up to the
// maximum-frequency bin and 0 above; a frame without signal is marked, with -1 in bin
// 0, and nothing of a peak is set until the syllable tracker looks.
TEST(RingPart, AudibleRowsAreDecibelsAndSilenceIsMarked) {
  parts::AudibleParts p(parts::AudiblePartSettings());
  ASSERT_TRUE(p.ok);
  p.Begin(0);
  const DetectorGeometry &g = p.geometry;
  const std::vector<int16_t> x = AudibleRingSignal(5000, 9);
  p.Feed(0, x);
  const SpectrogramRing::ChannelRows &rows = p.ring.Rows(0);
  ASSERT_GE(rows.Written(), 70);
  int silent = 0;
  for (int64_t f = 0; f < rows.Written(); ++f) {
    const float *s = rows.Summed(f);
    const float *v = rows.Values(f);
    bool any = false;
    for (int k = 0; k <= g.maxBin; ++k) any = any || s[k] > 0.0f;
    EXPECT_EQ(rows.Silent(f), !any) << f;
    silent += !any;
    for (int k = any ? 0 : 1; k <= g.maxBin; ++k)
      ASSERT_EQ(v[k], s[k] > 0.0f ? 10.0f * std::log10(s[k]) : 0.0f) << "frame " << f << " bin " << k;
    if (!any) {
      EXPECT_EQ(v[0], -1.0f) << f;
    }
    for (int k = g.maxBin + 1; k < g.stride; ++k) ASSERT_EQ(v[k], 0.0f) << "frame " << f << " bin " << k;
    EXPECT_EQ(rows.PeakValue(f), 0.0f);
    EXPECT_EQ(rows.PeakBin(f), 0);
  }
  // The silence holds frames of its own, and only those.
  EXPECT_GE(silent, 5);
  EXPECT_LE(silent, 1100 / g.hop);
}

// What the ring publishes of a segment, for comparing one segment with another.
struct RingSnapshot {
  std::vector<float> values;  // per frame: spectrum, summed power, values, peak, bin, low band, silent
  std::vector<float> background;
  int64_t written = 0, knownAt = 0;
};

RingSnapshot Snapshot(const SpectrogramRing &ring, int channel, const DetectorGeometry &g, bool batMode) {
  const SpectrogramRing::ChannelRows &rows = ring.Rows(channel);
  RingSnapshot s;
  s.written = rows.Written();
  s.knownAt = rows.KnownAt();
  for (int64_t f = 0; f < rows.Written(); ++f) {
    for (int k = 0; k <= g.n; ++k) {
      s.values.push_back(rows.Spectrum(f)[k].real());
      s.values.push_back(rows.Spectrum(f)[k].imag());
      s.values.push_back(rows.Summed(f)[k]);
      s.values.push_back(rows.Values(f)[k]);
    }
    s.values.push_back(rows.PeakValue(f));
    s.values.push_back(static_cast<float>(rows.PeakBin(f)));
    s.values.push_back(static_cast<float>(rows.LowBand(f)));
    if (!batMode) s.values.push_back(rows.Silent(f) ? 1.0f : 0.0f);
  }
  if (batMode) s.background.assign(rows.Background(), rows.Background() + g.n + 1);
  return s;
}

// Where two snapshots part, or empty when they agree.
std::string FirstDifference(const RingSnapshot &a, const RingSnapshot &b) {
  if (a.written != b.written)
    return "frames written " + std::to_string(a.written) + " and " + std::to_string(b.written);
  if (a.knownAt != b.knownAt)
    return "background known at " + std::to_string(a.knownAt) + " and " + std::to_string(b.knownAt);
  if (a.background != b.background) return "backgrounds";
  for (size_t i = 0; i < a.values.size(); ++i)
    if (a.values[i] != b.values[i]) return "value " + std::to_string(i);
  return "";
}

// compute, reset, compute: a segment after a reset gives every row the first one gave.
// The input leaves samples waiting, a sub-window open and a refresh half gathered, so
// that a reset which forgets any of them shows.
class RingRerun : public ::testing::TestWithParam<bool> {};

TEST_P(RingRerun, ResetGivesTheSameRowsAgain) {
  const bool batMode = GetParam();
  RingSnapshot first, again;
  if (batMode) {
    parts::BatParts p(parts::BatPartSettings(false));
    ASSERT_TRUE(p.ok);
    RefreshEveryTwelveFrames(&p);
    const std::vector<int16_t> x = BatRingSignal(4250, 21);
    p.Begin(0);
    p.Feed(0, x);
    first = Snapshot(p.ring, 0, p.geometry, true);
    p.Begin(0);
    p.Feed(0, x);
    again = Snapshot(p.ring, 0, p.geometry, true);
    ASSERT_TRUE(p.ring.Rows(0).Known());
    EXPECT_NE(first.written % 2, 0);  // a sub-window open at the end
  } else {
    parts::AudibleParts p(parts::AudiblePartSettings());
    ASSERT_TRUE(p.ok);
    const std::vector<int16_t> x = AudibleRingSignal(4250, 22);
    p.Begin(0);
    p.Feed(0, x);
    first = Snapshot(p.ring, 0, p.geometry, false);
    p.Begin(0);
    p.Feed(0, x);
    again = Snapshot(p.ring, 0, p.geometry, false);
  }
  EXPECT_GT(first.written, 60);
  EXPECT_EQ(FirstDifference(first, again), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, RingRerun, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Bats" : "Audible"; });

}  // namespace spectrogram_ring_test
