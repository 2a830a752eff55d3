// The check the cluster stages' file readers must pass on any bytes, shared by the
// fuzz target and the corpus replay. Read as a temp file, the bytes give the
// detections a plain walk over whole 48-byte records gives (each header, the record
// after it as statistics, then data records up to the next header, at most 9216 of
// them kept), with the same normalised frames, and the progress stays within one
// share; the frames also go into a frame codebook as the spectrum stage feeds it
// (up to a total weight a centroid can count).
// Read as a vector file, they give one header and vector per whole 48 + 4V bytes.
#pragma once

#include "analysis/FeatureRecord.h"
#include "cluster/ClusterModel.h"
#include "cluster/LeaderClusterer.h"
#include "training/ClusterJobStatus.h"
#include "training/ClusterTempReader.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace clusterfuzz {

struct Detection {
  FeatureRecord header, statistics;
  std::vector<float> frames;
};

inline std::vector<Detection> Walk(const ClusterModel &model, const uint8_t *data, size_t size) {
  std::vector<Detection> out;
  const size_t n = size / sizeof(FeatureRecord);
  auto at = [&](size_t i) {
    FeatureRecord r;
    memcpy(&r, data + i * sizeof r, sizeof r);
    return r;
  };
  size_t i = 0;
  while (i < n && !at(i).IsHeader()) ++i;
  while (i + 1 < n) {
    Detection d;
    d.header = at(i);
    d.statistics = at(i + 1);
    i += 2;
    int kept = 0;
    for (; i < n && !at(i).IsHeader(); ++i) {
      if (kept == ClusterTempReader::kMaxRecords) continue;
      ++kept;
      const FeatureRecord r = at(i);
      for (int p = 0; p < (model.IsUltrasonic() ? 6 : 1); ++p) {
        if (model.IsUltrasonic() && r.v[2 * p] == 0.0f) break;
        const int D = model.FrameDims();
        float frame[12];
        memcpy(frame, r.v + p * D, sizeof(float) * D);
        model.NormalizeFrame(frame);
        d.frames.insert(d.frames.end(), frame, frame + D);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

inline FILE *OpenMemory(std::vector<uint8_t> &bytes) {
  const size_t size = bytes.size();
  bytes.push_back(0);  // fmemopen wants a buffer even for no bytes
  return fmemopen(bytes.data(), size, "rb");
}

inline bool Equal(const FeatureRecord &a, const FeatureRecord &b) { return memcmp(&a, &b, sizeof a) == 0; }

// False when a reader disagreed with the walk.
inline bool ClusterFilesReadBack(const uint8_t *data, size_t size, int globalMode) {
  ClusterSettings settings;
  settings.globalMode = globalMode;
  settings.mode = 1;
  ClusterModel model(&settings);
  const double ds[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, dq[11] = {2, 5, 10, 17, 26, 37, 50, 65, 82, 101, 122};
  const double fs[12] = {4e5, -1e4, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const double fq[12] = {2e10, 3e7, 10, 17, 26, 37, 50, 65, 82, 101, 122, 145};
  model.AddStatistics(1, ds, dq, 10, fs, fq);
  model.FinishStatistics();

  const std::vector<Detection> expected = Walk(model, data, size);
  std::vector<uint8_t> copy(data, data + size);
  FILE *file = OpenMemory(copy);
  if (!file && size > 0) return false;
  const float share = 0.5f;
  ClusterJobStatus status;
  ClusterTempReader in(model, file, nullptr, &status, share);
  LeaderClusterer codebook(1, model.FrameDims(), 4, 1.0f);
  size_t k = 0;
  double fed = 0;
  while (in.Next()) {
    if (k >= expected.size()) return false;
    const Detection &d = expected[k++];
    if (!Equal(in.header, d.header) || !Equal(in.statistics, d.statistics)) return false;
    const size_t floats = static_cast<size_t>(in.FrameCount()) * model.FrameDims();
    if (floats != d.frames.size() || (floats && memcmp(in.Frames(), d.frames.data(), floats * sizeof(float))))
      return false;
    // Centroid counts are int: a batch never weighs 2^31 frames into one, so the
    // feeding stops short of that.
    for (int t = 0; t < in.FrameCount() && (fed += std::floor(in.Weight() + 0.5)) < 1073741824.0; ++t)
      codebook.Add(0, in.Frames() + t * model.FrameDims(), in.Weight());
    const float p = status.Progress();
    if (!(p >= 0.0f && p <= share * 1.0001f)) return false;
  }
  if (k != expected.size()) return false;
  codebook.FinishKmeans();
  if (codebook.Final().Used() > 4) return false;

  const int V = 5;
  const size_t step = sizeof(FeatureRecord) + V * sizeof(float);
  std::vector<uint8_t> copy2(data, data + size);
  ClusterVectorReader vectors(OpenMemory(copy2), nullptr, nullptr, 0.0f, V);
  size_t r = 0;
  while (vectors.Next()) {
    if ((r + 1) * step > size) return false;
    if (memcmp(&vectors.header, data + r * step, sizeof(FeatureRecord)) ||
        memcmp(vectors.Vector(), data + r * step + sizeof(FeatureRecord), V * sizeof(float)))
      return false;
    ++r;
  }
  return r == size / step;
}

}  // namespace clusterfuzz
