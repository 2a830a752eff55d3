#pragma once
// The FFT kit of the call detector for one class of sample rates: the analysis
// transform and window, the zero-crossing synthesis transform with its band-pass
// step filters, and the small transforms of the echo removal. A kit is built once per
// rate class and worker and then reused for every recording of that class.

#include <complex>
#include <memory>
#include <vector>

#include "storage/FftwTransform.h"

class DetectorFft {
public:
  // n: half the analysis frame (the frame is 2n samples, the spectrum n + 1 bins).
  // upSampling: 0 = no zero-crossing synthesis, else the synthesis runs at that many
  // times the sample rate. deconvSize: 0 = no echo removal, else the size of its
  // transforms. legacyKernel selects the half-length kernel window that classifiers
  // older than version 10 were trained with.
  DetectorFft(int n, int gapMs, int minMs, int maxMs, int upSampling, int deconvSize, bool legacyKernel = false);
  ~DetectorFft();
  DetectorFft(const DetectorFft &) = delete;
  DetectorFft &operator=(const DetectorFft &) = delete;

  bool IsOk() const { return ok_; }
  int GetN() const { return n_; }
  int GetGapMs() const { return gapMs_; }
  int GetMinMs() const { return minMs_; }
  int GetMaxMs() const { return maxMs_; }
  int GetUpSampling() const { return up_; }
  int GetDeconvSize() const { return deconvSize_; }

  // Analysis: fill Analysis().Real() with 2n windowed samples, Execute, read n + 1 bins.
  const float *GetAnalysisWindow() const { return analysisWindow_.data(); }
  FftwTransform &Analysis() { return *analysis_; }
  const float *GetKernelWindow() const { return kernelWindow_.data(); }

  // Step filters for edges 0 .. n-1, n + 1 bins each (only with up-sampling): the
  // high-pass of edge i passes bins i and above, the low-pass bins i and below. Each
  // is followed by zeros up to GetPaddedBins() so that loops may run in whole blocks.
  const std::complex<float> *HighPass(int edge) const { return &highPass_[edge * padded_]; }
  const std::complex<float> *LowPass(int edge) const { return &lowPass_[edge * padded_]; }
  // The same filters split into real and imaginary rows (GetPaddedBins() each), for
  // loops that work on whole blocks of bins without shuffling.
  struct Parts {
    const float *re;
    const float *im;
  };
  Parts HighPassParts(int edge) const { return {&highRe_[edge * padded_], &highIm_[edge * padded_]}; }
  Parts LowPassParts(int edge) const { return {&lowRe_[edge * padded_], &lowIm_[edge * padded_]}; }
  // n + 1 rounded up to whole blocks of kBinBlock.
  int GetPaddedBins() const { return padded_; }
  static constexpr int kBinBlock = 8;
  // Complex-to-real transform of size 2 * up * n (null without up-sampling).
  FftwTransform *Synthesis() { return synthesis_.get(); }

  // Echo removal transforms of size deconvSize (null without).
  FftwTransform *DeconvForward() { return deconvForward_.get(); }
  FftwTransform *DeconvInverse() { return deconvInverse_.get(); }

private:
  void FillWindows(bool legacyKernel);
  void BuildStepFilters();

  bool ok_ = false;
  int n_, gapMs_, minMs_, maxMs_, up_, deconvSize_;
  int padded_;
  std::unique_ptr<FftwTransform> analysis_;
  std::unique_ptr<FftwTransform> kernelInverse_;
  std::vector<float> analysisWindow_;
  std::vector<float> kernelWindow_;
  std::vector<std::complex<float>> highPass_, lowPass_;
  std::vector<float> highRe_, highIm_, lowRe_, lowIm_;
  std::unique_ptr<FftwTransform> synthesis_;
  std::unique_ptr<FftwTransform> deconvForward_, deconvInverse_;
};
