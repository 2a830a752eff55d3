/*
 * Loads a classifier package member by member (call and pass score tables, up to three confusion
 * matrices, and a call and a pass cluster model) and combines a pass's cluster match with those of
 * its calls into a Decision4. JudgeMemberHead vets a member's opening bytes against its stated
 * size before the member is inflated; LoadMember then dispatches by name. The table loaders parse
 * into locals through Cursor4 and keep their results only when the whole member was read. A
 * failure leaves its text in failure_, which Outcome hands to the caller and clears. LoadSettings
 * then enables classes, sets the version from the call model and calls SelectRoc, which builds the
 * adjusted matrix that GetMatrix reports.
 */
#include "autoid/Classifier4.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <wx/stream.h>

namespace {

// Returned by reference for out-of-range names, and the lower bound that RebuildNames starts from.
const std::string kEmpty;
const char kCallsMagic[] = "CaDa";
const char kPassMagic[] = "PaDa";
const char kMatrixMagic[] = "MaDa";

// Reads a member's bytes; every read is checked against what the member holds, so a
// short member is an error instead of a read past the end. The bytes are pulled only as
// far as a check reaches.
class Cursor4 {
public:
  explicit Cursor4(MemberBytes &bytes) : bytes_(bytes) {}
  // The first test keeps at_ + n from wrapping past UINT64_MAX.
  bool Has(uint64_t n) { return n <= UINT64_MAX - at_ && bytes_.Has(at_ + n); }
  uint64_t Position() const { return at_; }
  // The cursor moves only when all four bytes match.
  bool Magic(const char *m) {
    if (!Has(4) || std::memcmp(Here(), m, 4) != 0) return false;
    at_ += 4;
    return true;
  }
  // Counts and lengths are big-endian and signed, so a negative length reaches the callers' checks
  // as negative.
  bool I32(int32_t &v) {
    if (!Has(4)) return false;
    const uint8_t *p = Here();
    v = static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    at_ += 4;
    return true;
  }
  // Floats are little-endian; the bit pattern is copied in, whatever the host's byte order.
  bool F32(float &v) {
    if (!Has(4)) return false;
    const uint8_t *p = Here();
    const uint32_t u = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    std::memcpy(&v, &u, 4);
    at_ += 4;
    return true;
  }
  // One check covers all n floats before the vector is sized, so the F32 calls inside cannot fail.
  bool Floats(uint64_t n, std::vector<float> &out) {
    if (n > UINT64_MAX / 4 || !Has(4 * n)) return false;
    out.resize(static_cast<size_t>(n));
    for (float &f : out) F32(f);
    return true;
  }
  bool Bytes(size_t n, std::string &out) {
    if (!Has(n)) return false;
    out.assign(reinterpret_cast<const char *>(Here()), n);
    at_ += n;
    return true;
  }

private:
  // Valid until the next Has: the bytes may move as more are pulled.
  const uint8_t *Here() const { return bytes_.Data() + at_; }
  MemberBytes &bytes_;
  uint64_t at_ = 0;
};

// Splits a bad length from a short member, so each caller can report the two differently.
enum class TextRead { ok, tooLong, shortMember };

// A length and that many bytes; lengths above 255 (negative ones included) are refused.
TextRead ReadText(Cursor4 &c, std::string &out) {
  int32_t n;
  if (!c.I32(n)) return TextRead::shortMember;
  if (n < 0 || n > 255) return TextRead::tooLong;
  return c.Bytes(static_cast<size_t>(n), out) ? TextRead::ok : TextRead::shortMember;
}

// The explicit length keeps every UTF-8 byte, embedded NULs included.
std::string Utf8(const wxString &s) {
  const wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

// A linear scan: the first equal name wins, and -1 means absent.
int IndexOf(const std::vector<std::string> &names, const std::string &name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The first position of every name, for lookups per call.
void BuildIndex(const std::vector<std::string> &names, std::unordered_map<std::string, int> &index) {
  index.clear();
  for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], static_cast<int>(i));
}

int Find(const std::unordered_map<std::string, int> &index, const std::string &name) {
  const auto it = index.find(name);
  return it == index.end() ? -1 : it->second;
}

// The least bytes that follow a header of these counts: the scores, and every text at
// least its length (a class also its end mark when it has slots). A count is held to
// them before anything is sized from it.
uint64_t CallsLeastBytes(int64_t C, int64_t K, int64_t S) {
  // C = 2, K = 3 and S = 1 need 4 * (6 + 4 + 3) = 52 bytes: six scores, a code length and an end
  // mark per class, and three cluster name lengths.
  return 4 * (uint64_t(C) * uint64_t(K) + uint64_t(C) * (S > 0 ? 2 : 1) + uint64_t(K));
}

// C class names and K cluster names, each at least its length: C = 2 and K = 3 need 4 * (6 + 2 +
// 3) = 44 bytes.
uint64_t PassLeastBytes(int64_t C, int64_t K) { return 4 * (uint64_t(C) * uint64_t(K) + uint64_t(C) + uint64_t(K)); }

// Cluster 4 of name abc gives "abc.4"; slot names and cluster names are looked up by such keys.
std::string Key(const std::string &name, int cluster) { return name + "." + std::to_string(cluster); }

// Settings start from their defaults with the classifier's global mode and mode 3.
void ResetSettings(ClusterSettings &s, int globalMode) {
  s = ClusterSettings();
  s.globalMode = globalMode;
  s.mode = 3;
}

}  // namespace

// -1 in an id or alternate means no class.
void Decision4::Reset() {
  id = alternate1 = alternate2 = -1;
  score = 0;
  matching = analysed = agreeingCalls = agreeingSlots = terms = 0;
  callSlots.clear();
  callTimesUs.clear();
}

// Both settings are reset, so a cluster model built on them later starts from the defaults.
Classifier4::Classifier4(int globalMode) : globalMode_(globalMode) {
  ResetSettings(passSettings_, globalMode_);
  ResetSettings(callSettings_, globalMode_);
}

// Both cluster models and calls.dat must be loaded; the matrices are not needed.
bool Classifier4::IsOk() { return passModel_ && callModel_ && callsLoaded_; }

// The code's length is passed, so all its bytes are converted.
wxString Classifier4::GetClassCode(int c) {
  return c >= 0 && c < classCount_ ? wxString(codes_[c].c_str(), wxConvISO8859_1, codes_[c].size()) : wxString();
}
wxString Classifier4::GetClassName(int c) {
  return c >= 0 && c < static_cast<int>(names_.size()) ? wxString(names_[c].c_str(), wxConvISO8859_1) : wxString();
}
wxString Classifier4::GetClassAltName(int c) {
  return c >= 0 && c < static_cast<int>(altNames_.size()) ? wxString(altNames_[c].c_str(), wxConvISO8859_1)
                                                          : wxString();
}
int Classifier4::GetSortedClass(int p) { return p >= 0 && p < static_cast<int>(sorted_.size()) ? sorted_[p] : -1; }
bool Classifier4::IsClassEnabled(int c) { return c >= 0 && c < static_cast<int>(enabled_.size()) && enabled_[c]; }

// The step is ignored: there is one adjusted table, and it reads 0 until calls.dat has sized it.
// Counts are clamped to the int range.
int Classifier4::GetMatrix(int i, int j, int) {
  const int C = classCount_;
  if (i < 0 || j < 0 || i >= C || j >= C || adjusted_.size() != size_t(C) * C) return 0;
  return static_cast<int>(std::min<int64_t>(adjusted_[size_t(i) * C + j], std::numeric_limits<int>::max()));
}
int Classifier4::GetMatrixTotal(int i) {
  if (i < 0 || i >= static_cast<int>(totals_.size())) return 0;
  return static_cast<int>(std::min<int64_t>(totals_[i], std::numeric_limits<int>::max()));
}

// Each class takes slotCount_ + 1 numbers, the last being the class-level slot. With slotCount_ =
// 3, slot 9 is class 2 index 1, and slot 7 is class 1's class-level slot with index -1.
int Classifier4::GetSlotClass(int slot) { return slot < 0 ? -1 : slot / (slotCount_ + 1); }
int Classifier4::GetSlotIndex(int slot) {
  if (slot < 0) return -1;
  const int i = slot % (slotCount_ + 1);
  return i == slotCount_ ? -1 : i;
}
// Counts the leading non-empty slot names in the class's row of slotNames_, whose stride is
// slotCount_ + 1.
int Classifier4::GetSlotCount(int c) {
  if (c < 0 || c >= classCount_) return 0;
  int n = 0;
  while (n < slotCount_ && !slotNames_[size_t(c) * (slotCount_ + 1) + n].empty()) ++n;
  return n;
}
// Templates have a stride of slotCount_, without the separator that slotNames_ has.
const void *Classifier4::GetTemplate(int c, int slot) {
  if (c < 0 || c >= classCount_ || slot < 0 || slot >= slotCount_) return nullptr;
  const size_t at = size_t(c) * slotCount_ + slot;
  return hasTemplate_[at] ? &templates_[at] : nullptr;
}

const std::string &Classifier4::CallModelName(int i) const {
  return i >= 0 && i < static_cast<int>(callModelNames_.size()) ? callModelNames_[i] : kEmpty;
}
const std::string &Classifier4::PassModelName(int i) const {
  return i >= 0 && i < static_cast<int>(passModelNames_.size()) ? passModelNames_[i] : kEmpty;
}

// Returns false so a loader can end with return Fail(...).
bool Classifier4::Fail(const char *text) {
  failure_ = text;
  return false;
}

// Clearing failure_ keeps a later success from reporting an old refusal.
bool Classifier4::Outcome(bool taken, wxString *reason) {
  if (reason) *reason = taken ? wxString() : failure_;
  failure_.clear();
  return taken;
}

// A stream member is capped at kMaxModelMemberBytes whatever the stream's length.
bool Classifier4::LoadMember(const std::string &name, wxInputStream &in, wxString *reason) {
  MemberBytes bytes(
      [&in](uint8_t *buffer, size_t n, bool *) {
        in.Read(buffer, n);
        return in.LastRead();
      },
      kMaxModelMemberBytes);
  return LoadMember(name, bytes, reason);
}

// The four matrix names share one magic pointer, which lets JudgeMemberHeadOf compare pointers; an
// unknown name gives null.
const char *Classifier4::MemberMagic(const std::string &name) {
  if (name == "calls.dat") return kCallsMagic;
  if (name == "pass.dat") return kPassMagic;
  if (name == "matrix.dat" || name == "matrix0.dat" || name == "matrix1.dat" || name == "matrix2.dat")
    return kMatrixMagic;
  if (name == "clustercall.nvc" || name == "clusterpass.nvc") return ClusterModel::kMagic;
  return nullptr;
}

bool Classifier4::JudgeMemberHead(const std::string &name, const uint8_t *head, size_t size, int64_t statedSize,
                                  wxString *reason) {
  return Outcome(JudgeMemberHeadOf(name, head, size, statedSize), reason);
}

// Only the given head bytes are read: a head too short to hold the counts passes, and the full
// load reports it. A negative statedSize means the size is unknown, and then fits always holds.
bool Classifier4::JudgeMemberHeadOf(const std::string &name, const uint8_t *head, size_t size, int64_t statedSize) {
  // Whether the member, as long as the archive says it is, can hold what its counts need.
  auto fits = [statedSize](uint64_t header, uint64_t least) {
    // A calls.dat of 60 stated bytes with C = 2, K = 3 and S = 1 is refused, since 16 + 52 = 68.
    return statedSize < 0 || header + least <= static_cast<uint64_t>(statedSize);
  };
  MemberBytes bytes(head, size);
  Cursor4 c(bytes);
  int32_t a = 0, b = 0, d = 0;
  if (name == "calls.dat") {
    if (!c.Magic(kCallsMagic)) return Fail("bad calls.dat magic");
    if (!c.I32(a) || !c.I32(b) || !c.I32(d)) return true;  // a short member is found out whole
    if (a < 1 || a > kMaxClasses) return Fail("bad calls.dat class count");
    if (b < 0 || b > kMaxMemberClusters || d < 0 || d > kMaxSlots) return Fail("bad calls.dat sizes");
    if (!fits(16, CallsLeastBytes(a, b, d))) return Fail("short calls.dat");
  } else if (name == "pass.dat") {
    if (!c.Magic(kPassMagic)) return Fail("bad pass.dat magic");
    if (!c.I32(a) || !c.I32(b)) return true;
    if (a < 0 || a > kMaxClasses || b < 0 || b > kMaxMemberClusters) return Fail("bad pass.dat sizes");
    if (!fits(12, PassLeastBytes(a, b))) return Fail("short pass.dat");
  } else if (MemberMagic(name) == kMatrixMagic) {
    if (!c.Magic(kMatrixMagic)) return Fail("bad matrix.dat magic");
    if (!c.I32(a)) return true;
    // Once calls.dat is loaded, a matrix must have its class count.
    if (a < 0 || a > kMaxClasses || (callsLoaded_ && a != classCount_)) return Fail("bad matrix.dat size");
    if (!fits(8, 4 * uint64_t(a) * uint64_t(a))) return Fail("short matrix.dat");
  } else if (name == "clustercall.nvc" || name == "clusterpass.nvc") {
    // The cluster members are judged by the model's own head check.
    if (!ClusterModel::JudgeHead(head, size, globalMode_, statedSize, nullptr))
      return Fail(name == "clustercall.nvc" ? "bad call clusters" : "bad pass clusters");
  }
  return true;
}

bool Classifier4::LoadMemberBytes(const std::string &name, const uint8_t *data, size_t size, wxString *reason) {
  MemberBytes bytes(data, size);
  return LoadMember(name, bytes, reason);
}

// outOfMemory_ lets the caller tell an allocation failure from damage. Names are rebuilt after
// every member that loads, since a later calls.dat brings new codes.
bool Classifier4::LoadMember(const std::string &name, MemberBytes &bytes, wxString *reason) {
  outOfMemory_ = false;
  bool loaded;
  // Sizes are held to the member's bytes; memory that even those cannot have is said
  // as such rather than as a damaged member.
  try {
    loaded = LoadMemberOf(name, bytes);
  } catch (const std::bad_alloc &) {
    outOfMemory_ = true;
    loaded = Fail("ran out of memory");
  }
  if (loaded) RebuildNames();
  return Outcome(loaded, reason);
}

// matrix.dat and matrix0.dat both fill matrix 0.
bool Classifier4::LoadMemberOf(const std::string &name, MemberBytes &bytes) {
  uint64_t used = 0;
  bool loaded;
  if (name == "calls.dat")
    loaded = LoadCalls(bytes, &used);
  else if (name == "pass.dat")
    loaded = LoadPass(bytes, &used);
  else if (name == "matrix.dat" || name == "matrix0.dat")
    loaded = LoadMatrix(0, bytes, &used);
  else if (name == "matrix1.dat")
    loaded = LoadMatrix(1, bytes, &used);
  else if (name == "matrix2.dat")
    loaded = LoadMatrix(2, bytes, &used);
  else if (name == "clustercall.nvc")
    loaded = LoadModel(true, bytes, &used);
  else if (name == "clusterpass.nvc")
    loaded = LoadModel(false, bytes, &used);
  else
    loaded = Fail("unknown member");
  // A member's counts say where it ends (matrix.dat is exactly 8 + 4 n^2 bytes): bytes
  // past that are no part of it, and are found out a chunk past the end of its content.
  if (loaded && bytes.HoldsBytesFrom(used)) return Fail("bytes after the member's content");
  return loaded;
}

// Every field is read into locals and stored only at the end, so a refused calls.dat leaves the
// previous one in force.
bool Classifier4::LoadCalls(MemberBytes &bytes, uint64_t *used) {
  Cursor4 c(bytes);
  if (!c.Has(4)) return Fail("short calls.dat");
  if (!c.Magic(kCallsMagic)) return Fail("bad calls.dat magic");
  int32_t C, K, S;
  if (!c.I32(C) || !c.I32(K) || !c.I32(S)) return Fail("short calls.dat");
  if (C < 1 || C > kMaxClasses) return Fail("bad calls.dat class count");
  if (K < 0 || K > kMaxMemberClusters || S < 0 || S > kMaxSlots) return Fail("bad calls.dat sizes");
  // The least size is checked before the scores, codes and templates are sized from the counts.
  if (!c.Has(CallsLeastBytes(C, K, S))) return Fail("short calls.dat");
  std::vector<float> scores;
  if (!c.Floats(uint64_t(C) * uint64_t(K), scores)) return Fail("short calls.dat");
  std::vector<std::string> codes(C), slotNames;
  std::vector<CallTemplate> templates(size_t(C) * S);
  std::vector<uint8_t> hasTemplate(size_t(C) * S, 0);
  // Per class, S slot names and a separator: C = 2 and S = 3 give 8 names.
  slotNames.reserve(size_t(C) * (S + 1));
  for (int32_t i = 0; i < C; ++i) {
    switch (ReadText(c, codes[i])) {
      case TextRead::tooLong: return Fail("bad species name");
      case TextRead::shortMember: return Fail("short calls.dat");
      case TextRead::ok: break;
    }
    int32_t s = 0;
    // A class with all S slots has no end mark; one with fewer ends with a length of 0, and its
    // remaining slots get empty names.
    for (; s < S; ++s) {
      int32_t length;
      if (!c.I32(length)) return Fail("short calls.dat");
      if (length == 0) break;  // the class has no more slots
      if (length < 0 || length > 255) return Fail("bad cluster name");
      std::string slotName;
      if (!c.Bytes(static_cast<size_t>(length), slotName)) return Fail("short calls.dat");
      CallTemplate &t = templates[size_t(i) * S + s];
      int32_t width, rows;
      if (!c.F32(t.baseHz) || !c.F32(t.hzPerBin) || !c.F32(t.secondsPerRow) || !c.I32(width) || !c.I32(rows))
        return Fail("short calls.dat");
      // Negative sizes are refused here; a product the member cannot hold is refused by Floats
      // before the cells are sized.
      if (width < 0 || rows < 0) return Fail("bad calls.dat sizes");
      if (!c.Floats(uint64_t(width) * uint64_t(rows), t.cells)) return Fail("short calls.dat");
      t.width = width;
      t.rows = rows;
      hasTemplate[size_t(i) * S + s] = 1;
      slotNames.push_back(std::move(slotName));
    }
    for (; s < S; ++s) slotNames.emplace_back();
    slotNames.emplace_back();  // separator
  }
  std::vector<std::string> clusterNames(K);
  for (std::string &n : clusterNames) {
    switch (ReadText(c, n)) {
      case TextRead::tooLong: return Fail("bad call cluster name");
      case TextRead::shortMember: return Fail("short calls.dat");
      case TextRead::ok: break;
    }
  }
  // Matrices loaded before calls.dat must match its class count.
  for (const ConfusionMatrix &m : matrices_)
    if (m.present && m.n != C) return Fail("bad matrix.dat size");

  callsLoaded_ = true;
  classCount_ = C;
  callClusterCount_ = K;
  slotCount_ = S;
  callScores_ = std::move(scores);
  codes_ = std::move(codes);
  slotNames_ = std::move(slotNames);
  templates_ = std::move(templates);
  hasTemplate_ = std::move(hasTemplate);
  callClusterNames_ = std::move(clusterNames);
  // The indexes are rebuilt after the moves, so they refer to the stored names.
  BuildIndex(slotNames_, slotIndex_);
  BuildIndex(callClusterNames_, callClusterIndex_);
  // A new calls.dat enables every class and zeroes the adjusted table until SelectRoc runs.
  enabled_.assign(C, 1);
  adjusted_.assign(size_t(C) * C, 0);
  totals_.assign(C, 0);
  *used = c.Position();
  return true;
}

// Unlike calls.dat, a class count of 0 is accepted; fields are stored only once everything was
// read.
bool Classifier4::LoadPass(MemberBytes &bytes, uint64_t *used) {
  Cursor4 c(bytes);
  if (!c.Has(4)) return Fail("short pass.dat");
  if (!c.Magic(kPassMagic)) return Fail("bad pass.dat magic");
  int32_t C, K;
  if (!c.I32(C) || !c.I32(K)) return Fail("short pass.dat");
  if (C < 0 || C > kMaxClasses || K < 0 || K > kMaxMemberClusters) return Fail("bad pass.dat sizes");
  if (!c.Has(PassLeastBytes(C, K))) return Fail("short pass.dat");
  std::vector<float> scores;
  if (!c.Floats(uint64_t(C) * uint64_t(K), scores)) return Fail("short pass.dat");
  std::vector<std::string> classNames(C), clusterNames(K);
  for (std::string &n : classNames) {
    switch (ReadText(c, n)) {
      case TextRead::tooLong: return Fail("bad pass species name");
      case TextRead::shortMember: return Fail("short pass.dat");
      case TextRead::ok: break;
    }
  }
  for (std::string &n : clusterNames) {
    switch (ReadText(c, n)) {
      case TextRead::tooLong: return Fail("bad pass cluster name");
      case TextRead::shortMember: return Fail("short pass.dat");
      case TextRead::ok: break;
    }
  }
  passClassCount_ = C;
  passClusterCount_ = K;
  passScores_ = std::move(scores);
  passClassNames_ = std::move(classNames);
  passClusterNames_ = std::move(clusterNames);
  BuildIndex(passClusterNames_, passClusterIndex_);
  *used = c.Position();
  return true;
}

// A refused matrix leaves the slot's previous matrix unchanged. If calls.dat is not loaded yet,
// LoadCalls checks the size later.
bool Classifier4::LoadMatrix(int which, MemberBytes &bytes, uint64_t *used) {
  Cursor4 c(bytes);
  if (!c.Has(4)) return Fail("short matrix.dat");
  if (!c.Magic(kMatrixMagic)) return Fail("bad matrix.dat magic");
  int32_t n;
  if (!c.I32(n)) return Fail("short matrix.dat");
  if (n < 0 || n > kMaxClasses || (callsLoaded_ && n != classCount_)) return Fail("bad matrix.dat size");
  if (!c.Has(4 * uint64_t(n) * uint64_t(n))) return Fail("short matrix.dat");
  std::vector<int32_t> counts(size_t(n) * n);
  for (int32_t &v : counts) {
    // Cannot fail after the check above; a negative count is refused.
    c.I32(v);
    if (v < 0) return Fail("bad matrix.dat counts");
  }
  ConfusionMatrix &m = matrices_[which];
  m.present = true;
  m.n = n;
  m.counts = std::move(counts);
  *used = c.Position();
  return true;
}

// Unlike the table loaders, this drops the existing model, its names and its settings before
// reading, so a refused member leaves no model of its kind and IsOk false.
bool Classifier4::LoadModel(bool call, MemberBytes &bytes, uint64_t *used) {
  ClusterSettings &settings = call ? callSettings_ : passSettings_;
  std::unique_ptr<ClusterModel> &slot = call ? callModel_ : passModel_;
  std::vector<std::string> &names = call ? callModelNames_ : passModelNames_;
  slot.reset();
  names.clear();
  ResetSettings(settings, globalMode_);
  std::unique_ptr<ClusterModel> model(new ClusterModel(&settings));
  const std::unique_ptr<wxInputStream> in = MemberStream(bytes);
  wxString why;
  if (!model->Read(*in, &why)) {
    if (why == ClusterModel::kOutOfMemory) outOfMemory_ = true;
    return Fail(call ? "bad call clusters" : "bad pass clusters");
  }
  for (int i = 0; i < model->GetNameCount(); ++i) names.push_back(Utf8(model->GetName(i)));
  // The used size is how far the model's stream read, so the trailing-bytes check in LoadMemberOf
  // applies here too.
  slot = std::move(model);
  *used = static_cast<uint64_t>(in->TellI());
  return true;
}

// Names come from the species map by code; classes without an entry keep empty names.
void Classifier4::RebuildNames() {
  const int C = classCount_;
  names_.assign(C, std::string());
  altNames_.assign(C, std::string());
  for (int i = 0; i < C; ++i)
    if (const SpeciesMapEntry *e = speciesMap_ ? FindSpecies(*speciesMap_, codes_[i]) : nullptr) {
      names_[i] = e->name;
      altNames_[i] = e->altName;
    }
  // Each position takes the smallest code above the previous one: duplicates and an
  // empty code leave trailing positions at -1.
  sorted_.assign(C, -1);
  // Each pass picks the smallest code strictly above the previous one: codes b, a, b give 1, 0,
  // then -1.
  const std::string *previous = &kEmpty;
  for (int p = 0; p < C; ++p) {
    int best = -1;
    for (int i = 0; i < C; ++i)
      if (codes_[i] > *previous && (best < 0 || codes_[i] < codes_[best])) best = i;
    if (best < 0) break;
    sorted_[p] = best;
    previous = &codes_[best];
  }
}

// A call-model revision of 1 to 3 gives version 11 to 13; anything else gives 10.
int Classifier4::LoadSettings(const ClassifierSettingReader &read) {
  const int C = classCount_;
  const int revision = callModel_ && callModel_->IsLoaded() ? callModel_->Revision() : 0;
  version_ = revision >= 1 && revision <= 3 ? 10 + revision : 10;

  auto key = [this](int i) { return "/classifier/" + wxString(codes_[i].c_str(), wxConvISO8859_1, codes_[i].size()); };
  // If any class key is stored nonzero, absent keys default to disabled; otherwise each class is
  // enabled unless its key reads 0.
  long def = 1;
  if (read)
    for (int i = 0; i < C; ++i)
      if (read(key(i), 0) != 0) {
        def = 0;
        break;
      }
  enabled_.assign(C, 0);
  for (int i = 0; i < C; ++i) enabled_[i] = (read ? read(key(i), def) : def) != 0;

  // Each flag is passed to the cluster models by the code's position among their names; a code a
  // model lacks is passed as -1.
  for (int i = 0; i < C; ++i) {
    if (callModel_) callModel_->SetClassEnabled(IndexOf(callModelNames_, codes_[i]), enabled_[i] != 0);
    if (passModel_) passModel_->SetClassEnabled(IndexOf(passModelNames_, codes_[i]), enabled_[i] != 0);
  }

  // ROC 0 is the default here.
  const long roc = read ? read("/classifier/roc", 0) : 0;
  SelectRoc(static_cast<int>(roc));
  configured_ = true;
  return 0;
}

void Classifier4::SelectRoc(int r) {
  roc_ = r;
  const int C = classCount_;
  // ROC 0 to 2 picks its own matrix when it was loaded; otherwise matrix 0 is used.
  const ConfusionMatrix *work = r >= 0 && r < 3 && matrices_[r].present ? &matrices_[r] : &matrices_[0];
  // A package trained without a matrix yet counts nothing.
  auto W = [work, C](int i, int j) -> int64_t {
    // A matrix whose size differs from C also counts nothing.
    return work->present && work->n == C ? work->counts[size_t(i) * C + j] : 0;
  };
  std::vector<int64_t> T(C, 0);
  for (int i = 0; i < C; ++i)
    for (int j = 0; j < C; ++j) T[i] += W(i, j);
  adjusted_.assign(size_t(C) * C, 0);
  // Classes without a flag yet are enabled, for a call before LoadSettings.
  enabled_.resize(C, 1);
  // A class without rows has no proportion to give: its term is 0.
  auto term = [](int64_t count, int64_t total) {
    return total == 0 ? 0.0f : static_cast<float>(static_cast<double>(count) * 0.5 / static_cast<double>(total));
  };
  std::vector<float> w(C);
  // Rows of disabled classes stay zero. A count in an enabled column is kept; one in a disabled
  // column is spread over the enabled columns k, weighted by half of k's share reported as i plus
  // half of i's share reported as k.
  for (int i = 0; i < C; ++i) {
    if (!enabled_[i]) continue;
    for (int j = 0; j < C; ++j) {
      const int64_t a = W(i, j);
      if (a <= 0) continue;
      if (enabled_[j]) {
        adjusted_[size_t(i) * C + j] += a;
        continue;
      }
      float sum = 0;
      for (int k = 0; k < C; ++k) {
        w[k] = enabled_[k] ? term(W(k, i), T[k]) + term(W(i, k), T[i]) : 0.0f;
        sum += w[k];
      }
      if (!(sum > 0)) continue;  // nowhere to spread it
      // A count of 10 with weights 0.3 and 0.1 gives 7.5 and 2.5, rounded to 8 and 3: the row
      // gains 11, so rounding can move totals.
      for (int k = 0; k < C; ++k)
        if (enabled_[k])
          adjusted_[size_t(i) * C + k] +=
              static_cast<int64_t>(std::floor(static_cast<double>(w[k]) * a / static_cast<double>(sum) + 0.5));
    }
  }
  // Enabled rows are retotalled over enabled columns; disabled rows keep their raw totals.
  for (int i = 0; i < C; ++i) {
    if (!enabled_[i]) continue;
    T[i] = 0;
    for (int k = 0; k < C; ++k)
      if (enabled_[k]) T[i] += adjusted_[size_t(i) * C + k];
  }
  totals_ = std::move(T);
}

// Calls use the call model's window and need one call; passes take the batch limits with a fixed
// maximum gap.
void Classifier4::ConfigureExtractors(const ZcSegmenterLimits &batch) {
  callLimits_.window = callSettings_.window;
  callLimits_.minCalls = 1;
  passLimits_ = batch;
  passLimits_.window.maxGap = 15.0;
}

int Classifier4::FindCallCluster(const std::string &name) const { return Find(callClusterIndex_, name); }

// Before version 13 the raw score; from version 13 its log, floored at 1 / classCount. With 4
// classes, 0.1 becomes log 0.25.
float Classifier4::GetCallScore(int c, int k) const {
  if (c < 0 || c >= classCount_ || k < 0 || k >= callClusterCount_) return 0.0f;
  const float p = callScores_[size_t(c) * callClusterCount_ + k];
  if (version_ < 13) return p;
  return std::log(std::max(p, 1.0f / static_cast<float>(classCount_)));
}

// slotIndex_ gives a position in slotNames_, whose stride matches the slot numbering, so it is
// already a slot number. Without a named slot, a call closer than 1 gets its class-level slot, and
// otherwise -1.
int Classifier4::MatchCallSlot(const int passClasses[3], const int callClasses[3], const int callClusters[3],
                               const float callDistances[3], int &agreeingCalls, int &agreeingSlots) const {
  if (callClasses[0] < 0) return -1;
  const std::string &callName = CallModelName(callClasses[0]);
  const int index = Find(slotIndex_, Key(callName, callClusters[0]));
  // A pass without a class compares as "NoID", so it agrees with no call model name but that text.
  const std::string passText = passClasses[0] < 0 ? std::string("NoID") : PassModelName(passClasses[0]);
  if (callName == passText) {
    ++agreeingCalls;
    if (index != -1) ++agreeingSlots;
  }
  if (index != -1) return index;
  if (callDistances[0] < 1.0f) return slotCount_ + (slotCount_ + 1) * callClasses[0];
  return -1;
}

// A pass without a class, or farther than 1, ends the decision before version 12 with only the
// pulse count; from version 12 it goes on as an unidentified pass.
void Classifier4::Decide(const ClusterMatch *passIn, int passPulses, const std::vector<CallMatch> &calls,
                         Decision4 &out) const {
  out.Reset();
  const int C = classCount_, V = version_;
  if (!passIn) return;
  ClusterMatch pass = *passIn;
  if (pass.classes[0] < 0 || pass.distances[0] > 1.0f) {
    if (V < 12) {
      out.analysed = passPulses;
      return;
    }
    pass.classes[0] = -1;
  }

  out.sums.assign(C, 0.0f);
  out.matched.assign(C, 0);
  int seen = 0;
  // Every call counts as analysed. A close call adds its cluster's score for every class and one
  // term; a close call with a slot is counted for its class and, up to kMaxMatchedCalls, kept with
  // its start time in microseconds.
  for (const CallMatch &call : calls) {
    ++seen;
    const ClusterMatch &m = call.match;
    if (m.classes[0] >= 0 && m.distances[0] < 1.0f) {
      const int k = FindCallCluster(Key(CallModelName(m.classes[0]), m.clusters[0]));
      if (k >= 0) {
        for (int i = 0; i < C; ++i) out.sums[i] += GetCallScore(i, k);
        ++out.terms;
      }
    }
    const int slot =
        MatchCallSlot(pass.classes, m.classes, m.clusters, m.distances, out.agreeingCalls, out.agreeingSlots);
    if (slot >= 0 && m.distances[0] < 1.0f) {
      const int cls = slot / (slotCount_ + 1);
      if (static_cast<int>(out.callSlots.size()) < kMaxMatchedCalls) {
        out.callSlots.push_back(slot);
        out.callTimesUs.push_back(call.startSeconds * 1000000.0);
      }
      // A call model with more classes than the tables has nowhere to count its extra ones.
      if (cls < C) ++out.matched[cls];
    }
  }
  out.analysed = seen;

  const std::string passText = pass.classes[0] < 0 ? std::string("NoID") : PassModelName(pass.classes[0]);
  // Before version 12 the pass cluster's scores are added too, each class mapped to its row by
  // code, and the pass counts as a term even when its cluster is not found.
  if (V < 12 && pass.classes[0] >= 0) {
    const int p = Find(passClusterIndex_, Key(passText, pass.clusters[0]));
    if (p >= 0)
      for (int i = 0; i < C; ++i) {
        const int r = IndexOf(passModelNames_, codes_[i]);
        if (r >= 0 && r < passClassCount_) out.sums[i] += passScores_[size_t(r) * passClusterCount_ + p];
      }
    ++out.terms;
  }

  // Version 13 sums are logs and may be negative, so its floor is minus infinity; other versions
  // need positive sums. Each round takes the largest enabled sum, lowest index first on ties, and
  // floors it so it is not taken again.
  const float floorValue = V == 13 ? -std::numeric_limits<float>::infinity() : 0.0f;
  int ranked[3] = {-1, -1, -1};
  float rankedSum[3] = {0, 0, 0};
  for (int round = 0; round < 3; ++round) {
    int best = -1;
    for (int i = 0; i < C; ++i)
      if (enabled_[i] && out.sums[i] > floorValue && (best < 0 || out.sums[i] > out.sums[best])) best = i;
    if (best < 0) break;
    ranked[round] = best;
    rankedSum[round] = out.sums[best];
    out.sums[best] = floorValue;
  }
  const int N = out.terms;
  // Without a scored call there is no mean to report.
  if (ranked[0] < 0 || N == 0) return;
  // Version 13 needs a matched call for the winner, and turns each sum s into N * exp(s / N), so
  // the score below is exp of the mean log. N = 2 and s = -1.386 give 1.0 and a score of 0.5.
  if (V == 13) {
    if (out.matched[ranked[0]] == 0) return;
    for (float &s : rankedSum) s = static_cast<float>(N * std::exp(static_cast<double>(s) / N));
  }
  const int winner = ranked[0];
  // The winner stands only when its call model name equals the pass's text, or at ROC 0 outside
  // version 10.
  if (!(CallModelName(winner) == passText || (roc_ == 0 && V != 10))) return;
  out.id = winner;
  out.score = rankedSum[0] / static_cast<float>(N);
  out.matching = out.matched[winner];

  // An alternate is kept only when the pass's second or third choice, closer than 1, has its name;
  // when the second place fails, the third becomes alternate1.
  auto agreesWithPass = [this, &pass](int c) {
    if (c < 0) return false;
    const std::string &name = CallModelName(c);
    for (int q = 1; q < 3; ++q)
      if (pass.classes[q] >= 0 && pass.distances[q] < 1.0f && name == PassModelName(pass.classes[q])) return true;
    return false;
  };
  const bool second = agreesWithPass(ranked[1]);
  if (second) out.alternate1 = ranked[1];
  if (agreesWithPass(ranked[2])) (second ? out.alternate2 : out.alternate1) = ranked[2];

  const int B = out.agreeingSlots;
  // Version 10 withdraws when fewer slots agree than roc_: ROC 2 with one agreeing slot withdraws.
  // Other versions withdraw only at ROC 2 with none. The id then becomes alternate1, and the old
  // alternate1 becomes alternate2.
  const bool withdraw = V == 10 ? B < roc_ : (roc_ == 2 && B == 0);
  if (withdraw) {
    out.alternate2 = out.alternate1;
    out.alternate1 = out.id;
    out.id = -1;
    out.matching = 0;
  }
}
