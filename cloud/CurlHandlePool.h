#pragma once
// The HTTP handles every object-store request of the process shares.
//
// All handles are made once at start-up and kept, so their connections are reused;
// only the first "active size" are handed out, which bounds the connections open at
// once. A slot's lock is held for the whole of one request. When every active slot is
// busy, the caller waits for the slot named next, round robin, holding the pool lock so
// later callers queue behind it; the stall limit on every request bounds that wait.

#include <wx/thread.h>

#include <curl/curl.h>

#include <atomic>
#include <memory>

class CurlHandlePool {
public:
  static constexpr int kHandles = 64;

  CurlHandlePool();
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool &) = delete;
  CurlHandlePool &operator=(const CurlHandlePool &) = delete;

  // Makes the handles (once; later calls do nothing).
  void Init();

  // 1..64; values outside are clamped. Set before requests run.
  void SetActiveSize(int size);

  // The slot taken and its handle, held until Release.
  int Acquire(CURL **handle);
  void Release(int slot);

private:
  struct Slot {
    CURL *handle = nullptr;
    std::atomic<bool> inUse{false};
    wxMutex lock;
  };
  std::unique_ptr<Slot[]> slots_;
  wxMutex poolLock_;
  int next_ = 0;  // under the pool lock
  std::atomic<int> active_{2};
  std::atomic<bool> made_{false};
};

// The process-wide pool.
CurlHandlePool &StoreHandlePool();
