#pragma once
// Call parameters of bat echolocation calls: a stream of (time, frequency) points is cut
// into pulses at gaps, each pulse within the duration limits is measured (knee,
// characteristic point, slopes, smoothness), and the twelve parameters are averaged over
// the valid pulses into a PulseParams block. The zero-crossing segmenter uses one while
// streaming and one per call; the classifiers drive their own, closing pulses themselves
// (MeasurePulse), dropping pending points and reading the flags.
//
// Fit errors compare with err <= best, so an undefined (NaN) error never wins. The fit
// search is the measurement's cost; its shortcuts (the tolerance band, stopping a fit
// that has lost, a fit handed over for the very same points) never change a result.
// Nothing is allocated once the point arrays have grown to the longest pulse.

#include <vector>

// A point as its owner keeps it.
struct PulsePoint {
  double time;      // s
  float frequency;  // Hz
};

struct PulseParams {
  int n = 0;            // valid pulses
  double fc = 0;        // Hz, characteristic frequency
  double sc = 0;        // octaves per second, slope from knee to characteristic point
  double dur = 0;       // s
  double fmax = 0;      // Hz
  double fmin = 0;      // Hz
  double fmean = 0;     // Hz, from the crossing rate
  int intervals = 0;    // valid pulses after the first
  double tbc = 0;       // s, time between pulse starts
  double fk = 0;        // Hz, knee frequency
  double tk = 0;        // s, knee time from the pulse start
  double reserved = 0;  // always 0
  double s1 = 0;        // octaves per second, initial slope
  double tc = 0;        // s, characteristic time from the pulse start
  double qual = 0;      // percent, smoothness
};

class PulseStats {
public:
  PulseStats() = default;

  // Limits: durations in ms, frequencies in Hz, gap in s. Zeroes the points, the sums
  // and the flags; the arrays are kept.
  void Init(int divRatio, double minDurationMs, double maxDurationMs, double minFrequency, double maxFrequency,
            double maxGap);

  // One point; target, when the pulse's first point has one, receives the point's
  // frequency after the pulse is measured, negative between knee and characteristic point.
  void AddPoint(double time, double frequency, double *target = nullptr);
  // Closes the current pulse.
  void MeasurePulse();
  // Measures what is pending, then turns the sums into averages.
  const PulseParams &Finish();

  // Set by every MeasurePulse (closed) and for a valid pulse (valid); cleared by the owner.
  bool Closed() const { return closed_; }
  bool Valid() const { return valid_; }
  void ClearFlags() { closed_ = valid_ = false; }
  // The last valid pulse's characteristic point.
  float CharacteristicTime() const { return charTime_; }
  float CharacteristicFrequency() const { return charFrequency_; }

  // The points the next pulse measured may be: the measurement notes whether they were
  // (its first points exactly the first of these, all of them within the available
  // ones), and with a fit of all available points, made at the same division ratio,
  // takes its knee and characteristic point instead of searching again. Kept until
  // replaced or Init; the points must stay in place meanwhile.
  void ExpectPulse(const PulsePoint *points, int available, int knee = -1, int character = -1);
  // The last pulse measured: its point count, whether it was the expected points, and
  // its fit (indices into its points).
  int LastPointCount() const { return lastCount_; }
  bool LastMatched() const { return matched_; }
  int LastKnee() const { return lastKnee_; }
  int LastCharacter() const { return lastCharacter_; }

  int PointCount() const { return count_; }
  // Forgets the pending points without measuring them.
  void DropPoints() { count_ = 0; }
  const PulseParams &Params() const { return params_; }

private:
  void Append(double time, float frequency, double *target);
  // Sum of squared errors against the log-linear sweep through points a and b, over the
  // points strictly between from and to that lie more than 1 µs of interval off it.
  // Returns early, with a partial sum whose mean over count exceeds bound, once the
  // fit can no longer reach bound.
  double SweepError(int a, int b, int from, int to, int count, double bound) const;
  // Knee and characteristic point of the n pending points.
  void FindFit(int n, int &knee, int &character);
  bool SamePoints(const PulsePoint *points, int count) const;

  int divRatio_ = 8;
  float maxGap_ = 0.002f;
  float minDuration_ = 0;  // ms
  float maxDuration_ = 0;  // ms
  float minFrequency_ = 0;
  float maxFrequency_ = 0;

  std::vector<double> times_;
  std::vector<float> frequencies_;
  // Filled when a pulse is measured: µs per point at divRatio_, log2 frequency, and the
  // band of log2 frequencies (narrowed) within which a predicted point adds no error.
  std::vector<double> intervals_, levels_, lowerLevels_, upperLevels_;
  std::vector<double *> targets_;
  int count_ = 0;
  float runMin_ = 0, runMax_ = 0, smoothness_ = 0;
  double previousStart_ = 0;
  bool closed_ = false, valid_ = false;
  float charTime_ = 0, charFrequency_ = 0;
  const PulsePoint *expected_ = nullptr;
  int expectedAvailable_ = 0, expectedKnee_ = -1, expectedCharacter_ = -1;
  bool matched_ = false;
  int lastCount_ = 0, lastKnee_ = 0, lastCharacter_ = 0;
  PulseParams params_;
};
