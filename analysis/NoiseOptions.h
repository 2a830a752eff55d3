#pragma once
// The noise settings of a batch as the analyser and the noise tables use them, taken
// once from the batch settings record (batch/ModuleSettings.h).

#include <wx/string.h>

class NoiseBandTable;

struct NoiseOptions {
  int periodMinutes = 60;  // "/noise/period": length of one "noise.csv" period
  bool min = false;        // "/noise/min", "/noise/max", "/noise/mean", "/noise/selcum":
  bool max = false;        // which statistics the tables and the metadata carry
  bool mean = true;
  bool selCum = false;
  double adjustDb = 0;  // "/noise/adjdb", subtracted from each channel's calibration
  double selOnDb = 12;  // "/noise/selon", "/noise/seloff": event thresholds above the mean
  double selOffDb = 3;
  int maxSegmentSeconds = 0;              // "/output/max": the longest segment, 0 = unlimited
  const NoiseBandTable *bands = nullptr;  // the switched-on bands, read-only

  // Number of switched-on bands (the length of every level array).
  int BandCount() const;
  // Length of one period in seconds.
  long PeriodSeconds() const { return (long)periodMinutes * 60; }
};

// A period of less than one minute cannot be tabled; the runner refuses the batch with
// the message (one line, for standard error) before any worker starts.
bool CheckNoisePeriod(int periodMinutes, wxString *message);
