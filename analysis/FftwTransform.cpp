/*
 * Creates and frees one FFTW plan with its `fftwf_malloc` buffers, holding the shared FFTW mutex
 * because FFTW planning is not thread-safe. Any failed step leaves the plan null.
 */
#include "analysis/FftwTransform.h"

#include <wx/thread.h>

#include <cstring>

#include "storage/FftwLock.h"

FftwTransform::FftwTransform(Kind kind, int size) : kind_(kind), size_(size) {
  if (size < 2) return;
  wxMutexLocker lock(FftwMutex());
  if (!FftwRoomToPlanLocked(size)) return;
  real_ = static_cast<float *>(fftwf_malloc(sizeof(float) * size));
  // The bins are rounded up to `kPadding`: size 64 gives 33 bins and 40 allocated.
  const int bins = (size / 2 + 1 + kPadding - 1) / kPadding * kPadding;
  complex_ = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * bins));
  if (!real_ || !complex_) return;
  for (int k = 0; k < bins; ++k) complex_[k][0] = complex_[k][1] = 0.0f;
  // `FFTW_ESTIMATE` plans without trial runs on the arrays, so the zeroed padding survives
  // planning.
  if (kind == kRealToComplex)
    plan_ = fftwf_plan_dft_r2c_1d(size, real_, complex_, FFTW_ESTIMATE);
  else
    plan_ = fftwf_plan_dft_c2r_1d(size, complex_, real_, FFTW_ESTIMATE);
}

bool FftwTransform::IsAlignedLikeOutput(const void *out) const {
  if (!plan_ || !out) return false;
  const void *own = kind_ == kRealToComplex ? static_cast<const void *>(complex_) : static_cast<const void *>(real_);
  // The new-array execute functions need the same SIMD alignment as the planned arrays.
  return fftwf_alignment_of(static_cast<float *>(const_cast<void *>(out))) ==
         fftwf_alignment_of(static_cast<float *>(const_cast<void *>(own)));
}

FftwTransform::~FftwTransform() {
  wxMutexLocker lock(FftwMutex());
  if (plan_) fftwf_destroy_plan(plan_);
  if (real_) fftwf_free(real_);
  if (complex_) fftwf_free(complex_);
}
