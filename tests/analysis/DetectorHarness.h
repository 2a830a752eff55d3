#pragma once
// Drives a detector over a synthetic recording the way a worker does: frames of 256
// interleaved samples, a per-frame mask, an optional segment length limit, and the two
// ring readers draining after every frame with the readers' own rule (a negative
// entry ends the pass).

#include <cstdint>
#include <functional>
#include <vector>

#include "analysis/OutputAnalysis.h"

namespace harness {

struct Segment {
  int64_t startFrame = 0;      // reader frame where the segment began
  std::vector<double> events;  // µs from the segment start, as reader A saw them
  int validPulses = 0;
  std::vector<FeatureRecord> records;  // drained after every frame, as the cluster feeder does
};

struct RunResult {
  std::vector<Segment> segments[2];
  bool readersAgree = true;  // reader B saw exactly what reader A saw
  int leftAfterDrain = 0;    // entries a reader could not reach after its pass
  int Pulses(int channel) const;
  std::vector<double> Events(int channel) const;  // all segments, in order
  std::vector<FeatureRecord> Records(int channel) const;
  int Detections(int channel) const;  // headers among the records
};

// mask(frameIndex) gives the channel mask of each reader frame (default: all on).
// maxFrames > 0 ends a segment after that many frames, as the worker's length limit.
RunResult Run(OutputAnalysis &detector, int rate, int channels, const std::vector<int16_t> &interleaved,
              std::function<unsigned(int64_t)> mask = nullptr, int64_t maxFrames = 0);

DetectorSettings BatSettings();
// Birds (global mode 1) with clustering on, so that the audible detector runs, in the
// settings file's audible detection window (AudibleDetectionWindow).
DetectorSettings AudibleSettings(int windowMode = 1);

}  // namespace harness
