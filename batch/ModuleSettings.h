#pragma once
// The own settings records of the modules below the batch (the readers, the call
// detector, the zero-crossing segmenter, the noise analyser, clustering), filled from the
// batch settings record and the batch's context. Those modules never see either: what
// they read is gathered here.

#include "analysis/DetectorSettings.h"
#include "analysis/NoiseOptions.h"
#include "analysis/ZcPulseSegmenter.h"
#include "cluster/ClusterSettings.h"
#include "storage/ReaderSettings.h"

class NoiseBandTable;
struct BatchContext;
struct BatchSettings;
struct ClassifierInUse;

// The record's reader fields and the global mode.
ReaderSettings ReaderSettingsFromBatch(const BatchSettings &settings, const BatchContext &context);

// The record's fields, the global mode and what the classifier (if any) reports.
DetectorSettings DetectorSettingsFromBatch(const BatchSettings &settings, const BatchContext &context);

// Whether the call detector analyses an audio input: some output reads its pulses (the
// noise judgement, zero-crossing files, auto-ID, clustering).
bool DetectorAnalysesAudio(const BatchSettings &settings, const ClassifierInUse &classifier);

// The record's noise fields over the switched-on bands.
NoiseOptions NoiseOptionsFromBatch(const BatchSettings &settings, const NoiseBandTable *bands);

// The record's detection window and "/analysis/mincalls", for every zero-crossing
// segmenter (cluster feeder, second-generation classifier, training).
ZcSegmenterLimits ZcSegmenterLimitsFromBatch(const BatchSettings &settings);

// The record's cluster fields, its detection window and the global mode.
ClusterSettings ClusterSettingsFromBatch(const BatchSettings &settings, int globalMode);
