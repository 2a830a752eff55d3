/*
 * Connects a batch run to cloud login, clustering, GPS output and the ID summary. SetUpClustering
 * builds a ClusterJob from the settings and hands it over through SetClusterJob.
 * AttachClusterBatch, EndClusterDetections, ClusterProgress and RunClusterStages fetch that job
 * back with GetClusterJob, and each of them stops early when there is none. RunClusterStages keeps
 * its ClusterStages in a file-level pointer between calls.
 */
#include "batch/BatchSeams.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "autoid/ClassifierBase.h"
#include "autoid/IdSummaryNode.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/BatchTextWriter.h"
#include "training/ClusterJob.h"
#include "training/ClusterStages.h"
#include "batch/Globals.h"
#include "output/OutputGPS.h"
#include "cloud/CloudSession.h"
#include "cloud/StoreObject.h"

#include <cstdio>
#include <cstring>

#include <wx/filefn.h>

// The error is set first so that every early return carries it; it is cleared only once the login
// has succeeded.
bool CloudJobLogin(wxString *error) {
  CloudSession &session = g_cloudSession;
  *error = "Unable to log in to cloud.";
  // A proof that cannot be a password hash is refused before any request is sent.
  uint8_t hash[32];
  if (!PasswordHashFromNonce(session.nonce, session.email, hash)) return false;
  // No login happens while this object is made: the password hash is not set yet.
  StoreObject object;
  object.CloudGetSalt(session.email);
  {
    // The hash and its flag are set together under the session's login lock, after the salt has
    // been fetched.
    wxMutexLocker lock(session.loginLock);
    std::memcpy(session.passwordHash, hash, sizeof hash);
    session.passwordHashSet = true;
  }
  // A nonzero result from CloudLogin counts as failure and leaves the preset message in place.
  if (object.CloudLogin() != 0) return false;
  error->clear();
  return true;
}

bool SetUpClustering(BatchSettings *settings, wxString *error) {
  // Only cluster modes 1 to 4 are accepted.
  if (settings->clusterMode < 1 || settings->clusterMode > 4) {
    *error = wxString::Format("Unknown cluster mode %d", settings->clusterMode);
    return false;
  }
  std::unique_ptr<ClusterJob> job(new ClusterJob(ClusterSettingsFromBatch(*settings, g_globalMode)));
  if (settings->clusterMode == 3) {
    // clusterUseNvc takes precedence over clusterRead: if clusterUseNvc is empty and clusterRead
    // is "a.nvc", the model is loaded from "a.nvc".
    const wxString path = settings->clusterUseNvc.empty() ? settings->clusterRead : settings->clusterUseNvc;
    if (path.empty()) {
      *error = "Unable to open cluster file: none was given (--clusterusenvc or /cluster/read)";
      return false;
    }
    if (job->Model().Load(path) != 0) {
      *error = wxString::Format("Unable to open cluster file %s: %s", path, job->Model().ReadError());
      return false;
    }
    // The scan detects with the limits its model was made with.
    const ClusterSettings &c = job->Settings();
    // The settings are changed in place, so the caller sees the limits from the loaded model.
    settings->clusterWindowMode = c.windowMode;
    settings->clusterMaxStates = c.maxStates;
    settings->clusterMaxClusters = c.maxClusters;
    settings->minFrequency = c.minFrequency;
    settings->maxFrequency = c.maxFrequency;
    settings->minDuration = c.minDuration;
    settings->maxDuration = c.maxDuration;
    settings->maxGap = c.maxGap;
  }
  // A manual ID table is loaded for mode 2 or when clusterFilter is set, with clusterUseCsv
  // preferred over clusterRead2; Load fills in error when it fails.
  if (settings->clusterMode == 2 || settings->clusterFilter) {
    std::unique_ptr<ManualIdTable> table(new ManualIdTable);
    if (!table->Load(settings->clusterUseCsv.empty() ? settings->clusterRead2 : settings->clusterUseCsv, error))
      return false;
    job->SetManualIds(std::move(table));
  }
  // The job is handed over only after every check has passed; on an earlier return the unique_ptr
  // frees it.
  SetClusterJob(job.release());
  return true;
}

void AttachClusterBatch(Batch *batch) {
  ClusterJob *job = GetClusterJob();
  if (!job) return;
  const int mode = batch->GetSettings()->clusterMode;
  // Only modes 1 and 2 give the model the batch's class labels, in class index order.
  if (mode != 1 && mode != 2) return;
  wxArrayString labels;
  for (int i = 0; i < batch->GetClassCount(); ++i) labels.Add(batch->GetClassLabel(i));
  job->Model().SetClassLabels(labels);
}

wxArrayString ReviewedClassLabels() {
  const ClusterJob *job = GetClusterJob();
  return job && job->ManualIds() ? job->ManualIds()->Labels() : wxArrayString();
}

bool EndClusterDetections(Batch *batch, wxString *error) {
  ClusterJob *job = GetClusterJob();
  // With no job there is nothing to check.
  if (!job) return true;
  const int mode = batch->GetSettings()->clusterMode;
  if (const ManualIdTable *table = job->ManualIds()) {
    const std::vector<int64_t> perClass = job->MatchesPerClass();
    int64_t matched = 0;
    for (int64_t n : perClass) matched += n;
    const int64_t seen = job->DetectionsSeen();
    const size_t rows = table->TableRows(), used = job->TableRowsUsed();
    printf("MATCHED %lld of %lld detections\n", static_cast<long long>(matched), static_cast<long long>(seen));
    printf("UNMATCHED ROWS %zu of %zu\n", rows - used, rows);
    fflush(stdout);
    // A run in which no detection matched a table row fails, and the message names the table
    // columns that must match.
    if (matched == 0) {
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
  // Modes 1 and 2 need at least one detection in the model to cluster.
  if ((mode == 1 || mode == 2) && job->Model().DetectionCount() == 0) {
    *error = "No detections to cluster: the batch found no call within the detection limits";
    return false;
  }
  return true;
}

void RemoveClusterTempFiles(int workers) {
  for (int i = 0; i < workers; ++i)
    for (bool vectors : {false, true}) {
      const wxString path = ClusterTempPath(i, vectors);
      if (wxFileExists(path)) wxRemoveFile(path);
    }
}

namespace {
// It is created on the first RunClusterStages call and reset only after Run succeeds, so a call
// after a failure reuses the same object.
std::unique_ptr<ClusterStages> g_stages;
}

bool ClusterProgress(wxString *text, int *percent) {
  ClusterJob *job = GetClusterJob();
  // Returns false while there is no job or the model's state is still 0.
  if (!job || job->Model().state.load() == 0) return false;
  *text = job->Model().GetStatus();
  // For example, progress 0.5 gives floor(49.5 + 0.5) = 50; the result is clamped to 0..99, so 100
  // is never reported here.
  const double p = std::floor(static_cast<double>(job->Model().progress.load()) * 99.0 + 0.5);
  *percent = static_cast<int>(std::max(0.0, std::min(99.0, p)));
  return true;
}

bool RunClusterStages(Batch *batch, wxString *error) {
  ClusterJob *job = GetClusterJob();
  if (!job) {
    *error = "Clustering was not set up for this batch";
    return true;
  }
  if (!g_stages) g_stages.reset(new ClusterStages(job, batch));
  if (!g_stages->Run(batch->GetWorkerCount(), error)) return false;
  g_stages.reset();
  return true;
}

bool WriteGpsOutput(Batch *batch, wxString *error) { return WriteGpsFile(batch, error); }

bool WriteIdSummary(Batch *batch, BatchTextWriter &writer, wxString *error) {
  IdSummaryNode *root = batch->GetIdSummary();
  // With no summary root or no classifier nothing is written, and the call still succeeds.
  if (!root || !g_classifier) return true;
  // A failed write is reported once, by the writer's close.
  root->Write(*g_classifier, g_classifierName, [&writer](const wxString &text) { writer.Write(text); });
  error->clear();
  return true;
}
