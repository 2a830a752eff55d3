// The object-store answers' fuzz corpus replayed, each input also cut short at every
// length, as broken answers arrive.
#include "StoreTestSupport.h"
#include "fixtures/FuzzCorpus.h"
#include "fuzz/StoreAnswerPasses.h"

#include <gtest/gtest.h>

TEST(StoreFuzzCorpus, AnswersAndTheirTruncationsKeepTheWalksPromises) {
  storetest::SessionScope scope;
  const auto inputs = ReadFuzzCorpus("store_answers");
  ASSERT_GE(inputs.size(), 5u);
  for (const auto &input : inputs) {
    const std::vector<uint8_t> &bytes = input.second;
    for (size_t n = 0; n <= bytes.size(); ++n) StoreAnswerPass(bytes.data(), n);
  }
}
