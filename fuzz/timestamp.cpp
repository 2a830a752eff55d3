// Date and time texts from metadata, settings and forms: whatever parses is a real
// calendar date and time that prints and parses back to itself.
#include "TextPasses.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A zoneless text takes the machine's offset; fixed, so findings replay anywhere.
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzpass::TimestampTextsHold(data, size)) abort();
  return 0;
}
