#pragma once
// One cluster of the leader clustering and the slot list that holds clusters in
// most-recently-used order. Sums are kept in double so long runs of members do not
// stop moving the mean; the mean and spread are float because every distance is
// taken in single precision.
//
// The list numbers its clusters by slot (the order they were appended); its walk
// order is most recently used first, and emptied slots are parked at the tail so a
// walk from the head meets every filled slot before an empty one.

#include <cstdint>
#include <vector>

class Centroid {
public:
  explicit Centroid(int dims);

  int Dims() const { return dims_; }
  int Count() const { return count_; }
  const float *Mean() const { return mean_.data(); }
  const float *Variance() const { return variance_.data(); }
  const float *Std() const { return std_.data(); }
  const double *Sum() const { return sum_.data(); }
  const double *SumSquares() const { return sumSquares_.data(); }

  // In single precision, dimension by dimension in order.
  float Distance2(const float *v) const {
    const float *m = mean_.data();
    float d2 = 0.0f;
    for (int d = 0; d < dims_; ++d) {
      const float diff = m[d] - v[d];
      d2 += diff * diff;
    }
    return d2;
  }
  float Distance(const float *v) const;

  void Merge(const Centroid &other);
  void UpdateStats();
  // A cluster read back from a state file: the mean and the stored spread, count 1.
  void SetMeanStd(const float *mean, const float *std);

  // Adds w members at v (w may be 0: members below half a unit of weight).
  void AddWeighted(const float *v, int w);
  // Adds w members at v to the sums only: the mean moves at the next UpdateStats.
  void Accumulate(const float *v, int w);
  // Starts again as a new centroid of the one member v.
  void Reset(const float *v);
  // Forgets every member; the mean stays until members arrive.
  void ClearMembers();

private:
  void MeanFromSums();

  int dims_;
  int count_ = 0;
  std::vector<double> sum_, sumSquares_;
  std::vector<float> mean_, variance_, std_;
  bool dirty_ = true;
};

class CentroidList {
public:
  static constexpr int kGrowth = 64;

  explicit CentroidList(int dims) : dims_(dims) {}
  ~CentroidList();
  CentroidList(const CentroidList &) = delete;
  CentroidList &operator=(const CentroidList &) = delete;

  // Slots used so far, emptied ones included.
  int Used() const { return static_cast<int>(slots_.size()); }
  // Slots that hold a centroid.
  int Filled() const;
  Centroid *At(int slot) const { return slots_[slot]; }
  int Head() const { return head_; }
  int Tail() const { return tail_; }
  int Next(int slot) const { return next_[slot]; }

  int AddNew(const float *v);
  int Push(Centroid *c);
  // Empties the slot without destroying its centroid (the caller has taken it).
  void Remove(int slot);
  // Nearest filled slot along the walk order, first met on ties; -1 and -1.0 when none.
  int FindNearest(const float *v, float *distance2) const;
  int First() const;
  int AddMeanStd(const float *mean, const float *std);
  void AddToCentroid(int slot, const float *v, int w);
  void MergeInto(int slot, const Centroid &c);
  void ReplaceLru(const float *v);

private:
  int Append(Centroid *c);
  void LinkHead(int slot);
  void LinkTail(int slot);
  void Unlink(int slot);
  void MoveToHead(int slot);

  int dims_;
  std::vector<Centroid *> slots_;
  std::vector<int> next_, prev_;
  int head_ = -1, tail_ = -1;
};
