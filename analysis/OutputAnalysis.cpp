#include "analysis/OutputAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "storage/FileBase.h"

namespace {

// Rate classes: three bat kits, then four audible kits.
constexpr int kBatClasses = 3;
// Audible rates: up to 12, 24 and 48 kHz, and above.
constexpr int kAudibleClasses = 4;

// Bat kits use fixed durations for their frame counts; the settings' durations only
// judge the synthesised pulses.
constexpr int kBatGapMs = 50, kBatMinMs = 2, kBatMaxMs = 500;
constexpr int kBatDeconvSize = 32;

int RoundMs(double x) { return static_cast<int>(std::floor(x + 0.5)); }

int FramesOf(int ms, int rate, int hop) {
  const int frames = static_cast<int>(std::floor(ms * static_cast<double>(rate) / 1000.0 / hop));
  return frames < 1 ? 1 : frames;
}

// The per-bin loops run in whole blocks of a fixed size over padded rows, which lets
// the compiler turn each block into vector instructions.
constexpr int kBlock = DetectorFft::kBinBlock;

int Padded(int bins) { return (bins + kBlock - 1) / kBlock * kBlock; }

// The loops over bins and samples below are built twice, for the baseline processor
// and for AVX2, and the loader picks one. AVX2 without FMA does the same operations in
// the same order on wider registers, so both give the same bits (NV_NO_CLONES builds
// the baseline alone, to compare).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(NV_NO_CLONES)
#define NV_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define NV_VECTOR_LOOP
#endif
// Helpers of those loops, built into each of their versions.
#if defined(__GNUC__)
#define NV_INLINE inline __attribute__((always_inline))
#else
#define NV_INLINE inline
#endif

// Rows never overlap; saying so lets the blocks be vectorised without run-time checks.
// Blocks of two: a block of 16-bit samples then fills a whole wide register.
NV_VECTOR_LOOP void WindowInto(const int16_t *__restrict src, const float *__restrict window, float *__restrict out,
                               int size) {
  for (int i = 0; i < size; i += 2 * kBlock)
    for (int j = 0; j < 2 * kBlock; ++j) out[i + j] = src[i + j] * window[i + j];
}

// A frame's peak: the largest value where the mask is 1 (values are never negative,
// so masking with 0 keeps the maximum) and the first bin that holds it. Each lane of a
// block keeps its own maximum and the block where it first reached it.
struct Peak {
  float value;
  int bin;  // -1 when every value is 0
};

struct PeakLanes {
  float value[kBlock] = {};
  int32_t at[kBlock] = {};
  // Plain arithmetic rather than a condition: a conditional update of the lanes
  // would become masked stores, which are slow on some processors.
  NV_INLINE void Take(int k, int j, float v) {
    const float old = value[j];
    const int32_t above = -static_cast<int32_t>(old < v);
    value[j] = std::max(old, v);
    at[j] = (at[j] & ~above) | (k & above);
  }
  // Pairwise, so that the reductions stay vector work (values are never negative,
  // so the order of the maxima does not matter).
  NV_INLINE Peak Result() const {
    static_assert(kBlock == 8, "reductions are written for blocks of eight");
    float m4[4], m2[2];
    for (int j = 0; j < 4; ++j) m4[j] = std::max(value[j], value[j + 4]);
    for (int j = 0; j < 2; ++j) m2[j] = std::max(m4[j], m4[j + 2]);
    const float best = std::max(m2[0], m2[1]);
    if (!(best > 0.0f)) return {best, -1};
    int32_t bin[kBlock], b4[4], b2[2];
    for (int j = 0; j < kBlock; ++j) bin[j] = value[j] == best ? at[j] + j : INT32_MAX;
    for (int j = 0; j < 4; ++j) b4[j] = std::min(bin[j], bin[j + 4]);
    for (int j = 0; j < 2; ++j) b2[j] = std::min(b4[j], b4[j + 2]);
    return {best, std::min(b2[0], b2[1])};
  }
};

#if defined(__GNUC__)
// PeakLanes::Take over a whole block at once, in the compiler's vector types (the same
// comparisons and selections, lane by lane).
typedef float BlockF __attribute__((vector_size(kBlock * sizeof(float))));
typedef int32_t BlockI __attribute__((vector_size(kBlock * sizeof(int32_t))));

NV_INLINE Peak RowPeak(const float *__restrict values, const float *__restrict mask, int padded) {
  BlockF best = {};
  BlockI at = {};
  for (int k = 0; k < padded; k += kBlock) {
    BlockF v, m;
    std::memcpy(&v, values + k, sizeof v);
    std::memcpy(&m, mask + k, sizeof m);
    v = v * m;
    const BlockI above = best < v;
    best = above ? v : best;
    at = (at & ~above) | ((BlockI{} + k) & above);
  }
  PeakLanes lanes;
  std::memcpy(lanes.value, &best, sizeof best);
  std::memcpy(lanes.at, &at, sizeof at);
  return lanes.Result();
}
#else
NV_INLINE Peak RowPeak(const float *__restrict values, const float *__restrict mask, int padded) {
  PeakLanes lanes;
  for (int k = 0; k < padded; k += kBlock)
    for (int j = 0; j < kBlock; ++j) lanes.Take(k, j, values[k + j] * mask[k + j]);
  return lanes.Result();
}
#endif

// Power of this frame (from the transform's padded output), summed with the previous
// frame's, and the sub-window maximum (restarted at the sub-window's first frame).
template <bool kRestart>
inline void SumPowerAt(const float *__restrict transform, float *__restrict prev, float *__restrict summed,
                       float *__restrict runMax, int i, float *sum) {
  const float re = transform[2 * i], im = transform[2 * i + 1];
  const float p = re * re + im * im;
  const float s = p + prev[i];
  prev[i] = p;
  summed[i] = s;
  runMax[i] = kRestart ? s : std::max(runMax[i], s);
  *sum = s;
}

template <bool kRestart>
NV_VECTOR_LOOP void SumPowerRow(const float *__restrict transform, float *__restrict prev, float *__restrict summed,
                                float *__restrict runMax, int padded) {
  float s;
  for (int k = 0; k < padded; k += kBlock)
    for (int j = 0; j < kBlock; ++j) SumPowerAt<kRestart>(transform, prev, summed, runMax, k + j, &s);
}

void SumPower(const float *transform, float *prev, float *summed, float *runMax, bool restart, int padded) {
  if (restart)
    SumPowerRow<true>(transform, prev, summed, runMax, padded);
  else
    SumPowerRow<false>(transform, prev, summed, runMax, padded);
}

// s^3 / (B (B + s)^2) as (s / (B + s))^2 s / B, with 1 / B kept per bin.
inline float NormalizeAt(float s, float background, float inverse) {
  const float r = s / (background + s);
  return r * r * s * inverse;
}

NV_VECTOR_LOOP Peak NormalizeRow(const float *__restrict summed, const float *__restrict background,
                                 const float *__restrict inverse, const float *__restrict mask,
                                 float *__restrict values, int padded) {
  // Two passes over the row, the peak in explicit vectors: in one pass, the compiler
  // judged the vector form not worth it and left the whole row scalar.
  for (int k = 0; k < padded; ++k) values[k] = NormalizeAt(summed[k], background[k], inverse[k]);
  return RowPeak(values, mask, padded);
}

// Both of the above in one pass, once the background is known.
template <bool kRestart>
NV_VECTOR_LOOP Peak SumAndNormalizeRow(const float *__restrict transform, float *__restrict prev,
                                       float *__restrict summed, float *__restrict runMax,
                                       const float *__restrict background, const float *__restrict inverse,
                                       const float *__restrict mask, float *__restrict values, int padded) {
  PeakLanes lanes;
  for (int k = 0; k < padded; k += kBlock) {
    for (int j = 0; j < kBlock; ++j) {
      float s;
      SumPowerAt<kRestart>(transform, prev, summed, runMax, k + j, &s);
      const float v = NormalizeAt(s, background[k + j], inverse[k + j]);
      values[k + j] = v;
      lanes.Take(k, j, v * mask[k + j]);
    }
  }
  return lanes.Result();
}

// The synthesis input y = x g bin by bin (x and y interleaved), with the band filter
// g = h l, the product of a high-pass and a low-pass, made in the same pass and kept
// in gr, gi for the frames that follow with the same band. The filters come in real
// and imaginary rows, so that only x and y need shuffling; every product and sum is
// the textbook complex product's.
NV_VECTOR_LOOP void FilterWithNewBand(const float *__restrict hr, const float *__restrict hi,
                                      const float *__restrict lr, const float *__restrict li, float *__restrict gr,
                                      float *__restrict gi, const float *__restrict x, float *__restrict y,
                                      int padded) {
  for (int k = 0; k < padded; k += kBlock) {
    for (int j = 0; j < kBlock; ++j) {
      const int i = k + j;
      const float re = hr[i] * lr[i] - hi[i] * li[i];
      const float im = hr[i] * li[i] + hi[i] * lr[i];
      gr[i] = re;
      gi[i] = im;
      const float xr = x[2 * i], xi = x[2 * i + 1];
      y[2 * i] = xr * re - xi * im;
      y[2 * i + 1] = xr * im + xi * re;
    }
  }
}

NV_VECTOR_LOOP void FilterWithBand(const float *__restrict gr, const float *__restrict gi, const float *__restrict x,
                                   float *__restrict y, int padded) {
  for (int k = 0; k < padded; k += kBlock) {
    for (int j = 0; j < kBlock; ++j) {
      const int i = k + j;
      const float xr = x[2 * i], xi = x[2 * i + 1];
      y[2 * i] = xr * gr[i] - xi * gi[i];
      y[2 * i + 1] = xr * gi[i] + xi * gr[i];
    }
  }
}

// One frame of the echo removal, bin by bin: the sum over q of taps[q] rows[q][bin],
// added up from 0 in the order of q.
NV_VECTOR_LOOP void FilterAlongTime(const float *const *rows, const float *taps, int count, float *__restrict out,
                                    int padded) {
  for (int k = 0; k < padded; k += kBlock) {
    float sum[kBlock] = {};
    for (int q = 0; q < count; ++q) {
      const float h = taps[q];
      const float *__restrict src = rows[q] + k;
      for (int j = 0; j < kBlock; ++j) sum[j] += h * src[j];
    }
    for (int j = 0; j < kBlock; ++j) out[k + j] = sum[j];
  }
}

// The sign class (+1, 0, -1) from the bits, so that whole blocks become integer
// vector work: 0 for either zero, else 1 or -1 by the sign bit.
inline int32_t SignClass(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  const int32_t sign = bits >> 31;
  const int32_t nonzero = (bits & 0x7fffffff) != 0;
  return (nonzero ^ sign) - sign;
}

// Marks the synthesised samples whose sign class differs from the previous sample's
// (the class before the first sample is `before`): one bit per sample, a byte per
// block of eight. Returns the class of the last sample. The classes go through memory
// in a pass of their own: read back shifted by one right after being stored, they
// would stall on every block waiting for the stores.
NV_VECTOR_LOOP int MarkSignChanges(const float *__restrict out, const float *__restrict overlap, float threshold,
                                   int before, int32_t *__restrict classes, uint8_t *__restrict changes, int count) {
  classes[kBlock - 1] = before;
  int32_t *__restrict now = classes + kBlock;
  for (int s = 0; s < count; s += kBlock)
    for (int j = 0; j < kBlock; ++j) now[s + j] = SignClass(out[s + j] + overlap[s + j] + threshold);
  const int32_t *__restrict was = now - 1;
  for (int s = 0; s < count; s += kBlock) {
    uint32_t bits = 0;
    for (int j = 0; j < kBlock; ++j) bits |= static_cast<uint32_t>(now[s + j] != was[s + j]) << j;
    changes[s / kBlock] = static_cast<uint8_t>(bits);
  }
  return now[count - 1];
}

// Set bits of a word, without a library call on processors that lack the instruction.
inline int PopCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// 64 samples' change bits from their eight bytes (fewer at the end of a frame).
uint64_t ChangeWord(const uint8_t *changes, int word, int blocks) {
  uint64_t bits = 0;
  for (int i = 0; i < 8 && word * 8 + i < blocks; ++i) bits |= static_cast<uint64_t>(changes[word * 8 + i]) << (8 * i);
  return bits;
}

}  // namespace

OutputAnalysis::OutputAnalysis(Worker *worker, const DetectorSettings &settings)
    : worker_(worker), settings_(settings) {
  batMode_ = settings.IsBatMode();
  // The noise rule compares the valid-pulse count (syllables in the audible modes) with
  // "/analysis/mincalls": without the detector every segment would be noise.
  runs_ = settings.noiseOutput != 0 || (batMode_ && settings.zcEnable != 0) || settings.classifierConfigured ||
          settings.clusterMode != 0;
  legacyKernel_ = settings.classifierLoaded && settings.classifierVersion < 10;
  legacyNext_ = settings.classifierVersion >= 1 && settings.classifierVersion <= 11;
  switch (settings.clusterWindowMode) {
    case 0: base_ = 64; break;
    case 1: base_ = 128; break;
    case 2: base_ = 256; break;
    case 3: base_ = 512; break;
    default: base_ = 128; break;
  }
  nmax_ = 128;
  // Audible kits are up to 4 x base long: a detector that runs in an audible mode (for
  // the noise rule too, not only clustering) needs rings that hold their frames.
  if (!batMode_ && runs_) nmax_ = std::max(128, 4 * base_);
  // Samples wait here only until they are framed; the buffer is kept linear so that
  // every frame is one contiguous run (see ProcessBlock).
  sampleCapacity_ = 32 * nmax_ + 4096;
  zcCapacity_ = kRingFrames * nmax_ / 4;
  const size_t bins = static_cast<size_t>(Padded(nmax_ + 1));
  const size_t cells = bins * kRingFrames;
  // Zeroed here so that nothing read before a segment's first frame can depend on
  // what this worker processed earlier.
  bool allocated = true;
  for (Channel &c : channels_) {
    allocated = allocated && c.samples.Allocate(sampleCapacity_) && c.spectrum.Allocate(cells) &&
                c.values.Allocate(cells) && c.summed.Allocate(cells) && c.peakValue.Allocate(kRingFrames) &&
                c.peakBin.Allocate(kRingFrames) && c.lowBand.Allocate(kRingFrames) && c.zc.Allocate(zcCapacity_) &&
                c.filled.Allocate(kRingFrames);
    if (!batMode_)
      allocated = allocated && c.silent.Allocate(kRingFrames) && c.upper.Allocate(kRingFrames) &&
                  c.lower.Allocate(kRingFrames);
  }
  featureRing_ = !batMode_ && settings.clusterMode != 0;
  if (featureRing_)
    for (Channel &c : channels_) allocated = allocated && c.features.Allocate(kRingFrames);
  for (ZeroedArray<float> &out : synthesised_) allocated = allocated && out.Allocate(16 * nmax_);
  if (!allocated) return;
  try {
    for (Channel &c : channels_) {
      c.runMax.assign(bins, 0.0f);
      c.minima.assign(bins, 0.0f);
      c.background.assign(bins, 0.0f);
      c.backgroundUsed.assign(bins, 1.0f);
      c.backgroundInverse.assign(bins, 1.0f);
      c.lazyBackground.assign(bins, 1.0f);
      c.lazyInverse.assign(bins, 1.0f);
      c.prevPower.assign(bins, 0.0f);
    }
    peakMask_.assign(bins, 0.0f);
    allPassRe_.assign(bins, 1.0f);
    allPassIm_.assign(bins, 0.0f);
    bandRe_.assign(bins, 0.0f);
    bandIm_.assign(bins, 0.0f);
    changes_.assign(16 * nmax_ / kBlock, 0);
    classes_.assign(16 * nmax_ + kBlock, 0);
    centroid_.assign(kRingFrames, 0.0f);
    silence_.assign(16 * nmax_, 0.0f);
    deconvAcc_.assign(bins, 0.0f);
    if (!batMode_) {
      for (Channel &c : channels_) c.dbSum.assign(bins, 0.0);
      mean_.assign(bins, 0.0f);
      meanPower_.assign(bins, 0.0f);
      trackBin_.assign(kRingFrames, 0.0f);
      trackValue_.assign(kRingFrames, 0.0f);
      cosine_.assign(6 * bins, 0.0f);
      shape_.assign(bins, 0.0f);
    }
  } catch (const std::bad_alloc &) {
    return;
  }
  // Every transform an input can need is planned now, before the first input and on the
  // thread that builds the workers: a shortage then fails the detector here, where it
  // is reported, rather than inside FFTW's planner on a worker, which ends the process.
  if (runs_) {
    const int first = batMode_ ? 0 : kBatClasses;
    const int last = batMode_ ? kBatClasses : kBatClasses + kAudibleClasses;
    for (int rateClass = first; rateClass < last; ++rateClass) {
      if (!GetDetectorFft(rateClass)) return;
    }
  }
  ok_ = true;
}

OutputAnalysis::~OutputAnalysis() = default;

DetectorFft *OutputAnalysis::GetDetectorFft(int rateClass) {
  if (!kits_[rateClass]) {
    int n, gap, minMs, maxMs, up = 0, deconv = 0;
    if (rateClass < kBatClasses) {
      static const int kN[kBatClasses] = {32, 64, 128};
      static const int kUp[kBatClasses] = {8, 4, 2};
      n = kN[rateClass];
      up = kUp[rateClass];
      gap = kBatGapMs;
      minMs = kBatMinMs;
      maxMs = kBatMaxMs;
      deconv = kBatDeconvSize;
    } else {
      static const int kTimesBaseHalf[kAudibleClasses] = {1, 2, 4, 8};  // n = base/2, base, 2 base, 4 base
      n = base_ * kTimesBaseHalf[rateClass - kBatClasses] / 2;
      gap = RoundMs(settings_.maxGap * 1000.0);
      minMs = RoundMs(settings_.minDuration);
      maxMs = RoundMs(settings_.maxDuration);
    }
    std::unique_ptr<DetectorFft> kit;
    try {
      kit.reset(new DetectorFft(n, gap, minMs, maxMs, up, deconv, legacyKernel_));
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    if (!kit->IsOk()) return nullptr;
    kits_[rateClass] = std::move(kit);
  }
  return kits_[rateClass].get();
}

void OutputAnalysis::BeginFile(InputFile *input, FileBase *reader) {
  EndAll();
  input_ = input;
  reader_ = reader;
  inputPosition_ = 0;
  Begin(reader->GetSampleRate(), reader->GetChannels(), reader->GetFrameLength());
}

void OutputAnalysis::BeginStream(int sampleRate, int channels, int frameLength) {
  EndAll();
  input_ = nullptr;
  reader_ = nullptr;
  inputPosition_ = 0;
  Begin(sampleRate, channels, frameLength);
}

void OutputAnalysis::Begin(int sampleRate, int channels, int frameLength) {
  channelCount_ = channels;
  sampleRate_ = sampleRate;
  frameLength_ = frameLength;
  activeMask_ = 0;
  kit_ = nullptr;
  inert_ = true;
  if (!ok_) return;

  int rateClass;
  if (batMode_)
    rateClass = sampleRate <= 192000 ? 0 : sampleRate <= 384000 ? 1 : 2;
  else
    rateClass = kBatClasses + (sampleRate <= 12000 ? 0 : sampleRate <= 24000 ? 1 : sampleRate <= 48000 ? 2 : 3);
  kit_ = GetDetectorFft(rateClass);
  if (!kit_) {
    ok_ = false;
    return;
  }
  n_ = kit_->GetN();
  stride_ = kit_->GetPaddedBins();
  const int64_t rate = sampleRate;
  static const int kHopDivisor[4] = {0, 24000, 48000, 96000};
  hop_ = n_;
  if (!batMode_ && rateClass > kBatClasses)
    hop_ = static_cast<int>(n_ * rate / kHopDivisor[rateClass - kBatClasses]);

  // A recording the detector cannot frame is passed over rather than aborting the
  // batch: readers never deliver such numbers for audio they accept.
  if (sampleRate < 1 || hop_ < 1 || channels < 1 || channels > kMaxChannels || frameLength < 1 ||
      n_ > nmax_ || std::max(2 * n_, hop_) + frameLength > sampleCapacity_ / 2)
    return;

  // Clamped before the conversion: a band far above a slow recording's rate is out of int range.
  auto bin = [&](double hz) {
    return static_cast<int>(std::min(std::max(std::floor(2.0 * n_ * hz / sampleRate + 0.5), 0.0), double(n_)));
  };
  maxBin_ = std::min(std::max(bin(settings_.maxFrequency), 0), n_);
  minBin_ = std::min(std::max(bin(settings_.minFrequency), 0), n_);
  std::fill(peakMask_.begin(), peakMask_.end(), 0.0f);
  for (int k = minBin_; k <= maxBin_; ++k) peakMask_[k] = 1.0f;

  gapFrames_ = FramesOf(kit_->GetGapMs(), sampleRate, hop_);
  minFrames_ = FramesOf(kit_->GetMinMs(), sampleRate, hop_);
  maxFrames_ = FramesOf(kit_->GetMaxMs(), sampleRate, hop_);
  // The lag keeps a pulse of the maximum duration whole; it must also leave the ring
  // room for the frames one reader frame adds, or the detector would never run.
  const int64_t lag = 2 * (static_cast<int64_t>(gapFrames_) + maxFrames_);
  lag_ = static_cast<int>(std::min<int64_t>(lag, kRingFrames - 64));
  minDurationUs_ = settings_.minDuration * 1000.0;
  maxDurationUs_ = settings_.maxDuration * 1000.0;
  if (!batMode_) PrepareCosineWeights();
  inert_ = false;
}

void OutputAnalysis::ResetChannel(int channel) {
  Channel &c = channels_[channel];
  activeMask_ |= 1u << channel;
  c.sampleWrite = c.sampleRead = 0;
  c.written = c.read = c.scan = 0;
  c.subCount = c.accCount = c.subWindows = 0;
  c.known = false;
  c.knownAt = -1;
  c.lazyFrom = c.lazyTo = 0;
  std::fill(c.prevPower.begin(), c.prevPower.end(), 0.0f);
  std::fill(c.minima.begin(), c.minima.begin() + maxBin_ + 1, 0.0f);
  c.validPulses = 0;
  c.zcWrite = c.zcRead[0] = c.zcRead[1] = c.zcCallStart = 0;
  c.crossings = 0;
  c.sign = 0.0f;
  if (!batMode_) {
    c.trail = c.lead = c.summedFrames = 0;
    std::fill(c.dbSum.begin(), c.dbSum.end(), 0.0);
    c.featureWrite = c.featureRead = 0;
  }
}

void OutputAnalysis::BeginCall() {
  for (Channel &c : channels_) c.zcCallStart = c.zcWrite;
}

void OutputAnalysis::ProcessBlock(const int16_t *samples, unsigned mask, int tag) {
  if (!ok_ || !runs_ || inert_) return;
  BeginCall();
  if (mask != activeMask_) {
    for (int ch = 0; ch < channelCount_; ++ch) {
      const bool on = (mask >> ch) & 1u;
      if (!IsChannelActive(ch) && on)
        ResetChannel(ch);
      else if (IsChannelActive(ch) && !on)
        EndChannel(ch);
    }
  }
  if (activeMask_ == 0) return;
  for (int ch = 0; ch < channelCount_; ++ch) {
    if (!IsChannelActive(ch)) continue;
    Channel &c = channels_[ch];
    if (c.sampleWrite + frameLength_ > sampleCapacity_) {
      // Fewer than a frame's samples wait to be framed: move them to the front.
      const int waiting = c.sampleWrite - c.sampleRead;
      std::memmove(c.samples.data(), c.samples.data() + c.sampleRead, sizeof(int16_t) * waiting);
      c.sampleRead = 0;
      c.sampleWrite = waiting;
    }
    int16_t *dst = c.samples.data() + c.sampleWrite;
    if (channelCount_ == 1)
      std::memcpy(dst, samples, sizeof(int16_t) * frameLength_);
    else
      for (int i = 0; i < frameLength_; ++i) dst[i] = samples[i * channelCount_ + ch];
    c.sampleWrite += frameLength_;
    AnalyzeChannel(ch);
  }
}

void OutputAnalysis::AnalyzeChannel(int channel) {
  AnalyzeFrames(channel);
  Channel &c = channels_[channel];
  if ((!batMode_ || c.known) && c.written - c.read > lag_) DetectNext(channel);
}

void OutputAnalysis::SetPeak(Channel &c, int pos, float value, int bin, const float *values) const {
  int low = 0;
  for (int k = minBin_ / 4 + 1; k < minBin_ / 2; ++k)
    if (values[k] > 8.0f) ++low;
  c.peakValue[pos] = value;
  c.peakBin[pos] = bin < 0 ? minBin_ : bin;
  c.lowBand[pos] = low;
}

float OutputAnalysis::Normalize(float s, float background) {
  const float b = background == 0.0f ? 1.0f : background;
  const float inverse = 1.0f / b;
  const float r = s / (b + s);
  return r * r * s * inverse;
}

void OutputAnalysis::SetBackground(Channel &c, const float *source) {
  for (int k = 0; k < stride_; ++k) {
    const float b = k <= n_ ? source[k] : 0.0f;
    c.background[k] = b;
    c.backgroundUsed[k] = b == 0.0f ? 1.0f : b;
    c.backgroundInverse[k] = 1.0f / c.backgroundUsed[k];
  }
}

void OutputAnalysis::Renormalize(Channel &c, int64_t from, int64_t to) {
  // Each row is normalised into one scratch row that stays in the cache: only its
  // peak and low-band count are kept now.
  float *scratch = deconvAcc_.data();
  const float *b = c.backgroundUsed.data(), *inverse = c.backgroundInverse.data();
  for (int64_t f = from; f < to; ++f) {
    const int pos = Pos(f);
    const Peak peak = NormalizeRow(&c.summed[pos * stride_], b, inverse, peakMask_.data(), scratch, stride_);
    SetPeak(c, pos, peak.value, peak.bin, scratch);
    c.filled[pos] = 0;
  }
  std::copy(c.backgroundUsed.begin(), c.backgroundUsed.end(), c.lazyBackground.begin());
  std::copy(c.backgroundInverse.begin(), c.backgroundInverse.end(), c.lazyInverse.begin());
  c.lazyFrom = from;
  c.lazyTo = to;
}

void OutputAnalysis::FillValues(Channel &c, int64_t frame) {
  const int pos = Pos(frame);
  NormalizeRow(&c.summed[pos * stride_], c.lazyBackground.data(), c.lazyInverse.data(), peakMask_.data(),
               &c.values[pos * stride_], stride_);
  c.filled[pos] = 1;
}

void OutputAnalysis::AnalyzeFrames(int channel) {
  Channel &c = channels_[channel];
  const int size = 2 * n_;
  const int need = std::max(size, hop_);
  const float *window = kit_->GetAnalysisWindow();
  FftwTransform &fft = kit_->Analysis();
  float *in = fft.Real();
  // The transform writes straight into the frame's row of the ring when it can; its
  // own output is padded with zeros to stride_, a row's padding is zeroed here.
  const bool direct = fft.IsAlignedLikeOutput(channels_[channel].spectrum.data());
  const int half = gapFrames_ / 2;

  while (c.sampleWrite - c.sampleRead >= need) {
    // The ring holds the backlog; a frame about to be overwritten is let go unexamined.
    if (c.written - c.read >= kRingFrames) c.read = c.written - kRingFrames + 1;
    // The tracker's running mean reaches back past the read index: the frame about to
    // be overwritten leaves it first.
    if (!batMode_ && c.written - c.trail >= kRingFrames) DropFromMean(c, c.written - kRingFrames + 1);
    if (c.scan < c.read) c.scan = c.read;

    const int pos = Pos(c.written);
    ++c.written;
    WindowInto(&c.samples[c.sampleRead], window, in, size);
    c.sampleRead += hop_;
    std::complex<float> *row = &c.spectrum[pos * stride_];
    if (direct) {
      fft.ExecuteInto(reinterpret_cast<fftwf_complex *>(row));
      std::fill(row + n_ + 1, row + stride_, std::complex<float>());
    } else {
      fft.Execute();
      std::memcpy(static_cast<void *>(row), fft.Complex(), sizeof(fftwf_complex) * stride_);
    }

    const float *transform = reinterpret_cast<const float *>(row);
    float *summed = &c.summed[pos * stride_];
    float *values = &c.values[pos * stride_];
    const bool restart = c.subCount == 0;
    if (batMode_ && c.known) {
      const float *b = c.backgroundUsed.data(), *inverse = c.backgroundInverse.data(), *mask = peakMask_.data();
      float *prev = c.prevPower.data(), *runMax = c.runMax.data();
      const Peak peak =
          restart ? SumAndNormalizeRow<true>(transform, prev, summed, runMax, b, inverse, mask, values, stride_)
                  : SumAndNormalizeRow<false>(transform, prev, summed, runMax, b, inverse, mask, values, stride_);
      SetPeak(c, pos, peak.value, peak.bin, values);
    } else {
      SumPower(transform, c.prevPower.data(), summed, c.runMax.data(), restart, stride_);
    }

    if (batMode_) {
      // Before the background is known a frame's values and peak are left unset:
      // nothing reads them until the first refresh (or the end of a short segment)
      // renormalises every frame the ring holds.

      // Background: per bin, the minimum over sub-windows of half a gap of each
      // sub-window's maximum, refreshed once that span covers gap + maximum duration.
      if (++c.subCount >= half) {
        c.subCount = 0;
        ++c.subWindows;
        for (int k = 0; k <= n_; ++k)
          if (c.accCount == 0 || c.runMax[k] < c.minima[k]) c.minima[k] = c.runMax[k];
        c.accCount += half;
        if (c.accCount >= maxFrames_ + gapFrames_) {
          SetBackground(c, c.minima.data());
          c.accCount = 0;
          if (!c.known) {
            // Every frame written so far, so that no segment starts with raw power
            // standing in for normalised values.
            c.known = true;
            c.knownAt = c.written;
            Renormalize(c, c.read, c.written);
          }
        }
      }
    } else {
      bool silent = true;
      for (int k = 0; k <= maxBin_; ++k) {
        const float p = summed[k];
        if (p > 0.0f) silent = false;
        values[k] = p > 0.0f ? 10.0f * std::log10(p) : 0.0f;
      }
      for (int k = maxBin_ + 1; k < stride_; ++k) values[k] = 0.0f;
      // The syllable tracker leaves marked frames out of its running mean.
      const bool mark = silent || maxBin_ < 2;
      if (mark) values[0] = -1.0f;
      c.silent[pos] = mark;
      c.upper[pos] = c.lower[pos] = 0;
      c.peakValue[pos] = 0.0f;
      c.peakBin[pos] = 0;
      c.lowBand[pos] = 0;
    }
  }
}

void OutputAnalysis::EndChannel(int channel) {
  if (channel < 0 || channel >= kMaxChannels || !IsChannelActive(channel)) return;
  Channel &c = channels_[channel];
  c.zcCallStart = c.zcWrite;
  if (batMode_ && !c.known && c.written > c.read) {
    // A segment shorter than the first refresh: the same minimum of sub-window maxima
    // over the frames it has (the open sub-window alone when none has closed), so that
    // it is judged against the background a longer segment would have had.
    SetBackground(c, c.subWindows > 0 ? c.minima.data() : c.runMax.data());
    c.known = true;
    c.knownAt = c.written;
    Renormalize(c, c.read, c.written);
  }
  while (DetectNext(channel)) {
  }
  activeMask_ &= ~(1u << channel);
}

void OutputAnalysis::EndAll() {
  for (int ch = 0; ch < kMaxChannels; ++ch) EndChannel(ch);
}

// ---------------------------------------------------------------------------
// Published outputs and frame access

bool OutputAnalysis::PopZeroCrossing(int channel, ZcReader reader, double *timeUs) {
  Channel &c = channels_[channel];
  int &r = c.zcRead[reader];
  if (r == c.zcWrite) return false;
  const double t = c.zc[r];
  if (++r == zcCapacity_) r = 0;
  if (t < 0) return false;
  *timeUs = t;
  return true;
}

bool OutputAnalysis::PopFeatureRecord(int channel, FeatureRecord *record) {
  if (!featureRing_ || channel < 0 || channel >= kMaxChannels) return false;
  Channel &c = channels_[channel];
  if (c.featureRead == c.featureWrite) return false;
  *record = c.features[c.featureRead];
  if (++c.featureRead == kRingFrames) c.featureRead = 0;
  return true;
}

int OutputAnalysis::GetFeatureRecordCount(int channel) const {
  if (!featureRing_ || channel < 0 || channel >= kMaxChannels) return 0;
  const Channel &c = channels_[channel];
  return (c.featureWrite - c.featureRead + kRingFrames) % kRingFrames;
}

int OutputAnalysis::GetZeroCrossingBacklog(int channel, ZcReader reader) const {
  const Channel &c = channels_[channel];
  return (c.zcWrite - c.zcRead[reader] + zcCapacity_) % zcCapacity_;
}

const float *OutputAnalysis::GetFrameValues(int channel, int64_t frame) const {
  const Channel &c = channels_[channel];
  return HoldsFrame(c, frame) ? Values(c, frame) : nullptr;
}

const float *OutputAnalysis::GetFrameSummedPower(int channel, int64_t frame) const {
  const Channel &c = channels_[channel];
  return HoldsFrame(c, frame) ? &c.summed[Pos(frame) * stride_] : nullptr;
}

const std::complex<float> *OutputAnalysis::GetFrameSpectrum(int channel, int64_t frame) const {
  const Channel &c = channels_[channel];
  return HoldsFrame(c, frame) ? &c.spectrum[Pos(frame) * stride_] : nullptr;
}

float OutputAnalysis::GetFramePeakValue(int channel, int64_t frame) const {
  const Channel &c = channels_[channel];
  return HoldsFrame(c, frame) ? c.peakValue[Pos(frame)] : 0.0f;
}

int OutputAnalysis::GetFramePeakBin(int channel, int64_t frame) const {
  const Channel &c = channels_[channel];
  return HoldsFrame(c, frame) ? c.peakBin[Pos(frame)] : 0;
}

int OutputAnalysis::GetFrameLowBandCount(int channel, int64_t frame) const {
  const Channel &c = channels_[channel];
  return HoldsFrame(c, frame) ? c.lowBand[Pos(frame)] : 0;
}

// ---------------------------------------------------------------------------
// Bat pulses

bool OutputAnalysis::DetectNext(int channel) {
  Channel &c = channels_[channel];
  if (!batMode_) return ExtractSyllable(channel);
  if (!c.known || c.read == c.written) return false;
  if (settings_.rawZc == 0) {
    pulseFirst_ = c.read;
    pulseCount_ = c.written - c.read;
    MakeZeroCrossings(channel);
    c.read = c.written;
    return false;
  }
  if (c.peakValue[Pos(c.read)] < 1.0f) {
    while (c.read < c.written && c.peakValue[Pos(c.read)] < 1.0f) ++c.read;
    return c.read < c.written;
  }
  // The read index stays put while the search goes on; the search resumes where it
  // stopped, since peak values never change once the background is known.
  int64_t t = std::max(c.scan, c.read);
  while (t < c.written && c.peakValue[Pos(t)] < 2.0f) ++t;
  c.scan = t;
  if (t == c.written) return false;
  return ExtractPulse(channel, t);
}

float OutputAnalysis::Centroid(const Channel &c, int64_t frame, int d) const {
  const float *p = &c.summed[Pos(frame) * stride_];
  const int lo = d == 0 ? d : d - 1;
  const int hi = d >= maxBin_ ? d : d + 1;
  const float den = p[lo] + p[d] + p[hi];
  if (!(den > 0.0f)) return static_cast<float>(d);
  return (lo * p[lo] + d * p[d] + hi * p[hi]) / den;
}

bool OutputAnalysis::ExtractPulse(int channel, int64_t t) {
  Channel &c = channels_[channel];
  const int64_t r = c.read;

  int64_t e = t, b = t;
  float best = -1.0f;
  while (e < c.written && c.peakValue[Pos(e)] >= 1.0f) {
    if (c.peakValue[Pos(e)] > best) {
      best = c.peakValue[Pos(e)];
      b = e;
    }
    ++e;
  }
  if (e - r < minFrames_) {
    c.read = e;
    return true;
  }
  // A pulse's rows were written a whole detection lag ago and have left the caches.
  // Asking for them all at once lets the loads overlap, where the echo removal,
  // tracking and synthesis that follow would each wait for theirs in turn. (Written
  // out here: a function doing nothing but this would count as free of effects, and
  // its calls be dropped.)
  {
    constexpr int kLineFloats = 64 / sizeof(float);
    const int64_t to = std::min(c.written, e + 4);
    for (int64_t f = std::max(r, t - kBatDeconvSize / 2); f < to; ++f) {
      const int pos = Pos(f);
      const float *values = &c.values[pos * stride_], *summed = &c.summed[pos * stride_];
      const float *spectrum = reinterpret_cast<const float *>(&c.spectrum[pos * stride_]);
      for (int k = 0; k < stride_; k += kLineFloats) {
        __builtin_prefetch(values + k);
        __builtin_prefetch(summed + k);
        __builtin_prefetch(spectrum + 2 * k);
        __builtin_prefetch(spectrum + 2 * k + kLineFloats);
      }
    }
  }
  if (kit_->GetDeconvSize() != 0) {
    // The echo profile is taken over the loud stretch that holds the trigger. The read
    // index may still sit on an isolated frame far behind it, and the quiet frames in
    // between would otherwise dominate the profile and give an inverse filter that
    // wipes out the pulse.
    int64_t a = t;
    while (a > r && c.peakValue[Pos(a - 1)] >= 1.0f) --a;
    Deconvolve(channel, a, b, e);
  }

  int d = c.peakBin[Pos(b)];
  float f = TrackPeak(channel, b, &d);
  if (d / 2 > minBin_) {
    int h = d / 2;
    const float g = TrackPeak(channel, b, &h);
    if (g > 0.25f * f && std::abs(h - d / 2) <= 1) {
      d = h;
      f = g;
    }
  }
  centroid_[Pos(b)] = Centroid(c, b, d);

  bool lowBand = false;
  int strong = 0;
  auto accept = [&](int64_t frame, float value, int bin) {
    if (bin < minBin_ / 2 || c.lowBand[Pos(frame)] != 0) lowBand = true;
    if (value > 8.0f) ++strong;
    centroid_[Pos(frame)] = Centroid(c, frame, bin);
  };

  // Forward, remembering the last strict dip of the tracked value.
  int bin = d;
  float before = 0.0f, previous = f;
  bool haveBefore = false;
  int64_t dip = -1;
  int64_t j = b + 1;
  for (; j < c.written; ++j) {
    const float value = TrackPeak(channel, j, &bin);
    if (value < 2.0f) break;
    accept(j, value, bin);
    if (haveBefore && previous < before && previous < value) dip = j;
    before = previous;
    previous = value;
    haveBefore = true;
  }
  int64_t end = j;
  if (dip >= 0 && j - dip < 4) end = dip - 1;

  // Backward, never past the read index: frames before it are already examined.
  int64_t s = r;
  if (b > r) {
    bin = d;
    int64_t k = b - 1;
    for (; k > r; --k) {
      const float value = TrackPeak(channel, k, &bin);
      if (value < 2.0f) break;
      accept(k, value, bin);
    }
    s = k;
  }

  pulseFirst_ = s + 2;
  const int64_t last = end - 1;
  pulseCount_ = std::max<int64_t>(0, last - pulseFirst_ + 1);
  c.read = last + 1;

  const int entry = c.zcWrite;
  const float duration = MakeZeroCrossings(channel);
  const int added = (c.zcWrite - entry + zcCapacity_) % zcCapacity_;
  if (!lowBand && strong > minFrames_ / 2 && duration >= minDurationUs_ &&
      duration <= maxDurationUs_ && added > 5)
    ++c.validPulses;

  while (c.read < c.written && c.peakValue[Pos(c.read)] >= 1.0f) ++c.read;
  return true;
}

float OutputAnalysis::SmoothedPower(int channel, int64_t frame, int bin) const {
  const Channel &c = channels_[channel];
  const float *cur = Values(c, frame);
  // Frames before the read index (or before the segment) count as absent, like the
  // frame after the newest one: the current frame stands in for them.
  const float *p = frame - 1 >= c.read ? Values(c, frame - 1) : cur;
  const float *x = (frame + 1 >= c.written || legacyNext_) ? cur : Values(c, frame + 1);
  const int lo = bin == 0 ? bin : bin - 1;
  const int hi = bin == maxBin_ ? bin : bin + 1;
  const float near = legacyKernel_ ? cur[hi] + p[bin] + x[bin] + x[hi]
                                   : cur[hi] + p[bin] + x[bin] + cur[lo];
  return cur[bin] + 0.7f * near + 0.5f * (x[hi] + p[hi] + p[lo] + x[lo]);
}

float OutputAnalysis::TrackPeak(int channel, int64_t frame, int *bin) const {
  return ClimbPeak(*bin, maxBin_ - 1, 1, [&](int k) { return SmoothedPower(channel, frame, k); }, bin);
}

void OutputAnalysis::Deconvolve(int channel, int64_t a, int64_t b, int64_t e) {
  Channel &c = channels_[channel];
  const int d = kit_->GetDeconvSize();
  const int half = d / 2;
  float *profile = kit_->DeconvForward()->Real();
  std::fill(profile, profile + d, 0.0f);

  // Echo profile: for frames whose peak bin differs from both neighbours' (sweeping
  // frames), the values that follow at the same bin.
  int counted = 0;
  for (int64_t f = a; f < e; ++f) {
    if (f - 1 < a || f + 1 >= c.written) continue;
    const int pb = c.peakBin[Pos(f)];
    if (pb == c.peakBin[Pos(f - 1)] || pb == c.peakBin[Pos(f + 1)]) continue;
    ++counted;
    for (int k = -half; k < half; ++k) {
      const int64_t g = f + k;
      if (g >= c.written) break;
      if (g < a) continue;
      profile[k < 0 ? k + d : k] += Values(c, g)[pb];
    }
  }
  if (counted == 0 || !BuildEchoFilter(*kit_, echoFilter_)) return;

  // Filter every bin along time from the peak frame on. Going backwards lets each
  // frame be replaced in place: it only reads itself and earlier frames.
  float *acc = deconvAcc_.data();
  const float *rows[32];
  for (int64_t m = e - 1; m >= b; --m) {
    int taps = 0;
    for (; taps < half && m - taps >= a; ++taps) rows[taps] = Values(c, m - taps);
    FilterAlongTime(rows, echoFilter_, taps, acc, stride_);
    std::memcpy(Values(c, m), acc, sizeof(float) * n_);
  }
}

bool OutputAnalysis::BuildEchoFilter(DetectorFft &kit, float *taps) {
  const int d = kit.GetDeconvSize();
  const int half = d / 2;
  FftwTransform *forward = kit.DeconvForward();
  FftwTransform *inverse = kit.DeconvInverse();
  float *profile = forward->Real();
  profile[1] -= profile[d - 1];
  std::fill(profile + half, profile + d, 0.0f);
  forward->Execute();

  // A response with a zero (or a non-finite value) has no inverse: the pulse is then
  // tracked without echo removal.
  const fftwf_complex *h = forward->Complex();
  fftwf_complex *inv = inverse->Complex();
  for (int k = 0; k <= half; ++k) {
    const float re = h[k][0], im = h[k][1];
    const float mag = re * re + im * im;
    if (!(mag > 0.0f) || !std::isfinite(mag)) return false;
    inv[k][0] = re / mag;
    inv[k][1] = -im / mag;
  }
  inverse->Execute();
  const float *out = inverse->Real();
  const float first = out[0];
  if (!(first != 0.0f) || !std::isfinite(first)) return false;
  for (int q = 0; q < half; ++q) {
    taps[q] = out[q] / first;
    if (!std::isfinite(taps[q])) return false;
  }
  return true;
}

float OutputAnalysis::IntervalFrequency(double from, double to, int ratio) {
  return static_cast<float>(ratio * 500000.0 / (to - from));
}

bool OutputAnalysis::IsConsistentFrequencies(const float f[4], int ratio) {
  const float u = (f[1] + f[2]) / 2.0f;
  const float s = (f[0] + f[1]) / 2.0f + (f[2] + f[3]) / 2.0f;
  const float w = std::fabs(s - 2.0f * u) / s;
  return w < u * 6.0f / 1e6f / ratio;
}

bool OutputAnalysis::IsConsistentWindow(const double t[5], int ratio) {
  float f[4];
  for (int i = 0; i < 4; ++i) f[i] = IntervalFrequency(t[i], t[i + 1], ratio);
  return IsConsistentFrequencies(f, ratio);
}

bool OutputAnalysis::AppendEvent(Channel &c, double timeUs) {
  // One hop early by design, so frame 0's events fall before the segment start; they
  // are not published, since a negative entry would end the readers' pass.
  if (timeUs < 0) return false;
  // Readers drain the ring once per frame: never overwrite what they have not seen.
  int unread = c.zcWrite - c.zcCallStart;
  if (unread < 0) unread += zcCapacity_;
  if (unread >= zcCapacity_ - 1) return false;
  c.zc[c.zcWrite] = timeUs;
  if (++c.zcWrite == zcCapacity_) c.zcWrite = 0;
  return true;
}

float OutputAnalysis::MakeZeroCrossings(int channel) {
  Channel &c = channels_[channel];
  const int up = kit_->GetUpSampling();
  FftwTransform *synth = kit_->Synthesis();
  // Every kit that synthesises has up x hop = 256: whole blocks of samples.
  const int outHalf = up * hop_;
  if (minBin_ >= maxBin_ || up == 0 || !synth || pulseCount_ <= 0 || outHalf % kBlock != 0) return 0.0f;

  synthesisedFrames_ += pulseCount_;
  const bool raw = settings_.rawZc == 0;
  const int ratio = settings_.zcDivRatio;
  int bandFrom = -1, bandTo = -1, filterHigh = -1, filterLow = -2;
  float threshold = 0.0f;
  const int padded = up * n_;
  // Each frame's second half is added to the next frame's first: the transform writes
  // the two frames' outputs in turn into two arrays, so the previous one is still
  // there to be added. The first frame of a pulse adds silence.
  const float *overlap = silence_.data();
  int turn = 0;
  const bool direct = synth->IsAlignedLikeOutput(synthesised_[0].data()) &&
                      synth->IsAlignedLikeOutput(synthesised_[1].data());
  const int entry = c.zcWrite;
  int events = 0;
  bool open = false;
  double runStart = 0;
  int runStartPos = 0;
  float longest = 0.0f;
  int longestStart = 0, longestEnd = 0;
  const double usPerHop = 1e6 * hop_ / sampleRate_;
  const double usPerSample = 1e6 / (static_cast<double>(sampleRate_) * up);
  const int64_t first = pulseFirst_, stop = pulseFirst_ + pulseCount_;
  float frequencies[4] = {};  // of the last four intervals between events
  double lastTime = 0;

  // One event at `time`, and the consistency test over the last five.
  auto onEvent = [&](double time) {
    if (!AppendEvent(c, time)) return;
    // Each window shares three of its four intervals with the one before.
    if (events > 0) {
      for (int i = 0; i < 3; ++i) frequencies[i] = frequencies[i + 1];
      frequencies[3] = IntervalFrequency(lastTime, time, ratio);
    }
    lastTime = time;
    if (++events < 5) return;
    // The window is the last five events: ring positions from five back (no
    // division on this path: it runs for every event).
    const int newest = c.zcWrite == 0 ? zcCapacity_ - 1 : c.zcWrite - 1;
    const int oldest = newest >= 4 ? newest - 4 : newest - 4 + zcCapacity_;
    const int fourth = newest >= 1 ? newest - 1 : newest - 1 + zcCapacity_;
    const double t0 = c.zc[oldest], t3 = c.zc[fourth];
    if (IsConsistentFrequencies(frequencies, ratio)) {
      if (!open) {
        open = true;
        runStart = t0;
        runStartPos = oldest;
      }
      const float length = static_cast<float>(t3 - runStart);
      if (length > longest) {
        longest = length;
        longestStart = runStartPos;
        longestEnd = newest;
      }
    } else {
      if (raw && open) {
        const double length = t3 - runStart;
        if (length >= minDurationUs_ && length <= maxDurationUs_) ++c.validPulses;
      }
      open = false;
    }
  };

  for (int64_t m = first; m < stop; ++m) {
    int hp, lp;
    if (raw) {
      hp = minBin_;
      lp = maxBin_;
    } else {
      int lo = minBin_, hi = maxBin_;
      for (int64_t q = std::max(first, m - 2); q <= std::min(stop - 1, m + 2); ++q) {
        const float cc = centroid_[Pos(q)];
        if (cc > lo) lo = static_cast<int>(std::floor(cc + 1.0f));
        if (cc < hi && cc > 0) hi = static_cast<int>(std::floor(cc));
      }
      hp = std::max(hi - 1, minBin_);
      lp = lo + 1;
    }
    hp = std::min(std::max(hp, 0), maxBin_ - 1);
    const bool lowPass = lp <= n_ - 1;
    const int bandEnd = lowPass ? lp : n_ - 1;
    if (hp != bandFrom || bandEnd != bandTo) {
      double energy = 0;
      for (int k = hp; k < bandEnd; ++k) energy += c.background[k];
      threshold = static_cast<float>(4.0 * std::sqrt(energy));
      bandFrom = hp;
      bandTo = bandEnd;
    }

    // The band filter, high-pass times low-pass, is kept while the band stays (the
    // whole pulse in raw mode, runs of frames in enhanced mode).
    const int lowEdge = lowPass ? lp : -1;
    float *in = reinterpret_cast<float *>(synth->Complex());
    const float *x = reinterpret_cast<const float *>(&c.spectrum[Pos(m) * stride_]);
    if (hp != filterHigh || lowEdge != filterLow) {
      const DetectorFft::Parts h = kit_->HighPassParts(hp);
      const DetectorFft::Parts l =
          lowPass ? kit_->LowPassParts(lp) : DetectorFft::Parts{allPassRe_.data(), allPassIm_.data()};
      FilterWithNewBand(h.re, h.im, l.re, l.im, bandRe_.data(), bandIm_.data(), x, in, stride_);
      filterHigh = hp;
      filterLow = lowEdge;
    } else {
      FilterWithBand(bandRe_.data(), bandIm_.data(), x, in, stride_);
    }
    // The inverse transform overwrites its input, so the padding is zeroed every time.
    std::memset(in + 2 * (n_ + 1), 0, sizeof(fftwf_complex) * (padded - n_));
    float *out = synthesised_[turn].data();
    if (direct) {
      synth->ExecuteInto(out);
    } else {
      synth->Execute();
      std::memcpy(out, synth->Real(), sizeof(float) * 2 * outHalf);
    }
    // Sign changes: a sample changes sign when its class (+, 0 or -) differs from the
    // state's, and the state then takes its value, so after every sample the state has
    // that sample's class. A change is thus a class step between neighbours, found for
    // the whole frame at once; exact zeros after a zero state (digital silence) are no
    // change.
    uint8_t *changes = changes_.data();
    const int before = (c.sign > 0.0f) - (c.sign < 0.0f);
    c.sign = static_cast<float>(MarkSignChanges(out, overlap, threshold, before, classes_.data(), changes, outHalf));

    // Every ratio-th sign change is an event: the changes are taken 64 samples at a
    // time, and within a word the change that completes the count is found from its
    // bits rather than sample by sample.
    const double frameStart = (m - 1) * usPerHop;
    const int blocks = outHalf / kBlock;
    for (int word = 0; word * 64 < outHalf; ++word) {
      uint64_t bits = ChangeWord(changes, word, blocks);
      int count = PopCount(bits);
      while (count > 0) {
        const int need = ratio > 0 ? ratio - c.crossings : 1;
        if (count < need) {
          c.crossings += count;
          break;
        }
        for (int i = 1; i < need; ++i) bits &= bits - 1;
        const int s = word * 64 + __builtin_ctzll(bits);
        bits &= bits - 1;
        count -= need;
        c.crossings = 0;
        onEvent(frameStart + s * usPerSample);
      }
    }
    overlap = out + outHalf;
    turn ^= 1;
  }

  if (!raw) {
    if (longest > 0 && longest >= minDurationUs_ && longest <= maxDurationUs_) {
      int w = entry;
      for (int i = longestStart; i != longestEnd;) {
        c.zc[w] = c.zc[i];
        if (++w == zcCapacity_) w = 0;
        if (++i == zcCapacity_) i = 0;
      }
      c.zcWrite = w;
    } else {
      c.zcWrite = entry;
    }
  }
  return longest;
}
