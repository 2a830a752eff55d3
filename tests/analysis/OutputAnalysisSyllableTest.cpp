#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "DetectorHarness.h"
#include "analysis/OutputAnalysis.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "fixtures/BatSignals.h"
#include "storage/FileBase.h"

namespace output_analysis_syllable_test {

using fixtures::RenderChannel;
using fixtures::SweepCall;

// Every rate below gives bins of 93.75 Hz and frames of 5.333 ms.
constexpr double kBinHz = 93.75;

struct RateCase {
  int rate;
  int n;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.rate << " Hz"; }

SweepCall Syllable(double start, double duration, double f0, double f1, double amplitude = 6000, double ramp = 0.01) {
  SweepCall s;
  s.start = start;
  s.duration = duration;
  s.f0 = f0;
  s.f1 = f1;
  s.amplitude = amplitude;
  s.ramp = ramp;
  return s;
}

std::vector<int16_t> Render(int rate, double seconds, const std::vector<SweepCall> &calls, uint64_t seed = 11) {
  return RenderChannel(rate, seconds, calls, 30, seed);
}

struct Detection {
  FeatureRecord header, stats;
  std::vector<FeatureRecord> frames;
};

// Splits a reader's records into detections, checking that each is a header, a
// statistics record and then frame records only.
std::vector<Detection> Split(const std::vector<FeatureRecord> &records) {
  std::vector<Detection> out;
  for (size_t i = 0; i < records.size(); ++i) {
    const FeatureRecord &r = records[i];
    if (r.IsHeader()) {
      EXPECT_LT(i + 1, records.size());
      if (i + 1 >= records.size()) break;
      EXPECT_TRUE(records[i + 1].IsStatistics()) << "record " << i + 1;
      out.emplace_back();
      out.back().header = r;
      out.back().stats = records[++i];
    } else {
      EXPECT_FALSE(r.IsStatistics()) << "record " << i;
      EXPECT_FALSE(out.empty()) << "frame record before any header";
      if (!out.empty()) out.back().frames.push_back(r);
    }
    for (float v : r.v) EXPECT_TRUE(std::isfinite(v)) << "record " << i;
  }
  return out;
}

harness::RunResult RunAudible(OutputAnalysis &det, int rate, const std::vector<int16_t> &x) {
  return harness::Run(det, rate, 1, x);
}

std::vector<Detection> Detect(const DetectorSettings &settings, int rate, const std::vector<int16_t> &x) {
  OutputAnalysis det(nullptr, settings);
  EXPECT_TRUE(det.IsOk());
  const harness::RunResult res = RunAudible(det, rate, x);
  return Split(res.Records(0));
}

class Syllables : public ::testing::TestWithParam<RateCase> {
protected:
  int rate() const { return GetParam().rate; }
  double hop() const { return static_cast<double>(GetParam().n) / GetParam().rate; }  // s
};

// The up-sweeps of one pattern: 200 ms from 3 to 5 kHz.
std::vector<SweepCall> Sweeps(const std::vector<double> &onsets) {
  std::vector<SweepCall> calls;
  for (double t : onsets) calls.push_back(Syllable(t, 0.2, 3000, 5000));
  return calls;
}

void ExpectSweepBounds(const Detection &d, double onset, double hop) {
  const float *h = d.header.v;
  EXPECT_NEAR(h[FeatureRecord::kStartTime], onset, 3 * hop);
  EXPECT_NEAR(h[FeatureRecord::kDuration], 0.2, 4 * hop);
  EXPECT_NEAR(h[FeatureRecord::kMeanFrequency], 4000, kBinHz);
  EXPECT_LT(h[FeatureRecord::kMinFrequency], 3000);
  EXPECT_GE(h[FeatureRecord::kMinFrequency], 3000 - 12 * kBinHz);
  EXPECT_GT(h[FeatureRecord::kMaxFrequency], 5000);
  EXPECT_LE(h[FeatureRecord::kMaxFrequency], 5000 + 12 * kBinHz);
  EXPECT_GT(d.stats.v[5], 0.9f);
  // Written as zeros by the tracker: the class index and the unused values.
  for (int k : {5, 9, 10, 11}) EXPECT_EQ(h[k], 0.0f) << k;
  for (int k = 6; k < 12; ++k) EXPECT_EQ(d.stats.v[k], 0.0f) << k;
  EXPECT_GE(d.frames.size(), 3u);
  EXPECT_LE(d.frames.size(), static_cast<size_t>(std::lround(h[FeatureRecord::kDuration] / hop)));
}

TEST_P(Syllables, SweepsGiveOneDetectionEachWithTheirBounds) {
  const std::vector<double> onsets = {1.0, 2.5, 4.0};
  OutputAnalysis det(nullptr, harness::AudibleSettings());
  const harness::RunResult res = RunAudible(det, rate(), Render(rate(), 6.0, Sweeps(onsets)));
  const std::vector<Detection> d = Split(res.Records(0));
  ASSERT_EQ(d.size(), 3u);
  for (size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSweepBounds(d[i], onsets[i], hop());
    // Without a batch: input position 0; channel 0.
    EXPECT_EQ(d[i].header.v[FeatureRecord::kInputPosition], 0.0f);
    EXPECT_EQ(d[i].header.v[FeatureRecord::kChannel], 0.0f);
  }
  EXPECT_TRUE(res.Events(0).empty());  // no zero-crossing output asked for
  // Each accepted syllable is a valid pulse, for "/analysis/mincalls".
  EXPECT_EQ(res.Pulses(0), 3);
}

TEST_P(Syllables, GapsJoinOrSplitAndShortSyllablesAreDropped) {
  const struct {
    const char *name;
    std::vector<SweepCall> calls;
    size_t detections;
  } cases[] = {
      {"150 ms apart", {Syllable(1.0, 0.2, 3000, 5000), Syllable(1.35, 0.2, 3000, 5000)}, 1},
      {"600 ms apart", {Syllable(1.0, 0.2, 3000, 5000), Syllable(1.8, 0.2, 3000, 5000)}, 2},
      {"60 ms", {Syllable(1.0, 0.06, 3000, 5000)}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Detection> d = Detect(harness::AudibleSettings(), rate(), Render(rate(), 3.0, c.calls));
    ASSERT_EQ(d.size(), c.detections);
    if (c.detections == 1) {
      EXPECT_NEAR(d[0].header.v[FeatureRecord::kDuration], 0.55, 4 * hop());
    }
  }
}

// A train of short pips: each piece spans exactly three frames (two offsets), so
// however long the train, it is not a syllable; longer pips make one.
TEST_P(Syllables, PiecesSpanningTwoFramesMakeNoSyllable) {
  auto train = [&](double pip) {
    std::vector<SweepCall> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(Syllable(1.0 + 0.04 * i, pip, 4000, 4000, 6000, 0.001));
    return Render(rate(), 2.0, calls);
  };
  const auto shortPips = train(0.008);
  OutputAnalysis det(nullptr, harness::AudibleSettings());
  const harness::RunResult res = RunAudible(det, rate(), shortPips);
  EXPECT_EQ(res.Detections(0), 0);
  // Each pip stands out in three consecutive frames, enough to start a piece.
  const int64_t frames = det.GetFramesWritten(0);
  float loudest = 0;
  for (int64_t f = 0; f < frames; ++f) loudest = std::max(loudest, det.GetFramePeakValue(0, f));
  std::vector<int> runs;
  int run = 0;
  for (int64_t f = 0; f <= frames; ++f) {
    const float v = f < frames ? det.GetFramePeakValue(0, f) : 0.0f;
    if (v > 0 && v > loudest - 18) {
      ++run;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  EXPECT_EQ(runs, std::vector<int>(12, 3));
  EXPECT_EQ(Split(harness::Run(det, rate(), 1, train(0.015)).Records(0)).size(), 1u);
}

TEST_P(Syllables, HarmonicsFollowTheStrongerPartial) {
  for (double gainDb : {-6.0, 6.0}) {
    SCOPED_TRACE(gainDb);
    const double partial = 6000 * std::pow(10.0, gainDb / 20.0);
    const std::vector<SweepCall> calls = {Syllable(1.0, 0.3, 2000, 2000), Syllable(1.0, 0.3, 4000, 4000, partial)};
    const std::vector<Detection> d = Detect(harness::AudibleSettings(), rate(), Render(rate(), 2.0, calls));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NEAR(d[0].header.v[FeatureRecord::kMeanFrequency], gainDb < 0 ? 2000 : 4000, kBinHz);
  }
}

TEST_P(Syllables, FrameRecordsOfASteadyToneFollowTheCosineWeights) {
  const int bin = 43;  // 4031.25 Hz, the centre of a bin at every rate here
  const double onset = 1.0, length = 0.3, ramp = 0.01;
  OutputAnalysis det(nullptr, harness::AudibleSettings());
  const harness::RunResult res =
      RunAudible(det, rate(), Render(rate(), 2.0, {Syllable(onset, length, bin * kBinHz, bin * kBinHz)}));
  const std::vector<Detection> d = Split(res.Records(0));
  ASSERT_EQ(d.size(), 1u);
  const int lo = det.GetMinFrequencyBin(), hi = det.GetMaxFrequencyBin();
  const int nb = hi - lo + 1;
  const double fmin = 250, fmax = 10000;
  const double fk = (bin - lo) * static_cast<double>(rate()) / (2.0 * GetParam().n);
  const int64_t first = std::lround(d[0].header.v[FeatureRecord::kStartTime] / hop());
  const int frames = static_cast<int>(std::lround(d[0].header.v[FeatureRecord::kDuration] / hop()));
  // Every frame of a steady tone carries the track, so record j is frame first + j.
  ASSERT_EQ(d[0].frames.size(), static_cast<size_t>(frames));
  const int n = GetParam().n;
  int steadyFrames = 0;
  for (size_t j = 0; j < d[0].frames.size(); ++j) {
    SCOPED_TRACE(j);
    const float *v = d[0].frames[j].v;
    for (int m = 0; m < 6; ++m) EXPECT_TRUE(j > 0 || v[6 + m] == 0.0f) << "delta c" << m + 1;
    // Frames whose power (this frame's window and the one before) sees only the
    // tone's flat part: a one-bin spectrum that does not change.
    const double from = static_cast<double>(first + j - 1) * n, to = from + 3 * n;
    if (from < (onset + ramp) * rate() || to > (onset + length - ramp) * rate()) continue;
    ++steadyFrames;
    for (int m = 1; m <= 6; ++m) {
      const double expected = std::cos(M_PI * m * (nb * (fk - fmin) / (fmax - fmin) + 0.5) / nb);
      EXPECT_NEAR(v[m - 1], expected, 0.02) << "c" << m;
      EXPECT_NEAR(v[5 + m], 0.0f, 1e-3) << "delta c" << m;
    }
  }
  EXPECT_GT(steadyFrames, 40);
}

TEST_P(Syllables, ElementStatisticsFollowTheirDefinitions) {
  const int bins[] = {24, 32, 48, 64, 96};
  const int64_t firstFrame = 188;
  std::vector<SweepCall> calls;
  for (int i = 0; i < 5; ++i) {
    const double onset = (firstFrame + 16 * i) * hop();
    calls.push_back(Syllable(onset, 0.02, bins[i] * kBinHz, bins[i] * kBinHz, 6000, 0.002));
  }
  const std::vector<Detection> d = Detect(harness::AudibleSettings(), rate(), Render(rate(), 2.0, calls));
  ASSERT_EQ(d.size(), 1u);
  const float *h = d[0].header.v, *s = d[0].stats.v;
  EXPECT_NEAR(s[1], 16 * hop(), hop() / 4);
  EXPECT_NEAR(s[2], 0.0, hop() / 2);
  EXPECT_NEAR(s[3], std::log(h[FeatureRecord::kMeanFrequency]), 1e-6 * s[3]);
  // The log-frequency ratios add up to the ratio of the last closed element to the first.
  const double ratioSum = static_cast<double>(s[4]) * h[FeatureRecord::kDuration];
  bool matched = false;
  for (int j = 1; j < 5; ++j) {
    const double expected = std::log(static_cast<double>(bins[j]) / bins[0]);
    if (std::fabs(ratioSum - expected) <= 1e-5 * expected) matched = true;
  }
  EXPECT_TRUE(matched) << ratioSum;
}

TEST_P(Syllables, ZeroCrossingsFollowTheTrackedFrequency) {
  const double hz = 43 * kBinHz;
  const auto x = Render(rate(), 2.0, {Syllable(1.0, 0.3, hz, hz)});
  DetectorSettings settings = harness::AudibleSettings();
  settings.zcEnable = 1;
  settings.zcDivRatio = 8;
  OutputAnalysis det(nullptr, settings);
  const harness::RunResult res = RunAudible(det, rate(), x);
  const std::vector<Detection> d = Split(res.Records(0));
  ASSERT_EQ(d.size(), 1u);
  const std::vector<double> events = res.Events(0);
  EXPECT_TRUE(res.readersAgree);
  const double hopUs = hop() * 1e6;
  const double period = 8 * 500000.0 / hz;  // 992.248 µs
  ASSERT_GT(events.size(), 250u);
  for (size_t i = 1; i < events.size(); ++i) ASSERT_NEAR(events[i] - events[i - 1], period, 1e-3) << i;
  // The first event is the first tracked frame's own start, with no hop offset.
  const int64_t first = std::lround(d[0].header.v[FeatureRecord::kStartTime] / hop());
  EXPECT_NEAR(events[0], first * hopUs, 1e-6);
  const int frames = static_cast<int>(std::lround(d[0].header.v[FeatureRecord::kDuration] / hop()));
  EXPECT_LT(events.back(), (first + frames - 1) * hopUs);

  // Without the zero-crossing output: the same records and no events.
  OutputAnalysis off(nullptr, harness::AudibleSettings());
  const harness::RunResult quiet = RunAudible(off, rate(), x);
  EXPECT_TRUE(quiet.Events(0).empty());
  const std::vector<FeatureRecord> a = res.Records(0), b = quiet.Records(0);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(FeatureRecord) * a.size()), 0);
}

// A recording long enough to fill the whole frame ring with loud syllables, played
// first, leaves no trace in what the next segment gives, also for a syllable starting
// at its first frame.
TEST_P(Syllables, EarlierRecordingsLeaveNoTraceAndFrameZeroStartsASyllable) {
  const double seconds = (OutputAnalysis::kRingFrames + 100) * hop();
  std::vector<SweepCall> loudCalls;
  for (double t = 0.1; t + 0.3 < seconds; t += 0.7) loudCalls.push_back(Syllable(t, 0.3, 2000, 6000, 30000));
  const auto loud = RenderChannel(rate(), seconds, loudCalls, 0, 1);
  std::vector<SweepCall> calls = Sweeps({1.0, 2.5, 4.0});
  calls.insert(calls.begin(), Syllable(0.0, 0.2, 3000, 5000));
  const auto x = Render(rate(), 6.0, calls);
  DetectorSettings settings = harness::AudibleSettings();
  settings.zcEnable = 1;

  OutputAnalysis fresh(nullptr, settings);
  const harness::RunResult a = RunAudible(fresh, rate(), x);
  OutputAnalysis used(nullptr, settings);
  RunAudible(used, rate(), loud);
  const harness::RunResult b = RunAudible(used, rate(), x);

  const std::vector<Detection> d = Split(a.Records(0));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].header.v[FeatureRecord::kStartTime], 0.0f);
  EXPECT_NEAR(d[0].header.v[FeatureRecord::kDuration], 0.2, 4 * hop());
  const std::vector<FeatureRecord> ra = a.Records(0), rb = b.Records(0);
  ASSERT_EQ(ra.size(), rb.size());
  EXPECT_EQ(std::memcmp(ra.data(), rb.data(), sizeof(FeatureRecord) * ra.size()), 0);
  EXPECT_EQ(a.Events(0), b.Events(0));
}

INSTANTIATE_TEST_SUITE_P(Rates, Syllables,
                         ::testing::Values(RateCase{24000, 128}, RateCase{48000, 256}, RateCase{96000, 512}),
                         [](const ::testing::TestParamInfo<RateCase> &info) {
                           return std::to_string(info.param.rate);
                         });

// Past the detection lag (15.7 s at these settings) syllables are found while the
// recording streams, not only when the segment ends.
TEST(SyllableStream, ThirtySecondsMeetTheSameBounds) {
  const int rate = 48000;
  const double hop = 256.0 / rate;
  std::vector<double> onsets;
  for (double t = 1.0; t < 28.5; t += 1.5) onsets.push_back(t);
  OutputAnalysis det(nullptr, harness::AudibleSettings());
  const harness::RunResult res = RunAudible(det, rate, Render(rate, 30.0, Sweeps(onsets)));
  const std::vector<Detection> d = Split(res.Records(0));
  ASSERT_EQ(d.size(), onsets.size());
  for (size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSweepBounds(d[i], onsets[i], hop);
  }
}

TEST(SyllableStream, NonAdvancingEventStepsAreReportedAndLeaveTheRecords) {
  const int rate = 48000;
  const auto x = Render(rate, 2.0, {Syllable(1.0, 0.3, 4031.25, 4031.25)});
  DetectorSettings settings = harness::AudibleSettings();
  settings.zcEnable = 1;
  settings.zcDivRatio = 0;  // every step has length 0
  OutputAnalysis det(nullptr, settings);
  testing::internal::CaptureStdout();
  const harness::RunResult res = RunAudible(det, rate, x);
  const std::string out = testing::internal::GetCapturedStdout();
  OutputAnalysis plain(nullptr, harness::AudibleSettings());
  const harness::RunResult ref = RunAudible(plain, rate, x);
  ASSERT_EQ(Split(res.Records(0)).size(), 1u);
  const std::vector<FeatureRecord> a = res.Records(0), b = ref.Records(0);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(FeatureRecord) * a.size()), 0);
  // One event and one line per tracked frame but the last; the times never go back.
  const std::vector<double> events = res.Events(0);
  const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  EXPECT_EQ(events.size(), a.size() - 3);
  EXPECT_EQ(lines, events.size());
  EXPECT_EQ(out.rfind("UNEXPECTED: U ", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find(" UPF 5333.333333,5333.333333 HZ0 4031.250000,4031.250000 "), std::string::npos);
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
}

// Nobody drains the feature ring: detections that no longer fit are left out whole,
// and what is there is complete.
TEST(SyllableStream, AFullFeatureRingKeepsWholeDetections) {
  const int rate = 8000;  // windowmode 0: 32-point half frames, 250 frames a second
  std::vector<SweepCall> calls;
  for (double t = 0.5; t < 58; t += 1.4) calls.push_back(Syllable(t, 1.0, 1000, 2000));
  const auto x = Render(rate, 60.0, calls);
  DetectorSettings settings = harness::AudibleSettings(0);
  settings.zcEnable = 1;
  OutputAnalysis det(nullptr, settings);
  det.BeginStream(rate, 1, 256);
  std::vector<double> events;
  auto drainEvents = [&] {
    double t;
    while (det.PopZeroCrossing(0, OutputAnalysis::kZcReaderZcOutput, &t)) events.push_back(t);
  };
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    det.ProcessBlock(&x[f], 1u, 0);
    drainEvents();
  }
  det.EndAll();
  drainEvents();
  const int waiting = det.GetFeatureRecordCount(0);
  EXPECT_LT(waiting, OutputAnalysis::kRingFrames);
  std::vector<FeatureRecord> records(static_cast<size_t>(waiting));
  for (FeatureRecord &r : records) ASSERT_TRUE(det.PopFeatureRecord(0, &r));
  FeatureRecord extra;
  EXPECT_FALSE(det.PopFeatureRecord(0, &extra));
  const std::vector<Detection> d = Split(records);
  EXPECT_GT(d.size(), 20u);
  EXPECT_LT(d.size(), calls.size());
  for (const Detection &one : d) EXPECT_GT(one.frames.size(), 200u);
  // The syllables left out of the full ring still give their zero crossings.
  ASSERT_FALSE(events.empty());
  EXPECT_GT(events.back() / 1e6, d.back().header.v[FeatureRecord::kStartTime] + 8.0);
  // Whole detections only, in their order.
  for (size_t i = 1; i < d.size(); ++i)
    EXPECT_NEAR(d[i].header.v[FeatureRecord::kStartTime] - d[i - 1].header.v[FeatureRecord::kStartTime], 1.4, 0.02);
}

// Pips just over a maximum gap apart give the tracker two short steps each, fewer
// frames than large reader frames bring: the backlog fills the whole frame ring and
// its oldest frames are let go. The running mean still covers exactly the frames it
// names, and a syllable after the flood is found as usual.
TEST(SyllableStream, ABacklogFillingTheRingKeepsTheMeanExact) {
  const int rate = 24000, hop = 128, frameLength = 9984;
  std::vector<SweepCall> calls;
  double t = 0.5;
  for (; t < 80; t += 69.0 * hop / rate) calls.push_back(Syllable(t, 0.008, 4000, 4000, 6000, 0.001));
  const double sweepAt = t + 1.0;
  calls.push_back(Syllable(sweepAt, 0.2, 3000, 5000));
  const auto x = Render(rate, sweepAt + 2.0, calls, 3);
  OutputAnalysis det(nullptr, harness::AudibleSettings());
  det.BeginStream(rate, 1, frameLength);
  int64_t longestBacklog = 0;
  int checked = 0;
  std::vector<FeatureRecord> records;
  FeatureRecord r;
  for (size_t f = 0; f + frameLength <= x.size(); f += frameLength) {
    det.ProcessBlock(&x[f], 1u, 0);
    while (det.PopFeatureRecord(0, &r)) records.push_back(r);
    longestBacklog = std::max(longestBacklog, det.GetFramesWritten(0) - det.GetFrameReadIndex(0));
    if ((f / frameLength) % 3 != 0) continue;
    for (int bin : {43}) {
      int64_t from, to;
      const double mean = det.GetRunningMeanDb(0, bin, &from, &to);
      double sum = 0;
      int64_t count = 0;
      for (int64_t g = from; g < to; ++g) {
        const float *db = det.GetFrameValues(0, g);
        ASSERT_NE(db, nullptr) << g;
        if (db[0] == -1.0f) continue;
        sum += db[bin];
        ++count;
      }
      if (count == 0) continue;
      ASSERT_NEAR(mean, sum / count, 1e-6 * std::fabs(sum / count) + 1e-9) << "bin " << bin << " at " << f;
      ++checked;
    }
  }
  det.EndAll();
  while (det.PopFeatureRecord(0, &r)) records.push_back(r);
  EXPECT_EQ(longestBacklog, OutputAnalysis::kRingFrames - 1);
  EXPECT_GT(checked, 50);
  const std::vector<Detection> d = Split(records);
  ASSERT_FALSE(d.empty());
  ExpectSweepBounds(d.back(), sweepAt, static_cast<double>(hop) / rate);
}

// A reader that only describes its audio: what BeginFile reads from it.
class StereoReader : public FileBase {
public:
  explicit StereoReader(int rate) : FileBase(0, 0), rate_(rate) {}
  int GetSampleRate() const override { return rate_; }
  int GetChannels() const override { return 2; }
  int GetFrameLength() const override { return 128; }
  wxString GetPath() const override { return "/recordings/x.wav"; }

private:
  int rate_;
};

// Headers name the input's place in the batch's list and the channel; each channel
// has a ring of its own.
TEST(SyllableStream, HeadersCarryTheInputPositionAndChannel) {
  const int rate = 48000;
  BatchSettings settings;
  InputFile input("/recordings/x.wav", &settings, 7);
  StereoReader reader(rate);
  const auto x = fixtures::Interleave(Render(rate, 3.0, {}, 3), Render(rate, 3.0, Sweeps({1.0})));
  OutputAnalysis det(nullptr, harness::AudibleSettings());
  det.BeginFile(&input, &reader);
  det.SetInputPosition(input.index);
  ASSERT_EQ(det.GetInput(), &input);
  std::vector<FeatureRecord> records[2];
  auto drain = [&] {
    FeatureRecord r;
    for (int ch = 0; ch < 2; ++ch)
      while (det.PopFeatureRecord(ch, &r)) records[ch].push_back(r);
  };
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    det.ProcessBlock(&x[f], 3u, 0);
    drain();
  }
  det.EndAll();
  drain();
  EXPECT_TRUE(records[0].empty());
  const std::vector<Detection> d = Split(records[1]);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].header.v[FeatureRecord::kInputPosition], 7.0f);
  EXPECT_EQ(d[0].header.v[FeatureRecord::kChannel], 1.0f);
  ExpectSweepBounds(d[0], 1.0, 256.0 / rate);
}

TEST(SyllableStream, FeatureRingOnlyWithClustering) {
  DetectorSettings noCluster = harness::AudibleSettings();
  noCluster.clusterMode = 0;
  noCluster.classifierConfigured = true;
  const struct {
    DetectorSettings settings;
    bool ring;
  } cases[] = {{harness::AudibleSettings(), true}, {noCluster, false}, {harness::BatSettings(), false}};
  const auto x = Render(48000, 2.0, {Syllable(1.0, 0.2, 3000, 5000)});
  for (const auto &c : cases) {
    OutputAnalysis det(nullptr, c.settings);
    EXPECT_EQ(det.HasFeatureRing(), c.ring);
    const harness::RunResult res = RunAudible(det, 48000, x);
    EXPECT_EQ(res.Detections(0), c.ring ? 1 : 0);
  }
}

// Inputs the tracker must survive with every record finite (Split checks each value).
TEST(SyllableStream, OddInputsEndCleanlyWithFiniteRecords) {
  for (int windowMode = 0; windowMode <= 3; ++windowMode) {
    OutputAnalysis det(nullptr, harness::AudibleSettings(windowMode));
    ASSERT_TRUE(det.IsOk());
    for (int rate : {1000, 8000, 22050, 44100, 96000, 192000}) {
      SCOPED_TRACE(testing::Message() << "windowmode " << windowMode << " rate " << rate);
      // Digital silence, then a full-scale square wave, then a sweep in noise.
      const double f = std::min(3000.0, rate / 4.0);
      std::vector<int16_t> x = Render(rate, 0.6, {Syllable(0.3, 0.25, f, 1.5 * f)});
      for (size_t i = 0; i < x.size() / 2; ++i) x[i] = i < x.size() / 4 ? 0 : (i / 8) % 2 ? 32767 : -32768;
      x.resize(x.size() / 256 * 256);
      Split(RunAudible(det, rate, x).Records(0));
      EXPECT_TRUE(det.IsOk());
    }
  }
}

TEST(SyllableStream, BandsWithoutWidthAndOverlongTones) {
  const int rate = 48000;
  // Short beside the recording: a tone that fills most of it raises its own bin's mean.
  const auto tone = Render(rate, 4.0, {Syllable(1.0, 1.0, 4000, 4000)});
  // Bands without width.
  for (double fmin : {4000.0, 6000.0}) {
    DetectorSettings s = harness::AudibleSettings();
    s.window.minFrequency = fmin;
    s.window.maxFrequency = 4000;
    const std::vector<Detection> d = Detect(s, rate, tone);
    EXPECT_TRUE(d.empty());
  }
  // A tone longer than the maximum duration is cut into syllables of that length.
  DetectorSettings shortMax = harness::AudibleSettings();
  shortMax.window.maxDuration = 400;
  OutputAnalysis det(nullptr, shortMax);
  const std::vector<Detection> d = Split(RunAudible(det, rate, tone).Records(0));
  ASSERT_GE(d.size(), 2u);
  const double longest = (det.GetMaxDurationFrames() + 1) * 256.0 / rate;
  for (const Detection &one : d) EXPECT_LE(one.header.v[FeatureRecord::kDuration], longest + 1e-6);
  // Noise alone.
  EXPECT_TRUE(Detect(harness::AudibleSettings(), rate, Render(rate, 2.0, {})).empty());
}

}  // namespace output_analysis_syllable_test
