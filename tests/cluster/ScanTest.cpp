/*
 * Tests how a cluster model picks the three nearest clusters for a vector and how Classify gets
 * there from raw point records, using tiny generated models. Queries placed on a cluster's mean
 * check that slots fill nearest first, that ties go to the lower index and that unused slots stay
 * empty. Pairwise weights set by hand, and a rewritten revision byte, check how classes are ranked
 * and how an enable list changes that ranking. Classify is compared with normalising frames,
 * running Viterbi, building the detection vector and searching nearest clusters by hand. Four
 * threads classifying at once are compared with one thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "fixtures/ThreadedSuites.h"
#include "tests/cluster/ClusterTestSupport.h"

namespace scan_test {

NV_THREADED_TEST(Classify, ThreadsClassifyingAtOnceAgreeWithOne)

struct Slots {
  // These starting values are what the tests expect in slots that stay unfilled: -1 for the class
  // and 0 for the distance.
  int classes[3] = {-1, -1, -1};
  int clusters[3] = {0, 0, 0};
  float distances[3] = {0, 0, 0};
};

// Copies VectorSize floats of cluster k's final mean, so the query sits exactly on that cluster
// and its first distance is 0.
std::vector<float> ClusterMean(const ClusterModel &m, int k) {
  const Centroid *c = m.Clusters()->Final().At(k);
  return std::vector<float>(c->Mean(), c->Mean() + m.VectorSize());
}

// Gives every dimension of the pairwise classifier for classes i and j the positive byte p and the
// negative byte n. Pairwise(i, j) must exist, so both classes have to share a cluster.
void SetPair(ClusterModel &m, int i, int j, uint8_t p, uint8_t n) {
  const int V = m.VectorSize();
  std::vector<uint8_t> pos(V, p), neg(V, n);
  m.Pairwise(i, j)->SetWeights(pos.data(), neg.data());
}

TEST(NearestClusters, UnlabelledModelsFillOneSlotPerClusterNearestFirst) {
  struct Case {
    int K;
    int query;  // the query sits on this cluster's mean
    std::vector<int> clusters;
  } cases[] = {{1, 0, {0}}, {2, 1, {1, 0}}, {5, 2, {2, 1, 3}}, {5, 0, {0, 1, 2}}};
  for (const Case &c : cases) {
    TinyModel t;
    MakeTinyModel(t, {0, 1, 1, c.K, {"cluster"}});
    const std::vector<float> q = ClusterMean(*t.model, c.query);
    Slots s;
    t.model->NearestClusters(s.classes, s.clusters, s.distances, q.data());
    for (int p = 0; p < 3; ++p) {
      if (p < static_cast<int>(c.clusters.size())) {
        EXPECT_EQ(s.classes[p], 0);
        EXPECT_EQ(s.clusters[p], c.clusters[p]) << c.K << " " << p;
        const Centroid *cl = t.model->Clusters()->Final().At(c.clusters[p]);
        EXPECT_FLOAT_EQ(s.distances[p], cl->Distance(q.data()));
      } else {
        EXPECT_EQ(s.classes[p], -1) << c.K << " " << p;
        EXPECT_EQ(s.distances[p], 0.0f);
      }
    }
    // Neighbouring clusters of the tiny model lie at equal distances on either side.
    if (c.K == 5 && c.query == 2) {
      EXPECT_EQ(s.distances[1], s.distances[2]);
    }
  }
}

TEST(NearestClusters, OneClassNamesEachOfTheThreeNearestClusters) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 4, {"only"}});
  const std::vector<float> q = ClusterMean(*t.model, 3);
  Slots s;
  t.model->NearestClusters(s.classes, s.clusters, s.distances, q.data());
  EXPECT_EQ(std::vector<int>(s.classes, s.classes + 3), (std::vector<int>{0, 0, 0}));
  // With 4 clusters and the query on cluster 3, clusters 3, 2 and 1 fill the slots and cluster 0
  // is left out.
  EXPECT_EQ(std::vector<int>(s.clusters, s.clusters + 3), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(s.distances[0], 0.0f);
}

TEST(NearestClusters, ClusterOfOneClassFillsOneSlotAndTheNextClustersTheRest) {
  TinyModel t;
  // Cluster k holds the classes c with (k + c) even: cluster 1 only class 1 of {0, 1}.
  MakeTinyModel(t, {0, 2, 1, 3, {"A", "B"}, false});
  ASSERT_EQ(t.model->ClassFlag(1, 1), 1);
  ASSERT_EQ(t.model->ClassFlag(1, 0), 0);
  EXPECT_EQ(t.model->Pairwise(0, 1), nullptr);  // the classes never share a cluster
  const std::vector<float> q = ClusterMean(*t.model, 1);
  Slots s;
  t.model->NearestClusters(s.classes, s.clusters, s.distances, q.data());
  // Cluster 1 names B; cluster 0 (tied with 2, lower index) holds only A, as does 2.
  EXPECT_EQ(std::vector<int>(s.classes, s.classes + 3), (std::vector<int>{1, 0, 0}));
  // Cluster 1 comes first, then the tie between 0 and 2 puts the lower index first.
  EXPECT_EQ(std::vector<int>(s.clusters, s.clusters + 3), (std::vector<int>{1, 0, 2}));
}

TEST(NearestClusters, PairwiseVotesRankClassesAndDisabledClassesVoteOnlyInRevisionZero) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 3, {"A", "B", "C"}});
  struct Case {
    int revision;
    std::vector<std::string> enable;  // empty: no list
    std::vector<int> classes, clusters;
  } cases[] = {
      {3, {}, {1, 2, 0}, {1, 1, 1}},
      {0, {}, {1, 2, 0}, {1, 1, 1}},
      {3, {"A", "C"}, {0, 2, 0}, {1, 1, 0}},
      {0, {"A", "C"}, {2, 0, 2}, {1, 1, 0}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = t.model->Serialize();
    // The test relies on byte 5 of the serialized form holding the revision, so reading these
    // bytes back yields a model of the wanted revision.
    bytes[5] = static_cast<uint8_t>(c.revision);
    ClusterSettings s;
    s.enableGiven = !c.enable.empty();
    for (const std::string &e : c.enable) s.enable.Add(e);
    ClusterModel m(&s);
    ASSERT_TRUE(ReadBytes(m, bytes));
    SetPair(m, 0, 1, 0, 255);  // B beats A clearly (clamped to 1)
    SetPair(m, 0, 2, 40, 0);   // A beats C a little
    SetPair(m, 1, 2, 10, 0);   // B beats C a little
    const std::vector<float> q = ClusterMean(m, 1);
    Slots r;
    m.NearestClusters(r.classes, r.clusters, r.distances, q.data());
    EXPECT_EQ(std::vector<int>(r.classes, r.classes + 3), c.classes) << c.revision << " " << c.enable.size();
    EXPECT_EQ(std::vector<int>(r.clusters, r.clusters + 3), c.clusters) << c.revision << " " << c.enable.size();
  }
}

// An ultrasonic detection of two point records, the last with two empty points.
std::vector<float> PointRecords(float base) {
  // 24 floats hold 12 points of two values each. Only the first 10 points are set (point 1 is
  // 41000 and -50), so points 10 and 11 stay zero.
  std::vector<float> r(24, 0.0f);
  for (int p = 0; p < 10; ++p) {
    r[2 * p] = base + 1000.0f * p;
    r[2 * p + 1] = -50.0f * p;
  }
  return r;
}

TEST(Classify, UsesEveryPointUpToTheEmptyOnesAndNormalisesInPlace) {
  TinyModel t;
  MakeTinyModel(t, {0, 1, 3, 5, {"cluster"}});
  const ClusterModel &m = *t.model;
  std::vector<float> records = PointRecords(40000);
  // The count stops at the first zero point, giving 10 frames rather than 12.
  EXPECT_EQ(m.FrameCountOf(2, records.data()), 10);
  float stats[12] = {-2, 40000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0.003f};
  Slots s;
  std::vector<float> vector;
  m.Classify(s.classes, s.clusters, s.distances, 2, records.data(), 0.003f, stats, &vector);
  ASSERT_EQ(static_cast<int>(vector.size()), m.VectorSize());
  // Classify rewrites the records in place, so the first value becomes (40000 minus frame mean 0)
  // divided by frame std 0.
  EXPECT_FLOAT_EQ(records[0], static_cast<float>((40000 - m.FrameMean(0)) / m.FrameStd(0)));
  EXPECT_EQ(records[20], 0.0f);  // empty points are left alone
  // The same detection through the pieces, frame by frame.
  std::vector<float> frames = PointRecords(40000);
  // Each point is normalised separately before Viterbi, as Classify does, so the vectors must
  // match exactly.
  for (int f = 0; f < 10; ++f) m.NormalizeFrame(&frames[2 * f]);
  std::vector<float> expected(m.VectorSize(), 0.0f);
  HmmScratch scratch;
  m.GetHmm()->Viterbi(10, frames.data(), nullptr, expected.data(), scratch);
  m.DetectionVector(expected.data(), 0.003f, stats);
  EXPECT_EQ(vector, expected);
  Slots n;
  m.NearestClusters(n.classes, n.clusters, n.distances, expected.data());
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(s.clusters[p], n.clusters[p]);
    EXPECT_EQ(s.distances[p], n.distances[p]);
  }
}

TEST(Classify, ThreadsClassifyingAtOnceAgreeWithOne) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 3, 6, {"A", "B", "C"}});
  ClusterSettings s;
  ClusterModel m(&s);
  // All threads share this one model read back from bytes. Each call gets its own records.
  ASSERT_TRUE(ReadBytes(m, t.model->Serialize()));
  // Each of the 24 detections has its own base and third argument, so the results differ between
  // indices.
  const int n = 24;
  float stats[12] = {-2, 40000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0.003f};
  auto classifyAll = [&](std::vector<Slots> &out, int from, int step) {
    // A thread starting at k handles k, k+4 and so on. The four threads cover all 24 indices
    // without overlap and write into separate preallocated Slots.
    for (int i = from; i < n; i += step) {
      std::vector<float> r = PointRecords(20000.0f + 3000.0f * i);
      m.Classify(out[i].classes, out[i].clusters, out[i].distances, 2, r.data(), 0.001f * i, stats);
    }
  };
  std::vector<Slots> one(n), four(n);
  classifyAll(one, 0, 1);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) threads.emplace_back([&, k] { classifyAll(four, k, 4); });
  for (std::thread &th : threads) th.join();
  for (int i = 0; i < n; ++i)
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(one[i].classes[p], four[i].classes[p]);
      EXPECT_EQ(one[i].clusters[p], four[i].clusters[p]);
      // Distances must be bit-identical, not merely close.
      EXPECT_EQ(one[i].distances[p], four[i].distances[p]);
    }
  // Guards against both runs agreeing only because every slot stayed unfilled.
  EXPECT_GE(one[0].classes[0], 0);
}

}  // namespace scan_test
