#include "autoid/ClassifierPackage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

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

wxString g_path;
wxString g_banner;
wxString g_error;
std::vector<SpeciesMapEntry> g_map;
std::vector<SpeciesGroup> g_groups;

const char *const kSecondGenMembers[] = {"calls.dat",   "pass.dat",    "clustercall.nvc", "clusterpass.nvc",
                                         "matrix.dat",  "matrix0.dat", "matrix1.dat",     "matrix2.dat"};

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

// A model member: its head first, and the rest only when the head begins with the
// member's magic; otherwise the head alone goes to the classifier, which refuses it in
// its own words. The buffer is sized once, from the member's stated length (a claim,
// so never past the cap, and the cap still holds while reading).
bool ReadModelMember(wxZipInputStream &zip, const wxZipEntry &entry, const char *magic, std::string *out,
                     bool *overCap) {
  out->clear();
  bool ended = false;
  if (!ReadMemberOn(zip, out, kMaxMemberBytes, kModelHeadBytes, overCap, &ended)) return false;
  if (ended || (magic && out->size() >= 4 && std::memcmp(out->data(), magic, 4) != 0)) return true;
  const wxFileOffset stated = entry.GetSize();
  if (stated > 0) out->reserve(static_cast<size_t>(std::min<wxFileOffset>(stated, kMaxMemberBytes)));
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

void DropClassifier() {
  delete g_classifier;
  g_classifier = nullptr;
  g_firstGenClassifier = nullptr;
  g_secondGenClassifier = nullptr;
}

bool Fail(SettingsGuard &guard, const wxString &why) {
  DropClassifier();
  guard.Restore();
  g_error = why;
  return false;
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

const wxString &ClassifierPackageError() { return g_error; }
const wxString &ClassifierPackagePath() { return g_path; }
const wxString &ClassifierPackageBanner() { return g_banner; }
const std::vector<SpeciesMapEntry> &SpeciesMap() { return g_map; }
const std::vector<SpeciesGroup> &SpeciesGroups() { return g_groups; }

const SpeciesMapEntry *FindSpecies(const std::string &code) {
  for (const SpeciesMapEntry &e : g_map)
    if (e.code == code) return &e;
  return nullptr;
}

bool LoadClassifierPackage(wxInputStream &archive, const PackageLoadOptions &options) {
  // A damaged archive is reported by the result, not by framework log lines.
  wxLogNull quiet;
  g_banner.clear();
  g_error.clear();
  // A package without a species map must not take the names of one loaded before.
  g_map.clear();
  g_groups.clear();
  DropClassifier();
  SettingsGuard guard(options);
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
    return Fail(guard, wxString::Format("Member %s is larger than %zu bytes", name, cap));
  };
  // Text members: a damaged one is read as far as it goes, as before; one past its cap
  // fails the load.
  auto readText = [&] {
    ReadMember(zip, &data, kPackageTextMemberCap, &overCap);
    return !overCap;
  };
  for (std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry()); entry; entry.reset(zip.GetNextEntry())) {
    const std::string name(entry->GetName(wxPATH_UNIX).mb_str(wxConvISO8859_1));
    const bool text = name == "banner.html" || name == "speciesmap.txt" || name == "speciesgroups.txt";
    if (text && !readText()) return tooLarge(name, kPackageTextMemberCap);
    if (name == "banner.html") {
      // The banner is expected to be ASCII; taken in chunks as the C library decodes them.
      for (size_t at = 0; at < data.size(); at += 4095)
        g_banner += wxString(data.data() + at, wxConvLibc, std::min<size_t>(4095, data.size() - at));
    } else if (name == "speciesmap.txt") {
      g_map = ParseSpeciesMap(data);
    } else if (name == "speciesgroups.txt") {
      g_groups = ParseSpeciesGroups(data);
    } else if (EndsWith(name, ".qcl")) {
      if (g_secondGenClassifier)
        return Fail(guard, wxString::Format("Member %s: a package cannot mix classifier generations", name));
      guard.Clear();
      DropClassifier();
      if (!ReadModelMember(zip, *entry, Classifier::kMagic, &data, &overCap)) {
        if (overCap) return tooLarge(name, kMaxMemberBytes);
        return Fail(guard, wxString::Format("Member %s could not be read", name));
      }
      Classifier *c = new Classifier();
      g_classifier = c;
      g_firstGenClassifier = c;
      // From the buffer itself: a stream over it would be copied once more as it is read.
      const int rc = c->LoadBytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
      if (rc != 0)
        return Fail(guard, wxString::Format("Member %s: %s(code %d)", name, c->GetInfo(), rc));
    } else if (IsSecondGenMember(name)) {
      if (g_firstGenClassifier)
        return Fail(guard, wxString::Format("Member %s: a package cannot mix classifier generations", name));
      // The first second-generation member makes the classifier; the rest are added to it.
      if (!g_secondGenClassifier) {
        guard.Clear();
        DropClassifier();
        Classifier4 *c = new Classifier4(options.globalMode);
        g_classifier = c;
        g_secondGenClassifier = c;
      }
      if (!ReadModelMember(zip, *entry, Classifier4::MemberMagic(name), &data, &overCap)) {
        if (overCap) return tooLarge(name, kMaxMemberBytes);
        return Fail(guard, wxString::Format("Member %s could not be read", name));
      }
      if (g_secondGenClassifier->LoadMemberBytes(name, reinterpret_cast<const uint8_t *>(data.data()), data.size()))
        return Fail(guard, wxString::Format("Member %s: %s", name, g_secondGenClassifier->GetInfo()));
    }
  }
  if (g_secondGenClassifier) g_secondGenClassifier->RebuildNames();
  if (g_classifier && !g_classifier->IsOk()) return Fail(guard, "The classifier in the package is incomplete");
  if (!g_classifier) {
    // The walk ends at the archive's end or where it could read no further.
    const wxStreamError last = zip.GetLastError();
    const bool broken = last != wxSTREAM_NO_ERROR && last != wxSTREAM_EOF;
    g_error = !broken ? "The package holds no classifier"
              : zipMagic  ? "The package is truncated or damaged"
                          : "The package is not a ZIP archive";
  }
  return true;
}

bool LoadClassifierPackage(const wxString &path, const PackageLoadOptions &options) {
  g_path = path;
  wxLogNull quiet;
  wxFFileInputStream file(path, "rb");
  if (!file.IsOk()) {
    g_banner.clear();
    DropClassifier();
    g_error = "Unable to open the file";
    return true;
  }
  return LoadClassifierPackage(file, options);
}
