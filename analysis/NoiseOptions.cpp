/*
 * Reports how many bands are switched on and rejects noise periods shorter than one minute.
 */
#include "analysis/NoiseOptions.h"

#include "analysis/NoiseBandTable.h"

// Options with no band table count zero bands.
int NoiseOptions::BandCount() const { return bands ? bands->GetEnabledCount() : 0; }

bool CheckNoisePeriod(int periodMinutes, wxString *message) {
  if (periodMinutes >= 1) return true;
  if (message)
    *message = wxString::Format(
        "Invalid noise period %d: \"/noise/period\" must be a whole number of minutes, at least 1\n", periodMinutes);
  return false;
}
