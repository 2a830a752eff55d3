/*
 * Clusters vectors by two-level leader clustering and reduces the result to a bounded final list.
 * Each LeaderSubClusterer keeps promoted centroids and candidates. A vector joins the nearest
 * promoted centroid within the threshold, else the nearest candidate, and a candidate is promoted
 * once it has enough members. Finish, called after all Adds, moves every sub's promoted centroids
 * into one merged list, merging near ones. It then either keeps the largest clusters in
 * nearest-neighbour order or, with k-means, seeds and refines final centroids from the merged
 * ones. Centroids pass between lists by Remove and Push.
 */
#include "cluster/LeaderClusterer.h"

#include <cmath>

LeaderSubClusterer::LeaderSubClusterer(int dims, int promoteCount, float threshold2, int maxCandidates)
    : promoteCount_(promoteCount),
      threshold2_(threshold2),
      maxCandidates_(maxCandidates),
      promoted_(dims),
      candidates_(dims) {}

void LeaderSubClusterer::Add(const float *v, float weight) {
  if (promoteCount_ == 0) {
    // A clusterer asked for fewer than two clusters keeps one that takes everything.
    const int head = promoted_.First();
    if (head >= 0)
      promoted_.AddToCentroid(head, v, 1);
    else
      promoted_.AddNew(v);
    return;
  }
  // Weights round to the nearest whole count, so 1.5 counts as 2 and 0.4 as 0. Only the
  // single-cluster case above ignores them.
  const int w = static_cast<int>(std::floor(weight + 0.5f));
  float d2 = 0;
  const int p = promoted_.FindNearest(v, &d2);
  // Squared distances are compared strictly, so a vector exactly at the threshold is not taken.
  if (p >= 0 && threshold2_ > d2) {
    promoted_.AddToCentroid(p, v, w);
    return;
  }
  const int c = candidates_.FindNearest(v, &d2);
  if (c >= 0 && threshold2_ > d2) {
    candidates_.AddToCentroid(c, v, w);
    Centroid *cand = candidates_.At(c);
    // On promotion the candidate leaves the candidate list. It then either merges into a promoted
    // centroid within the threshold and is freed, or joins the promoted list itself.
    if (cand->Count() >= promoteCount_) {
      const int q = promoted_.FindNearest(cand->Mean(), &d2);
      candidates_.Remove(c);
      if (q >= 0 && threshold2_ > d2) {
        promoted_.MergeInto(q, *cand);
        delete cand;
      } else {
        promoted_.Push(cand);
      }
    }
    return;
  }
  // An unmatched vector starts a new candidate, and at the candidate limit ReplaceLru takes it
  // instead.
  if (candidates_.Used() < maxCandidates_)
    candidates_.AddNew(v);
  else
    candidates_.ReplaceLru(v);
}

LeaderClusterer::LeaderClusterer(int subCount, int dims, int k, float threshold)
    : dims_(dims), maxClusters_(k), threshold_(threshold), merged_(dims), final_(dims) {
  // A limit below two clusters gives the subs a promote count of 0, the single-cluster mode.
  // Otherwise candidates are promoted at 4 members. The threshold is squared to match the
  // distances.
  for (int i = 0; i < subCount; ++i)
    subs_.emplace_back(new LeaderSubClusterer(dims, k < 2 ? 0 : 4, threshold * threshold));
}

void LeaderClusterer::MergeSubs(float threshold2) {
  for (auto &sub : subs_) {
    CentroidList &promoted = sub->Promoted();
    for (int s = 0; s < promoted.Used(); ++s) {
      Centroid *c = promoted.At(s);
      if (!c) continue;
      // Each centroid is removed from its sub before it is merged and freed or pushed, so it
      // belongs to one list at a time. Merging follows sub and slot order, so the result depends
      // on that order.
      promoted.Remove(s);
      float d2 = 0;
      const int m = merged_.FindNearest(c->Mean(), &d2);
      if (m >= 0 && threshold2 > d2) {
        merged_.MergeInto(m, *c);
        delete c;
      } else {
        merged_.Push(c);
      }
    }
  }
}

void LeaderClusterer::Finish(bool useKmeans) {
  if (useKmeans) {
    FinishKmeans();
    return;
  }
  MergeSubs(threshold_ * threshold_);
  std::vector<Centroid *> largest;
  // Picks up to maxClusters_ clusters, largest count first. The strict comparison keeps the
  // earlier of equal counts, and clusters that are not picked stay in merged_.
  for (int n = 0; n < maxClusters_; ++n) {
    int best = -1;
    for (int s = merged_.Head(); s >= 0 && merged_.At(s); s = merged_.Next(s))
      if (best < 0 || merged_.At(s)->Count() > merged_.At(best)->Count()) best = s;
    if (best < 0) break;
    largest.push_back(merged_.At(best));
    merged_.Remove(best);
  }
  if (largest.empty()) return;

  const size_t n = largest.size();
  std::vector<float> d2(n * n, 0.0f);
  // Squared distances between every pair picked, measured from each cluster to the other's mean.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j) d2[i * n + j] = largest[i]->Distance2(largest[j]->Mean());

  // Nearest-neighbour chaining from the largest cluster: each next cluster is the
  // one nearest to any cluster already placed.
  std::vector<size_t> placed{0};
  std::vector<size_t> remaining;
  for (size_t i = 1; i < n; ++i) remaining.push_back(i);
  final_.Push(largest[0]);
  // Each step takes the smallest distance from any placed cluster to any remaining one. Remaining
  // entries are removed by swapping with the last, which changes the order in which later ties are
  // broken.
  while (!remaining.empty()) {
    size_t bestR = 0;
    float bestD2 = 0;
    bool found = false;
    for (size_t a : placed)
      for (size_t r = 0; r < remaining.size(); ++r) {
        const float d = d2[a * n + remaining[r]];
        if (!found || d < bestD2) {
          found = true;
          bestD2 = d;
          bestR = r;
        }
      }
    const size_t chosen = remaining[bestR];
    final_.Push(largest[chosen]);
    placed.push_back(chosen);
    remaining[bestR] = remaining.back();
    remaining.pop_back();
  }
}

void LeaderClusterer::FinishKmeans() {
  MergeSubs(threshold_ * threshold_);
  const int mergedCount = merged_.Filled();
  int seeds = 0;
  // The first seed is the largest merged cluster. Each next seed maximises count times squared
  // distance to its nearest seed, until there are maxClusters_ seeds or as many as merged
  // clusters.
  if (maxClusters_ > 0 && mergedCount > 0) {
    int b = -1;
    for (int s = 0; s < merged_.Used(); ++s)
      if (merged_.At(s) && (b < 0 || merged_.At(s)->Count() > merged_.At(b)->Count())) b = s;
    for (;;) {
      final_.AddNew(merged_.At(b)->Mean());
      ++seeds;
      if (seeds >= maxClusters_ || seeds >= mergedCount) break;
      // The next seed is the cluster that weighs most far from every seed so far.
      b = -1;
      double bestScore = 0;
      for (int s = 0; s < merged_.Used(); ++s) {
        const Centroid *c = merged_.At(s);
        if (!c) continue;
        float d2 = 0;
        final_.FindNearest(c->Mean(), &d2);
        const double score = static_cast<double>(c->Count()) * d2;
        if (b < 0 || score > bestScore) {
          b = s;
          bestScore = score;
        }
      }
    }
  }
  if (seeds == 0) return;
  // Runs ten rounds of weighted k-means. Each merged centroid's mean, weighted by its count, goes
  // to the nearest final centroid, and UpdateStats recomputes each final centroid from its
  // members.
  for (int round = 0; round < 10; ++round) {
    for (int f = 0; f < final_.Used(); ++f) final_.At(f)->ClearMembers();
    for (int s = 0; s < merged_.Used(); ++s) {
      const Centroid *c = merged_.At(s);
      if (!c) continue;
      const int f = final_.FindNearest(c->Mean(), nullptr);
      final_.At(f)->Accumulate(c->Mean(), c->Count());
    }
    for (int f = 0; f < final_.Used(); ++f) final_.At(f)->UpdateStats();
  }
}
