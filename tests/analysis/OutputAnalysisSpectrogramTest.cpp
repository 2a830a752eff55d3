/*
 * Checks the spectrogram stage of OutputAnalysis through its getters. It covers how the stream
 * rate picks the kit size, hop, frame counts, bin range and detection lag, and how
 * SpectrogramRing::Normalize maps power against background. It also covers when the background
 * becomes known and reading starts, and that the first refresh renormalises every frame already
 * written. Each test builds a detector, calls BeginStream, pushes 256-sample reader frames through
 * ProcessBlock and may close with EndChannel or EndAll before reading state. Other cases cover the
 * decibel spectrum of audible modes, settings that leave the detector idle and inputs that must
 * not break it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "DetectorHarness.h"
#include "analysis/OutputAnalysis.h"
#include "analysis/SpectrogramRing.h"
#include "fixtures/BatSignals.h"

namespace output_analysis_spectrogram_test {

using fixtures::RenderChannel;
using fixtures::SweepCall;

// Takes the harness's audible settings for one window mode and overwrites clusterMode; callers
// that pass nothing get 1.
DetectorSettings AudibleSettings(int windowMode, int clusterMode = 1) {
  DetectorSettings s = harness::AudibleSettings(windowMode);
  s.clusterMode = clusterMode;
  return s;
}

// Expected values for one rate class. Bins are rate / (2n) Hz wide, frame counts use hop / rate
// seconds per frame rounded down, and lag is the detection lag.
struct KitCase {
  bool bats;
  int windowMode;
  int rate;
  int n, hop, gap, minFrames, maxFrames, minBin, maxBin, lag;
};

class KitChoice : public ::testing::TestWithParam<KitCase> {};

TEST_P(KitChoice, RateClassGivesKitAndFrameCounts) {
  const KitCase &k = GetParam();
  OutputAnalysis det(nullptr, k.bats ? harness::BatSettings() : AudibleSettings(k.windowMode));
  ASSERT_TRUE(det.IsOk());
  det.BeginStream(k.rate, 1, 256);
  ASSERT_TRUE(det.IsOk());
  ASSERT_NE(det.GetKit(), nullptr);
  EXPECT_EQ(det.GetKit()->GetN(), k.n);
  EXPECT_EQ(det.GetHop(), k.hop);
  EXPECT_EQ(det.GetGapFrames(), k.gap);
  EXPECT_EQ(det.GetMinDurationFrames(), k.minFrames);
  EXPECT_EQ(det.GetMaxDurationFrames(), k.maxFrames);
  EXPECT_EQ(det.GetMinFrequencyBin(), k.minBin);
  EXPECT_EQ(det.GetMaxFrequencyBin(), k.maxBin);
  EXPECT_EQ(det.GetDetectionLag(), k.lag);
  // Up-sampling is nonzero in exactly the bat rows.
  EXPECT_EQ(det.GetKit()->GetUpSampling() != 0, k.bats);
}

// A worked row at 250 kHz with n 64: bins of 1953 Hz put 8 and 120 kHz at 4.1 and 61.4, rounded to
// 4 and 61. Hop 64 is 0.256 ms, so 50, 2 and 500 ms floor to 195, 7 and 1953 frames. The lag 2 x
// (195 + 1953) = 4296 follows that rule in every row. A maximum bin above n is capped, as at 192
// kHz where 120 kHz would be bin 40 but n is 32. Pairs such as 192000 and 192001 show a boundary
// rate keeping the smaller kit.
INSTANTIATE_TEST_SUITE_P(Classes, KitChoice,
                         ::testing::Values(
                             // bats, defaults 8 to 120 kHz; durations of the frame counts fixed at 50/2/500 ms
                             KitCase{true, 1, 192000, 32, 32, 300, 12, 3000, 3, 32, 6600},
                             KitCase{true, 1, 192001, 64, 64, 150, 6, 1500, 5, 64, 3300},
                             KitCase{true, 1, 250000, 64, 64, 195, 7, 1953, 4, 61, 4296},
                             KitCase{true, 1, 384000, 64, 64, 300, 12, 3000, 3, 40, 6600},
                             KitCase{true, 1, 384001, 128, 128, 150, 6, 1500, 5, 80, 3300},
                             KitCase{true, 1, 500000, 128, 128, 195, 7, 1953, 4, 61, 4296},
                             // audible, 250 Hz to 10 kHz, 100 ms to 7.5 s, gap 0.35 s
                             KitCase{false, 1, 12000, 64, 64, 65, 18, 1406, 3, 64, 2942},
                             KitCase{false, 1, 12001, 128, 64, 65, 18, 1406, 5, 128, 2942},
                             KitCase{false, 1, 22050, 128, 117, 65, 18, 1413, 3, 116, 2956},
                             KitCase{false, 1, 24001, 256, 128, 65, 18, 1406, 5, 213, 2942},
                             KitCase{false, 1, 44100, 256, 235, 65, 18, 1407, 3, 116, 2944},
                             KitCase{false, 1, 48000, 256, 256, 65, 18, 1406, 3, 107, 2942},
                             KitCase{false, 1, 48001, 512, 256, 65, 18, 1406, 5, 213, 2942},
                             KitCase{false, 3, 96000, 2048, 2048, 16, 4, 351, 11, 427, 734}));

// 400 kHz would be bin 204.8 at 1953 Hz per bin, so the result must be capped at n = 64.
TEST(Spectrogram, MaximumFrequencyBinNeverPassesN) {
  DetectorSettings s = harness::BatSettings();
  s.window.maxFrequency = 400000;
  OutputAnalysis det(nullptr, s);
  det.BeginStream(250000, 1, 256);
  EXPECT_EQ(det.GetMaxFrequencyBin(), 64);
}

TEST(Spectrogram, NormalisationPoints) {
  const float b = 1000.0f;
  EXPECT_FLOAT_EQ(SpectrogramRing::Normalize(b, b), 0.25f);
  EXPECT_FLOAT_EQ(SpectrogramRing::Normalize(3 * b, b), 1.6875f);
  // A zero background must not divide by zero; for power 3 it must give the same value as a
  // background of 1.
  EXPECT_FLOAT_EQ(SpectrogramRing::Normalize(3.0f, 0.0f), SpectrogramRing::Normalize(3.0f, 1.0f));
  EXPECT_EQ(SpectrogramRing::Normalize(0.0f, 0.0f), 0.0f);
  // The detection thresholds 1, 2 and 8 sit at these power ratios.
  const struct {
    double ratio;
    float value;
  } points[] = {{2.148, 1.0f}, {3.365, 2.0f}, {9.729, 8.0f}};
  for (const auto &p : points) {
    // Values 0.002 below and above each ratio must land on either side of the threshold and within
    // 0.01 of it.
    EXPECT_NEAR(SpectrogramRing::Normalize(static_cast<float>((p.ratio - 0.002) * b), b), p.value, 0.01f);
    EXPECT_LT(SpectrogramRing::Normalize(static_cast<float>((p.ratio - 0.002) * b), b), p.value);
    EXPECT_GT(SpectrogramRing::Normalize(static_cast<float>((p.ratio + 0.002) * b), b), p.value);
  }
}

// Feeds `frames` reader frames of noise without ending the channel.
void Feed(OutputAnalysis &det, const std::vector<int16_t> &x, int64_t frames, int64_t from = 0) {
  // Each step reads the next 256 samples of x unchecked, so x must hold at least (from + frames) x
  // 256 samples.
  for (int64_t f = from; f < from + frames; ++f) det.ProcessBlock(&x[f * 256], 1u, 0);
}

TEST(Spectrogram, BackgroundTimingAt250k) {
  const int rate = 250000;
  // Two seconds of noise only, 1953 reader frames at 250 kHz.
  auto x = RenderChannel(rate, 2.0, {}, 30, 3);
  OutputAnalysis det(nullptr, harness::BatSettings());
  det.BeginStream(rate, 1, 256);
  // One reader frame adds four analysis frames at hop 64 (the first needs 128 samples).
  Feed(det, x, 557);
  // After 557 reader frames there are 4 x 557 - 1 = 2227 analysis frames, below the 2231 the
  // background needs; one more reader frame brings 2231.
  EXPECT_FALSE(det.IsBackgroundKnown(0));
  Feed(det, x, 1, 557);
  ASSERT_TRUE(det.IsBackgroundKnown(0));
  EXPECT_EQ(det.GetBackgroundKnownAt(0), 2231);  // 23 sub-windows of 97 frames
  // The detector waits until the backlog passes 2 x (gap + maximum) frames.
  for (int64_t f = 558; f < 2000; ++f) {
    Feed(det, x, 1, f);
    // 4296 is the 250 kHz detection lag from the kit table. Frames written first pass it at reader
    // frame 1075 (frame 4299), well inside the input.
    if (det.GetFramesWritten(0) <= 4296) {
      ASSERT_EQ(det.GetFrameReadIndex(0), 0) << det.GetFramesWritten(0);
    } else {
      EXPECT_GT(det.GetFrameReadIndex(0), 0);
      break;
    }
  }
}

// The first refresh turns every frame written so far into normalised values, not
// only the last (gap + maximum) frames: at 250 and 500 kHz the refresh comes 83
// frames after that span. Those values stay the first background's when a frame is
// first read only after later refreshes.
class FirstRefresh : public ::testing::TestWithParam<int> {};

// Keeps the first background the moment it appears, optionally feeds on until that array changes,
// then checks each earlier frame against the first background.
TEST_P(FirstRefresh, RenormalisesEveryFrameWritten) {
  const int rate = GetParam();
  auto x = RenderChannel(rate, 2.0, {}, 30, 5);
  for (bool readLate : {false, true}) {
    SCOPED_TRACE(readLate ? "read after the next refresh" : "read at the first refresh");
    OutputAnalysis det(nullptr, harness::BatSettings());
    det.BeginStream(rate, 1, 256);
    int64_t f = 0;
    while (!det.IsBackgroundKnown(0)) Feed(det, x, 1, f++);
    const int64_t known = det.GetBackgroundKnownAt(0);
    const int n = det.GetKit()->GetN();
    // The background holds n + 1 values, bins 0 to n, like the frame value arrays.
    const std::vector<float> bg(det.GetBackground(0), det.GetBackground(0) + n + 1);
    if (readLate) {
      // Stops at the first change or when another 256 samples would run past x; the assert after
      // it requires that a refresh happened.
      while (std::equal(bg.begin(), bg.end(), det.GetBackground(0)) && (f + 1) * 256 <= int64_t(x.size()))
        Feed(det, x, 1, f++);
      ASSERT_FALSE(std::equal(bg.begin(), bg.end(), det.GetBackground(0)));
    }
    for (int64_t frame = 0; frame < known; ++frame) {
      const float *v = det.GetFrameValues(0, frame);
      const float *s = det.GetFrameSummedPower(0, frame);
      ASSERT_NE(v, nullptr);
      for (int k = 0; k <= n; ++k) ASSERT_FLOAT_EQ(v[k], SpectrogramRing::Normalize(s[k], bg[k])) << frame;
      // The frame peak is the largest value from the minimum to the maximum bin, both included; on
      // noise it must stay below the threshold 8.
      const float peak = *std::max_element(v + det.GetMinFrequencyBin(), v + det.GetMaxFrequencyBin() + 1);
      ASSERT_FLOAT_EQ(det.GetFramePeakValue(0, frame), peak) << frame;
      ASSERT_LT(peak, 8.0f) << "noise at frame " << frame;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, FirstRefresh, ::testing::Values(192000, 250000, 384000, 500000));

TEST(Spectrogram, ShortSegmentBackgroundAgreesWithRunningOne) {
  // The background a 0.4 s segment gets at its end is close to what the running
  // estimate settles on in a long stretch of the same noise.
  const int rate = 250000;
  auto x = RenderChannel(rate, 2.0, {}, 30, 9);
  OutputAnalysis longRun(nullptr, harness::BatSettings());
  longRun.BeginStream(rate, 1, 256);
  int64_t f = 0;
  while (!longRun.IsBackgroundKnown(0)) Feed(longRun, x, 1, f++);
  OutputAnalysis shortRun(nullptr, harness::BatSettings());
  shortRun.BeginStream(rate, 1, 256);
  // 0.4 x 250000 / 256 = 390.6, truncated to 390 reader frames or 1559 analysis frames. That is
  // fewer than the 2231 the running estimate waits for, so this background comes from EndChannel.
  Feed(shortRun, x, static_cast<int64_t>(0.4 * rate / 256));
  shortRun.EndChannel(0);
  ASSERT_TRUE(shortRun.IsBackgroundKnown(0));
  const float *a = longRun.GetBackground(0);
  const float *b = shortRun.GetBackground(0);
  for (int k = longRun.GetMinFrequencyBin(); k <= longRun.GetMaxFrequencyBin(); ++k) {
    // Both runs see the same rendered noise; each bin of the detection band must agree within 1.5
    // dB.
    const double db = 10 * std::log10(b[k] / a[k]);
    EXPECT_LT(std::fabs(db), 1.5) << "bin " << k;
  }
}

TEST(Spectrogram, AudibleModeKeepsADecibelSpectrum) {
  const int rate = 48000;
  SweepCall tone;
  tone.start = 0.5;
  tone.duration = 0.3;
  tone.f0 = tone.f1 = 4031.25;  // bin 43
  tone.amplitude = 6000;
  // Noise level 0 leaves the samples outside the tone at zero.
  auto x = RenderChannel(rate, 1.0, {tone}, 0, 1);
  OutputAnalysis det(nullptr, AudibleSettings(1));
  det.BeginStream(rate, 1, 256);
  Feed(det, x, static_cast<int64_t>(x.size() / 256));
  // 0.65 x 48000 / 256 = 121.9 gives frame 121, inside the tone from 0.5 to 0.8 s.
  const int64_t mid = static_cast<int64_t>(0.65 * rate / 256);
  const float *db = det.GetFrameValues(0, mid);
  const float *s = det.GetFrameSummedPower(0, mid);
  ASSERT_NE(db, nullptr);
  int peak = 0;
  for (int k = 0; k <= det.GetMaxFrequencyBin(); ++k) {
    if (db[k] > db[peak]) peak = k;
    // Bins with zero power are skipped because their logarithm is not finite.
    if (s[k] > 0) {
      EXPECT_FLOAT_EQ(db[k], 10.0f * std::log10(s[k])) << k;
    }
  }
  EXPECT_EQ(peak, 43);
  // Digital silence before the tone is marked as a frame without signal.
  EXPECT_EQ(det.GetFrameValues(0, 10)[0], -1.0f);
  // A full second of audible-mode input still leaves no background known.
  EXPECT_FALSE(det.IsBackgroundKnown(0));
}

TEST(Spectrogram, StagesThatNeedNoDetectorLeaveItIdle) {
  const int rate = 250000;
  auto x = RenderChannel(rate, 0.1, {}, 30, 1);
  DetectorSettings quiet = harness::BatSettings();
  quiet.noiseOutput = 0;
  quiet.zcEnable = 0;
  DetectorSettings zcOnly = quiet;
  zcOnly.zcEnable = 1;
  // In an audible mode the noise rule needs the syllable count, zero-crossing output alone
  // does not.
  DetectorSettings audibleKeep = AudibleSettings(1, 0);
  audibleKeep.noiseOutput = 0;
  DetectorSettings audibleZc = audibleKeep;
  audibleZc.zcEnable = 1;
  const struct {
    DetectorSettings settings;
    int rate;
    bool runs;
  } cases[] = {{quiet, rate, false},
               {zcOnly, rate, true},
               {harness::BatSettings(), rate, true},
               {audibleKeep, 48000, false},
               {audibleZc, 48000, false},
               {AudibleSettings(1, 0), 48000, true},
               {AudibleSettings(1, 1), 48000, true}};
  // Each case gets ten reader frames. Both frames written and the active flag must follow runs.
  // The audible cases reuse the 250 kHz samples at a 48 kHz stream rate.
  for (const auto &c : cases) {
    OutputAnalysis det(nullptr, c.settings);
    det.BeginStream(c.rate, 1, 256);
    Feed(det, x, 10);
    EXPECT_EQ(det.GetFramesWritten(0) > 0, c.runs);
    EXPECT_EQ(det.IsChannelActive(0), c.runs);
  }
}

TEST(Spectrogram, OddInputsDoNotBreakTheDetector) {
  auto x = RenderChannel(250000, 0.1, {}, 30, 1);
  OutputAnalysis det(nullptr, harness::BatSettings());
  // Ending channels before any stream, and starting one at rate 0, must leave the detector usable
  // and channel 0 inactive; later streams must then end without pulses.
  det.EndChannel(0);  // nothing open
  det.EndChannel(1);
  det.EndAll();
  det.BeginStream(0, 1, 256);  // no usable rate: passed over
  Feed(det, x, 10);
  EXPECT_TRUE(det.IsOk());
  EXPECT_FALSE(det.IsChannelActive(0));
  det.BeginStream(250000, 1, 256);
  Feed(det, x, 1);  // less than one reader frame of spectrum, then the end
  det.EndAll();
  EXPECT_EQ(det.GetValidPulseCount(0), 0);
  // A segment shorter than one analysis frame.
  det.BeginStream(250000, 2, 128);
  det.ProcessBlock(x.data(), 1u, 0);
  det.ProcessBlock(x.data(), 0u, 0);
  EXPECT_FALSE(det.IsChannelActive(0));
  EXPECT_EQ(det.GetValidPulseCount(0), 0);
}

}  // namespace output_analysis_spectrogram_test
