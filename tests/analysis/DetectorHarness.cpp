/*
 * Builds the detector settings the tests share, sums a run's segments per channel, and drives a
 * detector over the recording in Run. Run opens a Segment when a channel's mask bit rises, then
 * drains both crossing readers and the feature records after every frame. It closes the segment at
 * a mask drop, at the length limit or at the end, and finally checks reader B against reader A.
 */
#include "DetectorHarness.h"

#include <algorithm>

#include "foundation/DetectionWindow.h"

namespace harness {

DetectorSettings BatSettings() {
  DetectorSettings s;
  s.globalMode = 0;
  s.noiseOutput = 2;
  return s;
}

DetectorSettings AudibleSettings(int windowMode) {
  DetectorSettings s;
  s.globalMode = 1;
  s.clusterMode = 1;
  s.clusterWindowMode = windowMode;
  s.window = AudibleDetectionWindow();
  return s;
}

std::vector<FeatureRecord> RunResult::Records(int channel) const {
  std::vector<FeatureRecord> all;
  for (const Segment &s : segments[channel]) all.insert(all.end(), s.records.begin(), s.records.end());
  return all;
}

int RunResult::Detections(int channel) const {
  int count = 0;
  for (const FeatureRecord &r : Records(channel)) count += r.IsHeader();
  return count;
}

int RunResult::Pulses(int channel) const {
  int sum = 0;
  for (const Segment &s : segments[channel]) sum += s.validPulses;
  return sum;
}

std::vector<double> RunResult::Events(int channel) const {
  std::vector<double> all;
  for (const Segment &s : segments[channel]) all.insert(all.end(), s.events.begin(), s.events.end());
  return all;
}

RunResult Run(OutputAnalysis &det, int rate, int channels, const std::vector<int16_t> &samples,
              std::function<unsigned(int64_t)> mask, int64_t maxFrames) {
  RunResult result;
  det.BeginStream(rate, channels, 256 / channels);
  // Samples short of a full frame are dropped: 1000 samples give 3 frames.
  const int64_t frames = static_cast<int64_t>(samples.size()) / 256;
  std::vector<double> seenB[2];
  int64_t segmentFrames[2] = {0, 0};
  unsigned active = 0;
  auto drain = [&](int c) {
    // Before a channel's first segment opens there is no back() to append to.
    if (result.segments[c].empty()) return;
    double t;
    while (det.PopZeroCrossing(c, OutputAnalysis::kZcReaderZcOutput, &t)) result.segments[c].back().events.push_back(t);
    while (det.PopZeroCrossing(c, OutputAnalysis::kZcReaderAnalysis, &t)) seenB[c].push_back(t);
    FeatureRecord record;
    while (det.PopFeatureRecord(c, &record)) result.segments[c].back().records.push_back(record);
    // Keeps the largest backlog seen over every drain and both readers.
    result.leftAfterDrain =
        std::max({result.leftAfterDrain, det.GetZeroCrossingBacklog(c, OutputAnalysis::kZcReaderZcOutput),
                  det.GetZeroCrossingBacklog(c, OutputAnalysis::kZcReaderAnalysis)});
  };
  auto endSegment = [&](int c) {
    result.segments[c].back().validPulses = det.GetValidPulseCount(c);
    segmentFrames[c] = 0;
  };
  for (int64_t f = 0; f < frames; ++f) {
    // The default mask turns on both channels in stereo (3) and only channel 0 in mono (1).
    unsigned m = mask ? mask(f) : (channels == 2 ? 3u : 1u);
    for (int c = 0; c < channels; ++c) {
      // A segment opens only on a rising bit, so a channel that stays on keeps one segment.
      if (((m >> c) & 1u) && !((active >> c) & 1u)) {
        result.segments[c].emplace_back();
        result.segments[c].back().startFrame = f;
      }
    }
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
        // Clearing the bit makes the next frame with it set count as a rise and open a new
        // segment.
        m &= ~(1u << c);
      }
    }
    active = m;
  }
  for (int c = 0; c < channels; ++c) {
    // Only channels still open are ended here, so a segment already closed at a mask drop is not
    // ended twice.
    if (det.IsChannelActive(c)) {
      det.EndChannel(c);
      drain(c);
      endSegment(c);
    }
    if (seenB[c] != result.Events(c)) result.readersAgree = false;
  }
  return result;
}

}  // namespace harness
