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
#include "autoid/MemberBytes.h"

namespace {

constexpr size_t kMaxMapRows = 255;
constexpr size_t kMaxGroups = 256;
constexpr size_t kMaxGroupMembers = 256;
// The first bytes of a second-generation member, more than any of their headers: one
// whose head already says it cannot be read is refused from these alone.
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

// Splits rows and fields by the member's byte rules; row receives the first maxFields
// fields of a row (the rest are never stored: a row of millions of commas costs nothing).
template <typename RowFn>
void SplitRows(const std::string &bytes, size_t maxFields, RowFn row) {
  std::vector<std::string> fields(1);
  size_t count = 1;
  for (char c : bytes) {
    if (c == '\r') continue;
    if (c == '\n') {
      row(fields);
      fields.assign(1, std::string());
      count = 1;
    } else if (c == ',') {
      if (++count <= maxFields) fields.emplace_back();
    } else if (count <= maxFields) {
      fields.back() += c;
    }
  }
}

// Reads the open member to its end; false on a read error (CRC, truncation) or when it
// passes cap, which sets *overCap.
bool ReadMember(wxZipInputStream &zip, std::string *out, size_t cap, bool *overCap) {
  out->clear();
  *overCap = false;
  char buf[65536];
  for (;;) {
    zip.Read(buf, sizeof buf);
    const size_t got = zip.LastRead();
    if (got > 0) {
      if (out->size() + got > cap) {
        *overCap = true;
        out->clear();
        return false;
      }
      out->append(buf, got);
    }
    if (got == 0 || !zip.IsOk()) break;
  }
  return zip.GetLastError() == wxSTREAM_EOF || zip.GetLastError() == wxSTREAM_NO_ERROR;
}

// The settings key around a model load; untouched when the package holds no model.
// A failed load puts the key back (the file as it was, where the caller can restore it)
// whatever ended it, memory included.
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
    if (!cleared_) return;
    cleared_ = false;
    if (options_.restoreSettingsFile)
      options_.restoreSettingsFile(previous_);
    else if (options_.writeClassifierKey)
      options_.writeClassifierKey(previous_);
  }
  // The load succeeded: the caller writes the name back itself.
  void Keep() { cleared_ = false; }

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
  SplitRows(bytes, 3, [&rows](const std::vector<std::string> &f) {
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
  SplitRows(bytes, 1 + kMaxGroupMembers, [&rows](const std::vector<std::string> &f) {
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

// Memory a member's counts needed and could not have.
wxString OutOfMemoryReason(const std::string &member) {
  if (member.empty()) return kPackageOutOfMemory;
  return wxString::Format("%s reading member %s", kPackageOutOfMemory, wxString(member.c_str(), wxConvISO8859_1));
}

// Where two entries of the central directory lead to one member's data: both names.
struct EntrySeen {
  std::string name;
  wxFileOffset offset;
};

bool LoadPackage(wxInputStream &archive, SettingsGuard &guard, const PackageLoadOptions &options,
                 ClassifierPackage *package, wxString *reason, std::string *member) {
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
  // The model members' bytes: pulled from the open member as their reader asks. What a
  // load inflates in all is each text member once at its cap and one model's worth,
  // shared by the model members (a later first-generation model replaces an earlier
  // one, and the second-generation members together are one model).
  size_t modelBudget = kMaxModelMemberBytes;
  auto pull = [&zip](uint8_t *buffer, size_t n, bool *failed) {
    zip.Read(buffer, n);
    const size_t got = zip.LastRead();
    const wxStreamError e = zip.GetLastError();
    if (e != wxSTREAM_NO_ERROR && e != wxSTREAM_EOF) *failed = true;
    return got;
  };
  // A model member's refusal: what kept it from being read before what it held.
  auto refuseModel = [&](const std::string &name, const MemberBytes &bytes, const wxString &refusal) {
    if (bytes.ReadFailed()) return fail(wxString::Format("Member %s could not be read", name));
    if (bytes.PastCap())
      return fail(wxString::Format("Member %s: its counts need more than the %zu bytes a package's model may hold",
                                   name, kMaxModelMemberBytes));
    return fail(wxString::Format("Member %s: %s", name, refusal));
  };
  std::vector<EntrySeen> seen;
  for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
    const std::string name(entry->GetName(wxPATH_UNIX).mb_str(wxConvISO8859_1));
    *member = name;
    // Each member is read once: a directory that lists one twice, or leads two names to
    // one member's data, would have it inflated and parsed once per listing.
    const wxFileOffset offset = entry->GetOffset();
    for (const EntrySeen &e : seen) {
      if (e.name == name) return fail(wxString::Format("Member %s is listed twice in the package", name));
      if (offset != wxInvalidOffset && e.offset == offset)
        return fail(wxString::Format("Members %s and %s share one member's data", e.name, name));
    }
    seen.push_back({name, offset});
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
      firstGen = new Classifier();
      package->classifier.reset(firstGen);
      // Names come from the map as it stands when the model is read.
      firstGen->SetSpeciesMap(&package->speciesMap);
      // The head is judged before the body is inflated; one that does not begin with
      // its magic is refused in the classifier's own words.
      MemberBytes bytes(pull, modelBudget);
      wxString refusal;
      const bool loaded = firstGen->LoadMember(bytes, &refusal);
      firstGen->SetSpeciesMap(nullptr);
      modelBudget -= std::min(modelBudget, bytes.Size());
      if (!loaded || bytes.ReadFailed()) return refuseModel(name, bytes, refusal);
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
      MemberBytes bytes(pull, modelBudget);
      wxString refusal;
      bytes.Has(kModelHeadBytes);
      // A stated size of 0 is what a streamed archive gives for one it does not know.
      const wxFileOffset stated = entry->GetSize();
      bool loaded = secondGen->JudgeMemberHead(name, bytes.Data(), bytes.Size(),
                                               stated > 0 ? static_cast<int64_t>(stated) : -1, &refusal) &&
                    secondGen->LoadMember(name, bytes, &refusal);
      modelBudget -= std::min(modelBudget, bytes.Size());
      // Said as memory, once the member's bytes have been let go.
      if (!loaded && secondGen->RanOutOfMemory()) throw std::bad_alloc();
      if (!loaded || bytes.ReadFailed()) return refuseModel(name, bytes, refusal);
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
  guard.Keep();
  return true;
}

}  // namespace

bool LoadClassifierPackage(wxInputStream &archive, const PackageLoadOptions &options, ClassifierPackage *package,
                           wxString *reason) {
  // A damaged archive is reported by the result, not by framework log lines.
  wxLogNull quiet;
  std::string member;
  SettingsGuard guard(options);
  // Members are sized from their own counts, held to their bytes; what memory still
  // cannot meet fails the load like any other fault, and the settings file is put back
  // once the member's memory has been let go.
  try {
    return LoadPackage(archive, guard, options, package, reason, &member);
  } catch (const std::bad_alloc &) {
    package->classifier.reset();
    if (reason) *reason = OutOfMemoryReason(member);
  }
  try {
    guard.Restore();
  } catch (const std::bad_alloc &) {
    // Nothing more can be done: the key stays empty, as after a crash.
  }
  return false;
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
