// A first-generation model member from memory, then (when it loads) its threshold
// search and one detection of tones through it.
#include "ClassifierPasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  classifier_fuzz::QclModelPass(data, size);
  return 0;
}
