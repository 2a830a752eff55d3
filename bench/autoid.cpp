// What auto-ID costs. "Batch" runs the real program over synthetic recordings (a 5 ms
// 40 kHz call every 100 ms in noise, 384 kHz, WAV output off) with the detector only
// and with the tiny classifier package, alternately, and reports the CPU time of each
// (children's user + system) and their ratio, for the tiny package and for a generated
// one of 20 classes. "PresenceRow" computes the presence
// estimates of one summary row with 40 enabled classes, a quarter of them observed,
// with the O(n) probe update and with probes that recompute the modelled counts, and
// reports whether both print the same digits.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark;
// inputs go to $NV_BENCH_DIR (default /tmp/nv-bench-autoid).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "autoid/PresenceModel.h"
#include "fixtures/BatSignals.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TableClassifier.h"
#include "foundation/TextNumber.h"

#include "BenchProgram.h"

namespace {

const int kFiles = BenchSize(8, 2);
const double kSeconds = BenchSize(10.0, 1.0);

std::string Folder() { return BenchFolder("/tmp/nv-bench-autoid"); }

std::string Str(const fixtures::Bytes &b) { return std::string(b.begin(), b.end()); }

const std::string &Inputs() {
  static const std::string root = [] {
    const std::string dir = Folder();
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/in").c_str(), 0755);
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = dir + "/in/r" + std::to_string(f) + ".wav";
      struct stat st;
      if (stat(path.c_str(), &st) == 0) continue;
      fixtures::SweepCall tone;
      tone.f0 = tone.f1 = 40000;
      fixtures::WavParts wav;
      const int calls = static_cast<int>(kSeconds * 10) - 1;
      wav.samples = fixtures::RenderChannel(384000, kSeconds, fixtures::CallTrain(0.05, 0.1, calls, tone), 30, 7 + f);
      WriteTextFile(path, Str(fixtures::BuildWav(wav)));
    }
    WriteTextFile(dir + "/classifiers-tiny_v10.zip",
                  Str(fixtures::ZipMembers({{"banner.html", fixtures::AsBytes("<html><body>test</body></html>")},
                                            {"speciesmap.txt", fixtures::AsBytes("AAAA,A,A\r\nBBBB,B,B\r\n")},
                                            {"speciesgroups.txt", fixtures::AsBytes("All,AAAA,BBBB\r\n")},
                                            {"tiny.qcl", fixtures::TinyQcl(10)}})));
    WriteTwentyClassPackage(dir + "/classifiers-twenty_v10.zip");
    return dir;
  }();
  return root;
}

// One batch with the named package (none: the detector only); its CPU seconds, or -1
// when it failed.
double RunOnce(const std::string &package) {
  const std::string root = Inputs();
  const std::string out = root + "/out-" + (package.empty() ? "plain" : package);
  const std::string ini = out + ".ini";
  WriteTextFile(ini, "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + out +
                         "\nnoise=2\n" +
                         (package.empty() ? "" : "[classifier]\nclassifier=classifiers-" + package + "\n"));
  RemoveTree(out);
  std::vector<std::string> args = {"--batch", ini};
  if (!package.empty()) {
    args.push_back("--classifier");
    args.push_back(root + "/classifiers-" + package + ".zip");
  }
  const double before = CpuSeconds(RUSAGE_CHILDREN);
  const ProgramResult r = RunProgram(Program(), args, {{"HOME", root + "/home"}});
  if (r.status != 0) return -1;
  return CpuSeconds(RUSAGE_CHILDREN) - before;
}

void Batch(benchmark::State &state) {
  double plain = 0, withId = 0;
  for (auto _ : state) {
    const double a = RunOnce(""), b = RunOnce(state.range(0) == 0 ? "tiny_v10" : "twenty_v10");
    if (a < 0 || b < 0) {
      state.SkipWithError("batch failed");
      break;
    }
    plain += a;
    withId += b;
  }
  state.counters["detector_cpu_s"] = plain / state.iterations();
  state.counters["autoid_cpu_s"] = withId / state.iterations();
  state.counters["autoid_ratio"] = plain > 0 ? withId / plain : 0;
  state.SetLabel(state.range(0) == 0 ? "tiny 2-class package" : "generated 20-class package");
}

// A row of 40 enabled classes, a quarter observed, from a fixed seed.
struct Row {
  fixtures::TableClassifier classifier;
  std::vector<int32_t> counts;
  Row() : classifier(Codes(), 10), counts(40, 0) {
    std::mt19937 rng(40);
    for (int i = 0; i < 40; ++i) {
      int total = 0;
      for (int j = 0; j < 40; ++j) {
        const int m = i == j ? 60 + static_cast<int>(rng() % 40) : (rng() % 4 == 0 ? static_cast<int>(rng() % 6) : 0);
        classifier.Set(i, j, m);
        total += m;
      }
      classifier.totals_[i] = total + static_cast<int>(rng() % 10);
    }
    for (int i = 0; i < 10; ++i) counts[rng() % 40] += 1 + static_cast<int>(rng() % 30);
  }
  static std::vector<std::string> Codes() {
    std::vector<std::string> c;
    for (int i = 0; i < 40; ++i) c.push_back(std::string(nv::FormatC("S%02d", i).utf8_str()));
    return c;
  }
};

std::string Printed(const PresenceModel &m) {
  std::string s;
  for (int i = 0; i < m.GetEnabledCount(); ++i) s += std::string(nv::FormatC("%9.7f,", m.GetPresence(i)).utf8_str());
  return s;
}

void PresenceRow(benchmark::State &state) {
  static Row row;
  const auto probes = state.range(0) == 0 ? PresenceModel::kRankOne : PresenceModel::kRecompute;
  for (auto _ : state) {
    PresenceModel m(row.classifier, row.counts.data(), probes);
    benchmark::DoNotOptimize(m.GetPresence(0));
  }
  const PresenceModel fast(row.classifier, row.counts.data(), PresenceModel::kRankOne);
  const PresenceModel literal(row.classifier, row.counts.data(), PresenceModel::kRecompute);
  const bool same = Printed(fast) == Printed(literal);
  state.counters["same_digits"] = same ? 1 : 0;
  if (!same) state.SkipWithError("the two probe updates print different estimates");
  state.SetLabel(state.range(0) == 0 ? "rank-one probes" : "recomputed probes");
}

}  // namespace

BENCHMARK(Batch)->Arg(0)->Arg(1)->Iterations(BenchIterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PresenceRow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
