/*
 * Exercises the leader clusterer in one dimension so that every mean can be traced by hand. Each
 * sub-clusterer starts a candidate for a point with no cluster inside the join distance, joins
 * other points to the nearest candidate or promoted cluster, and in these cases promotes a
 * candidate once its count reaches four. Finish merges the promoted clusters of all sub-clusterers
 * into the final list and reduces it to k. CentroidList keeps its slots in a most-recent-first
 * walk, which FindNearest follows and ReplaceLru evicts from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cluster/LeaderClusterer.h"

namespace leader_clusterer_test {

struct Input {
  float x;
  float weight;
};

struct Expected {
  float mean;
  int count;
};

std::vector<Input> Repeat(float x, int n, float weight = 1.0f) { return std::vector<Input>(n, Input{x, weight}); }

std::vector<Input> Join(std::initializer_list<std::vector<Input>> parts) {
  std::vector<Input> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// 256 distinct far-apart candidates 0, 10, 20, ...
std::vector<Input> Spread(int n) {
  // Points 10 apart never join under distance 1, so each takes its own candidate slot; 256 of them
  // fill the list in the cases below.
  std::vector<Input> v;
  for (int i = 0; i < n; ++i) v.push_back({10.0f * i, 1.0f});
  return v;
}

// Reads the first-dimension mean of each final slot in slot order; At is dereferenced directly, so
// every slot must be filled.
std::vector<float> FinalMeans(const LeaderClusterer &lc) {
  std::vector<float> means;
  for (int s = 0; s < lc.Final().Used(); ++s) means.push_back(lc.Final().At(s)->Mean()[0]);
  return means;
}

struct SubCase {
  std::string name;
  int k;
  float join;
  std::vector<Input> inputs;
  std::vector<Expected> promoted;  // slot order
  int liveCandidates;
  std::vector<float> presentCandidates;  // at distance 0 from a live candidate
  std::vector<float> absentCandidates;
};

// The join test is strict: a point exactly 1 away starts a new candidate. With k below 2 every
// point joins the one cluster with weight one, giving (0 + 100 − 5)/3.
class LeaderSubClustererCases : public ::testing::TestWithParam<SubCase> {};

// Merges can empty promoted slots, so null ones are skipped; a candidate counts as present when
// FindNearest reports squared distance 0.
TEST_P(LeaderSubClustererCases, PromotedAndCandidates) {
  const SubCase &c = GetParam();
  LeaderClusterer lc(1, 1, c.k, c.join);
  for (const Input &in : c.inputs) lc.Add(0, &in.x, in.weight);
  const LeaderSubClusterer &sub = lc.Sub(0);
  std::vector<Expected> got;
  for (int s = 0; s < sub.Promoted().Used(); ++s)
    if (const Centroid *p = sub.Promoted().At(s)) got.push_back({p->Mean()[0], p->Count()});
  ASSERT_EQ(got.size(), c.promoted.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].mean, c.promoted[i].mean, 1e-5) << i;
    EXPECT_EQ(got[i].count, c.promoted[i].count) << i;
  }
  EXPECT_EQ(sub.Candidates().Filled(), c.liveCandidates);
  EXPECT_LE(sub.Candidates().Used(), LeaderSubClusterer::kMaxCandidates);
  for (float x : c.presentCandidates) {
    float d2 = -1;
    EXPECT_GE(sub.Candidates().FindNearest(&x, &d2), 0);
    EXPECT_EQ(d2, 0.0f) << x;
  }
  for (float x : c.absentCandidates) {
    float d2 = -1;
    sub.Candidates().FindNearest(&x, &d2);
    EXPECT_GT(d2, 0.0f) << x;
  }
}

// Weights round, 2.6 to 3 and 0.4 to 0, so the mean is 0.5·3/7. In the merge case the cluster
// promoted at 2 absorbs 1.2, 0.7 and 0.5 with weights 1000, 1000 and 10000, reaching 6908/12004 ≈
// 0.5755. Then −0.45 brings the candidate at 0 to four, and its mean −0.1125 lies within 1 of that
// cluster, giving 6907.55/12008. A 257th spread point evicts 0, the least recently used; an
// emptied slot is reused first.
INSTANTIATE_TEST_SUITE_P(
    Leader, LeaderSubClustererCases,
    ::testing::Values(
        SubCase{
            "ExactlyAtJoinDistanceStartsCandidate", 4, 1.0f, Join({Repeat(0, 4), Repeat(1, 1)}), {{0, 4}}, 1, {1}, {}},
        SubCase{"InsideJoinDistanceJoins", 4, 1.0f, Join({Repeat(0, 4), Repeat(0.99f, 1)}), {{0.198f, 5}}, 0, {}, {}},
        SubCase{"JoinAddsRoundedWeight",
                4,
                1.0f,
                Join({Repeat(0, 4), Repeat(0.5f, 1, 2.6f), Repeat(0.5f, 1, 0.4f)}),
                {{1.5f / 7, 7}},
                0,
                {},
                {}},
        SubCase{"NewCandidateCountsOneWhateverTheWeight",
                4,
                1.0f,
                Join({Repeat(0, 1, 9.0f), Repeat(0, 1, 2.0f)}),
                {},
                1,
                {0},
                {}},
        SubCase{
            "CandidateReachingFourIsPromoted", 4, 1.0f, Join({Repeat(5, 1), Repeat(5, 1, 3.0f)}), {{5, 4}}, 0, {}, {}},
        // The candidate at 0 is promoted when the promoted cluster has moved within the
        // join distance of its mean, though its last member was outside it.
        SubCase{"PromotionBesidePromotedMerges",
                4,
                1.0f,
                Join({Repeat(0, 3), Repeat(2, 1), Repeat(2, 1, 3), Repeat(1.2f, 1, 1000), Repeat(0.7f, 1, 1000),
                      Repeat(0.5f, 1, 10000), Repeat(-0.45f, 1)}),
                {{6907.55f / 12008, 12008}},
                0,
                {},
                {}},
        SubCase{"Candidate257ReplacesLeastRecentlyUsed", 4, 1.0f, Spread(257), {}, 256, {10, 2550, 2560}, {0}},
        SubCase{"EmptiedSlotIsReusedBeforeLiveCandidates",
                4,
                1.0f,
                Join({Spread(256), Repeat(0, 3), Repeat(5000, 1)}),
                {{0, 4}},
                256,
                {10, 20, 2550, 5000},
                {}},
        SubCase{"BelowTwoClustersEverythingJoinsWithWeightOne",
                1,
                1.0f,
                Join({Repeat(0, 1, 0.2f), Repeat(100, 1, 7.0f), Repeat(-5, 1, 0.0f)}),
                {{95.0f / 3, 3}},
                0,
                {},
                {}}),
    [](const ::testing::TestParamInfo<SubCase> &info) { return info.param.name; });

TEST(CentroidList, WalkMeetsFilledSlotsMostRecentFirstAndParksEmptiedOnesAtTheTail) {
  CentroidList list(1);
  const float a = 0, b = 10, c = 20;
  list.AddNew(&a);
  list.AddNew(&b);
  list.AddNew(&c);
  EXPECT_EQ(list.Head(), 2);
  EXPECT_EQ(list.Tail(), 0);
  list.AddToCentroid(0, &a, 1);  // slot 0 becomes most recent
  EXPECT_EQ(list.Head(), 0);
  EXPECT_EQ(list.Tail(), 1);
  Centroid *taken = list.At(2);
  // The test deletes the centroid it took with At, so Remove leaves it to the caller; the emptied
  // slot moves to the tail.
  list.Remove(2);
  delete taken;
  EXPECT_EQ(list.Tail(), 2);
  EXPECT_EQ(list.Filled(), 2);
  // The nearest to 19 is 10 now; the emptied slot ends the walk.
  const float q = 19;
  float d2 = 0;
  EXPECT_EQ(list.FindNearest(&q, &d2), 1);
  // d2 is the squared distance: (19 − 10)² = 81.
  EXPECT_FLOAT_EQ(d2, 81.0f);
  // The emptied tail slot is the one a replacement takes.
  const float d = 30;
  list.ReplaceLru(&d);
  EXPECT_EQ(list.Head(), 2);
  EXPECT_EQ(list.Filled(), 3);
  // An empty list reports −1 for both the slot and the distance.
  CentroidList empty(1);
  EXPECT_EQ(empty.FindNearest(&q, &d2), -1);
  EXPECT_EQ(d2, -1.0f);
  EXPECT_EQ(empty.First(), -1);
}

TEST(Centroid, EmptyCentroidKeepsItsMeanWithZeroSpread) {
  Centroid c(2);
  const float v[2] = {3, -1}, w[2] = {5, 1};
  c.AddWeighted(v, 1);
  c.AddWeighted(w, 1);
  c.UpdateStats();
  EXPECT_FLOAT_EQ(c.Mean()[0], 4);
  EXPECT_FLOAT_EQ(c.Variance()[0], 1);
  EXPECT_FLOAT_EQ(c.Std()[1], 1);
  // ClearMembers drops the count and spread, but UpdateStats keeps the last mean, (4, 0).
  c.ClearMembers();
  c.UpdateStats();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_FLOAT_EQ(c.Mean()[0], 4);
  EXPECT_FLOAT_EQ(c.Mean()[1], 0);
  EXPECT_EQ(c.Variance()[0], 0.0f);
  EXPECT_EQ(c.Std()[1], 0.0f);
  Centroid empty(2);
  empty.Merge(c);  // two empty centroids: no division by zero
  EXPECT_FALSE(std::isnan(empty.Mean()[0]));
}

struct FinishCase {
  std::string name;
  int k;
  bool kmeans;
  std::vector<Input> inputs;
  std::vector<float> finalMeans;
  std::vector<int> finalCounts;
};

class LeaderFinishCases : public ::testing::TestWithParam<FinishCase> {};

TEST_P(LeaderFinishCases, FinalOrder) {
  const FinishCase &c = GetParam();
  // A join distance of 0.5 keeps points 1 or more apart separate, so each group reaches Finish
  // unmerged.
  LeaderClusterer lc(1, 1, c.k, 0.5f);
  for (const Input &in : c.inputs) lc.Add(0, &in.x, in.weight);
  lc.Finish(c.kmeans);
  const std::vector<float> means = FinalMeans(lc);
  ASSERT_EQ(means.size(), c.finalMeans.size());
  for (size_t i = 0; i < means.size(); ++i) {
    EXPECT_NEAR(means[i], c.finalMeans[i], 1e-5) << i;
    EXPECT_EQ(lc.Final().At(static_cast<int>(i))->Count(), c.finalCounts[i]) << i;
  }
}

// Promoted in the order 0, 10, 3, 11, so the merged walk (most recent first) meets
// 11, 3, 10 before 0.
const std::vector<Input> kFour = Join({Repeat(0, 5), Repeat(10, 4), Repeat(3, 4), Repeat(11, 4)});

// Without kmeans, Finish starts at the largest cluster, 0 with five members, and keeps taking the
// nearest remaining one: 3, then 10, then 11. With k = 2 it keeps 11 from the tied fours, since
// the walk meets it first. 2 and −2 are both 2 from 0, and 2, promoted last, comes first. With
// kmeans, 0 and 1 merge into 4/9 over nine members.
INSTANTIATE_TEST_SUITE_P(
    Leader, LeaderFinishCases,
    ::testing::Values(FinishCase{"NearestNeighbourChainFromLargest", 4, false, kFour, {0, 3, 10, 11}, {5, 4, 4, 4}},
                      FinishCase{"TiesInSizeGoToTheFirstMetInTheWalk", 2, false, kFour, {0, 11}, {5, 4}},
                      FinishCase{"FewerClustersThanKKeepsAll", 10, false, kFour, {0, 3, 10, 11}, {5, 4, 4, 4}},
                      FinishCase{"KZeroLeavesNothing", 0, false, kFour, {}, {}},
                      FinishCase{"EqualDistancesTakeTheEarlierRemaining",
                                 3,
                                 false,
                                 Join({Repeat(0, 5), Repeat(-2, 4), Repeat(2, 4)}),
                                 {0, 2, -2},
                                 {5, 4, 4}},
                      FinishCase{"KmeansSeedsOnePerClusterWhenFewerThanK",
                                 4,
                                 true,
                                 Join({Repeat(0, 5), Repeat(10, 4), Repeat(20, 4)}),
                                 {0, 20, 10},
                                 {5, 4, 4}},
                      FinishCase{"KmeansWeightsMergedClusters",
                                 2,
                                 true,
                                 Join({Repeat(0, 5), Repeat(1, 4), Repeat(10, 4), Repeat(11, 4)}),
                                 {4.0f / 9, 10.5f},
                                 {9, 8}},
                      FinishCase{"KmeansKZeroLeavesNothing", 0, true, kFour, {}, {}}),
    [](const ::testing::TestParamInfo<FinishCase> &info) { return info.param.name; });

TEST(LeaderClusterer, SubClusterersMergeWithinTheJoinDistance) {
  // Sub 0 promotes (0,0), and sub 1 promotes (0.5,0) and (5,5); Finish merges the pair within
  // distance 1 into eight members with mean 0.25 and then empties each sub-clusterer's promoted
  // list.
  LeaderClusterer lc(2, 2, 8, 1.0f);
  const float a[2] = {0, 0}, b[2] = {0.5f, 0}, far[2] = {5, 5};
  for (int i = 0; i < 4; ++i) {
    lc.Add(0, a, 1);
    lc.Add(1, b, 1);
    lc.Add(1, far, 1);
  }
  lc.Add(0, far, 1);  // a candidate only: never promoted, never in the result
  lc.Finish(false);
  ASSERT_EQ(lc.Final().Used(), 2);
  EXPECT_EQ(lc.Final().At(0)->Count(), 8);
  EXPECT_FLOAT_EQ(lc.Final().At(0)->Mean()[0], 0.25f);
  EXPECT_EQ(lc.Final().At(1)->Count(), 4);
  EXPECT_EQ(lc.Sub(0).Promoted().Filled(), 0);
  EXPECT_EQ(lc.Sub(1).Promoted().Filled(), 0);
}

}  // namespace leader_clusterer_test
