/*
 * Keeps a fixed array of kHandles slots, each with a libcurl handle, a busy flag and its own
 * mutex. Acquire looks for the first free slot among the first active_ slots. When every one is
 * busy, it picks one round robin and blocks on that slot's mutex while still holding the pool
 * lock. Release clears the flag and unlocks the slot, so each Acquire must be paired with exactly
 * one Release of the returned slot.
 */
#include "cloud/CurlHandlePool.h"

#include <algorithm>

CurlHandlePool::CurlHandlePool() : slots_(new Slot[kHandles]) {}

CurlHandlePool::~CurlHandlePool() {
  for (int i = 0; i < kHandles; ++i) {
    if (slots_[i].handle) curl_easy_cleanup(slots_[i].handle);
  }
}

void CurlHandlePool::Init() {
  wxMutexLocker lock(poolLock_);
  if (made_) return;
  for (int i = 0; i < kHandles; ++i) slots_[i].handle = curl_easy_init();
  next_ = 0;
  made_ = true;
}

// Clamped to the range 1 to kHandles: 0 becomes 1 and 100 becomes 64.
void CurlHandlePool::SetActiveSize(int size) { active_ = std::max(1, std::min(kHandles, size)); }

int CurlHandlePool::Acquire(CURL **handle) {
  if (!made_) Init();
  wxMutexLocker lock(poolLock_);
  const int active = active_;
  int slot = -1;
  for (int i = 0; i < active; ++i) {
    if (!slots_[i].inUse) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    // next_ may point past the active range if the size was lowered since it was last advanced.
    if (next_ >= active) next_ = 0;
    slot = next_;
    next_ = (next_ + 1) % active;
  }
  // This may block until the slot's current holder calls Release, and the pool lock stays held the
  // whole time, so other callers wait too.
  slots_[slot].lock.Lock();
  slots_[slot].inUse = true;
  *handle = slots_[slot].handle;
  return slot;
}

void CurlHandlePool::Release(int slot) {
  if (slot < 0 || slot >= kHandles) return;
  slots_[slot].inUse = false;
  slots_[slot].lock.Unlock();
}

// Never destroyed: a worker may still be inside a request when the process exits.
CurlHandlePool &StoreHandlePool() {
  static CurlHandlePool *pool = new CurlHandlePool;
  return *pool;
}
