#include "storage/ZcSoundSynthesiser.h"

#include "storage/FftwTransform.h"
#include "storage/ZcFilterBanks.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

constexpr int kWindow = ZcFilterBanks::kSize;
constexpr int kBins = ZcFilterBanks::kBins;

// floor(v + 0.5) saturated to 16 bits.
inline int16_t Saturate(double v) {
  double r = v + 0.5;
  r = r < -32768.0 ? -32768.0 : r > 32767.0 ? 32767.0 : r;
  int i = static_cast<int>(r);
  i -= i > r;
  return static_cast<int16_t>(i);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define NV_ZC_AVX 1
// Four samples a step on wider registers; the operations and their order
// are those of the SSE2 form below (no fused multiply-add).
__attribute__((target("avx"))) inline __m128i FourToPcmAvx(const float *a, const float *b) {
  __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(a));
  if (b) v = _mm256_add_pd(v, _mm256_cvtps_pd(_mm_loadu_ps(b)));
  __m256d r = _mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(32.0)), _mm256_set1_pd(0.5));
  r = _mm256_min_pd(_mm256_max_pd(r, _mm256_set1_pd(-32768.0)), _mm256_set1_pd(32767.0));
  const __m128i t = _mm256_cvttpd_epi32(r);
  const __m256 above = _mm256_castpd_ps(_mm256_cmp_pd(_mm256_cvtepi32_pd(t), r, _CMP_GT_OS));
  const __m128 mask =
      _mm_shuffle_ps(_mm256_castps256_ps128(above), _mm256_extractf128_ps(above, 1), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm_add_epi32(t, _mm_castps_si128(mask));
}

__attribute__((target("avx"))) int ToPcmAvx(const float *a, const float *b, int16_t *out, int n) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i first = FourToPcmAvx(a + k, b ? b + k : nullptr);
    const __m128i second = FourToPcmAvx(a + k + 4, b ? b + k + 4 : nullptr);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_packs_epi32(first, second));
  }
  return k;
}

// Set during static initialisation, which may run before the CPU model is.
const bool g_avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
#endif

// out[k] = Saturate(32.0 * (a[k] + b[k])) for n samples (b may be null:
// 32.0 * a[k]). The SSE2 and AVX paths do the same double operations in the
// same order, so their samples are bit for bit those of the scalar form; the
// scalar conversion alone was a quarter of the synthesis time.
void ToPcm(const float *a, const float *b, int16_t *out, int n) {
  int k = 0;
#if defined(NV_ZC_AVX)
  if (g_avx) k = ToPcmAvx(a, b, out, n);
#endif
#if defined(__SSE2__)
  const __m128d scale = _mm_set1_pd(32.0), half = _mm_set1_pd(0.5);
  const __m128d lowest = _mm_set1_pd(-32768.0), highest = _mm_set1_pd(32767.0);
  // floor(v + 0.5) of two doubles as two ints in the low lanes.
  auto round2 = [&](__m128d v) {
    __m128d r = _mm_add_pd(_mm_mul_pd(v, scale), half);
    r = _mm_min_pd(_mm_max_pd(r, lowest), highest);
    const __m128i t = _mm_cvttpd_epi32(r);
    const __m128d above = _mm_cmpgt_pd(_mm_cvtepi32_pd(t), r);
    return _mm_add_epi32(t, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
  };
  auto four = [&](int at) {
    const __m128 fa = _mm_loadu_ps(a + at);
    __m128d lo = _mm_cvtps_pd(fa), hi = _mm_cvtps_pd(_mm_movehl_ps(fa, fa));
    if (b) {
      const __m128 fb = _mm_loadu_ps(b + at);
      lo = _mm_add_pd(lo, _mm_cvtps_pd(fb));
      hi = _mm_add_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(fb, fb)));
    }
    return _mm_unpacklo_epi64(round2(lo), round2(hi));
  };
  for (; k + 8 <= n; k += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_packs_epi32(four(k), four(k + 4)));
#endif
  for (; k < n; ++k) out[k] = Saturate(32.0 * (b ? static_cast<double>(a[k]) + b[k] : static_cast<double>(a[k])));
}

// The first bin of lo..hi-1 with the most power (0 if the range is empty).
// Powers are never negative, so the first bin reaching the maximum is the
// one a running strict comparison would keep.
int PeakBin(const fftwf_complex *x, int lo, int hi) {
  if (lo >= hi) return 0;
  float power[kBins];
  for (int j = lo; j < hi; ++j) power[j] = x[j][0] * x[j][0] + x[j][1] * x[j][1];
  int j = lo;
  float best = power[lo];
#if defined(__SSE2__)
  __m128 top = _mm_set1_ps(best);
  for (; j + 4 <= hi; j += 4) top = _mm_max_ps(top, _mm_loadu_ps(power + j));
  top = _mm_max_ps(top, _mm_movehl_ps(top, top));
  top = _mm_max_ss(top, _mm_shuffle_ps(top, top, 1));
  best = _mm_cvtss_f32(top);
#endif
  for (; j < hi; ++j) best = power[j] > best ? power[j] : best;
  j = lo;
  while (j < hi - 1 && power[j] != best) ++j;
  return j;
}

// x[j] *= band[j] over all bins, the band given as (re, re) and (-im, im)
// pairs: xr * re + xi * -im and xi * re + xr * im are the products and sums
// of the plain complex product, in lanes that need no shuffling but one swap.
void MultiplyBand(fftwf_complex *x, const float (*re)[2], const float (*im)[2]) {
  int j = 0;
#if defined(__SSE2__)
  for (; j + 2 <= kBins; j += 2) {
    float *at = x[j];
    const __m128 v = _mm_loadu_ps(at);
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    _mm_storeu_ps(at, _mm_add_ps(_mm_mul_ps(v, _mm_loadu_ps(re[j])), _mm_mul_ps(swapped, _mm_loadu_ps(im[j]))));
  }
#endif
  for (; j < kBins; ++j) {
    const float xr = x[j][0], xi = x[j][1];
    x[j][0] = xr * re[j][0] + xi * im[j][0];
    x[j][1] = xi * re[j][1] + xr * im[j][1];
  }
}

}  // namespace

ZcSoundSynthesiser::ZcSoundSynthesiser(int rate, double minFrequency, double maxFrequency)
    : rate_(rate), samplesPerMicrosecond_(rate / 1000000.0), minFrequency_(minFrequency), maxFrequency_(maxFrequency) {}

ZcSoundSynthesiser::~ZcSoundSynthesiser() = default;

bool ZcSoundSynthesiser::SetUp(std::unique_ptr<FftwTransform> *threadTransform) {
  std::unique_ptr<FftwTransform> &pair = threadTransform ? *threadTransform : ownFft_;
  if (!pair) pair.reset(new FftwTransform(FftwTransform::kBothWays, kWindow));
  if (!pair->IsOk()) {
    pair.reset();
    return false;
  }
  fft_ = pair.get();
  real_ = fft_->Real();
  spectrum_ = fft_->Complex();
  ZcFilterBanks::EnsureBuilt(*fft_);
  return true;
}

void ZcSoundSynthesiser::Start(const double *times, size_t count, int divRatio) {
  times_ = times;
  divRatio_ = divRatio;
  subTotal_ = static_cast<int64_t>(count) * divRatio_;
  const double last = count == 0 ? 0.0 : std::max(times_[count - 1], 0.0);
  const double n = std::floor(rate_ * last / 1000000.0);
  const double frames = std::ceil(n / kFrame) + 4;
  samples_ = frames * kFrame >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(frames * kFrame);
  SetNext(sub_);
}

inline void ZcSoundSynthesiser::SetNext(SubCursor &c) const {
  if (c.index >= subTotal_) return;
  if (c.step == 0) {
    const size_t i = static_cast<size_t>(c.interval);
    c.start = i == 0 ? 0.0 : times_[i - 1];
    c.length = (times_[i] - c.start) / divRatio_;
  }
  c.next = c.step == divRatio_ - 1 ? times_[static_cast<size_t>(c.interval)] : c.start + (c.step + 1) * c.length;
  // The output sample s stands at s * 1,000,000 / rate µs.
  const double at = c.next * samplesPerMicrosecond_;
  if (at < -1e18 || at > 1e18) {
    c.due = at < 0 ? INT64_MIN / 2 : INT64_MAX / 2;
    return;
  }
  c.due = static_cast<int64_t>(at);
  c.due += static_cast<double>(c.due) < at;  // ceil
}

inline void ZcSoundSynthesiser::Consume(SubCursor &c) const {
  c.previous = c.next;
  ++c.index;
  if (++c.step == divRatio_) {
    c.step = 0;
    ++c.interval;
  }
  SetNext(c);
}

const int16_t *ZcSoundSynthesiser::NextFrame() {
  if (sub_.index < subTotal_) {
    SynthesiseWindow();
    return out_;
  }
  if (tailDone_) return nullptr;
  tailDone_ = true;
  ToPcm(tail_, nullptr, out_, kFrame);
  std::fill(tail_, tail_ + kFrame, 0.0f);
  return out_;
}

void ZcSoundSynthesiser::SynthesiseWindow() {
  const int gmin = static_cast<int>(minFrequency_ * kWindow / rate_);
  const int gmax = static_cast<int>(maxFrequency_ * kWindow / rate_);
  const int need = static_cast<int>(minFrequency_ * kFrame / rate_);

  // A square wave over the 512-sample window, flipping at each crossing
  // (every crossing due by a sample is taken before it, so that dense
  // crossings keep to real time); crossings 50 ms apart or more do not
  // flip. The wave is kept as its sign changes and filled only when the
  // window has enough flips to be transformed.
  int changeAt[kWindow + 1];
  float changeSign[kWindow + 1];
  int changes = 0;
  int flips = 0;
  const float startSign = sub_.sign;
  SubCursor atMiddle;
  SubCursor c;
  int position = 0;
  auto run = [&](int limit) {
    while (c.index < subTotal_) {
      const int64_t due = c.due - windowStart_;
      const int at = due <= position ? position : due >= limit ? limit : static_cast<int>(due);
      if (at >= limit) break;
      position = at;
      if (c.index > 0 && c.next - c.previous < 50000.0) {
        c.sign = -c.sign;
        ++flips;
        if (changes > 0 && changeAt[changes - 1] == at) {
          changeSign[changes - 1] = c.sign;
        } else {
          changeAt[changes] = at;
          changeSign[changes] = c.sign;
          ++changes;
        }
      }
      Consume(c);
    }
  };
  // Windows overlap by half: this window's first half is the last
  // window's second half, already walked.
  if (carried_) {
    changes = carryChanges_;
    flips = carryFlips_;
    std::copy(carryAt_, carryAt_ + changes, changeAt);
    std::copy(carrySign_, carrySign_ + changes, changeSign);
    c = carryEnd_;
    position = kFrame;
  } else {
    c = sub_;
    run(kFrame);
  }
  atMiddle = c;
  const int firstChanges = changes, firstFlips = flips;
  run(kWindow);
  carryChanges_ = changes - firstChanges;
  carryFlips_ = flips - firstFlips;
  for (int k = 0; k < carryChanges_; ++k) {
    carryAt_[k] = changeAt[firstChanges + k] - kFrame;
    carrySign_[k] = changeSign[firstChanges + k];
  }
  carryEnd_ = c;
  carried_ = true;
  sub_ = atMiddle;
  windowStart_ += kFrame;

  if (flips > need) {
    // The windowed square wave, run by run. Runs between crossings are
    // a few samples long: each is written with whole 4-wide products
    // that may spill into the next run, which then overwrites them; the
    // last stops at the window's end.
    const float *hann = ZcFilterBanks::Hann();
    float sign = startSign;
    int from = 0;
    for (int k = 0; k <= changes; ++k) {
      const int to = k < changes ? changeAt[k] : kWindow;
      int i = from;
#if defined(__SSE2__)
      const __m128 four = _mm_set1_ps(sign);
      for (; i < to && i + 4 <= kWindow; i += 4) _mm_storeu_ps(real_ + i, _mm_mul_ps(_mm_loadu_ps(hann + i), four));
#endif
      for (; i < to; ++i) real_[i] = hann[i] * sign;
      if (k < changes) sign = changeSign[k];
      from = to;
    }
    fft_->Execute();
    const int peak = PeakBin(spectrum_, std::max(1, gmin), std::min(256, gmax));
    // The band (one row of each bank multiplied) changes only with the
    // peak, which a call holds over many frames.
    const int lowRow = std::min(peak, gmax), highRow = std::max(gmin, peak);
    if (lowRow != bandLow_ || highRow != bandHigh_) {
      bandLow_ = lowRow;
      bandHigh_ = highRow;
      const fftwf_complex *low = ZcFilterBanks::LowPass(lowRow);
      const fftwf_complex *high = ZcFilterBanks::HighPass(highRow);
      for (int j = 0; j < kBins; ++j) {
        const float lr = low[j][0] * high[j][0] - low[j][1] * high[j][1];
        const float li = low[j][0] * high[j][1] + low[j][1] * high[j][0];
        bandReal_[j][0] = bandReal_[j][1] = lr;
        bandImag_[j][0] = -li;
        bandImag_[j][1] = li;
      }
    }
    MultiplyBand(spectrum_, bandReal_, bandImag_);
    fft_->ExecuteInverse();
    ToPcm(real_, tail_, out_, kFrame);
    std::copy(real_ + kFrame, real_ + kWindow, tail_);
    tailSilent_ = false;
  } else if (tailSilent_) {
    std::fill(out_, out_ + kFrame, int16_t(0));
  } else {
    ToPcm(tail_, nullptr, out_, kFrame);
    std::fill(tail_, tail_ + kFrame, 0.0f);
    tailSilent_ = true;
  }
}
