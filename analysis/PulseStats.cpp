#include "analysis/PulseStats.h"

#include <cmath>
#include <cstring>
#include <limits>

void PulseStats::Init(int divRatio, double minDurationMs, double maxDurationMs, double minFrequency,
                      double maxFrequency, double maxGap) {
  divRatio_ = divRatio;
  minDuration_ = static_cast<float>(minDurationMs);
  maxDuration_ = static_cast<float>(maxDurationMs);
  minFrequency_ = static_cast<float>(minFrequency);
  maxFrequency_ = static_cast<float>(maxFrequency);
  maxGap_ = static_cast<float>(maxGap);
  count_ = 0;
  smoothness_ = 0;
  previousStart_ = 0;
  closed_ = valid_ = matched_ = false;
  expected_ = nullptr;
  lastCount_ = lastKnee_ = lastCharacter_ = 0;
  params_ = PulseParams();
}

void PulseStats::Append(double time, float frequency, double *target) {
  if (count_ == static_cast<int>(times_.size())) {
    const size_t grown = times_.size() + 256;
    times_.resize(grown);
    frequencies_.resize(grown);
    intervals_.resize(grown);
    levels_.resize(grown);
    lowerLevels_.resize(grown);
    upperLevels_.resize(grown);
    targets_.resize(grown);
  }
  times_[count_] = time;
  frequencies_[count_] = frequency;
  targets_[count_] = target;
  ++count_;
}

void PulseStats::AddPoint(double time, double frequency, double *target) {
  if (count_ > 0 && time - times_[count_ - 1] > maxGap_) MeasurePulse();
  if (count_ > 0 && std::fabs(time - times_[count_ - 1]) < 1e-6) return;
  const float f = std::fabs(static_cast<float>(frequency));
  if (f < minFrequency_ || f > maxFrequency_) return;
  Append(time, f, target);
  if (count_ == 1) {
    runMin_ = runMax_ = f;
    smoothness_ = 0;
    return;
  }
  if (f < runMin_) runMin_ = f;
  if (f > runMax_) runMax_ = f;
  if (count_ >= 3) {
    const float m = (frequencies_[count_ - 3] + f) / 2;
    smoothness_ += std::fabs((frequencies_[count_ - 2] - m) / m);
  }
}

double PulseStats::SweepError(int a, int b, int from, int to, int count, double bound) const {
  const double *t = times_.data();
  const float *f = frequencies_.data();
  const double *interval = intervals_.data();
  const double *level = levels_.data();
  const double *lower = lowerLevels_.data();
  const double *upper = upperLevels_.data();
  const double span = t[b] - t[a];
  const double scale = divRatio_ * 500000.0;
  const double slope = (level[b] - level[a]) / span;
  double octaves = 0;
  bool haveOctaves = false;
  double sum = 0;
  // Most points lie well inside their tolerance: the sweep's log frequency says so
  // without the exponential. Anything near the edge, or not finite, is decided below.
  auto inside = [&](int k) -> int {
    const double at = level[a] + slope * (t[k] - t[a]);
    return (at > lower[k]) & (at < upper[k]);
  };
  for (int k = from + 1; k < to; ++k) {
    // Four at a time while all are inside, without a branch per point.
    while (k + 4 <= to && (inside(k) & inside(k + 1) & inside(k + 2) & inside(k + 3))) k += 4;
    if (k == to) break;
    if (inside(k)) continue;
    if (!haveOctaves) {
      octaves = std::log2(static_cast<double>(f[b]) / f[a]);
      haveOctaves = true;
    }
    const double predicted = f[a] * std::exp2(octaves * (t[k] - t[a]) / span);
    if (std::fabs(interval[k] - scale / predicted) > 1) {
      const double e = f[k] - predicted;
      sum += e * e;
      // The terms are never negative and rounding is monotonic, so the mean can only
      // grow from here: once past the bound the fit has lost.
      if (sum / count > bound) return sum;
    }
  }
  return sum;
}

void PulseStats::FindFit(int n, int &knee, int &character) {
  const double *t = times_.data();
  const float *f = frequencies_.data();
  // Knee region: keep the two thirds that bend more, until three points are left.
  int lo = 0, hi = n - 1;
  if (n >= 4) {
    while (hi - lo + 1 > 3) {
      const int a = lo + (2 * (hi - lo) + 2) / 3;
      const int c = lo + (hi - lo + 1) / 3;
      const double g1 = std::fabs(std::log2(static_cast<double>(f[lo]) / f[a]) / (t[a] - t[lo]));
      const double g2 = std::fabs(std::log2(static_cast<double>(f[c]) / f[hi]) / (t[hi] - t[c]));
      if (g2 > g1)
        hi = a;
      else
        lo = c;
    }
  }

  // Each point's interval, log2 frequency and the band of log2 frequencies whose
  // interval lies within 1 µs of it. With u = 1 / interval the band is
  // level - log2(1 + u) .. level - log2(1 - u); the first terms of those series narrow
  // it (u - u²/2 <= ln(1 + u), u + u²/2 <= -ln(1 - u)), and the margin, some 1e5
  // times what rounding and the libm's log2 and exp2 can move a level, keeps a level
  // inside the band inside exactly. That bound needs every point between the two a
  // sweep runs through to lie between them in time, so points out of order go the
  // long way.
  const double scale = divRatio_ * 500000.0;
  const double margin = 1e-9;
  const double undefined = std::numeric_limits<double>::quiet_NaN();
  double *interval = intervals_.data();
  double *level = levels_.data();
  double *lower = lowerLevels_.data();
  double *upper = upperLevels_.data();
  bool ordered = true;
  for (int k = 1; k < n; ++k) ordered = ordered && t[k] > t[k - 1];
  for (int k = 0; k < n; ++k) {
    const double in = scale / f[k];
    interval[k] = in;
    level[k] = std::log2(static_cast<double>(f[k]));
    const bool usable = ordered && in > 1 && in < std::numeric_limits<double>::max() && f[k] > 0;
    const double u = f[k] / scale;
    lower[k] = usable ? level[k] - (u - u * u / 2) / std::log(2.0) + margin : undefined;
    upper[k] = usable ? level[k] + (u + u * u / 2) / std::log(2.0) - margin : undefined;
  }

  // Against a best error of 0 only a fit with no error at all wins, and the earliest
  // such start is the one kept; a start with no point between (0 / 0) never wins.
  knee = lo;
  for (int j = 1; j <= lo - 2; ++j)
    if (SweepError(j, hi, j, lo, 1, 0) == 0) {
      knee = j;
      break;
    }

  character = hi;
  const double inf = std::numeric_limits<double>::infinity();
  double best = SweepError(knee, hi, knee, hi, hi - knee - 1, inf) / (hi - knee - 1);
  // Nothing compares below an undefined error.
  if (best == best) {
    for (int j = hi + 1; j <= n - 1; ++j) {
      const double err = SweepError(knee, j, knee, j, j - knee - 1, best) / (j - knee - 1);
      if (err <= best) {
        best = err;
        character = j;
      }
    }
  }
}

void PulseStats::MeasurePulse() {
  closed_ = true;
  matched_ = false;
  const int n = count_;
  const double *t = times_.data();
  const float *f = frequencies_.data();
  const double length = n > 0 ? t[n - 1] - t[0] : 0;
  if (n < 3 || (n < 5 && minDuration_ >= 2) || length < minDuration_ / 1000.0 || length > maxDuration_ / 1000.0) {
    valid_ = false;
    count_ = 0;
    return;
  }
  valid_ = true;
  const float b = static_cast<float>(t[0]);
  if (params_.n > 0) {
    ++params_.intervals;
    params_.tbc += b - previousStart_;
  }
  ++params_.n;
  previousStart_ = b;

  const float d = static_cast<float>(t[n - 1] - b);
  params_.dur += d;
  params_.fmean += (divRatio_ * (n - 1)) / d * 0.5;
  params_.fmin += runMin_;
  params_.fmax += runMax_;
  params_.qual += smoothness_ * 100.0 / (n - 2);

  double s1 = 0;
  for (int i = 1; i <= 4 && i < n; ++i) {
    const double s = std::log2(static_cast<double>(f[0]) / f[i]) / (t[i] - t[0]);
    if (i == 1 || std::fabs(s) > std::fabs(s1)) s1 = s;
  }
  params_.s1 += s1;

  // A run already measured elsewhere keeps its fit; only the exact same points qualify.
  int knee = 0, character = 0;
  matched_ = expected_ && n <= expectedAvailable_ && SamePoints(expected_, n);
  if (matched_ && expectedKnee_ >= 0 && n == expectedAvailable_) {
    knee = expectedKnee_;
    character = expectedCharacter_;
  } else {
    FindFit(n, knee, character);
  }
  lastCount_ = n;
  lastKnee_ = knee;
  lastCharacter_ = character;

  if (targets_[0]) {
    for (int k = 0; k < n; ++k)
      if (targets_[k]) *targets_[k] = k >= knee && k <= character ? -f[k] : f[k];
  }

  charTime_ = static_cast<float>(t[character]);
  charFrequency_ = f[character];
  params_.fc += f[character];
  params_.tc += t[character] - b;
  params_.fk += f[knee];
  params_.tk += t[knee] - b;
  if (f[knee] != f[character] && t[character] != t[knee])
    params_.sc += std::log2(static_cast<double>(f[knee]) / f[character]) / (t[character] - t[knee]);
  count_ = 0;
}

bool PulseStats::SamePoints(const PulsePoint *points, int count) const {
  for (int k = 0; k < count; ++k)
    if (std::memcmp(&times_[k], &points[k].time, sizeof(double)) != 0 ||
        std::memcmp(&frequencies_[k], &points[k].frequency, sizeof(float)) != 0)
      return false;
  return true;
}

void PulseStats::ExpectPulse(const PulsePoint *points, int available, int knee, int character) {
  expected_ = points;
  expectedAvailable_ = available;
  expectedKnee_ = knee;
  expectedCharacter_ = character;
}

const PulseParams &PulseStats::Finish() {
  MeasurePulse();
  const int n = params_.n;
  if (n > 0) {
    double *sums[] = {&params_.fc, &params_.sc, &params_.dur,      &params_.fmax, &params_.fmin, &params_.fmean,
                      &params_.fk, &params_.tk, &params_.reserved, &params_.s1,   &params_.tc,   &params_.qual};
    for (double *s : sums) *s /= n;
    if (n > 1) params_.tbc /= n - 1;
  }
  return params_;
}
