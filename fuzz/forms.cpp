// Metadata-forms XML from memory. A document is loaded or refused with a reason;
// a loaded one has named forms, each field with a key, and the first form of a
// name is found by it.
#include "FormsPass.h"
#include "OversizedCases.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  oversized_fuzz::CheckFormsTextNodeOverLimit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  forms_fuzz::FormsPass(data, size);
  return 0;
}
