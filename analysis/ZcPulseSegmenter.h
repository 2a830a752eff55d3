#pragma once
// Turns one channel's zero-crossing event times (the detector's ring, or a
// zero-crossing recording's time list) into bat pulses and calls: a 32-interval window
// finds runs of smoothly changing frequency, each run becomes a pulse measured by a
// PulseStats, and at the channel's end the pulses are grouped into calls at the
// maximum gap and written as FeatureRecord blocks (a header, a statistics record, then
// point records of six (frequency, change) pairs). The cluster feeder and the
// cluster-based classifier each own segmenters on their own limits and drain the
// records between ReadIndex() and WriteIndex() after Finish.
//
// Events of any division ratio from 1 to 255 are brought to ratio 8 first: 16 splits
// each interval in two, 1, 2 and 4 sum intervals, and any other ratio is re-timed by
// interpolating every 8th crossing. Times are kept in double, so a call a minute into
// a segment is measured as one at its start. Per-crossing work is constant; the stores
// are allocated once and the record store grows only when a segment needs more.

#include <vector>

#include "analysis/FeatureRecord.h"
#include "analysis/PulseStats.h"
#include "analysis/ZcRatioConverter.h"
#include "foundation/DetectionWindow.h"

struct ZcSegmenterLimits {
  DetectionWindow window;
  int minCalls = 2;  // valid pulses a segment and a call need
};

class ZcPulseSegmenter {
public:
  static constexpr int kRecords = FeatureRecord::kMaxPerDetection;  // grown by as many
  static constexpr int kMaxPoints = 32768;
  static constexpr int kMaxPulses = 8192;
  static constexpr int kWindow = 32;

  using Point = PulsePoint;  // time in s from the segment start
  struct Pulse {
    int firstPoint;
    float time;       // characteristic point, s
    float frequency;  // Hz
    // The streaming fit (indices into the pulse's points), -1 when the estimator did
    // not take exactly the pulse's points.
    int knee, character;
  };

  explicit ZcPulseSegmenter(const ZcSegmenterLimits &limits);
  // The streaming estimator points into the segmenter's own point store.
  ZcPulseSegmenter(const ZcPulseSegmenter &) = delete;
  ZcPulseSegmenter &operator=(const ZcPulseSegmenter &) = delete;

  // A channel segment starts; inputPosition is the input's 0-based place in the batch
  // list (0 without one). A ratio outside 1..255 is taken as 8.
  void Reset(int divRatio, int inputPosition);
  // One event, µs from the segment start, in time order.
  void AddCrossing(double time);
  // The segment ended: the records are complete afterwards.
  void Finish();

  const FeatureRecord *Records() const { return records_.data(); }
  int ReadIndex() const { return readIndex_; }
  int WriteIndex() const { return writeIndex_; }
  void SetReadIndex(int index) { readIndex_ = index; }
  bool IsFinished() const { return finished_; }

  const Point *Points() const { return points_.data(); }
  int PointCount() const { return pointCount_; }
  const Pulse *Pulses() const { return pulses_.data(); }
  int PulseCount() const { return pulseCount_; }
  // The streaming estimator, and the parameters of the last call written.
  const PulseStats &Stats() const { return stream_; }
  const PulseParams &LastParams() const { return last_; }

private:
  // The stream and every call are measured within the same limits.
  void StartMeasuring(PulseStats *stats) const;
  void AddInterval(double x);
  void AddPoint(double time, double frequency);
  void AddWindowPoint(int slot, double frequency);
  void StorePulse();
  void EndRun(double x, float b);
  void WriteCalls();
  FeatureRecord &RecordAt(int index);

  ZcSegmenterLimits limits_;
  ZcRatioConverter ratio_{ZcRatioConverter::Split16::kDouble};
  int inputPosition_ = 0;
  PulseStats stream_;
  PulseStats call_;  // measures each call as it is written
  PulseParams last_;

  std::vector<FeatureRecord> records_;
  int writeIndex_ = 0;
  int readIndex_ = 0;
  bool finished_ = false;

  // Interval window.
  float rate_[kWindow] = {};  // Hz of each interval, made once as it arrives
  double start_[kWindow] = {};
  float estimate_[kWindow] = {};
  long long intervals_ = 0;
  double total_ = 0;  // µs
  int run_ = 0;
  double refractory_ = 0;  // µs

  std::vector<Point> points_;
  int pointCount_ = 0;
  std::vector<Pulse> pulses_;
  int pulseCount_ = 0;
  int pulseFirst_ = 0;  // first point of the pulse being collected
};
