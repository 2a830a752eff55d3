#pragma once
// Where the benchmarks that run the real program find it and keep their inputs.

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/QclFixtures.h"

#include "BenchRun.h"

// $NV_BENCH_DIR, else the given folder ("-quick" after it in quick mode, whose smaller
// inputs must never pass for a measurement's).
inline std::string BenchFolder(const char *fallback) {
  const char *dir = getenv("NV_BENCH_DIR");
  if (dir && *dir) return dir;
  return std::string(fallback) + (BenchQuick() ? "-quick" : "");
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

// User and system seconds of RUSAGE_SELF or RUSAGE_CHILDREN (waited-for programs).
inline double CpuSeconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

// Inputs a batch's log names as read.
inline int InputsRead(const std::string &log) {
  std::ifstream f(log);
  int read = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, 6, "INPUT ") == 0 && line.find(" ERROR") == std::string::npos) ++read;
  }
  return read;
}

// A 20-class generated classifier package ("classifiers-twenty_v10" when named so):
// classes C00..C19, every class's mean feature 3 apart. False when it was not written.
inline bool WriteTwentyClassPackage(const std::string &path) {
  std::vector<std::string> codes;
  std::vector<float> means;
  std::string map;
  for (int c = 0; c < 20; ++c) {
    char code[8];
    std::snprintf(code, sizeof code, "C%02d", c);
    codes.push_back(code);
    means.push_back(20.0f + 3.0f * c);
    map += codes.back() + ",Class " + codes.back() + "," + codes.back() + "\r\n";
  }
  return fixtures::WriteBytes(
      path, fixtures::ZipMembers({{"banner.html", fixtures::AsBytes("<html><body>test</body></html>")},
                                  {"speciesmap.txt", fixtures::AsBytes(map)},
                                  {"model.qcl", fixtures::GeneratedQcl(10, codes, means)}}));
}
