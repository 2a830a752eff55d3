// What one recording costs as a batch grows: many short recordings (0.05 s, 384 kHz mono,
// one FM call each, a GUANO time, position and note) with every output on: detections written
// as WAV and zero-crossing files, the GPS table, noise levels and auto-ID by a generated
// 20-class package. The same batch over 5,000 and over 40,000 recordings, at 1 worker on
// one CPU; the table at the end gives the CPU seconds per recording of each and their
// ratio, which stays near 1 while nothing the batch keeps costs more the more it holds
// (the identifier tables, the row texts, the GPS points).
//
// The recordings are made once in $NV_BENCH_DIR (default /tmp/nv-bench-many; 1.7 GB at
// full size) from the samples of ten, each with a name and a GUANO time stamp of its own,
// as a recorder writes them.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark.

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"

#include "BenchProgram.h"

namespace {

const int kSmall = BenchSize(5000, 50);
const int kLarge = BenchSize(40000, 400);
constexpr int kDistinct = 10;
constexpr int kRate = 384000;
constexpr double kSeconds = 0.05;

std::string Root() { return BenchFolder("/tmp/nv-bench-many"); }

// The samples of ten recordings, each with one call at another place and its own noise.
const std::vector<std::vector<int16_t>> &Samples() {
  static const std::vector<std::vector<int16_t>> samples = [] {
    std::vector<std::vector<int16_t>> made;
    for (int i = 0; i < kDistinct; ++i) {
      fixtures::SweepCall call;
      call.duration = 0.003;
      call.f0 = 80000;
      call.f1 = 30000;
      call.amplitude = 8000;
      call.start = 0.005 + 0.003 * i;
      made.push_back(fixtures::RenderChannel(kRate, kSeconds, {call}, 30, 500 + i));
    }
    return made;
  }();
  return samples;
}

// A folder of count recordings, one every 7 s from 20:00 on the first of June 2019, a
// thousand to a sub-folder, each with its time, a position and a note in its GUANO text;
// made once.
std::string Inputs(int count) {
  const std::string root = Root(), in = root + "/in-" + std::to_string(count), made = in + "/.made";
  struct stat st;
  if (stat(made.c_str(), &st) == 0) return in;
  mkdir(root.c_str(), 0755);
  RemoveTree(in);
  mkdir(in.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const time_t at = 1559419200 + static_cast<time_t>(7) * i;
    struct tm t;
    gmtime_r(&at, &t);
    char stamp[32], name[64], guano[256];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::snprintf(guano, sizeof guano,
                  "GUANO|Version: 1.0\nMake: Bench\nTimestamp: %04d-%02d-%02dT%02d:%02d:%02dZ\n"
                  "Loc Position: -33.%05d 151.%05d\nNote: Bench site %d\n",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 10000 + 37 * (i % 97),
                  20000 + 53 * (i % 89), i % 3);
    const std::string folder = in + "/NIGHT" + std::to_string(i / 1000);
    if (i % 1000 == 0) mkdir(folder.c_str(), 0755);
    std::snprintf(name, sizeof name, "/MANY_%s.wav", stamp);
    std::string error;
    if (!fixtures::WriteWav16(folder + name, kRate, 1, Samples()[i % kDistinct], guano, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return std::string();
    }
  }
  WriteTextFile(made, "");
  return in;
}

// The fastest CPU seconds of each size, for the closing table.
std::map<int, double> g_bestCpu;

void EveryOutput(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string in = Inputs(count);
  if (in.empty()) {
    state.SkipWithError("the input recordings could not be written");
    return;
  }
  const std::string root = Root(), package = root + "/classifiers-twenty_v10.zip";
  if (!WriteTwentyClassPackage(package)) {
    state.SkipWithError("the classifier package could not be written");
    return;
  }
  if (access(Program().c_str(), X_OK) != 0) {
    state.SkipWithError(("program not found: " + Program()).c_str());
    return;
  }
  const std::string out = root + "/out-" + std::to_string(count), settings = out + ".ini";
  WriteTextFile(settings, "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in + "\n[output]\ndirectory=" + out +
                              "\nnoise=2\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n[output/gps]\nformat=1\n"
                              "[noise]\nenabled=1\nA_Weighted=1\n[classifier]\nclassifier=classifiers-twenty_v10\n");
  // One CPU: the figure is the batch's work, not how its threads met the machine's load.
  cpu_set_t allowed, one;
  sched_getaffinity(0, sizeof allowed, &allowed);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveTree(out);
    state.ResumeTiming();
    const double c0 = CpuSeconds(RUSAGE_CHILDREN);
    const ProgramResult r =
        RunProgram(Program(), {"--batch", settings, "--classifier", package}, {{"HOME", root + "/home"}});
    const double used = CpuSeconds(RUSAGE_CHILDREN) - c0;
    state.PauseTiming();
    if (r.status != 0) {
      state.SkipWithError(("batch failed: " + r.err).c_str());
      break;
    }
    if (InputsRead(out + "/log.txt") != count) {
      state.SkipWithError("the batch did not read every recording");
      break;
    }
    state.ResumeTiming();
    cpu += used;
    if (g_bestCpu[count] == 0 || used < g_bestCpu[count]) g_bestCpu[count] = used;
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_recording"] = 1000 * g_bestCpu[count] / count;
}

void PrintTable() {
  const double small = g_bestCpu[kSmall], large = g_bestCpu[kLarge];
  std::printf("\nCPU per recording, every output on, 1 worker (fastest run)\n");
  for (int count : {kSmall, kLarge}) {
    const double cpu = g_bestCpu[count];
    if (cpu == 0)
      std::printf("%8d recordings: (not run)\n", count);
    else
      std::printf("%8d recordings: %8.2f s CPU, %7.3f ms per recording\n", count, cpu, 1000 * cpu / count);
  }
  if (small > 0 && large > 0) {
    const double ratio = (large / kLarge) / (small / kSmall);
    std::printf("per recording at %d / at %d: %.3f (target <= 1.10%s)\n", kLarge, kSmall, ratio,
                ratio <= 1.10 ? "" : " !");
  }
}

}  // namespace

BENCHMARK(EveryOutput)
    ->ArgName("recordings")
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->Iterations(BenchIterations(2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv) {
  const int status = RunBenchmarks(argc, argv);
  PrintTable();
  return status;
}
