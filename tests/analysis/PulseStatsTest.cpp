#include "analysis/PulseStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct P {
  double t, f;
};

PulseStats Measure(const std::vector<P> &points, double minDurationMs = 2, double maxDurationMs = 500) {
  PulseStats s;
  s.Init(8, minDurationMs, maxDurationMs, 1000, 100000, 0.002);
  for (const P &p : points) s.AddPoint(p.t, p.f);
  return s;
}

// Halving frequencies every 1/1024 s: both knee steps tie, the knee lands on point 2.
TEST(PulseStats, WorkedExample) {
  std::vector<P> points;
  for (int k = 0; k < 5; ++k) points.push_back({k / 1024.0, 64000.0 / (1 << k)});
  PulseStats s = Measure(points);
  const PulseParams p = s.Finish();
  EXPECT_EQ(p.n, 1);
  EXPECT_FLOAT_EQ(p.fc, 4000);
  EXPECT_FLOAT_EQ(p.sc, 1024);
  EXPECT_FLOAT_EQ(p.dur, 0.00390625);
  EXPECT_FLOAT_EQ(p.fmax, 64000);
  EXPECT_FLOAT_EQ(p.fmin, 4000);
  EXPECT_FLOAT_EQ(p.fmean, 4096);
  EXPECT_EQ(p.intervals, 0);
  EXPECT_EQ(p.tbc, 0);
  EXPECT_FLOAT_EQ(p.fk, 16000);
  EXPECT_FLOAT_EQ(p.tk, 0.001953125);
  EXPECT_FLOAT_EQ(p.s1, 1024);
  EXPECT_FLOAT_EQ(p.tc, 0.00390625);
  EXPECT_NEAR(p.qual, 20, 1e-4);
  EXPECT_EQ(p.reserved, 0);
}

TEST(PulseStats, Validity) {
  struct Case {
    int n;
    double minMs;
    double durationMs;
    bool valid;
  };
  const Case cases[] = {
      {3, 1, 1.5, true},  {3, 2, 3, false},   {4, 1, 1.5, true},  {4, 2, 3, false},  {5, 2, 3, true},
      {5, 2, 1.9, false}, {5, 1, 0.9, false}, {5, 2, 500, true},  {5, 2, 501, false}, {2, 1, 1.5, false},
  };
  for (const Case &c : cases) {
    std::vector<P> points;
    // Points spread over the duration; the gap limit does not cut them.
    PulseStats s;
    s.Init(8, c.minMs, 500, 1000, 100000, 1.0);
    for (int k = 0; k < c.n; ++k) s.AddPoint(k * c.durationMs / 1000.0 / (c.n - 1), 40000 - 100 * k);
    s.ClearFlags();
    s.MeasurePulse();
    EXPECT_TRUE(s.Closed());
    EXPECT_EQ(s.Valid(), c.valid) << c.n << " points, min " << c.minMs << " ms, " << c.durationMs << " ms";
    EXPECT_EQ(s.Finish().n, c.valid ? 1 : 0);
  }
}

TEST(PulseStats, DroppedPoints) {
  PulseStats s;
  s.Init(8, 1, 500, 10000, 100000, 0.002);
  s.AddPoint(0.0, 40000);
  s.AddPoint(0.0000005, 41000);   // 0.5 µs after: dropped
  s.AddPoint(0.0000015, 41000);   // 1.5 µs after: kept
  s.AddPoint(0.0005, 5000);       // below the limit
  s.AddPoint(0.0006, 150000);     // above
  s.AddPoint(0.0007, -39000);     // negative frequencies count as their size
  EXPECT_EQ(s.PointCount(), 3);
  s.AddPoint(0.0015, 38000);
  const PulseParams p = s.Finish();
  EXPECT_EQ(p.n, 1);
  EXPECT_FLOAT_EQ(p.fmax, 41000);
  EXPECT_FLOAT_EQ(p.fmin, 38000);
}

TEST(PulseStats, GapClosesPulsesAndTimesBetween) {
  // Two 4 ms pulses 0.1 s apart, one sweeping and one constant.
  PulseStats s;
  s.Init(8, 2, 500, 1000, 100000, 0.002);
  for (int k = 0; k <= 8; ++k) s.AddPoint(0.010 + k * 0.0005, 60000 - 2000 * k);
  EXPECT_EQ(s.Params().n, 0);
  for (int k = 0; k <= 8; ++k) s.AddPoint(0.110 + k * 0.0005, 40000);
  EXPECT_EQ(s.Params().n, 1);  // the gap closed the first
  const PulseParams p = s.Finish();
  EXPECT_EQ(p.n, 2);
  EXPECT_EQ(p.intervals, 1);
  EXPECT_NEAR(p.tbc, 0.1, 1e-6);
  // The constant pulse adds no slope but counts: the sweep's slope is halved.
  PulseStats one;
  one.Init(8, 2, 500, 1000, 100000, 0.002);
  for (int k = 0; k <= 8; ++k) one.AddPoint(0.010 + k * 0.0005, 60000 - 2000 * k);
  const PulseParams q = one.Finish();
  EXPECT_GT(q.sc, 0);
  EXPECT_NEAR(p.sc, q.sc / 2, 1e-9 * q.sc);
}

TEST(PulseStats, FlagTargetsMarkKneeToCharacteristicPoint) {
  std::vector<double> flags(5, 0);
  PulseStats s;
  s.Init(8, 2, 500, 1000, 100000, 0.002);
  for (int k = 0; k < 5; ++k) s.AddPoint(k / 1024.0, 64000.0 / (1 << k), &flags[k]);
  s.MeasurePulse();
  EXPECT_EQ(flags, (std::vector<double>{64000, 32000, -16000, -8000, -4000}));
}

TEST(PulseStats, ThreePointsHaveTheKneeAtTheStart) {
  PulseStats s = Measure({{0, 50000}, {0.001, 45000}, {0.002, 40000}}, 1);
  const PulseParams p = s.Finish();
  ASSERT_EQ(p.n, 1);
  EXPECT_FLOAT_EQ(p.fk, 50000);
  EXPECT_EQ(p.tk, 0);
  EXPECT_FLOAT_EQ(p.fc, 40000);
}

}  // namespace
