// Where the cluster stages stand: each reader of a stage adds its share of the progress
// to the job's status as it reads, stage threads add at once without losing a step, and
// a new stage names itself and starts again from 0.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures/ThreadedSuites.h"
#include "fuzz/ClusterTempPass.h"
#include "training/ClusterJobStatus.h"
#include "training/ClusterTempReader.h"

namespace cluster_job_status_test {

NV_THREADED_TEST(ClusterJobStatus, StageThreadsAddEveryStep)

// Four detections, each a header, a statistics record and one record of points.
std::vector<uint8_t> TempFile() {
  std::vector<FeatureRecord> records;
  FeatureRecord r;
  for (int d = 0; d < 4; ++d) {
    r.Clear();
    r.v[0] = FeatureRecord::kHeader;
    records.push_back(r);
    r.Clear();
    r.v[0] = FeatureRecord::kStatistics;
    records.push_back(r);
    r.Clear();
    for (int p = 0; p < 6; ++p) r.v[2 * p] = 30000.0f + 100 * d + p;
    records.push_back(r);
  }
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(records.data()),
                              reinterpret_cast<const uint8_t *>(records.data() + records.size()));
}

TEST(ClusterJobStatus, ReadersAddTheirShareAsTheyRead) {
  ClusterSettings settings;
  ClusterModel model(&settings);
  ClusterJobStatus status;
  status.BeginStage("Clustering spectrum");
  std::vector<uint8_t> bytes = TempFile();
  {
    ClusterTempReader in(model, clusterfuzz::OpenMemory(bytes), nullptr, &status, 0.25f);
    int detections = 0;
    float last = 0.0f;
    while (in.Next()) {
      ++detections;
      // Each detection read moves it on, never past the reader's share.
      EXPECT_GT(status.Progress(), last) << detections;
      last = status.Progress();
    }
    EXPECT_EQ(detections, 4);
    EXPECT_NEAR(status.Progress(), 0.25f, 1e-6f);
  }
  // A reader without a status, or with no share, adds nothing.
  for (float share : {0.5f, 0.0f}) {
    bytes = TempFile();
    ClusterTempReader in(model, clusterfuzz::OpenMemory(bytes), nullptr, share > 0 ? nullptr : &status, share);
    while (in.Next()) {
    }
  }
  EXPECT_NEAR(status.Progress(), 0.25f, 1e-6f);
  // A vector file of two records of V = 3, read with half the stage.
  std::vector<uint8_t> vectors(2 * (sizeof(FeatureRecord) + 3 * sizeof(float)), 0);
  {
    ClusterVectorReader in(clusterfuzz::OpenMemory(vectors), nullptr, &status, 0.5f, 3);
    while (in.Next()) {
    }
  }
  EXPECT_NEAR(status.Progress(), 0.75f, 1e-6f);
  EXPECT_EQ(status.Text(), "Clustering spectrum");

  status.BeginStage("Training Hidden Markov Model");
  EXPECT_EQ(status.Text(), "Training Hidden Markov Model");
  EXPECT_EQ(status.Progress(), 0.0f);
}

TEST(ClusterJobStatus, StageThreadsAddEveryStep) {
  ClusterJobStatus status;
  // Steps of 2^-12 add up exactly in a float: any step lost shows in the sum.
  constexpr int kThreads = 4, kSteps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&status] {
      for (int i = 0; i < kSteps; ++i) status.AddProgress(1.0f / 4096.0f);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(status.Progress(), kThreads * kSteps / 4096.0f);
}

}  // namespace cluster_job_status_test
