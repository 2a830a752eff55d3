#pragma once
// The call detector's short-time spectrum: per channel, the last kFrames analysis
// frames of the current segment, each as its spectrum, its power summed with the
// previous frame's and that power made comparable across bins: in bat mode normalised
// against the background noise, in the audible modes in dB. With each bat-mode frame
// go its peak and its low-band count, which is all the pulse search reads of a quiet
// frame. The ring also frames the samples, which wait in a linear buffer until a whole
// frame is there.
//
// The background is per bin the minimum over sub-windows of half a gap of each
// sub-window's maximum, refreshed whenever that span covers gap + maximum duration.
// Until the first refresh a bat-mode frame has no values or peak: the refresh
// renormalises every frame still unread. A bat-mode frame gets only its spectrum and
// its peak when it is normalised; its summed power (from its spectrum and the one
// before) and its values (against the background of that moment, kept for it) are
// made when first read. Most frames are quiet and never read again, and rows that
// are never written cost no memory traffic, which for a ring this size costs more
// time than the arithmetic.
//
// Frames are addressed by number since the segment start. The read index belongs to
// whoever consumes the frames (the pulse detector or the syllable tracker); the ring
// moves it only past a frame it must overwrite, which is then let go unexamined.

#include <complex>
#include <cstdint>
#include <vector>

#include "analysis/DetectorGeometry.h"
#include "analysis/FeatureRecord.h"
#include "analysis/ZeroedArray.h"

class DetectorFft;
class FftwTransform;

class SpectrogramRing {
public:
  static constexpr int kFrames = FeatureRecord::kMaxPerDetection;  // frames kept per channel
  static constexpr int kMaxChannels = 2;
  // A bin below half the minimum-frequency bin counts towards its frame's low-band
  // count above the normalised value the pulse detector takes as strong: a pulse with
  // such frames reaches below the band and is not counted.
  static constexpr float kLowBandLevel = 8.0f;

  static int Pos(int64_t frame) { return static_cast<int>(frame % kFrames); }
  // The spectra keep one frame more: the power of the oldest frame held is summed
  // with its predecessor's.
  static int SpectrumPos(int64_t frame) { return static_cast<int>(frame % (kFrames + 1)); }

  // One channel's rows. Accessors take frame numbers of the current segment and are
  // inline: the detector's loops over bins and frames read through them.
  class ChannelRows {
  public:
    int64_t Written() const { return written_; }  // frames written in this segment
    int64_t Read() const { return read_; }        // the consumer's position
    void SetRead(int64_t frame) { read_ = frame; }
    bool Holds(int64_t frame) const { return frame >= 0 && frame < written_ && frame > written_ - 1 - kFrames; }
    bool Known() const { return known_; }
    int64_t KnownAt() const { return knownAt_; }  // -1: not yet
    const float *Background() const { return background_.data(); }

    // Normalised power or dB per bin; a lazy row is completed on first read.
    float *Values(int64_t frame) {
      const int pos = Pos(frame);
      if (lazy_[pos] != 0) Fill(frame);
      return &values_[pos * stride_];
    }
    // Readers that are const to the detector's results still complete a lazy row.
    const float *Values(int64_t frame) const { return const_cast<ChannelRows *>(this)->Values(frame); }
    // Where the frame's values are or will be, a lazy row left as it is (for prefetching).
    const float *ValuesRow(int64_t frame) const { return &values_[Pos(frame) * stride_]; }
    const float *Summed(int64_t frame) const {
      const int pos = Pos(frame);
      if (lazy_[pos] & kSummedPending) const_cast<ChannelRows *>(this)->FillSummed(frame);
      return &summed_[pos * stride_];
    }
    const std::complex<float> *Spectrum(int64_t frame) const { return &spectrum_[SpectrumPos(frame) * stride_]; }
    float PeakValue(int64_t frame) const { return peakValue_[Pos(frame)]; }
    int PeakBin(int64_t frame) const { return peakBin_[Pos(frame)]; }
    int LowBand(int64_t frame) const { return lowBand_[Pos(frame)]; }
    // The audible modes: the syllable tracker sets the peak, and frames without
    // signal (digital silence) are marked.
    void SetPeak(int64_t frame, float value, int bin) {
      peakValue_[Pos(frame)] = value;
      peakBin_[Pos(frame)] = bin;
    }
    bool Silent(int64_t frame) const { return silent_[Pos(frame)] != 0; }

  private:
    friend class SpectrogramRing;
    static constexpr int kVersions = 8;  // backgrounds kept for lazy rows
    static constexpr uint8_t kSummedPending = 0x80;
    static constexpr uint8_t kVersionBits = 0x7f;
    void Fill(int64_t frame);
    void FillSummed(int64_t frame);
    const float *VersionRow(int version, int which) const { return &versions_[(2 * version + which) * versionRow_]; }

    int stride_ = 1;
    bool direct_ = false;  // the analysis transform may write straight into a row
    ZeroedArray<int16_t> samples_;
    int sampleWrite_ = 0, sampleRead_ = 0;
    ZeroedArray<std::complex<float>> spectrum_;  // (kFrames + 1) x stride
    ZeroedArray<float> values_;
    ZeroedArray<float> summed_;
    ZeroedArray<float> peakValue_;
    ZeroedArray<int> peakBin_, lowBand_;
    ZeroedArray<uint8_t> silent_;  // audible modes only
    int64_t written_ = 0;
    int64_t read_ = 0;
    int writePos_ = 0, spectrumWritePos_ = 0;  // Pos and SpectrumPos of written_
    std::vector<float> runMax_, minima_, background_, prevPower_;
    std::vector<float> backgroundUsed_, backgroundInverse_;  // 0 read as 1, and 1 / that
    int subCount_ = 0, accCount_ = 0, subWindows_ = 0;
    bool known_ = false;
    int64_t knownAt_ = -1;
    // Per ring position: kSummedPending while the summed row is still to be made,
    // and in kVersionBits 0 when the values row holds what there is to read (before
    // the first refresh, nothing yet), else 1 + the version whose background the
    // values are to be made against. A version holds a background (as used, and its
    // inverse) and the first frame normalised against it; versions are reused in
    // turn, after the lazy rows of the one reused are completed.
    ZeroedArray<uint8_t> lazy_;
    std::vector<float> noPower_;  // what precedes a segment's first frame
    std::vector<float> versions_;
    int versionRow_ = 0;
    int version_ = -1;        // the current background's
    int versionsOpened_ = 0;  // in this segment
    int64_t versionFrom_[kVersions] = {};
  };

  SpectrogramRing() = default;
  SpectrogramRing(const SpectrogramRing &) = delete;
  SpectrogramRing &operator=(const SpectrogramRing &) = delete;

  // Everything, once: rows of up to maxHalfFrame + 1 bins and a sample buffer of
  // sampleCapacity. Zeroed, so that nothing read before a segment's first frame can
  // depend on what this detector processed earlier.
  bool Allocate(int maxHalfFrame, int sampleCapacity, bool batMode);
  // A new recording: its sizes and band, and the kit whose analysis transform it runs.
  void Configure(const DetectorGeometry &geometry, DetectorFft *kit);
  // A new segment of the channel.
  void Reset(int channel);
  // One reader frame of interleaved samples for the channel.
  void AddSamples(int channel, const int16_t *interleaved, int channels, int frameLength);
  bool FrameReady(int channel) const {
    const ChannelRows &c = channels_[channel];
    return c.sampleWrite_ - c.sampleRead_ >= need_;
  }
  // Bat mode: transforms every frame the waiting samples make into its row.
  void WriteFrames(int channel);
  // The audible modes, frame by frame (the syllable tracker lets go of the frame about
  // to be overwritten first): the next frame; returns its frame number.
  int64_t WriteFrame(int channel);
  // The end of a segment shorter than the first refresh: the same minimum of
  // sub-window maxima over the frames it has (the open sub-window alone when none has
  // closed), so that it is judged against the background a longer segment would have had.
  void CompleteBackground(int channel);

  ChannelRows &Rows(int channel) { return channels_[channel]; }
  const ChannelRows &Rows(int channel) const { return channels_[channel]; }

  // s^3 / (B (B + s)^2), with a background of 0 read as 1.
  static float Normalize(float summedPower, float background);

private:
  void SetPeak(ChannelRows &c, int pos, float value, int bin, const float *values) const;
  void SetBackground(ChannelRows &c, const float *source);
  void Renormalize(ChannelRows &c, int64_t from, int64_t to);
  // The background just set is kept as a new version, from frame `from` on.
  void OpenVersion(ChannelRows &c, int64_t from);
  void WriteDecibels(ChannelRows &c, int pos);
  // One frame, inlined into both loops above.
  int64_t WriteOne(ChannelRows &c, FftwTransform &fft, const float *window);

  bool batMode_ = true;
  int sampleCapacity_ = 0;
  int need_ = 1;  // samples a frame needs
  DetectorGeometry g_;
  DetectorFft *kit_ = nullptr;
  ChannelRows channels_[kMaxChannels];
  std::vector<float> peakMask_;          // 1 for the bins where a frame's peak is sought
  int peakEnd_ = 0;                      // the end of the blocks that hold such bins
  int lowBandFrom_ = 0, lowBandTo_ = 0;  // the bins of the low-band count
  int subWindow_ = 0;                    // frames of a background sub-window: half a gap
  // Rows for frames whose summed power and values are not kept yet.
  std::vector<float> scratch_, summedScratch_;
};
