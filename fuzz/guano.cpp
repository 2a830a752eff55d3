// GUANO text from a recording: parse, compose, parse the composition again. Once per
// process, a text and a recording chunk above the chunk limit (too large to store).
#include "OversizedCases.h"
#include "foundation/GuanoMetadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  oversized_fuzz::CheckGuanoOverLimit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  GuanoMetadata g;
  g.Parse(data, size, size % 2 ? 0.01 : 0);
  g.Compose(true);
  GuanoMetadata back;
  back.Parse(g.ComposedText(), g.ComposedLength(), 0);
  // Every key read back was written by the first record.
  for (size_t i = 0; i < back.Count(); ++i)
    if (g.IndexOf(back.KeyAt(i)) < 0) abort();
  return 0;
}
