// Sorting a 1,000,000-row CSV table on one key: one thread per pass against
// one per processor.
#include "foundation/CsvTable.h"
#include "foundation/VirtualFile.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const size_t kRows = BenchSize<size_t>(1000000, 20000);

// FOLDER, IN FILE, CHANNEL, OFFSET, DURATION, MANUAL ID: the shape of a
// reviewed cluster table.
const std::vector<uint8_t> &TableBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 rng(3);
    std::string text = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";
    text.reserve(kRows * 60);
    char line[160];
    for (size_t i = 0; i < kRows; ++i) {
      snprintf(line, sizeof line, "site%02u/night%03u,REC_%08u.wav,%u,%.3f,%.4f,%s\n", unsigned(rng() % 40),
               unsigned(rng() % 300), unsigned(rng() % 100000000), unsigned(rng() % 2),
               double(rng() % 3600000) / 1000.0, double(rng() % 1000) / 10000.0, (rng() % 4) ? "Myotis" : "Noise");
      text += line;
    }
    return std::vector<uint8_t>(text.begin(), text.end());
  }();
  return bytes;
}

void SortOneKey(benchmark::State &state, const char *column) {
  CsvTable::SetSortThreads(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    VirtualFile file{std::vector<uint8_t>(TableBytes())};
    std::unique_ptr<CsvTable> table(new CsvTable(file));
    if (!table->IsOk() || table->RowCount() != kRows) {
      state.SkipWithError("table did not load");
      break;
    }
    const int c = table->FindColumn(column);
    state.ResumeTiming();
    table->SortBy(size_t(c), true);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  CsvTable::SetSortThreads(0);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
  state.counters["threads"] = double(state.range(0) ? state.range(0) : wxThread::GetCPUCount());
}

// 1 = one thread per pass, 0 = the processor count.
void BM_SortNumeric(benchmark::State &state) { SortOneKey(state, "OFFSET"); }
void BM_SortText(benchmark::State &state) { SortOneKey(state, "IN FILE"); }

}  // namespace

// The machine is shared: with --benchmark_repetitions the fastest run is
// the one least disturbed by other work.
double Fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_SortNumeric)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(BenchMinTime(2.0))
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SortText)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(BenchMinTime(2.0))
    ->ComputeStatistics("min", Fastest);

int main(int argc, char **argv) {
  wxInitializer framework;
  if (!framework.IsOk()) return 1;
  return RunBenchmarks(argc, argv);
}
