// What writing the detections costs: the real program over the example recordings (every
// file given calls, so every detection is kept and written), with the call detector
// alone and with the WAV output on (16-bit PCM, Q4V at 4 bits, and PCM with the GPS
// table) or the zero-crossing output on, for one and two worker threads. The example set is copied into 25 numbered
// folders (100 files, 212 s of audio) in $NV_BENCH_DIR (default
// /tmp/nv-bench-wav) so that the process start is small against the work.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"

#include "BenchProgram.h"

namespace {

const int kCopies = BenchSize(25, 2);

std::string Folder() { return BenchFolder("/tmp/nv-bench-wav"); }

const std::string &Inputs() {
  static const std::string folder = [] {
    const std::string in = Folder() + "/in";
    struct stat st;
    const std::string marker = in + "/done";
    if (stat(marker.c_str(), &st) != 0) {
      std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
      // The example's recording of noise alone gets calls too: every file has detections.
      for (fixtures::ExampleFile &f : set) {
        if (f.calls.empty()) f.calls = set[0].calls;
      }
      std::string error;
      for (int copy = 0; copy < kCopies; ++copy) {
        char sub[32];
        snprintf(sub, sizeof sub, "/copy%02d", copy);
        std::vector<fixtures::ExampleFile> numbered = set;
        for (fixtures::ExampleFile &f : numbered) f.seed += static_cast<uint64_t>(copy) * 100;
        if (!fixtures::WriteExampleFolder(in + sub, numbered, nullptr, &error)) fprintf(stderr, "%s\n", error.c_str());
      }
      WriteTextFile(marker, "");
    }
    RunProgram("sh", {"-c", "find '" + in + "' -name '*.wav' -exec cat {} + > /dev/null"});
    return in;
  }();
  return folder;
}

enum Output { kDetectorOnly, kPcm, kQ4v, kPcmGps, kZc };

// threads 0: the program's default (processors + 1); whole: all copies, else the
// example set once.
std::string WriteSettings(Output output, int threads, bool whole = true) {
  const std::string in = Inputs() + (whole ? "" : "/copy00");
  const std::string root = Folder(), out = root + "/out";
  const std::string settings =
      root + "/settings" + std::to_string(static_cast<int>(output)) + (whole ? "" : "-once") + ".ini";
  std::string ini = "[global]\nmode=0\n" + (threads > 0 ? "threads=" + std::to_string(threads) + "\n" : "") +
                    "[input]\ndirectory=" + in + "\n[output]\ndirectory=" + out + "\nnoise=2\n";
  if (output == kZc) ini += "[output/zc]\nenable=1\n";
  if (output != kDetectorOnly && output != kZc) ini += "[output/wav]\nenable0=1\n";
  if (output == kQ4v) ini += "compress=4\n";
  if (output == kPcmGps) ini += "[output/gps]\nformat=1\n";
  WriteTextFile(settings, ini);
  return settings;
}

// Detector alone and detector with an output (WAV as PCM, or zero-crossing), run in
// alternation so that the load of a shared machine falls on both alike; the overhead is
// given from the processes' own CPU time and from the wall clock.
void Overhead(benchmark::State &state, Output output) {
  const int threads = static_cast<int>(state.range(0));
  const bool whole = state.range(1) != 0;
  const std::string root = Folder(), out = root + "/out", home = root + "/home";
  const std::string plain = WriteSettings(kDetectorOnly, threads, whole), wav = WriteSettings(output, threads, whole);
  const std::string program = Program();
  double cpu[2] = {0, 0}, wall[2] = {0, 0};
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      RemoveTree(out);
      const double c0 = CpuSeconds(RUSAGE_CHILDREN);
      const auto t0 = std::chrono::steady_clock::now();
      const ProgramResult r = RunProgram(program, {"--batch", k == 0 ? plain : wav}, {{"HOME", home}});
      wall[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu[k] += CpuSeconds(RUSAGE_CHILDREN) - c0;
      if (r.status != 0) state.SkipWithError(("batch failed: " + r.err).c_str());
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["detector_cpu_s"] = cpu[0] / n;
  state.counters[output == kZc ? "with_zc_cpu_s" : "with_wav_cpu_s"] = cpu[1] / n;
  state.counters["overhead_cpu_pct"] = 100.0 * (cpu[1] - cpu[0]) / cpu[0];
  state.counters["overhead_wall_pct"] = 100.0 * (wall[1] - wall[0]) / wall[0];
}

void WavOverhead(benchmark::State &state) { Overhead(state, kPcm); }
void ZcOverhead(benchmark::State &state) { Overhead(state, kZc); }

void RunBatch(benchmark::State &state, Output output) {
  const std::string root = Folder(), out = root + "/out", home = root + "/home";
  const std::string settings = WriteSettings(output, static_cast<int>(state.range(0)));
  const std::string program = Program();
  int noiseLines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveTree(out);
    state.ResumeTiming();
    const ProgramResult r = RunProgram(program, {"--batch", settings}, {{"HOME", home}});
    if (r.status != 0) state.SkipWithError(("batch failed: " + r.err).c_str());
    state.PauseTiming();
    // The figure is only meaningful when every detection was written.
    noiseLines = atoi(RunProgram("grep", {"-c", "NOISE", out + "/log.txt"}).out.c_str());
    state.ResumeTiming();
  }
  state.counters["noise_lines"] = noiseLines;
  if (noiseLines != 0) state.SkipWithError("detections were judged noise: not every one was written");
}

void DetectorOnly(benchmark::State &state) { RunBatch(state, kDetectorOnly); }
void DetectorAndWav(benchmark::State &state) { RunBatch(state, kPcm); }
void DetectorAndQ4v(benchmark::State &state) { RunBatch(state, kQ4v); }
void DetectorWavAndGps(benchmark::State &state) { RunBatch(state, kPcmGps); }

}  // namespace

// Args: worker threads (0 = the default), all 25 copies (1) or the example set once (0).
BENCHMARK(WavOverhead)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(BenchIterations(6));
BENCHMARK(ZcOverhead)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(BenchIterations(6));
BENCHMARK(DetectorOnly)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(BenchIterations(5));
BENCHMARK(DetectorAndWav)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(BenchIterations(5));
BENCHMARK(DetectorAndQ4v)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(BenchIterations(5));
BENCHMARK(DetectorWavAndGps)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(BenchIterations(5));

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
