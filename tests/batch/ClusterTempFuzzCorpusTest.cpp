// The cluster temp-file fuzz target's seeds and findings, replayed in every build
// with their prefixes and single-byte changes, and the record limit of one detection.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/FuzzCorpus.h"
#include "fuzz/ClusterTempPass.h"

namespace {

TEST(ClusterTempFuzzCorpus, SeedsAndDamageReadAsTheRecordWalkSays) {
  const auto inputs = ReadFuzzCorpus("cluster_temp");
  ASSERT_GE(inputs.size(), 8u);
  for (const auto &in : inputs) {
    const std::vector<uint8_t> &bytes = in.second;
    for (int mode : {0, 1}) EXPECT_TRUE(clusterfuzz::ClusterFilesReadBack(bytes.data(), bytes.size(), mode)) << in.first;
    for (size_t n = 0; n < bytes.size(); n += 7)
      EXPECT_TRUE(clusterfuzz::ClusterFilesReadBack(bytes.data(), n, 0)) << in.first << " " << n;
    for (size_t at = 0; at < bytes.size(); at += 13) {
      std::vector<uint8_t> changed = bytes;
      changed[at] ^= 0xA5;
      for (int mode : {0, 1})
        EXPECT_TRUE(clusterfuzz::ClusterFilesReadBack(changed.data(), changed.size(), mode)) << in.first << " " << at;
    }
  }
}

// A damaged file with more records in one detection than a feeder writes: the reader
// keeps 9216 of them and still finds the next detection.
TEST(ClusterTempReader, OverlongDetectionIsCutAndTheNextOneRead) {
  std::vector<FeatureRecord> records;
  FeatureRecord r;
  auto add = [&](float first, float second) {
    r.Clear();
    r.v[0] = first;
    r.v[1] = second;
    if (first > 0)
      for (int p = 1; p < 6; ++p) r.v[2 * p] = first + p;
    records.push_back(r);
  };
  add(FeatureRecord::kHeader, 0.5f);
  add(FeatureRecord::kStatistics, 1);
  for (int i = 0; i < ClusterTempReader::kMaxRecords + 100; ++i) add(40000.0f + i % 50, -10);
  add(FeatureRecord::kHeader, 2.5f);
  add(FeatureRecord::kStatistics, 2);
  add(30000, 0);
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(records.data()),
                             reinterpret_cast<const uint8_t *>(records.data() + records.size()));
  EXPECT_TRUE(clusterfuzz::ClusterFilesReadBack(bytes.data(), bytes.size(), 0));

  ClusterSettings settings;
  ClusterModel model(&settings);
  ClusterTempReader in(model, clusterfuzz::OpenMemory(bytes), nullptr, 0.0f);
  ASSERT_TRUE(in.Next());
  EXPECT_EQ(in.FrameCount(), ClusterTempReader::kMaxRecords * 6);
  ASSERT_TRUE(in.Next());
  EXPECT_EQ(in.header.v[1], 2.5f);
  EXPECT_EQ(in.FrameCount(), 6);
  EXPECT_FALSE(in.Next());
}

}  // namespace
