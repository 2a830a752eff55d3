#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "DetectorParts.h"
#include "fixtures/BatSignals.h"

namespace syllable_tracker_test {

// Three rising syllables of 120 ms (30 frames) from 1.5 to 2.5 kHz, 350 ms apart, in
// noise: 1.2 s, 300 frames.
constexpr int kSyllables = 3;
constexpr double kFirst = 0.1, kInterval = 0.35, kDuration = 0.12, kLowHz = 1500, kHighHz = 2500;

std::vector<int16_t> Syllables() {
  fixtures::SweepCall s;
  s.duration = kDuration;
  s.f0 = kLowHz;
  s.f1 = kHighHz;
  s.amplitude = 6000;
  s.ramp = 0.01;
  return fixtures::RenderChannel(parts::kAudibleRate, 1.2, fixtures::CallTrain(kFirst, kInterval, kSyllables, s), 30,
                                 41);
}

struct Outcome {
  std::vector<FeatureRecord> records;
  std::vector<double> events;
  int syllables = 0;
};

// One segment: every frame written, then the tracker run until it has nothing left.
Outcome Track(parts::AudibleParts &p, const std::vector<int16_t> &samples) {
  p.Begin(0);
  p.tracker.SetInputPosition(7);
  p.Feed(0, samples);
  while (p.tracker.ExtractSyllable(0)) {
  }
  Outcome o;
  o.records = p.PopRecords(0);
  o.events = p.PopEvents(0);
  o.syllables = p.tracker.GetValidPulseCount(0);
  return o;
}

// The running mean of each step covers the backlog from the read index where the step
// began to the newest frame, frames without signal left out, as frames join it in
// chunks and leave it step by step.
TEST(TrackerPart, RunningMeanCoversTheBacklog) {
  parts::AudibleParts p(parts::AudiblePartSettings());
  ASSERT_TRUE(p.ok);
  p.Begin(0);
  std::vector<int16_t> samples = Syllables();
  std::fill(samples.begin() + 8000, samples.begin() + 9000, 0);  // some frames of silence
  const SpectrogramRing::ChannelRows &rows = p.ring.Rows(0);
  const size_t chunk = 96 * parts::kReaderFrame;
  int steps = 0, stepsOverSilence = 0;
  for (size_t at = 0; at + chunk <= samples.size(); at += chunk) {
    p.Feed(0, std::vector<int16_t>(samples.begin() + at, samples.begin() + at + chunk));
    for (;;) {
      const int64_t read = rows.Read();
      if (!p.tracker.ExtractSyllable(0)) break;
      ++steps;
      for (int bin : {0, 5, 16, 48}) {
        int64_t from = -1, to = -1;
        const double mean = p.tracker.GetRunningMeanDb(0, bin, &from, &to);
        ASSERT_EQ(from, read);
        ASSERT_EQ(to, rows.Written());
        double sum = 0;
        int count = 0;
        for (int64_t f = from; f < to; ++f) {
          if (rows.Silent(f)) continue;
          sum += rows.Values(f)[bin];
          ++count;
        }
        stepsOverSilence += bin == 0 && count < to - from;
        ASSERT_NEAR(mean, count > 0 ? sum / count : 0.0, 1e-4) << "step " << steps << " bin " << bin;
      }
    }
  }
  EXPECT_GE(steps, 10);
  EXPECT_GE(stepsOverSilence, 1);
}

// Each syllable gives one detection: its header has the syllable's start, duration and
// band, the recording's input position and the channel; its statistics and at least
// three frame records follow, each frame record's changes taken from the one before.
// The zero crossings follow the tracked frequency (four periods at ratio 8).
TEST(TrackerPart, EachSyllableGivesOneDetectionWithItsRecordsAndEvents) {
  parts::AudibleParts p(parts::AudiblePartSettings());
  ASSERT_TRUE(p.ok);
  const Outcome o = Track(p, Syllables());
  EXPECT_EQ(o.syllables, kSyllables);
  int headers = 0;
  for (size_t i = 0; i < o.records.size(); ++i) {
    const FeatureRecord &h = o.records[i];
    if (!h.IsHeader()) continue;
    const double start = kFirst + headers * kInterval;
    ++headers;
    EXPECT_NEAR(h.v[FeatureRecord::kStartTime], start, 0.016);
    EXPECT_NEAR(h.v[FeatureRecord::kDuration], kDuration, 0.03);
    EXPECT_EQ(h.v[FeatureRecord::kInputPosition], 7);
    EXPECT_EQ(h.v[FeatureRecord::kChannel], 0);
    EXPECT_LE(h.v[FeatureRecord::kMinFrequency], kLowHz + 2 * parts::kAudibleBinHz);
    EXPECT_GE(h.v[FeatureRecord::kMaxFrequency], kHighHz - 2 * parts::kAudibleBinHz);
    EXPECT_GT(h.v[FeatureRecord::kMeanFrequency], kLowHz);
    EXPECT_LT(h.v[FeatureRecord::kMeanFrequency], kHighHz);
    ASSERT_LT(i + 1, o.records.size());
    const FeatureRecord &stats = o.records[i + 1];
    EXPECT_TRUE(stats.IsStatistics());
    EXPECT_NEAR(stats.v[3], std::log(h.v[FeatureRecord::kMeanFrequency]), 1e-5);
    EXPECT_GT(stats.v[5], 0.5f);  // most frames tracked
    EXPECT_LE(stats.v[5], 1.0f);
    size_t j = i + 2;
    for (; j < o.records.size() && !o.records[j].IsHeader(); ++j) {
      const FeatureRecord &r = o.records[j];
      for (int m = 0; m < 6; ++m) {
        ASSERT_TRUE(std::isfinite(r.v[m]));
        const float change = j == i + 2 ? 0.0f : r.v[m] - o.records[j - 1].v[m];
        // A frame without a record between two records restarts the changes at 0.
        EXPECT_TRUE(r.v[6 + m] == 0.0f || r.v[6 + m] == change) << "record " << j << " shape " << m;
      }
    }
    EXPECT_GE(j - (i + 2), 3u);
    EXPECT_LE(j - (i + 2), static_cast<size_t>(kDuration / 0.004) + 8);
  }
  EXPECT_EQ(headers, kSyllables);

  ASSERT_FALSE(o.events.empty());
  int steady = 0;
  for (size_t i = 0; i < o.events.size(); ++i) {
    const double t = o.events[i] * 1e-6;
    const int s = static_cast<int>(std::floor((t - kFirst + kInterval / 2) / kInterval));
    ASSERT_TRUE(s >= 0 && s < kSyllables) << t;
    const double into = t - (kFirst + s * kInterval);
    ASSERT_GT(into, -0.012) << t;
    ASSERT_LT(into, kDuration + 0.012) << t;
    if (i == 0 || o.events[i - 1] * 1e-6 < t - 0.01 || into < 0.01 || into > kDuration - 0.01) continue;
    const double hz = kLowHz + (kHighHz - kLowHz) * into / kDuration;
    steady += std::fabs(o.events[i] - o.events[i - 1] - 8 * 500000.0 / hz) < 0.1 * 8 * 500000.0 / hz;
  }
  EXPECT_GE(steady, kSyllables * 30);
}

// compute, reset, compute: the running mean, the records and the count restart with the
// segment, so the same frames give the same detections and events again.
TEST(TrackerPart, ResetGivesTheSameDetectionsAgain) {
  parts::AudibleParts p(parts::AudiblePartSettings());
  ASSERT_TRUE(p.ok);
  const std::vector<int16_t> samples = Syllables();
  const Outcome first = Track(p, samples);
  const Outcome again = Track(p, samples);
  ASSERT_EQ(first.syllables, kSyllables);
  EXPECT_EQ(again.syllables, first.syllables);
  EXPECT_EQ(again.events, first.events);
  ASSERT_EQ(again.records.size(), first.records.size());
  for (size_t i = 0; i < first.records.size(); ++i)
    for (int k = 0; k < FeatureRecord::kValues; ++k)
      ASSERT_EQ(again.records[i].v[k], first.records[i].v[k]) << "record " << i << " value " << k;
}

}  // namespace syllable_tracker_test
