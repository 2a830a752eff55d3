#include "batch/SharedLock.h"

wxMutex &SharedLock() {
  // Made on first use so that no static constructor order matters.
  static wxMutex *lock = new wxMutex;
  return *lock;
}
