#include "batch/BatchRunner.h"

#include <cstdio>
#include <cstdlib>

// The batch engine replaces this; until then a batch ends with a clear error.
void RunBatch(const BatchSettings &, bool, bool, bool, bool) {
  fputs("Error: the batch runner is not available in this version\n", stderr);
  exit(-1);
}
