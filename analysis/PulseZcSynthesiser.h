#pragma once
// Zero crossings from the spectrum of a bat pulse. Each frame of the pulse is band-
// passed in the frequency domain through the kit's step filters, transformed back at
// the kit's up-sampled rate, overlap-added with the frame before, and its sign changes
// counted; every divide-ratio-th change is an event in the channel's zero-crossing
// ring. A run of events is consistent while every window of five sweeps smoothly. In
// enhanced mode the band follows the tracked peak frame by frame and only the pulse's
// longest consistent run is kept; in raw mode the whole backlog goes through the fixed
// band and every event stays, each closed run within the duration limits counting as
// a pulse.
//
// Reads the pulse's spectrum rows and the background from the spectrogram ring;
// allocates nothing after Allocate.

#include <cstdint>
#include <vector>

#include "analysis/DetectorGeometry.h"
#include "analysis/DetectorSettings.h"
#include "analysis/ZeroedArray.h"

class DetectorFft;
class SpectrogramRing;
class ZeroCrossingRing;

class PulseZcSynthesiser {
public:
  static constexpr int kMaxChannels = 2;

  PulseZcSynthesiser(const DetectorSettings &settings, const SpectrogramRing *ring, ZeroCrossingRing *events);
  PulseZcSynthesiser(const PulseZcSynthesiser &) = delete;
  PulseZcSynthesiser &operator=(const PulseZcSynthesiser &) = delete;

  // Buffers for kits of up to maxHalfFrame.
  bool Allocate(int maxHalfFrame);
  void Configure(const DetectorGeometry &geometry, DetectorFft *kit);
  // A new segment: the sign state and the count towards the next event restart.
  void Reset(int channel);

  struct Result {
    float longestUs = 0.0f;  // the longest consistent run (0: none)
    int closedRuns = 0;      // raw mode: closed runs within the duration limits
  };
  // The frames [first, first + count) of the channel. In enhanced mode the band of
  // each frame comes from the centroids of it and its neighbours (per ring position).
  Result Synthesise(int channel, int64_t first, int64_t count, const float *centroids);

  // Frames put through synthesis since construction (a cost measure).
  int64_t GetSynthesisedFrames() const { return synthesisedFrames_; }

  // Whether five consecutive event times (oldest first) sweep smoothly enough.
  static bool IsConsistentWindow(const double t[5], int divRatio);
  // The same from the frequencies of the window's four intervals, oldest first.
  static float IntervalFrequency(double from, double to, int divRatio);
  static bool IsConsistentFrequencies(const float f[4], int divRatio);

private:
  struct ChannelState {
    int crossings = 0;  // sign changes since the last event
    float sign = 0.0f;  // the class of the last synthesised sample
  };
  // The band of the frames of one pulse so far, and the one its filter was made for.
  struct Band {
    int from = -1, to = -1;  // high-pass edge and band end of the threshold
    float threshold = 0.0f;
    int filterHigh = -1, filterLow = -2;  // -1: no low-pass
  };
  class EventRuns;

  // The frame's high-pass and low-pass edges: the fixed band in raw mode, else the band
  // between the centroids of the frame and its neighbours within [first, stop).
  void FrameBand(int64_t frame, int64_t first, int64_t stop, const float *centroids, int *highPass, int *lowPass) const;
  // The frame's spectrum through the band filter, into the synthesis transform's input.
  void FilterFrame(const float *spectrum, int highPass, int lowPass, Band *band, float *in);
  // The events among the frame's sign changes (changes_), from frameStart on.
  void CountEvents(ChannelState &c, int outHalf, double frameStart, double usPerSample, EventRuns *runs);

  const bool raw_;
  const int divRatio_;
  const SpectrogramRing *ring_;
  ZeroCrossingRing *events_;
  DetectorGeometry g_;
  DetectorFft *kit_ = nullptr;
  ChannelState channels_[kMaxChannels];
  int64_t synthesisedFrames_ = 0;
  std::vector<float> silence_;         // what the first frame of a pulse overlaps with
  ZeroedArray<float> synthesised_[2];  // the synthesis output of this frame and the last
  std::vector<float> allPassRe_, allPassIm_;
  std::vector<float> bandRe_, bandIm_;  // high-pass x low-pass of the current band
  std::vector<int32_t> classes_;        // sign class per synthesised sample, after one block
  std::vector<uint8_t> changes_;        // a bit per synthesised sample that changes sign
};
