#pragma once
// The settings the classifier-training builders get from a finished batch. Kept apart
// from the runner so that what a builder sees can be checked without a batch.

#include <wx/arrstr.h>

#include "training/TrainingTable.h"

class ClusterModel;
struct BatchSettings;

// Folders and segmenter limits from the batch, the classes from its cluster model
// (names 0 to its class count - 1, an empty name past the names it has), one pass
// thread per processor; output on standard output.
TrainingSettings TrainingSettingsFromBatch(const BatchSettings &settings, const ClusterModel *model);

// Before anything is written: the call and pass members of a labelled batch are made
// from zero-crossing inputs sorted into one folder per class (a row's class is its
// folder); any other input would train members from nothing, silently. False with the
// message naming the first input that does not fit.
bool CheckTrainingInputs(const BatchSettings &settings, const wxArrayString &inputs, wxString *error);
