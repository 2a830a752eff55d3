#include "analysis/SpectrogramRing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "analysis/DetectorFft.h"
#include "analysis/VectorLoops.h"

namespace {

constexpr int kRowBlock = vector_loops::kBlock;  // bins a block of the row loops holds

// Rows never overlap; saying so lets the blocks be vectorised without run-time checks.
// Blocks of two: a block of 16-bit samples then fills a whole wide register.
NV_VECTOR_LOOP void WindowInto(const int16_t *__restrict src, const float *__restrict window, float *__restrict out,
                               int size) {
  for (int i = 0; i < size; i += 2 * kRowBlock)
    for (int j = 0; j < 2 * kRowBlock; ++j) out[i + j] = src[i + j] * window[i + j];
}

// A frame's peak: the largest value where the mask is 1 (values are never negative,
// so masking with 0 keeps the maximum) and the first bin that holds it. Each lane of a
// block keeps its own maximum and the block where it first reached it.
struct Peak {
  float value;
  int bin;  // -1 when every value is 0
};

struct PeakLanes {
  float value[kRowBlock] = {};
  int32_t at[kRowBlock] = {};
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
    static_assert(kRowBlock == 8, "reductions are written for blocks of eight");
    float m4[4], m2[2];
    for (int j = 0; j < 4; ++j) m4[j] = std::max(value[j], value[j + 4]);
    for (int j = 0; j < 2; ++j) m2[j] = std::max(m4[j], m4[j + 2]);
    const float best = std::max(m2[0], m2[1]);
    if (!(best > 0.0f)) return {best, -1};
    int32_t bin[kRowBlock], b4[4], b2[2];
    for (int j = 0; j < kRowBlock; ++j) bin[j] = value[j] == best ? at[j] + j : INT32_MAX;
    for (int j = 0; j < 4; ++j) b4[j] = std::min(bin[j], bin[j + 4]);
    for (int j = 0; j < 2; ++j) b2[j] = std::min(b4[j], b4[j + 2]);
    return {best, std::min(b2[0], b2[1])};
  }
};

#if defined(__GNUC__)
// PeakLanes over a whole block at once, in the compiler's vector types: the same
// comparisons, selections and reductions, lane by lane. (Vectors go by reference: a
// wide vector passed by value would be passed differently by the baseline build.)
typedef float BlockF __attribute__((vector_size(kRowBlock * sizeof(float))));
typedef int32_t BlockI __attribute__((vector_size(kRowBlock * sizeof(int32_t))));
typedef float HalfF __attribute__((vector_size(kRowBlock / 2 * sizeof(float))));
typedef int32_t HalfI __attribute__((vector_size(kRowBlock / 2 * sizeof(int32_t))));

struct BlockLanes {
  BlockF value = {};
  BlockI at = {};
  NV_INLINE void Take(int k, const BlockF &v) {
    const BlockI above = value < v;
    value = above ? v : value;
    at = (at & ~above) | ((BlockI{} + k) & above);
  }
  NV_INLINE Peak Result() const {
    static_assert(kRowBlock == 8, "reductions are written for blocks of eight");
    HalfF low, high;
    std::memcpy(&low, &value, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char *>(&value) + sizeof low, sizeof high);
    const HalfF m4 = low < high ? high : low;  // std::max(low, high)
    const float m20 = std::max(m4[0], m4[2]), m21 = std::max(m4[1], m4[3]);
    const float best = std::max(m20, m21);
    if (!(best > 0.0f)) return {best, -1};
    const BlockI lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const BlockI bin = value == BlockF{} + best ? at + lane : BlockI{} + INT32_MAX;
    HalfI binLow, binHigh;
    std::memcpy(&binLow, &bin, sizeof binLow);
    std::memcpy(&binHigh, reinterpret_cast<const char *>(&bin) + sizeof binLow, sizeof binHigh);
    const HalfI b4 = binHigh < binLow ? binHigh : binLow;  // std::min(binLow, binHigh)
    return {best, std::min(std::min(b4[0], b4[2]), std::min(b4[1], b4[3]))};
  }
};

NV_INLINE Peak RowPeak(const float *__restrict values, const float *__restrict mask, int padded) {
  BlockLanes lanes;
  for (int k = 0; k < padded; k += kRowBlock) {
    BlockF v, m;
    std::memcpy(&v, values + k, sizeof v);
    std::memcpy(&m, mask + k, sizeof m);
    lanes.Take(k, v * m);
  }
  return lanes.Result();
}
#else
NV_INLINE Peak RowPeak(const float *__restrict values, const float *__restrict mask, int padded) {
  PeakLanes lanes;
  for (int k = 0; k < padded; k += kRowBlock)
    for (int j = 0; j < kRowBlock; ++j) lanes.Take(k, j, values[k + j] * mask[k + j]);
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
  for (int k = 0; k < padded; k += kRowBlock)
    for (int j = 0; j < kRowBlock; ++j) SumPowerAt<kRestart>(transform, prev, summed, runMax, k + j, &s);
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

NV_INLINE void NormalizeInto(const float *__restrict summed, const float *__restrict background,
                             const float *__restrict inverse, float *__restrict values, int padded) {
  for (int k = 0; k < padded; ++k) values[k] = NormalizeAt(summed[k], background[k], inverse[k]);
}

NV_VECTOR_LOOP Peak NormalizeRow(const float *__restrict summed, const float *__restrict background,
                                 const float *__restrict inverse, const float *__restrict mask,
                                 float *__restrict values, int peakEnd, int padded) {
  // Two passes over the row, the peak in explicit vectors: in one pass, the compiler
  // judged the vector form not worth it and left the whole row scalar.
  NormalizeInto(summed, background, inverse, values, padded);
  return RowPeak(values, mask, peakEnd);
}

// A lazy row needs its values alone: its peak was kept when it was renormalised.
NV_VECTOR_LOOP void NormalizeValues(const float *__restrict summed, const float *__restrict background,
                                    const float *__restrict inverse, float *__restrict values, int padded) {
  NormalizeInto(summed, background, inverse, values, padded);
}

#if defined(__GNUC__)
// The power of a block's eight bins from its sixteen interleaved floats, the same
// products and sums as SumPowerAt's. The squares are paired within each half of the
// block, which leaves the bins in the order 0, 1, 4, 5, 2, 3, 6, 7, and one exchange
// of the middle pairs restores it: fewer shuffles than taking the real and
// imaginary parts apart first. (Results go through pointers: a wide vector returned by
// value would be passed differently by the baseline build.)
NV_INLINE void BlockPower(const float *__restrict transform, BlockF *power) {
  BlockF a, b;
  std::memcpy(&a, transform, sizeof a);
  std::memcpy(&b, transform + kRowBlock, sizeof b);
  a = a * a;
  b = b * b;
#if defined(__clang__)
  const BlockF re = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
  const BlockF im = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
  const BlockF p = re + im;
  *power = __builtin_shufflevector(p, p, 0, 1, 4, 5, 2, 3, 6, 7);
#else
  const BlockF re = __builtin_shuffle(a, b, BlockI{0, 2, 8, 10, 4, 6, 12, 14});
  const BlockF im = __builtin_shuffle(a, b, BlockI{1, 3, 9, 11, 5, 7, 13, 15});
  const BlockF p = re + im;
  *power = __builtin_shuffle(p, BlockI{0, 1, 4, 5, 2, 3, 6, 7});
#endif
}

template <bool kRestart>
NV_INLINE void SumAndNormalizeBlock(const float *__restrict transform, float *__restrict prev, float *__restrict summed,
                                    float *__restrict runMax, const float *__restrict background,
                                    const float *__restrict inverse, float *__restrict values, int k, BlockF *value) {
  BlockF p, before, b, inv;
  BlockPower(transform + 2 * k, &p);
  std::memcpy(&before, prev + k, sizeof before);
  const BlockF s = p + before;
  std::memcpy(prev + k, &p, sizeof p);
  std::memcpy(summed + k, &s, sizeof s);
  if (kRestart) {
    std::memcpy(runMax + k, &s, sizeof s);
  } else {
    BlockF m;
    std::memcpy(&m, runMax + k, sizeof m);
    m = m < s ? s : m;  // std::max(m, s), lane by lane
    std::memcpy(runMax + k, &m, sizeof m);
  }
  std::memcpy(&b, background + k, sizeof b);
  std::memcpy(&inv, inverse + k, sizeof inv);
  const BlockF r = s / (b + s);
  const BlockF v = r * r * s * inv;  // NormalizeAt's products, in its order
  std::memcpy(values + k, &v, sizeof v);
  *value = v;
}

#endif

// SumPowerRow and NormalizeRow in one pass, once the background is known; the peak is
// sought in the blocks up to peakEnd only (the mask is 0 beyond, and a masked lane
// never changes the peak).
template <bool kRestart>
NV_VECTOR_LOOP Peak SumAndNormalizeRow(const float *__restrict transform, float *__restrict prev,
                                       float *__restrict summed, float *__restrict runMax,
                                       const float *__restrict background, const float *__restrict inverse,
                                       const float *__restrict mask, float *__restrict values, int peakEnd,
                                       int padded) {
#if defined(__GNUC__)
  BlockLanes lanes;
  int k = 0;
  for (; k < peakEnd; k += kRowBlock) {
    BlockF v, m;
    SumAndNormalizeBlock<kRestart>(transform, prev, summed, runMax, background, inverse, values, k, &v);
    std::memcpy(&m, mask + k, sizeof m);
    lanes.Take(k, v * m);
  }
  for (; k < padded; k += kRowBlock) {
    BlockF v;
    SumAndNormalizeBlock<kRestart>(transform, prev, summed, runMax, background, inverse, values, k, &v);
  }
#else
  PeakLanes lanes;
  for (int k = 0; k < padded; k += kRowBlock) {
    for (int j = 0; j < kRowBlock; ++j) {
      float s;
      SumPowerAt<kRestart>(transform, prev, summed, runMax, k + j, &s);
      const float v = NormalizeAt(s, background[k + j], inverse[k + j]);
      values[k + j] = v;
      if (k < peakEnd) lanes.Take(k, j, v * mask[k + j]);
    }
  }
#endif
  return lanes.Result();
}

// A lazy summed row: the power of the frame's spectrum and of the one before (none
// before a segment's first frame: then `zeros`), with SumPowerAt's products and sums.
NV_VECTOR_LOOP void SumTwoPowers(const float *__restrict now, const float *__restrict before,
                                 const float *__restrict zeros, float *__restrict summed, int padded) {
#if defined(__GNUC__)
  for (int k = 0; k < padded; k += kRowBlock) {
    BlockF p, q;
    BlockPower(now + 2 * k, &p);
    if (before)
      BlockPower(before + 2 * k, &q);
    else
      std::memcpy(&q, zeros + k, sizeof q);
    const BlockF s = p + q;
    std::memcpy(summed + k, &s, sizeof s);
  }
#else
  for (int i = 0; i < padded; ++i) {
    const float p = now[2 * i] * now[2 * i] + now[2 * i + 1] * now[2 * i + 1];
    const float q = before ? before[2 * i] * before[2 * i] + before[2 * i + 1] * before[2 * i + 1] : zeros[i];
    summed[i] = p + q;
  }
#endif
}

}  // namespace

bool SpectrogramRing::Allocate(int maxHalfFrame, int sampleCapacity, bool batMode) {
  batMode_ = batMode;
  sampleCapacity_ = sampleCapacity;
  const size_t bins = static_cast<size_t>(vector_loops::Padded(maxHalfFrame + 1));
  const size_t cells = bins * kFrames;
  for (ChannelRows &c : channels_) {
    if (!c.samples_.Allocate(sampleCapacity) || !c.spectrum_.Allocate(cells + bins) || !c.values_.Allocate(cells) ||
        !c.summed_.Allocate(cells) || !c.peakValue_.Allocate(kFrames) || !c.peakBin_.Allocate(kFrames) ||
        !c.lowBand_.Allocate(kFrames) || !c.lazy_.Allocate(kFrames))
      return false;
    if (!batMode && !c.silent_.Allocate(kFrames)) return false;
  }
  try {
    for (ChannelRows &c : channels_) {
      c.runMax_.assign(bins, 0.0f);
      c.minima_.assign(bins, 0.0f);
      c.background_.assign(bins, 0.0f);
      c.backgroundUsed_.assign(bins, 1.0f);
      c.backgroundInverse_.assign(bins, 1.0f);
      c.versions_.assign(2 * ChannelRows::kVersions * bins, 1.0f);
      c.noPower_.assign(bins, 0.0f);
      c.versionRow_ = static_cast<int>(bins);
      c.prevPower_.assign(bins, 0.0f);
    }
    peakMask_.assign(bins, 0.0f);
    scratch_.assign(bins, 0.0f);
    summedScratch_.assign(bins, 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void SpectrogramRing::Configure(const DetectorGeometry &geometry, DetectorFft *kit) {
  g_ = geometry;
  kit_ = kit;
  need_ = std::max(2 * g_.n, g_.hop);
  std::fill(peakMask_.begin(), peakMask_.end(), 0.0f);
  for (int k = g_.minBin; k <= g_.maxBin; ++k) peakMask_[k] = 1.0f;
  peakEnd_ = vector_loops::Padded(g_.maxBin + 1);
  lowBandFrom_ = g_.minBin / 4 + 1;
  lowBandTo_ = g_.minBin / 2;
  subWindow_ = g_.gapFrames / 2;
  for (ChannelRows &c : channels_) {
    c.stride_ = g_.stride;
    c.direct_ = kit->Analysis().IsAlignedLikeOutput(c.spectrum_.data());
  }
}

void SpectrogramRing::Reset(int channel) {
  ChannelRows &c = channels_[channel];
  c.sampleWrite_ = c.sampleRead_ = 0;
  c.written_ = c.read_ = 0;
  c.writePos_ = c.spectrumWritePos_ = 0;
  c.subCount_ = c.accCount_ = c.subWindows_ = 0;
  c.known_ = false;
  c.knownAt_ = -1;
  c.version_ = -1;
  c.versionsOpened_ = 0;
  std::fill(c.prevPower_.begin(), c.prevPower_.end(), 0.0f);
  std::fill(c.minima_.begin(), c.minima_.begin() + g_.maxBin + 1, 0.0f);
}

void SpectrogramRing::AddSamples(int channel, const int16_t *samples, int channels, int frameLength) {
  ChannelRows &c = channels_[channel];
  if (c.sampleWrite_ + frameLength > sampleCapacity_) {
    // Fewer than a frame's samples wait to be framed: move them to the front.
    const int waiting = c.sampleWrite_ - c.sampleRead_;
    std::memmove(c.samples_.data(), c.samples_.data() + c.sampleRead_, sizeof(int16_t) * waiting);
    c.sampleRead_ = 0;
    c.sampleWrite_ = waiting;
  }
  int16_t *dst = c.samples_.data() + c.sampleWrite_;
  if (channels == 1)
    std::memcpy(dst, samples, sizeof(int16_t) * frameLength);
  else
    for (int i = 0; i < frameLength; ++i) dst[i] = samples[i * channels + channel];
  c.sampleWrite_ += frameLength;
}

float SpectrogramRing::Normalize(float s, float background) {
  const float b = background == 0.0f ? 1.0f : background;
  return NormalizeAt(s, b, 1.0f / b);
}

// The frame's peak value and bin (-1: none, the minimum-frequency bin is kept) and its
// low-band count, from its normalised row; only once the background is known.
void SpectrogramRing::SetPeak(ChannelRows &c, int pos, float value, int bin, const float *values) const {
  int low = 0;
  for (int k = lowBandFrom_; k < lowBandTo_; ++k)
    if (values[k] > kLowBandLevel) ++low;
  c.peakValue_[pos] = value;
  c.peakBin_[pos] = bin < 0 ? g_.minBin : bin;
  c.lowBand_[pos] = low;
}

void SpectrogramRing::SetBackground(ChannelRows &c, const float *source) {
  for (int k = 0; k < g_.stride; ++k) {
    const float b = k <= g_.n ? source[k] : 0.0f;
    c.background_[k] = b;
    c.backgroundUsed_[k] = b == 0.0f ? 1.0f : b;
    c.backgroundInverse_[k] = 1.0f / c.backgroundUsed_[k];
  }
}

void SpectrogramRing::OpenVersion(ChannelRows &c, int64_t from) {
  constexpr int kVersions = ChannelRows::kVersions;
  static_assert(kVersions >= 2, "a version's frames end where the next version's begin");
  const int v = (c.version_ + 1) % kVersions;
  if (c.versionsOpened_ >= kVersions) {
    // Rows still waiting on the version about to be reused are completed first: the
    // frames that can still name it are its own that the ring holds.
    const int64_t end = c.versionFrom_[(v + 1) % kVersions];
    for (int64_t f = std::max(c.versionFrom_[v], c.written_ - kFrames); f < end; ++f)
      if ((c.lazy_[Pos(f)] & ChannelRows::kVersionBits) == v + 1) c.Fill(f);
  }
  std::copy(c.backgroundUsed_.begin(), c.backgroundUsed_.end(), c.versions_.begin() + 2 * v * c.versionRow_);
  std::copy(c.backgroundInverse_.begin(), c.backgroundInverse_.end(),
            c.versions_.begin() + (2 * v + 1) * c.versionRow_);
  c.versionFrom_[v] = from;
  c.version_ = v;
  ++c.versionsOpened_;
}

void SpectrogramRing::Renormalize(ChannelRows &c, int64_t from, int64_t to) {
  // Each row is normalised into one scratch row that stays in the cache: only its
  // peak and low-band count are kept now.
  OpenVersion(c, from);
  float *scratch = scratch_.data();
  const float *b = c.backgroundUsed_.data(), *inverse = c.backgroundInverse_.data();
  // Their summed rows were kept: nothing else could have read them yet.
  const uint8_t lazy = static_cast<uint8_t>(c.version_ + 1);
  for (int64_t f = from; f < to; ++f) {
    const int pos = Pos(f);
    const Peak peak =
        NormalizeRow(&c.summed_[pos * g_.stride], b, inverse, peakMask_.data(), scratch, peakEnd_, g_.stride);
    SetPeak(c, pos, peak.value, peak.bin, scratch);
    c.lazy_[pos] = lazy;
  }
}

void SpectrogramRing::ChannelRows::FillSummed(int64_t frame) {
  const int pos = Pos(frame);
  const float *before = frame > 0 ? reinterpret_cast<const float *>(Spectrum(frame - 1)) : nullptr;
  SumTwoPowers(reinterpret_cast<const float *>(Spectrum(frame)), before, noPower_.data(), &summed_[pos * stride_],
               stride_);
  lazy_[pos] &= kVersionBits;
}

void SpectrogramRing::ChannelRows::Fill(int64_t frame) {
  const int pos = Pos(frame);
  if (lazy_[pos] & kSummedPending) FillSummed(frame);
  const int v = lazy_[pos] - 1;
  if (v < 0) return;
  NormalizeValues(&summed_[pos * stride_], VersionRow(v, 0), VersionRow(v, 1), &values_[pos * stride_], stride_);
  lazy_[pos] = 0;
}

void SpectrogramRing::WriteFrames(int channel) {
  ChannelRows &c = channels_[channel];
  FftwTransform &fft = kit_->Analysis();
  const float *window = kit_->GetAnalysisWindow();
  while (c.sampleWrite_ - c.sampleRead_ >= need_) WriteOne(c, fft, window);
}

int64_t SpectrogramRing::WriteFrame(int channel) {
  return WriteOne(channels_[channel], kit_->Analysis(), kit_->GetAnalysisWindow());
}

NV_INLINE int64_t SpectrogramRing::WriteOne(ChannelRows &c, FftwTransform &fft, const float *window) {
  // The ring holds the backlog; a frame about to be overwritten is let go unexamined.
  if (c.written_ - c.read_ >= kFrames) c.read_ = c.written_ - kFrames + 1;
  const int stride = g_.stride;
  // Positions of the new frame, kept as counters: a division per frame would cost more.
  const int pos = c.writePos_, spectrumPos = c.spectrumWritePos_;
  if (++c.writePos_ == kFrames) c.writePos_ = 0;
  if (++c.spectrumWritePos_ == kFrames + 1) c.spectrumWritePos_ = 0;
  const int64_t frame = c.written_++;

  WindowInto(&c.samples_[c.sampleRead_], window, fft.Real(), 2 * g_.n);
  c.sampleRead_ += g_.hop;
  // The transform writes straight into the frame's row of the ring when it can; its
  // own output is padded with zeros to the stride, a row's padding is zeroed here.
  std::complex<float> *row = &c.spectrum_[spectrumPos * stride];
  if (c.direct_) {
    fft.ExecuteInto(reinterpret_cast<fftwf_complex *>(row));
    std::fill(row + g_.n + 1, row + stride, std::complex<float>());
  } else {
    fft.Execute();
    std::memcpy(static_cast<void *>(row), fft.Complex(), sizeof(fftwf_complex) * stride);
  }

  const float *transform = reinterpret_cast<const float *>(row);
  const bool restart = c.subCount_ == 0;
  if (batMode_ && c.known_) {
    // The values go to the scratch row, for the peak and the low-band count; the
    // frame's row is made when first read.
    const float *b = c.backgroundUsed_.data(), *inverse = c.backgroundInverse_.data(), *mask = peakMask_.data();
    float *prev = c.prevPower_.data(), *runMax = c.runMax_.data(), *values = scratch_.data();
    float *summed = summedScratch_.data();
    const Peak peak =
        restart
            ? SumAndNormalizeRow<true>(transform, prev, summed, runMax, b, inverse, mask, values, peakEnd_, stride)
            : SumAndNormalizeRow<false>(transform, prev, summed, runMax, b, inverse, mask, values, peakEnd_, stride);
    SetPeak(c, pos, peak.value, peak.bin, values);
    c.lazy_[pos] = static_cast<uint8_t>(ChannelRows::kSummedPending | (c.version_ + 1));
  } else {
    SumPower(transform, c.prevPower_.data(), &c.summed_[pos * stride], c.runMax_.data(), restart, stride);
    c.lazy_[pos] = 0;
  }

  if (!batMode_) {
    WriteDecibels(c, pos);
    return frame;
  }
  // Before the background is known a frame's values and peak are left unset: nothing
  // reads them until the first refresh (or the end of a short segment) renormalises
  // every frame the ring holds.
  const int half = subWindow_;
  if (++c.subCount_ >= half) {
    c.subCount_ = 0;
    ++c.subWindows_;
    for (int k = 0; k <= g_.n; ++k)
      if (c.accCount_ == 0 || c.runMax_[k] < c.minima_[k]) c.minima_[k] = c.runMax_[k];
    c.accCount_ += half;
    if (c.accCount_ >= g_.maxFrames + g_.gapFrames) {
      SetBackground(c, c.minima_.data());
      c.accCount_ = 0;
      if (c.known_) {
        OpenVersion(c, c.written_);
      } else {
        // Every frame written so far, so that no segment starts with raw power
        // standing in for normalised values.
        c.known_ = true;
        c.knownAt_ = c.written_;
        Renormalize(c, c.read_, c.written_);
      }
    }
  }
  return frame;
}

void SpectrogramRing::WriteDecibels(ChannelRows &c, int pos) {
  const int stride = g_.stride;
  const float *summed = &c.summed_[pos * stride];
  float *values = &c.values_[pos * stride];
  bool silent = true;
  for (int k = 0; k <= g_.maxBin; ++k) {
    const float p = summed[k];
    if (p > 0.0f) silent = false;
    values[k] = p > 0.0f ? 10.0f * std::log10(p) : 0.0f;
  }
  for (int k = g_.maxBin + 1; k < stride; ++k) values[k] = 0.0f;
  // The syllable tracker leaves marked frames out of its running mean.
  const bool mark = silent || g_.maxBin < 2;
  if (mark) values[0] = -1.0f;
  c.silent_[pos] = mark;
  c.peakValue_[pos] = 0.0f;
  c.peakBin_[pos] = 0;
  c.lowBand_[pos] = 0;
}

void SpectrogramRing::CompleteBackground(int channel) {
  ChannelRows &c = channels_[channel];
  if (!batMode_ || c.known_ || c.written_ <= c.read_) return;
  SetBackground(c, c.subWindows_ > 0 ? c.minima_.data() : c.runMax_.data());
  c.known_ = true;
  c.knownAt_ = c.written_;
  Renormalize(c, c.read_, c.written_);
}
