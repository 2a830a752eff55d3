#pragma once
// The 51 noise bands (third octaves, the A/B/C/D weightings, marine-mammal weightings,
// two flat bands), which of them the settings switch on, and their power weights over
// frequency. One process-wide table is switched at start-up and read-only afterwards.

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

// Per (sample rate, FFT size): the bins each switched-on band reaches and, for bands
// whose weights are not all 1, the weight each of those bins reads, so that a level is
// one contiguous multiply-add pass over the band's own bins. Made by
// NoiseBandTable::PlanBins, owned by the caller.
struct NoiseBinPlan {
  float rate = 0;
  int fftSize = 0;
  int binEnd = 0;  // bins 1 .. binEnd-1 are summed (the Nyquist bin and bins past the table never)
  struct Band {
    int band;          // index in the table
    int binFirst;      // bins with a non-zero weight: binFirst .. binLast
    int binLast;       // (binFirst > binLast: the band reaches no bin)
    bool unitWeight;   // every weight in the range is exactly 1
    size_t weightsAt;  // the range's bin weights in binWeights (not for unit bands)
  };
  std::vector<Band> bands;  // one per switched-on band, in band order
  std::vector<float> binWeights;
};

class NoiseBandTable {
public:
  static constexpr int kBandCount = 51;
  static constexpr int kWeightCount = 192000;  // weights indexed by whole Hz, 0 .. 191999
  static constexpr int kFirstThirdOctave = 0;
  static constexpr int kThirdOctaveCount = 40;
  static constexpr int kAWeighted = 40;
  static constexpr int kBWeighted = 41;
  static constexpr int kCWeighted = 42;
  static constexpr int kDWeighted = 43;
  static constexpr int kFlat10k = 49;
  static constexpr int kFlat192k = 50;

  // All names set, every band off, no weight tables.
  NoiseBandTable();

  int GetBandCount() const { return kBandCount; }
  int GetEnabledCount() const { return enabledCount; }
  bool IsEnabled(int band) const;
  wxString GetBandName(int band) const;
  // The band's settings key: "/noise/" + the name with blanks as "_", then "/" as "-".
  wxString GetBandKey(int band) const;
  // The band's weight table (kWeightCount power weights), nullptr while it has none.
  const float *GetWeights(int band) const;

  // Allocates the band's table and fills it; does not switch the band on.
  void BuildWeights(int band);
  // The start-up switch: a band that is off is switched on, given its weights and counted
  // (switching an enabled band on again changes nothing).
  void EnableBand(int band);
  // When on: off, its table freed, the count decreased; otherwise nothing.
  void DisableBand(int band);
  // EnableBand for a non-zero switch value, DisableBand for 0.
  void SwitchBand(int band, long value);

  // One level per switched-on band, in band order: the weighted sum of the power of
  // bins 1 .. N/2-1, each bin reading the weight of its nearest whole frequency, stopping
  // at the first bin past the table. Direct form, one pass over all bins per band.
  std::vector<float> BandLevels(float rate, int fftSize, const float *power) const;

  // The same levels through a plan: only the bins each band reaches are summed.
  void PlanBins(float rate, int fftSize, NoiseBinPlan *plan) const;
  void BandLevels(const NoiseBinPlan &plan, const float *power, float *levels) const;

  // Frequency index of bin j of an FFT of size n at this rate.
  static int64_t BinFrequency(float rate, int fftSize, int bin);

private:
  int enabledCount = 0;
  wxString names[kBandCount];
  bool enabled[kBandCount] = {};
  std::unique_ptr<float[]> weights[kBandCount];
  // First and last whole frequency with a non-zero weight, and whether all weights
  // between them are exactly 1; set by BuildWeights.
  int supportFirst[kBandCount] = {};
  int supportLast[kBandCount] = {};
  bool unitSupport[kBandCount] = {};
};
