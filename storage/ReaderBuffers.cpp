/*
 * Allocates the float window and the complex spectrum of the zero-crossing synthesis transform and
 * plans its forward and inverse transforms between them, every FFTW call going through the locked
 * wrappers.
 */
#include "storage/ReaderBuffers.h"

#include "storage/FftwLock.h"
#include "storage/ZcFilterBanks.h"

namespace {
constexpr int kZcWindow = ZcFilterBanks::kSize;
constexpr int kZcBins = ZcFilterBanks::kBins;
}  // namespace

ZcTransformPair::ZcTransformPair() {
    real = FftwMallocLocked(sizeof(float) * kZcWindow);
    spectrum = reinterpret_cast<fftwf_complex*>(FftwMallocLocked(sizeof(fftwf_complex) * kZcBins));
    // If either allocation failed no plan is made.
    if (!real || !spectrum) return;
    r2c = FftwPlanR2CLocked(kZcWindow, real, spectrum);
    c2r = FftwPlanC2RLocked(kZcWindow, spectrum, real);
}

ZcTransformPair::~ZcTransformPair() {
    FftwDestroyPlanLocked(r2c);
    FftwDestroyPlanLocked(c2r);
    FftwFreeLocked(real);
    FftwFreeLocked(spectrum);
}
