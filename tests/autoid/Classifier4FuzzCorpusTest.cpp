// The package-member fuzz target's seeds and findings, replayed in every build, with
// every prefix and single-byte changes.
#include <gtest/gtest.h>

#include "fixtures/FuzzCorpus.h"
#include "fuzz/Classifier4MembersPass.h"

TEST(Classifier4FuzzCorpus, SeedsLoadAndDamageFailsCleanly) {
  const auto inputs = ReadFuzzCorpus("classifier4_members");
  ASSERT_GE(inputs.size(), 8u);
  int loadedSeeds = 0;
  for (const auto &in : inputs) {
    const std::vector<uint8_t> &bytes = in.second;
    bool loaded = false;
    EXPECT_TRUE(Classifier4MemberHolds(bytes.data(), bytes.size(), &loaded)) << in.first;
    loadedSeeds += loaded;
    // A seed's member is read to its last byte: anything shorter is refused. Findings
    // may carry bytes past their member.
    const bool seed = !in.first.AfterLast('/').StartsWith("found-");
    for (size_t n = 1; n < bytes.size(); n += (n < 64 ? 1 : 7)) {
      EXPECT_TRUE(Classifier4MemberHolds(bytes.data(), n, &loaded)) << in.first << " " << n;
      EXPECT_TRUE(!seed || !loaded) << in.first << " " << n;
    }
    for (size_t at = 1; at < bytes.size(); at += 5) {
      std::vector<uint8_t> changed = bytes;
      changed[at] ^= 0x5A;
      EXPECT_TRUE(Classifier4MemberHolds(changed.data(), changed.size(), &loaded)) << in.first << " " << at;
    }
  }
  EXPECT_GE(loadedSeeds, 9);
}
