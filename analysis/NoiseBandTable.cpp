/*
 * Builds one weight table per band over whole-hertz frequencies, then turns FFT power spectra into
 * band energies. EnableBand fills a band's weights and records the first and last non-zero entry
 * and whether every weight between them is 1. PlanBins, run for one sample rate and FFT size, maps
 * each enabled band to a run of bins and copies the non-unit weights for them in bin order. The
 * plan BandLevels then reads reflects only the bands enabled when it was made. The other
 * BandLevels overload looks up every bin's weight directly and needs no plan.
 */
#include "analysis/NoiseBandTable.h"

#include <algorithm>
#include <cmath>

namespace {

// Two-term marine-mammal weightings: low and high corner and gain of each term.
struct MarineWeighting {
  // Corner frequencies in Hz and gain in dB of each term; the weight at f is the larger term's
  // amplitude squared.
  double lo1, hi1, g1, lo2, hi2, g2;
};
// Indexed by band - kFirstMarine, in the same order as the marine names in kFixedNames.
constexpr MarineWeighting kMarine[5] = {
    {75, 4000, 0.3, 7, 30000, -16.5},         // LF cetacean
    {7829, 95520, 1.4, 150, 160000, -16.5},   // MF cetacean
    {9480, 108820, 1.4, 200, 180000, -19.4},  // HF cetacean
    {75, 100000, 0, 75, 100000, 0},           // phocid pinnipeds
    {100, 40000, 0, 100, 40000, 0},           // otariid pinnipeds
};
constexpr int kFirstMarine = 44;

// Names of the bands after the third-octave ones, indexed by band - kThirdOctaveCount.
const char *const kFixedNames[11] = {"A Weighted",
                                     "B Weighted",
                                     "C Weighted",
                                     "D Weighted",
                                     "NOAA Combo LF cetacean",
                                     "NOAA Combo MF cetacean",
                                     "NOAA Combo HF cetacean",
                                     "NOAA Pinniped Phocid",
                                     "NOAA Pinniped Ottarid",
                                     "10Hz - 10kHz",
                                     "10Hz - 192kHz"};

// The A to D weightings are defined for the audible range only.
constexpr int kAudibleFirst = 10;
constexpr int kAudibleLast = 22627;

// Third-octave centres and edges are single precision, so that adjacent bands share
// their edge frequency exactly.
float ThirdOctaveCentre(int index) { return 1000.0f * std::pow(2.0f, (index - 17) / 3.0f); }

// A level difference in dB as a power ratio: 10 dB gives 10, 20 dB gives 100.
double DbToPower(double db) { return std::pow(10.0, db / 10.0); }

double AWeightDb(double f) {
  const double f2 = f * f;
  const double r =
      12200.0 * 12200.0 * f2 * f2 /
      ((f2 + 20.6 * 20.6) * std::sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) * (f2 + 12200.0 * 12200.0));
  // The added 2.00 dB is the usual constant that brings the A curve to about 0 dB at 1 kHz.
  return 20.0 * std::log10(r) + 2.00;
}

double BWeightDb(double f) {
  const double f2 = f * f;
  const double r =
      12200.0 * 12200.0 * f2 * f / ((f2 + 20.6 * 20.6) * std::sqrt(f2 + 158.5 * 158.5) * (f2 + 12200.0 * 12200.0));
  return 20.0 * std::log10(r) + 0.17;
}

double CWeightDb(double f) {
  const double f2 = f * f;
  const double r = 12200.0 * 12200.0 * f2 / ((f2 + 20.6 * 20.6) * (f2 + 12200.0 * 12200.0));
  return 20.0 * std::log10(r) + 0.06;
}

// IEC 537 D-weighting as an amplitude response.
double DWeightAmplitude(double f) {
  const double f2 = f * f;
  const double h = ((1037918.48 - f2) * (1037918.48 - f2) + 1080768.16 * f2) /
                   ((9837328.0 - f2) * (9837328.0 - f2) + 11723776.0 * f2);
  return (f / 6.8966888496476e-5) * std::sqrt(h / ((f2 + 79919.29) * (f2 + 1345600.0)));
}

// Amplitude of one band-pass term: about the gain between the corners, falling off below lo and
// above hi; at f = hi with lo far below, it is about half the gain.
double MarineTerm(double f, double lo, double hi, double gainDb) {
  const double f2 = f * f;
  return std::pow(10.0, gainDb / 20.0) * hi * hi * f2 / ((lo * lo + f2) * (hi * hi + f2));
}

bool ValidBand(int band) { return band >= 0 && band < NoiseBandTable::kBandCount; }

}  // namespace

// Third-octave names keep the padding of %8.1f, so short centres get leading spaces.
NoiseBandTable::NoiseBandTable() {
  for (int i = 0; i < kThirdOctaveCount; i++)
    names[i] = wxString::Format("%8.1fHz 1/3 Octave Band", (double)ThirdOctaveCentre(i));
  for (int i = kThirdOctaveCount; i < kBandCount; i++)
    names[i] = wxString::FromUTF8(kFixedNames[i - kThirdOctaveCount]);
}

bool NoiseBandTable::IsEnabled(int band) const { return ValidBand(band) && enabled[band]; }

wxString NoiseBandTable::GetBandName(int band) const { return ValidBand(band) ? names[band] : wxString(); }

// For example "A Weighted" becomes "/noise/A_Weighted".
wxString NoiseBandTable::GetBandKey(int band) const {
  wxString key = GetBandName(band);
  key.Replace(" ", "_");
  key.Replace("/", "-");
  return "/noise/" + key;
}

const float *NoiseBandTable::GetWeights(int band) const { return ValidBand(band) ? weights[band].get() : nullptr; }

void NoiseBandTable::BuildWeights(int band) {
  if (!ValidBand(band)) return;
  // The table is zeroed first, so frequencies a band does not set have weight 0.
  weights[band].reset(new float[kWeightCount]());
  float *w = weights[band].get();
  if (band < kThirdOctaveCount) {
    const float fc = ThirdOctaveCentre(band);
    const float lo = fc * std::pow(2.0f, -1.0f / 6.0f);
    const float hi = fc * std::pow(2.0f, 1.0f / 6.0f);
    // For index 17, fc = 1000, lo ≈ 890.9 and hi ≈ 1122.5, so 890 through 1122 Hz get weight 1;
    // starting at floor(lo) includes the hertz that holds the lower edge.
    for (int f = (int)std::floor(lo); f <= hi && f < kWeightCount; f++) w[f] = 1.0f;
  } else if (band <= kDWeighted) {
    for (int f = kAudibleFirst; f <= kAudibleLast; f++) {
      double p;
      switch (band) {
        case kAWeighted: p = DbToPower(AWeightDb(f)); break;
        case kBWeighted: p = DbToPower(BWeightDb(f)); break;
        case kCWeighted: p = DbToPower(CWeightDb(f)); break;
        default: {
          const double r = DWeightAmplitude(f);
          p = r * r;
        }
      }
      w[f] = (float)p;
    }
  } else if (band < kFlat10k) {
    const MarineWeighting &m = kMarine[band - kFirstMarine];
    for (int f = 1; f < kWeightCount; f++) {
      const double t = std::max(MarineTerm(f, m.lo1, m.hi1, m.g1), MarineTerm(f, m.lo2, m.hi2, m.g2));
      // Squared, because the terms are amplitudes and the table holds power weights.
      w[f] = (float)(t * t);
    }
  } else {
    const int last = band == kFlat10k ? 10000 : kWeightCount - 1;
    for (int f = 10; f <= last; f++) w[f] = 1.0f;
  }

  // A band with no non-zero weight ends with first = kWeightCount and last below it, so it has an
  // empty support.
  int first = 0;
  while (first < kWeightCount && w[first] == 0.0f) first++;
  int last = kWeightCount - 1;
  while (last >= first && w[last] == 0.0f) last--;
  bool unit = true;
  // When the support is all ones, PlanBins stores no per-bin weights for the band.
  for (int f = first; f <= last && unit; f++) unit = w[f] == 1.0f;
  supportFirst[band] = first;
  supportLast[band] = last;
  unitSupport[band] = unit;
}

void NoiseBandTable::EnableBand(int band) {
  // Enabling twice does nothing, which keeps enabledCount equal to the number of enabled bands.
  if (!ValidBand(band) || enabled[band]) return;
  enabled[band] = true;
  BuildWeights(band);
  enabledCount++;
}

void NoiseBandTable::DisableBand(int band) {
  if (!ValidBand(band) || !enabled[band]) return;
  enabled[band] = false;
  weights[band].reset();
  enabledCount--;
}

void NoiseBandTable::SwitchBand(int band, long value) {
  if (value != 0)
    EnableBand(band);
  else
    DisableBand(band);
}

// Rounded to the nearest hertz: at 48 kHz with N = 65536, bin 1000 is 732.42 Hz, read as 732.
int64_t NoiseBandTable::BinFrequency(float rate, int fftSize, int bin) {
  // In double: at 500 kHz with N = 2^19 the first bin past the table is 201,327 only so.
  return (int64_t)std::floor((double)rate / fftSize * bin + 0.5);
}

std::vector<float> NoiseBandTable::BandLevels(float rate, int fftSize, const float *power) const {
  std::vector<float> levels;
  levels.reserve(enabledCount);
  for (int b = 0; b < kBandCount; b++) {
    if (!enabled[b]) continue;
    const float *w = weights[b].get();
    double sum = 0;
    // Skips bin 0 and stops below N/2, or at the first bin whose frequency is past the weight
    // table.
    for (int j = 1; j < fftSize / 2; j++) {
      const int64_t f = BinFrequency(rate, fftSize, j);
      if (f >= kWeightCount) break;
      sum += (double)w[f] * power[j];
    }
    levels.push_back((float)sum);
  }
  return levels;
}

void NoiseBandTable::PlanBins(float rate, int fftSize, NoiseBinPlan *plan) const {
  plan->rate = rate;
  plan->fftSize = fftSize;
  plan->bands.clear();
  plan->binWeights.clear();
  // The first bin in 1 .. end-1 whose frequency is at least f (end when none).
  auto firstBinFrom = [&](int64_t f, int end) {
    // The binary search is valid only because BinFrequency never decreases as the bin grows.
    int lo = 1, hi = std::max(end, 1);
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (BinFrequency(rate, fftSize, mid) < f)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  // The bins taken into account are 1 up to binEnd - 1, so every bin frequency they use indexes
  // inside the weight table.
  const int binEnd = firstBinFrom(kWeightCount, fftSize / 2);
  plan->binEnd = binEnd;

  for (int b = 0; b < kBandCount; b++) {
    if (!enabled[b]) continue;
    NoiseBinPlan::Band pb;
    pb.band = b;
    pb.unitWeight = unitSupport[b];
    pb.weightsAt = plan->binWeights.size();
    // Bin frequencies never decrease, so the bins inside the band's support are one run.
    const int first = firstBinFrom(supportFirst[b], binEnd);
    // This is the last bin whose frequency is at most supportLast; for an empty support last <
    // first, and the band's count is zero or less.
    const int last = firstBinFrom((int64_t)supportLast[b] + 1, binEnd) - 1;
    pb.binFirst = first;
    pb.binLast = last;
    if (!pb.unitWeight)
      for (int j = first; j <= last; j++) plan->binWeights.push_back(weights[b][BinFrequency(rate, fftSize, j)]);
    plan->bands.push_back(pb);
  }
}

namespace {

// Eight independent single-precision partial sums run in vector lanes without
// reassociating anything; each block's sums then go into double, so rounding stays that
// of a 128-term sum however wide the band.
constexpr int kLanes = 8;
constexpr int kBandBlock = 1024;

template <bool kUnit>
double BandSum(const float *p, const float *w, int count) {
  double total = 0;
  for (int start = 0; start < count; start += kBandBlock) {
    const int n = std::min(kBandBlock, count - start);
    float s[kLanes] = {};
    int k = 0;
    for (; k + kLanes <= n; k += kLanes)
      for (int m = 0; m < kLanes; m++) s[m] += kUnit ? p[start + k + m] : w[start + k + m] * p[start + k + m];
    // The remainder goes round the same lanes, k % 8, so each lane's sum still holds every eighth
    // bin.
    for (; k < n; k++) s[k % kLanes] += kUnit ? p[start + k] : w[start + k] * p[start + k];
    double block = 0;
    for (int m = 0; m < kLanes; m++) block += s[m];
    total += block;
  }
  return total;
}

}  // namespace

// levels needs one entry per planned band, in plan order; power must hold the bins up to binEnd -
// 1. A band with count zero or less never enters BandSum's loop and gets level 0.
void NoiseBandTable::BandLevels(const NoiseBinPlan &plan, const float *power, float *levels) const {
  for (size_t i = 0; i < plan.bands.size(); i++) {
    const NoiseBinPlan::Band &pb = plan.bands[i];
    const float *p = power + pb.binFirst;
    const int count = pb.binLast - pb.binFirst + 1;
    levels[i] = (float)(pb.unitWeight ? BandSum<true>(p, nullptr, count)
                                      : BandSum<false>(p, plan.binWeights.data() + pb.weightsAt, count));
  }
}
