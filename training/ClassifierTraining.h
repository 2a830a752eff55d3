#pragma once
// The settings the classifier-training builders get from a finished batch. Kept apart
// from the runner so that what a builder sees can be checked without a batch.

#include <wx/arrstr.h>

#include "training/TrainingTable.h"

class ClusterJob;
class ClusterModel;
struct BatchSettings;
struct ClassifierInUse;

// Folders, segmenter limits and the global mode from the batch, the classes from its
// cluster model (names 0 to its class count - 1, an empty name past the names it has),
// one pass thread per processor; output on standard output.
TrainingSettings TrainingSettingsFromBatch(const BatchSettings &settings, int globalMode, const ClusterModel *model);

// Before anything is written: the call and pass members of a labelled batch are made
// from zero-crossing inputs sorted into one folder per class (a row's class is its
// folder); any other input would train members from nothing, silently. False with the
// message naming the first input that does not fit. job: the batch's clustering, null in
// cluster mode 0.
bool CheckTrainingInputs(const BatchSettings &settings, const ClusterJob *job, const wxArrayString &inputs,
                         wxString *error);

// The classifier training steps the command line asks for, after the batch, from its
// clustering (job, null in cluster mode 0), classifier and inputs. True when none was
// asked for or all that apply ran (one that cannot apply is said so on standard error);
// false with the message. Each member the steps that apply write is first moved aside
// (".bakN"); a class name that is not printable ASCII is refused before anything is
// written.
bool RunClassifierTraining(const BatchSettings &settings, int globalMode, ClusterJob *job,
                           const ClassifierInUse &classifier, wxString *error,
                           const wxArrayString &inputs = wxArrayString());
