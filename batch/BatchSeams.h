#pragma once
// The places where the batch meets other subsystems: the GPS table and the ID summary
// are written from here by their own modules, and the classifier training
// (training/ClassifierTraining.cpp) runs its builders after the batch.

#include <wx/arrstr.h>
#include <wx/string.h>

class Batch;
class BatchTextWriter;
struct BatchSettings;

// The job login of a cloud job (both folders in the object store), after the options
// and the nonce's time were checked. False with the message (one line, no "\n").
bool CloudJobLogin(wxString *error);

// Cluster set-up of the runner for a non-zero cluster mode: the new or loaded cluster
// model and the reviewed cluster table. False with the message.
bool SetUpClustering(BatchSettings *settings, wxString *error);

// The batch's class labels become the new model's (Batch constructor, after the labels).
void AttachClusterBatch(Batch *batch);

// The "MANUAL ID" column of the reviewed cluster table, row by row.
wxArrayString ReviewedClassLabels();

// True while the cluster stages run, with their status text and percent.
bool ClusterProgress(wxString *text, int *percent);

// After the last worker of a clustering batch (not after an abort): prints what the
// reviewed table matched ("MATCHED n of m detections", "UNMATCHED ROWS r of t"),
// narrows a labelled model's classes to the labels that matched, and refuses a batch
// that matched nothing or, in modes 1 and 2, found nothing to build a model from.
// False with the message.
bool EndClusterDetections(Batch *batch, wxString *error);

// The temp files of a clustering batch that ended in an error (an abort keeps them).
void RemoveClusterTempFiles(int workers);

// One poll of the cluster stages after the workers ended: false while they run; when
// done, *error is set if they could not run.
bool RunClusterStages(Batch *batch, wxString *error);

// "gps.csv" or "gps.kml" from the inputs' points. False with the message.
bool WriteGpsOutput(Batch *batch, wxString *error);

// The batch's ID summary into "idsummary.csv". False with the message.
bool WriteIdSummary(Batch *batch, BatchTextWriter &writer, wxString *error);

// The classifier training steps the command line asks for, after the batch. True when
// none was asked for or all that apply ran (one that cannot apply is said so on
// standard error); false with the message.
bool RunClassifierTraining(const BatchSettings &settings, wxString *error);
