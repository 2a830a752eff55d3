// A query document through the JSON query translation (see QueryPass.h).
#include <cstdio>
#include <cstdlib>

#include "fuzz/QueryPass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string problem = querypass::Run(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "%s\n", problem.c_str());
    abort();
  }
  return 0;
}
