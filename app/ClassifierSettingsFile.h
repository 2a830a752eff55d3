#pragma once
// The classifier's keys of the settings file, handed to autoid by start-up: the per-class
// and roc keys that LoadSettings reads, and the "/classifier/classifier" key the package
// loader empties around a model load. The file must outlive what is made from it.
//
// Class codes are compared exactly and case-sensitively, while the framework's reading
// of the file folds the case of every key (and takes "AAAA" and "aaaa" for one key). So
// the per-class keys are read from the "[classifier]" section as the file spells them;
// the other keys ("roc", "classifier") keep the framework's rules.

#include <cstddef>
#include <vector>

#include <wx/string.h>

#include "autoid/ClassifierBase.h"
#include "autoid/ClassifierPackage.h"

class wxConfigBase;

// The keys of the settings text's "[classifier]" section as written: name (escapes
// undone, trailing blanks cut, as the framework reads a name), value (the last of a
// name given twice, environment references expanded) and 1-based line.
struct ClassifierSection {
  struct Key {
    wxString name, value;
    size_t line = 0;
  };
  std::vector<Key> keys;  // in file order, a name given twice once, at its last line

  std::vector<Key> written;  // every key line of the section, a name given twice twice

  // The key of exactly this name, or null.
  const Key *Find(const wxString &name) const;
  // The name a line of the section gave, or null when it held none.
  const wxString *NameAt(size_t line) const;
};

// From the text of a settings file, or from the file (empty when it cannot be read).
ClassifierSection ParseClassifierSection(const wxString &text);
ClassifierSection ReadClassifierSection(const wxString &path);

// The fixed keys of the section; every other key names a class.
bool IsFixedClassifierKey(const wxString &name);

// The keys read as integers, as every other integer key of the file is read: a class's
// key ("/classifier/" and its code) from section, exactly; the others from cfg.
ClassifierSettingReader ClassifierSettingsOf(wxConfigBase &cfg, const ClassifierSection &section);

// The key of the file, and the batch's global mode (0 bats, else audible). With the
// file's path a failed load puts the file back byte for byte as it was before the key
// was emptied; without it the key's value alone is written back.
PackageLoadOptions PackageLoadOptionsOf(wxConfigBase &cfg, int globalMode, const wxString &settingsPath = wxString());
