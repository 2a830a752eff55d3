#include "storage/ZcFilterBanks.h"

#include "storage/FftwLock.h"
#include "storage/FftwTransform.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {

struct Tables {
  std::unique_ptr<fftwf_complex[]> low;
  std::unique_ptr<fftwf_complex[]> high;
  std::vector<float> hann;
};

// Written once inside the build lock; every reader passes that lock before
// reading, so no further synchronisation is needed.
Tables g_tables;

// One row: the ideal step spectrum to time, windowed, back to a spectrum.
void BuildRow(FftwTransform &pair, const std::vector<float> &blackman, bool high, int n, fftwf_complex *row) {
  fftwf_complex *spectrum = pair.Complex();
  float *real = pair.Real();
  for (int j = 0; j < ZcFilterBanks::kBins; ++j) {
    const bool pass = high ? j > n : j < n;
    spectrum[j][0] = pass ? 1.0f : 0.0f;
    spectrum[j][1] = 0.0f;
  }
  pair.ExecuteInverse();
  for (int k = 0; k < ZcFilterBanks::kSize; ++k) real[k] *= blackman[k];
  pair.Execute();
  for (int j = 0; j < ZcFilterBanks::kBins; ++j) {
    row[j][0] = spectrum[j][0];
    row[j][1] = spectrum[j][1];
  }
}

void Build(void *context) {
  FftwTransform &pair = *static_cast<FftwTransform *>(context);
  const int size = ZcFilterBanks::kSize;
  g_tables.hann.resize(size);
  for (int i = 0; i < size; ++i) g_tables.hann[i] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * i / size)) / 2.0);

  // Blackman window centred on sample 0 (the samples past the middle are
  // the negative times of the circular transform), scaled by 1/512 to undo
  // the unnormalised round trip.
  std::vector<float> blackman(size);
  for (int k = 0; k < size; ++k) {
    const int m = (256 + k) % size;
    blackman[k] = static_cast<float>(
        (0.42 - 0.5 * std::cos(2.0 * M_PI * m / 511.0) + 0.08 * std::cos(4.0 * M_PI * m / 511.0)) / size);
  }
  const size_t cells = static_cast<size_t>(ZcFilterBanks::kRows) * ZcFilterBanks::kBins;
  g_tables.low.reset(new fftwf_complex[cells]);
  g_tables.high.reset(new fftwf_complex[cells]);
  for (int n = 0; n < ZcFilterBanks::kRows; ++n) {
    BuildRow(pair, blackman, false, n, g_tables.low.get() + static_cast<size_t>(n) * ZcFilterBanks::kBins);
    BuildRow(pair, blackman, true, n, g_tables.high.get() + static_cast<size_t>(n) * ZcFilterBanks::kBins);
  }
}

int ClampRow(int row) { return row < 0 ? 0 : row >= ZcFilterBanks::kRows ? ZcFilterBanks::kRows - 1 : row; }

}  // namespace

void ZcFilterBanks::EnsureBuilt(FftwTransform &pair) { ZcFilterBanksBuildOnce(&Build, &pair); }

const fftwf_complex *ZcFilterBanks::LowPass(int row) {
  return g_tables.low.get() + static_cast<size_t>(ClampRow(row)) * kBins;
}

const fftwf_complex *ZcFilterBanks::HighPass(int row) {
  return g_tables.high.get() + static_cast<size_t>(ClampRow(row)) * kBins;
}

const float *ZcFilterBanks::Hann() { return g_tables.hann.data(); }
