#include "analysis/NoiseOptions.h"

#include "analysis/NoiseBandTable.h"
#include "batch/BatchSettings.h"

NoiseOptions NoiseOptions::FromSettings(const BatchSettings &s, const NoiseBandTable *bands) {
  NoiseOptions o;
  o.periodMinutes = s.noisePeriod;
  o.min = s.noiseMin != 0;
  o.max = s.noiseMax != 0;
  o.mean = s.noiseMean != 0;
  o.selCum = s.noiseSelCum != 0;
  o.adjustDb = s.noiseAdjustDb;
  o.selOnDb = s.selOn;
  o.selOffDb = s.selOff;
  o.maxSegmentSeconds = s.maxSegmentSeconds;
  o.bands = bands;
  return o;
}

int NoiseOptions::BandCount() const { return bands ? bands->GetEnabledCount() : 0; }

bool CheckNoisePeriod(int periodMinutes, wxString *message) {
  if (periodMinutes >= 1)
    return true;
  if (message)
    *message = wxString::Format(
        "Invalid noise period %d: \"/noise/period\" must be a whole number of minutes, at least 1\n",
        periodMinutes);
  return false;
}
