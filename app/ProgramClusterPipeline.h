#pragma once
// The program's clustering of one batch: the cluster job (settings, the new or loaded
// model, the reviewed cluster table) that the runner sets up before the batch, that the
// workers' cluster feeders fill and that the cluster stages, polled by the batch after
// its last worker, turn into "cluster.nvc" and the cluster rows. The runner keeps it for
// the classifier training after the batch.

#include <memory>

#include "batch/BatchSeams.h"

class ClusterJob;
class ClusterStages;
struct BatchSettings;

class ProgramClusterPipeline : public ClusterPipeline {
public:
  ProgramClusterPipeline();
  ~ProgramClusterPipeline() override;

  // The set-up of a non-zero cluster mode: a new model (modes 1 and 2) or the saved one
  // (mode 3, whose detection limits then replace the settings'), and the reviewed table
  // of mode 2 or "--clusterfilter"; tempDir holds the workers' temp files. False with
  // the message.
  bool SetUp(BatchSettings *settings, int globalMode, const wxString &tempDir, wxString *error);
  // The job, null before SetUp (cluster mode 0).
  ClusterJob *Job() const { return job_.get(); }
  // Takes the job (tests that set one up by hand).
  void SetJob(std::unique_ptr<ClusterJob> job);

  wxArrayString ReviewedClassLabels() const override;
  void AttachBatch(Batch *batch) override;
  bool Progress(wxString *text, int *percent) const override;
  bool EndDetections(Batch *batch, wxString *error) override;
  bool RunStages(Batch *batch, wxString *error) override;
  void RemoveTempFiles(int workers) override;

private:
  std::unique_ptr<ClusterJob> job_;
  std::unique_ptr<ClusterStages> stages_;  // while they run
};
