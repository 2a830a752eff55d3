#include "storage/DcRemover.h"

#include <gtest/gtest.h>

#include <vector>

namespace dc_remover_test {

// A frame of 256 interleaved samples: channel 0 gets a, channel 1 (when
// stereo) gets b.
std::vector<int16_t> Frame(int channels, int a, int b = 0) {
  std::vector<int16_t> f(DcRemover::kFrameSamples);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<int16_t>(channels == 2 && i % 2 ? b : a);
  return f;
}

struct DcCase {
  const char *name;
  int channels;
  // Frames given in order, each as the two channel values, and what the
  // last one delivers per channel.
  std::vector<std::pair<int, int>> frames;
  int expected0;
  int expected1;
};

class DcRemoval : public ::testing::TestWithParam<DcCase> {};

TEST_P(DcRemoval, SubtractsTheRunningMeanOfEachChannel) {
  const DcCase &c = GetParam();
  DcRemover dc;
  std::vector<int16_t> out(DcRemover::kFrameSamples);
  for (const auto &f : c.frames) dc.Apply(Frame(c.channels, f.first, f.second).data(), c.channels, out.data());
  for (size_t i = 0; i < out.size(); ++i) {
    const bool second = c.channels == 2 && i % 2;
    ASSERT_EQ(out[i], second ? c.expected1 : c.expected0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DcRemoval,
    ::testing::Values(DcCase{"ConstantMonoFromTheFirstFrame", 1, {{1000, 0}}, 0, 0},
                      DcCase{"ChannelsApart", 2, {{1000, -2000}}, 0, 0},
                      // The mean runs from the start: 0 then 512 gives a mean of 256.
                      DcCase{"MeanIncludesEarlierFrames", 1, {{0, 0}, {512, 0}}, 256, 0},
                      DcCase{"StereoMeansRunApart", 2, {{0, 100}, {512, 300}}, 256, 100},
                      // 0.5 rounds up: floor(x + 0.5).
                      DcCase{"MeanRoundsHalfUp", 1, {{0, 0}, {1, 0}}, 0, 0},
                      DcCase{"ResultIsClamped", 2, {{-32768, 32767}, {-32768, 32767}, {32767, -32768}}, 32767, -32768}),
    [](const ::testing::TestParamInfo<DcCase> &info) { return info.param.name; });

}  // namespace dc_remover_test
