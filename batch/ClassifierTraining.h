#pragma once
// The settings the classifier-training builders get from a finished batch. Kept apart
// from the runner so that what a builder sees can be checked without a batch.

#include "batch/TrainingTable.h"

class ClusterModel;
struct BatchSettings;

// Folders and segmenter limits from the batch, the classes from its cluster model
// (names 0 to its class count - 1, an empty name past the names it has), one pass
// thread per processor; output on standard output.
TrainingSettings TrainingSettingsFromBatch(const BatchSettings &settings, const ClusterModel *model);
