// The detector's audible-mode half: syllables found in the dB spectrogram, each
// syllable's dominant frequency tracked frame by frame, and per accepted syllable a
// block of feature records (and, with the zero-crossing output, events synthesised
// from the track). A syllable is judged against the running per-bin mean of the
// backlog, so the tracker keeps that mean up to date as frames enter and leave it.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/OutputAnalysis.h"

namespace {

constexpr float kAboveMean = 12.0f;     // dB a peak must rise above its bin's mean
constexpr float kBelowMaximum = 18.0f;  // dB a frame may lie below the local maximum
constexpr float kMinMargin = 18.0f;     // dB the best frame must stand above the mean
constexpr int kMinSpan = 3;             // frames the longest piece must span
constexpr int kMinFrameRecords = 3;
constexpr int kShapes = 6;

}  // namespace

void OutputAnalysis::PrepareCosineWeights() {
  const int nb = maxBin_ - minBin_ + 1;
  const double fmin = settings_.minFrequency, fmax = settings_.maxFrequency;
  // No spectral shape can be described without a band; such frames give no records.
  cosineUsable_ = nb > 0 && fmax > fmin;
  if (!cosineUsable_) return;
  // Bin frequencies are counted from bin 0 rather than from the band's first bin:
  // stored models were trained on these weights.
  for (int m = 1; m <= kShapes; ++m) {
    float *row = &cosine_[(m - 1) * stride_];
    for (int k = 0; k < nb; ++k) {
      const double fk = static_cast<double>(k) * sampleRate_ / (2.0 * n_);
      row[k] = static_cast<float>(std::cos(M_PI * m * (nb * (fk - fmin) / (fmax - fmin) + 0.5) / nb));
    }
  }
}

void OutputAnalysis::AddToMean(Channel &c, int64_t from, int64_t to, bool add) {
  const int bins = maxBin_ + 1;
  double *sum = c.dbSum.data();
  for (int64_t f = from; f < to; ++f) {
    const int pos = Pos(f);
    if (c.silent[pos]) continue;
    const float *db = &c.values[pos * stride_];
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

void OutputAnalysis::DropFromMean(Channel &c, int64_t newTrail) {
  if (c.trail >= newTrail) return;
  const int64_t end = std::min(newTrail, c.lead);
  if (end > c.trail) AddToMean(c, c.trail, end, false);
  c.trail = newTrail;
  c.lead = std::max(c.lead, newTrail);
}

double OutputAnalysis::GetRunningMeanDb(int channel, int bin, int64_t *from, int64_t *to) const {
  const Channel &c = channels_[channel];
  *from = c.trail;
  *to = c.lead;
  if (batMode_ || c.summedFrames == 0 || bin < 0 || bin >= static_cast<int>(c.dbSum.size())) return 0.0;
  return c.dbSum[bin] / static_cast<double>(c.summedFrames);
}

void OutputAnalysis::FindPeakAndEdges(Channel &c, int64_t frame) {
  const int pos = Pos(frame);
  const float *db = &c.values[pos * stride_];
  const float *mean = mean_.data();
  // The peak is sought only above the first bin that rises clearly out of the low
  // end, so that the roll-off below a recorder's high-pass filter is never taken.
  int rise = 0;
  float low = db[0];
  for (int k = 1; k <= maxBin_; ++k) {
    low = std::min(low, db[k]);
    if (db[k] > low + kAboveMean) {
      rise = k;
      break;
    }
  }
  float peak = 0.0f;
  int bin = 0;
  if (rise > 0) {
    for (int k = std::max(rise, minBin_); k <= maxBin_; ++k) {
      const float v = db[k];
      if (v > mean[k] + kAboveMean && (bin == 0 || v > peak)) {
        peak = v;
        bin = k;
      }
    }
  }
  int upper = 0, lower = 0;
  if (bin >= 1 && !c.silent[pos]) {
    int k = bin + 1;
    while (k < maxBin_ && db[k] > mean[k] + kAboveMean) ++k;
    upper = std::min(k, maxBin_);
    k = bin - 1;
    while (k > minBin_ && db[k] > mean[k] + kAboveMean) --k;
    lower = std::max(k, minBin_);
  }
  c.peakValue[pos] = peak;
  c.peakBin[pos] = bin;
  c.upper[pos] = upper;
  c.lower[pos] = lower;
}

bool OutputAnalysis::ExtractSyllable(int channel) {
  Channel &c = channels_[channel];
  const int64_t end = c.written;
  if (c.read >= end) return false;

  // The running mean follows the backlog: frames the read index has passed leave
  // it, frames written since the last step join it.
  if (c.trail < c.read) AddToMean(c, c.trail, std::min(c.read, c.lead), false);
  c.trail = c.read;
  const int64_t fresh = std::max(c.lead, c.read);
  AddToMean(c, fresh, end, true);
  if (c.summedFrames == 0) {
    // Nothing but silence waits: it holds no syllable.
    c.read = c.trail = c.lead = end;
    return true;
  }
  const double inverse = 1.0 / static_cast<double>(c.summedFrames);
  for (int k = 0; k <= maxBin_; ++k) mean_[k] = static_cast<float>(c.dbSum[k] * inverse);
  for (int64_t f = fresh; f < end; ++f) FindPeakAndEdges(c, f);
  c.lead = end;

  const int64_t r = c.read;
  const int gap = gapFrames_, maxFrames = maxFrames_;
  // Frames outside the segment so far (not yet written, or before its first frame)
  // read as frames without signal.
  auto peakAt = [&](int64_t f) { return f >= 0 && f < end ? c.peakValue[Pos(f)] : 0.0f; };
  auto upperAt = [&](int64_t f) { return f >= 0 && f < end ? c.upper[Pos(f)] : 0; };
  auto lowerAt = [&](int64_t f) { return f >= 0 && f < end ? c.lower[Pos(f)] : 0; };

  float local = peakAt(r);
  for (int64_t f = r + 1; f < r + gap && f < end; ++f) local = std::max(local, peakAt(f));
  // Looking one gap ahead keeps a syllable's quiet start from being judged against
  // itself alone.
  auto lookAhead = [&](int64_t f) { local = std::max(local, peakAt(f + gap)); };
  auto startsAt = [&](int64_t f) {
    for (int64_t g = f; g < f + 3; ++g) {
      const float v = peakAt(g);
      if (g >= end || !(v > 0.0f) || !(v > local - kBelowMaximum)) return false;
    }
    return true;
  };
  auto passes = [&](int64_t f, int64_t neighbour) {
    const int pos = Pos(f);
    const int bin = c.peakBin[pos];
    const float v = c.values[pos * stride_ + bin];
    if (!(v >= mean_[bin] + kAboveMean) || !(v >= local - kBelowMaximum)) return false;
    return c.upper[pos] >= lowerAt(neighbour) && c.lower[pos] <= upperAt(neighbour);
  };
  auto clearTrack = [&](int64_t f) {
    trackBin_[Pos(f)] = 0.0f;
    trackValue_[Pos(f)] = 0.0f;
  };
  auto setTrack = [&](int64_t f) {
    const int pos = Pos(f);
    trackBin_[pos] = static_cast<float>(c.peakBin[pos]);
    trackValue_[pos] = c.peakValue[pos];
  };
  auto margin = [&](int64_t f) { return c.peakValue[Pos(f)] - mean_[c.peakBin[Pos(f)]]; };

  // A syllable starts with three frames in a row that stand out.
  int64_t l = 0;
  bool found = false;
  for (; l < maxFrames && r + l < end; ++l) {
    lookAhead(r + l);
    if (startsAt(r + l)) {
      found = true;
      break;
    }
  }
  if (!found || l > 0) {
    c.read = r + l;
    return true;
  }

  // A chain of pieces, each grown both ways from its loudest frame, joined across
  // gaps shorter than the maximum gap.
  float maximum = 0.0f, bestMargin = 0.0f;
  int64_t longestSpan = 0;
  int runLower = maxBin_, runUpper = minBin_;
  int keptLower = maxBin_, keptUpper = minBin_;
  int pieces = 0;
  int64_t w = 0;
  bool endedWithGap = false;
  for (;;) {
    const int64_t pieceStart = w;
    int64_t anchor = w;
    float best = 0.0f;
    bool any = false;
    for (int64_t o = w; o < maxFrames && r + o < end; ++o) {
      lookAhead(r + o);
      clearTrack(r + o);
      if (!passes(r + o, r + o - 1)) break;
      const float v = c.peakValue[Pos(r + o)];
      if (!any || v > best) {
        any = true;
        best = v;
        anchor = o;
      }
    }
    maximum = std::max(maximum, c.peakValue[Pos(r + anchor)]);
    setTrack(r + anchor);
    bestMargin = std::max(bestMargin, margin(r + anchor));
    int64_t firstKept = anchor, lastKept = anchor;
    auto keep = [&](int64_t o) {
      const int64_t f = r + o;
      setTrack(f);
      runLower = std::min(runLower, c.lower[Pos(f)]);
      runUpper = std::max(runUpper, c.upper[Pos(f)]);
      bestMargin = std::max(bestMargin, margin(f));
    };
    for (int64_t o = anchor - 1; o >= w; --o) {
      if (!passes(r + o, r + o + 1)) {
        for (int64_t q = w; q <= o; ++q) clearTrack(r + q);
        break;
      }
      keep(o);
      firstKept = o;
    }
    for (int64_t o = anchor + 1; o <= maxFrames && r + o < end; ++o) {
      lookAhead(r + o);
      if (!passes(r + o, r + o - 1)) {
        clearTrack(r + o);
        break;
      }
      keep(o);
      lastKept = o;
    }
    if (pieces > 0 && !(runUpper >= keptLower && keptUpper >= runLower)) {
      w = pieceStart;
      break;
    }
    ++pieces;
    w = lastKept + 1;
    keptUpper = std::max(keptUpper, runUpper);
    keptLower = std::min(keptLower, runLower);
    longestSpan = std::max(longestSpan, lastKept - firstKept);

    int64_t next = -1;
    bool reachedEnd = false;
    for (int64_t o = w; o < w + gap; ++o) {
      if (r + o >= end) {
        reachedEnd = true;
        break;
      }
      lookAhead(r + o);
      clearTrack(r + o);
      if (startsAt(r + o)) {
        next = o;
        break;
      }
    }
    if (next < 0) {
      endedWithGap = !reachedEnd;
      break;
    }
    w = next;
    if (next >= maxFrames) break;
  }

  const int64_t first = r;
  const int frames = static_cast<int>(w);
  c.read = r + w + (endedWithGap ? gap : 0);
  if (frames < minFrames_ || bestMargin < kMinMargin || longestSpan < kMinSpan) return true;
  if (WriteSyllableRecords(c, channel, first, frames, maximum) < kMinFrameRecords) return true;
  // An accepted syllable is the audible mode's valid pulse: the outputs' noise rules and
  // "/analysis/mincalls" then count syllables.
  ++c.validPulses;
  if (settings_.zcEnable != 0) SyllableZeroCrossings(c, first, frames);
  return true;
}

int OutputAnalysis::WriteSyllableRecords(Channel &c, int channel, int64_t first, int frames, float maximum) {
  const int capacity = kRingFrames;
  const int unread = (c.featureWrite - c.featureRead + capacity) % capacity;
  // Room for the header, the statistics and the frame records; unread records are
  // never overwritten. A detection without room is still counted, so that its zero
  // crossings are kept.
  const int room = capacity - 1 - unread - 2;
  bool store = featureRing_ && room >= 0;
  const int nb = maxBin_ - minBin_ + 1;
  if (cosineUsable_)
    for (int k = minBin_; k <= maxBin_; ++k) meanPower_[k] = std::pow(10.0f, mean_[k] / 10.0f);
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
      const float *db = &c.values[pos * stride_];
      const float *power = &c.summed[pos * stride_];
      double sum = 0;
      for (int k = minBin_; k <= maxBin_; ++k) {
        float x = 0.0f;
        if (db[k] >= mean_[k] + kAboveMean && db[k] >= maximum - kBelowMaximum) {
          const float excess = power[k] - meanPower_[k];
          if (excess > 0.0f) x = 10.0f * std::log10(excess);
        }
        shape_[k - minBin_] = x;
        sum += x;
      }
      if (sum != 0.0) {
        gave = true;
        if (++records > room) store = false;
        if (store) {
          FeatureRecord &rec = slot(1 + records);
          const float scale = static_cast<float>(1.0 / sum);
          for (int m = 0; m < kShapes; ++m) {
            const float *weight = &cosine_[m * stride_];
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
  header.v[FeatureRecord::kStartTime] = static_cast<float>(static_cast<double>(first) * hop_ / sampleRate_);
  header.v[FeatureRecord::kInputPosition] = static_cast<float>(inputPosition_);
  header.v[FeatureRecord::kChannel] = static_cast<float>(channel);
  SyllableStatistics(c, first, frames, &header, &stats);
  c.featureWrite = (headerAt + 2 + records) % capacity;
  return records;
}

void OutputAnalysis::SyllableStatistics(const Channel &c, int64_t first, int frames, FeatureRecord *header,
                                        FeatureRecord *stats) const {
  const double binHz = static_cast<double>(sampleRate_) / (2.0 * n_);
  const double secondsPerFrame = static_cast<double>(hop_) / sampleRate_;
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
  int minLower = maxBin_ + 1, maxUpper = 0;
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

void OutputAnalysis::SyllableZeroCrossings(Channel &c, int64_t first, int frames) {
  const double hopUs = hop_ * 1e6 / sampleRate_;
  const double binHz = static_cast<double>(sampleRate_) / (2.0 * n_);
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
      AppendEvent(c, t);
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
