// Zero-crossing files: the synthesis of frames (a sparse file with calls in about a
// tenth of the frames, and a dense one with a call in every frame) against the 16-bit
// PCM WAV frames of a recording of the same length, and the pulse segmenter per event
// on the S1 call train's crossings and on a 480 ms tone.
#include "BenchInputs.h"
#include "BenchRun.h"
#include "analysis/ZcPulseSegmenter.h"
#include "batch/BatchContext.h"
#include "batch/BatchSettings.h"
#include "batch/ModuleSettings.h"
#include "fixtures/BatLimits.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/ZcFixtures.h"
#include "storage/FileWav.h"
#include "storage/FileZC.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

using namespace fixtures;

namespace {

// Each benchmark file is built for kSeconds seconds of input, whatever BenchSize gives.
const double kSeconds = BenchSize(10.0, 1.0);

BatchSettings Settings() {
  BatchSettings s;
  s.wavEnable = 1;
  SetBatLimits(s);
  return s;
}

struct Files {
  BenchTempFiles temp;
  std::string pcm, sparse, dense;
  Files() {
    WavParts w;
    w.sampleRate = 384000;
    // kSeconds × 384000 samples at 384 kHz, so the PCM file lasts as long as the two zero-crossing
    // files.
    w.samples = NoiseSamples(static_cast<size_t>(kSeconds * 384000), 4000, 1);
    pcm = temp.Add("zc-pcm.wav", BuildWav(w));

    // 10 ms of 40 kHz every 100 ms, silence between.
    std::vector<int64_t> v;
    // Each call's intervals add up to 100 × 100 + 90000 = 100000, so kSeconds × 10 calls span
    // kSeconds × 10⁶ units.
    for (int call = 0; call < kSeconds * 10; ++call) {
      for (int i = 0; i < 100; ++i) v.push_back(100);
      v.push_back(90000);
    }
    ZcFileParts z;
    z.codes = EncodeZcIntervals(v);
    sparse = temp.Add("sparse.zc", BuildZc(z));
    // kSeconds × 10000 intervals of 100 also span kSeconds × 10⁶ units, the same as the sparse
    // file.
    z.codes = EncodeZcIntervals(SteadyIntervals(100, static_cast<int>(kSeconds * 10000)));
    dense = temp.Add("dense.zc", BuildZc(z));
  }
};

const Files &TheFiles() {
  // Built once, on first use, and shared by every benchmark, so building the files is never part
  // of a timed loop.
  static Files files;
  return files;
}

void BM_PcmWavFrames(benchmark::State &state) {
  const ReaderSettings s = ReaderSettingsFromBatch(Settings(), BatchContextOfProcess());
  const std::string &path = TheFiles().pcm;
  for (auto _ : state) {
    // The reader is opened inside the loop, so each iteration times opening the file as well as
    // reading its frames.
    FileWav r(wxFileName(path), s, 0);
    benchmark::DoNotOptimize(DrainAll(state, r));
  }
}
BENCHMARK(BM_PcmWavFrames)->Unit(benchmark::kMillisecond);

void BM_ZcSynthesis(benchmark::State &state) {
  const ReaderSettings s = ReaderSettingsFromBatch(Settings(), BatchContextOfProcess());
  // Argument 0 reads the sparse file and 1 the dense one.
  const std::string &path = state.range(0) ? TheFiles().dense : TheFiles().sparse;
  for (auto _ : state) {
    FileZC r(wxFileName(path), s, false, false);
    benchmark::DoNotOptimize(DrainAll(state, r));
  }
  state.SetLabel(state.range(0) ? "calls in every frame" : "calls in a tenth of the frames");
}
BENCHMARK(BM_ZcSynthesis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::vector<double> S1Events() {
  SweepCall shape;
  std::vector<double> events;
  // Each call's crossings are thinned by EveryNthMicroseconds with 8 and joined into one train of
  // events.
  for (const SweepCall &c : CallTrain(0.15, 0.1, 29, shape)) {
    const auto e = EveryNthMicroseconds(AnalyticZeroCrossings(c), 8);
    events.insert(events.end(), e.begin(), e.end());
  }
  return events;
}

void RunSegmenter(benchmark::State &state, const std::vector<double> &events) {
  ZcSegmenterLimits limits;
  // The segmenter is built once outside the loop; Reset returns it to the same start for each
  // iteration.
  ZcPulseSegmenter segmenter(limits);
  for (auto _ : state) {
    segmenter.Reset(8, 0);
    for (double t : events) segmenter.AddCrossing(t);
    segmenter.Finish();
    benchmark::DoNotOptimize(segmenter.WriteIndex());
  }
  // Items are the crossings fed per iteration, so the reported rate is crossings per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}

void BM_SegmenterS1(benchmark::State &state) { RunSegmenter(state, S1Events()); }
BENCHMARK(BM_SegmenterS1)->Unit(benchmark::kMicrosecond);

void BM_SegmenterTone480ms(benchmark::State &state) {
  SweepCall tone;
  // A 480 ms call at a constant 40 kHz, starting at 0.1.
  tone.start = 0.1;
  tone.duration = 0.48;
  tone.f0 = tone.f1 = 40000;
  RunSegmenter(state, EveryNthMicroseconds(AnalyticZeroCrossings(tone), 8));
}
BENCHMARK(BM_SegmenterTone480ms)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
