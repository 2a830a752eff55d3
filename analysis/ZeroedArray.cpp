/*
 * Allocate rounds each request up to whole 64-byte units and calls Release first, so an array is
 * replaced rather than added to; blocks of at least kMappedBytes come from an anonymous mapping
 * whose last page is made inaccessible, and smaller ones from calloc with spare room for
 * alignment.
 */
#include "analysis/ZeroedArray.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

void *ZeroedBlock::Allocate(size_t wanted) {
  Release();
  const size_t bytes = (wanted + kAlignment - 1) / kAlignment * kAlignment;
  if (bytes >= kMappedBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages plus one guard page, e.g. 1048640 bytes with 4096-byte pages gives 1052672 +
    // 4096 = 1056768.
    const size_t span = (bytes + page - 1) / page * page + page;
    void *base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    char *guard = static_cast<char *>(base) + span - page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
      munmap(base, span);
      return nullptr;
    }
    mapped_ = base;
    mappedBytes_ = span;
    // The block ends exactly at the guard page.
    return guard - bytes;
  }
  // The extra kAlignment bytes leave room to round raw_ up to the next 64-byte boundary.
  raw_ = std::calloc(bytes + kAlignment, 1);
  if (!raw_) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw_);
  return reinterpret_cast<void *>((at + kAlignment - 1) / kAlignment * kAlignment);
}

void ZeroedBlock::Release() {
  std::free(raw_);
  if (mapped_) munmap(mapped_, mappedBytes_);
  raw_ = mapped_ = nullptr;
  mappedBytes_ = 0;
}
