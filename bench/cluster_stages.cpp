// The cluster stages of a batch over the same 20,000 synthetic bat detections in temp
// files, run by a batch with 1 worker and with 4 (the detections dealt out evenly),
// each stage timed through the status hook: the parallel efficiency t1 / (4 t4) of the
// whole and of the model-training stage, and the CPU time 4 workers spend over 1. And one model-training round streamed
// from a temp file against the same AccumulateSequence calls on frames held in memory (wall and thread CPU time). And
// the resident memory one worker's stages add over 5,000 and over 50,000 detections.
#include "analysis/FeatureRecord.h"
#include "app/ProgramSeams.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/WorkerStage.h"
#include "cluster/ClusterModel.h"
#include "cluster/Hmm.h"
#include "fixtures/ClusterDriver.h"
#include "fixtures/ClusterSignals.h"
#include "fixtures/RunProgram.h"
#include "storage/FileBase.h"
#include "training/ClusterJob.h"
#include "training/ClusterStages.h"
#include "training/ClusterTempReader.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <wx/filefn.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

const int kDetections = BenchSize(20000, 2000);
// The two sizes of the memory figure, and the detections of the streamed round.
const int kFewDetections = BenchSize(5000, 500), kManyDetections = BenchSize(50000, 5000);
const int kRoundDetections = BenchSize(2000, 500);

const std::vector<fixtures::ClusterDetection> &Detections() {
  static const std::vector<fixtures::ClusterDetection> d = [] {
    std::vector<int> types;
    return fixtures::MakeDetections(true, kDetections, 5, false, &types);
  }();
  return d;
}

// Workers with no outputs and no readers: the batch only hands its inputs out.
class NoParts : public WorkerParts {
public:
  bool BuildChain(Worker *, const BatchSettings &, WorkerChain *) override { return true; }
  std::unique_ptr<FileBase> OpenReader(InputFile *, RecordingKind, const Worker &, ReaderBuffers *) override {
    return nullptr;
  }
};

using Clock = std::chrono::steady_clock;

double ProcessSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// When each stage began, in wall and in process CPU time.
struct StageMark {
  Clock::time_point wall;
  double cpu = 0;
};
std::map<std::string, StageMark> *g_marks = nullptr;

void Mark(const wxString &status) {
  if (g_marks) (*g_marks)[std::string(status.utf8_str())] = {Clock::now(), ProcessSeconds()};
}

const char *const kStages[] = {"Clustering spectrum", "Training Hidden Markov Model", "Clustering Vocalizations",
                               "Sorting data"};
constexpr int kStageCount = 4;

struct StageTimes {
  double total = 0, hmm = 0, cpu = 0;
  double wall[kStageCount] = {}, stageCpu[kStageCount] = {};  // the last stage runs to the end
  int workers = 0;
  bool everyStage = false;  // every stage announced itself
};

// The stages of one batch over the detections dealt out to `workers` temp files.
StageTimes RunStages(const std::string &root, int workers,
                     const std::vector<fixtures::ClusterDetection> &detections = Detections(),
                     const std::function<void()> &started = nullptr) {
  BatchContext context;
  context.tempDir = wxString::FromUTF8(root + "/tmp/");
  BatchSettings settings;
  settings.inputDirectory = wxString::FromUTF8(root + "/in");
  settings.outputDirectory = wxString::FromUTF8(root + "/out");
  settings.clusterMode = 1;
  settings.window.minFrequency = 15000;
  settings.window.maxFrequency = 120000;
  ProgramSeams seams;
  seams.Cluster().SetJob(
      std::unique_ptr<ClusterJob>(new ClusterJob(ClusterSettingsFromBatch(settings, 0), context.tempDir)));
  ClusterJob *job = seams.Cluster().Job();
  fixtures::AddFeederStatistics(job->Model(), detections);
  const int count = static_cast<int>(detections.size());  // `started` may free them
  {
    std::vector<std::vector<fixtures::ClusterDetection>> dealt(workers);
    // In runs of the generated order, as a worker gets the calls of the recordings it reads:
    // the types cycle with the worker count, so dealing one by one would give each worker
    // one call type and the workers unequal work.
    const size_t run = (detections.size() + workers - 1) / workers;
    for (size_t d = 0; d < detections.size(); ++d) dealt[d / run].push_back(detections[d]);
    for (int w = 0; w < workers; ++w)
      fixtures::WriteClusterTempFile(std::string(job->TempPath(w, false).utf8_str()), dealt[w]);
  }
  if (started) started();

  wxArrayString inputs;
  for (int w = 0; w < workers; ++w) inputs.Add(wxString::Format("%s/in/r%d.wav", root, w));
  NoParts parts;
  std::map<std::string, StageMark> marks;
  StageTimes t;
  Clock::time_point end;
  double endCpu = 0;
  {
    Batch batch(inputs, &settings, context, workers, seams.Seams(&parts));
    t.workers = batch.GetWorkerCount();
    batch.GetInput(0)->detections.store(count);
    g_marks = &marks;
    ClusterStages::statusHook = Mark;
    const Clock::time_point start = Clock::now();
    const double cpu = ProcessSeconds();
    while (!batch.Finish()) wxMilliSleep(1);
    end = Clock::now();
    endCpu = ProcessSeconds();
    t.total = std::chrono::duration<double>(end - start).count();
    t.cpu = endCpu - cpu;
    ClusterStages::statusHook = nullptr;
    g_marks = nullptr;
  }
  t.everyStage = true;
  for (const char *stage : kStages) t.everyStage = t.everyStage && marks.count(stage) == 1;
  for (int k = 0; k < kStageCount; ++k) {
    const StageMark &from = marks[kStages[k]];
    const StageMark to = k + 1 < kStageCount ? marks[kStages[k + 1]] : StageMark{end, endCpu};
    t.wall[k] = std::chrono::duration<double>(to.wall - from.wall).count();
    t.stageCpu[k] = to.cpu - from.cpu;
  }
  t.hmm = t.wall[1];
  return t;
}

void BM_StagesScaling(benchmark::State &state) {
  const std::string root = MakeTempFolder("nv-bench-cluster");
  for (const char *dir : {"/in", "/out", "/tmp"}) wxMkdir(wxString::FromUTF8(root + dir));
  Detections();
  StageTimes one, four;
  for (auto _ : state) {
    one = RunStages(root, 1);
    four = RunStages(root, 4);
    if (!one.everyStage || !four.everyStage) {
      state.SkipWithError("a batch did not run every cluster stage");
      break;
    }
  }
  state.counters["workers"] = four.workers;
  state.counters["t1_s"] = one.total;
  state.counters["t4_s"] = four.total;
  state.counters["efficiency"] = one.total / (four.workers * four.total);
  state.counters["hmm_t1_s"] = one.hmm;
  state.counters["hmm_t4_s"] = four.hmm;
  state.counters["hmm_efficiency"] = one.hmm / (four.workers * four.hmm);
  // CPU seconds of all threads, 4 workers over 1: the work parallelism adds, which a
  // loaded machine does not hide the way it hides wall-time speed-up.
  state.counters["cpu4_over_cpu1"] = four.cpu / one.cpu;
  // Per stage: wall seconds with 1 and with 4 workers, and how busy the 4 workers kept
  // the cores (process CPU / (4 x wall)): a stage run on one thread by design shows
  // ~0.25, a parallel one held back by the neighbours' load shows it below 1 too.
  const char *const keys[] = {"spectrum", "hmm", "vocal", "rows"};
  for (int k = 0; k < kStageCount; ++k) {
    state.counters[std::string(keys[k]) + "_t1_s"] = one.wall[k];
    state.counters[std::string(keys[k]) + "_t4_s"] = four.wall[k];
    state.counters[std::string(keys[k]) + "_busy4"] =
        four.wall[k] > 0 ? four.stageCpu[k] / (four.workers * four.wall[k]) : 0.0;
  }
  RemoveTree(root);
}
BENCHMARK(BM_StagesScaling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident bytes of the process now.
long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// The most resident memory the stages of one worker add over what the process held
// when they started, sampled every 2 ms by a thread of its own.
long StagePeakBytes(const std::string &root, int count, bool *everyStage) {
  std::vector<int> types;
  std::vector<fixtures::ClusterDetection> detections = fixtures::MakeDetections(true, count, 9, false, &types);
  std::atomic<bool> sampling{false}, done{false};
  std::atomic<long> base{0}, peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      if (sampling.load()) peak.store(std::max(peak.load(), ResidentBytes()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  *everyStage = RunStages(root, 1, detections, [&] {
                  // The detections are on disk now; what they held in memory is handed back first.
                  std::vector<fixtures::ClusterDetection>().swap(detections);
                  malloc_trim(0);
                  base.store(ResidentBytes());
                  peak.store(base.load());
                  sampling.store(true);
                }).everyStage;
  done.store(true);
  sampler.join();
  return peak.load() - base.load();
}

void BM_StagesMemory(benchmark::State &state) {
  const std::string root = MakeTempFolder("nv-bench-cluster-memory");
  for (const char *dir : {"/in", "/out", "/tmp"}) wxMkdir(wxString::FromUTF8(root + dir));
  long small = 0, large = 0;
  for (auto _ : state) {
    bool smallRan = false, largeRan = false;
    small = StagePeakBytes(root, kFewDetections, &smallRan);
    large = StagePeakBytes(root, kManyDetections, &largeRan);
    if (!smallRan || !largeRan) {
      state.SkipWithError("a batch did not run every cluster stage");
      break;
    }
  }
  state.counters["peak_" + std::to_string(kFewDetections) + "_MB"] = small / 1048576.0;
  state.counters["peak_" + std::to_string(kManyDetections) + "_MB"] = large / 1048576.0;
  state.counters["ratio"] = static_cast<double>(large) / static_cast<double>(small);
  RemoveTree(root);
}
BENCHMARK(BM_StagesMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A trained model over the detections, as the rounds use it.
struct Round {
  ClusterSettings settings;
  std::unique_ptr<ClusterModel> model;
  std::string path;
  std::vector<std::vector<float>> frames;  // normalised, per detection
};

std::string g_roundFolder;  // removed at the end of the run

Round &TrainedRound() {
  static Round r = [] {
    Round out;
    out.model.reset(new ClusterModel(&out.settings));
    const std::vector<fixtures::ClusterDetection> few(Detections().begin(), Detections().begin() + kRoundDetections);
    fixtures::RunClusterStages(*out.model, few);
    g_roundFolder = MakeTempFolder("nv-bench-round");
    out.path = g_roundFolder + "/cluster.tmp";
    fixtures::WriteClusterTempFile(out.path, few);
    for (const fixtures::ClusterDetection &d : few) {
      std::vector<float> f = fixtures::DetectionFrames(*out.model, d);
      for (size_t t = 0; t + 2 <= f.size(); t += 2) out.model->NormalizeFrame(&f[t]);
      out.frames.push_back(std::move(f));
    }
    return out;
  }();
  return r;
}

// This thread's CPU seconds: on a loaded machine wall time says more about the
// neighbours than about the two loops.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_HmmRoundStreamedAgainstMemory(benchmark::State &state) {
  Round &r = TrainedRound();
  const Hmm &hmm = *r.model->GetHmm();
  HmmScratch scratch;
  double streamed = 0, memory = 0, streamedCpu = 0, memoryCpu = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    HmmModel a(2, hmm.States()), b(2, hmm.States());
    const double c0 = ThreadSeconds();
    Clock::time_point t0 = Clock::now();
    ClusterTempReader in(*r.model, fopen(r.path.c_str(), "rb"), nullptr, nullptr, 0.0f);
    while (in.Next())
      if (in.FrameCount() > 0) hmm.AccumulateSequence(a, in.FrameCount(), in.Frames(), scratch);
    Clock::time_point t1 = Clock::now();
    const double c1 = ThreadSeconds();
    for (const std::vector<float> &f : r.frames)
      if (f.size() >= 2) hmm.AccumulateSequence(b, static_cast<int>(f.size() / 2), f.data(), scratch);
    Clock::time_point t2 = Clock::now();
    const double c2 = ThreadSeconds();
    streamedCpu += c1 - c0;
    memoryCpu += c2 - c1;
    streamed += std::chrono::duration<double>(t1 - t0).count();
    memory += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(a.occupancy.data());
    benchmark::DoNotOptimize(b.occupancy.data());
    for (const std::vector<float> &f : r.frames) frames += static_cast<int64_t>(f.size() / 2);
  }
  state.counters["streamed_over_memory"] = streamed / memory;
  state.counters["cpu_streamed_over_memory"] = streamedCpu / memoryCpu;
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_HmmRoundStreamedAgainstMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The batch's worker and stage threads need the framework.
int main(int argc, char **argv) {
  wxInitializer wx;
  const int status = RunBenchmarks(argc, argv);
  if (!g_roundFolder.empty()) RemoveTree(g_roundFolder);
  return status;
}
