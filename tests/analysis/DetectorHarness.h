#pragma once
// Drives a detector over a synthetic recording the way a worker does: frames of 256
// interleaved samples, a per-frame mask, and the two ring readers draining after every
// frame with the readers' own rule (a negative entry ends the pass).

#include <cstdint>
#include <functional>
#include <vector>

#include "analysis/OutputAnalysis.h"

namespace harness {

struct ChannelResult {
  std::vector<double> events;  // µs from the segment start, as reader A saw them
  std::vector<int> pulsesPerSegment;
  std::vector<int64_t> segmentStartFrames;  // reader frames
};

struct RunResult {
  ChannelResult channel[2];
  bool readersAgree = true;  // reader B saw exactly what reader A saw
};

// mask(frameIndex) gives the channel mask of each reader frame (default: all on).
// maxFrames > 0 cuts segments like the worker's length limit.
RunResult Run(OutputAnalysis &detector, int rate, int channels, const std::vector<int16_t> &interleaved,
              std::function<unsigned(int64_t)> mask = nullptr, int64_t maxFrames = 0);

DetectorSettings BatSettings();

}  // namespace harness
