#pragma once
// A balanced multiplicative linear classifier for one pair of classes over
// detection vectors: positive and negative weights trained epoch by epoch, the
// weights of the best epoch kept, and at the end frozen to one byte per weight,
// which is what state files store. Training threads share a classifier; each
// training step holds its lock.

#include <wx/thread.h>

#include <cstdint>
#include <vector>

class Winnow {
public:
  Winnow(int size, bool trainable);

  int Size() const { return size_; }
  bool IsTrainable() const { return trainable_; }
  int Epoch() const { return epoch_; }

  float Score(const float *x) const;
  // label +1 or -1; returns the score. Takes the classifier's lock.
  float Train(const float *x, int label);
  void Update();
  void KeepBest();
  void Freeze();
  void SetWeights(const uint8_t *positive, const uint8_t *negative);

  const float *Positive() const { return positive_.data(); }
  const float *Negative() const { return negative_.data(); }
  const uint8_t *BytePositive() const { return bytePositive_.data(); }
  const uint8_t *ByteNegative() const { return byteNegative_.data(); }
  int Hits(int l) const { return hits_[l]; }
  int Misses(int l) const { return misses_[l]; }

private:
  wxMutex lock_;
  int size_;
  bool trainable_;
  int epoch_ = 0;
  std::vector<float> positive_, negative_, snapshotPositive_, snapshotNegative_, bestPositive_, bestNegative_;
  std::vector<float> mistakes_[2];
  int misses_[2] = {0, 0}, hits_[2] = {0, 0};
  int bestMisses_[2] = {0, 0}, bestHits_[2] = {0, 0};
  std::vector<uint8_t> bytePositive_, byteNegative_;
};
