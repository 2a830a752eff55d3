// How the vocalisation stage shares the workers' temp files out among its threads.

#include <gtest/gtest.h>

#include "batch/ClusterStages.h"

namespace {

TEST(ClusterStages, PartitionOfTheVocalisationStage) {
  struct Case {
    long detections;
    int workers, maxClusters, files, threads;
  };
  const Case cases[] = {
      {200000, 5, 500, 1, 5}, {100000, 9, 500, 3, 3}, {50000, 5, 500, 5, 1},
      {50000, 5, 1, 1, 5},    {10, 1, 500, 1, 1},     {0, 4, 500, 4, 1},
  };
  for (const Case &k : cases) {
    int p = 0, t = 0;
    ClusterPartition(k.detections, k.workers, k.maxClusters, &p, &t);
    EXPECT_EQ(p, k.files) << k.detections << " " << k.workers;
    EXPECT_EQ(t, k.threads) << k.detections << " " << k.workers;
    // Every worker's file is read by exactly one thread.
    EXPECT_GE(p * t, k.workers);
    EXPECT_LT((t - 1) * p, k.workers);
  }
}

}  // namespace
