#pragma once
// The detector's audible-mode half: syllables found in the dB spectrogram, each
// syllable's dominant frequency tracked frame by frame, and per accepted syllable a
// block of feature records (and, with the zero-crossing output, events synthesised
// from the track). A syllable is judged against the running per-bin mean of the
// backlog, so the tracker keeps that mean up to date as frames enter and leave it.
//
// The feature-record ring (clustering on) holds for every accepted syllable a header,
// a statistics record and its frame records, popped by the cluster feeder; unread
// records are never overwritten. Reads the rows of the spectrogram ring and sets their
// peaks; allocates nothing after Allocate.

#include <cstdint>
#include <vector>

#include "analysis/DetectorGeometry.h"
#include "analysis/DetectorSettings.h"
#include "analysis/FeatureRecord.h"
#include "analysis/SpectrogramRing.h"
#include "analysis/ZeroedArray.h"

class ZeroCrossingRing;

class SyllableTracker {
public:
  static constexpr int kMaxChannels = 2;

  SyllableTracker(const DetectorSettings &settings, SpectrogramRing *ring, ZeroCrossingRing *events);
  SyllableTracker(const SyllableTracker &) = delete;
  SyllableTracker &operator=(const SyllableTracker &) = delete;

  bool Allocate(int maxHalfFrame);
  // A new recording; it prepares the weights of the spectral shape records.
  void Configure(const DetectorGeometry &geometry);
  void Reset(int channel);
  // The recording's place in the batch's input list, which the record headers carry.
  void SetInputPosition(int position) { inputPosition_ = position; }

  // Before the ring writes its next frame over the oldest: that frame leaves the mean.
  void BeforeFrame(int channel, int64_t next) {
    ChannelState &c = channels_[channel];
    if (next - c.trail >= SpectrogramRing::kFrames)
      DropFromMean(c, ring_->Rows(channel), next - SpectrogramRing::kFrames + 1);
  }
  // After the ring wrote the frame: it has no band edges until the tracker looks at it.
  void ClearFrame(int channel, int64_t frame) {
    ChannelState &c = channels_[channel];
    c.upper[SpectrogramRing::Pos(frame)] = c.lower[SpectrogramRing::Pos(frame)] = 0;
  }

  // One step: a skip over frames without a syllable start, or one syllable, whose
  // records (and, with the zero-crossing output, events) are complete on return.
  // True: call again.
  bool ExtractSyllable(int channel);

  // Syllables accepted in the channel's segment.
  int GetValidPulseCount(int channel) const { return channels_[channel].validPulses; }
  // The running mean of a bin's dB values, and the frames it covers ([*from, *to),
  // frames without signal left out); 0 when it covers none.
  double GetRunningMeanDb(int channel, int bin, int64_t *from, int64_t *to) const;
  bool HasFeatureRing() const { return featureRing_; }
  bool PopFeatureRecord(int channel, FeatureRecord *record);
  int GetFeatureRecordCount(int channel) const;

private:
  struct ChannelState {
    // Per frame the band edges around the peak; the per-bin sums of dB over the
    // frames from `trail` up to `lead` (silent frames left out) and their count.
    ZeroedArray<int> upper, lower;
    std::vector<double> dbSum;
    int64_t trail = 0, lead = 0;
    int64_t summedFrames = 0;
    ZeroedArray<FeatureRecord> features;
    int featureWrite = 0, featureRead = 0;
    int validPulses = 0;
  };

  // The syllable being grown, piece by piece.
  struct Syllable {
    int64_t frames = 0;  // offsets from its first frame so far: where the next piece starts
    float maximum = 0.0f, bestMargin = 0.0f;
    int64_t longestSpan = 0;
    // Band edges of the frames joined to the anchors (running) and of the pieces kept.
    int runLower = 0, runUpper = 0, keptLower = 0, keptUpper = 0;
    int pieces = 0;
    bool endedWithGap = false;
  };
  class Search;

  static int Pos(int64_t frame) { return SpectrogramRing::Pos(frame); }
  // Brings the running mean to the frames from r to end and gives the new ones their
  // peaks and edges. False when only silence waits (then passed over).
  bool UpdateMean(ChannelState &c, SpectrogramRing::ChannelRows &rows, int64_t r, int64_t end);
  // The offset of the first syllable start, or of the frames passed over without one.
  bool FindStart(Search &s, int64_t *offset);
  // Grows the piece that starts at y->frames both ways from its loudest frame. False
  // when its band does not meet the syllable's and it is refused.
  bool GrowPiece(Search &s, Syllable *y);
  // The next piece's start within a gap. False when the syllable ends instead.
  bool NextPiece(Search &s, Syllable *y);
  void AddToMean(ChannelState &c, const SpectrogramRing::ChannelRows &rows, int64_t from, int64_t to, bool add);
  void DropFromMean(ChannelState &c, const SpectrogramRing::ChannelRows &rows, int64_t newTrail);
  void FindPeakAndEdges(ChannelState &c, SpectrogramRing::ChannelRows &rows, int64_t frame);
  void PrepareCosineWeights();
  int WriteSyllableRecords(ChannelState &c, const SpectrogramRing::ChannelRows &rows, int channel, int64_t first,
                           int frames, float maximum);
  void SyllableStatistics(const ChannelState &c, int64_t first, int frames, FeatureRecord *header,
                          FeatureRecord *stats) const;
  void SyllableZeroCrossings(int channel, int64_t first, int frames);

  const DetectorSettings settings_;
  const bool featureRing_;
  SpectrogramRing *ring_;
  ZeroCrossingRing *events_;
  DetectorGeometry g_;
  int inputPosition_ = 0;
  ChannelState channels_[kMaxChannels];
  // Shared by both channels.
  std::vector<float> mean_, meanPower_;       // per bin, of the current step
  std::vector<float> trackBin_, trackValue_;  // per ring position; bin 0: no track
  std::vector<float> cosine_;                 // 6 rows of weights over the band's bins, per recording
  std::vector<float> shape_;                  // one frame's spectrum of excess power, over the band
  bool cosineUsable_ = false;                 // a band with fmin below fmax
};
