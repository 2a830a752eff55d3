// Cluster-state files as a classifier package or a scan would read them, in both
// global modes.
#include "fuzz/ClusterStatePass.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int mode : {0, 1}) {
    bool read = false;
    if (!ClusterStateRoundTrips(data, size, mode, &read)) abort();
  }
  return 0;
}
