// A classifier package from memory, read with the settings file off.
#include "ClassifierPasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  classifier_fuzz::ClassifierPackagePass(data, size);
  return 0;
}
