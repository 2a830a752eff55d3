#pragma once
// The call detector of one worker: the first output stage, and the only one that
// overrides ProcessBlock. Per channel segment it turns the samples into a short-time
// spectrum and, in bat mode, finds echolocation pulses in it and synthesises their
// zero crossings. What it publishes per channel is read by the later stages of the
// same worker in the same frame:
//   - the zero-crossing ring: event times in microseconds from the start of the
//     channel's segment, popped by two independent readers (PopZeroCrossing);
//   - the valid-pulse count of the segment (GetValidPulseCount): pulses in bat mode,
//     accepted syllables in the audible modes;
//   - in an audible mode with clustering on, the feature-record ring: for every
//     syllable the tracker accepts, a header, a statistics record and its frame
//     records, popped by the cluster feeder (PopFeatureRecord).
// All restart with every segment. A time in the ring is never negative, and neither
// ring ever overwrites what its readers have not seen. As a channel's segment ends, its
// values for the rows (the valid-pulse count) go to the host, which puts them into the
// segment's metadata: every file writer's rows then carry them.
//
// The work is done by four parts, which this class owns and drives frame by frame:
// the spectrogram ring (SpectrogramRing), the bat pulse search (BatPulseDetector), the
// zero-crossing synthesis of pulses (PulseZcSynthesiser) and the audible syllable
// tracker (SyllableTracker); the published event ring is a ZeroCrossingRing. This
// class chooses the FFT kit for each recording and derives the sizes every part uses.

#include <complex>
#include <cstdint>
#include <memory>

#include <wx/string.h>

#include "analysis/BatPulseDetector.h"
#include "analysis/DetectorFft.h"
#include "analysis/DetectorGeometry.h"
#include "analysis/DetectorSettings.h"
#include "analysis/FeatureRecord.h"
#include "analysis/OutputBase.h"
#include "analysis/PulseZcSynthesiser.h"
#include "analysis/SpectrogramRing.h"
#include "analysis/SyllableTracker.h"
#include "analysis/ZeroCrossingRing.h"

class Worker;

// Where the detector's values of a segment go (the worker's segment metadata): called
// on the worker's thread as the detector ends a channel's segment, before any file
// writer takes the segment's metadata.
class OutputAnalysisHost {
public:
  virtual ~OutputAnalysisHost() = default;
  virtual void SetSegmentValue(int channel, const wxString &key, const wxString &value) = 0;
};

class OutputAnalysis : public OutputBase {
public:
  // The segment's valid-pulse count ("%d"), an internal key: rows carry it where a
  // form names it, and no file's GUANO text does.
  static constexpr const char *kValidPulsesKey = "QB|*VALIDPULSES";

  static constexpr int kRingFrames = SpectrogramRing::kFrames;  // frames of spectrum kept per channel
  static constexpr int kMaxChannels = SpectrogramRing::kMaxChannels;

  // The two readers of the zero-crossing ring, each with its own read index.
  enum ZcReader {
    kZcReaderZcOutput = 0,  // the zero-crossing output
    kZcReaderAnalysis = 1   // the auto-ID output or the cluster feeder (never both)
  };

  // The worker is kept for the stages that need it and may be null when the detector
  // is driven without a batch, as may the host (the segments' values are then not
  // passed on). Everything is allocated here, once; IsOk tells whether that succeeded.
  OutputAnalysis(Worker *worker, const DetectorSettings &settings, OutputAnalysisHost *host = nullptr);
  ~OutputAnalysis() override;
  OutputAnalysis(const OutputAnalysis &) = delete;
  OutputAnalysis &operator=(const OutputAnalysis &) = delete;

  bool IsOk() const { return ok_; }

  // A new recording: ends every open channel, then reads rate, channels and frame
  // length from the reader. Clears ok when no FFT kit can be had for the rate.
  void BeginFile(InputFile *input, FileBase *reader) override;
  // BeginFile without a reader: the numbers it would read from one.
  void BeginStream(int sampleRate, int channels, int frameLength);
  // The recording's place in the batch's input list, which the feature-record headers
  // carry; set after BeginFile (which, like BeginStream, starts it at 0).
  void SetInputPosition(int position) { tracker_.SetInputPosition(position); }
  // One frame of channels x frameLength interleaved samples.
  void ProcessBlock(const int16_t *samples, unsigned mask, int tag) override;
  // Ends a channel's segment: every pulse still in its backlog is examined first, then
  // the segment's values go to the host. Ending a channel that is not open does nothing.
  void EndChannel(int channel);
  void EndAll();

  // --- published per channel (valid until the channel's next segment starts) ---
  int GetValidPulseCount(int channel) const {
    return batMode_ ? detector_.GetValidPulseCount(channel) : tracker_.GetValidPulseCount(channel);
  }
  // Pops the reader's next event. False when the reader has caught up with the
  // writer, or when it popped an entry below 0 (the end of its pass for this frame).
  bool PopZeroCrossing(int channel, ZcReader reader, double *timeUs) { return events_.Of(channel).Pop(reader, timeUs); }
  // Events waiting for the reader.
  int GetZeroCrossingBacklog(int channel, ZcReader reader) const { return events_.Of(channel).Backlog(reader); }
  int GetZeroCrossingCapacity() const { return events_.Capacity(); }
  bool IsChannelActive(int channel) const { return (activeMask_ >> channel) & 1u; }
  // The feature-record ring (audible modes with clustering only; false otherwise).
  bool HasFeatureRing() const { return tracker_.HasFeatureRing(); }
  // Pops the next record of the channel's ring. False when the reader has caught up.
  bool PopFeatureRecord(int channel, FeatureRecord *record) { return tracker_.PopFeatureRecord(channel, record); }
  // Records waiting for the reader.
  int GetFeatureRecordCount(int channel) const { return tracker_.GetFeatureRecordCount(channel); }

  // --- parameters of the current recording (after BeginFile) ---
  Worker *GetWorker() const { return worker_; }
  InputFile *GetInput() const { return input_; }  // null when begun without a batch
  FileBase *GetReader() const { return reader_; }
  const DetectorFft *GetKit() const { return kit_; }
  int GetHop() const { return geometry_.hop; }
  int GetMinFrequencyBin() const { return geometry_.minBin; }
  int GetMaxFrequencyBin() const { return geometry_.maxBin; }
  int GetGapFrames() const { return geometry_.gapFrames; }
  int GetMinDurationFrames() const { return geometry_.minFrames; }
  int GetMaxDurationFrames() const { return geometry_.maxFrames; }
  // Frames the detector stays behind the newest frame before it examines one.
  int GetDetectionLag() const { return geometry_.lag; }
  // Frames put through zero-crossing synthesis since construction (a cost measure).
  int64_t GetSynthesisedFrames() const { return synthesiser_.GetSynthesisedFrames(); }

  // --- the spectrogram of a channel, by frame number since the segment start ---
  int64_t GetFramesWritten(int channel) const { return ring_.Rows(channel).Written(); }
  int64_t GetFrameReadIndex(int channel) const { return ring_.Rows(channel).Read(); }
  bool IsBackgroundKnown(int channel) const { return ring_.Rows(channel).Known(); }
  // Frame number at which the background became known (-1: not yet).
  int64_t GetBackgroundKnownAt(int channel) const { return ring_.Rows(channel).KnownAt(); }
  const float *GetBackground(int channel) const { return ring_.Rows(channel).Background(); }
  // Null when the frame is not (or no longer) held by the ring. Bat mode: normalised
  // power per bin, and with the peak getters below set only once the background is
  // known; audible mode: dB per bin up to the maximum-frequency bin, with -1 in bin 0
  // marking a frame without signal (digital silence).
  const float *GetFrameValues(int channel, int64_t frame) const;
  const float *GetFrameSummedPower(int channel, int64_t frame) const;
  const std::complex<float> *GetFrameSpectrum(int channel, int64_t frame) const;
  float GetFramePeakValue(int channel, int64_t frame) const;

  // The audible tracker's running mean of a bin's dB values, and the frames it covers
  // ([*from, *to), frames without signal left out); 0 when it covers none.
  double GetRunningMeanDb(int channel, int bin, int64_t *from, int64_t *to) const {
    return tracker_.GetRunningMeanDb(channel, bin, from, to);
  }

private:
  DetectorFft *GetDetectorFft(int rateClass);
  void Begin(int sampleRate, int channels, int frameLength);
  void ResetChannel(int channel);
  void AnalyzeChannel(int channel);
  // One step of the mode's search: a skip, a pulse or a syllable. True: call again.
  bool DetectNext(int channel) { return batMode_ ? detector_.DetectNext(channel) : tracker_.ExtractSyllable(channel); }

  bool ok_ = false;
  Worker *worker_;
  OutputAnalysisHost *const host_;
  const DetectorSettings settings_;
  const bool batMode_;
  bool runs_;  // whether frames are examined at all with these settings
  int nmax_ = 128;
  int base_ = 128;
  int sampleCapacity_ = 0;

  DetectorFft *kit_ = nullptr;
  std::unique_ptr<DetectorFft> kits_[7];
  InputFile *input_ = nullptr;
  FileBase *reader_ = nullptr;
  int channelCount_ = 0, frameLength_ = 0;
  bool inert_ = true;  // the current recording cannot be analysed (no usable rate)
  DetectorGeometry geometry_;
  unsigned activeMask_ = 0;

  SpectrogramRing ring_;
  ZeroCrossingRing events_;
  PulseZcSynthesiser synthesiser_;
  BatPulseDetector detector_;
  SyllableTracker tracker_;
};
