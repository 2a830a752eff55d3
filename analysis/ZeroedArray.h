#pragma once
// Zero-filled heap arrays for the detector's rings and rows, aligned to whole cache
// lines so that rows of whole 64-byte blocks can be written by the FFT directly.
// Large ones are mapped straight from the system as untouched zero pages, so a
// detector costs memory only as its rings fill (an allocator's calloc may write every
// byte first, as the sanitizers' do); they end at a page that cannot be touched, so
// running off their end faults. Allocation happens once per detector, never per frame.

#include <cstddef>

// The untyped block behind every ZeroedArray.
class ZeroedBlock {
public:
  static constexpr size_t kAlignment = 64;
  // From this size on a block is mapped rather than taken from the allocator.
  static constexpr size_t kMappedBytes = size_t(1) << 20;

  ZeroedBlock() = default;
  ~ZeroedBlock() { Release(); }
  ZeroedBlock(const ZeroedBlock &) = delete;
  ZeroedBlock &operator=(const ZeroedBlock &) = delete;

  // Replaces the block with `bytes` zeroed bytes; null on failure.
  void *Allocate(size_t bytes);
  void Release();

private:
  void *raw_ = nullptr;
  void *mapped_ = nullptr;
  size_t mappedBytes_ = 0;
};

template <class T>
class ZeroedArray {
public:
  ZeroedArray() = default;
  ZeroedArray(const ZeroedArray &) = delete;
  ZeroedArray &operator=(const ZeroedArray &) = delete;

  bool Allocate(size_t count) {
    data_ = static_cast<T *>(block_.Allocate(count * sizeof(T)));
    size_ = data_ ? count : 0;
    return data_ != nullptr;
  }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }
  T *data() { return data_; }
  const T *data() const { return data_; }
  size_t size() const { return size_; }

private:
  ZeroedBlock block_;
  T *data_ = nullptr;
  size_t size_ = 0;
};
