// Adding one point's bump to a call template must not grow with the template: a call
// slot holds about 50 rows, a slot of whole passes thousands. Both sizes in one run;
// compare their times.

#include <benchmark/benchmark.h>

#include "batch/AutoIdCallsBuilder.h"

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

}  // namespace

BENCHMARK(BM_AddKernel)->Arg(50)->Arg(5000);

BENCHMARK_MAIN();
