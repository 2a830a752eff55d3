// Removal of a recorder's DC offset ("/analysis/removedc"), the same for
// every reader: per channel a running mean of all samples from the start of
// the recording, the current frame included, rounded and subtracted from the
// frame's samples with clamping to the 16-bit range.
#pragma once

#include <cstdint>

class DcRemover {
public:
  static constexpr int kFrameSamples = 256;  // interleaved samples in one frame

  // Adds the frame (kFrameSamples interleaved samples of 1 or 2 channels)
  // to the running means and writes it, each channel less its mean, to out.
  void Apply(const int16_t *in, int channels, int16_t *out);

private:
  double sum_[2] = {0, 0};
  double count_[2] = {0, 0};
};
