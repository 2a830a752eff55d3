/*
 * Trains and applies a Gaussian hidden Markov model. HmmModel holds the model values plus optional
 * integer and double accumulators, and Estimate turns those accumulators into log probabilities,
 * means and floored variances. An Hmm is either seeded from a codebook's final clusters or takes
 * ownership of a model read from a file. It answers Viterbi paths and Fisher-score vectors for
 * frame sequences. Training runs AccumulateSequence over sequences, decoding each with the current
 * model and counting its path into a trainable model, and several such models can be combined with
 * MergeAccumulators before Estimate. Scratch buffers are passed in on every call, so the const
 * scoring methods write no member state.
 */
#include "cluster/Hmm.h"

#include "cluster/LeaderClusterer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Variances and deviations start at 1, so an unestimated model still scores without dividing by
// zero. The accumulators exist only for a trainable model, and their size is what Trainable tests.
HmmModel::HmmModel(int dims, int states, bool trainable)
    : mean(static_cast<size_t>(states) * dims),
      variance(static_cast<size_t>(states) * dims, 1.0f),
      std(static_cast<size_t>(states) * dims, 1.0f),
      logInitial(states),
      logTransition(static_cast<size_t>(states) * states),
      logNormaliser(states),
      dims_(dims),
      states_(states) {
  if (!trainable) return;
  occupancy.assign(states, 0);
  initialCounts.assign(states, 0);
  finalCounts.assign(states, 0);
  transitionCounts.assign(static_cast<size_t>(states) * states, 0);
  sums.assign(static_cast<size_t>(states) * dims, 0.0);
  sumSquares.assign(static_cast<size_t>(states) * dims, 0.0);
}

// Clears the counts and sums but keeps the model values, so the next counting pass starts from the
// current estimate.
void HmmModel::ResetAccumulators() {
  sequenceCount = 0;
  std::fill(occupancy.begin(), occupancy.end(), 0);
  std::fill(initialCounts.begin(), initialCounts.end(), 0);
  std::fill(finalCounts.begin(), finalCounts.end(), 0);
  std::fill(transitionCounts.begin(), transitionCounts.end(), 0);
  std::fill(sums.begin(), sums.end(), 0.0);
  std::fill(sumSquares.begin(), sumSquares.end(), 0.0);
}

bool HmmModel::MergeAccumulators(const HmmModel &other) {
  // Another stride would scatter the transition rows; a scoring-only model has none.
  if (other.dims_ != dims_ || other.states_ != states_ || !Trainable() || !other.Trainable()) return false;
  sequenceCount += other.sequenceCount;
  for (size_t i = 0; i < occupancy.size(); ++i) {
    occupancy[i] += other.occupancy[i];
    initialCounts[i] += other.initialCounts[i];
    finalCounts[i] += other.finalCounts[i];
  }
  for (size_t i = 0; i < transitionCounts.size(); ++i) transitionCounts[i] += other.transitionCounts[i];
  for (size_t i = 0; i < sums.size(); ++i) {
    sums[i] += other.sums[i];
    sumSquares[i] += other.sumSquares[i];
  }
  return true;
}

void HmmModel::Estimate() {
  // A scoring-only model has no counts to estimate from and keeps its values.
  if (!Trainable()) return;
  const int S = states_, D = dims_;
  const double log2pi = std::log(2.0 * 3.14159265358979323846);
  for (int i = 0; i < S; ++i) {
    // With no sequences, initial and transition probabilities are a uniform 1/S. Every probability
    // is floored at 0.01 before the log, so no path is ever impossible.
    const double p = sequenceCount == 0 ? 1.0 / S : static_cast<double>(initialCounts[i]) / sequenceCount;
    logInitial[i] = static_cast<float>(std::log(std::max(p, 0.01)));
    // Transitions out of i are counted for every frame in i except a sequence's last, so occupancy
    // minus final counts is their total. For example, occupancy 10 and final 2 give 8, and 6
    // counts to j then give 0.75. A total of zero becomes 1 to avoid dividing by zero.
    int64_t leaving = occupancy[i] - finalCounts[i];
    if (leaving == 0) leaving = 1;
    for (int j = 0; j < S; ++j) {
      const double a = sequenceCount == 0 ? 1.0 / S
                                          : static_cast<double>(transitionCounts[static_cast<size_t>(i) * S + j]) /
                                                static_cast<double>(leaving);
      logTransition[static_cast<size_t>(i) * S + j] = static_cast<float>(std::log(std::max(a, 0.01)));
    }
    // An empty state divides by 1, which gives mean 0 and a variance of 0 that the 0.1 floor
    // lifts.
    const double o = occupancy[i] == 0 ? 1.0 : static_cast<double>(occupancy[i]);
    double logVarSum = 0;
    for (int d = 0; d < D; ++d) {
      const size_t at = static_cast<size_t>(i) * D + d;
      const double m = sums[at] / o;
      double var = sumSquares[at] / o - m * m;
      if (var < 0.1) var = 0.1;
      mean[at] = static_cast<float>(m);
      variance[at] = static_cast<float>(var);
      std[at] = static_cast<float>(std::sqrt(var));
      logVarSum += std::log(var);
    }
    // The Gaussian's log normaliser, -0.5 (D log 2π + Σ log var), is stored here so Emission only
    // has to add the scaled squared distance.
    logNormaliser[i] = static_cast<float>(-0.5 * (D * log2pi + logVarSum));
  }
}

// States are the codebook's filled clusters in slot order, with empty slots skipped, and each
// seeds occupancy and sums from its centroid. Estimate runs with no sequences, so initial and
// transition probabilities start uniform (1/12 each for 12 states), and the accumulators are then
// cleared for the first counting pass.
Hmm::Hmm(const LeaderClusterer &codebook, int extra)
    : dims_(codebook.Dims()), states_(codebook.Final().Filled()), extra_(extra) {
  // V = extra + S(2D + S + 1): for each state, D mean scores, D deviation scores, one initial
  // score and a row of S transition scores. For example, extra 12 with 12 states of 12 dims gives
  // 12 + 12·37 = 456.
  vectorSize_ = extra_ + states_ * (2 * dims_ + states_ + 1);
  model_ = new HmmModel(dims_, states_);
  const CentroidList &final = codebook.Final();
  int s = 0;
  for (int slot = 0; slot < final.Used(); ++slot) {
    const Centroid *c = final.At(slot);
    if (!c) continue;
    model_->occupancy[s] = c->Count();
    for (int d = 0; d < dims_; ++d) {
      const size_t at = static_cast<size_t>(s) * dims_ + d;
      model_->sums[at] = static_cast<float>(c->Sum()[d]);
      model_->sumSquares[at] = static_cast<float>(c->SumSquares()[d]);
    }
    ++s;
  }
  model_->Estimate();
  model_->ResetAccumulators();
}

// Takes ownership of the model, which the destructor deletes.
Hmm::Hmm(HmmModel *model, int extra) : dims_(model->Dims()), states_(model->States()), extra_(extra), model_(model) {
  vectorSize_ = extra_ + states_ * (2 * dims_ + states_ + 1);
}

Hmm::~Hmm() { delete model_; }

namespace {

// One predecessor j against the best so far of every state; a later predecessor
// replaces only when strictly better, so the first one keeps ties.
void BestOf(float pj, const float *__restrict row, const float *__restrict b, int j, float *__restrict best,
            int *__restrict arg, int S) {
  for (int s = 0; s < S; ++s) {
    const float cand = pj + row[s] + b[s];
    const float old = best[s];
    const int take = -static_cast<int>(cand > old);  // all ones when strictly better
    uint32_t c, o;
    std::memcpy(&c, &cand, 4);
    std::memcpy(&o, &old, 4);
    const uint32_t bits = (c & static_cast<uint32_t>(take)) | (o & ~static_cast<uint32_t>(take));
    std::memcpy(&best[s], &bits, 4);
    arg[s] = (j & take) | (arg[s] & ~take);
  }
}

}  // namespace

// Log Gaussian density with diagonal variance: the state's normaliser minus half the
// variance-scaled squared distance.
float Hmm::Emission(int s, const float *x) const {
  const float *m = model_->mean.data() + static_cast<size_t>(s) * dims_;
  const float *v = model_->variance.data() + static_cast<size_t>(s) * dims_;
  float acc = 0.0f;
  for (int d = 0; d < dims_; ++d) {
    const float diff = x[d] - m[d];
    acc += diff * diff / v[d];
  }
  return model_->logNormaliser[s] - 0.5f * acc;
}

void Hmm::Viterbi(int n, const float *frames, int *path, float *vector, HmmScratch &scratch) const {
  const int S = states_, D = dims_;
  // Nothing is written when there are no frames or no states.
  if (n < 1 || S < 1) return;
  scratch.previous.resize(S);
  scratch.current.resize(S);
  // The back-pointer table only grows, so after a long sequence it keeps that memory for later
  // calls.
  if (scratch.back.size() < static_cast<size_t>(n) * S) scratch.back.resize(static_cast<size_t>(n) * S);
  float *prev = scratch.previous.data();
  float *cur = scratch.current.data();
  int *back = scratch.back.data();
  const float *logT = model_->logTransition.data();

  // Frame 0 scores its initial probability plus its emission, and its back-pointers are never
  // followed.
  for (int s = 0; s < S; ++s) {
    prev[s] = model_->logInitial[s] + Emission(s, frames);
    back[s] = 0;
  }
  int last = 0;
  scratch.emission.resize(S);
  float *b = scratch.emission.data();
  for (int t = 1; t < n; ++t) {
    const float *x = frames + static_cast<size_t>(t) * D;
    int *bt = back + static_cast<size_t>(t) * S;
    for (int s = 0; s < S; ++s) b[s] = Emission(s, x);
    // Predecessors outermost so the states run side by side.
    for (int s = 0; s < S; ++s) {
      // Predecessor 0 fills the scores first, so BestOf only needs j from 1, and ties go to the
      // lowest predecessor.
      cur[s] = prev[0] + logT[s] + b[s];
      bt[s] = 0;
    }
    for (int j = 1; j < S; ++j) {
      BestOf(prev[j], logT + static_cast<size_t>(j) * S, b, j, cur, bt, S);
    }
    // The end state is chosen from the scores by the running-best rule. Running starts at +1, so
    // state 0 is always taken, and while the running score stays positive every following state
    // replaces it. Once it is negative, only a strictly greater score replaces it. With n = 1 this
    // loop never runs and the path ends in state 0.
    float running = 1.0f;
    for (int s = 0; s < S; ++s)
      if (running > 0.0f || cur[s] > running) {
        last = s;
        running = cur[s];
      }
    // Swapping keeps prev on the latest frame's scores without copying.
    scratch.previous.swap(scratch.current);
    prev = scratch.previous.data();
    cur = scratch.current.data();
  }

  if (scratch.path.size() < static_cast<size_t>(n)) scratch.path.resize(n);
  // Without a caller's path buffer the path goes to scratch, which the scores below still read.
  int *p = path ? path : scratch.path.data();
  p[n - 1] = last;
  // Backtracking reads the pointer row of the following frame.
  for (int t = n - 2; t >= 0; --t) p[t] = back[static_cast<size_t>(t + 1) * S + p[t + 1]];

  // After the extra slots the scores are laid out as S·D mean, S·D deviation, S initial and S·S
  // transition values, and all of them are cleared first.
  if (!vector) return;
  float *meanScore = vector + extra_;
  float *stdScore = meanScore + static_cast<size_t>(S) * D;
  float *initScore = stdScore + static_cast<size_t>(S) * D;
  float *transScore = initScore + S;
  std::fill(vector + extra_, vector + vectorSize_, 0.0f);
  for (int t = 0; t < n; ++t) {
    const int s = p[t];
    // The initial score is set once, to 1/p of the first state. Each transition taken adds 1/a, so
    // a transition with a = 0.25 taken twice scores 8.
    if (t == 0)
      initScore[s] = std::exp(-model_->logInitial[s]);
    else
      transScore[static_cast<size_t>(p[t - 1]) * S + s] += std::exp(-logT[static_cast<size_t>(p[t - 1]) * S + s]);
    const float *x = frames + static_cast<size_t>(t) * D;
    const size_t at = static_cast<size_t>(s) * D;
    const float *m = model_->mean.data() + at;
    const float *v = model_->variance.data() + at;
    const float *sd = model_->std.data() + at;
    // For each frame, the path state's mean score adds (x - m)/var and its deviation score adds (x
    // - m)^2/(sd·var) - 1/sd.
    for (int d = 0; d < D; ++d) {
      const float diff = x[d] - m[d];
      meanScore[at + d] += diff / v[d];
      stdScore[at + d] += diff * diff / (sd[d] * v[d]) - 1.0f / sd[d];
    }
  }
}

void Hmm::AccumulateSequence(HmmModel &into, int n, const float *frames, HmmScratch &scratch) const {
  // Does nothing when the sizes differ from into's or into has no accumulators. The path comes
  // from this Hmm's model while the counts go to into, so a separate accumulator model can gather
  // them and be merged later.
  if (n < 1 || states_ < 1 || into.States() != states_ || into.Dims() != dims_ || !into.Trainable()) return;
  if (scratch.path.size() < static_cast<size_t>(n)) scratch.path.resize(n);
  Viterbi(n, frames, scratch.path.data(), nullptr, scratch);
  const int *p = scratch.path.data();
  const int S = states_, D = dims_;
  // Example: path 0,0,1 adds occupancy 2 to state 0 and 1 to state 1, one initial count for 0, and
  // the transitions 0→0 and 0→1. The final count below then goes to 1, leaving state 0 with 2
  // leaving frames.
  for (int t = 0; t < n; ++t) {
    const int s = p[t];
    ++into.occupancy[s];
    if (t == 0)
      ++into.initialCounts[s];
    else
      ++into.transitionCounts[static_cast<size_t>(p[t - 1]) * S + s];
    const float *x = frames + static_cast<size_t>(t) * D;
    double *sum = into.sums.data() + static_cast<size_t>(s) * D;
    double *sq = into.sumSquares.data() + static_cast<size_t>(s) * D;
    for (int d = 0; d < D; ++d) {
      sum[d] += x[d];
      sq[d] += static_cast<double>(x[d]) * x[d];
    }
  }
  ++into.finalCounts[p[n - 1]];
  ++into.sequenceCount;
}
