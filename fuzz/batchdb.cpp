// The batch database file through the import writer (see BatchDbPass.h).
#include <cstdio>
#include <cstdlib>

#include "fuzz/BatchDbPass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string problem = batchdbpass::Run(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "%s\n", problem.c_str());
    abort();
  }
  return 0;
}
