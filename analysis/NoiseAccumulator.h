#pragma once
// Band energies of one time span in one-second slots, and the statistics over them:
// minimum, mean and maximum of the well-covered seconds and the cumulative sound
// exposure (SELcum) of the loud events.

#include <memory>
#include <vector>

#include <wx/string.h>

#include "analysis/NoiseOptions.h"

class NoiseAccumulator {
public:
  // S = seconds slots; 0 means one period ("/noise/period" minutes). Any earlier content is freed.
  void Init(const NoiseOptions &options, long seconds);
  // Adds one spectrum's levels to a slot with the time it covers (seconds) and the
  // channel gain. A slot outside 0 .. S-1 is not added.
  void Add(const float *levels, long slot, double weight, double gain);
  // The statistics of the well-covered seconds. False when less than 1 s is covered or
  // no second is more than 99 % covered (then nothing is defined). keep: the slots are
  // zeroed for reuse; otherwise they are freed.
  bool ComputeStats(bool keep);
  // Covered time, gain sum, addition count and event flags back to 0.
  void Reset();
  // Slots zeroed and Reset: empty, ready for the next segment.
  void Clear();
  // Slots and slot array freed.
  void Free();

  // Splits a span of `duration` seconds (at most 1) starting at time t over the whole
  // seconds it touches; returns 1 or 2 pieces (second, weight).
  static int SplitSpan(double t, double duration, long long second[2], double weight[2]);

  long GetSeconds() const { return seconds; }
  double GetCovered() const { return covered; }
  // 20 log10 of the mean gain added, in dB (valid after ComputeStats).
  double GetCorrection() const { return correction; }
  int GetBandCount() const { return bandCount; }
  // Results in dB after ComputeStats; each empty when its statistic is off.
  const std::vector<float> &GetMin() const { return minDb; }
  const std::vector<float> &GetMax() const { return maxDb; }
  const std::vector<float> &GetMean() const { return meanDb; }
  const std::vector<float> &GetSelCum() const { return selCumDb; }
  // Slot content: 0 the covered part of the second, 1 + b band b's energy; 0 for a slot
  // never added to.
  float GetSlotValue(long slot, int index) const;
  bool HadEvent(int band) const { return band >= 0 && band < (int)events.size() && events[band] > 0; }

  // The band columns of one table row: per band ",%.1f" for min, mean, max as switched
  // on, then for SELcum ",%.1f" or, without an event, an empty field.
  void AppendCsvValues(wxString *row) const;
  // The segment statistics text: samples, correction and one object per band.
  wxString StatisticsJson() const;

private:
  float *SlotFor(long slot);

  NoiseOptions options;
  long seconds = 0;
  int bandCount = 0;
  double covered = 0;
  std::vector<std::unique_ptr<float[]>> slots;  // [0] coverage, then one energy per band
  std::vector<float> minDb, maxDb, meanDb, selCumDb;
  std::vector<int> events;
  double gainSum = 0;
  int additions = 0;
  double correction = 0;
};

// Column headers of the band statistics, in the order AppendCsvValues writes them
// (no line end).
wxString NoiseBandColumnsHeader(const NoiseOptions &options);

// A quoted CSV cell: enclosed in double quotes, every double quote doubled.
wxString NoiseQuoteCsv(const wxString &text);
