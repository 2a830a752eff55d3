#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "DetectorParts.h"
#include "fixtures/BatSignals.h"

namespace bat_pulse_detector_test {

// Four downward sweeps of 3 ms in noise, 12 ms apart: 50 ms, 300 frames, and the
// background known from frame 120 on.
constexpr int kCalls = 4;
constexpr double kFirst = 0.004, kInterval = 0.012, kDuration = 0.003;

std::vector<int16_t> Calls() {
  fixtures::SweepCall call;
  call.duration = kDuration;
  call.f0 = 70000;
  call.f1 = 40000;
  call.amplitude = 4000;
  return fixtures::RenderChannel(parts::kBatRate, 0.05, fixtures::CallTrain(kFirst, kInterval, kCalls, call), 30, 17);
}

struct Outcome {
  std::vector<double> events;
  int pulses = 0;
  int64_t synthesised = 0;
};

// One segment: every frame written, then the search run until it has nothing left, as
// at the end of a channel.
Outcome Detect(parts::BatParts &p, const std::vector<int16_t> &samples) {
  p.Begin(0);
  p.Feed(0, samples);
  p.ring.CompleteBackground(0);
  const int64_t before = p.synthesiser.GetSynthesisedFrames();
  while (p.detector.DetectNext(0)) {
  }
  Outcome o;
  o.events = p.PopEvents(0);
  o.pulses = p.detector.GetValidPulseCount(0);
  o.synthesised = p.synthesiser.GetSynthesisedFrames() - before;
  return o;
}

// Each sweep is one valid pulse whose kept events lie on it, spaced as its frequency
// says (four periods at ratio 8); only the pulses' frames are synthesised.
TEST(PulseSearchPart, EverySweepIsOnePulseWithItsEvents) {
  parts::BatParts p(parts::BatPartSettings(false));
  ASSERT_TRUE(p.ok);
  const Outcome o = Detect(p, Calls());
  EXPECT_EQ(o.pulses, kCalls);
  int onCalls[kCalls] = {};
  for (size_t i = 0; i < o.events.size(); ++i) {
    const double t = o.events[i] * 1e-6;
    const int call = static_cast<int>(std::floor((t - kFirst + kInterval / 2) / kInterval));
    ASSERT_TRUE(call >= 0 && call < kCalls) << t;
    const double into = t - (kFirst + call * kInterval);
    ASSERT_GT(into, -0.0004) << t;
    ASSERT_LT(into, kDuration + 0.0004) << t;
    ++onCalls[call];
    // Linear from 70 to 40 kHz: the spacing follows the frequency at that moment.
    if (i > 0 && o.events[i - 1] * 1e-6 > t - 0.0002 && into > 0.0002 && into < kDuration - 0.0002) {
      const double hz = 70000 - 30000 * into / kDuration;
      EXPECT_NEAR(o.events[i] - o.events[i - 1], 8 * 500000.0 / hz, 0.15 * 8 * 500000.0 / hz) << t;
    }
  }
  for (int c = 0; c < kCalls; ++c) EXPECT_GE(onCalls[c], 15) << "call " << c;
  // Four pulses of about 18 frames each, and not the whole segment.
  EXPECT_GT(o.synthesised, kCalls * 12);
  EXPECT_LT(o.synthesised, kCalls * 30);
}

// A pulse counts only when its longest run lasts within the duration limits (about
// 2.5 ms here), and only then are its events kept.
struct LimitCase {
  double minUs, maxUs;
  int pulses;
};

class DurationLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DurationLimits, DecideWhichPulsesCount) {
  parts::BatParts p(parts::BatPartSettings(false));
  ASSERT_TRUE(p.ok);
  p.geometry.minDurationUs = GetParam().minUs;
  p.geometry.maxDurationUs = GetParam().maxUs;
  const Outcome o = Detect(p, Calls());
  EXPECT_EQ(o.pulses, GetParam().pulses);
  EXPECT_EQ(o.events.empty(), GetParam().pulses == 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, DurationLimits,
                         ::testing::Values(LimitCase{1000, 20000, kCalls}, LimitCase{1000, 1500, 0},
                                           LimitCase{3500, 20000, 0}));

// compute, reset, compute: the search starts again at the segment's first frame, with
// no count and no search position kept from the segment before.
TEST(PulseSearchPart, ResetGivesTheSamePulsesAgain) {
  parts::BatParts p(parts::BatPartSettings(false));
  ASSERT_TRUE(p.ok);
  const std::vector<int16_t> samples = Calls();
  const Outcome first = Detect(p, samples);
  const Outcome again = Detect(p, samples);
  ASSERT_EQ(first.pulses, kCalls);
  EXPECT_EQ(again.pulses, first.pulses);
  EXPECT_EQ(again.events, first.events);
  EXPECT_EQ(again.synthesised, first.synthesised);
}

}  // namespace bat_pulse_detector_test
