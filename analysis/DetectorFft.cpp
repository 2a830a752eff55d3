/*
 * Builds the detector's FFT kit in one pass, and `ok_` becomes true only when every step succeeds.
 * The constructor makes the 2n-sample analysis and kernel-inverse transforms and fills both
 * windows. With up-sampling it also makes the synthesis transform and the step-filter banks, and
 * with a deconvolution size it makes the echo transforms. `BuildStepFilters` uses `kernelInverse_`
 * and `analysis_` as scratch, so the analysis buffers hold leftovers when construction ends.
 */
#include "analysis/DetectorFft.h"

#include <cmath>
#include <new>

// `padded_` rounds n + 1 up to whole blocks: n = 256 gives (257 + 7) / 8 * 8 = 264.
DetectorFft::DetectorFft(int n, int gapMs, int minMs, int maxMs, int upSampling, int deconvSize, bool legacyKernel)
    : n_(n),
      gapMs_(gapMs),
      minMs_(minMs),
      maxMs_(maxMs),
      up_(upSampling),
      deconvSize_(deconvSize),
      padded_((n + 1 + kBinBlock - 1) / kBinBlock * kBinBlock) {
  // A deconvolution size of 1 is refused because a transform below size 2 gets no plan.
  if (n < 2 || upSampling < 0 || deconvSize < 0 || deconvSize == 1) return;
  try {
    const int size = 2 * n;
    analysis_.reset(new FftwTransform(FftwTransform::kRealToComplex, size));
    kernelInverse_.reset(new FftwTransform(FftwTransform::kComplexToReal, size));
    if (!analysis_->IsOk() || !kernelInverse_->IsOk()) return;
    analysisWindow_.assign(size, 0.0f);
    kernelWindow_.assign(size, 0.0f);
    FillWindows(legacyKernel);
    if (up_ != 0) {
      synthesis_.reset(new FftwTransform(FftwTransform::kComplexToReal, 2 * up_ * n));
      if (!synthesis_->IsOk()) return;
      // Each bank has n rows of `padded_` zeros, so the bins past n stay zero once a row is
      // filled.
      highPass_.assign(static_cast<size_t>(n) * padded_, {});
      lowPass_.assign(static_cast<size_t>(n) * padded_, {});
      BuildStepFilters();
    }
    if (deconvSize_ != 0) {
      deconvForward_.reset(new FftwTransform(FftwTransform::kRealToComplex, deconvSize_));
      deconvInverse_.reset(new FftwTransform(FftwTransform::kComplexToReal, deconvSize_));
      if (!deconvForward_->IsOk() || !deconvInverse_->IsOk()) return;
    }
  } catch (const std::bad_alloc &) {
    // Whatever was already allocated is freed by its owner's destructor, and the kit stays not ok.
    return;
  }
  ok_ = true;
}

DetectorFft::~DetectorFft() = default;

void DetectorFft::FillWindows(bool legacyKernel) {
  const int size = 2 * n_;
  const double pi = M_PI;
  for (int i = 0; i < size; ++i)
    analysisWindow_[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * pi * i / (size - 1))));
  if (legacyKernel) {
    // Half-length Blackman centred on index 0 and mirrored to the end.
    for (int i = 0; i <= n_; ++i) {
      if (i > size / 4) {
        kernelWindow_[i] = 0.0f;
        kernelWindow_[size - i] = 0.0f;
        continue;
      }
      // With g = n/2 + i and h = n + 1, index 0 samples near the middle of a Blackman of length n
      // + 1, and i = n/2 reaches its end. For example, n = 256 gives g from 128 to 256 and h =
      // 257.
      const double g = size / 4 + i;
      const double h = n_ + 1;
      const double w = 0.42 - 0.5 * std::cos(2.0 * pi * g / h) + 0.08 * std::cos(4.0 * pi * g / h);
      kernelWindow_[i] = static_cast<float>(w);
      if (i > 0) kernelWindow_[size - i] = static_cast<float>(w);
    }
  } else {
    // Not a Blackman window: both terms use the same cosine, which is what every
    // classifier from version 10 on was trained with.
    for (int i = 0; i < size; ++i) {
      // Starting the phase at n makes the window peak around index 0 and the last index, and reach
      // zero at i = n - 1. It is thus centred circularly on 0, like the impulse it multiplies.
      const double c = std::cos(2.0 * pi * (n_ + i) / (size - 1));
      kernelWindow_[i] = static_cast<float>(0.42 - 0.5 * c + 0.08 * c);
    }
  }
}

void DetectorFft::BuildStepFilters() {
  const int size = 2 * n_;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::complex<float>> &bank = pass == 0 ? highPass_ : lowPass_;
    for (int edge = 0; edge < n_; ++edge) {
      // The complex-to-real run overwrites this buffer, so the ideal step is written anew for
      // every edge.
      fftwf_complex *ideal = kernelInverse_->Complex();
      for (int j = 0; j <= n_; ++j) {
        // With edge 3, the high-pass passes bins 3 to n and the low-pass bins 0 to 3.
        const bool on = pass == 0 ? j >= edge : j <= edge;
        ideal[j][0] = on ? 1.0f : 0.0f;
        ideal[j][1] = 0.0f;
      }
      kernelInverse_->Execute();
      const float *impulse = kernelInverse_->Real();
      float *in = analysis_->Real();
      // Dividing by size undoes the unnormalised inverse; the windowed impulse then transforms
      // back into a smoothed step.
      for (int t = 0; t < size; ++t) in[t] = impulse[t] * kernelWindow_[t] / size;
      analysis_->Execute();
      const fftwf_complex *out = analysis_->Complex();
      std::complex<float> *dst = &bank[static_cast<size_t>(edge) * padded_];
      for (int j = 0; j <= n_; ++j) dst[j] = {out[j][0], out[j][1]};
    }
  }
  // The split copies keep the padded row layout, padding zeros included.
  auto split = [&](const std::vector<std::complex<float>> &bank, std::vector<float> &re, std::vector<float> &im) {
    re.resize(bank.size());
    im.resize(bank.size());
    for (size_t k = 0; k < bank.size(); ++k) {
      re[k] = bank[k].real();
      im[k] = bank[k].imag();
    }
  };
  split(highPass_, highRe_, highIm_);
  split(lowPass_, lowRe_, lowIm_);
}
