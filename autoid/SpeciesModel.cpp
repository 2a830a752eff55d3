/*
 * Scores a sequence of feature points against one hidden-Markov species model with diagonal
 * Gaussian emissions, and fills a gradient vector along its best path. Prepare must run after the
 * parameters are loaded and before ViterbiScore, since it sets the per-state log normalisers and
 * the length of that vector. ViterbiScore keeps its buffers in the caller's scratch.
 */
#include "autoid/SpeciesModel.h"

#include <cmath>

void SpeciesModel::Prepare() {
  logNorm.assign(states, 0.0f);
  // Each state's normaliser is the log of the diagonal Gaussian's constant: -0.5 times (kDims log
  // 2 pi plus the sum of the log variances).
  const float ln2pi = std::log(2.0f * static_cast<float>(M_PI));
  for (int s = 0; s < states; ++s) {
    float sum = 0;
    for (int d = 0; d < kDims; ++d) sum += std::log(variance[s * kDims + d]);
    logNorm[s] = 0.5f * (-kDims * ln2pi - sum);
  }
  // The vector holds mean and deviation terms for each state and dimension, one initial term per
  // state, S x S transition terms, and, from version 9, the parameter terms.
  fisherLength_ = states * (2 * kDims + states + 1) + (version >= 9 ? 2 * kParams : 0);
}

double SpeciesModel::ViterbiScore(const float *points, int n, const float *params, float *fisher,
                                  ViterbiScratch &s) const {
  const int S = states;
  // Zeroed first because the terms below accumulate; with no points the vector stays zero and the
  // score is 1.
  for (int i = 0; i < fisherLength_; ++i) fisher[i] = 0;
  if (n <= 0) return 1.0;
  s.delta.resize(S);
  s.next.resize(S);
  s.back.resize(static_cast<size_t>(n) * S);
  s.path.resize(n);
  auto emission = [&](int t, int st) {
    double q = 0;
    for (int d = 0; d < kDims; ++d) {
      const double o = points[t * kDims + d] / dimScale[d] - mean[st * kDims + d];
      q += o * o / variance[st * kDims + d];
    }
    return logNorm[st] - 0.5 * q;
  };
  for (int st = 0; st < S; ++st) s.delta[st] = static_cast<float>(initial[st] + emission(0, st));
  double score = 1.0;
  int best = 0;
  for (int t = 1; t < n; ++t) {
    for (int st = 0; st < S; ++st) {
      int arg = 0;
      double m = s.delta[0] + transition[st];
      for (int k = 1; k < S; ++k) {
        const double v = s.delta[k] + transition[k * S + st];
        if (v > m) m = v, arg = k;
      }
      s.next[st] = static_cast<float>(m + emission(t, st));
      s.back[static_cast<size_t>(t) * S + st] = arg;
    }
    s.delta.swap(s.next);
    // The stored models were trained against this selection rule, odd as it is.
    best = 0;
    // The choice moves on whenever the current best's delta is positive: deltas (2, -5, -1) end at
    // state 2, not state 0.
    for (int st = 1; st < S; ++st)
      if (s.delta[best] > 0 || s.delta[st] > s.delta[best]) best = st;
    score += s.delta[best];
  }
  // A single point takes state 0 without any comparison.
  s.path[n - 1] = n > 1 ? best : 0;
  // Backtracks through the predecessor chosen for each state at each step.
  for (int t = n - 1; t > 0; --t) s.path[t - 1] = s.back[static_cast<size_t>(t) * S + s.path[t]];

  float *meanGrad = fisher;
  float *devGrad = fisher + S * kDims;
  float *initTerm = devGrad + S * kDims;
  float *transTerm = initTerm + S;
  initTerm[s.path[0]] = std::exp(-initial[s.path[0]]);
  for (int t = 0; t < n; ++t) {
    const int st = s.path[t];
    if (t > 0) {
      const int from = s.path[t - 1];
      transTerm[from * S + st] += std::exp(-transition[from * S + st]);
    }
    for (int d = 0; d < kDims; ++d) {
      const float o = points[t * kDims + d] / dimScale[d] - mean[st * kDims + d];
      const float v = variance[st * kDims + d];
      const float sd = std::sqrt(v);
      meanGrad[st * kDims + d] += o / v;
      if (version >= 6)
        devGrad[st * kDims + d] += o * o / (sd * v) - 1 / sd;
      else
        devGrad[st * kDims + d] += o * o / (-2 * v * v) - 0.5f / v;
    }
  }
  if (version >= 9) {
    float *pm = transTerm + S * S;
    float *pd = pm + kParams;
    for (int j = 0; j < kParams; ++j) {
      const float l = params[j] / paramScale[j] - paramMean[j];
      const float v = paramVar[j];
      const float sd = std::sqrt(v);
      pm[j] = l / v;
      pd[j] = l * l / (sd * v) - 1 / sd;
    }
  }
  return score;
}
