/*
 * Tests a zero-crossing pulse segmenter by feeding it synthetic event times in microseconds
 * (tones, linear sweeps and an FM-CF call) and reading back the feature records it writes. Segment
 * resets the segmenter with a division ratio and input position 3, adds every crossing, finishes,
 * and groups the records between ReadIndex and WriteIndex into calls: a header, the statistics
 * record right after it, then point records. Limits sets the frequency, duration and gap window
 * and how many pulses a call needs. The tests compare header fields, statistics, pulse and point
 * counts, results across ratios and start times, and results after a Reset.
 */
#include "analysis/ZcPulseSegmenter.h"
#include "fixtures/BatSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace fixtures;

namespace zc_pulse_segmenter_test {

// minCalls defaults to 2, so a lone pulse writes nothing unless a test passes 1, as
// TooFewPulsesWriteNothing shows with one tone at each setting.
ZcSegmenterLimits Limits(int minCalls = 2) {
  ZcSegmenterLimits l;
  l.window.minFrequency = 8000;
  l.window.maxFrequency = 120000;
  l.window.minDuration = 2;
  l.window.maxDuration = 500;
  l.window.maxGap = 0.5;
  l.minCalls = minCalls;
  return l;
}

// Events (µs) of a tone at ratio `ratio`: one every ratio half periods.
void AddTone(std::vector<double> &events, double startUs, double durationUs, double hz, int ratio) {
  // At 40 kHz and ratio 8 the step is 8 * 500000 / 40000 = 100 µs, so a 10 ms tone gives 100
  // events, the first one step after the start; the 1e-9 keeps the final event despite rounding as
  // steps are summed.
  const double step = ratio * 500000.0 / hz;
  for (double t = startUs + step; t <= startUs + durationUs + 1e-9; t += step) events.push_back(t);
}

struct Call {
  FeatureRecord header, stats;
  std::vector<FeatureRecord> points;
};

// Because Reset runs first, calling this again on the same segmenter starts from a clean state,
// which ResetStartsAfresh relies on.
std::vector<Call> Segment(ZcPulseSegmenter &s, const std::vector<double> &events, int ratio = 8) {
  s.Reset(ratio, 3);
  for (double t : events) s.AddCrossing(t);
  s.Finish();
  EXPECT_TRUE(s.IsFinished());
  std::vector<Call> calls;
  for (int i = s.ReadIndex(); i < s.WriteIndex(); ++i) {
    const FeatureRecord &r = s.Records()[i];
    if (r.IsHeader()) {
      // The record after a header is taken as its statistics and skipped, so only point records
      // reach the inner branch.
      calls.push_back({r, s.Records()[i + 1], {}});
      ++i;
    } else {
      EXPECT_FALSE(calls.empty());
      EXPECT_FALSE(r.IsStatistics());
      // The guard avoids back() on an empty vector when a point record comes before any header;
      // the expectation above still reports it.
      if (!calls.empty()) calls.back().points.push_back(r);
    }
  }
  return calls;
}

TEST(ZcPulseSegmenter, TwoTonesMakeOneCall) {
  std::vector<double> e;
  AddTone(e, 100000, 10000, 40000, 8);
  AddTone(e, 160000, 10000, 40000, 8);
  ZcPulseSegmenter s(Limits());
  const std::vector<Call> calls = Segment(s, e);
  ASSERT_EQ(calls.size(), 1u);
  const Call &c = calls[0];
  EXPECT_EQ(c.header.v[FeatureRecord::kInputPosition], 3);
  EXPECT_EQ(c.header.v[FeatureRecord::kMinFrequency], 40000);
  EXPECT_EQ(c.header.v[FeatureRecord::kMeanFrequency], 40000);
  EXPECT_EQ(c.header.v[FeatureRecord::kMaxFrequency], 40000);
  EXPECT_NEAR(c.header.v[FeatureRecord::kStartTime], 0.1, 0.001);
  // Duration runs from the first tone's start at 100 ms to the second's end at 170 ms, giving 0.07
  // s, while TBC at 0.06 s is the 160 − 100 ms spacing of pulse starts.
  EXPECT_NEAR(c.header.v[FeatureRecord::kDuration], 0.07, 0.001);
  EXPECT_EQ(c.stats.v[1], 40000);           // Fc
  EXPECT_EQ(c.stats.v[2], 0);               // Sc
  EXPECT_EQ(c.stats.v[5], 40000);           // Fmean
  EXPECT_NEAR(c.stats.v[6], 0.06, 0.0005);  // TBC
  EXPECT_EQ(s.LastParams().n, 2);
  EXPECT_EQ(s.PulseCount(), 2);
  // Six pairs a record; changes 0 for a tone; the last record padded with (0, 0).
  const int points = s.PointCount();
  // Six point pairs fit a record, so this rounds up: 13 points need 3 records, the last holding
  // one pair followed by five zero pairs.
  EXPECT_EQ(static_cast<int>(c.points.size()), (points + 5) / 6);
  for (int i = 0; i < points; ++i) {
    EXPECT_EQ(c.points[i / 6].v[2 * (i % 6)], 40000);
    EXPECT_EQ(c.points[i / 6].v[2 * (i % 6) + 1], 0);
  }
  for (int i = points; i < static_cast<int>(c.points.size()) * 6; ++i) EXPECT_EQ(c.points[i / 6].v[2 * (i % 6)], 0);
}

TEST(ZcPulseSegmenter, TooFewPulsesWriteNothing) {
  std::vector<double> e;
  AddTone(e, 100000, 10000, 40000, 8);
  ZcPulseSegmenter s(Limits(2));
  EXPECT_TRUE(Segment(s, e).empty());
  EXPECT_EQ(s.PulseCount(), 1);
  ZcPulseSegmenter one(Limits(1));
  EXPECT_EQ(Segment(one, e).size(), 1u);
  // Calls more than the gap apart are judged one by one.
  std::vector<double> apart;
  AddTone(apart, 100000, 10000, 40000, 8);
  AddTone(apart, 900000, 10000, 40000, 8);
  AddTone(apart, 960000, 10000, 40000, 8);
  ZcPulseSegmenter two(Limits(2));
  const std::vector<Call> calls = Segment(two, apart);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls[0].header.v[FeatureRecord::kStartTime], 0.9, 0.001);
}

TEST(ZcPulseSegmenter, ShortRunsAreDroppedAtTheDefaultMinimum) {
  // Eight intervals of 100 µs: a smooth run of five tests.
  std::vector<double> e;
  // Each tone lasts only 0.8 ms, so even with minCalls 1 none becomes a pulse and no points are
  // kept.
  for (int k = 0; k < 3; ++k) AddTone(e, 100000 + k * 50000, 800, 40000, 8);
  ZcPulseSegmenter s(Limits(1));
  EXPECT_TRUE(Segment(s, e).empty());
  EXPECT_EQ(s.PointCount(), 0);
  EXPECT_EQ(s.PulseCount(), 0);
}

TEST(ZcPulseSegmenter, RefractoryTimeAfterAPulse) {
  // A second tone 1 ms after a valid pulse: its first 2 ms add no points.
  std::vector<double> e;
  AddTone(e, 100000, 10000, 40000, 8);
  AddTone(e, 111000, 10000, 40000, 8);
  ZcPulseSegmenter s(Limits(1));
  Segment(s, e);
  ASSERT_EQ(s.PulseCount(), 2);
  const double secondStart = s.Points()[s.Pulses()[1].firstPoint].time;
  // 0.110 s is the first pulse's end, 0.002 s the refractory span, and 0.0002 s allows two 100 µs
  // event steps of slack.
  EXPECT_GE(secondStart, 0.110 + 0.002 - 0.0002);
}

// The same stream at other division ratios gives the same calls.
TEST(ZcPulseSegmenter, RatiosAreBroughtToEight) {
  auto stream = [](int ratio) {
    std::vector<double> e;
    // Four 8 ms tones, 60 ms apart, stepping down from 40 to 34 kHz; at ratio 5 the event step for
    // 40 kHz is 62.5 µs.
    for (int k = 0; k < 4; ++k) AddTone(e, 100000 + 60000 * k, 8000, 40000 - 2000 * k, ratio);
    return e;
  };
  ZcPulseSegmenter ref(Limits());
  const std::vector<Call> expected = Segment(ref, stream(8));
  ASSERT_EQ(expected.size(), 1u);
  // Ratios 24 and 5 are not powers of two, so conversion to ratio 8 is also tested on uneven
  // multiples.
  for (int ratio : {1, 2, 4, 16, 32, 24, 5}) {
    ZcPulseSegmenter s(Limits());
    const std::vector<Call> got = Segment(s, stream(ratio), ratio);
    ASSERT_EQ(got.size(), 1u) << "ratio " << ratio;
    EXPECT_EQ(s.PulseCount(), ref.PulseCount()) << "ratio " << ratio;
    for (int v : {1, 3, 4, 5})
      EXPECT_NEAR(got[0].stats.v[v], expected[0].stats.v[v], 0.01 * expected[0].stats.v[v])
          << "ratio " << ratio << " value " << v;
    // A coarser ratio reaches its first full window a few intervals later.
    EXPECT_NEAR(got[0].header.v[FeatureRecord::kStartTime], expected[0].header.v[FeatureRecord::kStartTime], 0.0005);
  }
}

TEST(ZcPulseSegmenter, ACallAMinuteInMeasuresAsOneAtTheStart) {
  SweepCall shape;
  shape.f0 = 80000;
  shape.f1 = 30000;
  auto at = [&](double first) {
    std::vector<double> all;
    for (int k = 0; k < 3; ++k) {
      shape.start = first + 0.1 * k;
      const auto e = EveryNthMicroseconds(AnalyticZeroCrossings(shape), 8);
      all.insert(all.end(), e.begin(), e.end());
    }
    return all;
  };
  ZcPulseSegmenter early(Limits()), late(Limits());
  // The same three sweeps start at 1 s and at 60 s; the start times must differ by exactly 59 s
  // and each statistic by at most 0.1 %, so large absolute times do not change the measurements.
  const std::vector<Call> a = Segment(early, at(1.0)), b = Segment(late, at(60.0));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(b[0].header.v[FeatureRecord::kStartTime] - a[0].header.v[FeatureRecord::kStartTime], 59.0, 2e-5);
  for (int v = 1; v < 12; ++v)
    EXPECT_NEAR(b[0].stats.v[v], a[0].stats.v[v], 1e-3 * std::fabs(a[0].stats.v[v]) + 1e-6) << v;
}

// Linear 80 -> 30 kHz in 5 ms, at 8 crossings an event.
TEST(ZcPulseSegmenter, LinearSweepParameters) {
  SweepCall shape;
  shape.duration = 0.005;
  shape.f0 = 80000;
  shape.f1 = 30000;
  std::vector<double> events;
  for (int k = 0; k < 3; ++k) {
    shape.start = 0.15 + 0.1 * k;
    const auto e = EveryNthMicroseconds(AnalyticZeroCrossings(shape), 8);
    events.insert(events.end(), e.begin(), e.end());
  }
  ZcPulseSegmenter s(Limits());
  const std::vector<Call> calls = Segment(s, events);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(s.PulseCount(), 3);
  // The first pulse's own first and last points.
  const double first = s.Points()[0].time - 0.15;
  // Points are stored pulse by pulse, so the point before the second pulse's first point is the
  // first pulse's last one.
  const double last = s.Points()[s.Pulses()[1].firstPoint - 1].time - 0.15;
  const double f0 = InstantFrequency(shape, first), f1 = InstantFrequency(shape, last);
  const FeatureRecord &st = calls[0].stats;
  // For a linear sweep the mean frequency is the midpoint of its first and last instantaneous
  // frequencies.
  EXPECT_NEAR(st.v[5], (f0 + f1) / 2, 0.002 * (f0 + f1) / 2);  // Fmean
  EXPECT_NEAR(st.v[3], f0, 0.05 * f0);                         // Fmax
  EXPECT_NEAR(st.v[4], f1, 0.05 * f1);                         // Fmin
  EXPECT_NEAR(st.v[11], 0.005, 0.0003);                        // Dur
  // The three sweeps are spaced 0.1 s apart, which is what TBC should measure.
  EXPECT_NEAR(st.v[6], 0.1, 0.0001);                           // TBC
}

TEST(ZcPulseSegmenter, FmCfCallKnee) {
  FmCfCall shape;
  std::vector<double> events;
  for (int k = 0; k < 3; ++k) {
    shape.start = 0.15 + 0.1 * k;
    const auto e = EveryNthMicroseconds(FmCfZeroCrossings(shape), 8);
    events.insert(events.end(), e.begin(), e.end());
  }
  ZcPulseSegmenter s(Limits());
  const std::vector<Call> calls = Segment(s, events);
  ASSERT_EQ(calls.size(), 1u);
  const FeatureRecord &st = calls[0].stats;
  EXPECT_NEAR(st.v[1], 40000, 400);   // Fc
  EXPECT_NEAR(st.v[7], 40000, 1200);  // Fk
  // Knee time from the pulse's first point against the junction.
  const double pulseStart = s.Points()[0].time - 0.15;
  // pulseStart is the first point's offset from the sweep start at 0.15 s; adding the knee time
  // must land on the junction within 0.3 ms.
  EXPECT_NEAR(pulseStart + st.v[8], shape.fmDuration, 0.0003);
}

TEST(ZcPulseSegmenter, ResetStartsAfresh) {
  std::vector<double> e;
  AddTone(e, 100000, 10000, 40000, 8);
  AddTone(e, 160000, 10000, 42000, 8);
  ZcPulseSegmenter s(Limits());
  const std::vector<Call> a = Segment(s, e);
  std::vector<double> noise = {5, 17, 300, 301, 9000};
  // A few close, meaningless events are segmented between two identical runs; the second run must
  // still match the first exactly.
  Segment(s, noise);
  const std::vector<Call> b = Segment(s, e);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  for (int v = 0; v < 12; ++v) EXPECT_EQ(a[0].stats.v[v], b[0].stats.v[v]);
}

}  // namespace zc_pulse_segmenter_test
