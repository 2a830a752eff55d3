#include "foundation/CloudStore.h"

#include <atomic>

namespace {
// Registered at start-up before any worker runs; atomic so a late
// registration is still seen whole by every thread.
std::atomic<CloudStore *> g_store{nullptr};
}  // namespace

void SetCloudStore(CloudStore *store) { g_store.store(store, std::memory_order_release); }

CloudStore *GetCloudStore() { return g_store.load(std::memory_order_acquire); }
