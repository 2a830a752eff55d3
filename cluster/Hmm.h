#pragma once
// A Gaussian hidden Markov model with diagonal covariances over normalised frames,
// trained by Viterbi counting, and the fixed-length Fisher-score vector that
// describes a detection of any length along its best state path.
//
// Training sums are double: float sums stop growing once a state has seen about
// 2^24 frames. The end-state rule of the path (a running best that starts at +1)
// is kept as it is because stored models and their cluster means were made with it.

#include <cstdint>
#include <vector>

class LeaderClusterer;

class HmmModel {
public:
  // A model read from a state file only scores (trainable false): it has no
  // accumulators, which for many states would cost more than the model itself.
  HmmModel(int dims, int states, bool trainable = true);

  int Dims() const { return dims_; }
  int States() const { return states_; }
  bool Trainable() const { return occupancy.size() == static_cast<size_t>(states_); }

  void ResetAccumulators();
  // False (nothing added) for a model of other dimensions or states.
  bool MergeAccumulators(const HmmModel &other);
  void Estimate();

  // Accumulators.
  int64_t sequenceCount = 0;
  std::vector<int64_t> occupancy, initialCounts, finalCounts, transitionCounts;
  std::vector<double> sums, sumSquares;
  // Model values; state s, value d at s * D + d; transitions row = from-state.
  std::vector<float> mean, variance, std, logInitial, logTransition, logNormaliser;

private:
  int dims_, states_;
};

// Per-thread buffers of the path search, grown as needed and reused.
struct HmmScratch {
  std::vector<float> previous, current;  // after a search, previous holds the last frame's scores
  std::vector<float> emission;
  std::vector<int> back;  // n x S back-pointers
  std::vector<int> path;
};

class Hmm {
public:
  // Seeds state s from cluster s of the codebook's final list.
  Hmm(const LeaderClusterer &codebook, int extra);
  // Takes a model read from a state file.
  Hmm(HmmModel *model, int extra);
  ~Hmm();
  Hmm(const Hmm &) = delete;
  Hmm &operator=(const Hmm &) = delete;

  int Dims() const { return dims_; }
  int States() const { return states_; }
  int VectorSize() const { return vectorSize_; }
  HmmModel &Model() { return *model_; }
  const HmmModel &Model() const { return *model_; }

  // Best path of n >= 1 frames (frames[t * D + d]). path receives n states when not
  // null; vector receives the V-slot Fisher scores when not null (slots below the
  // extra ones are left alone).
  void Viterbi(int n, const float *frames, int *path, float *vector, HmmScratch &scratch) const;
  void AccumulateSequence(HmmModel &into, int n, const float *frames, HmmScratch &scratch) const;

  // Log-likelihood of frame x in state s.
  float Emission(int s, const float *x) const;

private:
  int dims_, states_, extra_, vectorSize_;
  HmmModel *model_;
};
