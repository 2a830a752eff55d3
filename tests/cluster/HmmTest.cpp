/*
 * Checks the HMM in two layers: HmmModel turns accumulated counts into floored log probabilities,
 * means and variances, and Hmm runs a Viterbi search over frames stored one after another,
 * optionally filling a score vector after the caller's leading extra slots. Expected values are
 * worked out by hand from small count sets, chiefly the two-state model below. A brute-force walk
 * over every path checks the search on random models. AccumulateSequence turns a decoded path back
 * into counts, so estimate, decode and re-estimate are checked as a round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "cluster/Hmm.h"
#include "cluster/LeaderClusterer.h"

namespace hmm_test {

// S = 2, D = 1: two sequences, both starting in state 0; state 1 is never left.
HmmModel *TwoStateModel() {
  // Counts give means 3/3 = 1 and 10/2 = 5, variances 5/3 − 1 = 2/3 and 52/2 − 25 = 1, and state 0
  // moving on to state 1 in two of its three transitions.
  HmmModel *m = new HmmModel(1, 2);
  m->sequenceCount = 2;
  m->initialCounts = {2, 0};
  m->occupancy = {3, 2};
  m->finalCounts = {0, 2};
  m->transitionCounts = {1, 2, 0, 0};
  m->sums = {3, 10};
  m->sumSquares = {5, 52};
  m->Estimate();
  return m;
}

// Score of one state path under the model, summed in the same order as the search.
double PathScore(const Hmm &hmm, const std::vector<float> &frames, const std::vector<int> &path) {
  // Frame t starts at t * D; each step adds the transition into path[t] and then that state's
  // emission, so the total can be compared with the brute-force maximum.
  const HmmModel &m = hmm.Model();
  const int D = hmm.Dims(), S = hmm.States();
  double score = m.logInitial[path[0]] + hmm.Emission(path[0], frames.data());
  for (size_t t = 1; t < path.size(); ++t)
    score += m.logTransition[path[t - 1] * S + path[t]] + hmm.Emission(path[t], frames.data() + t * D);
  return score;
}

TEST(HmmModel, EstimateFromCounts) {
  Hmm hmm(TwoStateModel(), 22);
  const HmmModel &m = hmm.Model();
  // Two initial counts out of two give log 1 = 0, and state 1's zero count is raised to the 0.01
  // floor.
  EXPECT_NEAR(m.logInitial[0], 0.0, 1e-6);
  EXPECT_NEAR(m.logInitial[1], std::log(0.01), 1e-6);
  EXPECT_NEAR(m.logTransition[0], std::log(1.0 / 3), 1e-6);
  EXPECT_NEAR(m.logTransition[1], std::log(2.0 / 3), 1e-6);
  // A state never left divides by 1, so both its transitions hit the floor.
  EXPECT_NEAR(m.logTransition[2], std::log(0.01), 1e-6);
  EXPECT_NEAR(m.logTransition[3], std::log(0.01), 1e-6);
  EXPECT_FLOAT_EQ(m.mean[0], 1);
  EXPECT_FLOAT_EQ(m.mean[1], 5);
  EXPECT_NEAR(m.variance[0], 2.0 / 3, 1e-6);
  EXPECT_NEAR(m.variance[1], 1.0, 1e-6);
  // The normaliser is −½(D·log 2π + Σ log variance): −½(1.837877 + log 2/3) = −0.716206, and
  // −½·1.837877 = −0.918939 for variance 1.
  EXPECT_NEAR(m.logNormaliser[0], -0.716206, 1e-6);
  EXPECT_NEAR(m.logNormaliser[1], -0.918939, 1e-6);
  // Vector length is the extra slots plus S·(2D + S + 1): 22 + 2·5 = 32.
  EXPECT_EQ(hmm.VectorSize(), 22 + 2 * (2 * 1 + 2 + 1));
}

TEST(HmmModel, UntrainedProbabilitiesAreUniformAndFloored) {
  for (int S : {2, 5, 101}) {
    HmmModel m(1, S);
    m.Estimate();
    // With no counts each probability is 1/S, but for S = 101 that is below 0.01, so the floor
    // applies; the anti-diagonal index reaches every row once.
    const double expected = std::log(std::max(1.0 / S, 0.01));
    for (int i = 0; i < S; ++i) {
      EXPECT_NEAR(m.logInitial[i], expected, 1e-6) << S;
      EXPECT_NEAR(m.logTransition[i * S + (S - 1 - i)], expected, 1e-6) << S;
    }
  }
}

TEST(HmmModel, VarianceFloorReachesNormaliserAndStd) {
  HmmModel m(2, 1);
  m.sequenceCount = 1;
  m.occupancy = {4};
  m.initialCounts = {1};
  m.finalCounts = {1};
  m.sums = {8, 4};           // means 2 and 1
  m.sumSquares = {16.2, 8};  // variances 0.05 (floored) and 1
  m.Estimate();
  // 16.2/4 − 2² = 0.05 falls below the 0.1 floor, and std and the normaliser are derived from the
  // floored value.
  EXPECT_NEAR(m.variance[0], 0.1, 1e-7);
  EXPECT_NEAR(m.std[0], std::sqrt(0.1), 1e-7);
  EXPECT_NEAR(m.variance[1], 1.0, 1e-6);
  EXPECT_NEAR(m.logNormaliser[0], -0.5 * (2 * std::log(2 * 3.14159265358979) + std::log(0.1)), 1e-5);
}

TEST(HmmModel, MergeRefusesOtherShapesAndAddsMatchingOnes) {
  HmmModel a(2, 3), b(2, 3), otherS(2, 4), otherD(3, 3);
  b.sequenceCount = 2;
  b.occupancy[1] = 5;
  b.transitionCounts[1 * 3 + 2] = 4;
  b.sums[1 * 2 + 1] = 1.5;
  otherS.sequenceCount = 7;
  // A mismatch in either S or D is refused before anything is added, so a keeps sequenceCount 0.
  EXPECT_FALSE(a.MergeAccumulators(otherS));
  EXPECT_FALSE(a.MergeAccumulators(otherD));
  EXPECT_EQ(a.sequenceCount, 0);
  ASSERT_TRUE(a.MergeAccumulators(b));
  ASSERT_TRUE(a.MergeAccumulators(b));
  // Merging b twice doubles each field: index 1·3 + 2 = 5 holds 2·4, and index 1·2 + 1 = 3 holds
  // 2·1.5.
  EXPECT_EQ(a.sequenceCount, 4);
  EXPECT_EQ(a.occupancy[1], 10);
  EXPECT_EQ(a.transitionCounts[5], 8);
  EXPECT_DOUBLE_EQ(a.sums[3], 3.0);
}

TEST(Hmm, ViterbiPathScoresAndFisherVector) {
  Hmm hmm(TwoStateModel(), 3);
  const std::vector<float> x = {1, 5};
  HmmScratch scratch;
  int path[2] = {-1, -1};
  std::vector<float> v(hmm.VectorSize(), 7.0f);
  hmm.Viterbi(2, x.data(), path, v.data(), scratch);
  EXPECT_EQ(path[0], 0);
  EXPECT_EQ(path[1], 1);
  // The second row of scores (the search leaves them in its scratch).
  EXPECT_NEAR(scratch.previous[0], -14.531024, 1e-4);
  // State 1 comes from state 0 (−0.716206 + log 2/3) plus its own emission at its mean, giving
  // −2.040610; state 0 at frame 5 pays −½·16/(2/3) = −12 on top of its normaliser.
  EXPECT_NEAR(scratch.previous[1], -2.040610, 1e-5);
  // The leading slots are the caller's.
  EXPECT_EQ(v[0], 7.0f);
  EXPECT_EQ(v[2], 7.0f);
  const int E = 3, S = 2, D = 1;
  EXPECT_FLOAT_EQ(v[E + 0], 0.0f);  // mean scores: both frames at their state's mean
  EXPECT_FLOAT_EQ(v[E + 1], 0.0f);
  // For a frame at its state's mean the variance slot equals −1/σ: −1/√(2/3) ≈ −1.224745, and −1
  // for variance 1.
  EXPECT_NEAR(v[E + S * D + 0], -1.224745, 1e-5);
  EXPECT_NEAR(v[E + S * D + 1], -1.0, 1e-6);
  EXPECT_NEAR(v[E + 2 * S * D + 0], 1.0, 1e-6);  // initial score of state 0
  EXPECT_EQ(v[E + 2 * S * D + 1], 0.0f);
  // Slots hold a count over a probability: one 0→1 step over 2/3 gives 1.5, just as one start in
  // state 0 over probability 1 gave 1.0. Unused transitions stay 0.
  const float *trans = v.data() + E + 2 * S * D + S;
  EXPECT_NEAR(trans[0 * S + 1], 1.5, 1e-5);
  EXPECT_EQ(trans[0], 0.0f);
  EXPECT_EQ(trans[2], 0.0f);
  EXPECT_EQ(trans[3], 0.0f);
}

TEST(Hmm, PositiveLastScoresLetLaterStatesTakeTheEnd) {
  // Narrow states at 0 and 10, untrained probabilities: two frames at 0 score
  // +4.19 in state 0 at the second frame, and the end moves on to state 1.
  HmmModel *m = new HmmModel(12, 2);
  for (int d = 0; d < 12; ++d) {
    m->occupancy = {1, 1};
    m->sums[d] = 0;
    m->sums[12 + d] = 10;
    m->sumSquares[d] = 0;
    m->sumSquares[12 + d] = 100;
  }
  m->Estimate();
  Hmm hmm(m, 12);
  for (int i = 0; i < 24; ++i) ASSERT_NEAR(hmm.Model().variance[i], 0.1, 1e-7);
  const std::vector<float> frames(24, 0.0f);
  HmmScratch scratch;
  int path[2];
  hmm.Viterbi(2, frames.data(), path, nullptr, scratch);
  // Variance 0.1 in 12 dimensions gives a normaliser of about +2.788, and an untrained start and
  // transition cost log ½ each, so 2·2.788 − 2·0.693 ≈ 4.190.
  EXPECT_NEAR(scratch.previous[0], 4.190202, 1e-4);
  EXPECT_EQ(path[0], 0);
  EXPECT_EQ(path[1], 1);
}

TEST(Hmm, OneFrameLiesInStateZero) {
  Hmm hmm(TwoStateModel(), 2);
  const float x = 5;  // fits state 1 far better
  HmmScratch scratch;
  int path = -1;
  std::vector<float> v(hmm.VectorSize(), 0.0f);
  hmm.Viterbi(1, &x, &path, v.data(), scratch);
  EXPECT_EQ(path, 0);
  const int E = 2, S = 2, D = 1;
  // The mean slot is (x − μ)/σ² = (5 − 1)/(2/3) = 6; a single frame has no transitions to count.
  EXPECT_NEAR(v[E + 0], 4 / (2.0 / 3), 1e-5);
  EXPECT_EQ(v[E + 1], 0.0f);
  EXPECT_EQ(v[E + S * D + 1], 0.0f);
  EXPECT_NEAR(v[E + 2 * S * D], 1.0, 1e-6);
  for (int i = E + 2 * S * D + 1; i < hmm.VectorSize(); ++i) EXPECT_EQ(v[i], 0.0f) << i;
}

TEST(Hmm, ViterbiFindsTheBestPathOfSmallRandomModels) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  int checked = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // S cycles through 2–4, D through 1–2 and n through 1–5, so the exhaustive walk covers at most
    // 4^5 = 1024 paths.
    const int S = 2 + trial % 3, D = 1 + trial % 2, n = 1 + trial % 5;
    HmmModel *m = new HmmModel(D, S);
    for (int i = 0; i < S; ++i) {
      m->logInitial[i] = std::log(0.05f + uni(rng));
      for (int j = 0; j < S; ++j) m->logTransition[i * S + j] = std::log(0.05f + uni(rng));
      double logVar = 0;
      for (int d = 0; d < D; ++d) {
        m->mean[i * D + d] = 4 * uni(rng) - 2;
        m->variance[i * D + d] = 0.5f + 1.5f * uni(rng);
        m->std[i * D + d] = std::sqrt(m->variance[i * D + d]);
        logVar += std::log(m->variance[i * D + d]);
      }
      m->logNormaliser[i] = static_cast<float>(-0.5 * (D * std::log(2 * 3.14159265358979) + logVar));
    }
    Hmm hmm(m, 0);
    std::vector<float> frames(n * D);
    for (float &f : frames) f = 4 * uni(rng) - 2;
    HmmScratch scratch;
    std::vector<int> path(n);
    hmm.Viterbi(n, frames.data(), path.data(), nullptr, scratch);
    // The path-end rule only picks the best when no last score is above 0.
    bool positive = false;
    for (int s = 0; s < S && n > 1; ++s) positive |= scratch.previous[s] > 0;
    // Every fifth trial has n = 1 and is skipped, as is any trial where a positive last score lets
    // the end leave the best state.
    if (positive || n == 1) continue;
    double best = -std::numeric_limits<double>::infinity();
    std::vector<int> p(n, 0);
    std::function<void(int)> walk = [&](int t) {
      if (t == n) {
        best = std::max(best, PathScore(hmm, frames, p));
        return;
      }
      for (int s = 0; s < S; ++s) {
        p[t] = s;
        walk(t + 1);
      }
    };
    walk(0);
    EXPECT_NEAR(PathScore(hmm, frames, path), best, 1e-4) << trial;
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

TEST(Hmm, AccumulateCountsThePath) {
  Hmm hmm(TwoStateModel(), 0);
  const std::vector<float> a = {1, 1, 5, 5}, b = {1, 5, 5};
  HmmModel into(1, 2);
  HmmScratch scratch;
  // Decoding gives 0,0,1,1 for a and 0,1,1 for b: 3 frames in state 0, 0→0 once, 0→1 twice, 1→1
  // twice, and four frames of 5 in state 1 (sum 20, squares 100).
  hmm.AccumulateSequence(into, 4, a.data(), scratch);
  hmm.AccumulateSequence(into, 3, b.data(), scratch);
  EXPECT_EQ(into.sequenceCount, 2);
  EXPECT_EQ(into.occupancy[0] + into.occupancy[1], 7);
  EXPECT_EQ(into.initialCounts[0], 2);
  EXPECT_EQ(into.finalCounts[1], 2);
  EXPECT_EQ(into.occupancy[0], 3);
  EXPECT_EQ(into.transitionCounts[0 * 2 + 0], 1);
  EXPECT_EQ(into.transitionCounts[0 * 2 + 1], 2);
  EXPECT_EQ(into.transitionCounts[1 * 2 + 1], 2);
  EXPECT_DOUBLE_EQ(into.sums[1], 20.0);
  EXPECT_DOUBLE_EQ(into.sumSquares[1], 100.0);
  // Training from its own counts reproduces the model those counts were built from.
  into.Estimate();
  EXPECT_NEAR(into.logTransition[1], std::log(2.0 / 3), 1e-6);
  EXPECT_FLOAT_EQ(into.mean[1], 5.0f);
  HmmModel wrong(1, 3);
  hmm.AccumulateSequence(wrong, 4, a.data(), scratch);
  EXPECT_EQ(wrong.sequenceCount, 0);
}

TEST(Hmm, SeededFromTheCodebook) {
  LeaderClusterer codebook(1, 2, 2, 1.0f);
  const float a[2] = {0, 0}, b[2] = {4, 2};
  for (int i = 0; i < 6; ++i) codebook.Add(0, a, 1);
  for (int i = 0; i < 4; ++i) codebook.Add(0, b, 1);
  codebook.FinishKmeans();
  Hmm hmm(codebook, 22);
  ASSERT_EQ(hmm.States(), 2);
  EXPECT_EQ(hmm.Dims(), 2);
  EXPECT_EQ(hmm.VectorSize(), 22 + 2 * (4 + 2 + 1));
  const HmmModel &m = hmm.Model();
  EXPECT_FLOAT_EQ(m.mean[0], 0);
  EXPECT_FLOAT_EQ(m.mean[2], 4);
  EXPECT_FLOAT_EQ(m.mean[3], 2);
  // Identical members have no spread, so the variance is the 0.1 floor, and the starting
  // probabilities are uniform.
  EXPECT_NEAR(m.variance[2], 0.1, 1e-7);
  EXPECT_NEAR(m.logInitial[1], std::log(0.5), 1e-6);
  EXPECT_EQ(m.occupancy[0], 0);  // accumulators reset after seeding
}

TEST(Hmm, LongSequenceStaysFinite) {
  // Dimension 0 has mean s and variance (10s² + 5)/10 − s² = 0.5; dimension 1 has mean 0 and
  // variance 1.
  const int S = 12, D = 2, n = 55296;
  HmmModel *m = new HmmModel(D, S);
  for (int s = 0; s < S; ++s) {
    m->occupancy[s] = 10;
    m->sums[s * D] = 10.0 * s;
    m->sumSquares[s * D] = 10.0 * s * s + 5;
    m->sumSquares[s * D + 1] = 10;
  }
  m->Estimate();
  Hmm hmm(m, 22);
  std::vector<float> frames(n * D);
  for (int t = 0; t < n; ++t) {
    // Each state is held for 100 frames in turn, so the path follows (t / 100) mod 12 away from
    // block edges. The main check is that scores stay finite over this length.
    frames[t * D] = static_cast<float>((t / 100) % S);
    frames[t * D + 1] = 0.5f * ((t % 7) - 3);
  }
  HmmScratch scratch;
  std::vector<int> path(n);
  std::vector<float> v(hmm.VectorSize());
  hmm.Viterbi(n, frames.data(), path.data(), v.data(), scratch);
  for (float s : scratch.previous) EXPECT_TRUE(std::isfinite(s));
  for (float x : v) ASSERT_TRUE(std::isfinite(x));
  EXPECT_EQ(path[150], 1);
  EXPECT_EQ(path[n - 50], ((n - 50) / 100) % S);
}

}  // namespace hmm_test
