#pragma once
// One single-precision FFTW transform of a fixed size together with its own aligned
// buffers. Buffers and plan are made once, under the process-wide FFT lock, and freed
// the same way; Execute runs without the lock, so each owner thread may run its own
// transforms concurrently with other threads'.

#include <fftw3.h>

class FftwTransform {
public:
  enum Kind {
    kRealToComplex,  // Real() (size floats) -> Complex() (size/2 + 1 bins)
    kComplexToReal   // Complex() (size/2 + 1 bins) -> Real() (size floats), unnormalised
  };

  FftwTransform(Kind kind, int size);
  ~FftwTransform();
  FftwTransform(const FftwTransform &) = delete;
  FftwTransform &operator=(const FftwTransform &) = delete;

  // False when the size is below 2 or an allocation or the plan failed.
  bool IsOk() const { return plan_ != nullptr; }
  Kind GetKind() const { return kind_; }
  int GetSize() const { return size_; }
  int GetBins() const { return size_ / 2 + 1; }
  float *Real() { return real_; }
  // GetBins() values, followed by zeros up to a multiple of kPadding that the
  // transform never touches, so that callers may read whole blocks.
  fftwf_complex *Complex() { return complex_; }
  static constexpr int kPadding = 8;

  // FFTW's complex-to-real transform overwrites its input: refill Complex() before
  // every run of such a plan.
  void Execute() { fftwf_execute(plan_); }

  // The same transform from this one's input into another output array (a
  // real-to-complex one writes GetBins() values, a complex-to-real one GetSize()), so
  // that results land where they are kept instead of being copied there. The array
  // must be aligned as this transform's own output is (IsAlignedLikeOutput); the
  // arithmetic, and so every result, is the same as Execute's.
  bool IsAlignedLikeOutput(const void *out) const;
  void ExecuteInto(fftwf_complex *out) { fftwf_execute_dft_r2c(plan_, real_, out); }
  void ExecuteInto(float *out) { fftwf_execute_dft_c2r(plan_, complex_, out); }

private:
  Kind kind_;
  int size_;
  float *real_ = nullptr;
  fftwf_complex *complex_ = nullptr;
  fftwf_plan plan_ = nullptr;
};
