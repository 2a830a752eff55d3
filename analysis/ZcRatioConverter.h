#pragma once
// Brings one channel's zero-crossing times of any divide ratio to intervals (µs) of
// ratio 8, the ratio the pulse trackers are tuned for: 8 passes each interval, 16 splits
// it in two in the proportion of the one before, 1, 2 and 4 sum 8 / ratio of them, and
// any other ratio is re-timed by interpolating every 8th crossing. Shared by the pulse
// segmenter and the first-generation extractor, whose stored models were trained on a
// split of ratio 16 computed in single precision; everything else they do alike.
//
// Header-only so the per-crossing call inlines into the owner's interval handler.

#include <cmath>

class ZcRatioConverter {
public:
  enum class Split16 {
    kDouble,        // the proportion in double precision
    kSingleGuarded  // in single precision; with nothing to split by (sum <= 0) passed whole
  };

  explicit ZcRatioConverter(Split16 split) : split_(split) {}

  // A ratio outside 1..255 (every file format stores it in a byte) is taken as 8.
  void Reset(int divRatio) {
    divRatio_ = divRatio >= 1 && divRatio <= 255 ? divRatio : 8;
    lastTime_ = 0;
    previousInterval_ = -1;
    sum_ = 0;
    sumCount_ = 0;
    phase_ = 0;
    lastBoundary_ = 0;
  }

  int DivRatio() const { return divRatio_; }
  // The last crossing time, rounded to whole µs.
  double LastTime() const { return lastTime_; }

  // One crossing, µs from the segment start; emit(interval) receives each ratio-8 interval.
  template <typename Emit>
  void Add(double time, Emit &&emit) {
    const double t = std::floor(time + 0.5);
    const double b = t - lastTime_;
    const double from = lastTime_;
    lastTime_ = t;
    if (previousInterval_ < 0) previousInterval_ = b;
    switch (divRatio_) {
      case 8: emit(b); return;
      case 16: {
        const double prev = previousInterval_;
        previousInterval_ = b;
        double e;
        if (split_ == Split16::kDouble) {
          e = std::floor(prev / (prev + b) * b + 0.5);
        } else {
          if (prev + b <= 0) {
            emit(b);
            return;
          }
          e = std::floor(static_cast<float>(prev / (prev + b)) * b + 0.5);
        }
        if (e < 1) e = 1;
        if (e >= b) e = b - 1;
        emit(e);
        emit(b - e);
        return;
      }
      case 1:
      case 2:
      case 4:
        sum_ += b;
        if (++sumCount_ == 8 / divRatio_) {
          emit(sum_);
          sum_ = 0;
          sumCount_ = 0;
        }
        return;
      default: {
        // The crossings inside an interval lie at equal steps; every 8th is a boundary,
        // rounded to whole µs so that the rounding never accumulates.
        const double step = b / divRatio_;
        for (int k = 8 - phase_; k <= divRatio_; k += 8) {
          const double boundary = std::floor(from + k * step + 0.5);
          emit(boundary - lastBoundary_);
          lastBoundary_ = boundary;
        }
        phase_ = (phase_ + divRatio_) % 8;
        return;
      }
    }
  }

  // Ratios 1, 2 and 4: emits the sum of a last group that never completed.
  template <typename Emit>
  void FlushSum(Emit &&emit) {
    if (sumCount_ > 0 && (divRatio_ == 1 || divRatio_ == 2 || divRatio_ == 4)) {
      emit(sum_);
      sum_ = 0;
      sumCount_ = 0;
    }
  }

private:
  Split16 split_;
  int divRatio_ = 8;
  double lastTime_ = 0;
  double previousInterval_ = -1;
  double sum_ = 0;
  int sumCount_ = 0;
  int phase_ = 0;            // crossings since the last ratio-8 boundary (re-timed ratios)
  double lastBoundary_ = 0;  // µs, whole
};
