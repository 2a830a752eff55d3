#include "storage/ZcFilterBanks.h"

#include "storage/FftwLock.h"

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

struct BuildContext {
    fftwf_plan r2c;
    fftwf_plan c2r;
    float* real;
    fftwf_complex* spectrum;
};

// One row: the ideal step spectrum to time, windowed, back to a spectrum.
void BuildRow(const BuildContext& c, const std::vector<float>& blackman, bool high, int n, fftwf_complex* row) {
    for (int j = 0; j < ZcFilterBanks::kBins; ++j) {
        const bool pass = high ? j > n : j < n;
        c.spectrum[j][0] = pass ? 1.0f : 0.0f;
        c.spectrum[j][1] = 0.0f;
    }
    fftwf_execute(c.c2r);
    for (int k = 0; k < ZcFilterBanks::kSize; ++k) c.real[k] *= blackman[k];
    fftwf_execute(c.r2c);
    for (int j = 0; j < ZcFilterBanks::kBins; ++j) {
        row[j][0] = c.spectrum[j][0];
        row[j][1] = c.spectrum[j][1];
    }
}

void Build(void* context) {
    const BuildContext& c = *static_cast<const BuildContext*>(context);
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
        BuildRow(c, blackman, false, n, g_tables.low.get() + static_cast<size_t>(n) * ZcFilterBanks::kBins);
        BuildRow(c, blackman, true, n, g_tables.high.get() + static_cast<size_t>(n) * ZcFilterBanks::kBins);
    }
}

int ClampRow(int row) { return row < 0 ? 0 : row >= ZcFilterBanks::kRows ? ZcFilterBanks::kRows - 1 : row; }

}  // namespace

void ZcFilterBanks::EnsureBuilt(fftwf_plan r2c, fftwf_plan c2r, float* real, fftwf_complex* spectrum) {
    BuildContext c{r2c, c2r, real, spectrum};
    ZcFilterBanksBuildOnce(&Build, &c);
}

const fftwf_complex* ZcFilterBanks::LowPass(int row) {
    return g_tables.low.get() + static_cast<size_t>(ClampRow(row)) * kBins;
}

const fftwf_complex* ZcFilterBanks::HighPass(int row) {
    return g_tables.high.get() + static_cast<size_t>(ClampRow(row)) * kBins;
}

const float* ZcFilterBanks::Hann() { return g_tables.hann.data(); }
