// The detector hands each segment's values to its host once, as the segment ends and
// after the last pulse of its backlog is counted: at a mask drop, at the worker's length
// limit and at the end of the recording, on either channel.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DetectorHarness.h"
#include "analysis/OutputAnalysis.h"
#include "fixtures/BatSignals.h"

namespace detector_host_test {

constexpr int kRate = 384000;  // a reader frame of 256 mono samples is 2/3 ms
constexpr int kCalls = 14;

struct RecordingHost : OutputAnalysisHost {
  void SetSegmentValue(int channel, const wxString &key, const wxString &value) override {
    keys.push_back(std::string(key.utf8_str()));
    values[channel == 1 ? 1 : 0].push_back(std::string(value.utf8_str()));
  }
  std::vector<std::string> keys;
  std::vector<std::string> values[2];
};

struct HostCase {
  const char *label;
  int channels;
  std::function<unsigned(int64_t)> mask;  // null: every channel on throughout
  int64_t maxFrames;                      // the worker's length limit (0: none)
  size_t segments[2];                     // expected per channel
  int calls;                              // the count of channel 0's one segment (0: not known)
};

void PrintTo(const HostCase &k, std::ostream *os) { *os << k.label; }

class DetectorHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(DetectorHost, GetsEachSegmentsValidPulsesOnceAsItEnds) {
  const HostCase &k = GetParam();
  // 14 calls from 0.15 s, 100 ms apart, in 1.6 s of light noise.
  const std::vector<int16_t> mono =
      fixtures::RenderChannel(kRate, 1.6, fixtures::CallTrain(0.150, 0.100, kCalls, fixtures::SweepCall()), 30, 5);
  const std::vector<int16_t> samples = k.channels == 2 ? fixtures::Interleave(mono, mono) : mono;
  RecordingHost host;
  OutputAnalysis detector(nullptr, harness::BatSettings(), &host);
  ASSERT_TRUE(detector.IsOk());
  const harness::RunResult r = harness::Run(detector, kRate, k.channels, samples, k.mask, k.maxFrames);

  int total = 0;
  for (int c = 0; c < k.channels; ++c) {
    ASSERT_EQ(r.segments[c].size(), k.segments[c]) << "channel " << c;
    // The count the later stages read once the segment has ended, and nothing else.
    std::vector<std::string> counted;
    for (const harness::Segment &s : r.segments[c]) counted.push_back(std::to_string(s.validPulses));
    EXPECT_EQ(host.values[c], counted) << "channel " << c;
    total += r.Pulses(c);
  }
  EXPECT_EQ(host.keys, std::vector<std::string>(host.keys.size(), OutputAnalysis::kValidPulsesKey));
  EXPECT_GT(total, 0);
  if (k.calls > 0) {
    EXPECT_EQ(host.values[0], std::vector<std::string>{std::to_string(k.calls)});
  }

  // A channel that is no longer open has no segment to end.
  const size_t before = host.keys.size();
  detector.EndAll();
  EXPECT_EQ(host.keys.size(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DetectorHost,
    ::testing::Values(
        HostCase{"EndOfRecording", 1, nullptr, 0, {1, 0}, kCalls},
        // Off for 0.1 s from about 0.67 s: two segments, ended by the drop and the end.
        HostCase{"MaskDrop", 1, [](int64_t f) { return f >= 1000 && f < 1150 ? 0u : 1u; }, 0, {2, 0}, 0},
        // Cut at 1 s and again at 2 s of frames: the second cut never comes.
        HostCase{"LengthLimit", 1, nullptr, 1500, {2, 0}, 0},
        // Channel 1 only for the first 0.4 s: its segment ends at its drop.
        HostCase{"SecondChannelEndsFirst", 2, [](int64_t f) { return f < 1200 ? 3u : 1u; }, 0, {1, 1}, kCalls}),
    [](const ::testing::TestParamInfo<HostCase> &info) { return std::string(info.param.label); });

}  // namespace detector_host_test
