/*
 * Fits the true proportions p behind a folder's decision counts. a_ holds, by true class in
 * columns and reported class in rows, the share of reports taken from the classifier's confusion
 * tables; q = A p gives the modelled shares, and the log-likelihood sums each count times log q.
 * The constructor starts p at A inverse times the counts and climbs by gradient ascent. It then
 * repeats the ascent with each class forced to 0 and turns the likelihood lost into that class's
 * presence.
 */
#include "autoid/PresenceModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "autoid/ClassifierBase.h"

namespace {

constexpr double kProbeStep = 1e-8;
constexpr double kStepLength = 0.01;
constexpr int kMaxSteps = 500;
constexpr double kNoFit = -10000000000.0;

}  // namespace

bool InvertMatrix(double *a, int n) {
  if (n <= 0) return true;
  std::vector<int> used(n, 0), rowOf(n, 0), columnOf(n, 0);
  auto at = [a, n](int r, int c) -> double & { return a[static_cast<size_t>(r) * n + c]; };
  // Each step pivots on the largest magnitude among the unused rows and columns, and swaps the
  // pivot row into the pivot column's row so the pivot lands on the diagonal.
  for (int step = 0; step < n; ++step) {
    double big = 0;
    int row = -1, column = -1;
    for (int r = 0; r < n; ++r) {
      if (used[r]) continue;
      for (int c = 0; c < n; ++c) {
        if (used[c]) continue;
        const double v = std::fabs(at(r, c));
        // The first of equal candidates wins.
        if (row < 0 || v > big) {
          big = v;
          row = r;
          column = c;
        }
      }
    }
    if (row < 0 || at(row, column) == 0.0) return false;
    used[column] = 1;
    if (row != column) {
      for (int c = 0; c < n; ++c) std::swap(at(row, c), at(column, c));
    }
    rowOf[step] = row;
    columnOf[step] = column;
    const double inverse = 1.0 / at(column, column);
    // Setting the pivot to 1 before scaling leaves its inverse in place, and the eliminated column
    // entries become -factor times it, so the inverse is built over the input.
    at(column, column) = 1.0;
    for (int c = 0; c < n; ++c) at(column, c) *= inverse;
    for (int r = 0; r < n; ++r) {
      if (r == column) continue;
      const double factor = at(r, column);
      at(r, column) = 0.0;
      for (int c = 0; c < n; ++c) at(r, c) -= at(column, c) * factor;
    }
  }
  // The row swaps made above act on the inverse as column swaps, so they are undone in reverse
  // order.
  for (int step = n - 1; step >= 0; --step) {
    if (rowOf[step] == columnOf[step]) continue;
    for (int r = 0; r < n; ++r) std::swap(at(r, rowOf[step]), at(r, columnOf[step]));
  }
  return true;
}

std::vector<int> EnabledClassesInCodeOrder(ClassifierBase &classifier) {
  const int classes = std::max(classifier.GetClassCount(), 0);
  std::vector<bool> taken(classes, false);
  std::vector<int> order;
  for (int position = 0; position < classes; ++position) {
    const int c = classifier.GetSortedClass(position);
    // Skips classes that are out of range, repeated or disabled, so the result never holds more
    // entries than there are classes.
    if (c < 0 || c >= classes || taken[c] || !classifier.IsClassEnabled(c)) continue;
    taken[c] = true;
    order.push_back(c);
  }
  return order;
}

PresenceModel::PresenceModel(ClassifierBase &classifier, const int32_t *counters, Probes probes)
    : version_(classifier.GetVersion()), probes_(probes) {
  const int classes = std::max(classifier.GetClassCount(), 0);
  compact_.assign(classes, -1);
  classOf_ = EnabledClassesInCodeOrder(classifier);
  for (size_t i = 0; i < classOf_.size(); ++i) compact_[classOf_[i]] = static_cast<int>(i);
  n_ = static_cast<int>(classOf_.size());
  presence_.assign(n_, 1.0);
  // With one or no enabled class every presence stays 1.
  if (n_ <= 1) return;

  const size_t n = static_cast<size_t>(n_);
  counts_.resize(n);
  for (int i = 0; i < n_; ++i) counts_[i] = counters ? counters[classOf_[i]] : 0;
  a_.assign(n * n, 0.0);
  for (int i = 0; i < n_; ++i) {
    const int trueClass = classOf_[i];
    double enabled = 0, disabled = 0;
    for (int j = 0; j < classes; ++j) {
      const double m = classifier.GetMatrix(trueClass, j, classifier.GetRocIndexFor(j));
      (compact_[j] >= 0 ? enabled : disabled) += m;
    }
    const double total = classifier.GetMatrixTotal(trueClass);
    const bool smoothed = version_ < 9;
    // Before version 9 each entry gets one added count and a scaled denominator: enabled 90,
    // disabled 10 and total 100 give 0.9 x 100 + 90 = 180, so m = 80 becomes 81/180 = 0.45. From
    // version 9 the same entry is 80/100.
    const double denominator =
        smoothed ? (disabled + enabled > 0 ? enabled / (disabled + enabled) * total + enabled : 0.0) : total;
    // A class the tables never saw would make every modelled count NaN: it is taken
    // as always reported as itself.
    if (!(denominator != 0.0) || !std::isfinite(denominator)) {
      a_[static_cast<size_t>(i) * n + i] = 1.0;
      continue;
    }
    for (int j = 0; j < n_; ++j) {
      const double m = classifier.GetMatrix(trueClass, classOf_[j], classifier.GetRocIndexFor(classOf_[j]));
      a_[static_cast<size_t>(j) * n + i] = (smoothed ? m + 1.0 : m) / denominator;
    }
  }

  q_.resize(n);
  probe_.resize(n);
  probeQ_.resize(n);
  gradient_.resize(n);
  before_.resize(n);
  p_.assign(n, 0.0);
  std::vector<double> inverse = a_;
  // Starts from the exact solution of A p = counts; a singular A falls back to dividing each count
  // by its own diagonal entry.
  if (InvertMatrix(inverse.data(), n_)) {
    for (int i = 0; i < n_; ++i) {
      double s = 0;
      for (int j = 0; j < n_; ++j) s += inverse[static_cast<size_t>(i) * n + j] * counts_[j];
      p_[i] = s;
    }
  } else {
    for (int i = 0; i < n_; ++i) {
      // A zero diagonal would start the ascent from an infinite proportion.
      const double d = a_[static_cast<size_t>(i) * n + i];
      p_[i] = d != 0.0 ? counts_[i] / d : 0.0;
    }
  }

  const double best = Maximise(-1);
  for (int i = 0; i < n_; ++i) {
    // Every forced ascent starts from the unconstrained best, which is restored after each one.
    saved_ = p_;
    const double without = Maximise(i);
    // A likelihood ratio: losing 2 log units gives exp(-2) = 0.135, and a gain reached from the
    // different start is capped at 1.
    presence_[i] = std::min(1.0, std::exp(without - best));
    p_ = saved_;
  }
}

void PresenceModel::Normalise(std::vector<double> &p) const {
  double sum = 0;
  for (double &v : p) {
    // Negative shares are cut to 0 before scaling to a sum of 1; all-zero proportions are left as
    // they are.
    if (v < 0) v = 0;
    sum += v;
  }
  if (sum == 0) return;
  for (double &v : p) v /= sum;
}

void PresenceModel::ModelledCounts(const std::vector<double> &p, std::vector<double> &q) const {
  const size_t n = static_cast<size_t>(n_);
  for (size_t i = 0; i < n; ++i) {
    double s = 0;
    for (size_t k = 0; k < n; ++k) s += a_[i * n + k] * p[k];
    q[i] = s;
  }
}

double PresenceModel::LogLikelihoodOf(const std::vector<double> &q) const {
  double sum = 0;
  for (int i = 0; i < n_; ++i) {
    // A non-positive modelled share adds the kNoFit penalty in place of a logarithm; from version
    // 9 it does so only when that class was observed.
    if (q[i] <= 0) {
      if (version_ < 9 || counts_[i] != 0) sum += kNoFit;
      continue;
    }
    // An unobserved class adds exactly 0: its logarithm is not needed.
    if (counts_[i] != 0) sum += counts_[i] * std::log(q[i]);
  }
  return sum;
}

double PresenceModel::Probe(int i, double sum) {
  const size_t n = static_cast<size_t>(n_);
  if (probes_ == kRecompute) {
    probe_ = p_;
    probe_[i] += kProbeStep;
    Normalise(probe_);
    ModelledCounts(probe_, probeQ_);
    return LogLikelihoodOf(probeQ_);
  }
  // p holds no negative entry here, so the probe's renormalisation is one division:
  // A (p + e_i step) / (sum + step) = (q + step A[:, i]) / (sum + step).
  const double scale = sum + kProbeStep;
  for (size_t r = 0; r < n; ++r) probeQ_[r] = (q_[r] + kProbeStep * a_[r * n + i]) / scale;
  return LogLikelihoodOf(probeQ_);
}

double PresenceModel::Maximise(int forced) {
  if (n_ <= 1) return 0;
  // The forced entry stays 0 throughout, because Normalise keeps zeros and its gradient is held at
  // 0.
  if (forced >= 0 && forced < n_) p_[forced] = 0;
  Normalise(p_);
  ModelledCounts(p_, q_);
  double level = LogLikelihoodOf(q_);
  for (int round = 1;; ++round) {
    double sum = 0;
    for (double v : p_) sum += v;
    double g2 = 0;
    for (int i = 0; i < n_; ++i) {
      if (i == forced) {
        gradient_[i] = 0;
        continue;
      }
      gradient_[i] = (Probe(i, sum) - level) / kProbeStep;
      g2 += gradient_[i] * gradient_[i];
    }
    // A flat point: p is already the best this search finds.
    if (!(g2 > 0)) break;
    // The length is taken in float precision; each free entry then moves 0.01 along the unit
    // gradient, so a gradient of (3, 4) moves them by 0.006 and 0.008.
    const double length = static_cast<double>(std::sqrt(static_cast<float>(g2)));
    before_ = p_;
    for (int i = 0; i < n_; ++i) {
      if (i != forced) p_[i] += kStepLength * (gradient_[i] / length);
    }
    Normalise(p_);
    ModelledCounts(p_, q_);
    const double next = LogLikelihoodOf(q_);
    // A step that does not raise the likelihood is undone, as is the one taken after 500 rounds,
    // which leaves p and q at the last accepted point.
    if (next <= level || round > kMaxSteps) {
      p_ = before_;
      ModelledCounts(p_, q_);
      break;
    }
    level = next;
  }
  return level;
}
