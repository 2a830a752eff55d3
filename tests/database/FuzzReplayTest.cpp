// The batchdb fuzz target's seeds and findings, replayed in every build.

#include <gtest/gtest.h>

#include "fixtures/FuzzCorpus.h"
#include "fuzz/BatchDbPass.h"

TEST(FuzzCorpus, BatchDatabase) {
  const auto inputs = ReadFuzzCorpus("batchdb");
  ASSERT_GE(inputs.size(), 3u);
  for (const auto &input : inputs) {
    SCOPED_TRACE(std::string(input.first.utf8_str()));
    bool done = false;
    EXPECT_EQ(batchdbpass::Run(input.second.data(), input.second.size(), &done), "");
    // The seeds are whole files: they reach the transaction's end.
    if (input.first.AfterLast('/').StartsWith("batch") || input.first.AfterLast('/') == "reviews") {
      EXPECT_TRUE(done);
    }
  }
}
