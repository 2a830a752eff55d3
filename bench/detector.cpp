// The call detector against the cost of its own FFTs measured in the same run: quiet
// noise, a call train in enhanced and raw mode (BM_DetectorTargets, which ends the run
// with a table of both performance targets per rate class), and long sparse
// recordings on several threads; in audible mode the syllable tracker's share of a
// frame in noise and on syllables (BM_AudibleTrackerTargets) and 30 s of birdsong-like
// sweeps on several threads. The single-thread detector benchmarks also count
// heap allocations made while frames are processed; there must be none.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "analysis/DetectorFft.h"
#include "analysis/OutputAnalysis.h"
#include "fixtures/BatSignals.h"
#include "foundation/DetectionWindow.h"

#include "BenchRun.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Kept out of line: inlined into callers, GCC would see malloc paired with delete.
__attribute__((noinline)) void *operator new(size_t size) {
  ++g_allocations;
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

// Thread CPU time: other processes on a shared machine add wall time, not this.
struct Clock {
  struct time_point {
    double seconds;
  };
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return {ts.tv_sec + ts.tv_nsec * 1e-9};
  }
};
double Seconds(Clock::time_point a, Clock::time_point b) { return b.seconds - a.seconds; }

// Seconds of audio per repetition, and repetitions: the targets' signals, the bat
// recording the threads share, the audible signals (longer together than the tracker's
// detection lag once the streaming detectors are warm) and the audible recording (at
// least one 6 s pattern).
const double kTargetSeconds = BenchSize(10.0, 1.0);
const int kTargetReps = BenchSize(20, 1);
const double kThreadSeconds = BenchSize(30.0, 3.0);
const int kThreadReps = BenchSize(20, 1);
const double kAudibleSeconds = BenchSize(12.0, 6.0);
const int kAudibleReps = BenchSize(10, 1);
const double kAudibleThreadSeconds = BenchSize(30.0, 6.0);
const int kAudibleThreadReps = BenchSize(10, 1);

DetectorSettings Bats(int raw = 1) {
  DetectorSettings s;
  s.rawZc = raw;
  return s;
}

int HalfFrameFor(int rate) { return rate <= 192000 ? 32 : rate <= 384000 ? 64 : 128; }

std::vector<int16_t> Quiet(int rate, double seconds, uint64_t seed = 1) {
  return fixtures::RenderChannel(rate, seconds, {}, 30, seed);
}

std::vector<int16_t> Train(int rate, double seconds, double interval) {
  fixtures::SweepCall shape;
  const int count = static_cast<int>((seconds - 0.15) / interval);
  return fixtures::RenderChannel(rate, seconds, fixtures::CallTrain(0.15, interval, count, shape), 30, 2);
}

// The machine is shared, so every timing below is the fastest of several batches:
// interference only ever adds time. The reference transforms are timed between the
// detector's runs, under the same conditions.

// Seconds per execution of a kit's analysis transform.
double TimeAnalysisFft(FftwTransform &fft, int batches = 20, int reps = 20000) {
  for (int i = 0; i < fft.GetSize(); ++i) fft.Real()[i] = static_cast<float>((i * 7919) % 200 - 100);
  double best = 1e9;
  for (int batch = 0; batch < batches; ++batch) {
    const auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      fft.Execute();
      benchmark::DoNotOptimize(fft.Complex()[1][0]);
    }
    best = std::min(best, Seconds(t0, Clock::now()) / reps);
  }
  return best;
}

// Seconds per 512-point inverse transform, its input refilled every time as the
// synthesis must (the transform overwrites it).
double TimeSynthesisFft(FftwTransform &fft, int batches = 20, int reps = 10000) {
  std::vector<fftwf_complex> spectrum(257);
  for (int k = 0; k < 257; ++k) {
    spectrum[k][0] = k < 65 ? static_cast<float>(k % 7) : 0.0f;
    spectrum[k][1] = k < 65 ? static_cast<float>(k % 5) : 0.0f;
  }
  double best = 1e9;
  for (int batch = 0; batch < batches; ++batch) {
    const auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      std::memcpy(fft.Complex(), spectrum.data(), sizeof(fftwf_complex) * 257);
      fft.Execute();
      benchmark::DoNotOptimize(fft.Real()[3]);
    }
    best = std::min(best, Seconds(t0, Clock::now()) / reps);
  }
  return best;
}

// Feeds the buffer as one continuing mono segment; returns the seconds it took.
double Feed(OutputAnalysis &det, const std::vector<int16_t> &x, long *events = nullptr) {
  const auto t0 = Clock::now();
  long popped = 0;
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    det.ProcessBlock(&x[f], 1u, 0);
    double t;
    while (det.PopZeroCrossing(0, OutputAnalysis::kZcReaderZcOutput, &t)) {
      benchmark::DoNotOptimize(t);
      ++popped;
    }
  }
  if (events) *events += popped;
  return Seconds(t0, Clock::now());
}

// The detector's event ring takes its memory from the system page by page as it is
// first written, and on a virtual machine each such page fault costs about as much as
// a hundred events. That happens once per page in a worker's life, so the steady
// figures are taken after the ring has been written all round once.
void WarmEventRing(OutputAnalysis &det, const std::vector<int16_t> &calls) {
  // Quick mode's figures mean nothing: one round shows the warming works.
  const int rounds = BenchSize(400, 1);
  long events = 0;
  for (int round = 0; round < rounds && events <= det.GetZeroCrossingCapacity(); ++round) Feed(det, calls, &events);
}

// Feeds the buffer block by block and times every block. Blocks in which frames went
// through synthesis, and the two after them (which find the caches disturbed), are
// pulse blocks; the time they took beyond a block without pulse work (the median of
// the others) is what the pulses cost. Interference from other processes then only
// counts where it hits the few pulse blocks. The two arrays must have room for one
// entry per block.
struct PulseCost {
  double extraSeconds = 0;
  int64_t synthesised = 0;
};
PulseCost FeedPerBlock(OutputAnalysis &det, const std::vector<int16_t> &x, std::vector<double> &quiet,
                       std::vector<double> &pulse) {
  quiet.clear();
  pulse.clear();
  const int64_t synth0 = det.GetSynthesisedFrames();
  int after = 0;
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    const int64_t before = det.GetSynthesisedFrames();
    const auto t0 = Clock::now();
    det.ProcessBlock(&x[f], 1u, 0);
    double t;
    while (det.PopZeroCrossing(0, OutputAnalysis::kZcReaderZcOutput, &t)) benchmark::DoNotOptimize(t);
    const double seconds = Seconds(t0, Clock::now());
    if (det.GetSynthesisedFrames() != before) after = 3;
    if (after > 0) {
      --after;
      pulse.push_back(seconds);
    } else {
      quiet.push_back(seconds);
    }
  }
  PulseCost cost;
  cost.synthesised = det.GetSynthesisedFrames() - synth0;
  if (quiet.empty()) return cost;
  std::nth_element(quiet.begin(), quiet.begin() + quiet.size() / 2, quiet.end());
  const double typical = quiet[quiet.size() / 2];
  for (double seconds : pulse) cost.extraSeconds += seconds - typical;
  return cost;
}

// The kit's analysis FFT alone, per frame.
void BM_AnalysisFft(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  DetectorFft kit(n, 50, 2, 500, 0, 0);
  FftwTransform &fft = kit.Analysis();
  for (int i = 0; i < 2 * n; ++i) fft.Real()[i] = static_cast<float>(i % 17);
  for (auto _ : state) {
    fft.Execute();
    benchmark::DoNotOptimize(fft.Complex()[1][0]);
  }
}
BENCHMARK(BM_AnalysisFft)->Arg(32)->Arg(64)->Arg(128);

void BM_SynthesisFft512(benchmark::State &state) {
  FftwTransform fft(FftwTransform::kComplexToReal, 512);
  for (auto _ : state) state.SetIterationTime(TimeSynthesisFft(fft, 1, 1000));
}
BENCHMARK(BM_SynthesisFft512)->Iterations(BenchIterations(20))->UseManualTime()->Unit(benchmark::kNanosecond);

// The two targets, per rate class, measured side by side in one run:
//   quiet:  detector time per analysis frame of quiet audio (one long segment, so a
//           rescanned backlog would show) <= 2.5 x its own analysis FFT;
//   pulse:  time added per frame that goes through zero-crossing synthesis
//           <= 1.5 x one 512-point inverse FFT. Raw mode synthesises every frame and
//           so gives the synthesis alone (its time less the quiet time, per
//           synthesised frame); enhanced mode on a call train (a 5 ms sweep every
//           100 ms) counts every other cost of a pulse (tracking, echo removal)
//           against its synthesised frames too (timed block by block, FeedPerBlock).
//           The third figure spends a fixed allowance per pulse for that instead:
//           frames x 2.5 T(r2c) + synthesised frames x 1.5 T(c2r 512) + pulses x 40 T(r2c).
struct Targets {
  int rate = 0;
  double r2c = 0, c2r = 0, quietPerFrame = 0, quietX = 0, synthExtraX = 0, pulseExtraX = 0, ofBudget = 0;
  double rawPerFrameOfBudget = 0, firstPassX = 0;
};
std::vector<Targets> g_targets;

void BM_DetectorTargets(benchmark::State &state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = HalfFrameFor(rate);
  const auto quiet = Quiet(rate, kTargetSeconds);
  const auto calls = Train(rate, kTargetSeconds, 0.1);
  DetectorFft kit(n, 50, 2, 500, 0, 0);
  FftwTransform c2r(FftwTransform::kComplexToReal, 512);
  OutputAnalysis quietDet(nullptr, Bats(1)), rawDet(nullptr, Bats(0)), enhancedDet(nullptr, Bats(1));
  for (OutputAnalysis *det : {&quietDet, &rawDet, &enhancedDet}) {
    det->BeginStream(rate, 1, 256);
    Feed(*det, Quiet(rate, 2.0, 9));  // background known, detector running
  }
  // The raw-mode figure is a difference of two totals, so it needs many repetitions
  // to settle.
  const int reps = kTargetReps;
  double tQuiet = 1e9, tRaw = 1e9, tEnhanced = 1e9, tR2c = 1e9, tC2r = 1e9;
  double pulseExtra = 1e9;  // seconds per synthesised frame, enhanced mode
  std::vector<double> quietBlocks, pulseBlocks;
  quietBlocks.reserve(calls.size() / 256 + 1);
  pulseBlocks.reserve(calls.size() / 256 + 1);
  OutputAnalysis blockDet(nullptr, Bats(1));
  blockDet.BeginStream(rate, 1, 256);
  Feed(blockDet, Quiet(rate, 2.0, 9));
  // The first pass over a fresh event ring, then the steady state.
  const PulseCost firstPass = FeedPerBlock(blockDet, calls, quietBlocks, pulseBlocks);
  for (OutputAnalysis *det : {&rawDet, &enhancedDet, &blockDet}) WarmEventRing(*det, calls);
  long allocations = 0;
  const int64_t frames0 = quietDet.GetFramesWritten(0);
  const int64_t raw0 = rawDet.GetSynthesisedFrames(), enhanced0 = enhancedDet.GetSynthesisedFrames();
  const int pulses0 = enhancedDet.GetValidPulseCount(0);
  for (auto _ : state) {
    double total = 0;
    for (int rep = 0; rep < reps; ++rep) {
      const long a0 = g_allocations;
      const double q = Feed(quietDet, quiet), r = Feed(rawDet, calls), e = Feed(enhancedDet, calls);
      const PulseCost cost = FeedPerBlock(blockDet, calls, quietBlocks, pulseBlocks);
      allocations += g_allocations - a0;
      if (cost.synthesised > 0) pulseExtra = std::min(pulseExtra, cost.extraSeconds / cost.synthesised);
      tQuiet = std::min(tQuiet, q);
      tRaw = std::min(tRaw, r);
      tEnhanced = std::min(tEnhanced, e);
      tR2c = std::min(tR2c, TimeAnalysisFft(kit.Analysis(), 2, 5000));
      tC2r = std::min(tC2r, TimeSynthesisFft(c2r, 2, 2000));
      total += q + r + e;
    }
    state.SetIterationTime(total);
  }
  // Per repetition.
  const double frames = static_cast<double>(quietDet.GetFramesWritten(0) - frames0) / reps;
  const double rawSynth = static_cast<double>(rawDet.GetSynthesisedFrames() - raw0) / reps;
  const double synth = static_cast<double>(enhancedDet.GetSynthesisedFrames() - enhanced0) / reps;
  const double pulses = static_cast<double>(enhancedDet.GetValidPulseCount(0) - pulses0) / reps;
  Targets t;
  t.rate = rate;
  t.r2c = tR2c;
  t.c2r = tC2r;
  t.quietPerFrame = tQuiet / frames;
  t.quietX = t.quietPerFrame / tR2c;
  t.synthExtraX = (tRaw - tQuiet) / rawSynth / tC2r;
  t.pulseExtraX = pulseExtra / tC2r;
  t.firstPassX = firstPass.synthesised > 0 ? firstPass.extraSeconds / firstPass.synthesised / tC2r : 0;
  t.ofBudget = tEnhanced / (frames * 2.5 * tR2c + synth * 1.5 * tC2r + pulses * 40 * tR2c);
  t.rawPerFrameOfBudget = tRaw / frames / (2.5 * tR2c + 1.5 * tC2r);
  g_targets.push_back(t);
  state.counters["r2c_ns"] = tR2c * 1e9;
  state.counters["c2r512_ns"] = tC2r * 1e9;
  state.counters["quiet_ns_per_frame"] = t.quietPerFrame * 1e9;
  state.counters["quiet_x_r2c"] = t.quietX;
  state.counters["synth_extra_x_c2r"] = t.synthExtraX;
  state.counters["pulse_extra_x_c2r"] = t.pulseExtraX;
  state.counters["of_budget"] = t.ofBudget;
  state.counters["fresh_ring_pulse_extra_x_c2r"] = t.firstPassX;
  state.counters["synth_frames"] = synth;
  state.counters["valid_pulses"] = pulses;
  state.counters["quiet_realtime_x"] = kTargetSeconds / tQuiet;
  state.counters["allocs"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("heap allocation while processing frames");
}
BENCHMARK(BM_DetectorTargets)
    ->ArgName("rate")
    ->Arg(192000)
    ->Arg(250000)
    ->Arg(384000)
    ->Arg(500000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintTargets() {
  if (g_targets.empty()) return;
  std::printf("\nDetector targets (thread CPU time, fastest of repeated runs, references timed in the same run)\n");
  std::printf("%8s %8s %10s %14s %17s %17s %11s %11s %15s\n", "rate", "r2c ns", "c2r512 ns", "quiet x r2c",
              "synthesis x c2r", "pulse frame x c2r", "of budget", "raw of", "pulse frame x");
  std::printf("%8s %8s %10s %14s %17s %17s %11s %11s %15s\n", "", "", "", "(target 2.5)", "(raw, 1.5)",
              "(enhanced, 1.5)", "(<= 1)", "budget", "c2r, fresh ring");
  for (const Targets &t : g_targets) {
    auto mark = [](double v, double limit) { return v <= limit ? ' ' : '!'; };
    std::printf("%8d %8.1f %10.1f %13.2f%c %16.2f%c %16.2f%c %10.2f%c %10.2f%c %15.2f\n", t.rate, t.r2c * 1e9,
                t.c2r * 1e9, t.quietX, mark(t.quietX, 2.5), t.synthExtraX, mark(t.synthExtraX, 1.5), t.pulseExtraX,
                mark(t.pulseExtraX, 1.5), t.ofBudget, mark(t.ofBudget, 1.0), t.rawPerFrameOfBudget,
                mark(t.rawPerFrameOfBudget, 1.0), t.firstPassX);
  }
  std::printf(
      "(! marks a figure over its target; the last column is the first pass over a detector's\n"
      " untouched event ring, whose page faults happen once in a worker's life)\n");
}

// The batch-like runs: one timed pass per thread count, as 1, 2 and 4 workers.
void OnePassOnOneToFourThreads(benchmark::internal::Benchmark *b) {
  b->Iterations(1)->UseManualTime()->Threads(1)->Threads(2)->Threads(4)->Unit(benchmark::kMillisecond);
}

// Ten minutes of 384 kHz mono with a short train of calls every 5 s, each thread
// with its own detector, as the workers of a batch run: real-time factor per thread.
void BM_DetectorTenMinutes384k(benchmark::State &state) {
  const int rate = 384000;
  fixtures::SweepCall shape;
  std::vector<fixtures::SweepCall> calls;
  for (double t = 1.0; t < kThreadSeconds - 1.0; t += 5.0) {
    const auto burst = fixtures::CallTrain(t, 0.1, 8, shape);
    calls.insert(calls.end(), burst.begin(), burst.end());
  }
  static std::vector<int16_t> audio;
  if (state.thread_index() == 0 && audio.empty()) audio = fixtures::RenderChannel(rate, kThreadSeconds, calls, 30, 4);
  OutputAnalysis det(nullptr, Bats());
  det.BeginStream(rate, 1, 256);
  double seconds = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < kThreadReps; ++rep) seconds += Feed(det, audio);
    det.EndAll();
    state.SetIterationTime(seconds);
  }
  state.counters["realtime_x_per_thread"] =
      benchmark::Counter(kThreadSeconds * kThreadReps / seconds, benchmark::Counter::kAvgThreads);
  state.counters["valid_pulses"] = benchmark::Counter(det.GetValidPulseCount(0), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_DetectorTenMinutes384k)->Apply(OnePassOnOneToFourThreads);

// --- Audible mode: the syllable tracker ---------------------------------------------
//
// Tracker time per analysis frame against the kit's own r2c of size 2n, in noise and
// on a pattern of three 200 ms up-sweeps every 6 s. The tracker runs only once the
// backlog passes the detection lag (15.7 s at these settings), so a segment shorter
// than that is analysed without it: the tracker's share is what a streaming segment
// costs per frame beyond that.

DetectorSettings Audible() {
  DetectorSettings s;
  s.globalMode = 1;
  s.clusterMode = 1;
  s.clusterWindowMode = 1;
  s.window = AudibleDetectionWindow();
  return s;
}

std::vector<int16_t> AudiblePattern(int rate, double seconds, double sigma = 30) {
  std::vector<fixtures::SweepCall> calls;
  for (double t = 0; t + 6.0 <= seconds + 1e-9; t += 6.0) {
    for (double at : {1.0, 2.5, 4.0}) {
      fixtures::SweepCall c;
      c.start = t + at;
      c.duration = 0.2;
      c.f0 = 3000;
      c.f1 = 5000;
      c.amplitude = 6000;
      c.ramp = 0.01;
      calls.push_back(c);
    }
  }
  return fixtures::RenderChannel(rate, seconds, calls, sigma, 5);
}

// Drains the feature ring as the cluster feeder would.
long DrainFeatures(OutputAnalysis &det) {
  long count = 0;
  FeatureRecord r;
  while (det.PopFeatureRecord(0, &r)) {
    benchmark::DoNotOptimize(r.v[1]);
    ++count;
  }
  return count;
}

// Seconds spent in ProcessBlock (and draining) over the buffer, as one continuing segment.
double FeedAudible(OutputAnalysis &det, const std::vector<int16_t> &x, long *records = nullptr) {
  const auto t0 = Clock::now();
  long popped = 0;
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    det.ProcessBlock(&x[f], 1u, 0);
    popped += DrainFeatures(det);
  }
  if (records) *records += popped;
  return Seconds(t0, Clock::now());
}

struct AudibleTargets {
  int rate = 0;
  double r2c = 0, analysisPerFrame = 0, noiseX = 0, patternX = 0, detectionsPerPass = 0;
};
std::vector<AudibleTargets> g_audible;

void BM_AudibleTrackerTargets(benchmark::State &state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = rate <= 24000 ? 128 : rate <= 48000 ? 256 : 512;
  // Below the detection lag: analysis alone.
  const auto shortNoise = Quiet(rate, kAudibleSeconds, 3);
  const auto noise = Quiet(rate, kAudibleSeconds, 4);
  const auto pattern = AudiblePattern(rate, kAudibleSeconds);
  DetectorFft kit(n, 50, 2, 500, 0, 0);
  OutputAnalysis analysisOnly(nullptr, Audible()), noiseDet(nullptr, Audible()), patternDet(nullptr, Audible());
  // The streaming detectors start past the lag, their rings written all round.
  for (OutputAnalysis *det : {&noiseDet, &patternDet}) {
    det->BeginStream(rate, 1, 256);
    for (int i = 0; i < BenchSize(5, 3); ++i) FeedAudible(*det, det == &noiseDet ? noise : pattern);
  }
  double tAnalysis = 1e9, tNoise = 1e9, tPattern = 1e9, tR2c = 1e9;
  long allocations = 0, records = 0;
  int64_t frames = 0;
  const int reps = kAudibleReps;
  for (auto _ : state) {
    double total = 0;
    for (int rep = 0; rep < reps; ++rep) {
      analysisOnly.BeginStream(rate, 1, 256);
      const long a0 = g_allocations;
      const double a = FeedAudible(analysisOnly, shortNoise);
      frames = analysisOnly.GetFramesWritten(0);  // the segment started with this pass
      const double q = FeedAudible(noiseDet, noise);
      long got = 0;
      const double p = FeedAudible(patternDet, pattern, &got);
      allocations += g_allocations - a0;
      records = got;
      tAnalysis = std::min(tAnalysis, a);
      tNoise = std::min(tNoise, q);
      tPattern = std::min(tPattern, p);
      tR2c = std::min(tR2c, TimeAnalysisFft(kit.Analysis(), 2, 5000));
      total += a + q + p;
    }
    state.SetIterationTime(total);
  }
  AudibleTargets t;
  t.rate = rate;
  t.r2c = tR2c;
  t.analysisPerFrame = tAnalysis / frames;
  t.noiseX = std::max(0.0, tNoise - tAnalysis) / frames / tR2c;
  t.patternX = std::max(0.0, tPattern - tAnalysis) / frames / tR2c;
  t.detectionsPerPass = static_cast<double>(records);
  g_audible.push_back(t);
  state.counters["r2c_ns"] = tR2c * 1e9;
  state.counters["analysis_ns_per_frame"] = t.analysisPerFrame * 1e9;
  state.counters["tracker_noise_x_r2c"] = t.noiseX;
  state.counters["tracker_pattern_x_r2c"] = t.patternX;
  state.counters["records_per_pass"] = t.detectionsPerPass;
  state.counters["allocs"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("heap allocation while processing frames");
}
BENCHMARK(BM_AudibleTrackerTargets)
    ->ArgName("rate")
    ->Arg(24000)
    ->Arg(48000)
    ->Arg(96000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintAudibleTargets() {
  if (g_audible.empty()) return;
  std::printf("\nAudible tracker targets (thread CPU time per analysis frame beyond the analysis, fastest runs)\n");
  std::printf("%8s %8s %14s %16s %18s %16s\n", "rate", "r2c ns", "analysis ns", "noise x r2c", "pattern x r2c",
              "records/pass");
  std::printf("%8s %8s %14s %16s %18s %16s\n", "", "", "", "(target 1.5)", "(target 2)", "");
  for (const AudibleTargets &t : g_audible) {
    auto mark = [](double v, double limit) { return v <= limit ? ' ' : '!'; };
    std::printf("%8d %8.1f %14.1f %15.2f%c %17.2f%c %16.0f\n", t.rate, t.r2c * 1e9, t.analysisPerFrame * 1e9, t.noiseX,
                mark(t.noiseX, 1.5), t.patternX, mark(t.patternX, 2.0), t.detectionsPerPass);
  }
}

// 30 s of 48 kHz audio with syllables, each thread with its own audible detector:
// real-time factor per thread.
void BM_AudibleThirtySeconds48k(benchmark::State &state) {
  const int rate = 48000;
  static std::vector<int16_t> audio;
  if (state.thread_index() == 0 && audio.empty()) audio = AudiblePattern(rate, kAudibleThreadSeconds);
  OutputAnalysis det(nullptr, Audible());
  det.BeginStream(rate, 1, 256);
  double seconds = 0;
  long records = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < kAudibleThreadReps; ++rep) seconds += FeedAudible(det, audio, &records);
    det.EndAll();
    records += DrainFeatures(det);
    state.SetIterationTime(seconds);
  }
  state.counters["realtime_x_per_thread"] =
      benchmark::Counter(kAudibleThreadSeconds * kAudibleThreadReps / seconds, benchmark::Counter::kAvgThreads);
  state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_AudibleThirtySeconds48k)->Apply(OnePassOnOneToFourThreads);

}  // namespace

int main(int argc, char **argv) {
  const int status = RunBenchmarks(argc, argv);
  PrintTargets();
  PrintAudibleTargets();
  return status;
}
