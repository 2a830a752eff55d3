// MD5 and SHA-256 throughput, beside md5sum and sha256sum digesting the
// same bytes from a file in the page cache.
#include "foundation/Digests.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Buffer size for every benchmark here: 256 MiB or 4 MiB, as BenchSize picks between the two.
const size_t kBytes = BenchSize<size_t>(256u << 20, 4u << 20);

const std::vector<uint8_t> &Data() {
  // Built once on first use and shared by all four benchmarks; the fixed seed 7 gives the same
  // bytes on every run.
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kBytes);
    std::mt19937_64 rng(7);
    // Each 64-bit draw fills 8 bytes, lowest byte first; both sizes are multiples of 8, so no tail
    // byte is left at zero.
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k) d[i + k] = uint8_t(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

const std::string &DataFile() {
  // Never destroyed: the exit handler still needs it.
  static const std::string *path = [] {
    // mkstemp fills in the XXXXXX of name in place, so name holds the real path afterwards.
    char name[] = "/tmp/nv-bench-digests-XXXXXX";
    const int fd = mkstemp(name);
    const auto &d = Data();
    size_t done = 0;
    while (fd >= 0 && done < d.size()) {
      const ssize_t n = write(fd, d.data() + done, d.size() - done);
      // A failed or zero-length write ends the loop, which can leave the file shorter than Data().
      if (n <= 0) break;
      done += size_t(n);
    }
    if (fd >= 0) close(fd);
    // Registered inside the initializer, so the handler's DataFile() call returns the
    // already-built path.
    std::atexit([] { std::remove(DataFile().c_str()); });
    return new std::string(name);
  }();
  return *path;
}

// Fed in 64 KiB pieces, as a reader hands over its frames.
void BM_Md5(benchmark::State &state) {
  const auto &d = Data();
  for (auto _ : state) {
    Md5Context c;
    Md5Init(&c);
    // Every piece is a full 65536 bytes, so the buffer size must be a multiple of 65536, as both
    // sizes are.
    for (size_t at = 0; at < d.size(); at += 65536) Md5Update(&c, d.data() + at, 65536);
    uint8_t out[16];
    Md5Final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_Sha256(benchmark::State &state) {
  const auto &d = Data();
  for (auto _ : state) {
    Sha256Context c;
    Sha256Init(&c);
    for (size_t at = 0; at < d.size(); at += 65536) Sha256Update(&c, d.data() + at, 65536);
    uint8_t out[32];
    Sha256Finish(out, &c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void RunTool(benchmark::State &state, const char *tool) {
  // The path is single-quoted for the shell; the digest output is discarded.
  const std::string command = std::string(tool) + " '" + DataFile() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) {  // warms the page cache too
    state.SkipWithError("tool failed");
    return;
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tool failed");
  }
  // Each iteration counts kBytes, the same amount as the in-process benchmarks.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_Md5sumTool(benchmark::State &state) { RunTool(state, "md5sum"); }
void BM_Sha256sumTool(benchmark::State &state) { RunTool(state, "sha256sum"); }

}  // namespace

// The machine is shared: with --benchmark_repetitions the fastest run is
// the one least disturbed by other work.
double Fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(2.0))->ComputeStatistics("min", Fastest);
// Real time, since the tool's work happens in a child process and not in this one's CPU time.
BENCHMARK(BM_Md5sumTool)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(BenchMinTime(2.0))
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(2.0))->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Sha256sumTool)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(BenchMinTime(2.0))
    ->ComputeStatistics("min", Fastest);

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
