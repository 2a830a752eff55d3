// What "--clusterautoidcalls" costs against the clustering batch that made its cluster
// table, on the training set of the loop test (12 zero-crossing files of 6 sweeps, two
// species). "BM_Program" runs the real program's labelled call batch (cluster mode 2,
// every pulse one call) with the cluster suffix alone and with the calls builder,
// alternately, and reports the CPU time of each (children's user + system) and the
// builder's share, (with - without) / without. "BM_InProcess" builds calls.dat in this
// process from the first batch's output, and reports its wall and CPU time against the
// batch's CPU time; the batch's wall time is mostly the runner's one-second poll, so CPU
// time is the fair reference.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark;
// inputs go to $NV_BENCH_DIR (default /tmp/nv-bench-training).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/thread.h>

#include "fixtures/RunProgram.h"
#include "fixtures/TrainingSweeps.h"
#include "training/AutoIdCallsBuilder.h"

#include "BenchProgram.h"

namespace {

std::string Folder() { return BenchFolder("/tmp/nv-bench-training"); }

// The training set and its reviewed table, made once per run.
const std::string &Root() {
  static const std::string root = [] {
    const std::string r = Folder();
    RemoveTree(r);
    RunProgram("mkdir", {"-p", r});
    WriteTextFile(r + "/reviewed.csv",
                  "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n" + fixtures::WriteSweepSet(r, "train", 6, 101));
    return r;
  }();
  return root;
}

double ProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The call batch into out; its CPU time, or -1 when it failed.
double CallBatch(const std::string &out, const char *option) {
  const std::string root = Root(), ini = root + "/" + out + ".ini";
  WriteTextFile(ini, "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + root +
                         "/train\nsubdirs=1\n[input/zc]\nenable=1\n[output]\ndirectory=" + root + "/" + out +
                         "\n[analysis]\nmincalls=1\nmaxgap0=20\n[cluster]\nmode=2\n");
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  const ProgramResult r = RunProgram(Program(), {"--batch", ini, "--clusterusecsv", root + "/reviewed.csv", option},
                                     {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  return r.status == 0 ? CpuSeconds(RUSAGE_CHILDREN) - before : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double g_batchCpu = 0;  // the clustering batch's median CPU time, for BM_InProcess

void BM_Program(benchmark::State &state) {
  std::vector<double> plain, withCalls;
  for (auto _ : state) {
    const double a = CallBatch("plain", "--clusteroutputcluster"), b = CallBatch("calls", "--clusterautoidcalls");
    if (a < 0 || b < 0) {
      state.SkipWithError("a batch failed");
      return;
    }
    plain.push_back(a);
    withCalls.push_back(b);
  }
  g_batchCpu = Median(plain);
  state.counters["batch_cpu_s"] = g_batchCpu;
  state.counters["with_calls_cpu_s"] = Median(withCalls);
  state.counters["calls_share"] = g_batchCpu > 0 ? (Median(withCalls) - g_batchCpu) / g_batchCpu : 0;
}

void BM_InProcess(benchmark::State &state) {
  if (g_batchCpu <= 0) g_batchCpu = CallBatch("plain", "--clusteroutputcluster");
  if (g_batchCpu < 0) {
    state.SkipWithError("the clustering batch failed");
    return;
  }
  FILE *sink = fopen("/dev/null", "w");
  TrainingSettings settings;
  settings.outputDirectory = Root() + "/plain";
  settings.inputDirectory = Root() + "/train";
  settings.classes = {"AAAA", "BBBB"};
  settings.limits.minCalls = 1;
  settings.limits.window.maxGap = 0.02;
  settings.threads = std::max(1, wxThread::GetCPUCount());
  settings.out = sink;
  std::vector<double> cpu;
  for (auto _ : state) {
    const double before = ProcessCpu();
    const AutoIdCallsBuilder builder(settings);
    cpu.push_back(ProcessCpu() - before);
    if (!builder.IsOk()) {
      state.SkipWithError("the builder failed");
      break;
    }
  }
  fclose(sink);
  state.counters["builder_cpu_s"] = Median(cpu);
  if (g_batchCpu > 0) state.counters["builder_cpu_over_batch_cpu"] = Median(cpu) / g_batchCpu;
}

BENCHMARK(BM_Program)->Iterations(BenchIterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The builder's pass threads need the framework.
int main(int argc, char **argv) {
  wxInitializer wx;
  return RunBenchmarks(argc, argv);
}
