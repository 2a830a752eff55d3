// The program's one wrapper of FFTW: a single-precision transform of a fixed size that
// owns its plans and its aligned buffers. FFTW's planner and allocator are not
// thread-safe, so buffers and plans are made once, under the process-wide FFT lock
// (storage/FftwLock.h), with FFTW_ESTIMATE, and freed the same way; the Execute calls
// take no lock, so each owner thread runs its own transforms alongside other threads'.
// Every transform of the program (the detector's, the noise analyser's, the
// zero-crossing synthesis') is one of these: nothing else calls the planner.
#pragma once

#include <fftw3.h>

class FftwTransform {
public:
  enum Kind {
    kRealToComplex,  // Real() (size floats) -> Complex() (size/2 + 1 bins)
    kComplexToReal,  // Complex() (size/2 + 1 bins) -> Real() (size floats), unnormalised
    // Both of the above over the one pair of buffers: Execute() goes forward,
    // ExecuteInverse() back, so a filter runs in place without copies.
    kBothWays
  };

  FftwTransform(Kind kind, int size);
  ~FftwTransform();
  FftwTransform(const FftwTransform &) = delete;
  FftwTransform &operator=(const FftwTransform &) = delete;

  // False when the size is below 2, an allocation or a plan failed, or there was no
  // room to plan (FftwRoomToPlanLocked: no plan is tried without it).
  bool IsOk() const { return plan_ != nullptr && (kind_ != kBothWays || inverse_ != nullptr); }
  Kind GetKind() const { return kind_; }
  int GetSize() const { return size_; }
  int GetBins() const { return size_ / 2 + 1; }
  float *Real() { return real_; }
  // GetBins() values, followed by zeros up to a multiple of kPadding that the
  // transform never touches, so that callers may read whole blocks.
  fftwf_complex *Complex() { return complex_; }
  static constexpr int kPadding = 8;

  // The kind's own direction (the forward one of kBothWays). FFTW's complex-to-real
  // transform overwrites its input: refill Complex() before every run of such a plan.
  void Execute() { fftwf_execute(plan_); }
  // Complex() back to Real(), unnormalised: kComplexToReal and kBothWays.
  void ExecuteInverse() { fftwf_execute(inverse_); }

  // The same transform from this one's input into another output array (a
  // real-to-complex one writes GetBins() values, a complex-to-real one GetSize()), so
  // that results land where they are kept instead of being copied there. The array
  // must be aligned as this transform's own output is (IsAlignedLikeOutput); the
  // arithmetic, and so every result, is the same as Execute's. The complex form needs
  // a forward plan (kRealToComplex, kBothWays), the real one an inverse plan.
  bool IsAlignedLikeOutput(const void *out) const;
  void ExecuteInto(fftwf_complex *out) { fftwf_execute_dft_r2c(plan_, real_, out); }
  void ExecuteInto(float *out) { fftwf_execute_dft_c2r(inverse_, complex_, out); }

private:
  Kind kind_;
  int size_;
  float *real_ = nullptr;
  fftwf_complex *complex_ = nullptr;
  fftwf_plan plan_ = nullptr;     // the kind's own: forward, or inverse for kComplexToReal
  fftwf_plan inverse_ = nullptr;  // plan_ for kComplexToReal, a second plan for kBothWays
};
