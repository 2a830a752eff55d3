#include "DetectorHarness.h"

#include <algorithm>

namespace harness {

DetectorSettings BatSettings() {
  DetectorSettings s;
  s.globalMode = 0;
  s.noiseOutput = 2;
  return s;
}

RunResult Run(OutputAnalysis &det, int rate, int channels, const std::vector<int16_t> &samples,
              std::function<unsigned(int64_t)> mask, int64_t maxFrames) {
  RunResult result;
  const int frameLength = 256 / channels;
  det.BeginStream(rate, channels, frameLength);
  const int64_t frames = static_cast<int64_t>(samples.size()) / 256;
  std::vector<double> seenB[2];
  int64_t segmentFrames[2] = {0, 0};
  unsigned active = 0;
  auto drain = [&](int c) {
    double t;
    while (det.PopZeroCrossing(c, OutputAnalysis::kZcReaderZcOutput, &t)) result.channel[c].events.push_back(t);
    while (det.PopZeroCrossing(c, OutputAnalysis::kZcReaderAnalysis, &t)) seenB[c].push_back(t);
  };
  auto endSegment = [&](int c) {
    result.channel[c].pulsesPerSegment.push_back(det.GetValidPulseCount(c));
    segmentFrames[c] = 0;
  };
  for (int64_t f = 0; f < frames; ++f) {
    unsigned m = mask ? mask(f) : (channels == 2 ? 3u : 1u);
    for (int c = 0; c < channels; ++c)
      if (((m >> c) & 1u) && !((active >> c) & 1u)) result.channel[c].segmentStartFrames.push_back(f);
    det.ProcessBlock(&samples[f * 256], m, 0);
    for (int c = 0; c < channels; ++c) {
      drain(c);
      const bool on = (m >> c) & 1u, was = (active >> c) & 1u;
      if (on) ++segmentFrames[c];
      if (was && !on) endSegment(c);
      if (on && maxFrames > 0 && segmentFrames[c] >= maxFrames) {
        det.EndChannel(c);
        drain(c);
        endSegment(c);
        m &= ~(1u << c);
      }
    }
    active = m;
  }
  for (int c = 0; c < channels; ++c) {
    if (det.IsChannelActive(c)) {
      det.EndChannel(c);
      drain(c);
      endSegment(c);
    }
    if (seenB[c] != result.channel[c].events) result.readersAgree = false;
  }
  return result;
}

}  // namespace harness
