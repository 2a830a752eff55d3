/*
 * Each call adds the frame to per-channel running sums, then subtracts the rounded mean.
 */
#include "storage/DcRemover.h"

#include <cmath>

namespace {

inline int16_t Clamp16(double v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

}  // namespace

void DcRemover::Apply(const int16_t *in, int channels, int16_t *out) {
  if (channels < 1) channels = 1;
  if (channels > 2) channels = 2;
  for (int c = 0; c < channels; ++c) {
    for (int i = c; i < kFrameSamples; i += channels) {
      sum_[c] += in[i];
      count_[c] += 1;
    }
    // Rounds half up: a mean of 2.5 becomes 3 and -2.5 becomes -2; count_ is positive here because
    // every frame holds samples of each channel.
    const double mean = Clamp16(std::floor(sum_[c] / count_[c] + 0.5));
    for (int i = c; i < kFrameSamples; i += channels) out[i] = Clamp16(in[i] - mean);
  }
}
