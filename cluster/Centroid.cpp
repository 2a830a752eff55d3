/*
 * Keeps one cluster's members as per-dimension double sums and sums of squares, and keeps an
 * ordered, owning list of such clusters. Members enter through AddWeighted, Accumulate or Merge.
 * The mean is refreshed at once from the sums, but the variance and deviation wait for
 * UpdateStats, which runs only while dirty_ is set. CentroidList holds the centroids by slot
 * number and threads the slots through parallel next_/prev_ arrays in most-recently-used order.
 * Touching a slot moves it to the head, ReplaceLru reuses the tail, and Remove parks an emptied
 * slot at the tail.
 */
#include "cluster/Centroid.h"

#include <cmath>

// Every per-dimension vector starts at zero, and dirty_ starts true, so the first UpdateStats
// computes the spread from the sums.
Centroid::Centroid(int dims)
    : dims_(dims),
      sum_(dims, 0.0),
      sumSquares_(dims, 0.0),
      mean_(dims, 0.0f),
      variance_(dims, 0.0f),
      std_(dims, 0.0f) {}

float Centroid::Distance(const float *v) const { return std::sqrt(Distance2(v)); }

void Centroid::MeanFromSums() {
  // A centroid without members keeps the mean it had, so that it never turns into
  // a NaN that no distance comparison can displace.
  if (count_ == 0) return;
  // The quotient is taken in double and narrowed only when stored, so the mean keeps the precision
  // of the sums.
  for (int d = 0; d < dims_; ++d) mean_[d] = static_cast<float>(sum_[d] / count_);
}

void Centroid::Merge(const Centroid &other) {
  // Only the other centroid's count and sums are added; its stored mean and spread play no part.
  count_ += other.count_;
  for (int d = 0; d < dims_; ++d) {
    sum_[d] += other.sum_[d];
    sumSquares_[d] += other.sumSquares_[d];
  }
  // The mean is current at once, while the variance and deviation wait for UpdateStats through
  // dirty_.
  MeanFromSums();
  dirty_ = true;
}

void Centroid::UpdateStats() {
  if (!dirty_) return;
  if (count_ == 0) {
    for (int d = 0; d < dims_; ++d) variance_[d] = std_[d] = 0.0f;
  } else {
    for (int d = 0; d < dims_; ++d) {
      const double mean = sum_[d] / count_;
      // The variance is E[x²] − mean². For the members 3 and 3, that is 18/2 − 3·3 = 0, and
      // rounding can push such a result slightly below zero, hence the clamp.
      double var = sumSquares_[d] / count_ - mean * mean;
      if (var < 0) var = 0;
      // The mean is written again here, so it equals what MeanFromSums would give.
      mean_[d] = static_cast<float>(mean);
      variance_[d] = static_cast<float>(var);
      std_[d] = std::sqrt(variance_[d]);
    }
  }
  dirty_ = false;
}

void Centroid::SetMeanStd(const float *mean, const float *std) {
  // The sums stay as they were, so a Merge or UpdateStats after this one sees count 1 with
  // whatever sums the centroid already held.
  count_ = 1;
  for (int d = 0; d < dims_; ++d) {
    mean_[d] = mean[d];
    std_[d] = std[d];
    variance_[d] = std[d] * std[d];
  }
  // Clearing dirty_ keeps UpdateStats from overwriting the stored mean and spread with values
  // derived from the sums.
  dirty_ = false;
}

void Centroid::Accumulate(const float *v, int w) {
  count_ += w;
  for (int d = 0; d < dims_; ++d) {
    const double x = v[d];
    // A weight counts w copies of x: w = 3 at x = 2 adds 6 to the sum and 12 to the sum of
    // squares. With w = 0 only dirty_ changes.
    sum_[d] += w * x;
    sumSquares_[d] += x * w * x;
  }
  dirty_ = true;
}

void Centroid::AddWeighted(const float *v, int w) {
  Accumulate(v, w);
  // With w = 0 on an empty centroid, MeanFromSums returns early and the old mean stands.
  MeanFromSums();
}

void Centroid::Reset(const float *v) {
  ClearMembers();
  AddWeighted(v, 1);
}

void Centroid::ClearMembers() {
  count_ = 0;
  // The mean is left alone, but dirty_ makes the next UpdateStats zero the variance and deviation.
  for (int d = 0; d < dims_; ++d) sum_[d] = sumSquares_[d] = 0.0;
  dirty_ = true;
}

CentroidList::~CentroidList() {
  // Slots emptied by Remove hold nullptr, so their centroids are not deleted here.
  for (Centroid *c : slots_) delete c;
}

int CentroidList::Filled() const {
  int n = 0;
  for (const Centroid *c : slots_) n += c != nullptr;
  return n;
}

int CentroidList::Append(Centroid *c) {
  // All three arrays grow together in steps of kGrowth, so they always have the same size and
  // every slot has both links.
  if (slots_.size() == slots_.capacity()) {
    slots_.reserve(slots_.size() + kGrowth);
    next_.reserve(slots_.size() + kGrowth);
    prev_.reserve(slots_.size() + kGrowth);
  }
  slots_.push_back(c);
  next_.push_back(-1);
  prev_.push_back(-1);
  const int slot = Used() - 1;
  // A new slot joins at the head, so the newest centroid counts as most recently used.
  LinkHead(slot);
  return slot;
}

void CentroidList::LinkHead(int slot) {
  // The slot must be unlinked on entry; its old links are overwritten, not repaired.
  prev_[slot] = -1;
  next_[slot] = head_;
  if (head_ >= 0) prev_[head_] = slot;
  head_ = slot;
  if (tail_ < 0) tail_ = slot;
}

void CentroidList::LinkTail(int slot) {
  next_[slot] = -1;
  prev_[slot] = tail_;
  if (tail_ >= 0) next_[tail_] = slot;
  tail_ = slot;
  if (head_ < 0) head_ = slot;
}

void CentroidList::Unlink(int slot) {
  // The neighbours are joined to each other, or head_/tail_ move when the slot is at an end. The
  // slot's own links are cleared afterwards.
  const int p = prev_[slot], n = next_[slot];
  if (p >= 0)
    next_[p] = n;
  else
    head_ = n;
  if (n >= 0)
    prev_[n] = p;
  else
    tail_ = p;
  prev_[slot] = next_[slot] = -1;
}

void CentroidList::MoveToHead(int slot) {
  // The head is already in place; unlinking it and linking it again would give the same list.
  if (slot == head_) return;
  Unlink(slot);
  LinkHead(slot);
}

int CentroidList::AddNew(const float *v) {
  Centroid *c = new Centroid(dims_);
  c->AddWeighted(v, 1);
  return Append(c);
}

int CentroidList::Push(Centroid *c) { return Append(c); }

void CentroidList::Remove(int slot) {
  // The pointer is dropped without a delete. The slot then moves to the tail, so filled slots stay
  // ahead of every empty one in a walk from the head.
  slots_[slot] = nullptr;
  if (slot == tail_) return;
  Unlink(slot);
  LinkTail(slot);
}

int CentroidList::FindNearest(const float *v, float *distance2) const {
  int best = -1;
  float bestD2 = -1.0f;
  // The walk stops at the first empty slot, which is sound because emptied slots sit at the tail.
  // The strict < keeps the earlier slot on a tie.
  for (int s = head_; s >= 0 && slots_[s]; s = next_[s]) {
    const float d2 = slots_[s]->Distance2(v);
    if (best < 0 || d2 < bestD2) {
      best = s;
      bestD2 = d2;
    }
  }
  if (distance2) *distance2 = bestD2;
  return best;
}

int CentroidList::First() const { return head_ >= 0 && slots_[head_] ? head_ : -1; }

int CentroidList::AddMeanStd(const float *mean, const float *std) {
  Centroid *c = new Centroid(dims_);
  c->SetMeanStd(mean, std);
  return Append(c);
}

void CentroidList::AddToCentroid(int slot, const float *v, int w) {
  // The slot must hold a centroid. Moving it first marks it most recently used even when w is 0.
  MoveToHead(slot);
  slots_[slot]->AddWeighted(v, w);
}

void CentroidList::MergeInto(int slot, const Centroid &c) {
  MoveToHead(slot);
  slots_[slot]->Merge(c);
}

void CentroidList::ReplaceLru(const float *v) {
  // The list must have at least one slot. The tail is either an emptied slot, which is refilled
  // with a new centroid, or the least recently used one, which is reset.
  const int slot = tail_;
  // The least recently used candidate is replaced in place: a full candidate list
  // replaces one on almost every addition.
  if (slots_[slot]) {
    slots_[slot]->Reset(v);
  } else {
    Centroid *c = new Centroid(dims_);
    c->AddWeighted(v, 1);
    slots_[slot] = c;
  }
  MoveToHead(slot);
}
