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
// ring ever overwrites what its readers have not seen.

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "analysis/DetectorFft.h"
#include "analysis/DetectorSettings.h"
#include "analysis/FeatureRecord.h"
#include "analysis/OutputBase.h"

class Worker;

class OutputAnalysis : public OutputBase {
public:
  static constexpr int kRingFrames = 9216;  // frames of spectrum kept per channel
  static constexpr int kMaxChannels = 2;

  // The two readers of the zero-crossing ring, each with its own read index.
  enum ZcReader {
    kZcReaderZcOutput = 0,  // the zero-crossing output
    kZcReaderAnalysis = 1   // the auto-ID output or the cluster feeder (never both)
  };

  // The worker is kept for the stages that need it and may be null when the detector
  // is driven without a batch. Everything is allocated here, once; IsOk tells whether
  // that succeeded.
  OutputAnalysis(Worker *worker, const DetectorSettings &settings);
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
  void SetInputPosition(int position) { inputPosition_ = position; }
  // One frame of channels x frameLength interleaved samples.
  void ProcessBlock(const int16_t *samples, unsigned mask, int tag) override;
  // Ends a channel's segment: every pulse still in its backlog is examined first.
  // Ending a channel that is not open does nothing.
  void EndChannel(int channel);
  void EndAll();

  // --- published per channel (valid until the channel's next segment starts) ---
  int GetValidPulseCount(int channel) const { return channels_[channel].validPulses; }
  // Pops the reader's next event. False when the reader has caught up with the
  // writer, or when it popped an entry below 0 (the end of its pass for this frame).
  bool PopZeroCrossing(int channel, ZcReader reader, double *timeUs);
  // Events waiting for the reader.
  int GetZeroCrossingBacklog(int channel, ZcReader reader) const;
  int GetZeroCrossingCapacity() const { return zcCapacity_; }
  bool IsChannelActive(int channel) const { return (activeMask_ >> channel) & 1u; }
  // The feature-record ring (audible modes with clustering only; false otherwise).
  bool HasFeatureRing() const { return featureRing_; }
  // Pops the next record of the channel's ring. False when the reader has caught up.
  bool PopFeatureRecord(int channel, FeatureRecord *record);
  // Records waiting for the reader.
  int GetFeatureRecordCount(int channel) const;

  // --- parameters of the current recording (after BeginFile) ---
  Worker *GetWorker() const { return worker_; }
  InputFile *GetInput() const { return input_; }  // null when begun without a batch
  FileBase *GetReader() const { return reader_; }
  const DetectorFft *GetKit() const { return kit_; }
  int GetSampleRate() const { return sampleRate_; }
  int GetHop() const { return hop_; }
  int GetMinFrequencyBin() const { return minBin_; }
  int GetMaxFrequencyBin() const { return maxBin_; }
  int GetGapFrames() const { return gapFrames_; }
  int GetMinDurationFrames() const { return minFrames_; }
  int GetMaxDurationFrames() const { return maxFrames_; }
  // Frames the detector stays behind the newest frame before it examines one.
  int GetDetectionLag() const { return lag_; }
  int GetMaxHalfFrame() const { return nmax_; }
  // Frames put through zero-crossing synthesis since construction (a cost measure).
  int64_t GetSynthesisedFrames() const { return synthesisedFrames_; }

  // --- the spectrogram of a channel, by frame number since the segment start ---
  int64_t GetFramesWritten(int channel) const { return channels_[channel].written; }
  int64_t GetFrameReadIndex(int channel) const { return channels_[channel].read; }
  bool IsBackgroundKnown(int channel) const { return channels_[channel].known; }
  // Frame number at which the background became known (-1: not yet).
  int64_t GetBackgroundKnownAt(int channel) const { return channels_[channel].knownAt; }
  const float *GetBackground(int channel) const { return channels_[channel].background.data(); }
  // Null when the frame is not (or no longer) held by the ring. Bat mode: normalised
  // power per bin, and with the peak getters below set only once the background is
  // known; audible mode: dB per bin up to the maximum-frequency bin, with -1 in bin 0
  // marking a frame without signal (digital silence).
  const float *GetFrameValues(int channel, int64_t frame) const;
  const float *GetFrameSummedPower(int channel, int64_t frame) const;
  const std::complex<float> *GetFrameSpectrum(int channel, int64_t frame) const;
  float GetFramePeakValue(int channel, int64_t frame) const;
  int GetFramePeakBin(int channel, int64_t frame) const;
  int GetFrameLowBandCount(int channel, int64_t frame) const;

  // --- bat pulse steps (frame arguments are frame numbers of the current segment) ---
  // One step: a skip over quiet frames or one pulse. True: call again.
  bool DetectNext(int channel);
  bool ExtractPulse(int channel, int64_t trigger);
  float SmoothedPower(int channel, int64_t frame, int bin) const;
  float TrackPeak(int channel, int64_t frame, int *bin) const;
  void Deconvolve(int channel, int64_t start, int64_t peak, int64_t end);
  // Synthesises the pulse last set by ExtractPulse (or the raw range of DetectNext);
  // returns the duration in microseconds of its longest consistent run (0: none).
  float MakeZeroCrossings(int channel);

  // The audible tracker's running mean of a bin's dB values, and the frames it covers
  // ([*from, *to), frames without signal left out); 0 when it covers none.
  double GetRunningMeanDb(int channel, int bin, int64_t *from, int64_t *to) const;

  // --- audible syllable steps ---
  // One step: a skip over frames without a syllable start, or one syllable, whose
  // records (and, with the zero-crossing output, events) are complete on return.
  // True: call again.
  bool ExtractSyllable(int channel);

  // --- pure pieces, exposed for their own tests ---
  // s^3 / (B (B + s)^2), with a background of 0 read as 1.
  static float Normalize(float summedPower, float background);
  // Hill climb over bins: upwards while below upLimit, downwards while above
  // downLimit; equal values keep climbing, and a tie between the directions goes down.
  template <class ValueAt>
  static float ClimbPeak(int start, int upLimit, int downLimit, ValueAt valueAt, int *bin);
  // Turns the echo profile in kit.DeconvForward()->Real() (deconvSize values) into
  // deconvSize/2 taps of its inverse, normalised to a first tap of 1. False, with the
  // taps unusable, when the profile's response has a zero.
  static bool BuildEchoFilter(DetectorFft &kit, float *taps);
  // Whether five consecutive event times (oldest first) sweep smoothly enough.
  static bool IsConsistentWindow(const double t[5], int divRatio);
  // The same from the frequencies of the window's four intervals, oldest first.
  static float IntervalFrequency(double from, double to, int divRatio);
  static bool IsConsistentFrequencies(const float f[4], int divRatio);

private:
  // A zero-filled heap array, aligned to whole cache lines so that rows of whole
  // 64-byte blocks can be written by the FFT directly. Large ones are mapped straight
  // from the system as untouched zero pages, so a detector costs memory only as its
  // rings fill (an allocator's calloc may write every byte first, as the sanitizers'
  // do); they end at a page that cannot be touched, so running off their end faults.
  template <class T>
  class ZeroedArray {
  public:
    static constexpr size_t kAlignment = 64;
    static constexpr size_t kMappedBytes = size_t(1) << 20;
    ZeroedArray() = default;
    ~ZeroedArray() { Release(); }
    ZeroedArray(const ZeroedArray &) = delete;
    ZeroedArray &operator=(const ZeroedArray &) = delete;
    bool Allocate(size_t count) {
      Release();
      const size_t bytes = (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
      if (bytes >= kMappedBytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t span = (bytes + page - 1) / page * page + page;
        void *base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return false;
        char *guard = static_cast<char *>(base) + span - page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
          munmap(base, span);
          return false;
        }
        mapped_ = base;
        mappedBytes_ = span;
        data_ = reinterpret_cast<T *>(guard - bytes);
      } else {
        raw_ = std::calloc(bytes + kAlignment, 1);
        const uintptr_t at = reinterpret_cast<uintptr_t>(raw_);
        data_ = raw_ ? reinterpret_cast<T *>((at + kAlignment - 1) / kAlignment * kAlignment) : nullptr;
      }
      size_ = data_ ? count : 0;
      return data_ != nullptr;
    }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    T *begin() { return data_; }
    size_t size() const { return size_; }

  private:
    void Release() {
      std::free(raw_);
      if (mapped_) munmap(mapped_, mappedBytes_);
      raw_ = mapped_ = nullptr;
      mappedBytes_ = 0;
      data_ = nullptr;
      size_ = 0;
    }
    void *raw_ = nullptr;
    void *mapped_ = nullptr;
    size_t mappedBytes_ = 0;
    T *data_ = nullptr;
    size_t size_ = 0;
  };

  struct Channel {
    ZeroedArray<int16_t> samples;
    int sampleWrite = 0, sampleRead = 0;
    ZeroedArray<std::complex<float>> spectrum;  // kRingFrames x stride
    ZeroedArray<float> values;                  // normalised power or dB
    ZeroedArray<float> summed;                  // power of this and the previous frame
    ZeroedArray<float> peakValue;
    ZeroedArray<int> peakBin, lowBand;
    int64_t written = 0;  // running frame number: frames written in this segment
    int64_t read = 0;     // the detector's position
    int64_t scan = 0;     // frames from read up to here are known to be below 2
    std::vector<float> runMax, minima, background, prevPower;
    std::vector<float> backgroundUsed, backgroundInverse;  // 0 read as 1, and 1 / that
    int subCount = 0, accCount = 0, subWindows = 0;
    bool known = false;
    int64_t knownAt = -1;
    // Frames of [lazyFrom, lazyTo) got their peak when the background became known,
    // their values only when first read (filled[pos] then set), against the
    // background of that moment, kept here: most frames of a segment's start are quiet
    // and never read again.
    int64_t lazyFrom = 0, lazyTo = 0;
    ZeroedArray<uint8_t> filled;
    std::vector<float> lazyBackground, lazyInverse;
    int validPulses = 0;
    ZeroedArray<double> zc;
    int zcWrite = 0;
    int zcRead[2] = {0, 0};
    int zcCallStart = 0;  // write index when the current frame's work began
    int crossings = 0;
    float sign = 0.0f;
    // Audible tracker: per frame the silence mark and the band edges around the
    // peak; the per-bin sums of dB over the frames from `trail` up to `lead`
    // (silent frames left out) and their count.
    ZeroedArray<uint8_t> silent;
    ZeroedArray<int> upper, lower;
    std::vector<double> dbSum;
    int64_t trail = 0, lead = 0;
    int64_t summedFrames = 0;
    ZeroedArray<FeatureRecord> features;
    int featureWrite = 0, featureRead = 0;
  };

  DetectorFft *GetDetectorFft(int rateClass);
  void Begin(int sampleRate, int channels, int frameLength);
  void ResetChannel(int channel);
  void AnalyzeChannel(int channel);
  void AnalyzeFrames(int channel);
  // The frame's peak value and bin (-1: none, the minimum-frequency bin is kept) and its
  // low-band count.
  // A frame's peak and its low-band count, from its normalised row (values); only
  // once the background is known.
  void SetPeak(Channel &c, int pos, float value, int bin, const float *values) const;
  void Renormalize(Channel &c, int64_t from, int64_t to);
  void SetBackground(Channel &c, const float *source);
  bool HoldsFrame(const Channel &c, int64_t frame) const {
    return frame >= 0 && frame < c.written && frame > c.written - 1 - kRingFrames;
  }
  int Pos(int64_t frame) const { return static_cast<int>(frame % kRingFrames); }
  float *Values(Channel &c, int64_t frame) {
    if (frame >= c.lazyFrom && frame < c.lazyTo && !c.filled[Pos(frame)]) FillValues(c, frame);
    return &c.values[Pos(frame) * stride_];
  }
  // Readers that are const to the detector's results still complete a lazy row.
  const float *Values(const Channel &c, int64_t frame) const {
    return const_cast<OutputAnalysis *>(this)->Values(const_cast<Channel &>(c), frame);
  }
  void FillValues(Channel &c, int64_t frame);
  float Centroid(const Channel &c, int64_t frame, int bin) const;
  bool AppendEvent(Channel &c, double timeUs);
  void BeginCall();
  // Audible tracker pieces.
  void AddToMean(Channel &c, int64_t from, int64_t to, bool add);
  void DropFromMean(Channel &c, int64_t newTrail);
  void FindPeakAndEdges(Channel &c, int64_t frame);
  void PrepareCosineWeights();
  int WriteSyllableRecords(Channel &c, int channel, int64_t first, int frames, float maximum);
  void SyllableStatistics(const Channel &c, int64_t first, int frames, FeatureRecord *header,
                          FeatureRecord *stats) const;
  void SyllableZeroCrossings(Channel &c, int64_t first, int frames);

  bool ok_ = false;
  Worker *worker_;
  DetectorSettings settings_;
  bool batMode_;
  bool runs_;        // whether frames are examined at all with these settings
  bool legacyKernel_;
  bool legacyNext_;
  int nmax_ = 128;
  int base_ = 128;
  int sampleCapacity_ = 0;
  int zcCapacity_ = 0;

  DetectorFft *kit_ = nullptr;
  std::unique_ptr<DetectorFft> kits_[7];
  InputFile *input_ = nullptr;
  FileBase *reader_ = nullptr;
  int inputPosition_ = 0;
  int channelCount_ = 0, sampleRate_ = 0, frameLength_ = 0;
  bool inert_ = true;  // the current recording cannot be analysed (no usable rate)
  int n_ = 0, stride_ = 1, hop_ = 1;
  int minBin_ = 0, maxBin_ = 0;
  int gapFrames_ = 1, minFrames_ = 1, maxFrames_ = 1, lag_ = 2;
  double minDurationUs_ = 0, maxDurationUs_ = 0;
  unsigned activeMask_ = 0;

  Channel channels_[kMaxChannels];
  // The pulse being synthesised.
  int64_t pulseFirst_ = 0, pulseCount_ = 0;
  int64_t synthesisedFrames_ = 0;
  std::vector<float> centroid_;  // per ring position, shared by both channels
  std::vector<float> silence_;  // what the first frame of a pulse overlaps with
  ZeroedArray<float> synthesised_[2];  // the synthesis output of this frame and the last
  std::vector<float> peakMask_;  // 1 for the bins where a frame's peak is sought
  std::vector<float> allPassRe_, allPassIm_;
  std::vector<float> bandRe_, bandIm_;  // high-pass x low-pass of the current band
  std::vector<int32_t> classes_;      // sign class per synthesised sample, after one block
  std::vector<uint8_t> changes_;      // a bit per synthesised sample that changes sign
  std::vector<float> deconvAcc_;
  float echoFilter_[32] = {};

  // Audible tracker: shared by both channels.
  bool featureRing_ = false;
  std::vector<float> mean_, meanPower_;  // per bin, of the current step
  std::vector<float> trackBin_, trackValue_;  // per ring position; bin 0: no track
  std::vector<float> cosine_;  // 6 rows of weights over the band's bins, per recording
  std::vector<float> shape_;   // one frame's spectrum of excess power, over the band
  bool cosineUsable_ = false;  // a band with fmin below fmax
};

template <class ValueAt>
float OutputAnalysis::ClimbPeak(int start, int upLimit, int downLimit, ValueAt valueAt, int *bin) {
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
