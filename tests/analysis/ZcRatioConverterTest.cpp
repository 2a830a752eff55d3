// Crossing times of each divide ratio to ratio-8 intervals, worked by hand: the two ways
// of splitting ratio 16 part where the proportion's precision decides the rounding.
#include "analysis/ZcRatioConverter.h"

#include <gtest/gtest.h>

#include <vector>

namespace zc_ratio_converter_test {

using Split = ZcRatioConverter::Split16;

struct Case {
  const char *what;
  int ratio;
  Split split;
  std::vector<double> times;
  bool flush;
  std::vector<double> intervals;
};

TEST(ZcRatioConverter, IntervalsOfEachRatio) {
  const Case cases[] = {
      {"ratio 8 passes", 8, Split::kDouble, {100, 250.4, 250.6}, false, {100, 150, 1}},
      {"ratio 0 reads as 8", 0, Split::kDouble, {100}, false, {100}},
      {"ratio 256 reads as 8", 256, Split::kDouble, {100}, false, {100}},
      {"16 in double", 16, Split::kDouble, {35, 50}, false, {18, 17, 11, 4}},
      {"16 in single", 16, Split::kSingleGuarded, {35, 50}, false, {18, 17, 10, 5}},
      // Nothing to split in proportion to: passed whole, or clamped to at least 1.
      {"16 guarded", 16, Split::kSingleGuarded, {10, 0}, false, {5, 5, -10}},
      {"16 unguarded", 16, Split::kDouble, {10, 0}, false, {5, 5, -11, 1}},
      {"2 sums four", 2, Split::kDouble, {10, 20, 30, 40, 50}, false, {40}},
      {"2 flushes the rest", 2, Split::kDouble, {10, 20, 30, 40, 50}, true, {40, 10}},
      {"8 has nothing to flush", 8, Split::kDouble, {10}, true, {10}},
      {"3 re-timed", 3, Split::kDouble, {30, 60, 90, 120, 150, 180}, false, {80, 80}},
  };
  for (const Case &c : cases) {
    ZcRatioConverter r(c.split);
    r.Reset(c.ratio);
    std::vector<double> got;
    auto emit = [&got](double x) { got.push_back(x); };
    for (double t : c.times) r.Add(t, emit);
    if (c.flush) r.FlushSum(emit);
    EXPECT_EQ(got, c.intervals) << c.what;
  }
}

}  // namespace zc_ratio_converter_test
