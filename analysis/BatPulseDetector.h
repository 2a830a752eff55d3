#pragma once
// Bat-mode pulse search over the normalised spectrogram. The detector stays a
// detection lag behind the newest frame, so that a pulse of the maximum duration is
// whole when it is examined. A pulse starts at a frame whose peak reaches the trigger
// level; its loud stretch is the run of frames around it at or above the loud level.
// From the loudest frame of that stretch the tracker follows the smoothed spectral
// peak forwards and backwards (after removing the echo the stretch shows, when the kit
// has echo removal), with a check that it is not following a harmonic an octave
// above the call. The frames it tracks go to the zero-crossing synthesiser with a
// band around their centroids; the pulse counts when it stayed in band, was strong
// for long enough, and its synthesised run has the right duration and length.
//
// In raw mode there is no search: the whole backlog is synthesised in the fixed band.

#include <cstdint>
#include <vector>

#include "analysis/DetectorGeometry.h"
#include "analysis/DetectorSettings.h"
#include "analysis/SpectrogramRing.h"

class DetectorFft;
class PulseZcSynthesiser;
class ZeroCrossingRing;

class BatPulseDetector {
public:
  static constexpr int kMaxChannels = 2;

  // The levels are of the normalised spectrum, where a bin at the background reads
  // 1/4 and one well above it about its power ratio to the background.
  //
  // A frame whose peak is at or above it belongs to the loud stretch around a trigger.
  static constexpr float kLoudLevel = 1.0f;
  // A frame's peak must reach it to trigger a pulse: about 3.4 times the background.
  static constexpr float kTriggerLevel = 2.0f;
  // The smoothed track (a 3 x 3 sum, see SmoothedPower) ends where it falls below this.
  static constexpr float kTrackFloor = 2.0f;
  // A tracked frame above it is strong; a pulse needs strong frames for more than
  // half the minimum duration, so that a faint smear of noise does not count.
  static constexpr float kStrongTrack = 8.0f;
  // The half-bin check takes the track an octave lower when it holds more than this
  // share of the upper track's power: the upper one is then the call's harmonic.
  static constexpr float kHarmonicShare = 0.25f;
  // Smoothing weights of the four direct neighbours and of the four diagonal ones
  // against the centre cell: a sweep crosses bins and frames at once, so the
  // diagonals carry much of its energy.
  static constexpr float kNeighbourWeight = 0.7f;
  static constexpr float kDiagonalWeight = 0.5f;
  // A counted pulse adds more events than this: its kept run then spans at least three
  // consistent five-event windows in a row (a run of k windows keeps k + 3 events).
  static constexpr int kMinEventsAdded = 5;
  // A track that ends within this many frames of its last dip ends at the dip: the
  // short rise after it is not the pulse's own.
  static constexpr int kDipFrames = 4;
  // Frames of the echo profile, and of the transforms that invert it.
  static constexpr int kEchoProfileFrames = 32;

  BatPulseDetector(const DetectorSettings &settings, SpectrogramRing *ring, const ZeroCrossingRing *events,
                   PulseZcSynthesiser *synthesiser);
  BatPulseDetector(const BatPulseDetector &) = delete;
  BatPulseDetector &operator=(const BatPulseDetector &) = delete;

  bool Allocate(int maxHalfFrame);
  void Configure(const DetectorGeometry &geometry, DetectorFft *kit);
  void Reset(int channel);

  // Pulses counted in the channel's segment.
  int GetValidPulseCount(int channel) const { return channels_[channel].validPulses; }

  // One step: a skip over quiet frames or one pulse. True: call again.
  bool DetectNext(int channel);

  // Hill climb over bins: upwards while below upLimit, downwards while above
  // downLimit; equal values keep climbing, and a tie between the directions goes down.
  template <class ValueAt>
  static float ClimbPeak(int start, int upLimit, int downLimit, ValueAt valueAt, int *bin);
  // Turns the echo profile in kit.DeconvForward()->Real() (deconvSize values) into
  // deconvSize/2 taps of its inverse, normalised to a first tap of 1. False, with the
  // taps unusable, when the profile's response has a zero.
  static bool BuildEchoFilter(DetectorFft &kit, float *taps);

private:
  bool ExtractPulse(int channel, int64_t trigger);
  void Deconvolve(int channel, int64_t start, int64_t peak, int64_t end);
  // Synthesises the pulse last set by ExtractPulse (or the raw range of DetectNext);
  // returns the duration in microseconds of its longest consistent run (0: none).
  float MakeZeroCrossings(int channel);

  struct ChannelState {
    int64_t scan = 0;  // frames from the read index up to here are below the trigger
    int validPulses = 0;
  };

  // The frame's value at the bin, smoothed over its neighbours in bin and time.
  float Smoothed(const SpectrogramRing::ChannelRows &c, int64_t frame, int bin) const {
    const float *cur = c.Values(frame);
    // Frames before the read index (or before the segment) count as absent, like the
    // frame after the newest one: the current frame stands in for them.
    const float *p = frame - 1 >= c.Read() ? c.Values(frame - 1) : cur;
    const float *x = (frame + 1 >= c.Written() || legacyNext_) ? cur : c.Values(frame + 1);
    const int lo = bin == 0 ? bin : bin - 1;
    const int hi = bin == g_.maxBin ? bin : bin + 1;
    const float near = legacyKernel_ ? cur[hi] + p[bin] + x[bin] + x[hi] : cur[hi] + p[bin] + x[bin] + cur[lo];
    return cur[bin] + kNeighbourWeight * near + kDiagonalWeight * (x[hi] + p[hi] + p[lo] + x[lo]);
  }
  float Track(const SpectrogramRing::ChannelRows &c, int64_t frame, int *bin) const {
    return ClimbPeak(
        *bin, g_.maxBin - 1, 1, [&](int k) { return Smoothed(c, frame, k); }, bin);
  }
  float Centroid(const SpectrogramRing::ChannelRows &c, int64_t frame, int bin) const;

  const bool raw_;
  const bool legacyKernel_;  // classifiers before version 10: another smoothing kernel
  const bool legacyNext_;    // classifiers 1 to 11: the next frame is not looked at
  SpectrogramRing *ring_;
  const ZeroCrossingRing *events_;
  PulseZcSynthesiser *synthesiser_;
  DetectorGeometry g_;
  DetectorFft *kit_ = nullptr;
  ChannelState channels_[kMaxChannels];
  // The pulse being synthesised.
  int64_t pulseFirst_ = 0, pulseCount_ = 0;
  std::vector<float> centroid_;  // per ring position, shared by both channels
  std::vector<float> deconvAcc_;
  float echoFilter_[kEchoProfileFrames] = {};
};

template <class ValueAt>
float BatPulseDetector::ClimbPeak(int start, int upLimit, int downLimit, ValueAt valueAt, int *bin) {
  const float startValue = valueAt(start);
  int up = start;
  float upValue = startValue;
  while (up < upLimit) {
    const float v = valueAt(up + 1);
    if (upValue > v) break;
    upValue = v;
    ++up;
  }
  int down = start;
  float downValue = startValue;
  while (down > downLimit) {
    const float v = valueAt(down - 1);
    if (downValue > v) break;
    downValue = v;
    --down;
  }
  if (upValue > downValue) {
    *bin = up;
    return upValue;
  }
  *bin = down;
  return downValue;
}
