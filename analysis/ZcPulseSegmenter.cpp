/*
 * Segments one channel's ratio-8 event intervals into pulses and calls. AddCrossing passes times
 * to the ratio converter, which calls AddInterval for each interval. A 32-slot window tests each
 * interval for smooth frequency change, and smooth runs feed points through AddPoint into the
 * streaming PulseStats. EndRun, or the stream's gap rule, closes a pulse, which StorePulse keeps
 * or which is dropped. Finish flushes the window, and WriteCalls groups the pulses at the maximum
 * gap and measures each group again with call_ to write its records; Reset must come before each
 * segment.
 */
#include "analysis/ZcPulseSegmenter.h"

#include <cmath>

ZcPulseSegmenter::ZcPulseSegmenter(const ZcSegmenterLimits &limits)
    : limits_(limits), records_(kRecords), points_(kMaxPoints), pulses_(kMaxPulses + 1) {}

void ZcPulseSegmenter::StartMeasuring(PulseStats *stats) const {
  const DetectionWindow &w = limits_.window;
  stats->Init(8, w.minDuration, w.maxDuration, w.minFrequency, w.maxFrequency, 0.002);
}

void ZcPulseSegmenter::Reset(int divRatio, int inputPosition) {
  ratio_.Reset(divRatio);
  inputPosition_ = inputPosition;
  readIndex_ = writeIndex_ = 0;
  finished_ = false;
  StartMeasuring(&stream_);
  stream_.ExpectPulse(points_.data(), kMaxPoints);
  for (int i = 0; i < kWindow; ++i) rate_[i] = start_[i] = estimate_[i] = 0;
  intervals_ = 0;
  total_ = 0;
  run_ = 0;
  refractory_ = 0;
  pointCount_ = 0;
  pulseCount_ = 0;
  pulseFirst_ = 0;
  pulses_[0].firstPoint = 0;
}

void ZcPulseSegmenter::AddCrossing(double time) {
  ratio_.Add(time, [this](double interval) { AddInterval(interval); });
}

FeatureRecord &ZcPulseSegmenter::RecordAt(int index) {
  // Grows by kRecords whenever an index reaches the end; calls write consecutive indices, so one
  // step is enough.
  if (index >= static_cast<int>(records_.size())) records_.resize(records_.size() + kRecords);
  return records_[index];
}

void ZcPulseSegmenter::StorePulse() {
  // Once kMaxPulses are stored, further pulses are dropped without being counted.
  if (pulseCount_ >= kMaxPulses) return;
  Pulse &p = pulses_[pulseCount_];
  p.time = stream_.CharacteristicTime();
  p.frequency = stream_.CharacteristicFrequency();
  // Writing the calls measures the same points again; their fit is kept for it.
  const bool whole = stream_.LastMatched() && stream_.LastPointCount() == pointCount_ - pulseFirst_;
  p.knee = whole ? stream_.LastKnee() : -1;
  p.character = whole ? stream_.LastCharacter() : -1;
  ++pulseCount_;
  // The next pulse starts after this one's points, and the stream collects into the rest of the
  // store.
  pulseFirst_ = pointCount_;
  pulses_[pulseCount_].firstPoint = pointCount_;
  stream_.ExpectPulse(points_.data() + pulseFirst_, kMaxPoints - pulseFirst_);
}

void ZcPulseSegmenter::AddPoint(double time, double frequency) {
  // With a full point or pulse store, the point is dropped.
  if (pointCount_ >= kMaxPoints || pulseCount_ >= kMaxPulses) return;
  stream_.ClearFlags();
  stream_.AddPoint(time, frequency);
  if (stream_.Closed()) {
    // The gap rule closed the pulse before this point.
    if (stream_.Valid())
      StorePulse();
    else
      pointCount_ = pulseFirst_;
  }
  // After a close, pointCount_ equals pulseFirst_, so this point becomes the first of the next
  // pulse.
  points_[pointCount_].time = time;
  points_[pointCount_].frequency = static_cast<float>(frequency);
  ++pointCount_;
}

// Point j of a run: where interval j begins, at the mean frequency of the two before it.
void ZcPulseSegmenter::AddWindowPoint(int slot, double frequency) {
  // start_ holds µs; points are in seconds.
  AddPoint(start_[slot & (kWindow - 1)] / 1000000.0, frequency);
}

void ZcPulseSegmenter::AddInterval(double value) {
  const double x = std::floor(value);
  const int k = static_cast<int>(intervals_ & (kWindow - 1));
  start_[k] = total_;
  total_ += x;
  refractory_ -= x;
  // At ratio 8 an interval spans eight crossings, which is four cycles, so x = 100 µs gives 40000
  // Hz.
  rate_[k] = static_cast<float>(4000000.0 / x);
  ++intervals_;
  if (intervals_ < 4) return;

  auto slot = [k](int back) { return (k - back) & (kWindow - 1); };
  auto freq = [this](int s) { return rate_[s]; };
  const float a = (freq(slot(3)) + freq(slot(2))) / 2;
  estimate_[k] = a;
  const float b = (freq(slot(2)) + freq(slot(1))) / 2;
  const float s = (freq(slot(1)) + freq(k)) / 2 + a;
  const float w = std::fabs(s - 2 * b) / s;
  // A window is smooth when w (the second difference of the three overlapping pair means, relative
  // to s) stays under b × 7.5e-7, which is 0.03 at b = 40000 Hz. The older pair mean a must also
  // reach the minimum frequency, and the refractory time must have run out.
  const bool smooth = w < b * 6 / 1e6f * 0.125f && a >= limits_.window.minFrequency && refractory_ <= 0;

  auto point = [this, &slot](int back) { AddWindowPoint(slot(back), estimate_[slot(back - 1)]); };
  if (smooth) {
    ++run_;
    // The fifth smooth window in a row starts the pulse with the three oldest slots' points; each
    // later one adds one more.
    if (run_ == 5) {
      point(5);
      point(4);
      point(3);
    } else if (run_ > 5) {
      point(3);
    }
    return;
  }
  EndRun(x, b);
}

void ZcPulseSegmenter::EndRun(double x, float b) {
  // intervals_ already counts the interval that ended the run, so k is its slot.
  const int k = static_cast<int>((intervals_ - 1) & (kWindow - 1));
  auto slot = [k](int back) { return (k - back) & (kWindow - 1); };
  auto point = [this, &slot](int back) { AddWindowPoint(slot(back), estimate_[slot(back - 1)]); };
  auto tail = [&]() {
    point(2);
    point(1);
    AddWindowPoint(k, b);
  };
  // A run of five or more has added points through slot k-4, so k-3 through k remain.
  if (run_ > 5) {
    point(3);
    tail();
  } else if (run_ >= 1 && limits_.window.minDuration < 2) {
    // Points the run has not added yet: at 5 it added k-5 and k-4 already.
    if (run_ == 4) point(5);
    if (run_ >= 3 && run_ <= 4) point(4);
    if (run_ >= 2) point(3);
    tail();
  } else {
    stream_.DropPoints();
    pointCount_ = pulseFirst_;
    run_ = 0;
    return;
  }
  stream_.ClearFlags();
  stream_.MeasurePulse();
  if (stream_.Valid()) {
    StorePulse();
    // Blocks new runs until 2000 µs after the ending interval began: x = 500 leaves 1500 µs for
    // the following intervals to use up.
    refractory_ = 2000 - x;
  } else {
    // A pulse that fails measurement gives back its points.
    pointCount_ = pulseFirst_;
  }
  run_ = 0;
}

void ZcPulseSegmenter::Finish() {
  // A second of silence ends any run.
  AddInterval(1000000.0);
  stream_.ClearFlags();
  stream_.Finish();
  if (stream_.Valid()) StorePulse();
  // A segment with fewer than minCalls pulses writes no records.
  if (pulseCount_ >= limits_.minCalls && pulseCount_ > 0) WriteCalls();
  finished_ = true;
}

void ZcPulseSegmenter::WriteCalls() {
  PulseStats &call = call_;
  int first = 0;
  for (int i = 0; i < pulseCount_; ++i) {
    const int end = pulses_[i + 1].firstPoint;  // one past pulse i's last point
    const bool last = i + 1 == pulseCount_;
    // A pulse ends a call when it is the last one, or when the gap from its last point to the next
    // pulse's first exceeds maxGap.
    if (!last && points_[end].time - points_[end - 1].time <= limits_.window.maxGap) continue;

    // Pulses first..i form one call.
    StartMeasuring(&call);
    const int header = writeIndex_;
    RecordAt(header).Clear();
    RecordAt(header + 1).Clear();
    int at = header + 2;
    int pair = 0;
    const int p0 = pulses_[first].firstPoint;
    for (int p = first; p <= i; ++p) {
      const int a = pulses_[p].firstPoint, z = pulses_[p + 1].firstPoint;
      for (int q = a; q < z; ++q) {
        call.AddPoint(points_[q].time, points_[q].frequency);
        // After the first point, which may have closed the pulse before.
        if (q == a) call.ExpectPulse(&points_[a], z - a, pulses_[p].knee, pulses_[p].character);
        const float f = points_[q].frequency;
        // The first point of a pulse takes the change to the next point (0 when alone); every
        // other point takes the change from the one before.
        const float change = q == a ? (q + 1 < z ? points_[q + 1].frequency - f : 0.0f) : f - points_[q - 1].frequency;
        if (pair == 0) RecordAt(at).Clear();
        FeatureRecord &r = RecordAt(at);
        r.v[2 * pair] = f;
        r.v[2 * pair + 1] = change;
        if (++pair == 6) {
          pair = 0;
          ++at;
        }
      }
    }
    const PulseParams &params = call.Finish();
    const int lastPoint = pulses_[i + 1].firstPoint - 1;
    // A call with fewer than minCalls measured pulses leaves writeIndex_ unchanged, so the next
    // call overwrites its records.
    if (params.n >= limits_.minCalls && params.n > 0) {
      last_ = params;
      FeatureRecord &h = RecordAt(header);
      h.v[0] = FeatureRecord::kHeader;
      h.v[FeatureRecord::kStartTime] = static_cast<float>(points_[p0].time);
      h.v[FeatureRecord::kDuration] = static_cast<float>(points_[lastPoint].time - points_[p0].time);
      h.v[FeatureRecord::kInputPosition] = static_cast<float>(inputPosition_);
      h.v[FeatureRecord::kMinFrequency] = static_cast<float>(params.fmin);
      h.v[FeatureRecord::kMeanFrequency] = static_cast<float>(params.fmean);
      h.v[FeatureRecord::kMaxFrequency] = static_cast<float>(params.fmax);
      FeatureRecord &s = RecordAt(header + 1);
      const double values[12] = {FeatureRecord::kStatistics,
                                 params.fc,
                                 params.sc,
                                 params.fmax,
                                 params.fmin,
                                 params.fmean,
                                 params.tbc,
                                 params.fk,
                                 params.tk,
                                 params.s1,
                                 params.tc,
                                 params.dur};
      for (int v = 0; v < 12; ++v) s.v[v] = static_cast<float>(values[v]);
      // e.g. 14 points fill two records and two pairs of a third, so the block ends at header + 5.
      writeIndex_ = pair == 0 ? at : at + 1;  // the open record's rest stays (0, 0)
    }
    first = i + 1;
  }
}
