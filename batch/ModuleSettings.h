#pragma once
// The own settings records of the readers, the call detector and the noise analyser,
// filled from the batch settings record. The modules below the batch never see that
// record or the process-wide mode and classifier: what they read is gathered here.

#include "analysis/DetectorSettings.h"
#include "analysis/NoiseOptions.h"
#include "storage/ReaderSettings.h"

class NoiseBandTable;
struct BatchSettings;

// The record's reader fields and the global mode.
ReaderSettings ReaderSettingsFromBatch(const BatchSettings &settings);

// The record's fields, the global mode and what the loaded classifier (if any) reports.
DetectorSettings DetectorSettingsFromBatch(const BatchSettings &settings);

// The record's noise fields over the switched-on bands.
NoiseOptions NoiseOptionsFromBatch(const BatchSettings &settings, const NoiseBandTable *bands);
