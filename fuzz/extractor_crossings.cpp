// Arbitrary finite crossing times and divide ratios through an extractor of a tiny model.
#include "ClassifierPasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  classifier_fuzz::ExtractorCrossingsPass(data, size);
  return 0;
}
