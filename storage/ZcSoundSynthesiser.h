// Sound made from a zero-crossing recording's crossings, so that the file flows through
// the frame pipeline like a full-spectrum recording when WAV output is on: a windowed
// square wave flipping at every sub-crossing, band-passed around its spectral peak,
// 256 samples a frame over half-overlapping 512-sample windows. Sub-crossings (the
// division ratio's share of each interval) are computed as they are synthesised, so
// memory does not grow with the ratio. FileZC decodes the times; this turns them into
// samples and knows nothing of the file.
//
// The transform pair is planned once per thread (ZcReaderBuffers) and the filter banks
// once per process; a frame allocates nothing.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class FftwTransform;

class ZcSoundSynthesiser {
public:
  static constexpr int kFrame = 256;

  // rate: Hz of the sound made. The spectral peak is looked for between minFrequency
  // and maxFrequency (Hz); a window with no more flips than minFrequency has cycles in
  // one frame adds no sound of its own.
  ZcSoundSynthesiser(int rate, double minFrequency, double maxFrequency);
  ~ZcSoundSynthesiser();
  ZcSoundSynthesiser(const ZcSoundSynthesiser &) = delete;
  ZcSoundSynthesiser &operator=(const ZcSoundSynthesiser &) = delete;

  // Takes the thread's transform pair (made here by the thread's first caller; null:
  // a pair of this synthesiser's own) and makes sure the filter banks are built with
  // it. False when the pair could not be made; the thread's next caller tries again
  // rather than inheriting the failure.
  bool SetUp(std::unique_ptr<FftwTransform> *threadTransform);

  // Starts on count cumulative crossing times (µs, each the end of one interval of
  // divRatio sub-crossings). The times must stay where they are while frames are made.
  void Start(const double *times, size_t count, int divRatio);

  int GetRate() const { return rate_; }
  // Samples the frames will hold: up to the last crossing, rounded up to whole frames,
  // and four frames more.
  int64_t GetSampleCount() const { return samples_; }

  // The next kFrame samples, valid until the next call; nullptr after the frame that
  // rings out the last window.
  const int16_t *NextFrame();

private:
  // Where the synthesis stands among the sub-crossings.
  struct SubCursor {
    int64_t index = 0;     // sub-crossings consumed
    int64_t interval = 0;  // interval of the next one
    int step = 0;          // its place in the interval, 0..ratio-1
    double next = 0;       // its time, µs
    double start = 0;      // the interval's start and step, µs
    double length = 0;
    int64_t due = 0;      // first output sample at or after it
    double previous = 0;  // time of the last consumed one
    float sign = 1.0f;
  };
  void SetNext(SubCursor &c) const;
  void Consume(SubCursor &c) const;
  void SynthesiseWindow();

  int rate_ = 384000;
  double samplesPerMicrosecond_ = 0.384;
  double minFrequency_ = 0;
  double maxFrequency_ = 0;

  const double *times_ = nullptr;
  int divRatio_ = 0;
  int64_t samples_ = 0;
  int64_t subTotal_ = 0;  // intervals * division ratio
  SubCursor sub_;
  // The walk of the last window's second half, which is the next window's first.
  bool carried_ = false;
  SubCursor carryEnd_;
  int carryChanges_ = 0;
  int carryFlips_ = 0;
  int carryAt_[kFrame + 1] = {};
  float carrySign_[kFrame + 1] = {};
  int64_t windowStart_ = 0;  // output sample of the window's first sample
  bool tailDone_ = false;
  float tail_[kFrame] = {};
  bool tailSilent_ = true;  // tail_ holds zeros only
  int16_t out_[kFrame] = {};

  // The transform pair: the thread's, else this synthesiser's own.
  std::unique_ptr<FftwTransform> ownFft_;
  FftwTransform *fft_ = nullptr;
  float *real_ = nullptr;              // 512 samples
  fftwf_complex *spectrum_ = nullptr;  // 257 bins
  // The band last used: the product of a low-pass and a high-pass row,
  // kept with the two row numbers it was made from.
  int bandLow_ = -1, bandHigh_ = -1;
  float bandReal_[257][2] = {};  // (re, re) of each bin
  float bandImag_[257][2] = {};  // (-im, im)
};
