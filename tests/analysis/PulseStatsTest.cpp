#include "analysis/PulseStats.h"
#include "fixtures/BatSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace pulse_stats_test {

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
      {3, 1, 1.5, true},  {3, 2, 3, false},   {4, 1, 1.5, true}, {4, 2, 3, false},   {5, 2, 3, true},
      {5, 2, 1.9, false}, {5, 1, 0.9, false}, {5, 2, 500, true}, {5, 2, 501, false}, {2, 1, 1.5, false},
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
  s.AddPoint(0.0000005, 41000);  // 0.5 µs after: dropped
  s.AddPoint(0.0000015, 41000);  // 1.5 µs after: kept
  s.AddPoint(0.0005, 5000);      // below the limit
  s.AddPoint(0.0006, 150000);    // above
  s.AddPoint(0.0007, -39000);    // negative frequencies count as their size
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

struct Fit {
  int knee, character;
  bool operator==(const Fit &o) const { return knee == o.knee && character == o.character; }
};

// The knee and characteristic point by the plain search: every candidate's error summed
// over all its points, the exponential evaluated for each.
Fit PlainFit(const std::vector<PulsePoint> &p, int ratio) {
  const int n = static_cast<int>(p.size());
  auto error = [&](int a, int b, int from, int to) {
    const double octaves = std::log2(static_cast<double>(p[b].frequency) / p[a].frequency);
    const double span = p[b].time - p[a].time, scale = ratio * 500000.0;
    double sum = 0;
    for (int k = from + 1; k < to; ++k) {
      const double predicted = p[a].frequency * std::exp2(octaves * (p[k].time - p[a].time) / span);
      if (std::fabs(scale / p[k].frequency - scale / predicted) > 1) {
        const double e = p[k].frequency - predicted;
        sum += e * e;
      }
    }
    return sum;
  };
  auto bend = [&](int a, int b) {
    return std::fabs(std::log2(static_cast<double>(p[a].frequency) / p[b].frequency) / (p[b].time - p[a].time));
  };
  int lo = 0, hi = n - 1;
  while (n >= 4 && hi - lo + 1 > 3) {
    const int a = lo + (2 * (hi - lo) + 2) / 3, c = lo + (hi - lo + 1) / 3;
    if (bend(c, hi) > bend(lo, a))
      hi = a;
    else
      lo = c;
  }
  Fit fit{lo, hi};
  double best = 0;
  for (int j = lo - 1; j >= 1; --j) {
    const double err = error(j, hi, j, lo) / (lo - j - 1);
    if (err <= best) best = err, fit.knee = j;
  }
  best = error(fit.knee, hi, fit.knee, hi) / (hi - fit.knee - 1);
  for (int j = hi + 1; j < n; ++j) {
    const double err = error(fit.knee, j, fit.knee, j) / (j - fit.knee - 1);
    if (err <= best) best = err, fit.character = j;
  }
  return fit;
}

// Pulses of many shapes on whole-µs times, some exactly log-linear and some tones with
// intervals right at the 1 µs tolerance, some noisy, one with a zero frequency, two
// out of time order.
std::vector<std::vector<PulsePoint>> GeneratedPulses() {
  fixtures::Xorshift64 random(7);
  std::vector<std::vector<PulsePoint>> pulses;
  for (int i = 0; i < 240; ++i) {
    const int n = 3 + static_cast<int>(random.Next() % 70);
    const double f0 = 20000 + 80000 * random.Uniform(), f1 = 15000 + 60000 * random.Uniform();
    const double stepUs = 20 + 200 * random.Uniform();
    const double noise = i % 3 == 0 ? 0 : 0.01 * random.Uniform();
    std::vector<PulsePoint> p;
    for (int k = 0; k < n; ++k) {
      const double x = static_cast<double>(k) / (n - 1);
      double f = f0;
      switch (i % 6) {
        case 0: f = f0 * std::exp2(std::log2(f1 / f0) * x); break;
        case 1: f = f0 + (f1 - f0) * x; break;
        case 2: f = 1 / (1 / f0 + (1 / f1 - 1 / f0) * x); break;
        case 3: f = x < 0.6 ? f0 + (f1 - f0) * x / 0.6 : f1; break;
        case 4: break;
        default:
          // A tone with every third interval a hair over or under 1 µs longer or shorter.
          if (k % 3 == 1) f = 4e6 / (4e6 / f0 + (k % 2 ? 1 : -1) * (1 + 1e-3 * (random.Uniform() - 0.5)));
          break;
      }
      if (i % 6 != 5) f *= 1 + noise * (random.Uniform() - 0.5);
      p.push_back({std::round(k * stepUs) / 1e6, static_cast<float>(f)});
    }
    if (i == 7) p[n / 2].frequency = 0;
    if (i == 11 || i == 17) std::swap(p[1].time, p[n - 2].time);  // out of time order
    pulses.push_back(p);
  }
  return pulses;
}

// Measures one pulse with every point flagged; the flags (negated from the knee to the
// characteristic point, -0 for a zero frequency) give the fit.
Fit MeasuredFit(PulseStats &s, const std::vector<PulsePoint> &p, int ratio) {
  std::vector<double> flags(p.size(), 0);
  s.Init(ratio, 0, 1000, 0, 1e6, 1.0);
  for (size_t k = 0; k < p.size(); ++k) s.AddPoint(p[k].time, p[k].frequency, &flags[k]);
  s.MeasurePulse();
  Fit fit{-1, -1};
  for (int k = 0; k < static_cast<int>(flags.size()); ++k)
    if (std::signbit(flags[k])) {
      if (fit.knee < 0) fit.knee = k;
      fit.character = k;
    }
  return fit;
}

TEST(PulseStats, FitEqualsThePlainSearch) {
  PulseStats s;
  int tested = 0;
  for (const std::vector<PulsePoint> &p : GeneratedPulses())
    for (int ratio : {8, 16}) {
      const Fit plain = PlainFit(p, ratio);
      const Fit measured = MeasuredFit(s, p, ratio);
      ASSERT_TRUE(s.Valid());
      EXPECT_EQ(measured, plain) << "pulse " << tested << " of " << p.size() << " points, ratio " << ratio;
      EXPECT_EQ(s.LastKnee(), plain.knee);
      EXPECT_EQ(s.LastCharacter(), plain.character);
      EXPECT_EQ(s.CharacteristicTime(), static_cast<float>(p[plain.character].time));
      ++tested;
    }
}

TEST(PulseStats, ExpectedFitOnlyForTheSamePoints) {
  std::vector<PulsePoint> p;
  for (int k = 0; k < 40; ++k) p.push_back({k * 100e-6, static_cast<float>(60000 - 500 * k)});
  PulseStats s;
  const Fit plain = PlainFit(p, 8);
  const Fit given{plain.knee + 1, plain.character - 1};  // a fit the search would not make
  struct Case {
    int change;  // point whose frequency the expectation has one step higher, -1 none
    int available;
    bool taken;
  };
  const Case cases[] = {{-1, 40, true}, {0, 40, false}, {39, 40, false}, {-1, 41, false}, {-1, 39, false}};
  for (const Case &c : cases) {
    std::vector<PulsePoint> expected = p;
    expected.push_back({1.0, 1000});
    if (c.change >= 0) expected[c.change].frequency = std::nextafter(expected[c.change].frequency, 1e9f);
    s.Init(8, 0, 1000, 0, 1e6, 1.0);
    s.ExpectPulse(expected.data(), c.available, given.knee, given.character);
    for (const PulsePoint &q : p) s.AddPoint(q.time, q.frequency);
    s.ClearFlags();
    s.MeasurePulse();
    const Fit fit{s.LastKnee(), s.LastCharacter()};
    EXPECT_EQ(fit, c.taken ? given : plain) << "change " << c.change << ", available " << c.available;
    EXPECT_EQ(s.LastMatched(), c.change < 0 && c.available >= 40);
    EXPECT_EQ(s.CharacteristicFrequency(), p[fit.character].frequency);
  }
}

}  // namespace pulse_stats_test
