/*
 * Reads a binary species model into per-class hidden Markov models, pairwise weights, reference
 * vectors and confusion tables, then uses them to classify pulses and rank a detection's classes.
 * Loading runs through Cursor, which checks every count against the member before anything is
 * sized by it. ParseModel calls the Read steps in file order, and each later step depends on the
 * counts, slot map and Fisher lengths that earlier ones stored. LoadSettings enables classes and
 * calls SelectRoc, which picks a threshold step per class from the confusion tables. ClassifyPulse
 * then adds each pulse to a DetectionTally, and RankSpecies turns that tally into an IdResult.
 */
#include "autoid/Classifier.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <wx/stream.h>

// Bounds-checked reader over the member; every count is checked against what the
// member holds before anything is sized by it. The bytes are pulled as far as a check
// reaches, so a head that is refused costs its head alone.
class Classifier::Cursor {
public:
  explicit Cursor(MemberBytes &bytes) : bytes_(bytes) {}
  // The first test keeps at_ + bytes from wrapping: a count near UINT64_MAX would otherwise add up
  // to a small total that passes, and is refused here instead.
  bool Has(uint64_t bytes) { return bytes <= UINT64_MAX - at_ && bytes_.Has(at_ + bytes); }
  // The bytes read so far.
  uint64_t Position() const { return at_; }
  bool Skip(uint64_t n) {
    if (!Has(n)) return false;
    at_ += n;
    return true;
  }
  // Counts are big-endian: the bytes 00 00 01 02 read as 258.
  bool U32BE(uint32_t *v) {
    if (!Has(4)) return false;
    const uint8_t *p = Here();
    *v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return Skip(4);
  }
  // Floats are little-endian: the four bytes are put together low byte first and their bit pattern
  // copied into the float, so the value does not depend on the host's byte order.
  bool F32(float *v) {
    if (!Has(4)) return false;
    const uint8_t *p = Here();
    const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    std::memcpy(v, &u, 4);
    return Skip(4);
  }
  // One check covers all n values, so the F32 calls in the loop cannot fail and their results are
  // not looked at. An n above UINT64_MAX / 4 is refused before n * 4 could overflow.
  bool F32s(float *v, uint64_t n) {
    if (n > UINT64_MAX / 4 || !Has(n * 4)) return false;
    for (uint64_t i = 0; i < n; ++i) F32(v + i);
    return true;
  }
  // The vector is resized only after the bytes are known to be there, so a forged count cannot
  // size a large allocation.
  bool F32s(std::vector<float> *v, uint64_t n) {
    if (n > UINT64_MAX / 4 || !Has(n * 4)) return false;
    v->resize(static_cast<size_t>(n));
    return F32s(v->data(), n);
  }
  // Same single check as F32s, for big-endian counts.
  bool U32s(uint32_t *v, uint64_t n) {
    if (n > UINT64_MAX / 4 || !Has(n * 4)) return false;
    for (uint64_t i = 0; i < n; ++i) U32BE(v + i);
    return true;
  }
  // Valid until the next Has: the bytes may move as more are pulled.
  const uint8_t *Here() const { return bytes_.Data() + at_; }

private:
  MemberBytes &bytes_;
  uint64_t at_ = 0;
};

namespace {

// The codes a refusal ends in, as a package's refusal names them.
constexpr int kNoHeader = 2, kBadMagic = 3, kUnsupportedVersion = 4, kBadModel = 5;

// The refusal of a model member: its text (which ends in a blank) and its code.
bool RefuseModel(wxString *why, const wxString &text, int code) {
  *why = wxString::Format("%s(code %d)", text, code);
  return false;
}

// A member whose counts or blocks do not hold; what names the part.
bool RefuseModelPart(wxString *why, const char *what) {
  // Every part refusal carries the damaged-member code, whatever part failed.
  return RefuseModel(why, wxString::Format("Bad model member (%s) ", what), kBadModel);
}

}  // namespace

// Sizes the per-class tallies for a new detection; previous at -1 means no pulse has won yet, so
// before version 9 the first classified pulse adds no transition term.
void DetectionTally::Reset(int classes) {
  pulses.assign(classes, 0);
  votes.assign(classes, 0.0);
  sequences.assign(classes, 0.0);
  previous = -1;
  analysed = 0;
}

bool Classifier::Load(wxInputStream &in, wxString *reason) {
  // A stream that reports its size never yields more than that.
  const wxFileOffset length = in.GetLength();
  // A stream of 1000 bytes caps reading at 1000; an unknown length, or one at or above
  // kMaxModelMemberBytes, caps it at kMaxModelMemberBytes.
  const size_t cap = length != wxInvalidOffset && static_cast<uint64_t>(length) < kMaxModelMemberBytes
                         ? static_cast<size_t>(length)
                         : kMaxModelMemberBytes;
  // Each pull asks the stream for up to n bytes and reports how many arrived; the flag parameter
  // is not used here.
  MemberBytes bytes(
      [&in](uint8_t *buffer, size_t n, bool *) {
        in.Read(buffer, n);
        return in.LastRead();
      },
      cap);
  return LoadMember(bytes, reason);
}

bool Classifier::LoadBytes(const uint8_t *data, size_t size, wxString *reason) {
  MemberBytes bytes(data, size);
  return LoadMember(bytes, reason);
}

// loaded_ is cleared before parsing, so a failed load leaves the classifier not OK even after an
// earlier good model. On success *reason gets the empty why, since only refusals write it.
bool Classifier::LoadMember(MemberBytes &bytes, wxString *reason) {
  loaded_ = false;
  wxString why;
  loaded_ = ParseModel(bytes, &why);
  if (reason) *reason = why;
  return loaded_;
}

// The header's counts size everything after it, and the class block must come before pair weights
// and references, whose lengths from version 8 on are taken from each class's FisherLength and
// from slotClass_.
bool Classifier::ParseModel(MemberBytes &bytes, wxString *why) {
  Cursor r(bytes);
  uint32_t C = 0, M = 0, F = 0;
  if (!ReadHeader(r, &C, &M, &F, why) || !ReadClasses(r, C, M, F, why) || !ReadFeatureScales(r, F, why) ||
      !ReadPairWeights(r, M, F, why))
    return false;
  // One M x M transition matrix per class, read as C * M * M floats.
  if (!r.F32s(&transitions_, uint64_t(C) * M * M)) return RefuseModelPart(why, "transition matrices");
  if (!ReadReferences(r, M, F, why) || !ReadConfusionTables(r, C, M, why)) return false;
  // Only version 7 and later carry state tables; older models leave stateTables empty, so
  // GetTemplate returns null for them.
  if (major_ >= 7 && !ReadStateTables(r, why)) return false;
  // The counts say where the model ends: what follows is no part of it (a good model
  // padded out to hundreds of megabytes is found out a chunk past its end).
  if (bytes.HoldsBytesFrom(r.Position())) return RefuseModelPart(why, "bytes after the model");
  // The working tables start as copies of the loaded ones, and every step is 0 until SelectRoc
  // chooses them.
  workMatrix_ = loadedMatrix_;
  workTotals_ = loadedTotals_;
  step_.assign(C, 0);
  return true;
}

bool Classifier::ReadHeader(Cursor &r, uint32_t *C, uint32_t *M, uint32_t *F, wxString *why) {
  // 26 bytes: four of magic, two version bytes, two scale floats and three counts (4 + 2 + 8 +
  // 12).
  if (!r.Has(26)) return RefuseModel(why, "Unable to read header ", kNoHeader);
  if (std::memcmp(r.Here(), kMagic, 4) != 0) return RefuseModel(why, "Bad magic ", kBadMagic);
  major_ = r.Here()[4];
  minor_ = r.Here()[5];
  r.Skip(6);
  // Versions 5 to 10 are read; major_ then decides which blocks follow at every later step.
  if (major_ < 5 || major_ > 10)
    return RefuseModel(why, wxString::Format("Unsupported version %d.%d ", major_, minor_), kUnsupportedVersion);
  // A short read leaves a count 0, which fails its check.
  r.F32(&headerScale_[0]);
  r.F32(&headerScale_[1]);
  r.U32BE(C);
  r.U32BE(M);
  r.U32BE(F);
  // The bounds keep later products such as C * M * M and C * C * kSteps far inside 64 bits. With C
  // = 3 the feature length must be at least 22 below.
  if (*C < 1 || *C > kMaxClasses) return RefuseModelPart(why, "class count");
  // A model without sub-models can decide nothing: refused like any other bad count.
  if (*M < 1 || *M > kMaxModels) return RefuseModelPart(why, "model count");
  // Every class takes at least its score and a one-state Fisher vector.
  if (*F < 1 + 7 * uint64_t(*C) || *F > kMaxFeatureLength) return RefuseModelPart(why, "feature length");
  return true;
}

// Every per-class index is reset before reading. featureEnd starts at 1 because feature 0 is the
// constant 1 that ClassifyPulse sets.
bool Classifier::ReadClasses(Cursor &r, uint32_t C, uint32_t M, uint32_t F, wxString *why) {
  classCount_ = static_cast<int>(C);
  modelCount_ = static_cast<int>(M);
  classes_.assign(C, SpeciesModel());
  sorted_.clear();
  segmentStart_.assign(C, 0);
  firstSlot_.assign(C, 0);
  slotClass_.clear();
  slotIndex_.clear();
  uint64_t featureEnd = 1;
  for (uint32_t c = 0; c < C; ++c)
    if (!ReadClass(r, c, M, F, &featureEnd, why)) return false;
  // Sub-model counts must add up to M exactly: ReadClass refuses an overrun, and this catches a
  // shortfall.
  if (slotClass_.size() != M) return RefuseModelPart(why, "sub-model counts");
  // F must equal 1 plus, per class, one score slot and its Fisher length, so the class segments
  // tile the feature vector with no gap and no overlap.
  if (F != featureEnd) return RefuseModelPart(why, "feature length");
  featureLength_ = static_cast<int>(F);
  return true;
}

bool Classifier::ReadClass(Cursor &r, uint32_t c, uint32_t M, uint32_t F, uint64_t *featureEnd, wxString *why) {
  const int v = major_;
  SpeciesModel &m = classes_[c];
  // 72 bytes: a 64-byte code field and the two counts.
  if (!r.Has(72)) return RefuseModelPart(why, "class header");
  const char *code = reinterpret_cast<const char *>(r.Here());
  // The code must end with a NUL inside its 64 bytes; otherwise the assignment below would read
  // past the field.
  if (!std::memchr(code, 0, 64)) return RefuseModelPart(why, "class code");
  m.code = code;
  r.Skip(64);
  uint32_t n = 0, S = 0;
  r.U32BE(&n);
  r.U32BE(&S);
  // The class's Fisher vector must fit the feature length of the head: a state count
  // past it is refused before its tables are pulled.
  if (S < 1 || uint64_t(S) * (S + 5) + 2 > F) return RefuseModelPart(why, "state count");
  // Slots are counted across classes: with M = 4 and three slots already taken, a class with n = 2
  // is refused.
  if (slotClass_.size() + n > M) return RefuseModelPart(why, "sub-model counts");
  // The smallest block this S can have, checked before any array is sized by it.
  if (!r.Has((uint64_t(S) * S + 5 * uint64_t(S)) * 4)) return RefuseModelPart(why, "class block");
  // The smallest block checked above holds S initial values, S * S transitions, and two means and
  // two variances per state; S = 3 needs 24 floats, 96 bytes.
  m.version = v;
  m.subModels = static_cast<int>(n);
  m.states = static_cast<int>(S);
  // From version 7 each class carries its own two dimension scales; older models share the two in
  // the header.
  if (v >= 7) {
    r.F32s(m.dimScale, 2);
  } else {
    m.dimScale[0] = headerScale_[0];
    m.dimScale[1] = headerScale_[1];
  }
  // Version 9 adds ten parameter scales here, and ten means and ten variances after the state
  // arrays.
  if (v >= 9 && !r.F32s(m.paramScale, 10)) return RefuseModelPart(why, "class block");
  if (!r.F32s(&m.initial, S) || !r.F32s(&m.transition, uint64_t(S) * S) || !r.F32s(&m.mean, uint64_t(S) * 2) ||
      !r.F32s(&m.variance, uint64_t(S) * 2))
    return RefuseModelPart(why, "class block");
  if (v >= 9 && (!r.F32s(m.paramMean, 10) || !r.F32s(m.paramVar, 10))) return RefuseModelPart(why, "class block");
  // Before version 8 each sub-model has a 4-byte entry here, which is skipped.
  if (v < 8 && !r.Skip(uint64_t(n) * 4)) return RefuseModelPart(why, "class block");
  // Without a species map, or without an entry for the code, the class keeps empty names.
  if (const SpeciesMapEntry *e = speciesMap_ ? FindSpecies(*speciesMap_, m.code) : nullptr) {
    m.name = e->name;
    m.altName = e->altName;
  }
  m.Prepare();
  // The class's segment starts at featureEnd, with its score first and then FisherLength values: a
  // class starting at 1 with Fisher length 20 moves featureEnd to 22.
  segmentStart_[c] = static_cast<int>(*featureEnd);
  *featureEnd += m.FisherLength() + 1;
  // Slots are numbered across classes in load order; each records its class and its index within
  // that class.
  firstSlot_[c] = static_cast<int>(slotClass_.size());
  for (uint32_t k = 0; k < n; ++k) {
    slotClass_.push_back(static_cast<int>(c));
    slotIndex_.push_back(static_cast<int>(k));
  }
  // Equal codes keep load order: a class goes before existing equal ones.
  auto at = std::find_if(sorted_.begin(), sorted_.end(),
                         [&](int o) { return std::strcmp(classes_[o].code.c_str(), m.code.c_str()) >= 0; });
  sorted_.insert(at, static_cast<int>(c));
  return true;
}

// Before version 8 the offsets are zeros, and ClassifyPulse does not subtract them at all.
bool Classifier::ReadFeatureScales(Cursor &r, uint32_t F, wxString *why) {
  if (major_ >= 8 && !r.F32s(&offsets_, F)) return RefuseModelPart(why, "feature offsets");
  if (major_ < 8) offsets_.assign(F, 0.0f);
  if (!r.F32s(&scales_, F)) return RefuseModelPart(why, "feature scales");
  return true;
}

// Before version 8 every pair's weights span the whole feature vector. From version 8 they span
// the constant plus both classes' segments (score and Fisher values each), so Fisher lengths 20
// and 30 give 20 + 30 + 3 = 53.
bool Classifier::ReadPairWeights(Cursor &r, uint32_t M, uint32_t F, wxString *why) {
  // Pair weights are kept as A - B: only the difference enters the discriminant.
  auto pairLength = [&](int a, int b) -> uint64_t {
    if (major_ < 8) return F;
    return classes_[slotClass_[a]].FisherLength() + classes_[slotClass_[b]].FisherLength() + 3;
  };
  uint64_t total = 0;
  for (uint32_t a = 0; a < M; ++a)
    for (uint32_t b = a + 1; b < M; ++b) total += pairLength(a, b);
  // The number of unordered pairs: M = 4 gives 6.
  const uint64_t pairCount = uint64_t(M) * (M > 0 ? M - 1 : 0) / 2;
  // Each pair holds two weight vectors of L floats and four more bytes. One check covers them all,
  // so none of the reads below can fail.
  if (!r.Has(total * 8 + pairCount * 4)) return RefuseModelPart(why, "pair weights");
  pairDiff_.assign(static_cast<size_t>(total), 0.0f);
  size_t at = 0;
  for (uint32_t a = 0; a < M; ++a)
    for (uint32_t b = a + 1; b < M; ++b) {
      const uint64_t L = pairLength(a, b);
      for (uint64_t i = 0; i < L; ++i) r.F32(&pairDiff_[at + i]);
      for (uint64_t i = 0; i < L; ++i) {
        float x = 0;
        r.F32(&x);
        pairDiff_[at + i] -= x;
      }
      // The four bytes after each pair are skipped.
      r.Skip(4);
      at += static_cast<size_t>(L);
    }
  return true;
}

// Before version 8 a reference spans the whole feature vector and is read at its class's segment;
// from version 8 it holds only its class's Fisher values. Versions 8 and 9 on skip 4 and 160 bytes
// after each reference.
bool Classifier::ReadReferences(Cursor &r, uint32_t M, uint32_t F, wxString *why) {
  const int v = major_;
  references_.assign(M, std::vector<float>());
  for (uint32_t m = 0; m < M; ++m) {
    const uint64_t len = v < 8 ? F : classes_[slotClass_[m]].FisherLength();
    if (!r.F32s(&references_[m], len)) return RefuseModelPart(why, "reference vectors");
    if (v == 8 && !r.Skip(4)) return RefuseModelPart(why, "reference vectors");
    if (v >= 9 && !r.Skip(160)) return RefuseModelPart(why, "reference vectors");
  }
  return true;
}

// Each table is followed by C totals; C = 2 gives 400 class cells and 2 totals, 1608 bytes.
bool Classifier::ReadConfusionTables(Cursor &r, uint32_t C, uint32_t M, wxString *why) {
  const uint64_t cells = uint64_t(C) * C * kSteps;
  if (!r.Has((cells + C) * 4)) return RefuseModelPart(why, "class confusion table");
  loadedMatrix_.resize(cells);
  loadedTotals_.resize(C);
  r.U32s(loadedMatrix_.data(), cells);
  r.U32s(loadedTotals_.data(), C);
  const uint64_t slotCells = uint64_t(C) * M * kSteps;
  if (!r.Has((slotCells + C) * 4)) return RefuseModelPart(why, "sub-model confusion table");
  slotMatrix_.resize(slotCells);
  slotTotals_.resize(C);
  r.U32s(slotMatrix_.data(), slotCells);
  r.U32s(slotTotals_.data(), C);
  return true;
}

bool Classifier::ReadStateTables(Cursor &r, wxString *why) {
  for (SpeciesModel &m : classes_) {
    m.stateTables.assign(m.subModels, StateTable());
    m.stateValues.assign(m.subModels, std::vector<float>());
    for (int k = 0; k < m.subModels; ++k) {
      StateTable &t = m.stateTables[k];
      if (!r.F32s(t.values3, 3) || !r.U32BE(&t.rows) || !r.U32BE(&t.cols)) return RefuseModelPart(why, "state tables");
      if (!r.F32s(&m.stateValues[k], uint64_t(t.rows) * t.cols)) return RefuseModelPart(why, "state tables");
      t.values = m.stateValues[k].data();
    }
  }
  return true;
}

// Out-of-range classes give empty text; codes and names are read as Latin-1.
wxString Classifier::GetClassCode(int c) {
  return c >= 0 && c < classCount_ ? wxString(classes_[c].code.c_str(), wxConvISO8859_1) : wxString();
}
wxString Classifier::GetClassName(int c) {
  return c >= 0 && c < classCount_ ? wxString(classes_[c].name.c_str(), wxConvISO8859_1) : wxString();
}
wxString Classifier::GetClassAltName(int c) {
  return c >= 0 && c < classCount_ ? wxString(classes_[c].altName.c_str(), wxConvISO8859_1) : wxString();
}
// An out-of-range position gives class 0.
int Classifier::GetSortedClass(int p) { return p >= 0 && p < static_cast<int>(sorted_.size()) ? sorted_[p] : 0; }
bool Classifier::IsClassEnabled(int c) { return c >= 0 && c < classCount_ && classes_[c].enabled; }
int Classifier::GetRocIndexFor(int c) { return c >= 0 && c < classCount_ ? step_[c] : 0; }
// At lays the tables out as true class, then reported class, then step, with kSteps steps per
// cell.
int Classifier::GetMatrix(int i, int j, int k) {
  if (i < 0 || j < 0 || i >= classCount_ || j >= classCount_ || k < 0 || k >= kSteps) return 0;
  return static_cast<int>(workMatrix_[At(i, j, k)]);
}
int Classifier::GetMatrixTotal(int i) { return i >= 0 && i < classCount_ ? static_cast<int>(workTotals_[i]) : 0; }
int Classifier::GetSlotClass(int s) { return s >= 0 && s < modelCount_ ? slotClass_[s] : 0; }
int Classifier::GetSlotIndex(int s) { return s >= 0 && s < modelCount_ ? slotIndex_[s] : 0; }
int Classifier::GetSlotCount(int c) { return c >= 0 && c < classCount_ ? classes_[c].subModels : 0; }
// Null when the class or slot is out of range, or when the model has no state tables.
const void *Classifier::GetTemplate(int c, int s) {
  if (c < 0 || c >= classCount_ || s < 0 || s >= static_cast<int>(classes_[c].stateTables.size())) return nullptr;
  return &classes_[c].stateTables[s];
}

// The indexes are not range-checked here: callers pass ones inside the loaded sizes.
void Classifier::SetLoadedMatrix(int i, int j, int k, uint32_t count) { loadedMatrix_[At(i, j, k)] = count; }
void Classifier::SetLoadedTotal(int i, uint32_t total) { loadedTotals_[i] = total; }
void Classifier::SetThresholdStep(int c, int step) { step_[c] = step; }

// If any class key is stored nonzero, absent keys default to disabled; otherwise each class is
// enabled unless its key reads 0. With keys stored for one class only, just that class is enabled.
// ROC 1 is the default.
int Classifier::LoadSettings(const ClassifierSettingReader &read) {
  configured_ = true;
  auto key = [](const std::string &code) { return "/classifier/" + wxString(code.c_str(), wxConvISO8859_1); };
  long def = 1;
  if (read) {
    for (const SpeciesModel &m : classes_)
      if (read(key(m.code), 0) != 0) {
        def = 0;
        break;
      }
  }
  for (SpeciesModel &m : classes_) m.enabled = (read ? read(key(m.code), def) : def) != 0;
  const long roc = read ? read("/classifier/roc", 1) : 1;
  SelectRoc(static_cast<int>(roc));
  return 0;
}

// Builds the working table for the current steps: enabled-to-enabled cells are copied, then the
// detections that enabled classes reported as a disabled class are spread over the enabled
// reported classes.
void Classifier::MergeTables() {
  const int C = classCount_;
  workTotals_ = loadedTotals_;
  // Resetting exactly the cells the additions below reach keeps them from piling up across the
  // repeated calls from SelectRoc.
  for (int i = 0; i < C; ++i)
    for (int j = 0; j < C; ++j)
      if (classes_[i].enabled && classes_[j].enabled)
        workMatrix_[At(i, j, step_[j])] = loadedMatrix_[At(i, j, step_[j])];
  std::vector<double> frac(C);
  // frac[j] is the share of class j's test detections that were reported as disabled class d, and
  // R is their sum.
  for (int d = 0; d < C; ++d) {
    if (classes_[d].enabled) continue;
    double R = 0;
    for (int j = 0; j < C; ++j) {
      frac[j] = 0;
      // A class without test detections contributes no share.
      if (classes_[j].enabled && loadedTotals_[j] > 0)
        frac[j] = static_cast<double>(loadedMatrix_[At(j, d, step_[d])]) / loadedTotals_[j];
      R += frac[j];
    }
    // x is how often true class i was reported as d; it goes to each enabled k in proportion to
    // i's own count at k, Si being i's total over enabled classes.
    for (int i = 0; i < C; ++i) {
      if (!classes_[i].enabled) continue;
      const double x = loadedMatrix_[At(i, d, step_[d])];
      if (x == 0) continue;
      double Si = 0;
      for (int k = 0; k < C; ++k)
        if (classes_[k].enabled) Si += loadedMatrix_[At(i, k, step_[k])];
      for (int k = 0; k < C; ++k) {
        if (!classes_[k].enabled) continue;
        // With x = 10, Si = 40, a count of 20 at k and frac[k] / R = 0.5, share is 5, blended to
        // 2.75, and 3 is added.
        double share = Si > 0 ? x * loadedMatrix_[At(i, k, step_[k])] / Si : 0;
        // Stored thresholds were chosen with this blend of a proportion and a count.
        if (R > 0) share = 0.5 * (frac[k] / R + share);
        workMatrix_[At(i, k, step_[k])] += static_cast<uint32_t>(std::floor(share + 0.5));
      }
    }
  }
}

// r weighs the cost: 0 counts misses only, 1 both, 2 false alarms only. Any other value weighs
// neither, so every cost is 0 and step 0 is kept for every class.
void Classifier::SelectRoc(int r) {
  roc_ = r;
  const int C = classCount_;
  if (major_ < 9) {
    workMatrix_ = loadedMatrix_;
    workTotals_ = loadedTotals_;
  }
  double missW = 0, falseW = 0;
  if (r == 0) missW = 1;
  if (r == 1) missW = falseW = 1;
  if (r == 2) falseW = 1;
  // Steps are chosen class by class: each class is judged with the steps already chosen for
  // earlier classes and step 0 for later ones.
  std::fill(step_.begin(), step_.end(), 0);
  for (int i = 0; i < C; ++i) {
    if (!classes_[i].enabled) continue;
    double best = 0;
    int bestK = 0;
    for (int k = 0; k < kSteps; ++k) {
      step_[i] = k;
      // From version 9 the merged table depends on the steps, so it is rebuilt for every
      // candidate.
      if (major_ >= 9) MergeTables();
      double miss = 0, fa = 0;
      for (int m = 0; m < C; ++m) {
        if (!classes_[m].enabled) continue;
        // o counts class m's detections reported as m. miss adds the share of m's detections not
        // reported as m, and fa adds, for each other enabled class u, the share of u among m's
        // reports of m or u.
        const double o = workMatrix_[At(m, m, step_[m])];
        const double T = workTotals_[m];
        // A class without test detections has nothing to miss.
        if (T > 0) miss += (T - o) * missW / T;
        for (int u = 0; u < C; ++u) {
          if (u == m || !classes_[u].enabled) continue;
          const double v = workMatrix_[At(m, u, step_[u])];
          if (o + v > 0) fa += v * falseW / (o + v);
        }
      }
      // Costs are floored percentages, averaged over all C classes from version 9: a miss sum of
      // 0.237 gives 23 before version 9. Ties keep the lower step, since only a strictly lower
      // cost replaces it.
      if (major_ < 9) {
        miss = std::floor(miss * 100);
        fa = std::floor(fa * 100);
      } else {
        miss = std::floor(miss * 100 / C);
        fa = std::floor(fa * 100 / C);
      }
      const double cost = miss + fa;
      if (k == 0 || cost < best) best = cost, bestK = k;
    }
    step_[i] = bestK;
  }
  // A final merge, so the working table matches the chosen steps.
  if (major_ >= 9) MergeTables();
}

// Writes only the tally and the scratch buffers, so workers can share the classifier while each
// uses its own tally and scratch.
int Classifier::ClassifyPulse(const float *points, int n, DetectionTally &tally, ClassifyScratch &s) const {
  const int v = major_;
  const int C = classCount_, M = modelCount_, F = featureLength_;
  float params[SpeciesModel::kParams] = {};
  // Version 9 adds pulse parameters: time advances by 4.0 divided by each point's frequency, and
  // the collected statistics give the ten values passed to the models.
  if (v >= 9) {
    s.stats.Init(8, 1, 75, 8000, 200000, 0.002);
    double t = 0;
    for (int i = 0; i < n; ++i) {
      t += 4.0 / points[2 * i];
      s.stats.AddPoint(t, points[2 * i]);
    }
    const PulseParams &p = s.stats.Finish();
    const double vals[SpeciesModel::kParams] = {p.fc, p.sc, p.dur, p.fmax, p.fmin, p.fmean, p.fk, p.tk, p.s1, p.tc};
    for (int j = 0; j < SpeciesModel::kParams; ++j) params[j] = static_cast<float>(vals[j]);
  }
  s.features.resize(F);
  s.cosine.assign(M, 0.0f);
  s.loss.assign(M, 0.0f);
  s.win.assign(M, 0.0f);
  // Feature 0 is the constant 1; each class writes its score at its segment start and its Fisher
  // values after it.
  s.features[0] = 1.0f;
  for (int c = 0; c < C; ++c) {
    const SpeciesModel &m = classes_[c];
    float *seg = &s.features[segmentStart_[c]];
    seg[0] = static_cast<float>(m.ViterbiScore(points, n, params, seg + 1, s.viterbi));
  }
  // The cosine between each slot's reference and the pulse's Fisher values for the slot's class;
  // from version 9 only the last 20 values are compared. The result is clamped to [-1, 1].
  for (int w = 0; w < M; ++w) {
    const int c = slotClass_[w];
    const int FL = classes_[c].FisherLength();
    const float *u = &s.features[segmentStart_[c] + 1];
    const float *ref = v < 8 ? &references_[w][segmentStart_[c] + 1] : references_[w].data();
    const int from = v >= 9 ? FL - 20 : 0;
    double dot = 0, nu = 0, nr = 0;
    for (int i = from; i < FL; ++i)
      dot += double(u[i]) * ref[i], nu += double(u[i]) * u[i], nr += double(ref[i]) * ref[i];
    double cs = nu > 0 && nr > 0 ? dot / (std::sqrt(nu) * std::sqrt(nr)) : dot;
    s.cosine[w] = static_cast<float>(std::max(-1.0, std::min(1.0, cs)));
  }
  // Offsets and scales are applied only after the cosines, so the cosines use the raw values.
  for (int i = 0; i < F; ++i) {
    if (v >= 8) s.features[i] -= offsets_[i];
    if (scales_[i] > 0) s.features[i] /= scales_[i];
  }
  const float *x = s.features.data();
  size_t at = 0;
  // Each pair's weight run is stepped past before the enabled checks, so a skipped pair keeps the
  // later pairs aligned. A pair with a disabled class charges that class's slot a loss of 1.
  for (int a = 0; a < M; ++a) {
    const int ca = slotClass_[a];
    for (int b = a + 1; b < M; ++b) {
      const int cb = slotClass_[b];
      const size_t L = v < 8 ? F : classes_[ca].FisherLength() + classes_[cb].FisherLength() + 3;
      const float *w = &pairDiff_[at];
      at += L;
      if (!classes_[ca].enabled) {
        s.loss[a] -= 1;
        continue;
      }
      if (!classes_[cb].enabled) {
        s.loss[b] -= 1;
        continue;
      }
      // Before version 8 the weights cover the whole vector; from version 8 the constant, then
      // slot a's class segment, then slot b's.
      double g = 0;
      if (v < 8) {
        for (int i = 0; i < F; ++i) g += double(w[i]) * x[i];
      } else {
        g = double(w[0]) * x[0];
        const int la = classes_[ca].FisherLength() + 1, lb = classes_[cb].FisherLength() + 1;
        const float *xa = x + segmentStart_[ca], *xb = x + segmentStart_[cb];
        for (int i = 0; i < la; ++i) g += double(w[1 + i]) * xa[i];
        for (int i = 0; i < lb; ++i) g += double(w[1 + la + i]) * xb[i];
      }
      // g above 0 favours a: with M = 3 and g = 0.6, win[a] gains 0.3 and loss[b] drops by 0.6.
      // Losses are never above 0, so the slot with the fewest losses wins.
      g = std::max(-1.0, std::min(1.0, g));
      if (g > 0) {
        s.win[a] += static_cast<float>(g / (M - 1));
        s.loss[b] -= static_cast<float>(g);
      } else {
        s.win[b] -= static_cast<float>(g / (M - 1));
        s.loss[a] += static_cast<float>(g);
      }
    }
  }
  if (M == 0) {
    ++tally.analysed;
    return -1;
  }
  // Ties keep the lower slot.
  int w = 0;
  for (int m = 1; m < M; ++m)
    if (s.loss[m] > s.loss[w]) w = m;
  // The vote weight is the win sum before version 9 and the cosine, clamped at 0, from version 9;
  // either is capped at 1.
  double h = v < 9 ? s.win[w] : std::max(s.cosine[w], 0.0f);
  h = std::min(h, 1.0);
  // Version 8 rejects a slot whose cosine is below a fixed cut, and version 9 one whose cosine is
  // not positive; a rejected pulse still counts as analysed.
  if ((v == 8 && s.cosine[w] < 0.0872f) || (v >= 9 && s.cosine[w] <= 0)) {
    ++tally.analysed;
    return -1;
  }
  const int c = slotClass_[w];
  ++tally.pulses[c];
  tally.votes[c] += h;
  const size_t MM = static_cast<size_t>(M) * M;
  // The table of class j is indexed j * M * M + from * M + to. Version 9 adds the winner's entry
  // to itself on every pulse; older versions add the step from the previous winner, once there is
  // one.
  for (int j = 0; j < C; ++j) {
    if (v >= 9)
      tally.sequences[j] += transitions_[j * MM + static_cast<size_t>(w) * M + w];
    else if (tally.previous >= 0)
      tally.sequences[j] += transitions_[j * MM + static_cast<size_t>(tally.previous) * M + w];
  }
  tally.previous = w;
  ++tally.analysed;
  return w;
}

// Version 9 scores a class by exp(0.5 * (sequences / T + log(votes / T))): sequences 0 and votes /
// T = 0.25 give 0.5. Older versions sum log(votes / pulses) and sequences / (T - 1), and mark an
// unscored class with -1000000.
void Classifier::RankSpecies(const DetectionTally &tally, IdResult &result) const {
  const int C = classCount_;
  const int T = tally.analysed;
  std::vector<double> score(C);
  for (int c = 0; c < C; ++c) {
    const int n = tally.pulses[c];
    if (major_ >= 9)
      score[c] = T >= 1 && n > 0 ? std::exp(0.5 * (tally.sequences[c] / T + std::log(tally.votes[c] / T))) : -1;
    else
      score[c] = T >= 2 && n > 0 ? std::log(tally.votes[c] / n) + tally.sequences[c] / (T - 1) : -1000000;
  }
  std::vector<int> order(C);
  std::iota(order.begin(), order.end(), 0);
  // Equal scores rank the lower index first; a NaN ranks last.
  auto key = [&](int c) { return std::isnan(score[c]) ? -HUGE_VAL : score[c]; };
  // The stable sort with a descending key keeps equal scores in index order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
  int place[3] = {-1, -1, -1};
  double placeScore[3] = {0, 0, 0};
  for (int p = 0; p < 3 && p < C; ++p) {
    const int c = order[p];
    double sc = score[c];
    // For the top three, older scores are turned back into a per-pulse value with exp(score /
    // pulses).
    if (major_ < 9 && sc > -1000000) sc = std::exp(sc / tally.pulses[c]);
    placeScore[p] = sc;
    // A place goes only to an enabled class with a positive score; a disabled class in the top
    // three leaves its place at -1 and the next class is not moved up.
    if (sc > 0 && classes_[c].enabled) place[p] = c;
  }
  result.id = place[0];
  result.alternate1 = place[1];
  result.alternate2 = place[2];
  result.analysed = T;
  result.score = static_cast<float>(placeScore[0]);
  result.matching = result.id >= 0 ? tally.pulses[result.id] : 0;
  // The winner is withdrawn with fewer than two matching pulses, or when its step exceeds 100
  // times its score: step 40 against score 0.35 (35) withdraws it. The count of analysed pulses
  // and the score are still reported.
  if (result.id < 0 || tally.pulses[result.id] < 2 || step_[result.id] > 100 * placeScore[0]) {
    result.id = -1;
    result.matching = 0;
  }
}
