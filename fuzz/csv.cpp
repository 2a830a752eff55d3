// CSV records from memory: read with a buffer and byte by byte, then written back
// quoted and read again.
#include "TextPasses.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzpass::CsvRecordsHold(data, size)) abort();
  return 0;
}
