/*
 * Labels the final clusters and trains pairwise classifiers from the vector temp files the workers
 * wrote, one file per worker. A first parallel pass marks which classes occur in which cluster,
 * each worker into its own flag table, and the tables are merged into the model only after all
 * threads end, so no lock is needed. Then 100 epochs each read every file in parallel to train the
 * class pairs, update them on the calling thread, and end in freezing them. An abort between
 * stages returns false.
 */
#include "batch/ClusterLabelStages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/FeatureRecord.h"
#include "batch/Batch.h"
#include "batch/ClusterJob.h"
#include "batch/SharedLock.h"

namespace {

// A vector file, detection by detection: header record, then its vector.
class VectorFileReader {
public:
  VectorFileReader(ClusterModel &model, int worker, Batch *batch, int workers, bool progress)
      : model_(model), batch_(batch), workers_(workers), progress_(progress), vector_(model.VectorSize()) {
    // With no file, Next returns false at once and the worker adds nothing.
    file_ = fopen(ClusterTempPath(worker, true).fn_str(), "rb");
    if (!file_) return;
    fseek(file_, 0, SEEK_END);
    length_ = ftell(file_);
    fseek(file_, 0, SEEK_SET);
  }
  ~VectorFileReader() {
    if (file_) fclose(file_);
  }

  // False at the end, a short read or an abort.
  bool Next() {
    if (!file_ || batch_->IsAborted()) return false;
    // A record is one FeatureRecord then VectorSize floats; a partial record ends the reading.
    if (fread(&header, sizeof header, 1, file_) != 1 ||
        fread(vector_.data(), sizeof(float), vector_.size(), file_) != vector_.size())
      return false;
    if (progress_ && length_ > 0) {
      const long at = ftell(file_);
      wxMutexLocker hold(SharedLock());
      // Each file adds at most 1/workers: with 2 workers, reading 500 of 1000 bytes adds 0.25. The
      // lock covers the load and store together.
      model_.progress.store(model_.progress.load() +
                            static_cast<float>(static_cast<double>(at - last_) / length_ / workers_));
      last_ = at;
    }
    return true;
  }
  const float *Vector() const { return vector_.data(); }
  // The class index is stored as a float in the header and rounded back.
  int ClassIndex() const { return static_cast<int>(std::lround(header.v[FeatureRecord::kClassIndex])); }

  FeatureRecord header;

private:
  ClusterModel &model_;
  Batch *batch_;
  int workers_;
  bool progress_;
  FILE *file_ = nullptr;
  long length_ = 0, last_ = 0;
  std::vector<float> vector_;
};

}  // namespace

bool RunLabelStages(ClusterModel &model, Batch *batch, int workers,
                    const std::function<void(const wxString &)> &status, ClusterThreadRunner runThreads) {
  const int K = model.ClusterCount(), C = model.GetClassCount();
  model.InitClassFlags();

  status("Testing Clusters");
  std::vector<std::vector<uint8_t>> flags(static_cast<size_t>(workers));
  runThreads(workers, [&](int i) {
    std::vector<uint8_t> &own = flags[i];
    // One flag per cluster and class, row k and column c.
    own.assign(static_cast<size_t>(K) * C, 0);
    VectorFileReader in(model, i, batch, workers, true);
    const CentroidList &final = model.Clusters()->Final();
    while (in.Next()) {
      const int c = in.ClassIndex();
      const int k = final.FindNearest(in.Vector(), nullptr);
      // A class or cluster out of range, such as -1, sets no flag.
      if (c >= 0 && c < C && k >= 0 && k < K) own[static_cast<size_t>(k) * C + c] = 1;
    }
  });
  if (batch->IsAborted()) return false;
  for (const std::vector<uint8_t> &own : flags)
    for (size_t at = 0; at < own.size(); ++at)
      if (own[at]) model.SetClassFlag(static_cast<int>(at / C), static_cast<int>(at % C));
  model.CreatePairwise();

  status("Training pairwise classifiers");
  for (int epoch = 0; epoch < 100; ++epoch) {
    // 100 epochs of 0.01 add 1.0 in all.
    model.progress.store(model.progress.load() + 0.01f);
    runThreads(workers, [&](int i) {
      VectorFileReader in(model, i, batch, workers, false);
      while (in.Next()) {
        const int c = in.ClassIndex();
        for (int other = 0; other < C; ++other) {
          if (other == c) continue;
          // Each pair is kept under (smaller, larger) index; the label is +1 when the vector's
          // class is the smaller one. For c = 2 and other = 0 the pair is (0, 2) with label -1. A
          // pair without a classifier is skipped.
          Winnow *w = model.Pairwise(std::min(other, c), std::max(other, c));
          if (w) w->Train(in.Vector(), other < c ? -1 : 1);
        }
      }
    });
    for (int a = 0; a < C; ++a)
      for (int b = a + 1; b < C; ++b)
        if (Winnow *w = model.Pairwise(a, b)) {
          // Runs once per epoch, after every worker has trained on its whole file.
          w->Update();
          w->KeepBest();
        }
    if (batch->IsAborted()) return false;
  }
  for (int a = 0; a < C; ++a)
    for (int b = a + 1; b < C; ++b)
      if (Winnow *w = model.Pairwise(a, b)) w->Freeze();
  return true;
}
