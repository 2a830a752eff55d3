// The checks a classifier model member, a classifier package and a crossing stream must
// pass on any input, shared by the fuzz targets and the corpus replay. Damaged input may
// be refused but never crash, read out of bounds or give an identification that breaks
// the result's rules; each pass aborts when one does.
//
// A crossing input is: a byte choosing the model (version 5 to 10, two or three classes),
// a byte choosing how the times are coded, the divide ratio as a 32-bit integer, then the
// times: little-endian doubles (non-finite ones skipped), or 32-bit signed steps in µs
// from the time before, which reach real pulses more often.
#pragma once

#include "autoid/Classifier.h"
#include "autoid/Classifier4.h"
#include "autoid/ClassifierBase.h"
#include "autoid/ClassifierPackage.h"
#include "autoid/Extractor.h"
#include "fixtures/QclFixtures.h"

#include <wx/mstream.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace classifier_fuzz {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// Places of one result are distinct classes of the model or -1, and votes never
// outnumber the pulses analysed.
inline void CheckResult(const IdResult &r, int classes) {
  const int places[] = {r.id, r.alternate1, r.alternate2};
  for (int i = 0; i < 3; ++i) {
    Require(places[i] >= -1 && places[i] < classes);
    for (int j = 0; j < i; ++j) Require(places[i] < 0 || places[i] != places[j]);
  }
  Require(r.analysed >= 0 && r.matching >= 0 && r.matching <= r.analysed);
  Require(r.id >= 0 || r.matching == 0);
}

// One detection through an extractor of the classifier, with its formatters.
template <typename Feed>
IdResult Detect(Classifier &c, int divRatio, Feed feed) {
  Extractor x(&c);
  x.Start(divRatio);
  feed(x);
  x.Finish();
  CheckResult(x.result, c.GetClassCount());
  Require(x.GetCallCount() <= x.result.analysed);
  Require(x.GetParamCount() >= 0);
  x.FormatIdJson();
  x.GetAlternates();
  return x.result;
}

// A few constant-frequency pulses at ratio 8, enough to be classified by a sound model.
inline void FeedTones(Extractor &x) {
  double t = 10000;
  x.AddCrossing(t);
  for (int pulse = 0; pulse < 3; ++pulse) {
    const double begin = t;
    const double step = pulse == 1 ? 160 : 100;
    for (int i = 0; i < 50; ++i) x.AddCrossing(t += step);
    x.AddCrossing(t = begin + 100000);
  }
}

// Whether the model loaded. A refusal ends in the code of one of its kinds.
inline bool QclModelPass(const uint8_t *data, size_t size) {
  Classifier c;
  wxMemoryInputStream in(data, size);
  wxString reason = "?";
  const bool loaded = c.Load(in, &reason);
  Require(c.IsOk() == loaded);
  Require(loaded == reason.empty());
  if (!loaded) {
    Require(reason.EndsWith("(code 2)") || reason.EndsWith("(code 3)") || reason.EndsWith("(code 4)") ||
            reason.EndsWith("(code 5)"));
    return false;
  }
  const int classes = c.GetClassCount();
  Require(classes >= 1 && classes <= Classifier::kMaxClasses);
  Require(c.ModelCount() >= 1 && c.ModelCount() <= Classifier::kMaxModels);
  std::vector<bool> seen(classes, false);
  for (int i = 0; i < classes; ++i) {
    const int s = c.GetSortedClass(i);
    Require(s >= 0 && s < classes && !seen[s]);
    seen[s] = true;
  }
  for (int m = 0; m < c.ModelCount(); ++m) Require(c.GetSlotClass(m) >= 0 && c.GetSlotClass(m) < classes);
  c.LoadSettings();  // no settings file: every class enabled, roc 1
  for (int i = 0; i < classes; ++i) Require(c.GetRocIndexFor(i) >= 0 && c.GetRocIndexFor(i) < Classifier::kSteps);
  Detect(c, 8, FeedTones);
  return true;
}

// The class count of the classifier the package gave, -1 for a failed load (with its
// reason in *reason when given).
inline int ClassifierPackagePass(const uint8_t *data, size_t size, wxString *reason = nullptr) {
  // No settings file to write around the model load.
  wxMemoryInputStream in(data, size);
  ClassifierPackage package;
  wxString why = "?";
  const bool ok = LoadClassifierPackage(in, PackageLoadOptions(), &package, &why);
  // A load succeeds exactly when it made a classifier, of exactly one of the two generations.
  const ClassifierInUse c = package.InUse();
  Require(ok == c.IsLoaded());
  Require(!(c.firstGen == nullptr) + !(c.secondGen == nullptr) == !(c.base == nullptr));
  Require(!c.firstGen || static_cast<ClassifierBase *>(c.firstGen) == c.base);
  Require(!c.secondGen || static_cast<ClassifierBase *>(c.secondGen) == c.base);
  if (!ok) Require(!why.empty());
  if (ok) Require(c.base->IsOk() && why.empty());
  Require(package.speciesMap.size() <= 255 && package.speciesGroups.size() <= 256);
  for (const SpeciesGroup &g : package.speciesGroups) Require(g.members.size() <= 256);
  const int classes = ok ? c.base->GetClassCount() : -1;
  for (int i = 0; i < classes; ++i) {
    c.base->GetClassName(i);
    c.base->GetClassAltName(i);
  }
  if (reason) *reason = why;
  return classes;
}

// A classifier of the tiny known-answer models, loaded once per choice, every class on.
inline Classifier &TinyModel(int version, bool threeClasses) {
  static Classifier models[6][2];
  static bool loaded[6][2] = {};
  Classifier &c = models[version - 5][threeClasses];
  if (!loaded[version - 5][threeClasses]) {
    const fixtures::Bytes b = fixtures::TinyQcl(version, threeClasses);
    Require(c.LoadBytes(b.data(), b.size(), nullptr));
    c.LoadSettings();
    loaded[version - 5][threeClasses] = true;
  }
  return c;
}

// The detection's result; nothing analysed for an input too short to choose a model.
inline IdResult ExtractorCrossingsPass(const uint8_t *data, size_t size) {
  if (size < 6) return IdResult();
  Classifier &c = TinyModel(5 + data[0] % 6, data[0] & 0x80);
  const bool steps = data[1] & 1;
  int32_t ratio;
  std::memcpy(&ratio, data + 2, 4);
  const uint8_t *p = data + 6;
  const size_t n = size - 6;
  return Detect(c, ratio, [&](Extractor &x) {
    if (steps) {
      double t = 0;
      for (size_t i = 0; i + 4 <= n; i += 4) {
        int32_t d;
        std::memcpy(&d, p + i, 4);
        x.AddCrossing(t += d);
      }
    } else {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        double t;
        std::memcpy(&t, p + i, 8);
        if (std::isfinite(t)) x.AddCrossing(t);
      }
    }
  });
}

// The crossing input for a model choice, a ratio and times (as steps, whole µs).
inline std::vector<uint8_t> EncodeCrossings(int version, bool threeClasses, int32_t ratio,
                                            const std::vector<double> &times) {
  std::vector<uint8_t> out(6);
  out[0] = static_cast<uint8_t>((version - 5) | (threeClasses ? 0x80 : 0));
  out[1] = 1;
  std::memcpy(out.data() + 2, &ratio, 4);
  double t = 0;
  for (double next : times) {
    const int32_t d = static_cast<int32_t>(std::lround(next - t));
    t += d;
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &d, 4);
  }
  return out;
}

}  // namespace classifier_fuzz
