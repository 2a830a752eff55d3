// GUANO text parse by size (the second argument in quarter megabytes): one
// long value (a plain one and a note full of escaped line feeds), many short
// lines of 50,000 keys and as many distinct keys, so a step that grows faster than
// the text shows as a rising time per byte.
#include "foundation/GuanoMetadata.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

enum Shape { kLongValue, kLongNote, kShortLines, kDistinctKeys };

std::string GuanoText(Shape shape, size_t bytes) {
  std::string text = "GUANO|Version:1.0\n";
  if (shape == kShortLines || shape == kDistinctKeys) {
    for (size_t i = 0; text.size() < bytes; ++i) {
      text += "k" + std::to_string(shape == kShortLines ? i % 50000 : i) + ":v" + std::to_string(i) + "\n";
      if (i % 1000 == 0) text += "Loc Position:45.12345 -122.6789\n";
    }
    return text;
  }
  text += shape == kLongNote ? "Note:" : "Make:";
  const std::string piece = shape == kLongNote ? "call at 1 s\\n" : "abcdefghij ";
  while (text.size() < bytes) text += piece;
  text += "\n";
  return text;
}

void BM_GuanoParse(benchmark::State &state) {
  const std::string text = GuanoText(static_cast<Shape>(state.range(0)), size_t(state.range(1)) << 20 >> 2);
  for (auto _ : state) {
    GuanoMetadata g;
    g.Parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0.01);
    benchmark::DoNotOptimize(g.Count());
    // The version line and at least one field of the shape.
    if (g.Count() < 2) {
      state.SkipWithError("the text parsed to no fields");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
const std::vector<int64_t> kQuarterMegabytes = BenchSize<std::vector<int64_t>>({1, 4, 16, 64}, {1, 4});
BENCHMARK(BM_GuanoParse)
    ->ArgsProduct({{kLongValue, kLongNote, kShortLines, kDistinctKeys}, kQuarterMegabytes})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
