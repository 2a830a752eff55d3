// The batch's main road against its floor, measured in one run. The inputs are 8
// recordings of 56 s (384 kHz mono 16-bit, a 3 ms FM sweep from 80 to 30 kHz every
// 100 ms in noise; 344 MB in all), made once in $NV_BENCH_DIR (default
// /tmp/nv-bench-road) and read once so that every run starts from the page cache.
//
// Floor: in this process, every recording read to frames by the real WAV reader (its
// MD5 of the audio included) and, for every frame, the detector's analysis transform
// as the detector runs it at 384 kHz: 128 points, Hann window, a hop of 64 samples,
// so four transforms per 256-sample frame. Files are shared out among the threads, one
// planned kit per thread.
// Main road: the real program's batch over the same folder, bat mode, the call
// detector on and noise detections moved (noise=2), as a batch runs by default. Then
// the same batch with detections written as WAV files, with zero-crossing files, and
// with auto-ID by a generated 20-class package. Written WAV files cost a second MD5
// of every sample they hold (their own fingerprint) and the writes themselves, so they
// are a row of their own rather than part of the road.
//
// The floor and the main road are taken at 1 worker (the benchmark pins itself to the
// first CPU it may use) and at N workers, N being the CPUs it may use; the two other
// batches at 1 worker. Every batch iteration runs its reference just before it,
// untimed (the floor for the main road, the plain batch for the others), so that
// both sides of a ratio meet the same load on a shared machine. Times are wall time;
// CPU time is a counter (this process's for the floor, the child's for the program).
// The run ends with a table of the ratios of the fastest runs of each side.
//
// The program is found as $NV_BINARY, else as ../noctivagrant beside this benchmark.

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/DetectorFft.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "storage/FileWav.h"
#include "storage/ReaderSettings.h"

#include "BenchProgram.h"

namespace {

const int kFiles = BenchSize(8, 2);
constexpr int kRate = 384000;
const int kSeconds = BenchSize(56, 2);
const int64_t kSamplesPerFile = static_cast<int64_t>(kRate) * kSeconds;
const int64_t kBytesPerFile = 44 + 2 * kSamplesPerFile;
// The detector's analysis at 384 kHz in bat mode: frames of 2n samples every n.
constexpr int kHalfFrame = 64;

std::string Root() { return BenchFolder("/tmp/nv-bench-road"); }

std::string InputPath(int f) {
  char name[64];
  std::snprintf(name, sizeof name, "/in/ROAD_20190601_20%02d00.wav", f);
  return Root() + name;
}

bool Complete(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size == kBytesPerFile;
}

// The recordings and the classifier package, made once; an empty string when they
// could not be written.
const std::string &Inputs() {
  static const std::string folder = [] {
    const std::string root = Root(), in = root + "/in";
    mkdir(root.c_str(), 0755);
    mkdir(in.c_str(), 0755);
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = InputPath(f);
      if (Complete(path)) continue;
      fixtures::SweepCall sweep;
      sweep.duration = 0.003;
      sweep.f0 = 80000;
      sweep.f1 = 30000;
      sweep.hyperbolic = true;
      fixtures::WavParts wav;
      wav.sampleRate = kRate;
      wav.samples =
          fixtures::RenderChannel(kRate, kSeconds, fixtures::CallTrain(0.005, 0.1, kSeconds * 10, sweep), 30, 100 + f);
      // Written aside and renamed, so a cut-short run never leaves a file that looks whole.
      const std::string part = path + ".part";
      if (!fixtures::WriteBytes(part, fixtures::BuildWav(wav)) || rename(part.c_str(), path.c_str()) != 0 ||
          !Complete(path))
        return std::string();
    }
    if (!WriteTwentyClassPackage(root + "/classifiers-twenty_v10.zip")) return std::string();
    RunProgram("sh", {"-c", "cat '" + in + "'/*.wav > /dev/null"});
    return in;
  }();
  return folder;
}

// --- Workers and their CPUs ------------------------------------------------------

cpu_set_t g_allowed;
int g_workers = 1;

// While it lives the calling thread, and every thread and process it starts, runs on
// the first `count` CPUs the benchmark was given.
class Pinned {
public:
  explicit Pinned(int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &g_allowed)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { sched_setaffinity(0, sizeof g_allowed, &g_allowed); }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The fastest run of each kind and its CPU time, for the closing table.
struct Figure {
  double wall = 0, cpu = 0;
};
std::map<std::string, Figure> g_best;

void Keep(const std::string &key, const Figure &run) {
  Figure &f = g_best[key];
  if (f.wall == 0 || run.wall < f.wall) f = run;
}

void Report(benchmark::State &state, const std::string &key, double cpu) {
  const Figure &f = g_best[key];
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["best_wall_s"] = f.wall;
  state.counters["best_cpu_s"] = f.cpu;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * (kBytesPerFile - 44));
}

std::string Key(const char *what, int workers) { return std::string(what) + "/" + std::to_string(workers); }

// --- Floor ----------------------------------------------------------------------------

#if defined(__x86_64__) && defined(__GNUC__)
#define ROAD_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define ROAD_VECTOR_LOOP
#endif

ROAD_VECTOR_LOOP void Window(const int16_t *__restrict src, const float *__restrict window, float *__restrict out,
                             int size) {
  for (int i = 0; i < size; ++i) out[i] = src[i] * window[i];
}

struct FloorCount {
  int64_t frames = 0, transforms = 0;
  float check = 0;
  bool ok = true;
};

// One recording as the batch's reader delivers it and the detector frames it: samples
// wait in a linear buffer until a whole analysis frame is there.
void FloorFile(const std::string &path, const ReaderSettings &settings, DetectorFft &kit, std::vector<int16_t> &buffer,
               FloorCount *count) {
  FileWav reader(wxFileName(path), settings, 0);
  if (!reader.IsOk() || reader.GetSampleRate() != kRate || reader.GetChannels() != 1) {
    count->ok = false;
    return;
  }
  const int size = 2 * kit.GetN(), hop = kit.GetN(), length = reader.GetFrameLength();
  const int capacity = static_cast<int>(buffer.size());
  FftwTransform &fft = kit.Analysis();
  const float *window = kit.GetAnalysisWindow();
  int write = 0, read = 0, mask, lat, lon, tag;
  while (const int16_t *frame = reader.ReadFrame(&mask, &lat, &lon, &tag)) {
    ++count->frames;
    if (write + length > capacity) {
      std::memmove(buffer.data(), buffer.data() + read, sizeof(int16_t) * (write - read));
      write -= read;
      read = 0;
    }
    std::memcpy(buffer.data() + write, frame, sizeof(int16_t) * length);
    write += length;
    while (write - read >= size) {
      Window(buffer.data() + read, window, fft.Real(), size);
      read += hop;
      fft.Execute();
      count->check += fft.Complex()[1][0];
      ++count->transforms;
    }
  }
  const uint8_t *digest = reader.GetAudioDigest();
  if (!digest)
    count->ok = false;
  else
    count->check += digest[0];
}

// One kit and one sample buffer per thread, planned before anything is timed.
class FloorRig {
public:
  explicit FloorRig(int workers) : workers_(workers), counts_(workers) {
    for (int w = 0; w < workers; ++w) {
      kits_.emplace_back(new DetectorFft(kHalfFrame, 50, 2, 500, 0, 0));
      ok_ = ok_ && kits_.back()->IsOk();
      buffers_.emplace_back(8192);
    }
  }
  bool IsOk() const { return ok_; }

  // Every recording once, shared out among the threads; false when one could not be read.
  bool Run(Figure *figure) {
    std::fill(counts_.begin(), counts_.end(), FloorCount());
    std::atomic<int> next{0};
    auto work = [&](int w) {
      for (int f; (f = next++) < kFiles;) FloorFile(InputPath(f), settings_, *kits_[w], buffers_[w], &counts_[w]);
    };
    const double c0 = CpuSeconds(RUSAGE_SELF), t0 = Now();
    if (workers_ == 1) {
      work(0);
    } else {
      std::vector<std::thread> threads;
      for (int w = 0; w < workers_; ++w) threads.emplace_back(work, w);
      for (std::thread &t : threads) t.join();
    }
    figure->wall = Now() - t0;
    figure->cpu = CpuSeconds(RUSAGE_SELF) - c0;
    total_ = FloorCount();
    for (const FloorCount &c : counts_) {
      total_.frames += c.frames;
      total_.transforms += c.transforms;
      total_.check += c.check;
      total_.ok = total_.ok && c.ok;
    }
    benchmark::DoNotOptimize(total_.check);
    return total_.ok;
  }
  const FloorCount &Total() const { return total_; }

private:
  int workers_;
  bool ok_ = true;
  ReaderSettings settings_;
  std::vector<std::unique_ptr<DetectorFft>> kits_;
  std::vector<std::vector<int16_t>> buffers_;
  std::vector<FloorCount> counts_;
  FloorCount total_;
};

void Floor(benchmark::State &state) {
  const int workers = static_cast<int>(state.range(0));
  if (Inputs().empty()) {
    state.SkipWithError("the input recordings could not be written");
    return;
  }
  Pinned pinned(workers);
  FloorRig rig(workers);
  if (!rig.IsOk()) {
    state.SkipWithError("analysis transform not planned");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    Figure f;
    if (!rig.Run(&f)) {
      state.SkipWithError("a recording could not be read");
      return;
    }
    cpu += f.cpu;
    Keep(Key("floor", workers), f);
  }
  const FloorCount &total = rig.Total();
  state.counters["frames"] = static_cast<double>(total.frames);
  state.counters["ffts"] = static_cast<double>(total.transforms);
  state.counters["ffts_per_frame"] = static_cast<double>(total.transforms) / total.frames;
  Report(state, Key("floor", workers), cpu);
}

// --- The program -------------------------------------------------------------------

enum Road { kPlain, kWav, kZc, kAutoId };
const char *const kRoadName[] = {"road", "road-wav", "road-zc", "road-autoid"};

// Files below folder whose names end in suffix.
int CountFiles(const std::string &folder, const std::string &suffix) {
  int found = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().string();
    if (it->is_regular_file() && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++found;
  }
  return found;
}

// One batch setting set: detector on, noise moved aside, and the road's own output.
class Batch {
public:
  Batch(Road road, int workers) {
    const std::string root = Root(), name = std::string(kRoadName[road]) + "-" + std::to_string(workers);
    out_ = root + "/out-" + name;
    road_ = road;
    const std::string settings = root + "/" + name + ".ini";
    std::string ini = "[global]\nmode=0\nthreads=" + std::to_string(workers) + "\n[input]\ndirectory=" + Inputs() +
                      "\n[output]\ndirectory=" + out_ + "\nnoise=2\n";
    if (road == kWav) ini += "[output/wav]\nenable0=1\n";
    args_ = {"--batch", settings};
    if (road == kZc) ini += "[output/zc]\nenable=1\n";
    if (road == kAutoId) {
      ini += "[classifier]\nclassifier=classifiers-twenty_v10\n";
      args_.push_back("--classifier");
      args_.push_back(root + "/classifiers-twenty_v10.zip");
    }
    WriteTextFile(settings, ini);
    home_ = root + "/home";
  }

  // The output folder of the last run is removed first; the caller keeps both that
  // and the count of written files out of the timing.
  void Clear() { RemoveTree(out_); }
  // The program; false (with the reason) when it failed.
  bool Run(Figure *figure, std::string *error) const {
    const double c0 = CpuSeconds(RUSAGE_CHILDREN), t0 = Now();
    const ProgramResult r = RunProgram(Program(), args_, {{"HOME", home_}});
    figure->wall = Now() - t0;
    figure->cpu = CpuSeconds(RUSAGE_CHILDREN) - c0;
    if (r.status != 0) *error = "batch failed (status " + std::to_string(r.status) + "): " + r.err;
    return r.status == 0;
  }
  // Every input read, and the road's own files written.
  bool Count(std::string *error) {
    if (InputsRead(out_ + "/log.txt") != kFiles) {
      *error = "the batch did not read every recording";
      return false;
    }
    written_ = road_ == kWav ? CountFiles(out_, ".wav") : road_ == kZc ? CountFiles(out_, ".00#") : 0;
    if (road_ == kAutoId) written_ = CountFiles(out_, "/id.csv");
    if ((road_ == kWav || road_ == kZc || road_ == kAutoId) && written_ == 0) *error = "the batch wrote no detection";
    return error->empty();
  }
  int Written() const { return written_; }

private:
  std::string out_, home_;
  Road road_ = kPlain;
  std::vector<std::string> args_;
  int written_ = 0;
};

bool Runnable(benchmark::State &state) {
  if (Inputs().empty()) {
    state.SkipWithError("the input recordings could not be written");
    return false;
  }
  if (access(Program().c_str(), X_OK) != 0) {
    state.SkipWithError(("program not found: " + Program()).c_str());
    return false;
  }
  return true;
}

// The measured batch, each run just after its reference (not timed), so that both
// figures of a ratio come from the same minutes of a shared machine. reference: false
// with the reason when it failed.
void Paired(benchmark::State &state, const std::string &key, const std::string &referenceKey,
            const std::function<bool(Figure *, std::string *)> &reference, Batch &measured) {
  double cpu = 0;
  std::string error;
  for (auto _ : state) {
    Figure a, b;
    state.PauseTiming();
    bool ok = reference(&a, &error);
    measured.Clear();
    state.ResumeTiming();
    ok = ok && measured.Run(&b, &error);
    state.PauseTiming();
    ok = ok && measured.Count(&error);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    cpu += b.cpu;
    Keep(referenceKey, a);
    Keep(key, b);
  }
  if (measured.Written() > 0) state.counters["files"] = measured.Written();
  state.counters["reference_s"] = g_best[referenceKey].wall;
  state.counters["x_reference"] = g_best[key].wall / g_best[referenceKey].wall;
  Report(state, key, cpu);
}

// The plain batch against the floor on the same workers.
void MainRoad(benchmark::State &state) {
  const int workers = static_cast<int>(state.range(0));
  if (!Runnable(state)) return;
  Pinned pinned(workers);
  FloorRig rig(workers);
  if (!rig.IsOk()) {
    state.SkipWithError("analysis transform not planned");
    return;
  }
  Batch batch(kPlain, workers);
  const std::string key = Key("road", workers);
  Paired(
      state, key, key + " floor",
      [&](Figure *f, std::string *error) {
        if (rig.Run(f)) return true;
        *error = "a recording could not be read";
        return false;
      },
      batch);
}

// A batch with one more output against the plain batch, at 1 worker.
void RoadVariant(benchmark::State &state, Road road) {
  if (!Runnable(state)) return;
  Pinned pinned(1);
  Batch plain(kPlain, 1), variant(road, 1);
  const std::string key = Key(kRoadName[road], 1);
  Paired(
      state, key, key + " plain",
      [&](Figure *f, std::string *error) {
        plain.Clear();
        return plain.Run(f, error) && plain.Count(error);
      },
      variant);
}

void Register(const char *name, void (*fn)(benchmark::State &), int workers, int iterations) {
  benchmark::RegisterBenchmark(name, fn)
      ->ArgName("workers")
      ->Arg(workers)
      ->Iterations(iterations)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void PrintTable() {
  auto get = [](const std::string &key) {
    const auto it = g_best.find(key);
    return it == g_best.end() ? Figure() : it->second;
  };
  std::printf("\nMain road against its floor (fastest of the paired runs, wall s / CPU s)\n");
  std::printf("%-34s %14s %14s %8s %8s %11s\n", "", "measured", "reference", "wall x", "cpu x", "target");
  auto row = [&](const std::string &label, const std::string &key, const std::string &reference, double target) {
    const Figure x = get(key), y = get(reference);
    if (x.wall == 0 || y.wall == 0) {
      std::printf("%-34s %14s\n", label.c_str(), "(not run)");
      return;
    }
    char mx[32], my[32], goal[16] = "(present)";
    std::snprintf(mx, sizeof mx, "%.2f / %.2f", x.wall, x.cpu);
    std::snprintf(my, sizeof my, "%.2f / %.2f", y.wall, y.cpu);
    const double ratio = x.wall / y.wall;
    if (target > 0) std::snprintf(goal, sizeof goal, "<= %.1f %c", target, ratio <= target ? ' ' : '!');
    std::printf("%-34s %14s %14s %7.2fx %7.2fx %11s\n", label.c_str(), mx, my, ratio, x.cpu / y.cpu, goal);
  };
  row("main road / floor, 1 worker", Key("road", 1), Key("road", 1) + " floor", 1.2);
  if (g_workers > 1)
    row("main road / floor, " + std::to_string(g_workers) + " workers", Key("road", g_workers),
        Key("road", g_workers) + " floor", 1.2);
  row("WAV files on / main road, 1 worker", Key("road-wav", 1), Key("road-wav", 1) + " plain", 0);
  row("ZC on / main road, 1 worker", Key("road-zc", 1), Key("road-zc", 1) + " plain", 0);
  row("auto-ID on / main road, 1 worker", Key("road-autoid", 1), Key("road-autoid", 1) + " plain", 0);
  std::printf("(! marks a ratio over its target; the floor's CPU is this process's, the batch's the program's)\n");
}

}  // namespace

int main(int argc, char **argv) {
  sched_getaffinity(0, sizeof g_allowed, &g_allowed);
  g_workers = std::max(1, CPU_COUNT(&g_allowed));
  // The floor alone first, for its own figures; then each batch beside its reference.
  const int iterations = static_cast<int>(BenchIterations(5));
  Register("Floor", Floor, 1, iterations);
  if (g_workers > 1) Register("Floor", Floor, g_workers, iterations);
  Register("MainRoad", MainRoad, 1, iterations);
  if (g_workers > 1) Register("MainRoad", MainRoad, g_workers, iterations);
  Register(
      "MainRoadWav", [](benchmark::State &s) { RoadVariant(s, kWav); }, 1, iterations);
  Register(
      "MainRoadZc", [](benchmark::State &s) { RoadVariant(s, kZc); }, 1, iterations);
  Register(
      "MainRoadAutoId", [](benchmark::State &s) { RoadVariant(s, kAutoId); }, 1, iterations);
  const int status = RunBenchmarks(argc, argv);
  PrintTable();
  return status;
}
