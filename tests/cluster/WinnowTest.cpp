#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cluster/Winnow.h"

namespace winnow_test {

const float kPos[2] = {1, 0}, kNeg[2] = {0, 1};

void Epoch(Winnow &w) {
  w.Train(kPos, +1);
  w.Train(kNeg, -1);
  w.Update();
  w.KeepBest();
}

TEST(Winnow, FirstEpochStepAndFrozenBytes) {
  Winnow w(2, true);
  EXPECT_FLOAT_EQ(w.Score(kPos), 0.0f);
  w.Train(kPos, +1);  // a score of 0 is a hit for +1 ...
  w.Train(kNeg, -1);  // ... and a miss for -1
  EXPECT_EQ(w.Hits(0), 1);
  EXPECT_EQ(w.Misses(1), 1);
  w.Update();
  EXPECT_NEAR(w.Positive()[0], 0.7310586, 1e-6);
  EXPECT_NEAR(w.Positive()[1], 0.2689414, 1e-6);
  EXPECT_NEAR(w.Negative()[0], 0.2689414, 1e-6);
  EXPECT_NEAR(w.Negative()[1], 0.7310586, 1e-6);
  w.KeepBest();
  Epoch(w);  // all hits: this epoch's weights become the best
  w.Freeze();
  EXPECT_FALSE(w.IsTrainable());
  EXPECT_EQ(w.BytePositive()[0], 94);
  EXPECT_EQ(w.BytePositive()[1], 34);
  EXPECT_EQ(w.ByteNegative()[0], 34);
  EXPECT_EQ(w.ByteNegative()[1], 94);
  EXPECT_FLOAT_EQ(w.Score(kPos), 0.46875f);
  EXPECT_FLOAT_EQ(w.Score(kNeg), -0.46875f);
}

TEST(Winnow, FirstEpochNeverBeatenFreezesToStartingWeights) {
  Winnow w(5, true);
  const float x[5] = {1, 2, 3, 4, 5};
  for (int e = 0; e < 3; ++e) {
    // One vector under both labels: every epoch gets one label wrong, so none
    // beats the first.
    w.Train(x, +1);
    w.Train(x, -1);
    w.Update();
    w.KeepBest();
  }
  EXPECT_EQ(w.Epoch(), 3);
  w.Freeze();
  for (int d = 0; d < 5; ++d) {
    EXPECT_EQ(w.BytePositive()[d], 64) << d;
    EXPECT_EQ(w.ByteNegative()[d], 64) << d;
  }
}

TEST(Winnow, LabelWithoutSamplesKeepsWeightsFinite) {
  Winnow w(3, true);
  const float x[3] = {1, -1, 0.5f};
  for (int e = 0; e < 4; ++e) {
    w.Train(x, -1);  // the positive label never has a sample
    w.Update();
    w.KeepBest();
  }
  for (int d = 0; d < 3; ++d) {
    EXPECT_TRUE(std::isfinite(w.Positive()[d]));
    EXPECT_TRUE(std::isfinite(w.Negative()[d]));
  }
  EXPECT_LT(w.Score(x), 0.0f);
}

TEST(Winnow, StepsAreClampedAndLargeWeightsFreezeTo255) {
  Winnow w(8, true);
  float big[8] = {100};
  w.Train(big, -1);  // a miss whose step would be -100
  w.Update();
  const double lo = std::exp(-3.0), hi = std::exp(3.0);
  EXPECT_NEAR(w.Positive()[0], lo / (lo + 7), 1e-6);
  EXPECT_NEAR(w.Negative()[0], hi / (hi + 7), 1e-6);
  EXPECT_NEAR(w.Negative()[1], 1 / (hi + 7), 1e-6);
  w.KeepBest();
  w.Train(big, -1);
  w.Update();
  w.KeepBest();
  const float trained = w.Score(big);
  w.Freeze();
  // hi / (hi + 7) is above 255 / (64 * 8): the byte saturates and the frozen score shrinks.
  EXPECT_EQ(w.ByteNegative()[0], 255);
  EXPECT_EQ(w.BytePositive()[0], 4);
  EXPECT_LT(trained, w.Score(big));
  EXPECT_LT(w.Score(big), 0.0f);
}

TEST(Winnow, EpochWithoutMissesChangesOnlyCounters) {
  Winnow w(2, true);
  Epoch(w);
  const std::vector<float> p(w.Positive(), w.Positive() + 2), n(w.Negative(), w.Negative() + 2);
  Epoch(w);  // all hits
  EXPECT_EQ(w.Positive()[0], p[0]);
  EXPECT_EQ(w.Negative()[1], n[1]);
  EXPECT_EQ(w.Hits(0), 0);  // counters restart with every epoch
}

TEST(Winnow, SetWeightsGivesFrozenScores) {
  Winnow w(3, false);
  const uint8_t p[3] = {192, 0, 64}, n[3] = {0, 192, 64};
  w.SetWeights(p, n);
  const float x[3] = {1, 0.5f, 9};
  EXPECT_FLOAT_EQ(w.Score(x), (192 - 96) / (64.0f * 3));
}

}  // namespace winnow_test
