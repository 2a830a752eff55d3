// nv-make-classifier-seeds: writes the seed inputs of the classifier fuzz targets from the
// tiny model writer, into FOLDER/qcl_model, FOLDER/classifier_package and
// FOLDER/extractor_crossings (FOLDER is fuzz/corpus of the source tree).
//   nv-make-classifier-seeds FOLDER

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/QclFixtures.h"
#include "fixtures/ZipBytes.h"
#include "fuzz/ClassifierPasses.h"

using fixtures::AsBytes;
using fixtures::Bytes;
using fixtures::TinyQcl;
using fixtures::ZipMembers;

namespace {

bool Write(const std::string &folder, const std::string &target, const std::string &name, const Bytes &bytes) {
  // The seed goes to FOLDER/target/name; a failure is reported on stderr, and false is returned.
  const std::string path = folder + "/" + target + "/" + name;
  if (fixtures::WriteBytes(path, bytes)) return true;
  fprintf(stderr, "nv-make-classifier-seeds: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: nv-make-classifier-seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<std::pair<std::string, Bytes>> models, packages, crossings;
  // Tiny models at versions 5 to 10, then the variant with the second argument set, at versions 7
  // and 10.
  for (int v = 5; v <= 10; ++v) models.push_back({"tiny-v" + std::to_string(v), TinyQcl(v)});
  models.push_back({"three-v7", TinyQcl(7, true)});
  models.push_back({"three-v10", TinyQcl(10, true)});

  // The map mixes CRLF and LF line endings, has a line with an extra field and ends with a blank
  // line.
  const Bytes map = AsBytes("AAAA,First bat,Alt one\r\nBBBB,Second bat\nCCCC,Third,Alt,extra\n\n");
  const Bytes groups = AsBytes("Group,AAAA,BBBB\nOther,CCCC\n");
  packages.push_back({"tiny-v10", ZipMembers({{"banner.html", AsBytes("<p>tiny</p>")},
                                              {"speciesmap.txt", map},
                                              {"speciesgroups.txt", groups},
                                              {"m.qcl", TinyQcl(10)}})});
  // A member name in mixed case, the model in a sub-folder, and an empty member.
  packages.push_back(
      {"three-v7-folder", ZipMembers({{"SpeciesMap.txt", map}, {"sub/m.qcl", TinyQcl(7, true)}, {"readme", {}}})});
  packages.push_back({"two-models", ZipMembers({{"a.qcl", TinyQcl(5)}, {"b.qcl", TinyQcl(9)}})});
  packages.push_back({"second-generation", ZipMembers({{"speciesmap.txt", map}, {"calls.dat", AsBytes("calls")}})});
  packages.push_back({"mixed", ZipMembers({{"m.qcl", TinyQcl(8)}, {"pass.dat", AsBytes("pass")}})});
  packages.push_back({"empty", ZipMembers({})});
  // A directory that lists one member's data more than once: by its name again, and
  // under another name.
  packages.push_back(
      {"map-listed-twice", fixtures::ZipWithListings({{"speciesmap.txt", map}, {"m.qcl", TinyQcl(9)}},
                                                     {{"speciesmap.txt", 0}, {"speciesmap.txt", 0}, {"m.qcl", 1}})});
  // Entries are pairs of listed name and member index, so member 0's data is listed under two
  // names.
  packages.push_back({"two-names-one-member",
                      fixtures::ZipWithListings({{"speciesmap.txt", map}, {"m.qcl", TinyQcl(9)}},
                                                {{"speciesmap.txt", 0}, {"speciesgroups.txt", 0}, {"m.qcl", 1}})});
  // Model heads that already say too much, and a good model, each followed by zeros.
  auto padded = [](Bytes head) {
    // Adds 64 KiB of zero bytes after the head.
    head.resize(head.size() + (64 << 10), 0);
    return head;
  };
  // The length is given because the bytes hold zeros, and a std::string built from a bare char
  // pointer would stop at the first one.
  const Bytes v99 = AsBytes(std::string("QBcl\x63\0\0\0\0\0\0\0\0\0\0\0\0\2\0\0\0\2\0\0\0\x0f", 26));
  const Bytes million = AsBytes(std::string("QBcl\x09\0\0\0\0\0\0\0\0\0\0\x0f\x42\x40\0\0\0\2\0\0\0\x0f", 26));
  packages.push_back({"head-v99-padded", ZipMembers({{"speciesmap.txt", map}, {"m.qcl", padded(v99)}})});
  packages.push_back(
      {"head-million-classes-padded", ZipMembers({{"speciesmap.txt", map}, {"m.qcl", padded(million)}})});
  packages.push_back({"model-padded", ZipMembers({{"speciesmap.txt", map}, {"m.qcl", padded(TinyQcl(9))}})});

  struct Tone {
    const char *name;
    int version;
    bool three;
    double hz;
    int ratio;
  };
  // ratio 0 is passed to EncodeCrossings as it is, while ToneCrossings gets 8 in its place, as the
  // expression below shows.
  const Tone tones[] = {{"40k-r8-v10", 10, false, 40000, 8}, {"25k-r4-v7", 7, false, 25000, 4},
                        {"60k-r16-v9", 9, true, 60000, 16},  {"40k-r3-v5", 5, false, 40000, 3},
                        {"25k-r1-v8", 8, false, 25000, 1},   {"40k-r0-v6", 6, false, 40000, 0}};
  for (const Tone &t : tones)
    crossings.push_back(
        {t.name, classifier_fuzz::EncodeCrossings(t.version, t.three, t.ratio,
                                                  fixtures::ToneCrossings(t.hz, 3, 5, t.ratio > 0 ? t.ratio : 8))});
  // Times as doubles, out of order and far apart.
  Bytes raw = {5, 0, 16, 0, 0, 0};
  for (double t : {0.0, 100.0, 100.0, -50.0, 1e9, 1e9 + 100, 1e9 + 200, 3.5, 1e15, 7.25}) {
    uint8_t b[8];
    std::memcpy(b, &t, 8);
    raw.insert(raw.end(), b, b + 8);
  }
  crossings.push_back({"doubles-r16-v10", raw});

  bool ok = true;
  // Write is called before && ok, so every seed is still attempted after one fails; the reverse
  // order would skip the rest.
  for (const auto &s : models) ok = Write(folder, "qcl_model", s.first, s.second) && ok;
  for (const auto &s : packages) ok = Write(folder, "classifier_package", s.first, s.second) && ok;
  for (const auto &s : crossings) ok = Write(folder, "extractor_crossings", s.first, s.second) && ok;
  // Returns 1 if any seed failed to write; a usage error returned 2 earlier.
  return ok ? 0 : 1;
}
