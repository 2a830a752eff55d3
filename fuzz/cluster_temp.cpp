// The cluster stages' temp-file and vector-file readers over any bytes, in the bat
// and the audible global modes.
#include "fuzz/ClusterTempPass.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int mode : {0, 1})
    if (!clusterfuzz::ClusterFilesReadBack(data, size, mode)) abort();
  return 0;
}
