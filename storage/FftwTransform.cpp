/*
 * Builds the aligned buffers and plans while holding FftwMutex, checks for room before each plan,
 * and frees everything under the same lock. A failure at any step leaves the pointers null, which
 * is what IsOk reports.
 */
#include "storage/FftwTransform.h"

#include "storage/FftwLock.h"

#include <wx/thread.h>

FftwTransform::FftwTransform(Kind kind, int size) : kind_(kind), size_(size) {
  if (size < 2) return;
  wxMutexLocker lock(FftwMutex());
  if (!FftwRoomToPlanLocked(size)) return;
  real_ = static_cast<float *>(fftwf_malloc(sizeof(float) * size));
  // Rounds the bin count up to a multiple of kPadding: size 1024 gives 513 bins, so 520 are
  // allocated.
  const int bins = (size / 2 + 1 + kPadding - 1) / kPadding * kPadding;
  complex_ = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * bins));
  if (!real_ || !complex_) return;
  // Zeroes the padding too, since no plan ever writes it.
  for (int k = 0; k < bins; ++k) complex_[k][0] = complex_[k][1] = 0.0f;
  if (kind == kComplexToReal) {
    plan_ = inverse_ = fftwf_plan_dft_c2r_1d(size, complex_, real_, FFTW_ESTIMATE);
    return;
  }
  plan_ = fftwf_plan_dft_r2c_1d(size, real_, complex_, FFTW_ESTIMATE);
  // The second plan takes the planner's memory again.
  if (kind == kBothWays && plan_ && FftwRoomToPlanLocked(size))
    inverse_ = fftwf_plan_dft_c2r_1d(size, complex_, real_, FFTW_ESTIMATE);
}

bool FftwTransform::IsAlignedLikeOutput(const void *out) const {
  if (!IsOk() || !out) return false;
  // Both buffers come from fftwf_malloc: a kBothWays transform's two outputs are
  // aligned alike.
  const void *own = kind_ == kComplexToReal ? static_cast<const void *>(real_) : static_cast<const void *>(complex_);
  // Compares FFTW's alignment of the two addresses, as a plan run on another array needs the
  // alignment it was planned with.
  return fftwf_alignment_of(static_cast<float *>(const_cast<void *>(out))) ==
         fftwf_alignment_of(static_cast<float *>(const_cast<void *>(own)));
}

FftwTransform::~FftwTransform() {
  wxMutexLocker lock(FftwMutex());
  // For kComplexToReal, inverse_ is the same plan as plan_, so it is destroyed only once.
  if (inverse_ && inverse_ != plan_) fftwf_destroy_plan(inverse_);
  if (plan_) fftwf_destroy_plan(plan_);
  if (real_) fftwf_free(real_);
  if (complex_) fftwf_free(complex_);
}
