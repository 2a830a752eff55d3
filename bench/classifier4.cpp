// The cluster-based extractor on a 10-call detection against the cluster-model
// matches it makes (the pass and each call), timed alone on the same records in the
// same run: what segmenting, copying and deciding add to the model's own work.
#include "autoid/Classifier4.h"
#include "autoid/Extractor4.h"
#include "cluster/ClusterTestSupport.h"
#include "fixtures/Classifier4Members.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

std::vector<uint8_t> GeneratedState() {
  TinyModel t;
  TinyModelShape shape;
  shape.mode = 2;
  shape.states = 12;
  shape.clusters = 500;
  shape.labels = {"AA", "BB"};
  MakeTinyModel(t, shape);
  return t.model->Serialize();
}

// Ten calls of three 4 ms sweeps (50 to 40 kHz), 60 ms apart within a call, calls 0.4 s apart.
std::vector<double> TenCalls() {
  std::vector<double> t;
  for (int c = 0; c < 10; ++c)
    for (int p = 0; p < 3; ++p) {
      // Times are in microseconds: call c starts at 0.01 + 0.4c s and its sweep p starts 60 ms
      // later, so c = 1, p = 2 starts at 410000 + 120000 = 530000.
      double now = 1e6 * (0.01 + 0.4 * c) + 60000.0 * p;
      const double start = now, end = now + 4000;
      t.push_back(now);
      while (now < end) {
        // Each step is 4e6 over the frequency at that moment, rounded to whole microseconds. The
        // frequency falls linearly from 50 kHz to 40 kHz over the 4000 µs, so the step grows from
        // 80 µs to about 100 µs. The crossing that first passes the sweep's end is still kept.
        now += std::round(4e6 / (50000 - 10000 * (now - start) / 4000));
        t.push_back(now);
      }
    }
  return t;
}

struct Setup {
  Classifier4 c;
  std::vector<double> crossings = TenCalls();
  Setup() {
    // The calls member gives AA one slot part, AA.0, and BB none. Both cluster members are then
    // loaded from the same generated state, so the pass model and the call model are identical.
    const std::vector<uint8_t> calls = fixtures::CallsDat(2, {{"AA", {fixtures::SlotParts{"AA.0"}}}, {"BB", {}}},
                                                          {0.5f, 0.5f, 0.5f, 0.5f}, {"AA.0", "BB.0"});
    const std::vector<uint8_t> state = GeneratedState();
    c.LoadMemberBytes("calls.dat", calls.data(), calls.size(), nullptr);
    c.LoadMemberBytes("clustercall.nvc", state.data(), state.size(), nullptr);
    c.LoadMemberBytes("clusterpass.nvc", state.data(), state.size(), nullptr);
    c.LoadSettings();
    // These batch limits are handed to ConfigureExtractors, and BM_ClassifyCallsAlone later reads
    // the classifier's call and pass limits to build its own segmenters.
    ZcSegmenterLimits batch;
    batch.window.minFrequency = 15000;
    batch.window.maxDuration = 50;
    c.ConfigureExtractors(batch);
  }
};

Setup &Shared() {
  static Setup s;
  return s;
}

void BM_Extractor4Detection(benchmark::State &state) {
  Setup &s = Shared();
  Extractor4 x(&s.c);
  for (auto _ : state) {
    x.Start(8);
    for (double t : s.crossings) x.AddCrossing(t);
    x.Finish();
    benchmark::DoNotOptimize(x.result.id);
  }
  // This is the number of calls found in the last timed detection, for comparison with the other
  // benchmark's counter.
  state.counters["calls"] = static_cast<double>(x.Calls().size());
}

// The same detection's pass and calls as the extractor's segmenters write them.
void BM_ClassifyCallsAlone(benchmark::State &state) {
  Setup &s = Shared();
  // The crossings are fed once, outside the timing, to two segmenters built on the classifier's
  // own limits, so the records match what the extractor would produce.
  ZcPulseSegmenter calls(s.c.CallLimits()), pass(s.c.PassLimits());
  calls.Reset(8, 0);
  pass.Reset(8, 0);
  for (double t : s.crossings) {
    calls.AddCrossing(t);
    pass.AddCrossing(t);
  }
  calls.Finish();
  pass.Finish();
  std::vector<std::pair<const ClusterModel *, std::vector<FeatureRecord>>> detections;
  // A header record starts a new detection paired with its model. Records before the first header
  // are dropped, because the guard below finds no detection to append to.
  auto split = [&detections](const ClusterModel *model, const ZcPulseSegmenter &seg) {
    for (int i = seg.ReadIndex(); i < seg.WriteIndex(); ++i) {
      if (seg.Records()[i].IsHeader()) detections.emplace_back(model, std::vector<FeatureRecord>());
      if (!detections.empty()) detections.back().second.push_back(seg.Records()[i]);
    }
  };
  split(s.c.PassModel(), pass);
  // This count is kept so that the counter can report only the call detections, excluding the pass
  // detections.
  const size_t passes = detections.size();
  split(s.c.CallModel(), calls);
  // Each record set is copied into this full-size buffer inside the loop, so the copy is timed
  // along with Classify.
  std::vector<FeatureRecord> buffer(ZcPulseSegmenter::kRecords);
  for (auto _ : state) {
    for (const auto &d : detections) {
      ClusterMatch m;
      std::copy(d.second.begin(), d.second.end(), buffer.begin());
      // The frame count leaves out the first two records. The frames start at record 2, and record
      // 1's values go as the last argument.
      d.first->Classify(m.classes, m.clusters, m.distances, static_cast<int>(d.second.size()) - 2, buffer[2].v, 0.0f,
                        buffer[1].v);
      benchmark::DoNotOptimize(m.classes[0]);
    }
  }
  state.counters["calls"] = static_cast<double>(detections.size() - passes);
}

}  // namespace

BENCHMARK(BM_Extractor4Detection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyCallsAlone)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
