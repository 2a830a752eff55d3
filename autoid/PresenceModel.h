#pragma once
// How likely each enabled species is present in one folder of a batch, from the counts
// of its auto-ID decisions and the classifier's confusion tables: the counts are
// explained as true proportions seen through the confusion model, the best fit is found
// by gradient ascent of the log-likelihood, and a species' presence is how much of that
// likelihood is kept when its proportion is forced to 0. Built while one row of the ID
// summary is written and dropped after it.

#include <cstdint>
#include <vector>

class ClassifierBase;

// Gauss-Jordan inversion with full pivoting of a row-major n x n matrix, in place. False
// (the matrix then undefined) when a pivot is exactly 0.
bool InvertMatrix(double *matrix, int n);

// The enabled classes in code order, each once: the columns of the ID summary and the
// compact indices of the model.
std::vector<int> EnabledClassesInCodeOrder(ClassifierBase &classifier);

class PresenceModel {
public:
  // kRankOne updates the modelled counts per gradient probe in O(n); kRecompute
  // recomputes them from the probed proportions (the reference the first must match).
  enum Probes { kRankOne, kRecompute };

  // counters: one per class of the classifier (NoID and Noise after them are not read).
  PresenceModel(ClassifierBase &classifier, const int32_t *counters, Probes probes = kRankOne);

  int GetEnabledCount() const { return n_; }
  // Presence of compact index i, at most 1.
  double GetPresence(int i) const { return presence_[i]; }

  // Best log-likelihood from the current proportions, with class forced (compact
  // index) held at 0, or -1 for none; leaves the proportions at their best.
  double Maximise(int forced);

  // The proportions.
  std::vector<double> &Proportions() { return p_; }

private:
  void Normalise(std::vector<double> &p) const;
  void ModelledCounts(const std::vector<double> &p, std::vector<double> &q) const;
  double LogLikelihoodOf(const std::vector<double> &q) const;
  // Log-likelihood of p with entry i raised by the probe step and renormalised; q is A p
  // and sum the sum of p.
  double Probe(int i, double sum);

  int version_ = 0;
  int n_ = 0;
  Probes probes_;
  std::vector<int> compact_;  // per class, -1 when disabled
  std::vector<int> classOf_;
  std::vector<double> counts_;
  std::vector<double> a_;
  std::vector<double> p_, saved_, presence_;
  // Scratch of the ascent, sized once.
  std::vector<double> q_, probe_, probeQ_, gradient_, before_;
};
