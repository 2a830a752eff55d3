#pragma once
// Where the benchmarks that run the real program find it and keep their inputs.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

// $NV_BENCH_DIR, else the given folder.
inline std::string BenchFolder(const char *fallback) {
  const char *dir = getenv("NV_BENCH_DIR");
  return dir && *dir ? dir : fallback;
}

// $NV_BINARY, else ../noctivagrant beside this benchmark.
inline std::string Program() {
  const char *given = getenv("NV_BINARY");
  if (given && *given) return given;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "noctivagrant";
  self[n] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/')) + "/../noctivagrant";
}
