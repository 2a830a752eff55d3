// A whole batch of the real program over 1 GiB of 16-bit WAV (16 files of 64 MiB),
// against cat reading the same files, with 1, 2, 4 and 8 worker threads. The files are
// made once in $NV_BENCH_DIR (default /tmp/nv-bench-batch) and then read from the page
// cache, for cat and for the batch alike. "Batch" runs only the batch engine's own work
// (readers, metadata, rows, database file); "BatchWithDetector" adds the call detector.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark.

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"

#include "BenchProgram.h"

namespace {

const int kFiles = BenchSize(16, 2);
const uint64_t kBytesPerFile = BenchSize(64ull << 20, 2ull << 20);

std::string Folder() { return BenchFolder("/tmp/nv-bench-batch"); }

// The inputs, made once; the last file's presence with its full size marks a finished set.
const std::string &Inputs() {
  static const std::string folder = [] {
    const std::string in = Folder() + "/in";
    struct stat st;
    const std::string last =
        in + "/BULK_20190601_2000" + (kFiles - 1 < 10 ? "0" : "") + std::to_string(kFiles - 1) + ".wav";
    if (stat(last.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kBytesPerFile) {
      std::string error;
      if (!fixtures::WriteBulkFolder(in, kFiles, kBytesPerFile, &error)) fprintf(stderr, "%s\n", error.c_str());
    }
    // Read once so that every measurement starts from the page cache.
    RunProgram("sh", {"-c", "cat '" + in + "'/*.wav > /dev/null"});
    return in;
  }();
  return folder;
}

void Cat(benchmark::State &state) {
  const std::string in = Inputs();
  for (auto _ : state) {
    const ProgramResult r = RunProgram("sh", {"-c", "cat '" + in + "'/*.wav > /dev/null"});
    if (r.status != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kBytesPerFile));
}

void RunBatch(benchmark::State &state, bool detector) {
  const std::string in = Inputs();
  const std::string root = Folder(), out = root + "/out", home = root + "/home";
  const std::string settings = root + "/settings.ini";
  WriteTextFile(settings, "[global]\nmode=0\nthreads=" + std::to_string(state.range(0)) + "\n[input]\ndirectory=" + in +
                              "\n[output]\ndirectory=" + out + "\nnoise=" + (detector ? "2" : "0") + "\n");
  const std::string program = Program();
  for (auto _ : state) {
    state.PauseTiming();
    RemoveTree(out);
    state.ResumeTiming();
    const ProgramResult r = RunProgram(program, {"--batch", settings}, {{"HOME", home}});
    if (r.status != 0) state.SkipWithError(("batch failed: " + r.err).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kBytesPerFile));
}

void Batch(benchmark::State &state) { RunBatch(state, false); }
void BatchWithDetector(benchmark::State &state) { RunBatch(state, true); }

}  // namespace

BENCHMARK(Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(BenchIterations(5));
BENCHMARK(Batch)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(BenchIterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BatchWithDetector)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(BenchIterations(2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
