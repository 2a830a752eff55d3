/*
 * Allocates a ChunkArray's storage as zero-filled chunks from calloc, each holding
 * ElementsPerChunk elements, indexed by a vector of chunk pointers. Only that vector is ever
 * reallocated, never a chunk.
 */
#include "foundation/ChunkArray.h"

#include <cstdlib>
#include <new>

bool ChunkArray::Init(size_t elementSize, size_t elementsPerChunk) {
  Free();
  // Zero is raised to 1, so At never divides by zero.
  elementSize_ = elementSize ? elementSize : 1;
  perChunk_ = elementsPerChunk ? elementsPerChunk : 1;
  if (!Grow(perChunk_)) {
    Free();
    return false;
  }
  return true;
}

bool ChunkArray::Grow(size_t n) {
  if (perChunk_ == 0) return false;  // not initialised
  if (Capacity() > n) return true;
  // Example: with 100 per chunk, n = 100 gives 2 chunks and capacity 200, so Init's
  // Grow(perChunk_) yields two chunks.
  const size_t wanted = n / perChunk_ + 1;
  const size_t had = chunks_.size();
  try {
    chunks_.reserve(wanted);
  } catch (const std::bad_alloc &) {
    return false;
  }
  while (chunks_.size() < wanted) {
    uint8_t *chunk = static_cast<uint8_t *>(std::calloc(perChunk_, elementSize_));
    if (!chunk) {
      // Frees only the chunks added by this call, so the earlier capacity remains.
      while (chunks_.size() > had) {
        std::free(chunks_.back());
        chunks_.pop_back();
      }
      return false;
    }
    chunks_.push_back(chunk);
  }
  return true;
}

void ChunkArray::Free() {
  for (uint8_t *chunk : chunks_) std::free(chunk);
  chunks_.clear();
  // Also releases the pointer table, not just its entries.
  chunks_.shrink_to_fit();
}
