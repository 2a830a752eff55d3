// Clustering kernels against plain loops over the same data in the same run:
// model training per frame against the Gaussian log-likelihoods of all states,
// the nearest-cluster search against plain distance loops, and a leader
// clustering addition against the distance scans it walks.
#include "cluster/ClusterModel.h"
#include "cluster/Hmm.h"
#include "cluster/LeaderClusterer.h"

#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kStates = 12;
constexpr int kFrames = 300;

// Each seed gives the same vector every time, so paired benchmarks score identical data: the
// frames use seed 5 and the query vector uses seed 9.
std::vector<float> Random(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(n);
  for (float &x : v) x = g(rng);
  return v;
}

// The statistics mimic 100 frames per state with mean mu and variance 0.5: sums = 100 mu and
// sumSquares = 100 (mu² + 0.5), so the mean of x² minus mu² gives 0.5. Each state's
// self-transition gets weight 80 and every other transition gets weight 2. The model is returned
// as a raw pointer.
HmmModel *TrainedModel(int D) {
  HmmModel *m = new HmmModel(D, kStates);
  const std::vector<float> means = Random(static_cast<size_t>(kStates) * D, 3, 2.0f);
  for (int s = 0; s < kStates; ++s) {
    m->occupancy[s] = 100;
    m->initialCounts[s] = 1;
    m->finalCounts[s] = 1;
    for (int j = 0; j < kStates; ++j) m->transitionCounts[s * kStates + j] = j == s ? 80 : 2;
    for (int d = 0; d < D; ++d) {
      const double mu = means[s * D + d];
      m->sums[s * D + d] = 100 * mu;
      m->sumSquares[s * D + d] = 100 * (mu * mu + 0.5);
    }
  }
  m->sequenceCount = kStates;
  m->Estimate();
  return m;
}

void BM_AccumulateSequence(benchmark::State &state) {
  const int D = static_cast<int>(state.range(0));
  Hmm hmm(TrainedModel(D), 0);
  const std::vector<float> frames = Random(static_cast<size_t>(kFrames) * D, 5, 2.0f);
  // This accumulator is never reset, so each iteration keeps adding to the same counts.
  HmmModel into(D, kStates);
  HmmScratch scratch;
  for (auto _ : state) {
    hmm.AccumulateSequence(into, kFrames, frames.data(), scratch);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// The emission scores of all states for every frame, and nothing else.
void BM_GaussianLogLikelihoods(benchmark::State &state) {
  const int D = static_cast<int>(state.range(0));
  std::unique_ptr<HmmModel> m(TrainedModel(D));
  const std::vector<float> frames = Random(static_cast<size_t>(kFrames) * D, 5, 2.0f);
  std::vector<float> out(kStates);
  for (auto _ : state) {
    for (int t = 0; t < kFrames; ++t) {
      const float *x = frames.data() + t * D;
      // For each state, the result is logNormaliser − 0.5 Σ (x − mean)² / variance over D
      // dimensions, using the mean and variance tables that Estimate filled in.
      for (int s = 0; s < kStates; ++s) {
        float acc = 0.0f;
        for (int d = 0; d < D; ++d) {
          const float diff = x[d] - m->mean[s * D + d];
          acc += diff * diff / m->variance[s * D + d];
        }
        out[s] = m->logNormaliser[s] - 0.5f * acc;
      }
      // The output is pinned after every frame, so the compiler cannot drop any frame's scores or
      // merge work across frames.
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(BM_AccumulateSequence)->Arg(2)->Arg(12);
BENCHMARK(BM_GaussianLogLikelihoods)->Arg(2)->Arg(12);

constexpr int kClusters = 500;

// A model of 500 clusters; V = 226 (ultrasonic) or 456 (audible) with 12 states.
struct ScanModel {
  ClusterSettings settings;
  std::unique_ptr<ClusterModel> model;
  // Argument 0 or 1 becomes the global mode, and the model itself then reports the frame
  // dimensions and the vector size.
  explicit ScanModel(int globalMode) {
    settings.globalMode = globalMode;
    settings.mode = 1;
    model.reset(new ClusterModel(&settings));
    const int D = model->FrameDims();
    model->SetHmm(std::unique_ptr<Hmm>(new Hmm(TrainedModel(D), model->Extra())));
    const int V = model->VectorSize();
    std::unique_ptr<LeaderClusterer> lc(new LeaderClusterer(0, V, kClusters, 0.0f));
    // Seeds 100 + k give the 500 clusters distinct means. BM_NearestClusters and BM_PlainDistances
    // build the same means.
    for (int k = 0; k < kClusters; ++k) lc->Final().AddNew(Random(V, 100 + k).data());
    model->SetClusters(std::move(lc));
  }
};

void BM_NearestClusters(benchmark::State &state) {
  ScanModel scan(static_cast<int>(state.range(0)));
  const std::vector<float> v = Random(scan.model->VectorSize(), 9);
  for (auto _ : state) {
    int classes[3] = {-1, -1, -1}, clusters[3] = {0, 0, 0};
    float distances[3] = {0, 0, 0};
    scan.model->NearestClusters(classes, clusters, distances, v.data());
    benchmark::DoNotOptimize(distances);
  }
  state.counters["V"] = scan.model->VectorSize();
}

void BM_PlainDistances(benchmark::State &state) {
  ScanModel scan(static_cast<int>(state.range(0)));
  const int V = scan.model->VectorSize();
  const std::vector<float> v = Random(V, 9);
  std::vector<float> d(kClusters);
  for (auto _ : state) {
    // The plain loop computes the Euclidean distance to each of the 500 final cluster means, V
    // floats each.
    for (int k = 0; k < kClusters; ++k) {
      const float *m = scan.model->Clusters()->Final().At(k)->Mean();
      float acc = 0.0f;
      for (int i = 0; i < V; ++i) {
        const float diff = m[i] - v[i];
        acc += diff * diff;
      }
      d[k] = std::sqrt(acc);
    }
    benchmark::DoNotOptimize(d.data());
    benchmark::ClobberMemory();
  }
  state.counters["V"] = V;
}

BENCHMARK(BM_NearestClusters)->Arg(0)->Arg(1);
BENCHMARK(BM_PlainDistances)->Arg(0)->Arg(1);

constexpr int kPromoted = 100;
constexpr int kDims = 226;

// A sub-clusterer with 100 promoted clusters and a full candidate list; every
// vector added is far from all of them, so each addition walks both lists.
struct Leader {
  LeaderSubClusterer sub{kDims, 4, 0.25f};
  std::vector<std::vector<float>> fresh;
  Leader() {
    // Each promoted vector is added four times. With a scale of 10 in 226 dimensions, two such
    // vectors lie about sqrt(2·226·100) ≈ 213 apart.
    for (int p = 0; p < kPromoted; ++p) {
      const std::vector<float> v = Random(kDims, 1000 + p, 10.0f);
      for (int i = 0; i < 4; ++i) sub.Add(v.data(), 1.0f);
    }
    // The candidate list is filled to its maximum, so both lists are full before timing starts.
    for (int c = 0; c < LeaderSubClusterer::kMaxCandidates; ++c) sub.Add(Random(kDims, 5000 + c, 10.0f).data(), 1.0f);
    for (int f = 0; f < 64; ++f) fresh.push_back(Random(kDims, 9000 + f, 10.0f));
  }
};

void BM_LeaderAdd(benchmark::State &state) {
  Leader l;
  size_t i = 0;
  for (auto _ : state) {
    // The 64 fresh vectors are used in turn, cycling with i % 64.
    l.sub.Add(l.fresh[i++ % l.fresh.size()].data(), 1.0f);
    benchmark::ClobberMemory();
  }
  // This counter is the number of filled centroids in the two lists, which is the number of
  // distances each addition can compute.
  state.counters["scans"] = l.sub.Promoted().Filled() + l.sub.Candidates().Filled();
}

void BM_LeaderDistanceScans(benchmark::State &state) {
  Leader l;
  size_t i = 0;
  for (auto _ : state) {
    const float *v = l.fresh[i++ % l.fresh.size()].data();
    float best = 0;
    const LeaderSubClusterer &sub = l.sub;
    // Every used slot of both lists is visited and empty slots are skipped. The maximum squared
    // distance is kept, so every scan contributes to a value the compiler must keep.
    for (const CentroidList *list : {&sub.Promoted(), &sub.Candidates()})
      for (int s = 0; s < list->Used(); ++s)
        if (const Centroid *c = list->At(s)) best = std::max(best, c->Distance2(v));
    benchmark::DoNotOptimize(best);
  }
  state.counters["scans"] = l.sub.Promoted().Filled() + l.sub.Candidates().Filled();
}

BENCHMARK(BM_LeaderAdd);
BENCHMARK(BM_LeaderDistanceScans);

}  // namespace

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
