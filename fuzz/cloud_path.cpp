// The cloud path grammar's round trip from key to path and back.
#include "CloudPathPasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CloudPathPass(data, size);
  return 0;
}
