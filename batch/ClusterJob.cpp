/*
 * Holds the batch's cluster job in one process-wide slot, copies the cluster options out of the
 * batch settings, names each worker's temp files, keeps the first write failure under a lock, and
 * formats one detection's cluster statistics as JSON text.
 */
#include "batch/ClusterJob.h"

#include <wx/utils.h>

#include "batch/BatchSettings.h"
#include "batch/Globals.h"
#include "foundation/JsonValue.h"
#include "foundation/TextNumber.h"

namespace {
// Owns the job; SetClusterJob deletes any job it replaces.
std::unique_ptr<ClusterJob> g_clusterJob;
}

ClusterSettings ClusterSettingsFromBatch(const BatchSettings &s, int globalMode) {
  ClusterSettings c;
  c.globalMode = globalMode;
  c.mode = s.clusterMode;
  c.windowMode = s.clusterWindowMode;
  c.maxStates = s.clusterMaxStates;
  c.maxClusters = s.clusterMaxClusters;
  c.maxDist = s.clusterMaxDist;
  c.maxDistScan = s.clusterMaxDistScan;
  c.useKmeans = s.clusterUseKmeans;
  c.minFrequency = s.minFrequency;
  c.maxFrequency = s.maxFrequency;
  c.minDuration = s.minDuration;
  c.maxDuration = s.maxDuration;
  c.maxGap = s.maxGap;
  c.enableGiven = s.clusterEnableGiven;
  c.enable = s.clusterEnable;
  return c;
}

wxString ClusterTempPath(int worker, bool vectors) {
  // Process 1234, worker 2 gives "cluster_1234_2a.tmp" for vectors and "cluster_1234_2.tmp"
  // otherwise; the process id keeps two processes sharing the temp folder apart.
  return g_tempDir + wxString::Format("cluster_%ld_%d%s.tmp", static_cast<long>(wxGetProcessId()), worker,
                                      vectors ? "a" : "");
}

// The model is handed the job's own copy of the settings, which lives as long as the job.
ClusterJob::ClusterJob(const ClusterSettings &settings) : settings_(settings), model_(new ClusterModel(&settings_)) {}

void ClusterJob::ReportWriteFailure(const wxString &path) {
  wxMutexLocker hold(lock_);
  // Only the first failure is kept; later reports are dropped.
  if (failure_.empty()) failure_ = "Unable to write " + path;
}

wxString ClusterJob::WriteFailure() const {
  wxMutexLocker hold(lock_);
  return failure_;
}

ClusterJob *GetClusterJob() { return g_clusterJob.get(); }

void SetClusterJob(ClusterJob *job) { g_clusterJob.reset(job); }

wxString ClusterStatisticsText(float offset, float duration, float fMin, float fMax, float fMean,
                               const wxString names[3], const float distances[3]) {
  // Names are JSON-escaped; exactly three names and three distances are written.
  return nv::FormatC("{\"offset\":%.6f,\"duration\":%.6f,\"fMin\":%.3f,\"fMax\":%.3f,\"fMean\":%.3f,\"cluster\":[",
                     offset, duration, fMin, fMax, fMean) +
         "\"" + JsonEscape(names[0]) + "\",\"" + JsonEscape(names[1]) + "\",\"" + JsonEscape(names[2]) + "\"]" +
         nv::FormatC(",\"distance\":[%.6f,%.6f,%.6f]}", distances[0], distances[1], distances[2]);
}
