// The cloud path grammar's fuzz corpus replayed, each input also cut short at every length.
#include "fixtures/FuzzCorpus.h"
#include "fuzz/CloudPathPasses.h"

#include <gtest/gtest.h>

TEST(CloudPathFuzzCorpus, KeysRoundTripThroughTheirPaths) {
  const auto inputs = ReadFuzzCorpus("cloud_path");
  ASSERT_GE(inputs.size(), 5u);
  for (const auto &input : inputs) {
    const std::vector<uint8_t> &bytes = input.second;
    for (size_t n = 0; n <= bytes.size(); ++n) CloudPathPass(bytes.data(), n);
  }
}
