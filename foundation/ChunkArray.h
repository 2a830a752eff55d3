// A growable array of fixed-size elements kept in fixed-size chunks, so
// that growing never moves an element: pointers into it stay valid until
// Free. Element i lives in chunk i / ElementsPerChunk() at slot
// i % ElementsPerChunk().
//
// No lock: an array belongs to one thread, or is only read once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ChunkArray {
public:
  ChunkArray() = default;
  ~ChunkArray() { Free(); }
  ChunkArray(const ChunkArray &) = delete;
  ChunkArray &operator=(const ChunkArray &) = delete;

  // Empty array, then Grow(elementsPerChunk): a new array has two chunks.
  // False when memory ran out (the array is then empty).
  bool Init(size_t elementSize, size_t elementsPerChunk);
  // Makes index n addressable; new elements are zero. False when memory
  // ran out (the capacity then stays as it was).
  bool Grow(size_t n);
  // Frees every chunk and the table; Init may follow.
  void Free();

  void *At(size_t i) { return chunks_[i / perChunk_] + (i % perChunk_) * elementSize_; }
  const void *At(size_t i) const { return chunks_[i / perChunk_] + (i % perChunk_) * elementSize_; }
  template <typename T>
  T &Get(size_t i) {
    return *static_cast<T *>(At(i));
  }
  template <typename T>
  const T &Get(size_t i) const {
    return *static_cast<const T *>(At(i));
  }

  // Chunk k holds elements k * ElementsPerChunk() onwards.
  uint8_t *Chunk(size_t k) { return chunks_[k]; }
  const uint8_t *Chunk(size_t k) const { return chunks_[k]; }
  size_t ChunkCount() const { return chunks_.size(); }

  size_t Capacity() const { return chunks_.size() * perChunk_; }
  size_t ElementsPerChunk() const { return perChunk_; }

private:
  size_t elementSize_ = 0;
  size_t perChunk_ = 0;
  std::vector<uint8_t *> chunks_;
};
