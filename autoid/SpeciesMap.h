#pragma once
// The species map and groups of a classifier package, as the package's text members
// give them. The package loader owns them; a classifier is lent the map only while its
// model members are read, to name its classes by their codes.

#include <string>
#include <vector>

struct SpeciesMapEntry {
  std::string code, name, altName;  // 8-bit texts as stored
};

struct SpeciesGroup {
  std::string name;
  std::vector<std::string> members;
};

// The first row of map with exactly this code, or null.
inline const SpeciesMapEntry *FindSpecies(const std::vector<SpeciesMapEntry> &map, const std::string &code) {
  for (const SpeciesMapEntry &e : map)
    if (e.code == code) return &e;
  return nullptr;
}
