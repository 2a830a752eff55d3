#pragma once
// The two stages that only a labelled clustering batch (cluster mode 2) runs, between
// the vocalisation clusters and the state file: testing, which flags every class that
// has a detection in a cluster, and the training of one pairwise classifier per pair
// of classes sharing a cluster, over the workers' vector files.
//
// Each testing thread keeps flags of its own, ORed into the model after the join, so
// no flag is ever stored by two threads at once.

#include <functional>

#include <wx/string.h>

class Batch;
class ClusterJob;
class ClusterModel;

// Runs count stage threads with body(i) and waits for all of them.
using ClusterThreadRunner = void (*)(int count, const std::function<void(int)> &body);

// Over the vector files of the workers in tempDir. job: the batch's clustering, whose
// classes narrowed to the matched labels name a detection's class (null: the reviewed
// table's index as it is), which holds each vector file to what was written to it, and
// whose status takes the stages' progress.
// False when the batch was aborted or (reported to the job) a vector file was missing,
// short or named a class the model does not have: no state file, no rows then.
bool RunLabelStages(ClusterModel &model, ClusterJob *job, const wxString &tempDir, Batch *batch, int workers,
                    const std::function<void(const wxString &)> &status, ClusterThreadRunner runThreads);
