#pragma once
// The cluster stages of a batch in cluster mode 1 or 2, after its workers ended: a
// controller thread runs each stage as one joinable thread per worker over the
// workers' temp files (frame codebook, 32 rounds of model training, detection vectors
// and vocalisation clusters, in mode 2 class flags and pairwise classifiers), writes
// "cluster.nvc" and then one cluster row per detection near enough to its cluster.
// The main thread only polls.
//
// Nothing is built from a partial set: a temp or vector file that could not be
// written ends the job with its path, and an abort leaves no state file, no rows and
// the temp files in place. The state file is written through a temp file and a
// commit, so a process killed at any moment leaves none or a whole one.

#include <memory>

#include <wx/string.h>

class Batch;
class ClusterJob;
class ClusterThreadMain;

// How the vocalisation stage shares the temp files out: T threads of P files each.
void ClusterPartition(long detections, int workers, int maxClusters, int *filesPerThread, int *threads);

class ClusterStages {
public:
  ClusterStages(ClusterJob *job, Batch *batch);
  ~ClusterStages();

  // One poll from the main thread once every worker ended: false while the stages run;
  // true when they ended, with *error set when they failed.
  bool Run(int workerCount, wxString *error);

  // Called by the controller with every new status text (tests abort from it).
  static void (*statusHook)(const wxString &status);

private:
  ClusterJob *job_;
  Batch *batch_;
  std::unique_ptr<ClusterThreadMain> controller_;
};
