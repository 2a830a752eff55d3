#pragma once
// First-generation extractor: brings one channel's zero-crossing times to divide ratio 8,
// cuts the interval stream into smooth pulses with a short ring of recent intervals,
// measures each pulse's call parameters and lets the classifier vote on it.

#include <vector>

#include "analysis/PulseStats.h"
#include "analysis/ZcRatioConverter.h"
#include "autoid/Classifier.h"
#include "autoid/ExtractorBase.h"

class Extractor : public ExtractorBase {
public:
  // The classifier votes and names the codes of the results; it must outlive the
  // extractor (null: nothing is classified).
  explicit Extractor(Classifier *classifier);

  void Start(int divRatio) override;
  void AddCrossing(double timeUs) override;
  void Finish() override;
  int GetCallCount() override { return static_cast<int>(calls_.size()); }
  int GetCallClass(int i) override;
  double GetCallTime(int i) override;

  // Timing and tests: keep a copy of the points of every pulse handed to the classifier
  // in the detection (off unless asked for).
  void KeepPulses(bool on) { keepPulses_ = on; }
  const std::vector<std::vector<float>> &KeptPulses() const { return kept_; }

private:
  static constexpr int kRing = 32;
  static constexpr int kMaxPoints = 2048;

  void AddInterval(double x);
  void AppendPoint(float f, float change);
  void ClosePulse(double x, double elapsed, float p1, float p2);

  struct Call {
    int subModel;
    double time;
  };

  const Classifier *classifier_;
  int version_ = 0;
  ZcRatioConverter ratio_{ZcRatioConverter::Split16::kSingleGuarded};
  float runningTime_ = 0;
  float interval_[kRing] = {}, start_[kRing] = {}, frequency_[kRing] = {};
  int pos_ = 0;
  long seen_ = 0;
  int run_ = 0;
  float refractory_ = 0;
  double pulseStart_ = 0;
  float lastPointFrequency_ = 0;
  std::vector<float> points_;  // (frequency, change) pairs
  PulseStats stats_;
  DetectionTally tally_;
  ClassifyScratch scratch_;
  std::vector<Call> calls_;
  bool keepPulses_ = false;
  std::vector<std::vector<float>> kept_;
};
