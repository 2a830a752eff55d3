#pragma once
// What the reader benchmarks share: inputs written once to files of this process under
// /tmp (gone when the set goes), and a reader drained frame by frame.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/ByteBuilder.h"

class BenchTempFiles {
public:
  BenchTempFiles() = default;
  BenchTempFiles(const BenchTempFiles &) = delete;
  BenchTempFiles &operator=(const BenchTempFiles &) = delete;
  ~BenchTempFiles() {
    for (const std::string &path : paths_) std::remove(path.c_str());
  }

  // Writes the bytes to a file of the given name; its path.
  std::string Add(const char *name, const std::vector<uint8_t> &bytes) {
    paths_.push_back("/tmp/nv-bench-" + std::to_string(getpid()) + "-" + name);
    fixtures::WriteBytes(paths_.back(), bytes);
    return paths_.back();
  }

private:
  std::vector<std::string> paths_;
};

// The sum of each frame's first sample, so no read can be left out. A reader that
// refused its file, or gave no frame, fails the benchmark: it would time nothing.
template <class Reader>
long DrainAll(benchmark::State &state, Reader &r) {
  if (!r.IsOk()) {
    state.SkipWithError(("the reader refused its file: " + std::string(r.GetError().utf8_str())).c_str());
    return 0;
  }
  long sum = 0, frames = 0;
  int mask, lat, lon, tag;
  while (const int16_t *f = r.ReadFrame(&mask, &lat, &lon, &tag)) {
    sum += f[0];
    ++frames;
  }
  if (frames == 0) state.SkipWithError("the reader gave no frame");
  return sum;
}
