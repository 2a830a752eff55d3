/*
 * Trains a linear classifier whose score is the positive weights minus the negative weights,
 * dotted with the sample. Train only scores each sample and, per class, counts hits and sums the
 * misclassified samples. Update turns those sums into one multiplicative step per class. KeepBest
 * then keeps the weights that scored the best epoch and zeroes the counts, so Update must run
 * before it. Freeze rounds the best weights to bytes, after which only the bytes score.
 */
#include "cluster/Winnow.h"

#include <algorithm>
#include <cmath>

namespace {

// A label that had no samples in the epoch has rate 0 rather than 0/0, which
// would poison every weight from then on.
double Rate(int part, int total) { return total > 0 ? static_cast<double>(part) / total : 0.0; }

void Normalise(std::vector<float> &w) {
  float sum = 0.0f;
  for (float x : w) sum += x;
  if (sum > 0.0f)
    for (float &x : w) x /= sum;
}

}  // namespace

Winnow::Winnow(int size, bool trainable)
    : size_(size), trainable_(trainable), bytePositive_(size, 0), byteNegative_(size, 0) {
  if (!trainable) return;
  // Each vector sums to 1, so every first score is 0: a hit for positive labels and a miss for the
  // rest.
  const float start = 1.0f / static_cast<float>(size);
  positive_.assign(size, start);
  negative_.assign(size, start);
  snapshotPositive_ = positive_;
  snapshotNegative_ = negative_;
  bestPositive_ = positive_;
  bestNegative_ = negative_;
  mistakes_[0].assign(size, 0.0f);
  mistakes_[1].assign(size, 0.0f);
}

float Winnow::Score(const float *x) const {
  if (trainable_) {
    float s = 0.0f;
    for (int d = 0; d < size_; ++d) s += (positive_[d] - negative_[d]) * x[d];
    return s;
  }
  float s = 0.0f;
  for (int d = 0; d < size_; ++d)
    s += static_cast<float>(static_cast<int>(bytePositive_[d]) - static_cast<int>(byteNegative_[d])) * x[d];
  // Freeze stored the weights multiplied by 64*size, so this division restores their scale: with
  // size 4, a byte of 64 means 0.25.
  return s / (64.0f * static_cast<float>(size_));
}

float Winnow::Train(const float *x, int label) {
  wxMutexLocker hold(lock_);
  const float s = Score(x);
  if (!trainable_) return s;
  const int L = label > 0 ? 0 : 1;
  const bool hit = label > 0 ? s >= 0.0f : s < 0.0f;
  if (hit) {
    ++hits_[L];
    return s;
  }
  std::vector<float> &m = mistakes_[L];
  // KeepBest zeroes misses_, so the first miss of an epoch clears the previous epoch's sum.
  if (misses_[L] == 0) std::fill(m.begin(), m.end(), 0.0f);
  for (int d = 0; d < size_; ++d) m[d] += x[d];
  ++misses_[L];
  return s;
}

void Winnow::Update() {
  if (!trainable_) return;
  // The decay is read before the increment, so the first Update uses 1 and the next uses 0.95.
  const float f = static_cast<float>(std::pow(0.95, epoch_));
  ++epoch_;
  const double e0 = Rate(misses_[0], misses_[0] + hits_[0]);
  const double e1 = Rate(misses_[1], misses_[1] + hits_[1]);
  const int order[2] = {1, 0};
  for (int L : order) {
    if (misses_[L] <= 0) continue;
    const float sign = L == 0 ? 1.0f : -1.0f;
    // Rates of 0.2 and 0.05 give shares of 0.8 and 0.2. A class that reaches here has misses and
    // so a positive rate, which keeps the divisor above 0.
    const float share = static_cast<float>((L == 0 ? e0 : e1) / (e0 + e1));
    const float count = static_cast<float>(misses_[L]);
    for (int d = 0; d < size_; ++d) {
      float step = mistakes_[L][d] / count * sign * f * share;
      // Clamping keeps each factor between exp(-3) and exp(3), about 0.05 and 20.
      step = std::min(3.0f, std::max(-3.0f, step));
      positive_[d] *= std::exp(step);
      negative_[d] *= std::exp(-step);
    }
    Normalise(positive_);
    Normalise(negative_);
  }
}

void Winnow::KeepBest() {
  if (!trainable_) return;
  const double g0 = Rate(hits_[0], misses_[0] + hits_[0]);
  const double g1 = Rate(hits_[1], misses_[1] + hits_[1]);
  const double b0 = Rate(bestHits_[0], bestMisses_[0] + bestHits_[0]);
  const double b1 = Rate(bestHits_[1], bestMisses_[1] + bestHits_[1]);
  if (bestMisses_[0] + bestHits_[0] == 0 || std::min(g0, g1) > std::min(b0, b1)) {
    // The snapshot holds the weights that scored this epoch; Update has already moved positive_
    // and negative_ past them.
    bestPositive_ = snapshotPositive_;
    bestNegative_ = snapshotNegative_;
    for (int l = 0; l < 2; ++l) {
      bestMisses_[l] = misses_[l];
      bestHits_[l] = hits_[l];
    }
  }
  for (int l = 0; l < 2; ++l) misses_[l] = hits_[l] = 0;
  snapshotPositive_ = positive_;
  snapshotNegative_ = negative_;
}

void Winnow::Freeze() {
  if (!trainable_) return;
  const float scale = 64.0f * static_cast<float>(size_);
  for (int d = 0; d < size_; ++d) {
    // With size 8 the scale is 512, so 0.3 becomes 154, and any weight above 255/512 clamps to
    // 255.
    const float p = std::floor(scale * bestPositive_[d] + 0.5f);
    const float n = std::floor(scale * bestNegative_[d] + 0.5f);
    bytePositive_[d] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, p)));
    byteNegative_[d] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, n)));
  }
  trainable_ = false;
  for (std::vector<float> *v : {&positive_, &negative_, &snapshotPositive_, &snapshotNegative_, &bestPositive_,
                                &bestNegative_, &mistakes_[0], &mistakes_[1]})
    std::vector<float>().swap(*v);
}

// Only the frozen score reads these bytes; trainable_ is left unchanged.
void Winnow::SetWeights(const uint8_t *positive, const uint8_t *negative) {
  std::copy(positive, positive + size_, bytePositive_.begin());
  std::copy(negative, negative + size_, byteNegative_.begin());
}
