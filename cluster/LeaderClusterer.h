#pragma once
// Online leader clustering in one pass. Every feeding thread owns a sub-clusterer
// (no locks while adding): a vector joins the nearest promoted cluster within the
// join distance, else grows a candidate, and candidates that gather enough members
// are promoted. After the feeding the promoted clusters of all sub-clusterers are
// merged, and a finish step keeps the largest and puts them in their final order,
// which is the cluster numbering every later reader uses (the final list's slot
// order).

#include "cluster/Centroid.h"

#include <memory>
#include <vector>

class LeaderSubClusterer {
public:
  static constexpr int kMaxCandidates = 256;

  LeaderSubClusterer(int dims, int promoteCount, float threshold2, int maxCandidates = kMaxCandidates);

  void Add(const float *v, float weight);

  CentroidList &Promoted() { return promoted_; }
  const CentroidList &Promoted() const { return promoted_; }
  const CentroidList &Candidates() const { return candidates_; }

private:
  int promoteCount_;
  float threshold2_;
  int maxCandidates_;
  CentroidList promoted_;
  CentroidList candidates_;
};

class LeaderClusterer {
public:
  LeaderClusterer(int subCount, int dims, int k, float threshold);

  int Dims() const { return dims_; }

  void Add(int sub, const float *v, float weight) { subs_[sub]->Add(v, weight); }
  void MergeSubs(float threshold2);
  void Finish(bool useKmeans);
  void FinishKmeans();

  const LeaderSubClusterer &Sub(int i) const { return *subs_[i]; }
  CentroidList &Final() { return final_; }
  const CentroidList &Final() const { return final_; }

private:
  int dims_;
  int maxClusters_;
  float threshold_;
  std::vector<std::unique_ptr<LeaderSubClusterer>> subs_;
  CentroidList merged_;
  CentroidList final_;
};
