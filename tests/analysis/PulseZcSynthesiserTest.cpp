#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "DetectorParts.h"
#include "fixtures/BatSignals.h"

namespace pulse_zc_synthesiser_test {

constexpr double kToneHz = 45000;
// One event every eight sign changes: four periods of the tone.
constexpr double kEventUs = 8 * 500000.0 / kToneHz;

struct Burst {
  double start, duration;  // s
};
// Two tones, the second the longer, in noise of standard deviation sigma.
const Burst kShort{0.001, 0.0018}, kLong{0.005, 0.0035};

std::vector<int16_t> TwoTones(double sigma) {
  std::vector<fixtures::SweepCall> calls;
  for (const Burst &b : {kShort, kLong}) {
    fixtures::SweepCall c;
    c.start = b.start;
    c.duration = b.duration;
    c.f0 = c.f1 = kToneHz;
    c.amplitude = 3000;
    calls.push_back(c);
  }
  return fixtures::RenderChannel(parts::kBatRate, 0.011, calls, sigma, 3);
}

bool Within(double us, const Burst &b) {
  const double slack = 400;  // two frames and a bit: the ramps and the one-hop offset
  return us >= b.start * 1e6 - slack && us <= (b.start + b.duration) * 1e6 + slack;
}

// The parts with the two tones written and the background known.
struct Fixture {
  explicit Fixture(bool raw) : p(parts::BatPartSettings(raw)), centroids(SpectrogramRing::kFrames, 0.0f) {
    // Sub-windows of 4 frames and a refresh at frame 48, so that the background is
    // known within the 66 frames and taken from sub-windows the tones leave free.
    p.geometry.gapFrames = 8;
    p.geometry.maxFrames = 40;
  }
  bool Fill(double sigma = 30) {
    if (!p.ok) return false;
    p.Begin(0);
    p.Feed(0, TwoTones(sigma));
    p.ring.CompleteBackground(0);
    // The centroids the pulse search hands over: the tone's bin in every frame.
    std::fill(centroids.begin(), centroids.end(), static_cast<float>(kToneHz / parts::kBatBinHz));
    return p.ring.Rows(0).Known();
  }
  PulseZcSynthesiser::Result All() {
    return p.synthesiser.Synthesise(0, 0, p.ring.Rows(0).Written(), centroids.data());
  }
  parts::BatParts p;
  std::vector<float> centroids;
};

// Raw mode: the whole range through the fixed band, every event kept. Without noise
// every event lies on a tone, spaced by four of its periods. A run counts when it
// closes within the duration limits: the first tone's closes at the second tone at the
// latest, the second tone's at its fading end or not at all.
struct RawCase {
  double minUs, maxUs;
  int closedAtLeast, closedAtMost;
};

class RawMode : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawMode, KeepsEveryEventOfTheTonesAndCountsClosedRuns) {
  Fixture x(true);
  x.p.geometry.minDurationUs = GetParam().minUs;
  x.p.geometry.maxDurationUs = GetParam().maxUs;
  ASSERT_TRUE(x.Fill(0));
  const PulseZcSynthesiser::Result r = x.All();
  const std::vector<double> events = x.p.PopEvents(0);
  int onShort = 0, onLong = 0;
  for (double t : events) {
    onShort += Within(t, kShort);
    onLong += Within(t, kLong);
  }
  EXPECT_EQ(onShort + onLong, static_cast<int>(events.size()));
  EXPECT_NEAR(onShort, kShort.duration * 1e6 / kEventUs, 4);
  EXPECT_NEAR(onLong, kLong.duration * 1e6 / kEventUs, 4);
  // Unsteady only where a tone fades in or out, and across the silence.
  int steady = 0;
  for (size_t i = 1; i < events.size(); ++i) steady += std::fabs(events[i] - events[i - 1] - kEventUs) < 2.0;
  EXPECT_GE(steady, static_cast<int>(events.size()) - 10);
  EXPECT_GE(r.closedRuns, GetParam().closedAtLeast);
  EXPECT_LE(r.closedRuns, GetParam().closedAtMost);
  EXPECT_NEAR(r.longestUs, kLong.duration * 1e6, 500);
  EXPECT_EQ(x.p.synthesiser.GetSynthesisedFrames(), x.p.ring.Rows(0).Written());
}

// Both tones allowed; the shorter alone; neither.
INSTANTIATE_TEST_SUITE_P(Limits, RawMode,
                         ::testing::Values(RawCase{1000, 20000, 1, 2}, RawCase{1000, 2500, 1, 1},
                                           RawCase{500, 1000, 0, 0}));

// Enhanced mode keeps the longest run alone, and nothing when its duration is out of
// the limits (even when a shorter run would be within them).
struct KeepCase {
  double minUs, maxUs;
  bool keepsLong;
};

class KeepsTheLongestRun : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepsTheLongestRun, WhenItsDurationIsAllowed) {
  Fixture x(false);
  x.p.geometry.minDurationUs = GetParam().minUs;
  x.p.geometry.maxDurationUs = GetParam().maxUs;
  ASSERT_TRUE(x.Fill());
  const PulseZcSynthesiser::Result r = x.All();
  EXPECT_NEAR(r.longestUs, kLong.duration * 1e6, 500);
  EXPECT_EQ(r.closedRuns, 0);  // counted by the pulse search in this mode
  const std::vector<double> events = x.p.PopEvents(0);
  if (!GetParam().keepsLong) {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(x.p.events.Of(0).WriteIndex(), 0);
    return;
  }
  ASSERT_FALSE(events.empty());
  for (double t : events) EXPECT_TRUE(Within(t, kLong)) << t;
  EXPECT_NEAR(events.back() - events.front(), r.longestUs, kEventUs + 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, KeepsTheLongestRun,
                         ::testing::Values(KeepCase{1000, 20000, true}, KeepCase{1000, 2500, false},
                                           KeepCase{4000, 20000, false}));

// compute, reset, compute: the count towards the next event and the sign state
// restart with the segment, so the same frames give the same events and runs again.
TEST(SynthesiserPart, ResetGivesTheSameEventsAgain) {
  Fixture x(true);
  ASSERT_TRUE(x.Fill());
  // Ending within the first tone leaves a count and a sign behind.
  const int64_t frames = static_cast<int64_t>((kShort.start + kShort.duration / 2) * parts::kBatRate / 32);
  const PulseZcSynthesiser::Result first = x.p.synthesiser.Synthesise(0, 0, frames, x.centroids.data());
  const std::vector<double> before = x.p.PopEvents(0);
  x.p.synthesiser.Reset(0);
  x.p.events.Reset(0);
  const PulseZcSynthesiser::Result again = x.p.synthesiser.Synthesise(0, 0, frames, x.centroids.data());
  ASSERT_GE(before.size(), 5u);
  EXPECT_EQ(x.p.PopEvents(0), before);
  EXPECT_EQ(again.longestUs, first.longestUs);
  EXPECT_EQ(again.closedRuns, first.closedRuns);
}

}  // namespace pulse_zc_synthesiser_test
