#include "analysis/SyllableTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "analysis/VectorLoops.h"
#include "analysis/ZeroCrossingRing.h"

namespace {

constexpr float kAboveMean = 12.0f;     // dB a peak must rise above its bin's mean
constexpr float kBelowMaximum = 18.0f;  // dB a frame may lie below the local maximum
constexpr float kMinMargin = 18.0f;     // dB the best frame must stand above the mean
constexpr int kMinSpan = 3;             // frames the longest piece must span
constexpr int kMinFrameRecords = 3;
constexpr int kShapes = 6;

}  // namespace

SyllableTracker::SyllableTracker(const DetectorSettings &settings, SpectrogramRing *ring, ZeroCrossingRing *events)
    : settings_(settings),
      featureRing_(!settings.IsBatMode() && settings.clusterMode != 0),
      ring_(ring),
      events_(events) {}

bool SyllableTracker::Allocate(int maxHalfFrame) {
  for (ChannelState &c : channels_) {
    if (!c.upper.Allocate(SpectrogramRing::kFrames) || !c.lower.Allocate(SpectrogramRing::kFrames)) return false;
    if (featureRing_ && !c.features.Allocate(SpectrogramRing::kFrames)) return false;
  }
  const size_t bins = static_cast<size_t>(vector_loops::Padded(maxHalfFrame + 1));
  try {
    for (ChannelState &c : channels_) c.dbSum.assign(bins, 0.0);
    mean_.assign(bins, 0.0f);
    meanPower_.assign(bins, 0.0f);
    trackBin_.assign(SpectrogramRing::kFrames, 0.0f);
    trackValue_.assign(SpectrogramRing::kFrames, 0.0f);
    cosine_.assign(kShapes * bins, 0.0f);
    shape_.assign(bins, 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void SyllableTracker::Configure(const DetectorGeometry &geometry) {
  g_ = geometry;
  PrepareCosineWeights();
}

void SyllableTracker::Reset(int channel) {
  ChannelState &c = channels_[channel];
  c.trail = c.lead = c.summedFrames = 0;
  std::fill(c.dbSum.begin(), c.dbSum.end(), 0.0);
  c.featureWrite = c.featureRead = 0;
  c.validPulses = 0;
}

bool SyllableTracker::PopFeatureRecord(int channel, FeatureRecord *record) {
  if (!featureRing_ || channel < 0 || channel >= kMaxChannels) return false;
  ChannelState &c = channels_[channel];
  if (c.featureRead == c.featureWrite) return false;
  *record = c.features[c.featureRead];
  if (++c.featureRead == SpectrogramRing::kFrames) c.featureRead = 0;
  return true;
}

int SyllableTracker::GetFeatureRecordCount(int channel) const {
  if (!featureRing_ || channel < 0 || channel >= kMaxChannels) return 0;
  const ChannelState &c = channels_[channel];
  return (c.featureWrite - c.featureRead + SpectrogramRing::kFrames) % SpectrogramRing::kFrames;
}

void SyllableTracker::PrepareCosineWeights() {
  const int nb = g_.maxBin - g_.minBin + 1;
  const double fmin = settings_.window.minFrequency, fmax = settings_.window.maxFrequency;
  // No spectral shape can be described without a band; such frames give no records.
  cosineUsable_ = nb > 0 && fmax > fmin;
  if (!cosineUsable_) return;
  // Bin frequencies are counted from bin 0 rather than from the band's first bin:
  // stored models were trained on these weights.
  for (int m = 1; m <= kShapes; ++m) {
    float *row = &cosine_[(m - 1) * g_.stride];
    for (int k = 0; k < nb; ++k) {
      const double fk = static_cast<double>(k) * g_.sampleRate / (2.0 * g_.n);
      row[k] = static_cast<float>(std::cos(M_PI * m * (nb * (fk - fmin) / (fmax - fmin) + 0.5) / nb));
    }
  }
}

void SyllableTracker::AddToMean(ChannelState &c, const SpectrogramRing::ChannelRows &rows, int64_t from, int64_t to,
                                bool add) {
  const int bins = g_.maxBin + 1;
  double *sum = c.dbSum.data();
  for (int64_t f = from; f < to; ++f) {
    if (rows.Silent(f)) continue;
    const float *db = rows.Values(f);
    if (add) {
      for (int k = 0; k < bins; ++k) sum[k] += db[k];
      ++c.summedFrames;
    } else {
      for (int k = 0; k < bins; ++k) sum[k] -= db[k];
      --c.summedFrames;
    }
  }
  // An empty mean restarts from exact zeros, whatever rounding the sums gathered.
  if (c.summedFrames == 0) std::fill(c.dbSum.begin(), c.dbSum.end(), 0.0);
}

void SyllableTracker::DropFromMean(ChannelState &c, const SpectrogramRing::ChannelRows &rows, int64_t newTrail) {
  if (c.trail >= newTrail) return;
  const int64_t end = std::min(newTrail, c.lead);
  if (end > c.trail) AddToMean(c, rows, c.trail, end, false);
  c.trail = newTrail;
  c.lead = std::max(c.lead, newTrail);
}

double SyllableTracker::GetRunningMeanDb(int channel, int bin, int64_t *from, int64_t *to) const {
  const ChannelState &c = channels_[channel];
  *from = c.trail;
  *to = c.lead;
  if (c.summedFrames == 0 || bin < 0 || bin >= static_cast<int>(c.dbSum.size())) return 0.0;
  return c.dbSum[bin] / static_cast<double>(c.summedFrames);
}

void SyllableTracker::FindPeakAndEdges(ChannelState &c, SpectrogramRing::ChannelRows &rows, int64_t frame) {
  const int pos = Pos(frame);
  const float *db = rows.Values(frame);
  const float *mean = mean_.data();
  // The peak is sought only above the first bin that rises clearly out of the low
  // end, so that the roll-off below a recorder's high-pass filter is never taken.
  int rise = 0;
  float low = db[0];
  for (int k = 1; k <= g_.maxBin; ++k) {
    low = std::min(low, db[k]);
    if (db[k] > low + kAboveMean) {
      rise = k;
      break;
    }
  }
  float peak = 0.0f;
  int bin = 0;
  if (rise > 0) {
    for (int k = std::max(rise, g_.minBin); k <= g_.maxBin; ++k) {
      const float v = db[k];
      if (v > mean[k] + kAboveMean && (bin == 0 || v > peak)) {
        peak = v;
        bin = k;
      }
    }
  }
  int upper = 0, lower = 0;
  if (bin >= 1 && !rows.Silent(frame)) {
    int k = bin + 1;
    while (k < g_.maxBin && db[k] > mean[k] + kAboveMean) ++k;
    upper = std::min(k, g_.maxBin);
    k = bin - 1;
    while (k > g_.minBin && db[k] > mean[k] + kAboveMean) --k;
    lower = std::max(k, g_.minBin);
  }
  rows.SetPeak(frame, peak, bin);
  c.upper[pos] = upper;
  c.lower[pos] = lower;
}

bool SyllableTracker::UpdateMean(ChannelState &c, SpectrogramRing::ChannelRows &rows, int64_t r, int64_t end) {
  // The running mean follows the backlog: frames the read index has passed leave
  // it, frames written since the last step join it.
  if (c.trail < r) AddToMean(c, rows, c.trail, std::min(r, c.lead), false);
  c.trail = r;
  const int64_t fresh = std::max(c.lead, r);
  AddToMean(c, rows, fresh, end, true);
  if (c.summedFrames == 0) {
    // Nothing but silence waits: it holds no syllable.
    rows.SetRead(end);
    c.trail = c.lead = end;
    return false;
  }
  const double inverse = 1.0 / static_cast<double>(c.summedFrames);
  for (int k = 0; k <= g_.maxBin; ++k) mean_[k] = static_cast<float>(c.dbSum[k] * inverse);
  for (int64_t f = fresh; f < end; ++f) FindPeakAndEdges(c, rows, f);
  c.lead = end;
  return true;
}

// One step's search over the frames from the read index to the newest: the local
// maximum they are judged against, the tests a frame must pass, and the frequency
// track of the syllable being grown.
class SyllableTracker::Search {
public:
  Search(SyllableTracker &tracker, const ChannelState &c, const SpectrogramRing::ChannelRows &rows, int64_t r,
         int64_t end)
      : t_(tracker), c_(c), rows_(rows), r_(r), end_(end), gap_(tracker.g_.gapFrames) {
    local_ = PeakAt(r);
    for (int64_t f = r + 1; f < r + gap_ && f < end; ++f) local_ = std::max(local_, PeakAt(f));
  }

  int64_t First() const { return r_; }
  // Whether the frame at the offset from the read index is written.
  bool Has(int64_t offset) const { return r_ + offset < end_; }
  // Frames outside the segment so far (not yet written, or before its first frame)
  // read as frames without signal.
  float PeakAt(int64_t f) const { return f >= 0 && f < end_ ? rows_.PeakValue(f) : 0.0f; }
  int UpperAt(int64_t f) const { return f >= 0 && f < end_ ? c_.upper[Pos(f)] : 0; }
  int LowerAt(int64_t f) const { return f >= 0 && f < end_ ? c_.lower[Pos(f)] : 0; }
  // Looking one gap ahead keeps a syllable's quiet start from being judged against
  // itself alone.
  void LookAhead(int64_t offset) { local_ = std::max(local_, PeakAt(r_ + offset + gap_)); }
  // Three frames in a row that stand out.
  bool StartsAt(int64_t offset) const {
    const int64_t f = r_ + offset;
    for (int64_t g = f; g < f + 3; ++g) {
      const float v = PeakAt(g);
      if (g >= end_ || !(v > 0.0f) || !(v > local_ - kBelowMaximum)) return false;
    }
    return true;
  }
  // The frame at the offset stands out and its band overlaps the neighbour's.
  bool Passes(int64_t offset, int64_t neighbourOffset) const {
    const int64_t f = r_ + offset;
    const int pos = Pos(f);
    const int bin = rows_.PeakBin(f);
    const float v = rows_.Values(f)[bin];
    if (!(v >= t_.mean_[bin] + kAboveMean) || !(v >= local_ - kBelowMaximum)) return false;
    const int64_t neighbour = r_ + neighbourOffset;
    return c_.upper[pos] >= LowerAt(neighbour) && c_.lower[pos] <= UpperAt(neighbour);
  }
  float Peak(int64_t offset) const { return rows_.PeakValue(r_ + offset); }
  float Margin(int64_t offset) const {
    const int64_t f = r_ + offset;
    return rows_.PeakValue(f) - t_.mean_[rows_.PeakBin(f)];
  }
  int Upper(int64_t offset) const { return c_.upper[Pos(r_ + offset)]; }
  int Lower(int64_t offset) const { return c_.lower[Pos(r_ + offset)]; }
  void ClearTrack(int64_t offset) {
    const int pos = Pos(r_ + offset);
    t_.trackBin_[pos] = 0.0f;
    t_.trackValue_[pos] = 0.0f;
  }
  void SetTrack(int64_t offset) {
    const int64_t f = r_ + offset;
    const int pos = Pos(f);
    t_.trackBin_[pos] = static_cast<float>(rows_.PeakBin(f));
    t_.trackValue_[pos] = rows_.PeakValue(f);
  }

private:
  SyllableTracker &t_;
  const ChannelState &c_;
  const SpectrogramRing::ChannelRows &rows_;
  const int64_t r_, end_;
  const int gap_;
  float local_ = 0.0f;  // the local maximum
};

bool SyllableTracker::FindStart(Search &s, int64_t *offset) {
  int64_t l = 0;
  for (; l < g_.maxFrames && s.Has(l); ++l) {
    s.LookAhead(l);
    if (s.StartsAt(l)) {
      *offset = l;
      return true;
    }
  }
  *offset = l;
  return false;
}

bool SyllableTracker::GrowPiece(Search &s, Syllable *y) {
  const int maxFrames = g_.maxFrames;
  const int64_t w = y->frames;
  // The anchor: the loudest of the frames that pass from the piece's start on.
  int64_t anchor = w;
  float best = 0.0f;
  bool any = false;
  for (int64_t o = w; o < maxFrames && s.Has(o); ++o) {
    s.LookAhead(o);
    s.ClearTrack(o);
    if (!s.Passes(o, o - 1)) break;
    const float v = s.Peak(o);
    if (!any || v > best) {
      any = true;
      best = v;
      anchor = o;
    }
  }
  y->maximum = std::max(y->maximum, s.Peak(anchor));
  s.SetTrack(anchor);
  y->bestMargin = std::max(y->bestMargin, s.Margin(anchor));
  int64_t firstKept = anchor, lastKept = anchor;
  auto keep = [&](int64_t o) {
    s.SetTrack(o);
    y->runLower = std::min(y->runLower, s.Lower(o));
    y->runUpper = std::max(y->runUpper, s.Upper(o));
    y->bestMargin = std::max(y->bestMargin, s.Margin(o));
  };
  for (int64_t o = anchor - 1; o >= w; --o) {
    if (!s.Passes(o, o + 1)) {
      for (int64_t q = w; q <= o; ++q) s.ClearTrack(q);
      break;
    }
    keep(o);
    firstKept = o;
  }
  for (int64_t o = anchor + 1; o <= maxFrames && s.Has(o); ++o) {
    s.LookAhead(o);
    if (!s.Passes(o, o - 1)) {
      s.ClearTrack(o);
      break;
    }
    keep(o);
    lastKept = o;
  }
  // A later piece joins only when its band meets the band kept so far; the syllable
  // then ends where the piece began.
  if (y->pieces > 0 && !(y->runUpper >= y->keptLower && y->keptUpper >= y->runLower)) return false;
  ++y->pieces;
  y->frames = lastKept + 1;
  y->keptUpper = std::max(y->keptUpper, y->runUpper);
  y->keptLower = std::min(y->keptLower, y->runLower);
  y->longestSpan = std::max(y->longestSpan, lastKept - firstKept);
  return true;
}

bool SyllableTracker::NextPiece(Search &s, Syllable *y) {
  const int64_t w = y->frames;
  int64_t next = -1;
  bool reachedEnd = false;
  for (int64_t o = w; o < w + g_.gapFrames; ++o) {
    if (!s.Has(o)) {
      reachedEnd = true;
      break;
    }
    s.LookAhead(o);
    s.ClearTrack(o);
    if (s.StartsAt(o)) {
      next = o;
      break;
    }
  }
  if (next < 0) {
    y->endedWithGap = !reachedEnd;
    return false;
  }
  y->frames = next;
  return next < g_.maxFrames;
}

bool SyllableTracker::ExtractSyllable(int channel) {
  ChannelState &c = channels_[channel];
  SpectrogramRing::ChannelRows &rows = ring_->Rows(channel);
  const int64_t end = rows.Written();
  const int64_t r = rows.Read();
  if (r >= end) return false;
  if (!UpdateMean(c, rows, r, end)) return true;

  Search s(*this, c, rows, r, end);
  int64_t start = 0;
  if (!FindStart(s, &start) || start > 0) {
    rows.SetRead(r + start);
    return true;
  }

  // A chain of pieces, each grown both ways from its loudest frame, joined across
  // gaps shorter than the maximum gap.
  Syllable y;
  y.runLower = y.keptLower = g_.maxBin;
  y.runUpper = y.keptUpper = g_.minBin;
  while (GrowPiece(s, &y) && NextPiece(s, &y)) {
  }

  const int64_t first = r;
  const int frames = static_cast<int>(y.frames);
  rows.SetRead(r + y.frames + (y.endedWithGap ? g_.gapFrames : 0));
  if (frames < g_.minFrames || y.bestMargin < kMinMargin || y.longestSpan < kMinSpan) return true;
  if (WriteSyllableRecords(c, rows, channel, first, frames, y.maximum) < kMinFrameRecords) return true;
  // An accepted syllable is the audible mode's valid pulse: the outputs' noise rules and
  // "/analysis/mincalls" then count syllables.
  ++c.validPulses;
  if (settings_.zcEnable != 0) SyllableZeroCrossings(channel, first, frames);
  return true;
}

int SyllableTracker::WriteSyllableRecords(ChannelState &c, const SpectrogramRing::ChannelRows &rows, int channel,
                                          int64_t first, int frames, float maximum) {
  const int capacity = SpectrogramRing::kFrames;
  const int unread = (c.featureWrite - c.featureRead + capacity) % capacity;
  // Room for the header, the statistics and the frame records; unread records are
  // never overwritten. A detection without room is still counted, so that its zero
  // crossings are kept.
  const int room = capacity - 1 - unread - 2;
  bool store = featureRing_ && room >= 0;
  const int nb = g_.maxBin - g_.minBin + 1;
  if (cosineUsable_)
    for (int k = g_.minBin; k <= g_.maxBin; ++k) meanPower_[k] = std::pow(10.0f, mean_[k] / 10.0f);
  const int headerAt = c.featureWrite;
  auto slot = [&](int i) -> FeatureRecord & { return c.features[(headerAt + i) % capacity]; };
  int records = 0;
  float previous[kShapes] = {};
  bool previousGave = false;
  for (int j = 0; j < frames; ++j) {
    const int64_t f = first + j;
    const int pos = Pos(f);
    bool gave = false;
    if (trackBin_[pos] > 0.0f && cosineUsable_) {
      const float *db = rows.Values(f);
      const float *power = rows.Summed(f);
      double sum = 0;
      for (int k = g_.minBin; k <= g_.maxBin; ++k) {
        float x = 0.0f;
        if (db[k] >= mean_[k] + kAboveMean && db[k] >= maximum - kBelowMaximum) {
          const float excess = power[k] - meanPower_[k];
          if (excess > 0.0f) x = 10.0f * std::log10(excess);
        }
        shape_[k - g_.minBin] = x;
        sum += x;
      }
      if (sum != 0.0) {
        gave = true;
        if (++records > room) store = false;
        if (store) {
          FeatureRecord &rec = slot(1 + records);
          const float scale = static_cast<float>(1.0 / sum);
          for (int m = 0; m < kShapes; ++m) {
            const float *weight = &cosine_[m * g_.stride];
            float acc = 0.0f;
            for (int k = 0; k < nb; ++k) acc += shape_[k] * weight[k];
            const float coefficient = acc * scale;
            rec.v[m] = coefficient;
            rec.v[kShapes + m] = previousGave ? coefficient - previous[m] : 0.0f;
            previous[m] = coefficient;
          }
        }
      }
    }
    previousGave = gave;
  }
  if (records < kMinFrameRecords || !store) return records;

  FeatureRecord &header = slot(0);
  FeatureRecord &stats = slot(1);
  header.Clear();
  stats.Clear();
  header.v[0] = FeatureRecord::kHeader;
  header.v[FeatureRecord::kStartTime] = static_cast<float>(static_cast<double>(first) * g_.hop / g_.sampleRate);
  header.v[FeatureRecord::kInputPosition] = static_cast<float>(inputPosition_);
  header.v[FeatureRecord::kChannel] = static_cast<float>(channel);
  SyllableStatistics(c, first, frames, &header, &stats);
  c.featureWrite = (headerAt + 2 + records) % capacity;
  return records;
}

void SyllableTracker::SyllableStatistics(const ChannelState &c, int64_t first, int frames, FeatureRecord *header,
                                         FeatureRecord *stats) const {
  const double binHz = static_cast<double>(g_.sampleRate) / (2.0 * g_.n);
  const double secondsPerFrame = static_cast<double>(g_.hop) / g_.sampleRate;
  int tracked = 0;
  double valueSum = 0;
  float valueMax = 0.0f;
  for (int j = 0; j < frames; ++j) {
    const int pos = Pos(first + j);
    if (trackBin_[pos] > 0.0f) {
      valueMax = tracked == 0 ? trackValue_[pos] : std::max(valueMax, trackValue_[pos]);
      ++tracked;
      valueSum += trackValue_[pos];
    }
  }
  const double mu = tracked > 0 ? valueSum / tracked : 0.0;
  // A syllable of even level would otherwise split into elements on noise alone.
  const double theta = valueMax - mu < 6.0 ? mu - 6.0 : mu;

  int j = 0;
  while (j < frames && !(trackValue_[Pos(first + j)] > theta)) ++j;
  double binSum = 0;
  int onFrames = 0;
  int minLower = g_.maxBin + 1, maxUpper = 0;
  bool inElement = false, seenElement = false;
  int elementStart = 0, intervals = 0;
  double elementBins = 0;
  int elementFrames = 0;
  double intervalSum = 0, changeSum = 0, ratioSum = 0, previousInterval = 0, previousHz = 0;
  for (; j < frames; ++j) {
    const int pos = Pos(first + j);
    const bool on = trackBin_[pos] > 0.0f && trackValue_[pos] > theta;
    if (on) {
      if (!inElement) {
        if (seenElement) {
          const double interval = (j - elementStart) * secondsPerFrame;
          intervalSum += interval;
          if (++intervals >= 2) changeSum += interval - previousInterval;
          previousInterval = interval;
        }
        seenElement = inElement = true;
        elementStart = j;
        elementBins = 0;
        elementFrames = 0;
      }
      binSum += trackBin_[pos];
      ++onFrames;
      elementBins += trackBin_[pos];
      ++elementFrames;
      minLower = std::min(minLower, c.lower[pos]);
      maxUpper = std::max(maxUpper, c.upper[pos]);
    } else if (inElement) {
      const double hz = binHz * elementBins / elementFrames;
      if (intervals > 0 && previousHz > 0) ratioSum += std::log(hz) - std::log(previousHz);
      previousHz = hz;
      inElement = false;
    }
  }

  const double duration = frames * secondsPerFrame;
  header->v[FeatureRecord::kDuration] = static_cast<float>(duration);
  header->v[FeatureRecord::kMinFrequency] = static_cast<float>(minLower * binHz);
  header->v[FeatureRecord::kMeanFrequency] = static_cast<float>(onFrames > 0 ? binHz * binSum / onFrames : 0.0);
  header->v[FeatureRecord::kMaxFrequency] = static_cast<float>(maxUpper * binHz);
  const float meanHz = header->v[FeatureRecord::kMeanFrequency];
  stats->v[0] = FeatureRecord::kStatistics;
  stats->v[1] = static_cast<float>(intervalSum / std::max(intervals, 1));
  stats->v[2] = static_cast<float>(changeSum / std::max(intervals - 1, 1));
  stats->v[3] = meanHz > 0.0f ? std::log(meanHz) : 0.0f;
  stats->v[4] = static_cast<float>(ratioSum / duration);
  stats->v[5] = static_cast<float>(static_cast<double>(tracked) / frames);
}

void SyllableTracker::SyllableZeroCrossings(int channel, int64_t first, int frames) {
  ZeroCrossingRing::Channel &events = events_->Of(channel);
  const double hopUs = g_.hop * 1e6 / g_.sampleRate;
  const double binHz = static_cast<double>(g_.sampleRate) / (2.0 * g_.n);
  const double ratio = settings_.zcDivRatio;
  double t = first * hopUs;
  for (int j = 0; j + 1 < frames; ++j) {
    const int64_t f = first + j;
    const double t0 = f * hopUs, t1 = t0 + hopUs;
    const float bin = trackBin_[Pos(f)];
    if (!(bin > 0.0f)) {
      t = t1;
      continue;
    }
    const float nextBin = trackBin_[Pos(f + 1)];
    const double f0 = bin * binHz;
    const double f1 = nextBin >= 1.0f ? nextBin * binHz : f0;
    const double p0 = ratio * 500000.0 / f0, p1 = ratio * 500000.0 / f1;
    const double began = t;
    while (t < t1) {
      events.Append(t);
      // The period moves linearly from this frame's frequency to the next one's.
      const double next = t + p0 + (t - t0) * (p1 - p0) / hopUs;
      if (!(next > t)) {
        std::printf("UNEXPECTED: U %f,%f UPF %f,%f HZ0 %f,%f HZ1 %f,%f PERIOD0 %f,%f PERIOD1 %f,%f\n", began, t, hopUs,
                    hopUs, f0, f0, f1, f1, p0, p0, p1, p1);
        // Times never run backwards, whatever the divide ratio.
        t = std::max(t, next);
        break;
      }
      t = next;
    }
  }
}
