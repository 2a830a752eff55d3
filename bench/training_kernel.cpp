// Adding one point's bump to a call template must not grow with the template: a call
// slot holds about 50 rows, a slot of whole passes thousands. Both sizes in one run;
// compare their times.

#include <benchmark/benchmark.h>

#include <vector>

#include "training/AutoIdCallsBuilder.h"

#include "BenchRun.h"

namespace {

void BM_AddKernel(benchmark::State &state) {
  const int rows = static_cast<int>(state.range(0));
  // 52 columns: a 37 to 63 kHz slot.
  SlotTemplate t = slottemplate::Start(rows * 0.0001, 0, 37000, 0, 63000, 0);
  int row = 0;
  for (auto _ : state) {
    slottemplate::AddKernel(t, row, 26);
    row = row + 7 < t.rows ? row + 7 : row + 7 - t.rows;
    benchmark::DoNotOptimize(t.cells.data());
  }
  state.counters["rows"] = t.rows;
  state.counters["width"] = t.width;
}

// One call row of a slot: its 20 points (a 4 ms sweep from 60 to 40 kHz) aligned to the
// 55 x 52 image of the slot and added.
void BM_AddDetection(benchmark::State &state) {
  const SlotTemplate start = slottemplate::Start(0.004, 0.001, 40000, 1000, 60000, 1000);
  std::vector<slottemplate::Point> points;
  for (int i = 0; i < 20; ++i) points.push_back({1.0 + 0.0002 * i, static_cast<float>(60000 - 1000 * i)});
  SlotTemplate t = start;
  for (auto _ : state) {
    slottemplate::AddDetection(t, points.data(), points.size());
    benchmark::DoNotOptimize(t.cells.data());
  }
}

}  // namespace

BENCHMARK(BM_AddKernel)->Arg(50)->Arg(5000);
BENCHMARK(BM_AddDetection);

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
