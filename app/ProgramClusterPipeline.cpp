/*
 * ProgramClusterPipeline holds one ClusterJob for a batch and carries it from set-up through class
 * labelling, end-of-detection checks and the cluster stages to temp file removal. SetUp builds the
 * job from the batch settings, loading a model file in mode 3 and a reviewed table in mode 2 or
 * when filtering. AttachBatch and EndDetections then give the model its class labels, RunStages
 * runs the stages over the batch's workers, and RemoveTempFiles deletes each worker's temp files.
 * The methods after SetUp do nothing, or report so, when no job is held.
 */
#include "app/ProgramClusterPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <wx/filefn.h>

#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/ModuleSettings.h"
#include "training/ClusterJob.h"
#include "training/ClusterStages.h"
#include "training/ManualIdTable.h"

ProgramClusterPipeline::ProgramClusterPipeline() = default;

ProgramClusterPipeline::~ProgramClusterPipeline() = default;

void ProgramClusterPipeline::SetJob(std::unique_ptr<ClusterJob> job) { job_ = std::move(job); }

// Only cluster modes 1 to 4 are accepted. On any failure *error is set and false returned, and the
// job held before stays, since job_ is replaced only on the last step.
bool ProgramClusterPipeline::SetUp(BatchSettings *settings, int globalMode, const wxString &tempDir, wxString *error) {
  if (settings->clusterMode < 1 || settings->clusterMode > 4) {
    *error = wxString::Format("Unknown cluster mode %d", settings->clusterMode);
    return false;
  }
  std::unique_ptr<ClusterJob> job(new ClusterJob(ClusterSettingsFromBatch(*settings, globalMode), tempDir));
  if (settings->clusterMode == 3) {
    // When both are given, the --clusterusenvc path wins over /cluster/read.
    const wxString path = settings->clusterUseNvc.empty() ? settings->clusterRead : settings->clusterUseNvc;
    if (path.empty()) {
      *error = "Unable to open cluster file: none was given (--clusterusenvc or /cluster/read)";
      return false;
    }
    wxString why;
    if (!job->Model().Load(path, &why)) {
      *error = why == ClusterModel::kOutOfMemory ? wxString::Format("Ran out of memory reading cluster file %s", path)
                                                 : wxString::Format("Unable to open cluster file %s: %s", path, why);
      return false;
    }
    // A class asked for that the model does not have would leave every detection
    // without a class, and the batch without a row.
    const ClusterModel &model = job->Model();
    // Names are checked only when the list was given and the model has a pairwise part; each name
    // must match a model class exactly.
    if (settings->clusterEnableGiven && model.HasPairwise()) {
      for (const wxString &name : settings->clusterEnable) {
        bool found = false;
        for (int i = 0; i < model.GetNameCount() && !found; ++i) found = model.GetName(i) == name;
        if (found) continue;
        wxString classes;
        for (int i = 0; i < model.GetNameCount(); ++i) classes += (i ? ", " : "") + model.GetName(i);
        *error = wxString::Format("--clusterenable %s names no class of cluster file %s (its classes: %s)", name, path,
                                  classes);
        return false;
      }
    }
    // The scan detects with the limits its model was made with.
    const ClusterSettings &c = job->Settings();
    // Copying the model's limits back into the batch settings makes the scan use the window, state
    // and cluster caps stored with the model, whatever the settings asked for.
    settings->clusterWindowMode = c.windowMode;
    settings->clusterMaxStates = c.maxStates;
    settings->clusterMaxClusters = c.maxClusters;
    settings->window = c.window;
  }
  // The reviewed table is read from --clusterusecsv when given, else from clusterRead2; Load fills
  // *error itself when it fails.
  if (settings->clusterMode == 2 || settings->clusterFilter) {
    std::unique_ptr<ManualIdTable> table(new ManualIdTable);
    if (!table->Load(settings->clusterUseCsv.empty() ? settings->clusterRead2 : settings->clusterUseCsv, error))
      return false;
    job->SetManualIds(std::move(table));
  }
  job_ = std::move(job);
  return true;
}

wxArrayString ProgramClusterPipeline::ReviewedClassLabels() const {
  return job_ && job_->ManualIds() ? job_->ManualIds()->Labels() : wxArrayString();
}

void ProgramClusterPipeline::AttachBatch(Batch *batch) {
  if (!job_) return;
  const int mode = batch->GetSettings()->clusterMode;
  // Only modes 1 and 2 build a model from this batch, so only they take its class labels; mode 3
  // keeps the names of its loaded model.
  if (mode != 1 && mode != 2) return;
  wxArrayString labels;
  for (int i = 0; i < batch->GetClassCount(); ++i) labels.Add(batch->GetClassLabel(i));
  job_->Model().SetClassLabels(labels);
}

bool ProgramClusterPipeline::Progress(wxString *text, int *percent) const {
  if (!job_ || job_->Status().GetState() == ClusterJobStatus::kIdle) return false;
  *text = job_->Status().Text();
  // The fraction is scaled to 0–99 and rounded: 0.5 gives floor(49.5 + 0.5) = 50, and 1.0 gives
  // 99, so 100 is never reported here.
  const double p = std::floor(static_cast<double>(job_->Status().Progress()) * 99.0 + 0.5);
  *percent = static_cast<int>(std::max(0.0, std::min(99.0, p)));
  return true;
}

bool ProgramClusterPipeline::EndDetections(Batch *batch, wxString *error) {
  if (!job_) return true;
  ClusterJob *job = job_.get();
  const int mode = batch->GetSettings()->clusterMode;
  // An interrupted batch says so itself; that it found or matched nothing then is no
  // fault of its settings.
  const bool interrupted = Batch::InterruptRequested();
  if (const ManualIdTable *table = job->ManualIds()) {
    const std::vector<int64_t> perClass = job->MatchesPerClass();
    int64_t matched = 0;
    for (int64_t n : perClass) matched += n;
    const int64_t seen = job->DetectionsSeen();
    const size_t rows = table->TableRows(), used = job->TableRowsUsed();
    printf("MATCHED %lld of %lld detections\n", static_cast<long long>(matched), static_cast<long long>(seen));
    printf("UNMATCHED ROWS %zu of %zu\n", rows - used, rows);
    fflush(stdout);
    // A table that matched nothing is an error only when the batch was not interrupted.
    if (matched == 0 && !interrupted) {
      *error = wxString::Format(
          "No detection matched a labelled row of the reviewed table (MATCHED 0 of %lld detections): its "
          "FOLDER, IN FILE, CHANNEL, OFFSET and DURATION must name these recordings' detections",
          static_cast<long long>(seen));
      return false;
    }
    if (mode == 2) {
      // Only labels that some detection carries become classes: the pairwise part grows
      // as the square of the class count.
      std::vector<int> modelClass(static_cast<size_t>(batch->GetClassCount()), -1);
      // Example: perClass {3, 0, 5} gives modelClass {0, -1, 1} and the labels of batch classes 0
      // and 2.
      wxArrayString labels;
      for (int c = 0; c < batch->GetClassCount(); ++c) {
        if (c >= static_cast<int>(perClass.size()) || perClass[c] == 0) continue;
        modelClass[c] = static_cast<int>(labels.size());
        labels.Add(batch->GetClassLabel(c));
      }
      job->SetModelClasses(std::move(modelClass));
      job->Model().SetClassLabels(labels);
    }
  }
  // A model left with no detection in modes 1 and 2 is an error unless the batch was interrupted.
  if ((mode == 1 || mode == 2) && job->Model().DetectionCount() == 0 && !interrupted) {
    *error = "No detections to cluster: the batch found no call within the detection limits";
    return false;
  }
  return true;
}

bool ProgramClusterPipeline::RunStages(Batch *batch, wxString *error) {
  if (!job_) {
    *error = "Clustering was not set up for this batch";
    return true;
  }
  // The stages object survives a failed Run, so a later call resumes with the same one; it is
  // dropped only after a run succeeds.
  if (!stages_) stages_.reset(new ClusterStages(job_.get(), batch));
  if (!stages_->Run(batch->GetWorkerCount(), error)) return false;
  stages_.reset();
  return true;
}

void ProgramClusterPipeline::RemoveTempFiles(int workers) {
  if (!job_) return;
  // Each worker has two temp paths, one with vectors false and one with true; only those that
  // exist are removed.
  for (int i = 0; i < workers; ++i)
    for (bool vectors : {false, true}) {
      const wxString path = job_->TempPath(i, vectors);
      if (wxFileExists(path)) wxRemoveFile(path);
    }
}
