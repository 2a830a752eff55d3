#pragma once
// The call detector's parts wired together without OutputAnalysis, on geometries of
// hand-chosen small numbers, so that each part is tested alone over a few frames: the
// spectrogram ring, the pulse search, the zero-crossing synthesis and the syllable
// tracker. Nothing here chooses kits or frame counts the way the detector does; the
// facade's own tests cover that.

#include <cstdint>
#include <vector>

#include "analysis/BatPulseDetector.h"
#include "analysis/DetectorFft.h"
#include "analysis/DetectorGeometry.h"
#include "analysis/DetectorSettings.h"
#include "analysis/PulseZcSynthesiser.h"
#include "analysis/SpectrogramRing.h"
#include "analysis/SyllableTracker.h"
#include "analysis/ZeroCrossingRing.h"

namespace parts {

// Bat mode at 192 kHz with the bat kit of that rate (n = 32, eight times up-sampled):
// bins of 3 kHz and frames of 1/6 ms. The band is 21 to 96 kHz; a refresh of the
// background every 120 frames (20 ms), in sub-windows of 30: long enough for a
// sub-window's maximum to stand above the noise, as the detector's own do.
constexpr int kBatRate = 192000;
constexpr double kBatBinHz = 3000.0;
// Audible mode at 16 kHz with a kit of n = 64: bins of 125 Hz and frames of 4 ms; the
// band is 250 Hz to 6 kHz.
constexpr int kAudibleRate = 16000;
constexpr double kAudibleBinHz = 125.0;
// Samples the rings frame from: a few frames' worth, so that feeding moves the waiting
// samples to the front of the buffer again and again.
constexpr int kSampleCapacity = 400;
// A reader frame shorter than an analysis frame and not a multiple of the hop.
constexpr int kReaderFrame = 50;

inline DetectorGeometry BatGeometry(const DetectorFft &kit) {
  DetectorGeometry g;
  g.sampleRate = kBatRate;
  g.n = kit.GetN();
  g.stride = kit.GetPaddedBins();
  g.hop = g.n;
  g.minBin = 7;
  g.maxBin = 32;
  g.gapFrames = 60;
  g.minFrames = 12;  // 2 ms, as the bat kits count them
  g.maxFrames = 60;
  g.lag = 2 * (g.gapFrames + g.maxFrames);
  g.minDurationUs = 1000;
  g.maxDurationUs = 20000;
  return g;
}

inline DetectorGeometry AudibleGeometry(const DetectorFft &kit) {
  DetectorGeometry g;
  g.sampleRate = kAudibleRate;
  g.n = kit.GetN();
  g.stride = kit.GetPaddedBins();
  g.hop = g.n;
  g.minBin = 2;
  g.maxBin = 48;
  g.gapFrames = 10;
  g.minFrames = 10;
  g.maxFrames = 200;
  g.lag = 2 * (g.gapFrames + g.maxFrames);
  return g;
}

inline DetectorSettings BatPartSettings(bool raw) {
  DetectorSettings s;
  s.rawZc = raw ? 0 : 1;
  s.zcDivRatio = 8;
  return s;
}

inline DetectorSettings AudiblePartSettings() {
  DetectorSettings s;
  s.globalMode = 1;
  s.clusterMode = 1;
  s.zcEnable = 1;
  s.zcDivRatio = 8;
  s.window.minFrequency = 250;
  s.window.maxFrequency = 6000;
  return s;
}

// The bat-mode parts, joined as the detector joins them.
struct BatParts {
  explicit BatParts(const DetectorSettings &settings)
      : kit(32, 50, 2, 500, 8, BatPulseDetector::kEchoProfileFrames),
        synthesiser(settings, &ring, &events),
        detector(settings, &ring, &events, &synthesiser) {
    geometry = BatGeometry(kit);
    ok = kit.IsOk() && ring.Allocate(kit.GetN(), kSampleCapacity, true) && events.Allocate(4096) &&
         synthesiser.Allocate(kit.GetN()) && detector.Allocate(kit.GetN());
  }
  // Takes the geometry (after a test changed it) and starts a segment on the channel.
  void Begin(int channel) {
    ring.Configure(geometry, &kit);
    synthesiser.Configure(geometry, &kit);
    detector.Configure(geometry, &kit);
    ring.Reset(channel);
    events.Reset(channel);
    synthesiser.Reset(channel);
    detector.Reset(channel);
  }
  // Interleaved samples of `channels`, in reader frames, into the channel's rows.
  void Feed(int channel, const std::vector<int16_t> &samples, int channels = 1) {
    const int step = kReaderFrame * channels;
    for (size_t at = 0; at + step <= samples.size(); at += step) {
      ring.AddSamples(channel, &samples[at], channels, kReaderFrame);
      ring.WriteFrames(channel);
    }
  }
  // The events reader 0 has not taken yet.
  std::vector<double> PopEvents(int channel) {
    std::vector<double> out;
    double t;
    while (events.Of(channel).Pop(0, &t)) out.push_back(t);
    return out;
  }

  DetectorFft kit;
  DetectorGeometry geometry;
  SpectrogramRing ring;
  ZeroCrossingRing events;
  PulseZcSynthesiser synthesiser;
  BatPulseDetector detector;
  bool ok = false;
};

struct AudibleParts {
  explicit AudibleParts(const DetectorSettings &settings)
      : kit(64, 40, 40, 800, 0, 0), tracker(settings, &ring, &events) {
    geometry = AudibleGeometry(kit);
    ok = kit.IsOk() && ring.Allocate(kit.GetN(), kSampleCapacity, false) && events.Allocate(4096) &&
         tracker.Allocate(kit.GetN());
  }
  void Begin(int channel) {
    ring.Configure(geometry, &kit);
    tracker.Configure(geometry);
    ring.Reset(channel);
    events.Reset(channel);
    tracker.Reset(channel);
  }
  // The tracker takes each frame as the ring writes it, and looks for syllables only
  // once everything is written, as at the end of a segment.
  void Feed(int channel, const std::vector<int16_t> &samples) {
    for (size_t at = 0; at + kReaderFrame <= samples.size(); at += kReaderFrame) {
      ring.AddSamples(channel, &samples[at], 1, kReaderFrame);
      while (ring.FrameReady(channel)) {
        tracker.BeforeFrame(channel, ring.Rows(channel).Written());
        tracker.ClearFrame(channel, ring.WriteFrame(channel));
      }
    }
  }
  std::vector<FeatureRecord> PopRecords(int channel) {
    std::vector<FeatureRecord> out;
    FeatureRecord r;
    while (tracker.PopFeatureRecord(channel, &r)) out.push_back(r);
    return out;
  }
  std::vector<double> PopEvents(int channel) {
    std::vector<double> out;
    double t;
    while (events.Of(channel).Pop(0, &t)) out.push_back(t);
    return out;
  }

  DetectorFft kit;
  DetectorGeometry geometry;
  SpectrogramRing ring;
  ZeroCrossingRing events;
  SyllableTracker tracker;
  bool ok = false;
};

}  // namespace parts
