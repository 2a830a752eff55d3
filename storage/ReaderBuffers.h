// Buffers one thread's readers hand on from each input to the next, so that a night of
// short recordings does not allocate (and fault in) a reader's buffers per file. Each
// reader has a set of its own, named after what it keeps in it, so that its header says
// what it takes. A reader borrows its set empty when it is made and gives it back when
// it is deleted; only the capacity carries over, never the contents.
#pragma once

#include "storage/FftwTransform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The Q4V block stream's (storage/Q4vBlockStream.h).
struct Q4vBlockBuffers {
  std::vector<uint32_t> words;   // one block as read, all channels
  std::vector<int16_t> decoded;  // that block decoded, interleaved
  std::vector<int16_t> scratch;  // one channel block, when channels are decoded apart
};

// FileWav's.
struct WavReaderBuffers {
  std::vector<int16_t> samples;  // the frame buffer
  std::vector<uint8_t> bytes;    // 8-bit fills
  Q4vBlockBuffers q4v;
};

// FileQbc's.
struct QbcReaderBuffers {
  std::vector<int32_t> seekTable;
  std::vector<uint8_t> input;   // the compressed stream
  std::vector<int16_t> frames;  // decoded frames
};

// FileZC's.
struct ZcReaderBuffers {
  std::vector<uint8_t> file;         // the whole file
  std::vector<double> times;         // crossing times
  std::vector<int64_t> codeOffsets;  // where each interval's code is
  // The synthesis transform pair, planned by the thread's first zero-crossing input
  // (planning takes the FFT lock: once per thread, not once per input).
  std::unique_ptr<FftwTransform> transform;
};

struct ReaderBuffers {
  // Larger buffers go back to the heap: one long input must not keep its memory for
  // the rest of the batch.
  static constexpr size_t kMaxKeptBytes = size_t(8) << 20;

  WavReaderBuffers wav;
  QbcReaderBuffers qbc;
  ZcReaderBuffers zc;

  // into (a new reader's empty buffer) takes the kept one's capacity; no-op without one.
  template <class T>
  static void Borrow(std::vector<T> &into, std::vector<T> *kept) {
    if (!kept) return;
    into.swap(*kept);
    into.clear();
  }
  // The reader's buffer goes back to kept unless it is too large to keep.
  template <class T>
  static void GiveBack(std::vector<T> &from, std::vector<T> *kept) {
    if (!kept || from.capacity() * sizeof(T) > kMaxKeptBytes || from.capacity() <= kept->capacity()) return;
    kept->swap(from);
    kept->clear();
  }
};
