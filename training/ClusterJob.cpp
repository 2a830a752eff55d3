/*
 * Holds the state that the workers' feeders and the later cluster stages share; each mutable
 * member is read and written under lock_ or is atomic. Feeders add their matches, statistics and
 * temp-file byte counts as they are destroyed. The stages then open each worker's file through
 * OpenStageFile, which checks its length against the recorded count. Only the first failure is
 * kept, whoever reports it.
 */
#include "training/ClusterJob.h"

#include <cerrno>
#include <cstring>

#include <wx/utils.h>

#include "foundation/JsonValue.h"
#include "foundation/TextNumber.h"

wxString ClusterTempPath(const wxString &tempDir, int worker, bool vectors) {
  // Example: temp folder "/tmp/", process 4242, worker 3 with vectors gives
  // "/tmp/cluster_4242_3a.tmp".
  return tempDir +
         wxString::Format("cluster_%ld_%d%s.tmp", static_cast<long>(wxGetProcessId()), worker, vectors ? "a" : "");
}

ClusterJob::ClusterJob(const ClusterSettings &settings, const wxString &tempDir)
    : settings_(settings), tempDir_(tempDir), model_(new ClusterModel(&settings_)) {}

// Per-class counts add up, and the used-row flags are ORed; each vector grows to the longer of the
// two.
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
  // Counts the rows that any feeder flagged.
  for (uint8_t used : rowsUsed_) n += used;
  return n;
}

void ClusterJob::ReportWriteFailure(const wxString &path, int error) {
  wxMutexLocker hold(lock_);
  // A later failure never replaces the first one; an errno of 0 is reported as EIO.
  if (failure_.empty())
    failure_ = "Unable to write " + path + ": " + wxString::FromUTF8(strerror(error != 0 ? error : EIO));
}

void ClusterJob::ReportFailure(const wxString &text) {
  wxMutexLocker hold(lock_);
  if (failure_.empty()) failure_ = text;
}

wxString ClusterJob::WriteFailure() const {
  wxMutexLocker hold(lock_);
  return failure_;
}

void ClusterJob::AddWorkerStatistics(int worker, const Statistics &statistics) {
  // A negative worker index is ignored.
  if (worker < 0) return;
  wxMutexLocker hold(lock_);
  if (statistics_.size() <= static_cast<size_t>(worker)) statistics_.resize(static_cast<size_t>(worker) + 1);
  // A worker that reports twice replaces its earlier sums rather than adding to them.
  statistics_[static_cast<size_t>(worker)].reset(new Statistics(statistics));
  // Added again from the start in worker order: floating-point sums depend on it.
  model_->ClearStatistics();
  for (const std::unique_ptr<Statistics> &w : statistics_)
    if (w)
      model_->AddStatistics(w->detections, w->detectionSums, w->detectionSquares, w->frames, w->frameSums,
                            w->frameSquares);
}

void ClusterJob::SetWrittenBytes(int worker, bool vectors, int64_t bytes) {
  if (worker < 0) return;
  wxMutexLocker hold(lock_);
  std::vector<int64_t> &v = vectors ? vectorBytes_ : tempBytes_;
  // The slots of workers that have not reported are -1, meaning unknown.
  if (v.size() <= static_cast<size_t>(worker)) v.resize(static_cast<size_t>(worker) + 1, -1);
  v[static_cast<size_t>(worker)] = bytes;
}

int64_t ClusterJob::WrittenBytes(int worker, bool vectors) const {
  wxMutexLocker hold(lock_);
  const std::vector<int64_t> &v = vectors ? vectorBytes_ : tempBytes_;
  return worker >= 0 && static_cast<size_t>(worker) < v.size() ? v[static_cast<size_t>(worker)] : -1;
}

FILE *ClusterJob::OpenStageFile(int worker, bool vectors) {
  const wxString path = TempPath(worker, vectors);
  const char *kind = vectors ? "Cluster vector file" : "Cluster temp file";
  FILE *f = fopen(path.fn_str(), "rb");
  if (!f) {
    ReportFailure(wxString::Format("%s %s is missing (%s): the cluster stages need every detection", kind, path,
                                   wxString::FromUTF8(strerror(errno))));
    return nullptr;
  }
  // The length is found by seeking to the end; a failed seek gives -1, which never matches.
  const long length = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  const int64_t expected = WrittenBytes(worker, vectors);
  // Unknown, a temp file is still whole records; a vector file is always known.
  const bool whole = expected >= 0 ? length == expected : length >= 0 && length % 48 == 0;
  // Example: an expected 960 bytes with a length of 960 passes; with no expected count, 100 bytes
  // fails because 100 % 48 is 4.
  if (!whole || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    ReportFailure(expected >= 0 ? wxString::Format("%s %s holds %ld bytes where %lld were written: the cluster stages "
                                                   "need every detection",
                                                   kind, path, length, static_cast<long long>(expected))
                                : wxString::Format("%s %s holds %ld bytes, no whole number of records: the cluster "
                                                   "stages need every detection",
                                                   kind, path, length));
    return nullptr;
  }
  return f;
}

// Builds a JSON object with the names escaped and fixed decimals, for example
// {"offset":1.500000,...,"cluster":["a","",""],"distance":[0.2,0,0]}, with the distances printed
// to six places.
wxString ClusterStatisticsText(float offset, float duration, float fMin, float fMax, float fMean,
                               const wxString names[3], const float distances[3]) {
  return nv::FormatC("{\"offset\":%.6f,\"duration\":%.6f,\"fMin\":%.3f,\"fMax\":%.3f,\"fMean\":%.3f,\"cluster\":[",
                     offset, duration, fMin, fMax, fMean) +
         "\"" + JsonEscape(names[0]) + "\",\"" + JsonEscape(names[1]) + "\",\"" + JsonEscape(names[2]) + "\"]" +
         nv::FormatC(",\"distance\":[%.6f,%.6f,%.6f]}", distances[0], distances[1], distances[2]);
}
