#include "training/ClusterLabelStages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/FeatureRecord.h"
#include "batch/Batch.h"
#include "foundation/TextNumber.h"
#include "training/ClusterJob.h"
#include "training/ClusterTempReader.h"

namespace {

// Through the job, which holds a file to what was written to it; without one as it is.
FILE *OpenVectors(ClusterJob *job, const wxString &tempDir, int worker) {
  return job ? job->OpenStageFile(worker, true) : fopen(ClusterTempPath(tempDir, worker, true).fn_str(), "rb");
}

// Whether the header's class value is an index at all: a NaN or a huge value would
// round, through the cast, to a class the detection does not have (NaN to class 0).
bool IsClassValue(const FeatureRecord &header) {
  const float x = header.v[FeatureRecord::kClassIndex];
  return std::isfinite(x) && x > -0.5f && x < 2.0e9f;
}

// False, with the failure reported, for a class the model does not have.
bool ClassFits(ClusterJob *job, int worker, const FeatureRecord &header, int c, int C) {
  if (!job || (IsClassValue(header) && c >= 0 && c < C)) return true;
  const wxString named =
      IsClassValue(header) ? wxString::Format("%d", c) : nv::FormatC("%g", header.v[FeatureRecord::kClassIndex]);
  job->ReportFailure(
      wxString::Format("Cluster vector file %s names class %s, not one of the model's %d: the cluster "
                       "stages need every detection",
                       job->TempPath(worker, true), named, C));
  return false;
}

// The model's class of a detection: the table's index, narrowed to the matched labels.
int ClassIndex(const ClusterJob *job, const FeatureRecord &header) {
  if (!IsClassValue(header)) return -1;
  const int tableClass = static_cast<int>(std::lround(header.v[FeatureRecord::kClassIndex]));
  return job ? job->ModelClass(tableClass) : tableClass;
}

// The nearest final cluster, an exact tie going to the lowest slot as in the scan's
// NearestClusters (the list's own search walks in recently used order).
int NearestSlot(const CentroidList &final, int K, const float *vector) {
  int best = -1;
  float bestD2 = 0.0f;
  for (int k = 0; k < K; ++k) {
    const float d2 = final.At(k)->Distance2(vector);
    if (best < 0 || d2 < bestD2) {
      best = k;
      bestD2 = d2;
    }
  }
  return best;
}

bool Failed(const ClusterJob *job) { return job && !job->WriteFailure().empty(); }

}  // namespace

bool RunLabelStages(ClusterModel &model, ClusterJob *job, const wxString &tempDir, Batch *batch, int workers,
                    const std::function<void(const wxString &)> &status, ClusterThreadRunner runThreads) {
  const int K = model.ClusterCount(), C = model.GetClassCount();
  ClusterJobStatus *progress = job ? &job->Status() : nullptr;
  model.InitClassFlags();

  status("Testing Clusters");
  std::vector<std::vector<uint8_t>> flags(static_cast<size_t>(workers));
  runThreads(workers, [&](int i) {
    std::vector<uint8_t> &own = flags[i];
    own.assign(static_cast<size_t>(K) * C, 0);
    ClusterVectorReader in(OpenVectors(job, tempDir, i), batch, progress, 1.0f / static_cast<float>(workers),
                           model.VectorSize());
    const CentroidList &final = model.Clusters()->Final();
    while (in.Next()) {
      const int c = ClassIndex(job, in.header);
      if (!ClassFits(job, i, in.header, c, C)) return;
      const int k = NearestSlot(final, K, in.Vector());
      if (c >= 0 && c < C && k >= 0 && k < K) own[static_cast<size_t>(k) * C + c] = 1;
    }
  });
  if (batch->IsStopping() || Failed(job)) return false;
  for (const std::vector<uint8_t> &own : flags)
    for (size_t at = 0; at < own.size(); ++at)
      if (own[at]) model.SetClassFlag(static_cast<int>(at / C), static_cast<int>(at % C));
  model.CreatePairwise();

  status("Training pairwise classifiers");
  for (int epoch = 0; epoch < 100; ++epoch) {
    if (progress) progress->AddProgress(0.01f);
    runThreads(workers, [&](int i) {
      ClusterVectorReader in(OpenVectors(job, tempDir, i), batch, nullptr, 0.0f, model.VectorSize());
      while (in.Next()) {
        const int c = ClassIndex(job, in.header);
        if (!ClassFits(job, i, in.header, c, C)) return;
        for (int other = 0; other < C; ++other) {
          if (other == c) continue;
          Winnow *w = model.Pairwise(std::min(other, c), std::max(other, c));
          if (w) w->Train(in.Vector(), other < c ? -1 : 1);
        }
      }
    });
    for (int a = 0; a < C; ++a)
      for (int b = a + 1; b < C; ++b)
        if (Winnow *w = model.Pairwise(a, b)) {
          w->Update();
          w->KeepBest();
        }
    if (batch->IsStopping() || Failed(job)) return false;
  }
  for (int a = 0; a < C; ++a)
    for (int b = a + 1; b < C; ++b)
      if (Winnow *w = model.Pairwise(a, b)) w->Freeze();
  return true;
}
