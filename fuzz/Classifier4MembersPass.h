// The check a second-generation package member must pass on any input, shared by the
// fuzz target and the corpus replay. The first byte picks the member's name, the rest
// is the member. It is read into a fresh classifier and into one that already holds a
// small calls.dat (so that matrices and models meet a class list); either way a failed
// member leaves a text, and whatever was read answers every query within its bounds.
#pragma once

#include "autoid/Classifier4.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

inline const char *Classifier4MemberName(uint8_t b) {
  static const char *const kNames[] = {"calls.dat",  "pass.dat",    "clustercall.nvc", "clusterpass.nvc",
                                       "matrix.dat", "matrix0.dat", "matrix1.dat",     "matrix2.dat"};
  return kNames[b % 8];
}

// calls.dat of classes A, B and C with two slots each, the first class's slots filled.
inline std::vector<uint8_t> Classifier4BaseCalls() {
  std::vector<uint8_t> b;
  auto u32 = [&b](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  };
  auto f32 = [&b](float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
  };
  auto text = [&](const char *s) {
    u32(uint32_t(std::strlen(s)));
    for (const char *p = s; *p; ++p) b.push_back(uint8_t(*p));
  };
  for (char m : {'C', 'a', 'D', 'a'}) b.push_back(uint8_t(m));
  u32(3);
  u32(2);
  u32(2);
  for (int i = 0; i < 6; ++i) f32(0.125f * i);
  text("A");
  for (const char *slot : {"A.0", "A.1"}) {
    text(slot);
    f32(20000);
    f32(500);
    f32(0.0002f);
    u32(2);
    u32(2);
    for (int i = 0; i < 4; ++i) f32(1);
  }
  text("B");
  u32(0);
  text("C");
  u32(0);
  text("A.0");
  text("B.0");
  return b;
}

// False when the classifier contradicts itself; *loaded: the fresh classifier took it.
inline bool Classifier4MemberHolds(const uint8_t *data, size_t size, bool *loaded) {
  *loaded = false;
  if (size == 0) return true;
  const char *name = Classifier4MemberName(data[0]);
  const std::vector<uint8_t> base = Classifier4BaseCalls();
  for (int preloaded = 0; preloaded < 2; ++preloaded) {
    Classifier4 c;
    if (preloaded && !c.LoadMemberBytes("calls.dat", base.data(), base.size(), nullptr)) return false;
    wxString refusal = "?";
    const bool failed = !c.LoadMemberBytes(name, data + 1, size - 1, &refusal);
    if (failed == refusal.empty()) return false;
    if (!preloaded) *loaded = !failed;
    // One member never makes a whole classifier, unless it completed the base.
    if (c.IsOk()) return false;
    if (c.LoadSettings() != 0 || c.GetVersion() < 10 || c.GetVersion() > 13) return false;
    const int C = c.GetClassCount();
    if (C < 0 || C > Classifier4::kMaxClasses) return false;
    for (int p = 0; p < C; ++p) {
      const int s = c.GetSortedClass(p);
      if (s < -1 || s >= C) return false;
    }
    for (int i = 0; i < C; ++i) {
      const int n = c.GetSlotCount(i);
      if (n < 0 || n > c.SlotsPerClass()) return false;
      for (int s = 0; s < c.SlotsPerClass(); ++s) {
        const CallTemplate *t = static_cast<const CallTemplate *>(c.GetTemplate(i, s));
        if ((t != nullptr) != (s < n)) return false;
        if (t && t->cells.size() != size_t(t->rows) * size_t(t->width)) return false;
      }
      int64_t row = 0;
      for (int j = 0; j < C; ++j) {
        if (c.GetMatrix(i, j, 0) < 0) return false;
        if (c.IsClassEnabled(j)) row += c.GetMatrix(i, j, 0);
      }
      // Both saturate at the largest int.
      if (c.IsClassEnabled(i) && std::min<int64_t>(row, INT_MAX) != c.GetMatrixTotal(i)) return false;
    }
    ClusterMatch pass;
    pass.classes[0] = 0;
    pass.clusters[0] = 0;
    std::vector<CallMatch> calls(3);
    for (int k = 0; k < 3; ++k) {
      calls[k].match.classes[0] = k - 1;
      calls[k].match.clusters[0] = k;
      calls[k].match.distances[0] = 0.5f * k;
    }
    Decision4 d;
    c.Decide(&pass, 1, calls, d);
    if (d.id < -1 || d.id >= C || d.analysed != 3) return false;
  }
  return true;
}
