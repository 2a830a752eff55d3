#include "analysis/BatPulseDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/DetectorFft.h"
#include "analysis/PulseZcSynthesiser.h"
#include "analysis/VectorLoops.h"
#include "analysis/ZeroCrossingRing.h"

namespace {

constexpr int kEchoBlock = vector_loops::kBlock;  // bins a block of the echo removal holds

// One frame of the echo removal, bin by bin: the sum over q of taps[q] rows[q][bin],
// added up from 0 in the order of q.
NV_VECTOR_LOOP void FilterAlongTime(const float *const *rows, const float *taps, int count, float *__restrict out,
                                    int padded) {
  for (int k = 0; k < padded; k += kEchoBlock) {
    float sum[kEchoBlock] = {};
    for (int q = 0; q < count; ++q) {
      const float h = taps[q];
      const float *__restrict src = rows[q] + k;
      for (int j = 0; j < kEchoBlock; ++j) sum[j] += h * src[j];
    }
    for (int j = 0; j < kEchoBlock; ++j) out[k + j] = sum[j];
  }
}

}  // namespace

BatPulseDetector::BatPulseDetector(const DetectorSettings &settings, SpectrogramRing *ring,
                                   const ZeroCrossingRing *events, PulseZcSynthesiser *synthesiser)
    : raw_(settings.IsRawZc()),
      legacyKernel_(settings.HasLegacyKernel()),
      legacyNext_(settings.IgnoresNextFrame()),
      ring_(ring),
      events_(events),
      synthesiser_(synthesiser) {}

bool BatPulseDetector::Allocate(int maxHalfFrame) {
  try {
    centroid_.assign(SpectrogramRing::kFrames, 0.0f);
    deconvAcc_.assign(static_cast<size_t>(vector_loops::Padded(maxHalfFrame + 1)), 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void BatPulseDetector::Configure(const DetectorGeometry &geometry, DetectorFft *kit) {
  g_ = geometry;
  kit_ = kit;
}

void BatPulseDetector::Reset(int channel) { channels_[channel] = ChannelState(); }

bool BatPulseDetector::DetectNext(int channel) {
  SpectrogramRing::ChannelRows &c = ring_->Rows(channel);
  ChannelState &state = channels_[channel];
  if (!c.Known() || c.Read() == c.Written()) return false;
  if (raw_) {
    pulseFirst_ = c.Read();
    pulseCount_ = c.Written() - c.Read();
    MakeZeroCrossings(channel);
    c.SetRead(c.Written());
    return false;
  }
  if (c.PeakValue(c.Read()) < kLoudLevel) {
    int64_t r = c.Read();
    while (r < c.Written() && c.PeakValue(r) < kLoudLevel) ++r;
    c.SetRead(r);
    return r < c.Written();
  }
  // The read index stays put while the search goes on; the search resumes where it
  // stopped, since peak values never change once the background is known.
  int64_t t = std::max(state.scan, c.Read());
  while (t < c.Written() && c.PeakValue(t) < kTriggerLevel) ++t;
  state.scan = t;
  if (t == c.Written()) return false;
  return ExtractPulse(channel, t);
}

float BatPulseDetector::Centroid(const SpectrogramRing::ChannelRows &c, int64_t frame, int d) const {
  const float *p = c.Summed(frame);
  const int lo = d == 0 ? d : d - 1;
  const int hi = d >= g_.maxBin ? d : d + 1;
  const float den = p[lo] + p[d] + p[hi];
  if (!(den > 0.0f)) return static_cast<float>(d);
  return (lo * p[lo] + d * p[d] + hi * p[hi]) / den;
}

bool BatPulseDetector::ExtractPulse(int channel, int64_t t) {
  SpectrogramRing::ChannelRows &c = ring_->Rows(channel);
  ChannelState &state = channels_[channel];
  const int64_t r = c.Read();
  const int64_t written = c.Written();

  int64_t e = t, b = t;
  float best = -1.0f;
  while (e < written && c.PeakValue(e) >= kLoudLevel) {
    if (c.PeakValue(e) > best) {
      best = c.PeakValue(e);
      b = e;
    }
    ++e;
  }
  if (e - r < g_.minFrames) {
    c.SetRead(e);
    return true;
  }
  // A pulse's rows were written a whole detection lag ago and have left the caches.
  // Asking for them all at once lets the loads overlap, where the echo removal,
  // tracking and synthesis that follow would each wait for theirs in turn. (Written
  // out here: a function doing nothing but this would count as free of effects, and
  // its calls be dropped.)
  {
    constexpr int kLineFloats = 64 / sizeof(float);
    const int stride = g_.stride;
    const int64_t to = std::min(written, e + 4);
    for (int64_t f = std::max(r, t - kEchoProfileFrames / 2); f < to; ++f) {
      const float *values = c.ValuesRow(f), *summed = c.Summed(f);
      const float *spectrum = reinterpret_cast<const float *>(c.Spectrum(f));
      for (int k = 0; k < stride; k += kLineFloats) {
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
    while (a > r && c.PeakValue(a - 1) >= kLoudLevel) --a;
    Deconvolve(channel, a, b, e);
  }

  int d = c.PeakBin(b);
  float f = Track(c, b, &d);
  if (d / 2 > g_.minBin) {
    int h = d / 2;
    const float g = Track(c, b, &h);
    if (g > kHarmonicShare * f && std::abs(h - d / 2) <= 1) {
      d = h;
      f = g;
    }
  }
  float *centroid = centroid_.data();
  centroid[SpectrogramRing::Pos(b)] = Centroid(c, b, d);

  bool lowBand = false;
  int strong = 0;
  auto accept = [&](int64_t frame, float value, int bin) {
    if (bin < g_.minBin / 2 || c.LowBand(frame) != 0) lowBand = true;
    if (value > kStrongTrack) ++strong;
    centroid[SpectrogramRing::Pos(frame)] = Centroid(c, frame, bin);
  };

  // Forward, remembering the last strict dip of the tracked value.
  int bin = d;
  float before = 0.0f, previous = f;
  bool haveBefore = false;
  int64_t dip = -1;
  int64_t j = b + 1;
  for (; j < written; ++j) {
    const float value = Track(c, j, &bin);
    if (value < kTrackFloor) break;
    accept(j, value, bin);
    if (haveBefore && previous < before && previous < value) dip = j;
    before = previous;
    previous = value;
    haveBefore = true;
  }
  int64_t end = j;
  if (dip >= 0 && j - dip < kDipFrames) end = dip - 1;

  // Backward, never past the read index: frames before it are already examined.
  int64_t s = r;
  if (b > r) {
    bin = d;
    int64_t k = b - 1;
    for (; k > r; --k) {
      const float value = Track(c, k, &bin);
      if (value < kTrackFloor) break;
      accept(k, value, bin);
    }
    s = k;
  }

  pulseFirst_ = s + 2;
  const int64_t last = end - 1;
  pulseCount_ = std::max<int64_t>(0, last - pulseFirst_ + 1);
  c.SetRead(last + 1);

  const ZeroCrossingRing::Channel &events = events_->Of(channel);
  const int entry = events.WriteIndex();
  const float duration = MakeZeroCrossings(channel);
  const int capacity = events_->Capacity();
  const int added = (events.WriteIndex() - entry + capacity) % capacity;
  if (!lowBand && strong > g_.minFrames / 2 && duration >= g_.minDurationUs && duration <= g_.maxDurationUs &&
      added > kMinEventsAdded)
    ++state.validPulses;

  int64_t next = c.Read();
  while (next < written && c.PeakValue(next) >= kLoudLevel) ++next;
  c.SetRead(next);
  return true;
}

float BatPulseDetector::MakeZeroCrossings(int channel) {
  const PulseZcSynthesiser::Result r = synthesiser_->Synthesise(channel, pulseFirst_, pulseCount_, centroid_.data());
  channels_[channel].validPulses += r.closedRuns;
  return r.longestUs;
}

void BatPulseDetector::Deconvolve(int channel, int64_t a, int64_t b, int64_t e) {
  SpectrogramRing::ChannelRows &c = ring_->Rows(channel);
  const int d = kit_->GetDeconvSize();
  const int half = d / 2;
  float *profile = kit_->DeconvForward()->Real();
  std::fill(profile, profile + d, 0.0f);

  // Echo profile: for frames whose peak bin differs from both neighbours' (sweeping
  // frames), the values that follow at the same bin.
  int counted = 0;
  for (int64_t f = a; f < e; ++f) {
    if (f - 1 < a || f + 1 >= c.Written()) continue;
    const int pb = c.PeakBin(f);
    if (pb == c.PeakBin(f - 1) || pb == c.PeakBin(f + 1)) continue;
    ++counted;
    for (int k = -half; k < half; ++k) {
      const int64_t g = f + k;
      if (g >= c.Written()) break;
      if (g < a) continue;
      profile[k < 0 ? k + d : k] += c.Values(g)[pb];
    }
  }
  if (counted == 0 || !BuildEchoFilter(*kit_, echoFilter_)) return;

  // Filter every bin along time from the peak frame on. Going backwards lets each
  // frame be replaced in place: it only reads itself and earlier frames.
  float *acc = deconvAcc_.data();
  const float *rows[kEchoProfileFrames];
  for (int64_t m = e - 1; m >= b; --m) {
    int taps = 0;
    for (; taps < half && m - taps >= a; ++taps) rows[taps] = c.Values(m - taps);
    FilterAlongTime(rows, echoFilter_, taps, acc, g_.stride);
    std::memcpy(c.Values(m), acc, sizeof(float) * g_.n);
  }
}

bool BatPulseDetector::BuildEchoFilter(DetectorFft &kit, float *taps) {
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
