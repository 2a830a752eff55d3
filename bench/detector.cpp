// The call detector per second of audio, against the cost of its own FFTs measured in
// the same run: quiet noise, a call train, raw mode, and long sparse recordings on
// several threads. Every detector benchmark also counts heap allocations made while
// frames are processed; there must be none.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "analysis/DetectorFft.h"
#include "analysis/OutputAnalysis.h"
#include "fixtures/BatSignals.h"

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
// interference only ever adds time.

// Seconds per execution of a kit's analysis transform.
double TimeAnalysisFft(int n) {
  DetectorFft kit(n, 50, 2, 500, 0, 0);
  FftwTransform &fft = kit.Analysis();
  for (int i = 0; i < 2 * n; ++i) fft.Real()[i] = static_cast<float>((i * 7919) % 200 - 100);
  const int reps = 20000;
  double best = 1e9;
  for (int batch = 0; batch < 20; ++batch) {
    const auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      fft.Execute();
      benchmark::DoNotOptimize(fft.Complex()[1][0]);
    }
    best = std::min(best, Seconds(t0, Clock::now()) / reps);
  }
  return best;
}

double TimeSynthesisFft() {
  FftwTransform fft(FftwTransform::kComplexToReal, 512);
  std::vector<fftwf_complex> spectrum(257);
  for (int k = 0; k < 257; ++k) {
    spectrum[k][0] = k < 65 ? static_cast<float>(k % 7) : 0.0f;
    spectrum[k][1] = k < 65 ? static_cast<float>(k % 5) : 0.0f;
  }
  const int reps = 10000;
  double best = 1e9;
  for (int batch = 0; batch < 20; ++batch) {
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
double Feed(OutputAnalysis &det, const std::vector<int16_t> &x) {
  const auto t0 = Clock::now();
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    det.ProcessBlock(&x[f], 1u, 0);
    double t;
    while (det.PopZeroCrossing(0, OutputAnalysis::kZcReaderZcOutput, &t)) benchmark::DoNotOptimize(t);
  }
  return Seconds(t0, Clock::now());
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
  for (auto _ : state) state.SetIterationTime(0);
  state.counters["ns"] = TimeSynthesisFft() * 1e9;
}
BENCHMARK(BM_SynthesisFft512)->Iterations(1)->UseManualTime();

// Quiet noise in one long segment (60 s): time per analysis frame against the
// kit's analysis FFT. Rescanning a stale backlog would show here.
void BM_DetectorQuiet(benchmark::State &state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = HalfFrameFor(rate);
  const auto quiet = Quiet(rate, 10.0);
  OutputAnalysis det(nullptr, Bats());
  det.BeginStream(rate, 1, 256);
  Feed(det, Quiet(rate, 2.0, 9));  // background known, detector running
  double seconds = 0, fastest = 1e9;
  long allocations = 0;
  const int64_t frames0 = det.GetFramesWritten(0);
  for (auto _ : state) {
    const long a0 = g_allocations;
    for (int rep = 0; rep < 6; ++rep) {
      const double t = Feed(det, quiet);
      seconds += t;
      fastest = std::min(fastest, t);
    }
    allocations += g_allocations - a0;
    state.SetIterationTime(seconds);
  }
  const double perFrame = fastest / (static_cast<double>(det.GetFramesWritten(0) - frames0) / 6);
  const double fft = TimeAnalysisFft(n);
  state.counters["ns_per_frame"] = perFrame * 1e9;
  state.counters["fft_ns"] = fft * 1e9;
  state.counters["x_fft"] = perFrame / fft;
  state.counters["realtime_x"] = 10.0 / fastest;
  state.counters["ms_per_audio_s"] = fastest / 10.0 * 1e3;
  state.counters["allocs"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("heap allocation while processing frames");
}
BENCHMARK(BM_DetectorQuiet)->Arg(192000)->Arg(250000)->Arg(384000)->Arg(500000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A call every 100 ms (5 ms sweeps): the extra time over quiet audio per frame that
// went through zero-crossing synthesis, against one 512-point inverse FFT. In raw
// mode every frame is synthesised, which isolates the synthesis itself; in enhanced
// mode the pulse handling (tracking, echo removal) is counted in too.
void BM_DetectorCallTrain(benchmark::State &state) {
  const int rate = static_cast<int>(state.range(0));
  const int raw = static_cast<int>(state.range(1));
  const int n = HalfFrameFor(rate);
  const auto calls = Train(rate, 10.0, 0.1);
  const auto quiet = Quiet(rate, 10.0);
  // The reference is an enhanced-mode detector on quiet audio: it synthesises (almost)
  // nothing, so the difference is what synthesis and pulse handling cost.
  OutputAnalysis det(nullptr, Bats(raw)), reference(nullptr, Bats(1));
  det.BeginStream(rate, 1, 256);
  reference.BeginStream(rate, 1, 256);
  Feed(det, Quiet(rate, 2.0, 9));
  Feed(reference, Quiet(rate, 2.0, 9));
  double total = 0, seconds = 1e9, quietSeconds = 1e9;
  long allocations = 0;
  const int64_t frames0 = det.GetFramesWritten(0), synth0 = det.GetSynthesisedFrames();
  const int pulses0 = det.GetValidPulseCount(0);
  const int reps = 4;
  for (auto _ : state) {
    const long a0 = g_allocations;
    for (int rep = 0; rep < reps; ++rep) {
      const double t = Feed(det, calls);
      total += t;
      seconds = std::min(seconds, t);
      quietSeconds = std::min(quietSeconds, Feed(reference, quiet));
    }
    allocations += g_allocations - a0;
    state.SetIterationTime(total);
  }
  // Per 10 s repetition, timed at its fastest.
  const double frames = static_cast<double>(det.GetFramesWritten(0) - frames0) / reps;
  const double synth = static_cast<double>(det.GetSynthesisedFrames() - synth0) / reps;
  const double fft = TimeAnalysisFft(n), c2r = TimeSynthesisFft();
  const double pulses = static_cast<double>(det.GetValidPulseCount(0) - pulses0) / reps;
  state.counters["ns_per_frame"] = seconds / frames * 1e9;
  state.counters["x_fft"] = seconds / frames / fft;
  state.counters["synth_frames"] = synth;
  state.counters["valid_pulses"] = pulses;
  state.counters["extra_per_synth_frame_x_c2r512"] = (seconds - quietSeconds) / synth / c2r;
  // Budget: frames x 2.5 T(r2c) + synthesised frames x 1.5 T(c2r 512) + pulses x 40 T(r2c).
  state.counters["of_budget"] = seconds / (frames * 2.5 * fft + synth * 1.5 * c2r + pulses * 40 * fft);
  state.counters["raw_per_frame_of_budget"] = seconds / frames / (2.5 * fft + 1.5 * c2r);
  state.counters["realtime_x"] = 10.0 / seconds;
  state.counters["allocs"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("heap allocation while processing frames");
}
BENCHMARK(BM_DetectorCallTrain)
    ->ArgsProduct({{192000, 250000, 384000, 500000}, {1, 0}})
    ->ArgNames({"rate", "enhanced"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten minutes of 384 kHz mono with a short train of calls every 5 s, each thread
// with its own detector, as the workers of a batch run: real-time factor per thread.
void BM_DetectorTenMinutes384k(benchmark::State &state) {
  const int rate = 384000;
  fixtures::SweepCall shape;
  std::vector<fixtures::SweepCall> calls;
  for (double t = 1.0; t < 29.0; t += 5.0) {
    const auto burst = fixtures::CallTrain(t, 0.1, 8, shape);
    calls.insert(calls.end(), burst.begin(), burst.end());
  }
  static std::vector<int16_t> audio;
  if (state.thread_index() == 0 && audio.empty()) audio = fixtures::RenderChannel(rate, 30.0, calls, 30, 4);
  OutputAnalysis det(nullptr, Bats());
  det.BeginStream(rate, 1, 256);
  double seconds = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < 20; ++rep) seconds += Feed(det, audio);
    det.EndAll();
    state.SetIterationTime(seconds);
  }
  state.counters["realtime_x_per_thread"] = benchmark::Counter(600.0 / seconds, benchmark::Counter::kAvgThreads);
  state.counters["valid_pulses"] = benchmark::Counter(det.GetValidPulseCount(0), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_DetectorTenMinutes384k)->Iterations(1)->UseManualTime()->Threads(1)->Threads(2)->Threads(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
