#pragma once
// Opens a classifier package (a ZIP archive) into a package record: its text members
// (banner, species map, species groups) and the classifier its model members make,
// which the record owns. The loader keeps nothing of its own, so a caller may load as
// many packages as it likes; start-up loads one and makes its classifier the
// process's. A loaded package is read-only.
//
// Around a model load the settings file holds an empty "/classifier/classifier", so that
// a crash inside a damaged model does not repeat on every run; a load that fails, for
// whatever reason (memory included), puts the file back as it was. The batch hands in
// that key; the loader never opens the settings file itself.
//
// Each member is read once (a directory that lists one twice is refused), a model
// member only as far as its counts reach: its head is judged before the rest is
// inflated, and bytes past its content refuse it. A load inflates at most each text
// member's cap and one model member's cap in all.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "autoid/ClassifierBase.h"
#include "autoid/SpeciesMap.h"

class wxInputStream;

// The banner, species map and groups are a few kilobytes of text in any real package;
// a text member inflating past this fails the load.
constexpr size_t kPackageTextMemberCap = size_t(4) << 20;

// What the caller gives the loader. Without the key's functions nothing is written.
struct PackageLoadOptions {
  std::function<wxString()> readClassifierKey;               // "/classifier/classifier"
  std::function<void(const wxString &)> writeClassifierKey;  // written through to disk
  // After a failed load: the key back to the value it had, and the file on disk as it
  // was before the first write. Without it the value is written back with the one above.
  std::function<void(const wxString &)> restoreSettingsFile;
  int globalMode = 0;  // the batch's: second-generation models are read for it
};

// What one package gave. path is the file's when it was loaded from one.
struct ClassifierPackage {
  wxString path, banner;
  std::vector<SpeciesMapEntry> speciesMap;
  std::vector<SpeciesGroup> speciesGroups;
  std::unique_ptr<ClassifierBase> classifier;  // null unless the load succeeded

  // The classifier with the typed pointer of its generation; all null without one.
  ClassifierInUse InUse() const;
  // The first map row with exactly this code, or null.
  const SpeciesMapEntry *FindSpecies(const std::string &code) const;
};

// The reason a load gives when memory could not be had for a member, followed by the
// member's name.
constexpr const char *kPackageOutOfMemory = "Ran out of memory";

// True exactly when the package made a usable classifier, which *package then holds;
// otherwise false with the reason in *reason (when given) and *package without a
// classifier. *reason is emptied by a load that succeeds. The text members are those
// read before the load ended, whatever its outcome. A path that is not a regular file
// (a FIFO, a device, a folder) is refused before it is opened.
bool LoadClassifierPackage(const wxString &path, const PackageLoadOptions &options, ClassifierPackage *package,
                           wxString *reason);
// Same, from an archive already open (the file variant opens it and calls this); the
// package's path is left as it is.
bool LoadClassifierPackage(wxInputStream &archive, const PackageLoadOptions &options, ClassifierPackage *package,
                           wxString *reason);

// Text-member parsers, also used by tests: rows end at "\n", fields at ",", "\r" is
// ignored, a last row without "\n" is not stored.
std::vector<SpeciesMapEntry> ParseSpeciesMap(const std::string &bytes);
std::vector<SpeciesGroup> ParseSpeciesGroups(const std::string &bytes);
