// The cluster temp-file fuzz target's seeds and findings, replayed in every build
// with their prefixes and single-byte changes, and the record limit of one detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fixtures/FuzzCorpus.h"
#include "fuzz/ClusterTempPass.h"

namespace cluster_temp_fuzz_corpus_test {

TEST(ClusterTempFuzzCorpus, SeedsAndDamageReadAsTheRecordWalkSays) {
  const auto inputs = ReadFuzzCorpus("cluster_temp");
  ASSERT_GE(inputs.size(), 8u);
  for (const auto &in : inputs) {
    const std::vector<uint8_t> &bytes = in.second;
    for (int mode : {0, 1})
      EXPECT_TRUE(clusterfuzz::ClusterFilesReadBack(bytes.data(), bytes.size(), mode)) << in.first;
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
  ClusterTempReader in(model, clusterfuzz::OpenMemory(bytes), nullptr, nullptr, 0.0f);
  ASSERT_TRUE(in.Next());
  EXPECT_EQ(in.FrameCount(), ClusterTempReader::kMaxRecords * 6);
  ASSERT_TRUE(in.Next());
  EXPECT_EQ(in.header.v[1], 2.5f);
  EXPECT_EQ(in.FrameCount(), 6);
  EXPECT_FALSE(in.Next());
}

// Pieces of a file read by ranges give every detection exactly once, whole, in order,
// wherever the ranges cut (at a header, inside the frames, on the statistics record).
TEST(ClusterTempReader, RangesTogetherReadTheWholeFile) {
  std::vector<FeatureRecord> records;
  FeatureRecord r;
  for (int d = 0; d < 9; ++d) {
    r.Clear();
    r.v[0] = FeatureRecord::kHeader;
    r.v[1] = 0.5f + d;
    records.push_back(r);
    r.Clear();
    r.v[0] = FeatureRecord::kStatistics;
    records.push_back(r);
    for (int i = 0; i < (d * 5) % 7; ++i) {  // 0 to 6 records of points, one detection without
      r.Clear();
      for (int p = 0; p < 6; ++p) r.v[2 * p] = 30000.0f + 100 * d + 10 * i + p;
      records.push_back(r);
    }
  }
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t *>(records.data()),
                             reinterpret_cast<const uint8_t *>(records.data() + records.size()));
  ClusterSettings settings;
  ClusterModel model(&settings);
  auto read = [&](long begin, long end, std::vector<std::vector<float>> *out) {
    std::vector<uint8_t> copy = bytes;
    ClusterTempReader in(model, clusterfuzz::OpenMemory(copy), nullptr, nullptr, 0.0f);
    if (end >= 0) {
      ASSERT_TRUE(in.SetRange(begin, end));
    }
    while (in.Next()) {
      std::vector<float> one = {in.header.v[1]};
      one.insert(one.end(), in.Frames(), in.Frames() + 2 * in.FrameCount());
      out->push_back(one);
    }
  };
  std::vector<std::vector<float>> whole;
  read(0, -1, &whole);
  ASSERT_EQ(whole.size(), 9u);
  const long size = static_cast<long>(bytes.size()), record = static_cast<long>(sizeof(FeatureRecord));
  for (long step : {1L, 2L, 3L, 5L, 7L, 11L, 1000L}) {
    std::vector<std::vector<float>> pieces;
    for (long at = 0; at < size; at += step * record) read(at, std::min(at + step * record, size), &pieces);
    EXPECT_EQ(pieces, whole) << step;
  }
}

}  // namespace cluster_temp_fuzz_corpus_test
