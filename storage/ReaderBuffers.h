// Buffers one thread's readers hand on from each input to the next, so that a night of
// short recordings does not allocate (and fault in) a reader's buffers per file. A reader
// borrows them empty when it is made and gives them back when it is deleted; only their
// capacity carries over, never their contents.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The zero-crossing reader's 512-point transform pair and its buffers: planned under
// the FFT lock, so a thread plans it once rather than once per input.
class ZcTransformPair {
public:
    ZcTransformPair();
    ~ZcTransformPair();
    ZcTransformPair(const ZcTransformPair&) = delete;
    ZcTransformPair& operator=(const ZcTransformPair&) = delete;

    bool IsOk() const { return r2c && c2r; }

    float* real = nullptr;              // 512 samples
    fftwf_complex* spectrum = nullptr;  // 257 bins
    fftwf_plan r2c = nullptr;
    fftwf_plan c2r = nullptr;
};

struct ReaderBuffers {
    // Larger buffers go back to the heap: one long input must not keep its memory for
    // the rest of the batch.
    static constexpr size_t kMaxKeptBytes = size_t(8) << 20;

    std::vector<int16_t> samples;
    std::vector<int16_t> decoded;
    std::vector<int16_t> scratch;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> words;
    std::vector<int32_t> table;
    std::vector<double> times;
    std::vector<int64_t> offsets;
    std::unique_ptr<ZcTransformPair> zcTransform;  // made by the first zero-crossing reader

    // into (a new reader's empty buffer) takes the kept one's capacity; no-op without one.
    template <class T>
    static void Borrow(std::vector<T>& into, std::vector<T>* kept) {
        if (!kept) return;
        into.swap(*kept);
        into.clear();
    }
    // The reader's buffer goes back to kept unless it is too large to keep.
    template <class T>
    static void GiveBack(std::vector<T>& from, std::vector<T>* kept) {
        if (!kept || from.capacity() * sizeof(T) > kMaxKeptBytes || from.capacity() <= kept->capacity()) return;
        kept->swap(from);
        kept->clear();
    }
};
