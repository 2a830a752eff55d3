#include "analysis/PulseZcSynthesiser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "analysis/DetectorFft.h"
#include "analysis/SpectrogramRing.h"
#include "analysis/VectorLoops.h"
#include "analysis/ZeroCrossingRing.h"

namespace {

constexpr int kLoopBlock = vector_loops::kBlock;  // bins, or samples, a block of the loops holds

// The synthesis input y = x g bin by bin (x and y interleaved), with the band filter
// g = h l, the product of a high-pass and a low-pass, made in the same pass and kept
// in gr, gi for the frames that follow with the same band. The filters come in real
// and imaginary rows, so that only x and y need shuffling; every product and sum is
// the textbook complex product's.
NV_VECTOR_LOOP void FilterWithNewBand(const float *__restrict hr, const float *__restrict hi,
                                      const float *__restrict lr, const float *__restrict li, float *__restrict gr,
                                      float *__restrict gi, const float *__restrict x, float *__restrict y,
                                      int padded) {
  for (int k = 0; k < padded; k += kLoopBlock) {
    for (int j = 0; j < kLoopBlock; ++j) {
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
  for (int k = 0; k < padded; k += kLoopBlock) {
    for (int j = 0; j < kLoopBlock; ++j) {
      const int i = k + j;
      const float xr = x[2 * i], xi = x[2 * i + 1];
      y[2 * i] = xr * gr[i] - xi * gi[i];
      y[2 * i + 1] = xr * gi[i] + xi * gr[i];
    }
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
#if defined(__GNUC__)
// The steps of a block at once, in the compiler's vector types: each lane that steps
// keeps its own bit, and the two halves' bits are then or-ed together.
typedef int32_t ClassBlock __attribute__((vector_size(kLoopBlock * sizeof(int32_t))));
typedef int32_t ClassHalf __attribute__((vector_size(kLoopBlock / 2 * sizeof(int32_t))));

NV_INLINE uint8_t StepBits(const int32_t *__restrict now, const int32_t *__restrict was) {
  static_assert(kLoopBlock == 8, "a block's steps fill one byte");
  const ClassBlock weight = {1, 2, 4, 8, 16, 32, 64, 128};
  ClassBlock a, b;
  std::memcpy(&a, now, sizeof a);
  std::memcpy(&b, was, sizeof b);
  const ClassBlock bits = (a != b) & weight;
  ClassHalf low, high;
  std::memcpy(&low, &bits, sizeof low);
  std::memcpy(&high, reinterpret_cast<const char *>(&bits) + sizeof low, sizeof high);
  const ClassHalf both = low | high;
  return static_cast<uint8_t>(both[0] | both[1] | both[2] | both[3]);
}
#else
NV_INLINE uint8_t StepBits(const int32_t *__restrict now, const int32_t *__restrict was) {
  uint32_t bits = 0;
  for (int j = 0; j < kLoopBlock; ++j) bits |= static_cast<uint32_t>(now[j] != was[j]) << j;
  return static_cast<uint8_t>(bits);
}
#endif

NV_VECTOR_LOOP int MarkSignChanges(const float *__restrict out, const float *__restrict overlap, float threshold,
                                   int before, int32_t *__restrict classes, uint8_t *__restrict changes, int count) {
  classes[kLoopBlock - 1] = before;
  int32_t *__restrict now = classes + kLoopBlock;
  for (int s = 0; s < count; s += kLoopBlock)
    for (int j = 0; j < kLoopBlock; ++j) now[s + j] = SignClass(out[s + j] + overlap[s + j] + threshold);
  const int32_t *__restrict was = now - 1;
  for (int s = 0; s < count; s += kLoopBlock) changes[s / kLoopBlock] = StepBits(now + s, was + s);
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

PulseZcSynthesiser::PulseZcSynthesiser(const DetectorSettings &settings, const SpectrogramRing *ring,
                                       ZeroCrossingRing *events)
    : raw_(settings.IsRawZc()), divRatio_(settings.zcDivRatio), ring_(ring), events_(events) {}

bool PulseZcSynthesiser::Allocate(int maxHalfFrame) {
  const int samples = 16 * maxHalfFrame;
  for (ZeroedArray<float> &out : synthesised_)
    if (!out.Allocate(samples)) return false;
  const size_t bins = static_cast<size_t>(vector_loops::Padded(maxHalfFrame + 1));
  try {
    allPassRe_.assign(bins, 1.0f);
    allPassIm_.assign(bins, 0.0f);
    bandRe_.assign(bins, 0.0f);
    bandIm_.assign(bins, 0.0f);
    changes_.assign(samples / kLoopBlock, 0);
    classes_.assign(samples + kLoopBlock, 0);
    silence_.assign(samples, 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void PulseZcSynthesiser::Configure(const DetectorGeometry &geometry, DetectorFft *kit) {
  g_ = geometry;
  kit_ = kit;
}

void PulseZcSynthesiser::Reset(int channel) { channels_[channel] = ChannelState(); }

float PulseZcSynthesiser::IntervalFrequency(double from, double to, int ratio) {
  return static_cast<float>(ratio * 500000.0 / (to - from));
}

bool PulseZcSynthesiser::IsConsistentFrequencies(const float f[4], int ratio) {
  const float u = (f[1] + f[2]) / 2.0f;
  const float s = (f[0] + f[1]) / 2.0f + (f[2] + f[3]) / 2.0f;
  const float w = std::fabs(s - 2.0f * u) / s;
  return w < u * 6.0f / 1e6f / ratio;
}

bool PulseZcSynthesiser::IsConsistentWindow(const double t[5], int ratio) {
  float f[4];
  for (int i = 0; i < 4; ++i) f[i] = IntervalFrequency(t[i], t[i + 1], ratio);
  return IsConsistentFrequencies(f, ratio);
}

// The runs of consistent windows among one pulse's events, as the events arrive: the
// longest run and where its events lie in the ring, and in raw mode the closed runs
// within the duration limits.
class PulseZcSynthesiser::EventRuns {
public:
  EventRuns(ZeroCrossingRing::Channel &ring, int ratio, bool raw, double minDurationUs, double maxDurationUs)
      : ring_(ring), ratio_(ratio), raw_(raw), minDurationUs_(minDurationUs), maxDurationUs_(maxDurationUs) {}

  // One event at `time`, and the consistency test over the last five.
  NV_INLINE void Add(double time) {
    if (!ring_.Append(time)) return;
    // Each window shares three of its four intervals with the one before.
    if (events_ > 0) {
      for (int i = 0; i < 3; ++i) frequencies_[i] = frequencies_[i + 1];
      frequencies_[3] = IntervalFrequency(lastTime_, time, ratio_);
    }
    lastTime_ = time;
    if (++events_ < 5) return;
    // The window is the last five events: ring positions from five back (no
    // division on this path: it runs for every event).
    const int newest = ring_.Back(ring_.WriteIndex(), 1);
    const int oldest = ring_.Back(newest, 4);
    const int fourth = ring_.Back(newest, 1);
    const double t0 = ring_.At(oldest), t3 = ring_.At(fourth);
    if (IsConsistentFrequencies(frequencies_, ratio_)) {
      if (!open_) {
        open_ = true;
        runStart_ = t0;
        runStartPos_ = oldest;
      }
      const float length = static_cast<float>(t3 - runStart_);
      if (length > longest_) {
        longest_ = length;
        longestStart_ = runStartPos_;
        longestEnd_ = newest;
      }
    } else {
      if (raw_ && open_) {
        const double length = t3 - runStart_;
        if (length >= minDurationUs_ && length <= maxDurationUs_) ++closedRuns_;
      }
      open_ = false;
    }
  }

  float Longest() const { return longest_; }
  int ClosedRuns() const { return closedRuns_; }
  // Enhanced mode: the events from `entry` on become the longest run when its duration
  // is allowed, and none otherwise.
  void KeepLongest(int entry) {
    if (longest_ > 0 && longest_ >= minDurationUs_ && longest_ <= maxDurationUs_)
      ring_.KeepOnly(entry, longestStart_, longestEnd_);
    else
      ring_.Rewind(entry);
  }

private:
  ZeroCrossingRing::Channel &ring_;
  const int ratio_;
  const bool raw_;
  const double minDurationUs_, maxDurationUs_;
  int events_ = 0;
  float frequencies_[4] = {};  // of the last four intervals between events
  double lastTime_ = 0;
  bool open_ = false;
  double runStart_ = 0;
  int runStartPos_ = 0;
  float longest_ = 0.0f;
  int longestStart_ = 0, longestEnd_ = 0;
  int closedRuns_ = 0;
};

void PulseZcSynthesiser::FrameBand(int64_t m, int64_t first, int64_t stop, const float *centroids, int *highPass,
                                   int *lowPass) const {
  const int minBin = g_.minBin, maxBin = g_.maxBin;
  int hp, lp;
  if (raw_) {
    hp = minBin;
    lp = maxBin;
  } else {
    int lo = minBin, hi = maxBin;
    for (int64_t q = std::max(first, m - 2); q <= std::min(stop - 1, m + 2); ++q) {
      const float cc = centroids[SpectrogramRing::Pos(q)];
      if (cc > lo) lo = static_cast<int>(std::floor(cc + 1.0f));
      if (cc < hi && cc > 0) hi = static_cast<int>(std::floor(cc));
    }
    hp = std::max(hi - 1, minBin);
    lp = lo + 1;
  }
  *highPass = std::min(std::max(hp, 0), maxBin - 1);
  *lowPass = lp;
}

NV_INLINE void PulseZcSynthesiser::FilterFrame(const float *spectrum, int hp, int lp, Band *band, float *in) {
  // The band filter, high-pass times low-pass, is kept while the band stays (the
  // whole pulse in raw mode, runs of frames in enhanced mode).
  const bool lowPass = lp <= g_.n - 1;
  const int lowEdge = lowPass ? lp : -1;
  if (hp != band->filterHigh || lowEdge != band->filterLow) {
    const DetectorFft::Parts h = kit_->HighPassParts(hp);
    const DetectorFft::Parts l =
        lowPass ? kit_->LowPassParts(lp) : DetectorFft::Parts{allPassRe_.data(), allPassIm_.data()};
    FilterWithNewBand(h.re, h.im, l.re, l.im, bandRe_.data(), bandIm_.data(), spectrum, in, g_.stride);
    band->filterHigh = hp;
    band->filterLow = lowEdge;
  } else {
    FilterWithBand(bandRe_.data(), bandIm_.data(), spectrum, in, g_.stride);
  }
}

NV_INLINE void PulseZcSynthesiser::CountEvents(ChannelState &c, int outHalf, double frameStart, double usPerSample,
                                               EventRuns *runs) {
  // Every ratio-th sign change is an event: the changes are taken 64 samples at a
  // time, and within a word the change that completes the count is found from its
  // bits rather than sample by sample.
  const uint8_t *changes = changes_.data();
  const int ratio = divRatio_;
  const int blocks = outHalf / kLoopBlock;
  for (int word = 0; word * 64 < outHalf; ++word) {
    uint64_t bits = ChangeWord(changes, word, blocks);
    int pending = PopCount(bits);
    while (pending > 0) {
      const int need = ratio > 0 ? ratio - c.crossings : 1;
      if (pending < need) {
        c.crossings += pending;
        break;
      }
      for (int i = 1; i < need; ++i) bits &= bits - 1;
      const int s = word * 64 + __builtin_ctzll(bits);
      bits &= bits - 1;
      pending -= need;
      c.crossings = 0;
      runs->Add(frameStart + s * usPerSample);
    }
  }
}

PulseZcSynthesiser::Result PulseZcSynthesiser::Synthesise(int channel, int64_t first, int64_t count,
                                                          const float *centroids) {
  Result result;
  ChannelState &c = channels_[channel];
  ZeroCrossingRing::Channel &ring = events_->Of(channel);
  const SpectrogramRing::ChannelRows &rows = ring_->Rows(channel);
  const int up = kit_->GetUpSampling();
  FftwTransform *synth = kit_->Synthesis();
  // Every kit that synthesises has up x hop = 256: whole blocks of samples.
  const int outHalf = up * g_.hop;
  const int n = g_.n;
  if (g_.minBin >= g_.maxBin || up == 0 || !synth || count <= 0 || outHalf % kLoopBlock != 0) return result;

  synthesisedFrames_ += count;
  const int padded = up * n;
  // Each frame's second half is added to the next frame's first: the transform writes
  // the two frames' outputs in turn into two arrays, so the previous one is still
  // there to be added. The first frame of a pulse adds silence.
  const float *overlap = silence_.data();
  int turn = 0;
  const bool direct =
      synth->IsAlignedLikeOutput(synthesised_[0].data()) && synth->IsAlignedLikeOutput(synthesised_[1].data());
  const int entry = ring.WriteIndex();
  EventRuns runs(ring, divRatio_, raw_, g_.minDurationUs, g_.maxDurationUs);
  const double usPerHop = 1e6 * g_.hop / g_.sampleRate;
  const double usPerSample = 1e6 / (static_cast<double>(g_.sampleRate) * up);
  const int64_t stop = first + count;
  const float *background = rows.Background();
  Band band;

  for (int64_t m = first; m < stop; ++m) {
    int hp, lp;
    FrameBand(m, first, stop, centroids, &hp, &lp);
    const int bandEnd = lp <= n - 1 ? lp : n - 1;
    if (hp != band.from || bandEnd != band.to) {
      double energy = 0;
      for (int k = hp; k < bandEnd; ++k) energy += background[k];
      band.threshold = static_cast<float>(4.0 * std::sqrt(energy));
      band.from = hp;
      band.to = bandEnd;
    }

    float *in = reinterpret_cast<float *>(synth->Complex());
    FilterFrame(reinterpret_cast<const float *>(rows.Spectrum(m)), hp, lp, &band, in);
    // The inverse transform overwrites its input, so the padding is zeroed every time.
    std::memset(in + 2 * (n + 1), 0, sizeof(fftwf_complex) * (padded - n));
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
    const int before = (c.sign > 0.0f) - (c.sign < 0.0f);
    c.sign = static_cast<float>(
        MarkSignChanges(out, overlap, band.threshold, before, classes_.data(), changes_.data(), outHalf));
    CountEvents(c, outHalf, (m - 1) * usPerHop, usPerSample, &runs);
    overlap = out + outHalf;
    turn ^= 1;
  }

  if (!raw_) runs.KeepLongest(entry);
  result.longestUs = runs.Longest();
  result.closedRuns = runs.ClosedRuns();
  return result;
}
