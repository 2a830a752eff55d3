/*
 * Checks the statistics that ClusterModel gathers to normalise its inputs. Feeders pass count, sum
 * and sum-of-squares arrays to AddStatistics, and FinishStatistics turns them into means,
 * variances and deviations. The tests then use those figures on a frame through NormalizeFrame and
 * on a detection vector through DetectionVector. Both global modes are covered, including the case
 * of no data at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/cluster/ClusterTestSupport.h"

// With nothing added, FinishStatistics must still give usable figures: mean 0 and deviation 1, so
// normalising leaves values unchanged instead of dividing by zero.
TEST(ClusterStatistics, NoDetectionsGiveZeroMeansAndUnitSpread) {
  for (int globalMode : {0, 1}) {
    ClusterSettings s;
    s.globalMode = globalMode;
    ClusterModel m(&s);
    m.FinishStatistics();
    for (int i = 0; i < m.FeatureCount(); ++i) {
      EXPECT_EQ(m.DetectionMean(i), 0.0);
      EXPECT_EQ(m.DetectionVariance(i), 1.0);
      EXPECT_EQ(m.DetectionStd(i), 1.0);
    }
    for (int d = 0; d < m.FrameDims(); ++d) {
      EXPECT_EQ(m.FrameMean(d), 0.0);
      EXPECT_EQ(m.FrameStd(d), 1.0);
    }
  }
}

// The arrays are sum and sum of squares per feature, so feeder one's {4, 10} is 1 + 3 and 1 + 9,
// and feeder two adds 5 and 25. Feature 0 then has mean 9/3 = 3 and variance 35/3 - 9. Feature 1
// has mean 6/3 = 2 and variance 12/3 - 4 = 0, which is replaced by 1.
TEST(ClusterStatistics, FeedersAddUpAndFinishGivesMomentsWithConstantFeaturesAtOne) {
  ClusterSettings s;
  s.globalMode = 1;
  ClusterModel m(&s);
  // Two feeders: feature 0 takes 1, 3 and 5; feature 1 is always 2 (no spread).
  double ds1[11] = {4, 4}, dq1[11] = {10, 8}, ds2[11] = {5, 2}, dq2[11] = {25, 4};
  double fs1[12] = {6, 0}, fq1[12] = {20, 0}, fs2[12] = {}, fq2[12] = {};
  // The second feeder adds one detection and no frames, so only the detection counts grow.
  m.AddStatistics(2, ds1, dq1, 2, fs1, fq1);
  m.AddStatistics(1, ds2, dq2, 0, fs2, fq2);
  m.FinishStatistics();
  EXPECT_EQ(m.DetectionCount(), 3);
  EXPECT_EQ(m.FrameCount(), 2);
  EXPECT_DOUBLE_EQ(m.DetectionMean(0), 3.0);
  EXPECT_DOUBLE_EQ(m.DetectionVariance(0), 35.0 / 3 - 9);
  EXPECT_DOUBLE_EQ(m.DetectionStd(0), std::sqrt(35.0 / 3 - 9));
  EXPECT_DOUBLE_EQ(m.DetectionMean(1), 2.0);
  EXPECT_DOUBLE_EQ(m.DetectionVariance(1), 1.0);
  EXPECT_DOUBLE_EQ(m.FrameMean(0), 3.0);
  EXPECT_DOUBLE_EQ(m.FrameStd(0), 1.0);  // 20/2 - 9 = 1
  EXPECT_DOUBLE_EQ(m.FrameStd(1), 1.0);  // no spread
  // Dimension 0 becomes (5 - 3) / 1 = 2. Dimension 1 had no frames with a value, so its mean is 0
  // and its deviation 1, and 7 stays 7.
  float frame[12] = {5, 7};
  m.NormalizeFrame(frame);
  EXPECT_FLOAT_EQ(frame[0], 2.0f);
  EXPECT_FLOAT_EQ(frame[1], 7.0f);
}

TEST(ClusterStatistics, DetectionVectorHasUnitLengthAndFeatureSlots) {
  for (int globalMode : {0, 1}) {
    TinyModel t;
    TinyModelShape shape;
    shape.globalMode = globalMode;
    shape.states = 3;
    MakeTinyModel(t, shape);
    const ClusterModel &m = *t.model;
    const int V = m.VectorSize(), E = m.Extra();
    std::vector<float> v(V);
    // Only the slots from Extra() onward are filled; the leading slots stay zero.
    for (int i = E; i < V; ++i) v[i] = 0.1f * (i % 7) - 0.3f;
    float stats[12];
    for (int i = 0; i < 12; ++i) stats[i] = 1.5f * i;
    m.DetectionVector(v.data(), 0.004f, stats);
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-6) << globalMode;
    // Feature 1 enters as its z-score and squared z-score less one, both scaled alike.
    const double z = (stats[1] - m.DetectionMean(1)) / m.DetectionStd(1);
    EXPECT_NEAR(v[3] / v[2], (z * z - 1) / z, 1e-4);
    // In ultrasonic mode feature 0 is read from stats[11]. Otherwise it comes from the duration
    // argument, here 0.004.
    const double x0 = globalMode == 0 ? stats[11] : 0.004;
    const double z0 = (x0 - m.DetectionMean(0)) / m.DetectionStd(0);
    EXPECT_NEAR(v[0] / v[2], z0 / z, 1e-4) << globalMode;
  }
  // A vector of zeros stays zeros.
  TinyModel t;
  MakeTinyModel(t, {});
  std::vector<float> v(t.model->VectorSize(), 0.0f);
  float stats[12] = {};
  // Every statistic is set to its own mean, so each z-score is 0. The vector to be normalised is
  // then all zeros, and it must not turn into NaN.
  for (int i = 0; i < 11; ++i) stats[i == 0 ? 11 : i] = static_cast<float>(t.model->DetectionMean(i));
  t.model->DetectionVector(v.data(), 0, stats);
  for (int i = 2; i < t.model->VectorSize(); i += 2) EXPECT_FALSE(std::isnan(v[i]));
}
