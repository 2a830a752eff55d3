#include "training/ClusterJob.h"

#include <wx/utils.h>

#include "foundation/JsonValue.h"
#include "foundation/TextNumber.h"

wxString ClusterTempPath(const wxString &tempDir, int worker, bool vectors) {
  return tempDir +
         wxString::Format("cluster_%ld_%d%s.tmp", static_cast<long>(wxGetProcessId()), worker, vectors ? "a" : "");
}

ClusterJob::ClusterJob(const ClusterSettings &settings, const wxString &tempDir)
    : settings_(settings), tempDir_(tempDir), model_(new ClusterModel(&settings_)) {}

void ClusterJob::AddMatches(int64_t seen, const std::vector<int64_t> &perClass, const std::vector<uint8_t> &rowsUsed) {
  wxMutexLocker hold(lock_);
  seen_ += seen;
  if (perClass_.size() < perClass.size()) perClass_.resize(perClass.size(), 0);
  for (size_t i = 0; i < perClass.size(); ++i) perClass_[i] += perClass[i];
  if (rowsUsed_.size() < rowsUsed.size()) rowsUsed_.resize(rowsUsed.size(), 0);
  for (size_t i = 0; i < rowsUsed.size(); ++i) rowsUsed_[i] |= rowsUsed[i];
}

int64_t ClusterJob::DetectionsSeen() const {
  wxMutexLocker hold(lock_);
  return seen_;
}

std::vector<int64_t> ClusterJob::MatchesPerClass() const {
  wxMutexLocker hold(lock_);
  return perClass_;
}

size_t ClusterJob::TableRowsUsed() const {
  wxMutexLocker hold(lock_);
  size_t n = 0;
  for (uint8_t used : rowsUsed_) n += used;
  return n;
}

void ClusterJob::ReportWriteFailure(const wxString &path) {
  wxMutexLocker hold(lock_);
  if (failure_.empty()) failure_ = "Unable to write " + path;
}

wxString ClusterJob::WriteFailure() const {
  wxMutexLocker hold(lock_);
  return failure_;
}

wxString ClusterStatisticsText(float offset, float duration, float fMin, float fMax, float fMean,
                               const wxString names[3], const float distances[3]) {
  return nv::FormatC("{\"offset\":%.6f,\"duration\":%.6f,\"fMin\":%.3f,\"fMax\":%.3f,\"fMean\":%.3f,\"cluster\":[",
                     offset, duration, fMin, fMax, fMean) +
         "\"" + JsonEscape(names[0]) + "\",\"" + JsonEscape(names[1]) + "\",\"" + JsonEscape(names[2]) + "\"]" +
         nv::FormatC(",\"distance\":[%.6f,%.6f,%.6f]}", distances[0], distances[1], distances[2]);
}
