// The classifier fuzz targets' corpora replayed, each input also cut short. The seeds
// themselves must still mean what they were made for: the models load, the packages
// give their classifier or fail as built, and the tones name their class.
#include "fixtures/FuzzCorpus.h"
#include "fuzz/ClassifierPasses.h"
#include "fuzz/OversizedCases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace classifier_fuzz_corpus_test {

// Cuts at up to about 64 lengths, every one for short inputs.
template <typename Pass>
void ReplayCut(const std::vector<uint8_t> &bytes, Pass pass) {
  const size_t stride = bytes.size() / 64 + 1;
  for (size_t n = 0; n < bytes.size(); n += stride) pass(bytes.data(), n);
}

std::string BaseName(const wxString &path) { return std::string(path.AfterLast('/').utf8_str()); }

TEST(ClassifierFuzzCorpus, ModelSeedsLoadAndDamageIsRefused) {
  const auto inputs = ReadFuzzCorpus("qcl_model");
  ASSERT_GE(inputs.size(), 8u);
  for (const auto &input : inputs) {
    const std::string name = BaseName(input.first);
    const std::vector<uint8_t> &bytes = input.second;
    const bool seed = name.rfind("tiny-", 0) == 0 || name.rfind("three-", 0) == 0;
    const bool loaded = classifier_fuzz::QclModelPass(bytes.data(), bytes.size());
    if (seed) {
      EXPECT_TRUE(loaded) << name;
    }
    // A seed has no spare bytes: cut short it is refused.
    ReplayCut(bytes, [&](const uint8_t *d, size_t n) {
      const bool cut = classifier_fuzz::QclModelPass(d, n);
      if (seed) {
        EXPECT_FALSE(cut) << name << " cut at " << n;
      }
    });
  }
}

TEST(ClassifierFuzzCorpus, PackageSeedsGiveTheirClassifier) {
  const std::map<std::string, int> expected = {{"tiny-v10", 2},
                                               {"three-v7-folder", 3},
                                               {"two-models", 2},
                                               {"second-generation", -1},
                                               {"mixed", -1},
                                               {"empty", -1},
                                               {"map-listed-twice", -1},
                                               {"two-names-one-member", -1},
                                               {"head-v99-padded", -1},
                                               {"head-million-classes-padded", -1},
                                               {"model-padded", -1}};
  // Refusals whose reason the seed was built for.
  const std::map<std::string, std::string> reasons = {
      {"mixed", "Member pass.dat: a package cannot mix classifier generations"},
      {"empty", "The package holds no classifier"},
      {"map-listed-twice", "Member speciesmap.txt is listed twice in the package"},
      {"two-names-one-member", "Members speciesmap.txt and speciesgroups.txt share one member's data"},
      {"head-v99-padded", "Member m.qcl: Unsupported version 99.0 (code 4)"},
      {"head-million-classes-padded", "Member m.qcl: Bad model member (class count) (code 5)"},
      {"model-padded", "Member m.qcl: Bad model member (bytes after the model) (code 5)"}};
  const auto inputs = ReadFuzzCorpus("classifier_package");
  ASSERT_GE(inputs.size(), expected.size());
  for (const auto &input : inputs) {
    const std::string name = BaseName(input.first);
    const std::vector<uint8_t> &bytes = input.second;
    wxString reason;
    const int classes = classifier_fuzz::ClassifierPackagePass(bytes.data(), bytes.size(), &reason);
    if (expected.count(name)) {
      EXPECT_EQ(classes, expected.at(name)) << name;
    }
    if (reasons.count(name)) {
      EXPECT_EQ(std::string(reason.utf8_str()), reasons.at(name)) << name;
    }
    ReplayCut(bytes, [](const uint8_t *d, size_t n) { classifier_fuzz::ClassifierPackagePass(d, n); });
  }
}

// Built rather than stored: a banner and a species map that inflate past the text
// member cap.
TEST(ClassifierFuzzCorpus, PackageMemberOverItsCapFailsTheLoad) { oversized_fuzz::CheckPackageMemberOverCap(); }

TEST(ClassifierFuzzCorpus, ToneSeedsNameTheirClass) {
  const std::map<std::string, int> expected = {{"40k-r8-v10", 0}, {"25k-r4-v7", 1}, {"60k-r16-v9", 2},
                                               {"40k-r3-v5", 0},  {"25k-r1-v8", 1}, {"40k-r0-v6", 0}};
  const auto inputs = ReadFuzzCorpus("extractor_crossings");
  ASSERT_GE(inputs.size(), expected.size());
  for (const auto &input : inputs) {
    const std::string name = BaseName(input.first);
    const std::vector<uint8_t> &bytes = input.second;
    const IdResult r = classifier_fuzz::ExtractorCrossingsPass(bytes.data(), bytes.size());
    if (expected.count(name)) {
      EXPECT_EQ(r.id, expected.at(name)) << name;
      EXPECT_EQ(r.analysed, 3) << name;
    }
    ReplayCut(bytes, [](const uint8_t *d, size_t n) { classifier_fuzz::ExtractorCrossingsPass(d, n); });
  }
}

}  // namespace classifier_fuzz_corpus_test
