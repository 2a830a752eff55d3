/*
 * Turns one channel's crossing times into calls. AddInterval keeps each interval's start, length
 * and frequency in a 32-slot ring, and it grows a run while three successive pair averages stay
 * nearly on a line. When that breaks, ClosePulse measures the run, lets the classifier vote and
 * records a call. Start must come before the crossings and Finish after them. The classifier's
 * version decides the ring slots and the refractory rules.
 */
#include "autoid/Extractor.h"

#include <cmath>

// result reads the live stats_, and the reserve keeps AppendPoint's bounded pushes from
// reallocating.
Extractor::Extractor(Classifier *classifier) : ExtractorBase(classifier), classifier_(classifier) {
  result.params = &stats_;
  points_.reserve(2 * kMaxPoints);
}

void Extractor::Start(int divRatio) {
  // Without a classifier the version is 0, so the pre-9 branches run and nothing is classified.
  version_ = classifier_ ? classifier_->Version() : 0;
  ratio_.Reset(divRatio);
  runningTime_ = 0;
  pos_ = 0;
  seen_ = 0;
  run_ = 0;
  refractory_ = 0;
  pulseStart_ = 0;
  lastPointFrequency_ = 0;
  points_.clear();
  calls_.clear();
  kept_.clear();
  tally_.Reset(classifier_ ? classifier_->ClassCount() : 0);
  stats_.Init(8, 2, 75, 8000, 200000, 0.002);
  ResetResult();
}

void Extractor::AddCrossing(double timeUs) {
  ratio_.Add(timeUs, [this](double x) { AddInterval(x); });
}

void Extractor::AppendPoint(float f, float change) {
  // A longer run than the buffer holds keeps its first points.
  if (static_cast<int>(points_.size()) >= 2 * kMaxPoints) return;
  points_.push_back(f);
  points_.push_back(change);
}

void Extractor::AddInterval(double xIn) {
  const float x = static_cast<float>(std::floor(xIn));
  const int p = pos_;
  start_[p] = runningTime_;
  runningTime_ += x;
  refractory_ -= x;
  interval_[p] = x;
  pos_ = (pos_ + 1) % kRing;
  ++seen_;
  // A pulse needs four intervals to fill slots a..d; ring wraps negative offsets, so pos_ 1 with k
  // -4 gives slot 29.
  if (seen_ < 4) return;
  auto ring = [this](int k) { return ((pos_ + k) % kRing + kRing) % kRing; };
  const int a = ring(-4), b = ring(-3), c = ring(-2), d = ring(-1);
  auto freq = [this](int k) { return 4000000.0f / interval_[k]; };
  const float fa = freq(a), fb = freq(b), fc = freq(c), fd = freq(d);
  // An interval of 100 gives 40000; slot d stores P1, the average of a and b.
  const float P1 = (fa + fb) / 2, P2 = (fb + fc) / 2, P3 = (fc + fd) / 2;
  frequency_[d] = P1;
  const double elapsed = (version_ >= 9 ? start_[c] : start_[d]) - pulseStart_;
  const float tolerance = P2 * 6 / 1000000.0f / ratio_.DivRatio();
  // This is zero when P1..P3 are evenly spaced, e.g. 40000, 41000, 42000; with P2 40000 and
  // DivRatio 8, the tolerance is 0.03.
  const float deviation = std::fabs((P3 + P1 - 2 * P2) / (P3 + P1));
  if (deviation < tolerance && refractory_ <= 0 && P1 > 8000) {
    if (run_ < kMaxPoints) ++run_;  // past the buffer a run only has to stay open
    if (run_ == 1) pulseStart_ = version_ >= 9 ? start_[b] : start_[a];
    // At the fifth smooth interval the run is back-filled from offset -5 with three stats points.
    // The -5 point's change is the next slot's frequency minus its own.
    if (run_ == 5) {
      const int last = version_ >= 9 ? -3 : -1;
      const int firstAppend = version_ >= 9 ? -5 : -4;
      for (int j = -5; j <= last; ++j) {
        const int k = ring(j);
        const float f = frequency_[k];
        const float g = j == -5 ? 2 * f - frequency_[ring(j + 1)] : frequency_[ring(j - 1)];
        if (j <= -3) stats_.AddPoint(start_[ring(j - 1)] / 1000000.0, f);
        if (j >= firstAppend) {
          AppendPoint(f, f - g);
          lastPointFrequency_ = f;
        }
      }
    } else if (run_ >= 6 && run_ <= 2047) {
      AppendPoint(frequency_[b], frequency_[b] - frequency_[a]);
      stats_.AddPoint(start_[a] / 1000000.0, frequency_[b]);
      lastPointFrequency_ = frequency_[b];
    }
    return;
  }
  ClosePulse(x, elapsed, P1, P2);
}

void Extractor::ClosePulse(double x, double elapsed, float P1, float P2) {
  auto ring = [this](int k) { return ((pos_ + k) % kRing + kRing) % kRing; };
  const int a = ring(-4), b = ring(-3), c = ring(-2), d = ring(-1);
  // A run that streamed points flushes its lagging slots: b and c from version 9 on, then P1 and
  // P2.
  if (run_ > 5) {
    if (version_ >= 9) {
      AppendPoint(frequency_[b], frequency_[b] - frequency_[a]);
      AppendPoint(frequency_[c], frequency_[c] - frequency_[b]);
    }
    stats_.AddPoint(start_[a] / 1000000.0, frequency_[b]);
    stats_.AddPoint(start_[b] / 1000000.0, frequency_[c]);
    AppendPoint(P1, P1 - (version_ >= 9 ? frequency_[c] : frequency_[a]));
    stats_.AddPoint(start_[c] / 1000000.0, P1);
    AppendPoint(P2, P2 - P1);
    stats_.AddPoint(start_[d] / 1000000.0, P2);
  }
  const int n = static_cast<int>(points_.size() / 2);
  // Runs of 5 to 2047 points are judged, and only those lasting 2000 to 75000 are voted on.
  if (n >= 5 && n <= 2047) {
    // Before version 9, a judged run blocks new runs until later intervals total 15000 - x.
    if (version_ < 9) refractory_ = static_cast<float>(15000 - x);
    if (elapsed >= 2000 && elapsed <= 75000) {
      stats_.MeasurePulse();
      if (keepPulses_) kept_.emplace_back(points_.begin(), points_.end());
      const int w = classifier_ ? classifier_->ClassifyPulse(points_.data(), n, tally_, scratch_) : -1;
      if (w >= 0) calls_.push_back({w, pulseStart_});
      if (version_ >= 9) {
        run_ = 0;
        refractory_ = static_cast<float>(2000 - x);
      }
    }
  }
  // A classified version-9 pulse already reset run_, so it skips this drop.
  if (run_ > 0) stats_.DropPoints();
  lastPointFrequency_ = 0;
  points_.clear();
  run_ = 0;
  pulseStart_ = start_[a];
}

void Extractor::Finish() {
  // Closing relative to the last crossing keeps the closing interval positive however
  // long the detection is.
  AddCrossing(ratio_.LastTime() + 1000000.0);
  ratio_.FlushSum([this](double x) { AddInterval(x); });
  stats_.Finish();
  // The species are ranked from the whole detection's tally only after every interval has passed
  // through AddInterval.
  if (classifier_) classifier_->RankSpecies(tally_, result);
}

int Extractor::GetCallClass(int i) { return i >= 0 && i < GetCallCount() ? calls_[i].subModel : 0; }
double Extractor::GetCallTime(int i) { return i >= 0 && i < GetCallCount() ? calls_[i].time : 0.0; }
