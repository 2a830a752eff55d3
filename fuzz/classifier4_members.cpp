// Second-generation classifier package members: the first byte picks the member's
// name, the rest is the member; then the classifier is checked and configured.
#include "fuzz/Classifier4MembersPass.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bool loaded = false;
  if (!Classifier4MemberHolds(data, size, &loaded)) abort();
  return 0;
}
