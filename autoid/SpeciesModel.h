#pragma once
// One species class of the first-generation model: a Gaussian hidden Markov model of a
// pulse's (frequency, frequency change) track. Scoring a pulse gives a Viterbi score and
// the Fisher-score gradient along the best path; the model is read-only once loaded, so
// the per-pulse buffers belong to the caller.

#include <cstdint>
#include <string>
#include <vector>

// A sub-model's state table as the package stores it, kept for callers that inspect it.
struct StateTable {
  float values3[3] = {0, 0, 0};
  uint32_t rows = 0, cols = 0;
  const float *values = nullptr;
};

struct ViterbiScratch {
  std::vector<float> delta, next;
  std::vector<int> back, path;
};

class SpeciesModel {
public:
  static constexpr int kDims = 2;
  static constexpr int kParams = 10;

  std::string code, name, altName;
  bool enabled = true;
  int subModels = 0;
  int states = 0;
  int version = 0;
  float dimScale[kDims] = {1, 1};
  float paramScale[kParams] = {};
  float paramMean[kParams] = {};
  float paramVar[kParams] = {};
  std::vector<float> initial, transition, mean, variance, logNorm;  // transition: row = from
  std::vector<StateTable> stateTables;
  std::vector<std::vector<float>> stateValues;

  // Computes the log normalisers and returns the Fisher length.
  void Prepare();
  int FisherLength() const { return fisherLength_; }

  // points: n (frequency, change) pairs; params: the pulse's 10 parameters (read from
  // version 9). Writes the Fisher vector (FisherLength values) and returns the score.
  double ViterbiScore(const float *points, int n, const float *params, float *fisher, ViterbiScratch &s) const;

private:
  int fisherLength_ = 0;
};
