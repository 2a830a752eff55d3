#pragma once
// Small models built in code for the state-file and scan tests: every value is
// distinct and derived from its position, so a field read back into the wrong
// place shows.

#include <wx/arrstr.h>
#include <wx/mstream.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cluster/ClusterModel.h"

struct TinyModelShape {
  int globalMode = 0;
  int mode = 1;
  int states = 1;
  int clusters = 1;
  std::vector<std::string> labels = {"cluster"};
  // Mode 2: every class in every cluster, else class c only in the clusters k with k + c even.
  bool everyClassInEveryCluster = true;
};

struct TinyModel {
  ClusterSettings settings;
  std::unique_ptr<ClusterModel> model;
};

inline wxArrayString Labels(const std::vector<std::string> &labels) {
  wxArrayString out;
  for (const std::string &l : labels) out.Add(wxString::FromUTF8(l.c_str()));
  return out;
}

inline void MakeTinyModel(TinyModel &t, const TinyModelShape &shape) {
  t.settings.globalMode = shape.globalMode;
  t.settings.mode = shape.mode;
  t.settings.windowMode = 2;
  t.settings.maxStates = shape.states;
  t.settings.maxClusters = 700;
  t.settings.window.minFrequency = 15000;
  t.settings.window.maxFrequency = 120000;
  t.settings.window.minDuration = 2;
  t.settings.window.maxDuration = 50;
  t.settings.window.maxGap = 0.25;
  t.model.reset(new ClusterModel(&t.settings));
  ClusterModel &m = *t.model;
  m.SetClassLabels(Labels(shape.labels));

  double ds[11], dq[11], fs[12], fq[12];
  for (int i = 0; i < 11; ++i) {
    ds[i] = 4.0 * (i + 1);
    dq[i] = 4.0 * (i + 1) * (i + 1) + 0.5 * (i + 1);
  }
  for (int d = 0; d < 12; ++d) {
    fs[d] = 10.0 * (d - 3);
    fq[d] = 10.0 * (d - 3) * (d - 3) + d + 1;
  }
  m.AddStatistics(4, ds, dq, 10, fs, fq);
  m.FinishStatistics();

  const int D = m.FrameDims(), S = shape.states;
  HmmModel *h = new HmmModel(D, S);
  for (int i = 0; i < S * D; ++i) {
    h->mean[i] = 0.25f * i - 1;
    h->variance[i] = 0.5f + 0.125f * i;
    h->std[i] = std::sqrt(h->variance[i]);
  }
  for (int s = 0; s < S; ++s) {
    h->logInitial[s] = -0.5f - s;
    h->logNormaliser[s] = -1.5f - 0.25f * s;
    for (int j = 0; j < S; ++j) h->logTransition[s * S + j] = -0.75f - 0.5f * j - 0.125f * s;
  }
  m.SetHmm(std::unique_ptr<Hmm>(new Hmm(h, m.Extra())));
  const int V = m.VectorSize();

  std::unique_ptr<LeaderClusterer> lc(new LeaderClusterer(0, V, t.settings.maxClusters, 0.0f));
  std::vector<float> a(V), b(V);
  for (int k = 0; k < shape.clusters; ++k) {
    for (int i = 0; i < V; ++i) {
      a[i] = 0.125f * (k + 1) + 0.0078125f * i;  // exact: neighbours lie at exactly equal distances
      b[i] = a[i] + 0.5f;
    }
    const int slot = lc->Final().AddNew(a.data());
    lc->Final().AddToCentroid(slot, b.data(), 1);
  }
  m.SetClusters(std::move(lc));

  if (shape.mode == 2) {
    m.InitClassFlags();
    const int C = m.GetClassCount();
    for (int k = 0; k < shape.clusters; ++k)
      for (int c = 0; c < C; ++c)
        if (shape.everyClassInEveryCluster || (k + c) % 2 == 0) m.SetClassFlag(k, c);
    m.CreatePairwise();
    std::vector<float> x(V);
    for (int i = 0; i < C; ++i)
      for (int j = i + 1; j < C; ++j) {
        Winnow *w = m.Pairwise(i, j);
        if (!w) continue;
        for (int e = 0; e < 3; ++e) {
          for (int d = 0; d < V; ++d) x[d] = (d % (i + 2) == 0) ? 1.0f : 0.0f;
          w->Train(x.data(), +1);
          for (int d = 0; d < V; ++d) x[d] = (d % (j + 2) == 1) ? 1.0f : 0.0f;
          w->Train(x.data(), -1);
          w->Update();
          w->KeepBest();
        }
        w->Freeze();
      }
  }
}

// Reads bytes into a fresh model of the given settings; the Read result, with why it
// refused them in *error when given.
inline bool ReadBytes(ClusterModel &into, const std::vector<uint8_t> &bytes, wxString *error = nullptr) {
  wxMemoryInputStream in(bytes.data(), bytes.size());
  return into.Read(in, error);
}
