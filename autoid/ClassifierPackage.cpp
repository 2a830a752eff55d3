#include "autoid/ClassifierPackage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "autoid/Classifier.h"
#include "autoid/Classifier4.h"
#include "autoid/ClassifierBase.h"

namespace {

constexpr size_t kMaxMapRows = 255;
constexpr size_t kMaxGroups = 256;
constexpr size_t kMaxGroupMembers = 256;
// A member is read whole before it is parsed; this bounds what a packed bomb can cost.
constexpr size_t kMaxMemberBytes = size_t(512) << 20;
// The first bytes of a model member, more than any classifier's header: a member that
// does not begin with its magic is refused from these alone, the rest never inflated.
constexpr size_t kModelHeadBytes = 4096;

const char *const kSecondGenMembers[] = {"calls.dat",  "pass.dat",    "clustercall.nvc", "clusterpass.nvc",
                                         "matrix.dat", "matrix0.dat", "matrix1.dat",     "matrix2.dat"};

bool IsSecondGenMember(const std::string &name) {
  for (const char *m : kSecondGenMembers)
    if (name == m) return true;
  return false;
}

bool EndsWith(const std::string &s, const char *tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Splits rows and fields by the member's byte rules; row receives every field of a row.
template <typename RowFn>
void SplitRows(const std::string &bytes, RowFn row) {
  std::vector<std::string> fields(1);
  for (char c : bytes) {
    if (c == '\r') continue;
    if (c == '\n') {
      row(fields);
      fields.assign(1, std::string());
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
}

// Appends the open member's bytes to *out until the member ends or *out holds `until`
// bytes (*ended tells which); false on a read error (CRC, truncation) or when it passes
// cap, which sets *overCap.
bool ReadMemberOn(wxZipInputStream &zip, std::string *out, size_t cap, size_t until, bool *overCap, bool *ended) {
  *overCap = false;
  *ended = false;
  char buf[65536];
  while (out->size() < until) {
    zip.Read(buf, std::min(sizeof buf, until - out->size()));
    const size_t got = zip.LastRead();
    if (got > 0) {
      if (out->size() + got > cap) {
        *overCap = true;
        out->clear();
        return false;
      }
      out->append(buf, got);
    }
    if (got == 0 || !zip.IsOk()) {
      *ended = true;
      break;
    }
  }
  return !*ended || zip.GetLastError() == wxSTREAM_EOF || zip.GetLastError() == wxSTREAM_NO_ERROR;
}

// Reads the open member to its end; false as ReadMemberOn.
bool ReadMember(wxZipInputStream &zip, std::string *out, size_t cap, bool *overCap) {
  out->clear();
  bool ended = false;
  return ReadMemberOn(zip, out, cap, SIZE_MAX, overCap, &ended);
}

// A model member: its head first, and the rest only when judge (given the head and the
// size the archive states for the member, -1 unknown) finds nothing wrong with it;
// otherwise *cut is set and the head alone is kept. The stated size is a claim: the
// buffer grows only as bytes arrive, so a member that states 500 MB and holds a few
// kilobytes costs a few kilobytes.
bool ReadModelMember(wxZipInputStream &zip, const wxZipEntry &entry,
                     const std::function<bool(const std::string &, int64_t)> &judge, std::string *out, bool *overCap,
                     bool *cut) {
  out->clear();
  *cut = false;
  bool ended = false;
  if (!ReadMemberOn(zip, out, kMaxMemberBytes, kModelHeadBytes, overCap, &ended)) return false;
  // A stated size of 0 is what a streamed archive gives for one it does not know.
  const wxFileOffset stated = entry.GetSize();
  if (!judge(*out, stated > 0 ? static_cast<int64_t>(stated) : -1)) {
    *cut = true;
    return true;
  }
  if (ended) return true;
  return ReadMemberOn(zip, out, kMaxMemberBytes, SIZE_MAX, overCap, &ended);
}

// The settings key around a model load; untouched when the package holds no model.
class SettingsGuard {
public:
  explicit SettingsGuard(const PackageLoadOptions &options) : options_(options) {}
  void Clear() {
    if (cleared_ || !options_.writeClassifierKey) return;
    previous_ = options_.readClassifierKey ? options_.readClassifierKey() : wxString();
    options_.writeClassifierKey(wxString());
    cleared_ = true;
  }
  void Restore() {
    if (!cleared_ || !options_.writeClassifierKey) return;
    options_.writeClassifierKey(previous_);
    cleared_ = false;
  }

private:
  const PackageLoadOptions &options_;
  bool cleared_ = false;
  wxString previous_;
};

// Everything a load fills, emptied before it starts; the path is the caller's.
void EmptyPackage(ClassifierPackage *package) {
  package->banner.clear();
  package->speciesMap.clear();
  package->speciesGroups.clear();
  package->classifier.reset();
}

}  // namespace

std::vector<SpeciesMapEntry> ParseSpeciesMap(const std::string &bytes) {
  std::vector<SpeciesMapEntry> rows;
  SplitRows(bytes, [&rows](const std::vector<std::string> &f) {
    if (rows.size() >= kMaxMapRows) return;
    SpeciesMapEntry e;
    e.code = f[0];
    if (f.size() > 1) e.name = f[1];
    if (f.size() > 2) e.altName = f[2];
    rows.push_back(std::move(e));
  });
  return rows;
}

std::vector<SpeciesGroup> ParseSpeciesGroups(const std::string &bytes) {
  std::vector<SpeciesGroup> rows;
  SplitRows(bytes, [&rows](const std::vector<std::string> &f) {
    if (rows.size() >= kMaxGroups) return;
    SpeciesGroup g;
    g.name = f[0];
    for (size_t i = 1; i < f.size() && g.members.size() < kMaxGroupMembers; ++i) g.members.push_back(f[i]);
    rows.push_back(std::move(g));
  });
  return rows;
}

ClassifierInUse ClassifierPackage::InUse() const {
  ClassifierInUse c;
  c.base = classifier.get();
  c.firstGen = dynamic_cast<Classifier *>(c.base);
  c.secondGen = dynamic_cast<Classifier4 *>(c.base);
  return c;
}

const SpeciesMapEntry *ClassifierPackage::FindSpecies(const std::string &code) const {
  return ::FindSpecies(speciesMap, code);
}

namespace {

// Memory a member's counts needed and could not have: the key stays empty, as after a crash.
wxString OutOfMemoryReason(const std::string &member) {
  if (member.empty()) return kPackageOutOfMemory;
  return wxString::Format("%s reading member %s", kPackageOutOfMemory, wxString(member.c_str(), wxConvISO8859_1));
}

bool LoadPackage(wxInputStream &archive, const PackageLoadOptions &options, ClassifierPackage *package,
                 wxString *reason, std::string *member) {
  if (reason) reason->clear();
  // A package without a species map must not take the names of one loaded before.
  EmptyPackage(package);
  // The typed views of package->classifier while it is being read.
  Classifier *firstGen = nullptr;
  Classifier4 *secondGen = nullptr;
  auto drop = [&] {
    package->classifier.reset();
    firstGen = nullptr;
    secondGen = nullptr;
  };
  SettingsGuard guard(options);
  auto fail = [&](const wxString &why) {
    drop();
    guard.Restore();
    if (reason) *reason = why;
    return false;
  };
  // The first bytes tell an archive cut short (its directory at the end is lost, so
  // no member is found) from a file that is no archive at all.
  char magic[4] = {};
  const wxFileOffset start = archive.IsSeekable() ? archive.TellI() : wxInvalidOffset;
  archive.Read(magic, sizeof magic);
  const size_t magicRead = archive.LastRead();
  if (start != wxInvalidOffset)
    archive.SeekI(start);
  else if (magicRead > 0)
    archive.Ungetch(magic, magicRead);
  const bool zipMagic = magicRead == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0;
  // Names as raw bytes: Latin-1 maps each byte to one character and back.
  wxZipInputStream zip(archive, wxConvISO8859_1);
  std::string data;
  bool overCap = false;
  auto tooLarge = [&](const std::string &name, size_t cap) {
    return fail(wxString::Format("Member %s is larger than %zu bytes", name, cap));
  };
  // Text members: a damaged one is read as far as it goes, as before; one past its cap
  // fails the load.
  auto readText = [&] {
    ReadMember(zip, &data, kPackageTextMemberCap, &overCap);
    return !overCap;
  };
  for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
    const std::string name(entry->GetName(wxPATH_UNIX).mb_str(wxConvISO8859_1));
    *member = name;
    const bool text = name == "banner.html" || name == "speciesmap.txt" || name == "speciesgroups.txt";
    if (text && !readText()) return tooLarge(name, kPackageTextMemberCap);
    if (name == "banner.html") {
      // The banner is expected to be ASCII; taken in chunks as the C library decodes them.
      for (size_t at = 0; at < data.size(); at += 4095)
        package->banner += wxString(data.data() + at, wxConvLibc, std::min<size_t>(4095, data.size() - at));
    } else if (name == "speciesmap.txt") {
      package->speciesMap = ParseSpeciesMap(data);
    } else if (name == "speciesgroups.txt") {
      package->speciesGroups = ParseSpeciesGroups(data);
    } else if (EndsWith(name, ".qcl")) {
      if (secondGen) return fail(wxString::Format("Member %s: a package cannot mix classifier generations", name));
      guard.Clear();
      drop();
      // One that does not begin with its magic goes to the classifier as it is, to be
      // refused in its own words.
      auto magic = [](const std::string &head, int64_t) {
        return head.size() >= 4 && std::memcmp(head.data(), Classifier::kMagic, 4) == 0;
      };
      bool cut = false;
      if (!ReadModelMember(zip, *entry, magic, &data, &overCap, &cut)) {
        if (overCap) return tooLarge(name, kMaxMemberBytes);
        return fail(wxString::Format("Member %s could not be read", name));
      }
      firstGen = new Classifier();
      package->classifier.reset(firstGen);
      // Names come from the map as it stands when the model is read.
      firstGen->SetSpeciesMap(&package->speciesMap);
      // From the buffer itself: a stream over it would be copied once more as it is read.
      wxString refusal;
      const bool loaded = firstGen->LoadBytes(reinterpret_cast<const uint8_t *>(data.data()), data.size(), &refusal);
      firstGen->SetSpeciesMap(nullptr);
      if (!loaded) return fail(wxString::Format("Member %s: %s", name, refusal));
    } else if (IsSecondGenMember(name)) {
      if (firstGen) return fail(wxString::Format("Member %s: a package cannot mix classifier generations", name));
      // The first second-generation member makes the classifier; the rest are added to it.
      if (!secondGen) {
        guard.Clear();
        drop();
        secondGen = new Classifier4(options.globalMode);
        package->classifier.reset(secondGen);
        secondGen->SetSpeciesMap(&package->speciesMap);
      }
      wxString refusal;
      auto judge = [secondGen, &name, &refusal](const std::string &head, int64_t stated) {
        return secondGen->JudgeMemberHead(name, reinterpret_cast<const uint8_t *>(head.data()), head.size(), stated,
                                          &refusal);
      };
      bool cut = false;
      if (!ReadModelMember(zip, *entry, judge, &data, &overCap, &cut)) {
        if (overCap) return tooLarge(name, kMaxMemberBytes);
        return fail(wxString::Format("Member %s could not be read", name));
      }
      if (cut) return fail(wxString::Format("Member %s: %s", name, refusal));
      if (!secondGen->LoadMemberBytes(name, reinterpret_cast<const uint8_t *>(data.data()), data.size(), &refusal)) {
        if (secondGen->RanOutOfMemory()) {
          drop();
          if (reason) *reason = OutOfMemoryReason(name);
          return false;
        }
        return fail(wxString::Format("Member %s: %s", name, refusal));
      }
    }
  }
  if (secondGen) {
    secondGen->RebuildNames();
    // The map is the package's: the classifier keeps only the names it took.
    secondGen->SetSpeciesMap(nullptr);
  }
  if (package->classifier && !package->classifier->IsOk()) return fail("The classifier in the package is incomplete");
  if (!package->classifier) {
    // The walk ends at the archive's end or where it could read no further.
    const wxStreamError last = zip.GetLastError();
    const bool broken = last != wxSTREAM_NO_ERROR && last != wxSTREAM_EOF;
    return fail(!broken    ? "The package holds no classifier"
                : zipMagic ? "The package is truncated or damaged"
                           : "The package is not a ZIP archive");
  }
  return true;
}

}  // namespace

bool LoadClassifierPackage(wxInputStream &archive, const PackageLoadOptions &options, ClassifierPackage *package,
                           wxString *reason) {
  // A damaged archive is reported by the result, not by framework log lines.
  wxLogNull quiet;
  std::string member;
  // Members are sized from their own counts, held to their bytes; what memory still
  // cannot meet fails the load like any other fault, the key left empty as after a crash.
  try {
    return LoadPackage(archive, options, package, reason, &member);
  } catch (const std::bad_alloc &) {
    package->classifier.reset();
    if (reason) *reason = OutOfMemoryReason(member);
    return false;
  }
}

bool LoadClassifierPackage(const wxString &path, const PackageLoadOptions &options, ClassifierPackage *package,
                           wxString *reason) {
  package->path = path;
  wxLogNull quiet;
  // A FIFO or a device would block the open or read as endless bytes; a folder is no
  // package either. Refused before anything is opened, as inputs are.
  struct stat st;
  if (stat(path.fn_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    EmptyPackage(package);
    if (reason) *reason = S_ISDIR(st.st_mode) ? "a folder, not a package" : "not a regular file";
    return false;
  }
  wxFFileInputStream file(path, "rb");
  if (!file.IsOk()) {
    EmptyPackage(package);
    if (reason) *reason = "Unable to open the file";
    return false;
  }
  return LoadClassifierPackage(file, options, package, reason);
}
