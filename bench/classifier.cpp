// The first-generation classifier per detection of ten 5 ms tone pulses: the whole
// extractor and ClassifyPulse alone on the same pulses, for the tiny model and for a
// generated one (20 classes x 3 sub-models, 6 states), and, for the generated one, a
// plain loop doing ClassifyPulse's multiply-adds (one Viterbi pass per class, one dot
// product per sub-model pair over the weight differences) on data of the same sizes.
// Every timing counts the heap allocations per pulse made inside its loop.
#include "autoid/Classifier.h"
#include "autoid/Extractor.h"
#include "fixtures/QclFixtures.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

std::atomic<long> g_allocations{0};

void *Allocate(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void *operator new(size_t n) { return Allocate(n); }
void *operator new[](size_t n) { return Allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kPulses = 10;

struct Model {
  Classifier c;
  std::vector<double> crossings = fixtures::ToneCrossings(40000, kPulses, 5, 8);
  std::vector<std::vector<float>> pulses;  // the points the extractor hands over
  explicit Model(const fixtures::Bytes &bytes) {
    if (!c.LoadBytes(bytes.data(), bytes.size(), nullptr)) std::abort();
    c.LoadSettings();  // no settings file: every class on, roc 1
    Extractor x(&c);
    x.KeepPulses(true);
    x.Start(8);
    for (double t : crossings) x.AddCrossing(t);
    x.Finish();
    pulses = x.KeptPulses();
    if (static_cast<int>(pulses.size()) != kPulses) std::abort();
  }
};

Model &Tiny() {
  static Model m(fixtures::TinyQcl(10));
  return m;
}
Model &Generated() {
  static Model m(fixtures::GeneratedQcl(20, 3, 6));
  return m;
}
Model &Of(const benchmark::State &state) { return state.range(0) ? Generated() : Tiny(); }

void Label(benchmark::State &state, long allocations) {
  state.SetLabel(state.range(0) ? "generated 20x3, 6 states" : "tiny");
  state.counters["allocs/pulse"] =
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kPulses);
  state.SetItemsProcessed(state.iterations() * kPulses);
}

void BM_ExtractorDetection(benchmark::State &state) {
  Model &m = Of(state);
  Extractor x(&m.c);
  x.Start(8);
  for (double t : m.crossings) x.AddCrossing(t);
  x.Finish();  // buffers grown once, as in a worker after its first detection
  const long before = g_allocations.load();
  for (auto _ : state) {
    x.Start(8);
    for (double t : m.crossings) x.AddCrossing(t);
    x.Finish();
    benchmark::DoNotOptimize(x.result.id);
  }
  // RankSpecies' per-detection ranking arrays are the only allocations left.
  Label(state, g_allocations.load() - before);
}
BENCHMARK(BM_ExtractorDetection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ClassifyPulses(benchmark::State &state) {
  Model &m = Of(state);
  DetectionTally tally;
  ClassifyScratch scratch;
  tally.Reset(m.c.ClassCount());
  for (const auto &p : m.pulses) m.c.ClassifyPulse(p.data(), static_cast<int>(p.size() / 2), tally, scratch);
  const long before = g_allocations.load();
  for (auto _ : state) {
    tally.Reset(m.c.ClassCount());
    for (const auto &p : m.pulses)
      benchmark::DoNotOptimize(m.c.ClassifyPulse(p.data(), static_cast<int>(p.size() / 2), tally, scratch));
  }
  Label(state, g_allocations.load() - before);
}
BENCHMARK(BM_ClassifyPulses)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ClassifyPulse's arithmetic without its bookkeeping: per pulse, for each class a
// Viterbi pass (S x S adds and compares and a two-term emission per step and state),
// then for each sub-model pair a dot product of length 2 (Fisher length) + 3.
void BM_PlainLoopGenerated(benchmark::State &state) {
  constexpr int C = 20, n = 3, S = 6, M = C * n;
  constexpr int FL = S + S * S + 4 * S + 20, L = 2 * FL + 3, F = 1 + C * (FL + 1);
  Model &m = Generated();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  auto fill = [&](size_t count) {
    std::vector<float> v(count);
    for (float &x : v) x = u(rng);
    return v;
  };
  const std::vector<float> trans = fill(size_t(C) * S * S), mean = fill(size_t(C) * S * 2),
                           inv = fill(size_t(C) * S * 2), init = fill(size_t(C) * S);
  const std::vector<float> diff = fill(size_t(M) * (M - 1) / 2 * L);
  std::vector<float> features = fill(F);
  std::vector<float> delta(S), next(S);
  std::vector<int> back(4096 * S);
  const long before = g_allocations.load();
  for (auto _ : state) {
    double total = 0;
    for (const auto &p : m.pulses) {
      const int T = static_cast<int>(p.size() / 2);
      for (int c = 0; c < C; ++c) {
        const float *tr = &trans[size_t(c) * S * S], *mu = &mean[size_t(c) * S * 2], *iv = &inv[size_t(c) * S * 2];
        for (int s = 0; s < S; ++s) delta[s] = init[c * S + s];
        double score = 0;
        for (int t = 1; t < T; ++t) {
          for (int s = 0; s < S; ++s) {
            float best = delta[0] + tr[s];
            int arg = 0;
            for (int k = 1; k < S; ++k) {
              const float v = delta[k] + tr[k * S + s];
              if (v > best) best = v, arg = k;
            }
            const float o0 = p[2 * t] * 0.001f - mu[2 * s], o1 = p[2 * t + 1] * 0.001f - mu[2 * s + 1];
            next[s] = best - 0.5f * (o0 * o0 * iv[2 * s] + o1 * o1 * iv[2 * s + 1]);
            back[t * S + s] = arg;
          }
          delta.swap(next);
          score += delta[0];
        }
        features[1 + c * (FL + 1)] = static_cast<float>(score);
      }
      const float *w = diff.data();
      for (int a = 0; a < M; ++a)
        for (int b = a + 1; b < M; ++b, w += L) {
          const float *xa = &features[1 + (a / n) * (FL + 1)], *xb = &features[1 + (b / n) * (FL + 1)];
          double g = double(w[0]) * features[0];
          for (int i = 0; i < FL + 1; ++i) g += double(w[1 + i]) * xa[i];
          for (int i = 0; i < FL + 1; ++i) g += double(w[2 + FL + i]) * xb[i];
          total += g;
        }
    }
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetLabel("generated 20x3, 6 states");
  state.counters["allocs/pulse"] =
      static_cast<double>(g_allocations.load() - before) / (static_cast<double>(state.iterations()) * kPulses);
  state.SetItemsProcessed(state.iterations() * kPulses);
}
BENCHMARK(BM_PlainLoopGenerated)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
