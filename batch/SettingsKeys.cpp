/*
 * Checks a settings file against the keys the program declares and reports every section and key
 * it does not read. Known builds a key list per section from the declaration table once. Walker
 * then walks the configuration group by group, testing each entry against that list, and for an
 * unknown name it suggests the nearest known spelling by edit distance. UnreadSettings restores
 * the configuration's path after the walk, and WarnUnreadSettings prints at most twenty of the
 * lines to standard error.
 */
#include "batch/SettingsKeys.h"

#include <algorithm>
#include <cstdio>

#include "analysis/NoiseBandTable.h"
#include "batch/BatchSettings.h"
#include "batch/SettingsTable.h"
#include "foundation/Utf8Text.h"

namespace {

struct KnownSection {
  wxString name;
  std::vector<wxString> keys;
};

// The declared keys by section, in the table's order; the noise section also holds one
// key per noise band, and [classifier] one per species code. Made on first use, on the
// main thread.
const std::vector<KnownSection> &Known() {
  static const std::vector<KnownSection> known = [] {
    std::vector<KnownSection> out;
    for (const SettingDeclaration &d : DeclaredSettings()) {
      // A key such as "/analysis/mincalls" becomes section "analysis" and key "mincalls"; deeper
      // paths keep everything before the last "/" as the section.
      const wxString path = wxString(d.key).Mid(1);
      const wxString section = path.BeforeLast('/');
      auto s = std::find_if(out.begin(), out.end(), [&](const KnownSection &k) { return k.name == section; });
      // Sections keep the order of their first declaration; a later key of a known section joins
      // that section's list.
      if (s == out.end()) s = out.insert(out.end(), KnownSection{section, {}});
      s->keys.push_back(path.AfterLast('/'));
    }
    for (KnownSection &k : out) {
      if (k.name != "noise") continue;
      // A default-made band table supplies the band keys, and only the part after the last "/" of
      // each is kept.
      const NoiseBandTable bands;
      for (int j = 0; j < NoiseBandTable::kBandCount; ++j) k.keys.push_back(bands.GetBandKey(j).AfterLast('/'));
    }
    return out;
  }();
  return known;
}

const KnownSection *FindSection(const wxString &name) {
  // Section names match without regard to case, as keys do in HasKey.
  for (const KnownSection &s : Known())
    if (s.name.IsSameAs(name, false)) return &s;
  return nullptr;
}

bool HasKey(const KnownSection &s, const wxString &key) {
  for (const wxString &k : s.keys)
    if (k.IsSameAs(key, false)) return true;
  return false;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of
// two neighbours each count one.
size_t EditDistance(const wxString &a, const wxString &b) {
  const size_t n = a.length(), m = b.length();
  // Row and column 0 hold the cost of building a prefix from nothing.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // This swap case makes "ab" against "ba" cost 1 instead of 2 substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

// A name longer than this is no typing error of a key (and would cost its square).
constexpr size_t kComparedLength = 64;
// Keys and sections of junk are shown cut.
constexpr size_t kShownLength = 120;
// Lines shown before the rest are only counted.
constexpr size_t kShownLines = 20;

wxString Shown(const wxString &text) { return ShownOnOneLine(text, kShownLength); }

// The key read under another section by exactly this name, as "[section] key".
wxString ElsewhereKey(const wxString &key, const KnownSection *except) {
  for (const KnownSection &s : Known()) {
    // Comparing by address skips only the section the key was found in.
    if (&s == except) continue;
    for (const wxString &k : s.keys)
      if (k.IsSameAs(key, false)) return "[" + s.name + "] " + k;
  }
  return wxString();
}

// The nearest key of any section, as "[section] key".
wxString NearestAnywhere(const wxString &key) {
  std::vector<wxString> names, shown;
  for (const KnownSection &s : Known()) {
    for (const wxString &k : s.keys) {
      names.push_back(k);
      shown.push_back("[" + s.name + "] " + k);
    }
  }
  const wxString nearest = NearestName(key, names);
  // The first key whose name equals the nearest one is shown, so with equal names in two sections
  // the earlier section wins.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == nearest && !nearest.empty()) return shown[i];
  return wxString();
}

wxString Hint(const wxString &nearest) { return nearest.empty() ? wxString() : " (nearest: " + nearest + ")"; }

struct Walker {
  wxConfigBase &cfg;
  wxString file;
  // Null means no species codes are known; [classifier] keys are then reported only when they
  // nearly spell a fixed key.
  const std::vector<wxString> *speciesCodes;
  SettingsCheckPart part;
  std::vector<wxString> lines;

  wxString Where() const { return "settings file " + file + ": "; }

  void Key(const KnownSection *section, const wxString &sectionName, const wxString &key) {
    if (!section) return;  // the section itself is named
    const bool classifier = section->name == "classifier";
    // kAllButClassifierKeys skips [classifier] keys, kClassifierKeys skips the keys of every other
    // section, and any other part checks both.
    if (part == SettingsCheckPart::kAllButClassifierKeys ? classifier
                                                         : part == SettingsCheckPart::kClassifierKeys && !classifier)
      return;
    if (HasKey(*section, key)) return;
    wxString nearest = NearestName(key, section->keys);
    if (section->name == "classifier") {
      // Without a loaded classifier a species key cannot be told from a typing error,
      // unless it nearly spells a fixed key.
      if (!speciesCodes) {
        if (!nearest.empty()) {
          lines.push_back(Where() + "key " + Shown(key) + " of section [" + Shown(sectionName) +
                          "] is not read by the program" + Hint(nearest) + "; it is ignored");
        }
        return;
      }
      // A species code must match exactly, case included, unlike the fixed keys.
      if (std::find(speciesCodes->begin(), speciesCodes->end(), key) != speciesCodes->end()) return;
      const wxString code = NearestName(key, *speciesCodes);
      lines.push_back(Where() + "key " + Shown(key) + " of section [" + Shown(sectionName) +
                      "] is neither a classifier setting nor a class code of the loaded classifier" +
                      Hint(code.empty() ? nearest : code) + "; it is ignored");
      return;
    }
    // With no near key in its own section, an exact match in another section is offered, as for a
    // key written under the wrong section.
    if (nearest.empty()) nearest = ElsewhereKey(key, section);
    lines.push_back(Where() + "key " + Shown(key) + " of section [" + Shown(sectionName) +
                    "] is not read by the program" + Hint(nearest) + "; it is ignored");
  }

  void Group(const wxString &path) {
    cfg.SetPath("/" + path);
    wxArrayString entries, groups;
    wxString name;
    long cookie = 0;
    // The one cookie serves both listings because each GetFirst call starts it again; both lists
    // are complete before any recursion moves the path.
    for (bool more = cfg.GetFirstEntry(name, cookie); more; more = cfg.GetNextEntry(name, cookie)) entries.Add(name);
    for (bool more = cfg.GetFirstGroup(name, cookie); more; more = cfg.GetNextGroup(name, cookie)) groups.Add(name);
    cfg.SetPath("/");
    // The keys of [classifier] alone: no section and no key outside one is named.
    const bool sectionsToo = part != SettingsCheckPart::kClassifierKeys;
    if (path.empty()) {
      // An empty array leaves root keys unreported when only classifier keys are checked.
      for (const wxString &key : sectionsToo ? entries : wxArrayString()) {
        lines.push_back(Where() + "key " + Shown(key) + " stands before any section and is not read" +
                        Hint(NearestAnywhere(key)) + "; it is ignored");
      }
    } else {
      const KnownSection *section = FindSection(path);
      // A section that only holds deeper sections ("[a/b]" makes "a") was not written.
      if (sectionsToo && !section && (!entries.empty() || groups.empty())) {
        std::vector<wxString> names;
        for (const KnownSection &s : Known()) names.push_back(s.name);
        const wxString nearest = NearestName(path, names);
        lines.push_back(Where() + "section [" + Shown(path) + "] is not read by the program" +
                        Hint(nearest.empty() ? wxString() : "[" + nearest + "]") + "; its keys are ignored");
      }
      for (const wxString &key : entries) Key(section, path, key);
    }
    // Nested paths such as "a/b" are built from the parent path and the group name.
    for (const wxString &group : groups) Group(path.empty() ? group : path + "/" + group);
  }
};

}  // namespace

bool IsReadSettingKey(const wxString &key) {
  // A leading "/" is optional, and a name without any "/" is never a read key.
  const wxString path = key.StartsWith("/") ? key.Mid(1) : key;
  const KnownSection *section = FindSection(path.BeforeLast('/'));
  return section && path.Contains("/") && HasKey(*section, path.AfterLast('/'));
}

wxString NearestName(const wxString &name, const std::vector<wxString> &candidates) {
  // Names over 64 characters get no suggestion at all.
  if (name.length() > kComparedLength) return wxString();
  const wxString lower = name.Lower();
  wxString best;
  // Only distances 0 to 2 can win, and a candidate must be at least twice the distance long:
  // "mincals" finds "mincalls" at 1, but a three-letter key admits only distance 1. The strict
  // comparison keeps the first of equally near candidates.
  size_t bestDistance = 3;
  for (const wxString &c : candidates) {
    const size_t d = EditDistance(lower, c.Lower());
    if (d < bestDistance && 2 * d <= c.length()) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<wxString> UnreadSettings(wxConfigBase &cfg, const wxString &fileName,
                                     const std::vector<wxString> *speciesCodes, SettingsCheckPart part) {
  const wxString before = cfg.GetPath();
  // The file name is escaped for control characters once, before it goes into every line.
  Walker walker{cfg, nv::EscapeControls(fileName), speciesCodes, part, {}};
  walker.Group(wxString());
  // An empty saved path is restored as "/".
  cfg.SetPath(before.empty() ? wxString("/") : before);
  return walker.lines;
}

void WarnUnreadSettings(wxConfigBase &cfg, const wxString &fileName, const std::vector<wxString> *speciesCodes,
                        SettingsCheckPart part) {
  const std::vector<wxString> lines = UnreadSettings(cfg, fileName, speciesCodes, part);
  wxString text;
  // 25 lines print the first 20 and a line counting the 5 more.
  for (size_t i = 0; i < lines.size() && i < kShownLines; ++i) text += "Warning: " + lines[i] + "\n";
  if (lines.size() > kShownLines) {
    text +=
        wxString::Format("Warning: %zu more settings the program does not read left out\n", lines.size() - kShownLines);
  }
  // All the lines go out in one UTF-8 write and are flushed at once.
  fputs(text.utf8_str(), stderr);
  fflush(stderr);
}
