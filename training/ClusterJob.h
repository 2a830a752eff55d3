#pragma once
// The clustering of one batch, shared by the workers' cluster feeders and the cluster
// stages that run after them: the cluster settings taken from the batch settings, the
// process-wide model (new in modes 1 and 2, read from a state file in mode 3), where
// the stages stand, the reviewed cluster table of a labelled or filtered batch, and the
// first temp-file write failure, which keeps the stages from building a model from a
// partial set of detections.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <wx/string.h>
#include <wx/thread.h>

#include "cluster/ClusterModel.h"
#include "cluster/ClusterSettings.h"
#include "training/ClusterJobStatus.h"
#include "training/ManualIdTable.h"

// "cluster_<pid>_<worker>.tmp", or with vectors "cluster_<pid>_<worker>a.tmp", in the
// temp folder (which ends in a separator).
wxString ClusterTempPath(const wxString &tempDir, int worker, bool vectors);

class ClusterJob {
public:
  // tempDir: the per-user temp folder of the workers' temp files (ends in a separator).
  ClusterJob(const ClusterSettings &settings, const wxString &tempDir);

  ClusterSettings &Settings() { return settings_; }
  const wxString &TempDir() const { return tempDir_; }
  // The worker's temp file of detection records, or with vectors its vector file.
  wxString TempPath(int worker, bool vectors) const { return ClusterTempPath(tempDir_, worker, vectors); }
  ClusterModel &Model() { return *model_; }
  const ClusterModel &Model() const { return *model_; }
  // Where the stages stand (the main thread polls it while they run).
  ClusterJobStatus &Status() { return status_; }
  const ClusterJobStatus &Status() const { return status_; }

  // The reviewed cluster table; null unless mode 2 or "--clusterfilter".
  const ManualIdTable *ManualIds() const { return manualIds_.get(); }
  void SetManualIds(std::unique_ptr<ManualIdTable> table) { manualIds_ = std::move(table); }

  // A feeder's tallies of a batch with a reviewed table, added as it ends: detections
  // seen, detections per class of the table, and the table rows that held a detection.
  void AddMatches(int64_t seen, const std::vector<int64_t> &perClass, const std::vector<uint8_t> &rowsUsed);
  int64_t DetectionsSeen() const;
  std::vector<int64_t> MatchesPerClass() const;
  size_t TableRowsUsed() const;

  // The model's class of a table class (-1 for one that no detection matched), once the
  // classes were narrowed to the matched labels; the table's own index before.
  int ModelClass(int tableClass) const {
    if (modelClass_.empty()) return tableClass;
    return tableClass >= 0 && tableClass < static_cast<int>(modelClass_.size()) ? modelClass_[tableClass] : -1;
  }
  void SetModelClasses(std::vector<int> map) { modelClass_ = std::move(map); }

  // A temp or vector file that could not be written, with the errno of the failing call.
  void ReportWriteFailure(const wxString &path, int error);
  // Any other failure of the temp or vector files, as one line.
  void ReportFailure(const wxString &text);
  // The first failure ("Unable to write <path>: <reason>" or the text reported), empty
  // when none.
  wxString WriteFailure() const;

  // A feeder's sums as it ends. They join the model in worker order, whatever order the
  // workers end in, so the same inputs give the same statistics to the last bit.
  struct Statistics {
    int64_t detections = 0, frames = 0;
    double detectionSums[ClusterModel::kMaxFeatures] = {}, detectionSquares[ClusterModel::kMaxFeatures] = {};
    double frameSums[ClusterModel::kMaxFrameValues] = {}, frameSquares[ClusterModel::kMaxFrameValues] = {};
  };
  // Callers hold the process-wide shared lock, as the model's sums require.
  void AddWorkerStatistics(int worker, const Statistics &statistics);

  // The bytes written to a worker's temp file (by its feeder) and vector file (by the
  // vocalisation stage); -1 while unknown.
  void SetWrittenBytes(int worker, bool vectors, int64_t bytes);
  int64_t WrittenBytes(int worker, bool vectors) const;
  // Opens a worker's temp or vector file for a stage: null, with the failure reported,
  // when it is missing or not as long as what was written to it (or, unknown, not a
  // whole number of records). Nothing is built from part of the detections.
  FILE *OpenStageFile(int worker, bool vectors);

  // The rows the row stage wrote (-1 before it ran) and the detections it had.
  void SetRowsWritten(int64_t rows) { rowsWritten_.store(rows); }
  int64_t RowsWritten() const { return rowsWritten_.load(); }
  // The cluster stages ran to their end, the last row written (not cut by an abort or a
  // signal).
  void SetStagesComplete() { stagesComplete_.store(true); }
  bool StagesComplete() const { return stagesComplete_.load(); }

private:
  ClusterSettings settings_;  // the model keeps a pointer to it
  wxString tempDir_;
  std::unique_ptr<ClusterModel> model_;
  ClusterJobStatus status_;
  std::unique_ptr<ManualIdTable> manualIds_;
  mutable wxMutex lock_;
  wxString failure_;
  int64_t seen_ = 0;
  std::vector<int64_t> perClass_;
  std::vector<uint8_t> rowsUsed_;
  std::vector<int> modelClass_;
  std::vector<std::unique_ptr<Statistics>> statistics_;  // per worker, null until it ended
  std::vector<int64_t> tempBytes_, vectorBytes_;
  std::atomic<int64_t> rowsWritten_{-1};
  std::atomic<bool> stagesComplete_{false};
};

// The cluster statistics of one detection, as its cluster rows carry them.
wxString ClusterStatisticsText(float offset, float duration, float fMin, float fMax, float fMean,
                               const wxString names[3], const float distances[3]);
