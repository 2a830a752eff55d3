#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "DetectorHarness.h"
#include "analysis/BatPulseDetector.h"
#include "analysis/OutputAnalysis.h"
#include "analysis/PulseZcSynthesiser.h"
#include "fixtures/BatSignals.h"

namespace output_analysis_pulse_test {

using fixtures::CallTrain;
using fixtures::RenderChannel;
using fixtures::SweepCall;

// ---------------------------------------------------------------------------
// A train of FM sweeps in noise: the call count and the timing of every event.

struct TrainCase {
  int rate;
  bool hyperbolic;
};

std::string TrainName(const ::testing::TestParamInfo<TrainCase> &info) {
  return std::to_string(info.param.rate) + (info.param.hyperbolic ? "Hyperbolic" : "Linear");
}

class CallTrainTest : public ::testing::TestWithParam<TrainCase> {};

TEST_P(CallTrainTest, CountsEveryCallAndTimesItsCrossings) {
  const TrainCase &p = GetParam();
  SweepCall shape;  // 80 -> 30 kHz linear, 5 ms
  if (p.hyperbolic) {
    shape.hyperbolic = true;
    shape.f0 = 60000;
    shape.f1 = 25000;
    shape.duration = 0.004;
  }
  const auto calls = CallTrain(0.150, 0.100, 29, shape);
  const auto x = RenderChannel(p.rate, 3.0, calls, 30, 11);
  OutputAnalysis det(nullptr, harness::BatSettings());
  const harness::RunResult r = harness::Run(det, p.rate, 1, x);

  EXPECT_EQ(r.Pulses(0), 29);
  EXPECT_TRUE(r.readersAgree);
  EXPECT_EQ(r.leftAfterDrain, 0);

  // Events are stamped one hop early; the filters smear a call by at most one
  // analysis frame, so that is how far outside a call an event may fall.
  const double hop = 1e6 * det.GetHop() / p.rate;
  const double frame = 2e6 * det.GetKit()->GetN() / p.rate;
  std::vector<double> truth;
  for (const SweepCall &c : calls) {
    const auto z = fixtures::AnalyticZeroCrossings(c);
    truth.insert(truth.end(), z.begin(), z.end());
  }
  std::vector<int> perCall(calls.size(), 0);
  std::vector<double> firstIn(calls.size(), 1e18), lastIn(calls.size(), -1e18);
  double worst = 0;
  int timed = 0;
  const std::vector<double> events = r.Events(0);
  for (size_t i = 0; i < events.size(); ++i) {
    const double t = events[i] + hop;
    const size_t k = static_cast<size_t>(std::max(0.0, std::floor((t * 1e-6 - 0.1) / 0.1)));
    ASSERT_LT(k, calls.size()) << t;
    const SweepCall &c = calls[k];
    const double rel = t - c.start * 1e6;
    ASSERT_GT(rel, -frame) << "event at " << t << " us before call " << k;
    ASSERT_LT(rel, c.duration * 1e6 + frame) << "event at " << t << " us after call " << k;
    ++perCall[k];
    if (rel < c.ramp * 1e6 || rel > (c.duration - c.ramp) * 1e6) continue;
    firstIn[k] = std::min(firstIn[k], rel);
    lastIn[k] = std::max(lastIn[k], rel);
    const auto it = std::lower_bound(truth.begin(), truth.end(), t * 1e-6);
    double err = 1e9;
    if (it != truth.end()) err = std::fabs(*it - t * 1e-6) * 1e6;
    if (it != truth.begin()) err = std::min(err, std::fabs(*(it - 1) - t * 1e-6) * 1e6);
    worst = std::max(worst, err);
    ++timed;
    // Every eighth sign change is an event: four periods per interval.
    if (i + 1 < events.size()) {
      const double next = events[i + 1] + hop - c.start * 1e6;
      if (next <= (c.duration - c.ramp) * 1e6) {
        const double measured = 8 * 500000.0 / (next - rel);
        const double expected = fixtures::InstantFrequency(c, (rel + next) / 2e6);
        EXPECT_NEAR(measured / expected, 1.0, 0.03) << "interval at " << t << " us";
      }
    }
  }
  EXPECT_LE(worst, 1.5) << "largest timing error in us";
  EXPECT_GT(timed, 29 * 30);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_GT(perCall[k], 30) << "call " << k;
    EXPECT_GT(lastIn[k] - firstIn[k], calls[k].duration * 1e6 - 2 * calls[k].ramp * 1e6 - 300) << "call " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, CallTrainTest,
                         ::testing::Values(TrainCase{192000, false}, TrainCase{250000, false}, TrainCase{384000, false},
                                           TrainCase{500000, false}, TrainCase{192000, true}, TrainCase{250000, true},
                                           TrainCase{384000, true}, TrainCase{500000, true}),
                         TrainName);

// ---------------------------------------------------------------------------
// What must give no pulse, and the duration limits.

const int kRates[] = {192000, 250000, 384000, 500000};

SweepCall Tone(double start, double duration) {
  SweepCall c;
  c.start = start;
  c.duration = duration;
  c.f0 = c.f1 = 39062.5;  // the centre of bin 20 at 250 kHz
  return c;
}

double MeanInterval(const std::vector<double> &e) { return e.size() < 2 ? 0 : (e.back() - e.front()) / (e.size() - 1); }

TEST(Pulses, NoiseAndSilenceGiveNothing) {
  for (int rate : kRates) {
    for (double sigma : {0.0, 30.0, 3000.0}) {
      OutputAnalysis det(nullptr, harness::BatSettings());
      const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, {}, sigma, 21));
      EXPECT_EQ(r.Pulses(0), 0) << rate << " sigma " << sigma;
      EXPECT_LE(r.Events(0).size(), 5u) << rate << " sigma " << sigma;
    }
  }
}

TEST(Pulses, DurationLimits) {
  struct Case {
    const char *name;
    std::vector<SweepCall> calls;
    int pulses;
    size_t minEvents, maxEvents;
    double interval;  // mean event interval in us, 0 = not checked
  };
  SweepCall shortSweep;
  shortSweep.duration = 0.001;
  const Case cases[] = {
      {"1 ms sweeps", CallTrain(0.15, 0.1, 29, shortSweep), 0, 0, 0, 0},
      {"20 ms tone", {Tone(0.5, 0.020)}, 1, 150, 200, 102.4},
      {"480 ms tone", {Tone(0.5, 0.480)}, 1, 4600, 4700, 102.4},
      {"520 ms tone", {Tone(0.5, 0.520)}, 0, 0, 0, 0},
  };
  for (int rate : kRates) {
    for (const Case &c : cases) {
      OutputAnalysis det(nullptr, harness::BatSettings());
      const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, c.calls, 30, 5));
      const auto e = r.Events(0);
      EXPECT_EQ(r.Pulses(0), c.pulses) << c.name << " at " << rate;
      EXPECT_GE(e.size(), c.minEvents) << c.name << " at " << rate;
      EXPECT_LE(e.size(), c.maxEvents) << c.name << " at " << rate;
      if (c.interval > 0) {
        EXPECT_NEAR(MeanInterval(e), c.interval, 0.1) << c.name << " at " << rate;
      }
    }
  }
}

TEST(Pulses, DivideRatioSetsTheEventSpacing) {
  const struct {
    int ratio;
    double events, interval;
  } cases[] = {{1, 23437, 12.8}, {16, 1464, 204.8}};
  for (int rate : {250000, 384000}) {
    for (const auto &c : cases) {
      DetectorSettings s = harness::BatSettings();
      s.zcDivRatio = c.ratio;
      OutputAnalysis det(nullptr, s);
      const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 1.5, {Tone(0.5, 0.3)}, 30, 5));
      const auto e = r.Events(0);
      EXPECT_EQ(r.Pulses(0), 1) << c.ratio << " at " << rate;
      EXPECT_NEAR(e.size(), c.events, c.events * 0.01) << c.ratio << " at " << rate;
      EXPECT_NEAR(MeanInterval(e), c.interval, 0.01) << c.ratio << " at " << rate;
    }
  }
}

// With the minimum frequency raised to 20 kHz, a sweep whose track falls below
// 10 kHz is low-band and does not count, while one that stays above 20 kHz does.
TEST(Pulses, LowFrequencyRejection) {
  DetectorSettings s = harness::BatSettings();
  s.window.minFrequency = 20000;
  for (int rate : kRates) {
    for (double end : {6000.0, 22000.0}) {
      SweepCall c;
      c.f0 = 40000;
      c.f1 = end;
      c.duration = 0.010;
      OutputAnalysis det(nullptr, s);
      const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, CallTrain(0.15, 0.25, 10, c), 30, 7));
      EXPECT_EQ(r.Pulses(0), end < 10000 ? 0 : 10) << "40 -> " << end << " Hz at " << rate;
      EXPECT_GT(r.Events(0).size(), 100u) << "low-band pulses still give their events";
    }
  }
}

TEST(Pulses, AnEchoAfterEachCallAddsNothing) {
  for (int rate : kRates) {
    SweepCall c;
    auto calls = CallTrain(0.15, 0.1, 29, c);
    auto echoes = calls;
    for (SweepCall &e : echoes) {
      e.start += 0.0015;
      e.amplitude /= 4;  // -12 dB
    }
    calls.insert(calls.end(), echoes.begin(), echoes.end());
    OutputAnalysis det(nullptr, harness::BatSettings());
    EXPECT_EQ(harness::Run(det, rate, 1, RenderChannel(rate, 3.0, calls, 30, 7)).Pulses(0), 29) << rate;
  }
}

TEST(Pulses, StereoWithCallsOnOneChannel) {
  for (int rate : {250000, 384000}) {
    SweepCall c;
    const auto calls = RenderChannel(rate, 3.0, CallTrain(0.15, 0.1, 29, c), 30, 7);
    const auto noise = RenderChannel(rate, 3.0, {}, 30, 8);
    for (int callChannel : {0, 1}) {
      OutputAnalysis det(nullptr, harness::BatSettings());
      const auto r = harness::Run(
          det, rate, 2, callChannel == 0 ? fixtures::Interleave(calls, noise) : fixtures::Interleave(noise, calls));
      EXPECT_EQ(r.Pulses(callChannel), 29) << rate;
      EXPECT_EQ(r.Pulses(1 - callChannel), 0) << rate;
      EXPECT_TRUE(r.Events(1 - callChannel).empty());
      EXPECT_TRUE(r.readersAgree);
    }
  }
}

// A call with its second harmonic: the events follow the fundamental while the
// harmonic is moderately stronger (the half-bin check picks it), and the harmonic once
// it dominates.
TEST(Pulses, HarmonicCheckChoosesTheTrackedComponent) {
  for (int rate : {250000, 384000}) {
    for (double strength : {1.5, 3.0}) {
      SweepCall fundamental;
      fundamental.f0 = 40000;
      fundamental.f1 = 20000;
      fundamental.amplitude = 4000;
      SweepCall harmonic = fundamental;
      harmonic.f0 = 80000;
      harmonic.f1 = 40000;
      harmonic.amplitude = 4000 * strength;
      auto calls = CallTrain(0.15, 0.1, 20, fundamental);
      const auto upper = CallTrain(0.15, 0.1, 20, harmonic);
      calls.insert(calls.end(), upper.begin(), upper.end());
      OutputAnalysis det(nullptr, harness::BatSettings());
      const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 2.5, calls, 30, 3));
      EXPECT_EQ(r.Pulses(0), 20);
      const auto e = r.Events(0);
      const double hop = 1e6 * det.GetHop() / rate;
      int onFundamental = 0, onHarmonic = 0, intervals = 0;
      for (size_t i = 0; i + 1 < e.size(); ++i) {
        const double dt = e[i + 1] - e[i];
        if (dt > 500) continue;  // between calls
        ++intervals;
        const double sinceStart = std::fmod((e[i] + hop + dt / 2) * 1e-6 - 0.15 + 1.0, 0.1);
        const double f = fixtures::InstantFrequency(fundamental, sinceStart);
        const double measured = 8 * 500000.0 / dt;
        if (std::fabs(measured / f - 1) < 0.05) ++onFundamental;
        if (std::fabs(measured / (2 * f) - 1) < 0.05) ++onHarmonic;
      }
      const int expected = strength < 2 ? onFundamental : onHarmonic;
      EXPECT_GT(expected, intervals * 9 / 10) << rate << " harmonic x" << strength;
    }
  }
}

// Older classifier generations change the kernel window and the smoothing; calls
// are still found.
TEST(Pulses, ClassifierGenerationsStillCountEveryCall) {
  for (int version : {9, 11, 12}) {
    DetectorSettings s = harness::BatSettings();
    s.classifierLoaded = true;
    s.classifierConfigured = true;
    s.classifierVersion = version;
    OutputAnalysis det(nullptr, s);
    const auto r =
        harness::Run(det, 250000, 1, RenderChannel(250000, 3.0, CallTrain(0.15, 0.1, 29, SweepCall()), 30, 7));
    EXPECT_EQ(r.Pulses(0), 29) << "version " << version;
  }
}

// ---------------------------------------------------------------------------
// Segments: short ones, early calls, cuts, and reuse of one detector.

// A segment that ends before the first background refresh is judged against a
// background like the running one, so every call in it counts.
TEST(Pulses, ShortSegmentsCountEveryCall) {
  SweepCall c;
  const struct {
    const char *name;
    std::vector<SweepCall> calls;
    int pulses;
  } cases[] = {{"ten calls", CallTrain(0.02, 0.04, 10, c), 10},
               {"three calls", CallTrain(0.1, 0.1, 3, c), 3},
               {"noise only", {}, 0}};
  for (int rate : kRates) {
    for (const auto &k : cases) {
      OutputAnalysis det(nullptr, harness::BatSettings());
      const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 0.4, k.calls, 30, 13));
      EXPECT_EQ(r.Pulses(0), k.pulses) << k.name << " at " << rate;
    }
  }
}

// Calls in the first tens of milliseconds of a segment, where the spectrum waited
// longest for its background, count like all the others.
TEST(Pulses, EarlyCallsCount) {
  SweepCall c;
  for (int rate : kRates) {
    OutputAnalysis det(nullptr, harness::BatSettings());
    const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, CallTrain(0.01, 0.1, 29, c), 30, 7));
    EXPECT_EQ(r.Pulses(0), 29) << rate;
  }
}

TEST(Pulses, LengthLimitCutsSegmentsWithTheirOwnTimes) {
  SweepCall c;
  const auto calls = CallTrain(0.15, 0.1, 29, c);
  for (int rate : {250000, 500000}) {
    const int64_t limit = rate / 256;  // one second of reader frames
    OutputAnalysis det(nullptr, harness::BatSettings());
    const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, calls, 30, 7), nullptr, limit);
    ASSERT_GE(r.segments[0].size(), 3u);
    EXPECT_EQ(r.Pulses(0), 29) << rate;
    for (const harness::Segment &s : r.segments[0]) {
      const double length = 1e6 * 256.0 * limit / rate;
      for (double t : s.events) {
        EXPECT_GE(t, 0.0);
        EXPECT_LT(t, length);
      }
      // Times count from the segment's own start: each event lies in a call.
      const double offset = 1e6 * 256.0 * s.startFrame / rate;
      for (double t : s.events) {
        const double sinceCall = std::fmod((t + offset) * 1e-6 - 0.15 + 0.05, 0.1);
        EXPECT_LT(std::fabs(sinceCall - 0.05), 0.006) << t;
      }
    }
  }
}

TEST(Pulses, MaskDropsEndAndRestartSegments) {
  const int rate = 250000;
  SweepCall c;
  const auto calls = RenderChannel(rate, 3.0, CallTrain(0.15, 0.1, 29, c), 30, 7);
  // Channel 1 carries sound from 1.0 s to 2.0 s only; channel 0 throughout. A stereo
  // frame holds 128 samples per channel.
  const int64_t on = rate / 128, off = 2 * rate / 128;
  OutputAnalysis det(nullptr, harness::BatSettings());
  const auto r = harness::Run(det, rate, 2, fixtures::Interleave(calls, calls),
                              [&](int64_t f) { return (f >= on && f < off) ? 3u : 1u; });
  ASSERT_EQ(r.segments[1].size(), 1u);
  EXPECT_EQ(r.Pulses(0), 29);
  EXPECT_EQ(r.segments[1][0].validPulses, 10);  // calls at 1.05 ... 1.95 s
}

// A detector that processed other recordings first gives exactly what a fresh one
// gives: nothing of an earlier segment is ever read.
TEST(Pulses, ReuseGivesWhatAFreshDetectorGives) {
  SweepCall atStart;
  atStart.start = 0.0005;
  const auto later = CallTrain(0.1, 0.1, 3, SweepCall());
  std::vector<SweepCall> calls = {atStart};
  calls.insert(calls.end(), later.begin(), later.end());
  struct Run {
    int rate, channels;
    std::vector<int16_t> samples;
  };
  const auto loud = RenderChannel(384000, 2.0, CallTrain(0.05, 0.05, 39, SweepCall()), 3000, 3);
  const Run before[] = {{384000, 2, fixtures::Interleave(loud, loud)},
                        {500000, 1, RenderChannel(500000, 1.0, {}, 8000, 4)}};
  for (int rate : {250000, 384000}) {
    for (int raw : {1, 0}) {
      DetectorSettings s = harness::BatSettings();
      s.rawZc = raw;
      const auto target = RenderChannel(rate, 0.45, calls, 30, 17);
      OutputAnalysis fresh(nullptr, s);
      const auto expected = harness::Run(fresh, rate, 1, target);
      OutputAnalysis reused(nullptr, s);
      for (const Run &b : before) harness::Run(reused, b.rate, b.channels, b.samples);
      const auto got = harness::Run(reused, rate, 1, target);
      EXPECT_EQ(got.Pulses(0), expected.Pulses(0)) << rate << " raw " << !raw;
      EXPECT_EQ(got.Events(0), expected.Events(0)) << rate << " raw " << !raw;
      EXPECT_GT(expected.Events(0).size(), 100u);
    }
  }
}

// A recording cut into segments at the length limit gives, segment by segment, the
// very events and pulse counts that the same audio gives as separate files of those
// lengths, each through a detector of its own: a segment starts the same wherever it
// starts, whatever the segments before it left behind. The pieces reach the first
// background refresh (and at 2 s the later ones) at 384 kHz and end before it at
// 250 kHz, so both ways a segment's first frames are judged are compared.
struct PiecesCase {
  int rate;
  double pieceSeconds, totalSeconds;
  int rawZc;
};

class LongFileAndPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(LongFileAndPieces, GiveTheSameDetections) {
  const PiecesCase &p = GetParam();
  DetectorSettings s = harness::BatSettings();
  s.rawZc = p.rawZc;
  // Calls every 100 ms, at the same place in every piece: each segment reads the rows
  // the segment before it read at the same ring positions.
  const auto x = RenderChannel(p.rate, p.totalSeconds, CallTrain(0.02, 0.1, 48, SweepCall()), 30, 41);
  const int64_t pieceFrames = static_cast<int64_t>(p.pieceSeconds * p.rate / 256);
  OutputAnalysis whole(nullptr, s);
  const auto cut = harness::Run(whole, p.rate, 1, x, nullptr, pieceFrames);

  const size_t pieceSamples = static_cast<size_t>(pieceFrames) * 256;
  std::vector<harness::Segment> pieces;
  for (size_t from = 0; from + 256 <= x.size(); from += pieceSamples) {
    const std::vector<int16_t> piece(x.begin() + from, x.begin() + std::min(x.size(), from + pieceSamples));
    OutputAnalysis fresh(nullptr, s);
    const auto r = harness::Run(fresh, p.rate, 1, piece);
    ASSERT_EQ(r.segments[0].size(), 1u);
    pieces.push_back(r.segments[0][0]);
  }
  ASSERT_EQ(cut.segments[0].size(), pieces.size());
  ASSERT_GE(pieces.size(), 3u);
  int pulses = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(cut.segments[0][i].events, pieces[i].events) << "segment " << i;
    EXPECT_EQ(cut.segments[0][i].validPulses, pieces[i].validPulses) << "segment " << i;
    pulses += pieces[i].validPulses;
  }
  // Most calls of the train count.
  if (p.rawZc != 0) {
    EXPECT_GE(pulses, static_cast<int>(0.6 * p.totalSeconds / 0.1));
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, LongFileAndPieces,
                         ::testing::Values(PiecesCase{384000, 1.0, 2.4, 1}, PiecesCase{384000, 2.0, 4.6, 1},
                                           PiecesCase{250000, 0.5, 1.8, 1}, PiecesCase{384000, 0.4, 1.3, 0}));

// In long quiet stretches the detector may wait on an isolated frame for the next
// loud one; its backlog never outgrows the ring, and calls after the wait count.
TEST(Pulses, LongQuietStretchKeepsTheBacklogInTheRing) {
  for (int rate : {250000, 384000}) {
    SweepCall c;
    const auto calls = CallTrain(8.0, 0.1, 5, c);
    const auto x = RenderChannel(rate, 9.0, calls, 30, 23);
    OutputAnalysis det(nullptr, harness::BatSettings());
    det.BeginStream(rate, 1, 256);
    int64_t worst = 0;
    for (size_t f = 0; f + 256 <= x.size(); f += 256) {
      det.ProcessBlock(&x[f], 1u, 0);
      worst = std::max(worst, det.GetFramesWritten(0) - det.GetFrameReadIndex(0));
      double t;
      while (det.PopZeroCrossing(0, OutputAnalysis::kZcReaderZcOutput, &t)) {
      }
    }
    det.EndChannel(0);
    EXPECT_LE(worst, OutputAnalysis::kRingFrames) << rate;
    EXPECT_EQ(det.GetValidPulseCount(0), 5) << rate;
  }
}

// ---------------------------------------------------------------------------
// Raw mode: every event of the backlog is synthesised and kept.

TEST(Pulses, RawModeKeepsEveryEvent) {
  DetectorSettings s = harness::BatSettings();
  s.rawZc = 0;
  SweepCall c;
  for (int rate : {250000, 384000}) {
    OutputAnalysis det(nullptr, s);
    const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, CallTrain(0.15, 0.1, 29, c), 30, 7));
    // A call whose run is still open when a raw chunk ends is not counted.
    EXPECT_GE(r.Pulses(0), 25) << rate;
    EXPECT_LE(r.Pulses(0), 29) << rate;
    EXPECT_GT(r.Events(0).size(), 29u * 60) << rate;
    EXPECT_EQ(r.leftAfterDrain, 0);
  }
}

// A short raw-mode segment that starts with sound: its first frame's events fall
// before the segment start, and must not hide the rest from the readers.
TEST(Pulses, RawShortSegmentStartingWithSoundKeepsItsEvents) {
  DetectorSettings s = harness::BatSettings();
  s.rawZc = 0;
  SweepCall c;
  c.start = 0;
  c.ramp = 0;
  for (int rate : kRates) {
    OutputAnalysis det(nullptr, s);
    const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 0.5, {c}, 30, 7));
    const auto e = r.Events(0);
    EXPECT_EQ(r.leftAfterDrain, 0) << rate;
    ASSERT_GT(e.size(), 55u) << rate;
    EXPECT_GE(e.front(), 0.0);
    EXPECT_LT(e.front(), 300.0) << rate;
    EXPECT_GT(e.back(), 4500.0) << rate;
  }
}

// Digital silence has no zero crossings: exact zeros after a zero state are none.
TEST(Pulses, RawModeFindsNoCrossingsInDigitalSilence) {
  DetectorSettings s = harness::BatSettings();
  s.rawZc = 0;
  for (int rate : {250000, 384000}) {
    OutputAnalysis det(nullptr, s);
    const auto r = harness::Run(det, rate, 1, RenderChannel(rate, 3.0, {}, 0, 1));
    EXPECT_EQ(r.Events(0).size(), 0u) << rate;
    EXPECT_EQ(r.Pulses(0), 0) << rate;
  }
}

// More events in one raw chunk than the ring holds: the earliest are kept in order
// and nothing the readers have not seen is overwritten.
TEST(Pulses, RawFloodNeverOverwritesUnreadEvents) {
  DetectorSettings s = harness::BatSettings();
  s.rawZc = 0;
  s.zcDivRatio = 1;
  s.window.maxFrequency = 250000;
  SweepCall burst;
  burst.duration = 0.4;
  burst.f0 = burst.f1 = 200000;  // 400,000 sign changes per second
  OutputAnalysis det(nullptr, s);
  const auto r = harness::Run(det, 500000, 1, RenderChannel(500000, 3.0, CallTrain(0.1, 0.5, 5, burst), 30, 3));
  const auto e = r.Events(0);
  ASSERT_GT(e.size(), 600000u);
  EXPECT_LT(e.front(), 100500.0);
  for (size_t i = 1; i < e.size(); ++i) ASSERT_GT(e[i], e[i - 1]) << i;
  EXPECT_EQ(r.leftAfterDrain, 0);
}

// Above about 1.07 MHz twice (gap + maximum duration) no longer fits the ring; the
// detector then waits as long as the ring allows and still examines every frame.
TEST(Pulses, VeryHighRatesStillCountEveryCall) {
  OutputAnalysis det(nullptr, harness::BatSettings());
  const auto r =
      harness::Run(det, 1500000, 1, RenderChannel(1500000, 3.0, CallTrain(0.15, 0.1, 29, SweepCall()), 30, 3));
  EXPECT_LT(det.GetDetectionLag(), OutputAnalysis::kRingFrames);
  EXPECT_EQ(r.Pulses(0), 29);
}

// ---------------------------------------------------------------------------
// The pure pieces.

TEST(PulsePieces, ClimbPeakTies) {
  const struct {
    std::vector<float> v;
    int start, upLimit;
    int bin;
    float value;
  } cases[] = {
      {{0, 1, 2, 2, 1, 0, 0}, 1, 5, 3, 2},  // equal values keep climbing upward
      {{0, 5, 3, 1, 3, 5, 0}, 3, 5, 1, 5},  // a tie between directions goes down
      {{0, 1, 3, 1, 4, 0, 0}, 2, 5, 2, 3},  // a local peak stops both ways
      {{0, 1, 2, 3, 4, 5, 9}, 2, 5, 5, 5},  // never past the upper limit
      {{9, 5, 4, 3, 2, 1, 0}, 4, 5, 1, 5},  // never below bin 1
      {{0, 7, 7, 7, 7, 7, 0}, 3, 5, 1, 7},  // a plateau: both reach its ends, down wins
  };
  for (const auto &c : cases) {
    int bin = c.start;
    const float value = BatPulseDetector::ClimbPeak(
        c.start, c.upLimit, 1, [&](int k) { return c.v[k]; }, &bin);
    EXPECT_EQ(bin, c.bin) << "start " << c.start;
    EXPECT_EQ(value, c.value) << "start " << c.start;
  }
}

TEST(PulsePieces, ConsistencyOfFiveEvents) {
  // Events every 4 periods of a sweep: smooth for a steady or slowly changing
  // frequency, not when the last interval is 30 % longer, nor for noise-like spacing.
  auto sweep = [](double f0, double rate) {
    double t[5], time = 0, f = f0;
    for (int i = 0; i < 5; ++i) {
      t[i] = time;
      time += 8 * 500000.0 / f;
      f += rate;
    }
    return std::vector<double>(t, t + 5);
  };
  auto consistent = [](std::vector<double> t) { return PulseZcSynthesiser::IsConsistentWindow(t.data(), 8); };
  EXPECT_TRUE(consistent(sweep(40000, 0)));
  EXPECT_TRUE(consistent(sweep(80000, -500)));
  auto bumped = sweep(40000, 0);
  bumped[4] += 0.3 * (bumped[4] - bumped[3]);
  EXPECT_FALSE(consistent(bumped));
  // The allowance grows with frequency: 10 % passes at 80 kHz but not at 20 kHz.
  auto high = sweep(80000, 0), low = sweep(20000, 0);
  high[4] += 0.1 * (high[4] - high[3]);
  low[4] += 0.1 * (low[4] - low[3]);
  EXPECT_TRUE(consistent(high));
  EXPECT_FALSE(consistent(low));
  EXPECT_FALSE(consistent({0, 50, 180, 200, 390}));
}

TEST(PulsePieces, EchoFilterInvertsTheProfile) {
  DetectorFft kit(64, 50, 2, 500, 4, 32);
  ASSERT_TRUE(kit.IsOk());
  float taps[16];
  // A direct path and an echo of 0.3 one frame later: the inverse is (-0.3)^q.
  float *profile = kit.DeconvForward()->Real();
  std::fill(profile, profile + 32, 0.0f);
  profile[0] = 1.0f;
  profile[1] = 0.3f;
  ASSERT_TRUE(BatPulseDetector::BuildEchoFilter(kit, taps));
  for (int q = 0; q < 16; ++q) EXPECT_NEAR(taps[q], std::pow(-0.3, q), 1e-5) << q;
  // The value one frame before the direct path is taken off the echo.
  std::fill(profile, profile + 32, 0.0f);
  profile[0] = 1.0f;
  profile[1] = 0.5f;
  profile[31] = 0.2f;
  ASSERT_TRUE(BatPulseDetector::BuildEchoFilter(kit, taps));
  EXPECT_NEAR(taps[1], -0.3, 1e-5);
  // An echo as strong as the direct path has a zero response: no filter, no NaN.
  std::fill(profile, profile + 32, 0.0f);
  profile[0] = profile[1] = 2.0f;
  EXPECT_FALSE(BatPulseDetector::BuildEchoFilter(kit, taps));
}

}  // namespace output_analysis_pulse_test
