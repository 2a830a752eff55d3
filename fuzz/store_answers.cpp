// Answers of the object store and the account service: listing pages, login answers and
// header lines, through the walks that read them.
#include "StoreAnswerPasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StoreAnswerPass(data, size);
  return 0;
}
