// The worker phase of the real program with the cluster feeder (cluster mode 1) against
// the same batch in mode 0 with noise output 1, WAV output off in both, over the same
// recordings of bat call trains, side by side in one run. Mode 1's worker phase ends
// where the program announces the stages' frame count; mode 0's is the whole run (its
// tail after the workers is small here), so the ratio leans, if anything, towards mode 1.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark.

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"

#include "BenchProgram.h"

namespace {

const int kFiles = BenchSize(16, 2);
constexpr int kTrains = 20;
constexpr int kRate = 384000;
constexpr int kThreads = 2;

std::string Folder() { return BenchFolder("/tmp/nv-bench-feeder"); }

// Files of trains of four calls of three shapes in seeded noise, made once per run.
const std::string &Inputs() {
  static const std::string in = [] {
    const std::string folder = Folder() + "/in";
    RemoveTree(Folder());
    RunProgram("mkdir", {"-p", folder});
    const double shapes[][3] = {{60000, 45000, 0.006}, {30000, 30000, 0.010}, {90000, 40000, 0.003}};
    for (int f = 0; f < kFiles; ++f) {
      std::vector<fixtures::SweepCall> calls;
      for (int k = 0; k < kTrains; ++k) {
        fixtures::SweepCall s;
        const double *shape = shapes[(f + k) % 3];
        s.f0 = shape[0] * (1.0 + 0.003 * (k % 5));
        s.f1 = shape[1] * (1.0 + 0.003 * (k % 5));
        s.duration = shape[2];
        for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05 + 0.15 * k, 0.02, 4, s)) calls.push_back(c);
      }
      fixtures::WavParts wav;
      wav.sampleRate = kRate;
      wav.samples = fixtures::RenderChannel(kRate, 0.05 + 0.15 * kTrains, calls, 30, 101 + f);
      const fixtures::Bytes bytes = fixtures::BuildWav(wav);
      WriteTextFile(folder + "/r" + std::to_string(f) + ".wav", std::string(bytes.begin(), bytes.end()));
    }
    return folder;
  }();
  return in;
}

struct Phase {
  double worker = 0;  // s until the stages begin (mode 1) or the program ends
  double total = 0;
  bool ok = false;
};

// Runs the program, reading its output for `line`; the time it appears and the time
// the program ends.
Phase RunTimed(const std::vector<std::string> &args, const std::string &line) {
  const WatchedRun run = RunWatched(Program(), args, Folder() + "/home", line);
  Phase p;
  if (!run.started) return p;
  p.total = run.totalSeconds;
  p.worker = line.empty() ? run.totalSeconds : run.lineSeconds;
  p.ok = (line.empty() || run.sawLine) && WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
  return p;
}

Phase RunMode(int clusterMode) {
  const std::string root = Folder(), out = root + "/out" + std::to_string(clusterMode);
  const std::string settings = root + "/s" + std::to_string(clusterMode) + ".ini";
  WriteTextFile(settings, "[global]\nmode=0\nthreads=" + std::to_string(kThreads) + "\n[input]\ndirectory=" + Inputs() +
                              "\n[output]\ndirectory=" + out + "\nnoise=1\n[analysis]\nmaxgap0=60\n[cluster]\nmode=" +
                              std::to_string(clusterMode) + "\n");
  RemoveTree(out);
  return RunTimed({"--batch", settings}, clusterMode ? "FRAME COUNT" : "");
}

void BM_FeederAgainstNoiseOnly(benchmark::State &state) {
  Inputs();
  std::vector<double> feeder, plain, feederTotal;
  for (auto _ : state) {
    // Alternated, so that a neighbour's load falls on both alike.
    const Phase a = RunMode(0), b = RunMode(1);
    if (!a.ok || !b.ok) {
      state.SkipWithError("a batch failed");
      break;
    }
    plain.push_back(a.worker);
    feeder.push_back(b.worker);
    feederTotal.push_back(b.total);
  }
  if (plain.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["mode0_s"] = median(plain);
  state.counters["mode1_workers_s"] = median(feeder);
  state.counters["mode1_total_s"] = median(feederTotal);
  state.counters["ratio"] = median(feeder) / median(plain);
}
BENCHMARK(BM_FeederAgainstNoiseOnly)->Iterations(BenchIterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
