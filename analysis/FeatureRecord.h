#pragma once
// One 48-byte record of a detection's features, as the detector's trackers write them
// and clustering and the cluster-based classifier read them. A detection is a header
// (value 0 is -1), then a statistics record (-2), then its point or frame records,
// contiguous. Written to files as the host's little-endian floats, so the struct must
// stay exactly twelve floats with no padding.

#include <cstddef>

struct FeatureRecord {
  static constexpr float kHeader = -1.0f;
  static constexpr float kStatistics = -2.0f;
  static constexpr int kValues = 12;
  // The frames of spectrum the detector keeps per channel, so the most frame records one
  // detection can have; readers of these records never take more.
  static constexpr int kMaxPerDetection = 9216;

  // Header positions (value 0 is kHeader).
  enum HeaderField {
    kStartTime = 1,      // s from the start of the channel segment
    kDuration = 2,       // s
    kInputPosition = 3,  // 0-based position in the batch's input list
    kChannel = 4,
    kClassIndex = 5,     // 0 as written by the trackers; the cluster feeder sets it
    kMinFrequency = 6,   // Hz
    kMeanFrequency = 7,  // Hz
    kMaxFrequency = 8,   // Hz
  };

  float v[kValues];

  bool IsHeader() const { return v[0] == kHeader; }
  bool IsStatistics() const { return v[0] == kStatistics; }
  void Clear() {
    for (float &x : v) x = 0.0f;
  }
};

static_assert(sizeof(FeatureRecord) == 48, "FeatureRecord is a 48-byte file record");
static_assert(offsetof(FeatureRecord, v) == 0, "FeatureRecord has no leading padding");
