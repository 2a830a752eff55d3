// The cluster-state fuzz target's seeds and findings, replayed in every build,
// with their damaged prefixes and single-byte changes.
#include <gtest/gtest.h>

#include "fixtures/FuzzCorpus.h"
#include "fuzz/ClusterStatePass.h"

TEST(ClusterStateFuzzCorpus, SeedsReadAndDamageIsRefusedOrRoundTrips) {
  const auto inputs = ReadFuzzCorpus("cluster_state");
  ASSERT_GE(inputs.size(), 4u);
  int readSeeds = 0;
  for (const auto &in : inputs) {
    const std::vector<uint8_t> &bytes = in.second;
    bool readAny = false;
    for (int mode : {0, 1}) {
      bool read = false;
      EXPECT_TRUE(ClusterStateRoundTrips(bytes.data(), bytes.size(), mode, &read)) << in.first;
      readAny |= read;
    }
    readSeeds += readAny;
    // Every 7th prefix and a flipped byte every 13 bytes: refused or still whole.
    for (size_t n = 0; n < bytes.size(); n += 7) {
      bool read = true;
      EXPECT_TRUE(ClusterStateRoundTrips(bytes.data(), n, 0, &read)) << in.first << " " << n;
      EXPECT_FALSE(read) << in.first << " " << n;
    }
    for (size_t at = 0; at < bytes.size(); at += 13) {
      std::vector<uint8_t> changed = bytes;
      changed[at] ^= 0xA5;
      for (int mode : {0, 1}) {
        bool read = false;
        EXPECT_TRUE(ClusterStateRoundTrips(changed.data(), changed.size(), mode, &read)) << in.first << " " << at;
      }
    }
  }
  EXPECT_GE(readSeeds, 4);
}
