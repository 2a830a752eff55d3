#include "analysis/FftwTransform.h"

#include <wx/thread.h>

namespace {
// Until the readers' process-wide FFT lock is merged this file keeps its own; every
// FFTW allocation, plan and release of the detector goes through FftLock() only.
wxMutex &FftLock() {
  static wxMutex mutex;
  return mutex;
}
}  // namespace

FftwTransform::FftwTransform(Kind kind, int size) : kind_(kind), size_(size) {
  if (size < 2) return;
  wxMutexLocker lock(FftLock());
  real_ = static_cast<float *>(fftwf_malloc(sizeof(float) * size));
  complex_ = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * (size / 2 + 1)));
  if (!real_ || !complex_) return;
  if (kind == kRealToComplex)
    plan_ = fftwf_plan_dft_r2c_1d(size, real_, complex_, FFTW_ESTIMATE);
  else
    plan_ = fftwf_plan_dft_c2r_1d(size, complex_, real_, FFTW_ESTIMATE);
}

FftwTransform::~FftwTransform() {
  wxMutexLocker lock(FftLock());
  if (plan_) fftwf_destroy_plan(plan_);
  if (real_) fftwf_free(real_);
  if (complex_) fftwf_free(complex_);
}
