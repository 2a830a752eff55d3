#pragma once
// Opens a classifier package (a ZIP archive), keeps its text members (banner, species
// map, species groups) and hands its model member to a new classifier, which becomes the
// process-wide one. Main thread only, once, before any worker exists; what it sets is
// read-only afterwards.
//
// Around a model load the settings file holds an empty "/classifier/classifier", so that
// a crash inside a damaged model does not repeat on every run; a load that fails cleanly
// writes the previous value back. The batch hands in that key; the loader never opens
// the settings file itself.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

class wxInputStream;

// The banner, species map and groups are a few kilobytes of text in any real package;
// a text member inflating past this fails the load.
constexpr size_t kPackageTextMemberCap = size_t(4) << 20;

struct SpeciesMapEntry {
  std::string code, name, altName;  // 8-bit texts as stored
};

struct SpeciesGroup {
  std::string name;
  std::vector<std::string> members;
};

// What the caller gives the loader. Without the key's functions nothing is written.
struct PackageLoadOptions {
  std::function<wxString()> readClassifierKey;                // "/classifier/classifier"
  std::function<void(const wxString &)> writeClassifierKey;  // written through to disk
  int globalMode = 0;  // the batch's: second-generation models are read for it
};

// True when the archive was read to its end without a failing model member; the caller
// must still find g_classifier non-null. A missing or unreadable file reads as an empty
// archive. A failed load leaves all three classifier pointers null.
bool LoadClassifierPackage(const wxString &path, const PackageLoadOptions &options = PackageLoadOptions());
// Same, from an archive already open (the file variant opens it and calls this).
bool LoadClassifierPackage(wxInputStream &archive, const PackageLoadOptions &options = PackageLoadOptions());

// Why the last load failed or made no classifier; empty after a load that made one.
const wxString &ClassifierPackageError();
const wxString &ClassifierPackagePath();
const wxString &ClassifierPackageBanner();
const std::vector<SpeciesMapEntry> &SpeciesMap();
const std::vector<SpeciesGroup> &SpeciesGroups();
// The first map row with exactly this code, or null.
const SpeciesMapEntry *FindSpecies(const std::string &code);

// Text-member parsers, also used by tests: rows end at "\n", fields at ",", "\r" is
// ignored, a last row without "\n" is not stored.
std::vector<SpeciesMapEntry> ParseSpeciesMap(const std::string &bytes);
std::vector<SpeciesGroup> ParseSpeciesGroups(const std::string &bytes);
