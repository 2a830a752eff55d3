#pragma once
// How every benchmark binary runs. CTest runs each once in quick mode (NV_BENCH_QUICK=1,
// label "bench"): inputs shrink to seconds on the same code paths and each benchmark
// makes one iteration, so a benchmark whose inputs, program or checks have gone wrong
// fails the test run instead of rotting unseen. A benchmark that finds its work wrong
// calls state.SkipWithError and fails its binary; one whose outside server is not there
// (NV_TEST_PG, NV_TEST_STORE) calls BenchSkip, as the tests skip without them (and, as
// they do, fails under CI).

#include <benchmark/benchmark.h>

#include "fixtures/CiRequired.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// True with NV_BENCH_QUICK set (and not "0").
inline bool BenchQuick() {
  static const bool quick = [] {
    const char *q = std::getenv("NV_BENCH_QUICK");
    return q && *q && std::strcmp(q, "0") != 0;
  }();
  return quick;
}

// The measurement's figure, or the quick mode's.
template <class T>
T BenchSize(T full, T quick) {
  return BenchQuick() ? quick : full;
}
// For ->Iterations() and ->MinTime(): one iteration, as short as it can be, in quick mode.
inline int64_t BenchIterations(int64_t full) { return BenchSize<int64_t>(full, 1); }
inline double BenchMinTime(double seconds) { return BenchSize(seconds, 1e-9); }

// What marks a run skipped rather than failed.
constexpr const char kBenchSkipped[] = "skipped: ";

inline void BenchSkip(benchmark::State &state, const std::string &why) {
  state.SkipWithError((kBenchSkipped + why).c_str());
}

// True, with the benchmark skipped, when `variable` (the address of an outside server)
// is not set; `how` says where to get one. Under CI (CI=true) the benchmark fails
// instead: CI starts every server, and a skip there would pass a benchmark never run.
inline bool BenchServerMissing(benchmark::State &state, const char *variable, const std::string &how = "") {
  const char *value = std::getenv(variable);
  if (value && *value) return false;
  if (InCi())
    state.SkipWithError((std::string(variable) + " not set under CI").c_str());
  else
    BenchSkip(state, std::string(variable) + " not set" + how);
  return true;
}

// The console's report, with the names of the runs that failed and that were skipped.
class BenchReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (!r.error_occurred) continue;
      const size_t prefix = std::strlen(kBenchSkipped);
      const bool skip = r.error_message.compare(0, prefix, kBenchSkipped) == 0;
      (skip ? skipped : failed).push_back(r.benchmark_name() + ": " + r.error_message.substr(skip ? prefix : 0));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::string> failed, skipped;  // "name: reason"
};

// The exit status when every benchmark was skipped (CTest's SKIP_RETURN_CODE).
constexpr int kBenchAllSkipped = 77;

// Runs the benchmarks the command line selects through `reporter` (one of its own when
// null) and returns the process's exit status: 1 when one failed or none ran,
// kBenchAllSkipped when all were skipped, else 0. Quick mode starts from a minimum time
// of next to nothing, so a benchmark without a fixed count makes one iteration; a
// --benchmark_min_time given on the command line still wins.
inline int RunBenchmarks(int argc, char **argv, BenchReporter *reporter = nullptr) {
  std::vector<char *> args(argv, argv + argc);
  static char quickTime[] = "--benchmark_min_time=0.000000001";
  if (BenchQuick()) args.insert(args.begin() + 1, quickTime);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  BenchReporter own;
  BenchReporter &report = reporter ? *reporter : own;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
  for (const std::string &name : report.skipped) std::fprintf(stderr, "bench: skipped %s\n", name.c_str());
  for (const std::string &name : report.failed) std::fprintf(stderr, "bench: FAILED %s\n", name.c_str());
  if (ran == 0) {
    std::fprintf(stderr, "bench: no benchmark ran\n");
    return 1;
  }
  if (!report.failed.empty()) return 1;
  return report.skipped.size() == ran ? kBenchAllSkipped : 0;
}
