// The band-pass kit of zero-crossing synthesis: 256 low-pass and 256
// high-pass spectral rows (257 complex bins of a 512-point transform each)
// and the 512-point Hann window, shared by every zero-crossing reader.
//
// Row n passes the bins below n (low-pass) or above n (high-pass), softened
// by a Blackman window in time so that a product of one row of each is a
// narrow band without ringing. The tables are built once per process, by the
// first reader, with that reader's own transform (so the build never takes the
// FFT lock), and are read without a lock afterwards.
#pragma once

#include <fftw3.h>

class FftwTransform;

class ZcFilterBanks {
public:
  static constexpr int kRows = 256;
  static constexpr int kBins = 257;
  static constexpr int kSize = 512;

  // Builds the tables unless some reader already did. pair is a 512-point
  // FftwTransform::kBothWays transform, whose buffers the build overwrites.
  static void EnsureBuilt(FftwTransform &pair);

  // Only after EnsureBuilt; row is clamped to 0..255.
  static const fftwf_complex *LowPass(int row);
  static const fftwf_complex *HighPass(int row);
  static const float *Hann();
};
