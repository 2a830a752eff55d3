// A classifier package from memory, read with the settings file off. Once per process,
// a package whose member inflates past its cap (megabytes, so built rather than stored).
#include "ClassifierPasses.h"
#include "OversizedCases.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  oversized_fuzz::CheckPackageMemberOverCap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  classifier_fuzz::ClassifierPackagePass(data, size);
  return 0;
}
