#pragma once
// The program's seams of one batch in one place: its chain of outputs and readers, its
// cluster pipeline and its finishing steps, as the runner (and a test that runs the
// program's own outputs) hands them to a Batch. Must outlive the batch.

#include "app/ProgramClusterPipeline.h"
#include "app/ProgramFinishing.h"
#include "app/ProgramWorkerParts.h"
#include "batch/BatchSeams.h"

class ProgramSeams {
public:
  ProgramClusterPipeline &Cluster() { return cluster_; }
  // The seams for a batch. parts: the workers' own (tests), null for the program's.
  BatchSeams Seams(WorkerParts *parts = nullptr) {
    BatchSeams seams;
    seams.parts = parts ? parts : &parts_;
    seams.cluster = &cluster_;
    seams.finishing = &finishing_;
    return seams;
  }

private:
  ProgramClusterPipeline cluster_;
  ProgramWorkerParts parts_{&cluster_};
  ProgramFinishing finishing_;
};
