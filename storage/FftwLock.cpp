#include "storage/FftwLock.h"

#include <cstdlib>

namespace {
// Guarded by ZcFilterBankMutex(). Each build function runs once, so that a
// second table set (or a test's own build) never stands in for the banks.
bool g_zcBanksBuilt = false;
void (*g_builds[8])(void *) = {};
int g_buildCount = 0;
}  // namespace

wxMutex &FftwMutex() {
  // Function-local so that an FFT kit built during static initialisation
  // still finds a constructed mutex.
  static wxMutex mutex(wxMUTEX_DEFAULT);
  return mutex;
}

namespace {
// The planner's tables for n points are a few times n complex values; with its fixed
// structures and the caller's own buffers this is well above all of it.
constexpr size_t kPlanFixedBytes = size_t(2) << 20;
constexpr size_t kPlanBytesPerPoint = 64;
// Pieces below the C library's threshold for a mapping of their own: they come from the
// thread's heap, as the planner's do.
constexpr size_t kHeapPiece = 32 * 1024;
constexpr int kHeapPieces = 64;
}  // namespace

bool FftwRoomToPlanLocked(int n) {
  void *probe = malloc(kPlanFixedBytes + kPlanBytesPerPoint * static_cast<size_t>(n > 0 ? n : 0));
  if (!probe) return false;
  free(probe);
  return true;
}

bool FftwPrepareThread() {
  void *pieces[kHeapPieces] = {};
  bool ok = true;
  for (int i = 0; i < kHeapPieces && ok; ++i) ok = (pieces[i] = malloc(kHeapPiece)) != nullptr;
  // Given back to the thread's heap, which keeps them for the planner.
  for (void *piece : pieces) free(piece);
  return ok;
}

wxMutex &ZcFilterBankMutex() {
  static wxMutex mutex(wxMUTEX_DEFAULT);
  return mutex;
}

bool ZcFilterBanksBuildOnce(void (*build)(void *context), void *context) {
  wxMutexLocker lock(ZcFilterBankMutex());
  for (int i = 0; i < g_buildCount; ++i)
    if (g_builds[i] == build) return false;
  build(context);
  if (g_buildCount < 8) g_builds[g_buildCount++] = build;
  g_zcBanksBuilt = true;
  return true;
}

bool ZcFilterBanksBuilt() {
  wxMutexLocker lock(ZcFilterBankMutex());
  return g_zcBanksBuilt;
}
