/*
 * Tests the classifier package loader. Archives are built in memory by the fixtures and fed
 * through LoadBytes, or read from disk through LoadFile. Each test then checks the resulting
 * ClassifierPackage: which classifier generation it holds through InUse, the class names taken
 * from its own species map, and the exact reason text when a load fails. Many cases load into a
 * package that already holds a classifier, to show that a failed load leaves none behind. The
 * later tests pin the text-member cap, duplicate directory listings, bytes after a model's content
 * and refusals made from a model's first bytes. One test also writes real archives with python3 or
 * zip in a temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <wx/file.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include "app/ClassifierSettingsFile.h"
#include "autoid/Classifier.h"
#include "autoid/Classifier4.h"
#include "autoid/ClassifierPackage.h"
#include "autoid/ExtractorBase.h"
#include "fixtures/Classifier4Package.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/ZipBytes.h"

using fixtures::AsBytes;
using fixtures::Bytes;

namespace classifier_package_test {

// Wraps the bytes in a memory stream so every in-memory archive takes the stream overload of
// LoadClassifierPackage. The options default to a default-constructed PackageLoadOptions; only the
// global-mode and settings-key tests pass their own.
bool LoadBytes(const Bytes &zip, ClassifierPackage *package, wxString *reason,
               const PackageLoadOptions &options = PackageLoadOptions()) {
  wxMemoryInputStream in(zip.data(), zip.size());
  return LoadClassifierPackage(in, options, package, reason);
}

// Takes the path overload with default options. It is used where a test needs the open failure
// itself, or archives written to disk by other tools.
bool LoadFile(const wxString &path, ClassifierPackage *package, wxString *reason) {
  return LoadClassifierPackage(path, PackageLoadOptions(), package, reason);
}

// The shared species-map member, with CRLF line ends. Its codes AAAA and BBBB line up with the two
// classes of the tiny fixtures, so class 0 reads "Species A" and class 1 has the alt name "Beta".
const std::pair<std::string, Bytes> kMap{"speciesmap.txt", AsBytes("AAAA,Species A,Alpha\r\nBBBB,Species B,Beta\r\n")};

TEST(SpeciesMap, ByteRules) {
  // Traced row by row: "A,Name,Alt" fills all three fields; "B" gives a code with an empty name
  // and alt name; in "C,n,a,x" the fourth field is dropped; the empty line still yields an
  // all-empty row. "D,last" has no newline after it and yields no row, so the count is 4.
  const auto rows = ParseSpeciesMap("A,Name,Alt\r\nB\nC,n,a,x\n\nD,last");
  ASSERT_EQ(rows.size(), 4u);
  const char *want[4][3] = {{"A", "Name", "Alt"}, {"B", "", ""}, {"C", "n", "a"}, {"", "", ""}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].code, want[i][0]);
    EXPECT_EQ(rows[i].name, want[i][1]);
    EXPECT_EQ(rows[i].altName, want[i][2]);
  }
  std::string many;
  for (int i = 0; i < 300; ++i) many += "X" + std::to_string(i) + "\n";
  // Three hundred one-field lines give only 255 rows, so the parser stops at 255.
  EXPECT_EQ(ParseSpeciesMap(many).size(), 255u);
  // The first field of a group line is the group's name and the rest are its members; "None" alone
  // gives a group with no members.
  const auto groups = ParseSpeciesGroups("All,AAAA,BBBB\r\nNone\n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"AAAA", "BBBB"}));
  EXPECT_TRUE(groups[1].members.empty());
}

TEST(ClassifierPackage, MembersAreRecognisedByExactName) {
  const Bytes qcl = fixtures::TinyQcl(7);
  ClassifierPackage package;
  wxString reason = "?";
  // Only the exact lowercase root name is taken as the map: "SpeciesMap.txt" and
  // "sub/speciesmap.txt" are ignored, which is why ZZZZ is not found later. The model is still
  // found under "sub/m.qcl". The reason starts as "?" so the check below proves that a good load
  // clears it.
  ASSERT_TRUE(LoadBytes(fixtures::ZipMembers({{"banner.html", AsBytes("<b>hi</b>")},
                                              kMap,
                                              {"speciesgroups.txt", AsBytes("All,AAAA,BBBB\r\n")},
                                              {"SpeciesMap.txt", AsBytes("ZZZZ,no,no\n")},
                                              {"sub/speciesmap.txt", AsBytes("ZZZZ,no,no\n")},
                                              {"sub/m.qcl", qcl}}),
                        &package, &reason));
  EXPECT_EQ(reason, "");
  // For a .qcl model, InUse points firstGen and base at the same object and leaves secondGen null.
  const ClassifierInUse c = package.InUse();
  ASSERT_NE(c.base, nullptr);
  EXPECT_EQ(static_cast<ClassifierBase *>(c.firstGen), c.base);
  EXPECT_EQ(c.secondGen, nullptr);
  EXPECT_EQ(package.banner, "<b>hi</b>");
  ASSERT_EQ(package.speciesMap.size(), 2u);
  EXPECT_EQ(c.base->GetClassName(0), "Species A");
  EXPECT_EQ(c.base->GetClassAltName(1), "Beta");
  EXPECT_EQ(package.speciesGroups.size(), 1u);
  ASSERT_NE(package.FindSpecies("BBBB"), nullptr);
  EXPECT_EQ(package.FindSpecies("BBBB")->name, "Species B");
  EXPECT_EQ(package.FindSpecies("ZZZZ"), nullptr);
}

// Names come from the package's own map: a package without one, loaded after one with
// a map, leaves its classes unnamed, and the first keeps its names.
TEST(ClassifierPackage, EachPackageNamesItsClassesFromItsOwnMap) {
  for (bool secondGen : {false, true}) {
    SCOPED_TRACE(secondGen ? "second generation" : "first generation");
    fixtures::Members named, unnamed;
    if (secondGen) {
      named = fixtures::Classifier4Members(3);
      ASSERT_EQ(named.front().first, "speciesmap.txt");
      // The second-generation member list is copied without its front member, which the assert
      // above confirms is the species map.
      unnamed.assign(named.begin() + 1, named.end());
    } else {
      named = {kMap, {"m.qcl", fixtures::TinyQcl(7)}};
      unnamed = {{"m.qcl", fixtures::TinyQcl(7)}};
    }
    ClassifierPackage first, second;
    wxString reason;
    ASSERT_TRUE(LoadBytes(fixtures::ZipMembers(named), &first, &reason)) << reason;
    ASSERT_TRUE(LoadBytes(fixtures::ZipMembers(unnamed), &second, &reason)) << reason;
    EXPECT_TRUE(second.speciesMap.empty());
    EXPECT_EQ(second.classifier->GetClassName(0), "");
    EXPECT_EQ(first.classifier->GetClassName(0), "Species A");
  }
}

// A path that cannot be opened still records the path and gives the fixed text "Unable to open the
// file". An empty archive and plain text also fail without leaving a classifier.
TEST(ClassifierPackage, NoModelFailsWithoutClassifier) {
  ClassifierPackage package;
  wxString reason;
  const wxString missing("/nonexistent/classifiers-none.zip");
  EXPECT_FALSE(LoadFile(missing, &package, &reason));
  EXPECT_EQ(package.classifier, nullptr);
  EXPECT_EQ(package.path, missing);
  EXPECT_EQ(reason, "Unable to open the file");
  EXPECT_FALSE(LoadBytes(fixtures::ZipMembers({}), &package, &reason));
  EXPECT_EQ(package.classifier, nullptr);
  EXPECT_FALSE(LoadBytes(AsBytes("not an archive at all"), &package, &reason));
  EXPECT_EQ(package.classifier, nullptr);
}

TEST(ClassifierPackage, FailedLoadsLeaveNoClassifier) {
  Bytes badMagic = fixtures::TinyQcl(7);
  badMagic[0] = 'X';
  const Bytes qcl = fixtures::TinyQcl(7);
  // Each archive fails: a model whose magic is broken, a .qcl followed by calls.dat, calls.dat
  // followed by a .qcl, and a model cut to its first 100 bytes.
  const std::vector<std::vector<std::pair<std::string, Bytes>>> packages = {
      {kMap, {"m.qcl", badMagic}},
      {{"m.qcl", qcl}, {"calls.dat", AsBytes("x")}},
      {{"calls.dat", AsBytes("x")}, {"m.qcl", qcl}},
      {{"m.qcl", Bytes(qcl.begin(), qcl.begin() + 100)}},
  };
  for (size_t i = 0; i < packages.size(); ++i) {
    // Into a package that holds a classifier already: the failed load takes it away.
    ClassifierPackage package;
    wxString reason;
    // A good package is loaded first so that each failure below has a classifier to take away.
    ASSERT_TRUE(LoadBytes(fixtures::ZipMembers({kMap, {"m.qcl", qcl}}), &package, &reason)) << reason;
    EXPECT_FALSE(LoadBytes(fixtures::ZipMembers(packages[i]), &package, &reason)) << i;
    const ClassifierInUse c = package.InUse();
    EXPECT_EQ(c.base, nullptr);
    EXPECT_EQ(c.firstGen, nullptr);
    EXPECT_EQ(c.secondGen, nullptr);
    EXPECT_FALSE(reason.empty());
  }
}

TEST(ClassifierPackage, CorruptArchivesFailCleanly) {
  const Bytes zip = fixtures::ZipMembers({kMap, {"m.qcl", fixtures::TinyQcl(9)}});
  ClassifierPackage package;
  wxString reason;
  // The archive is cut at its half, at 40 bytes and 30 bytes short of its end. Success is not
  // required; the test only asks that success and a non-null classifier agree, and that any
  // classifier left behind is IsOk.
  for (size_t cut : {zip.size() / 2, size_t(40), zip.size() - 30}) {
    const bool ok = LoadBytes(Bytes(zip.begin(), zip.begin() + cut), &package, &reason);
    EXPECT_EQ(ok, package.classifier != nullptr) << cut;
    EXPECT_TRUE(package.classifier == nullptr || package.classifier->IsOk());
  }
  // A flipped byte inside the stored model fails its CRC.
  Bytes flipped = zip;
  // The byte flipped at the middle of the archive may not stop the load, so the classifier must be
  // null only when the load fails.
  flipped[zip.size() / 2] ^= 0x55;
  if (!LoadBytes(flipped, &package, &reason)) {
    EXPECT_EQ(package.classifier, nullptr);
  }
}

// A file that holds no classifier says why: not an archive, an archive cut short, or
// an archive without a model.
TEST(ClassifierPackage, PackageWithoutClassifierSaysWhy) {
  // The 3000-byte banner comes first, so cutting 80 bytes from the end of the archive lands in the
  // map member, the case named "cut in its second member".
  const Bytes zip = fixtures::ZipMembers({{"banner.html", AsBytes(std::string(3000, 'b'))}, kMap});
  const struct {
    const char *what;
    Bytes bytes;
    const char *error;
  } cases[] = {
      {"text", AsBytes("field notes, not a package\n"), "The package is not a ZIP archive"},
      {"empty file", Bytes(), "The package is not a ZIP archive"},
      {"cut in its second member", Bytes(zip.begin(), zip.begin() + zip.size() - 80),
       "The package is truncated or damaged"},
      {"whole", zip, "The package holds no classifier"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ClassifierPackage package;
    wxString reason;
    EXPECT_FALSE(LoadBytes(k.bytes, &package, &reason));
    EXPECT_EQ(package.classifier, nullptr);
    EXPECT_EQ(reason, k.error);
  }
}

TEST(ClassifierPackage, SettingsKeyKeptAroundLoads) {
  // CreateTempFileName makes a file. It is removed and a directory is made under the same name.
  const wxString dir = wxFileName::CreateTempFileName("nvpkg");
  wxRemoveFile(dir);
  wxMkdir(dir);
  const wxString ini = dir + "/t.ini";
  {
    wxFile f(ini, wxFile::write);
    f.Write("[classifier]\nclassifier=classifiers-tiny_v7\nroc=2\n");
  }
  wxFileConfig cfg("t", "t", ini, "", wxCONFIG_USE_LOCAL_FILE);
  Bytes bad = fixtures::TinyQcl(7);
  // Byte 4 holds the model's version, as the version errors in the classifier tests show; 11 makes
  // the load fail after the options have been read from cfg.
  bad[4] = 11;
  ClassifierPackage package;
  wxString reason;
  EXPECT_FALSE(LoadBytes(fixtures::ZipMembers({{"m.qcl", bad}}), &package, &reason, PackageLoadOptionsOf(cfg, 0)));
  // A fresh wxFileConfig rereads the file from disk, so the checks see what the failed load left
  // in the file and not state cached in cfg.
  wxFileConfig after("t", "t", ini, "", wxCONFIG_USE_LOCAL_FILE);
  EXPECT_EQ(after.Read("/classifier/classifier", "?"), "classifiers-tiny_v7");
  EXPECT_EQ(after.Read("/classifier/roc", "?"), "2");
  wxRemoveFile(ini);
  wxRmdir(dir);
}

TEST(ClassifierPackage, OtherWritersLoadAlike) {
  const wxString dir = wxFileName::CreateTempFileName("nvzip");
  wxRemoveFile(dir);
  wxMkdir(dir);
  const std::string d(dir.utf8_str());
  ASSERT_TRUE(fixtures::WriteBytes(d + "/speciesmap.txt", kMap.second));
  ASSERT_TRUE(fixtures::WriteBytes(d + "/model.qcl", fixtures::TinyQcl(10)));
  // Python's zipfile writes a deflated archive to standard output. Piping it through cat makes
  // that output a pipe rather than a seekable file.
  const std::string py =
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED)\n"
      "for n in ('speciesmap.txt','model.qcl'): z.write(sys.argv[1]+'/'+n,n)\n"
      "z.close()\n";
  ASSERT_TRUE(fixtures::WriteBytes(d + "/w.py", AsBytes(py)));
  std::vector<std::string> made;
  if (std::system(("cd " + d + " && python3 w.py . | cat > py.zip").c_str()) == 0) made.push_back("py.zip");
  // -j stores the bare member names and -X leaves out extra file attributes. The second command
  // adds -0, which stores the members uncompressed.
  if (std::system(("cd " + d + " && zip -q -j -X z.zip speciesmap.txt model.qcl 2>/dev/null").c_str()) == 0)
    made.push_back("z.zip");
  if (std::system(("cd " + d + " && zip -q -0 -j -X z0.zip speciesmap.txt model.qcl 2>/dev/null").c_str()) == 0)
    made.push_back("z0.zip");
  // Each writer is optional; the test fails only when neither tool could produce an archive.
  ASSERT_FALSE(made.empty()) << "neither python3 nor zip could write an archive";
  for (const std::string &name : made) {
    ClassifierPackage package;
    wxString reason;
    EXPECT_TRUE(LoadFile(wxString::FromUTF8(d + "/" + name), &package, &reason)) << name;
    ASSERT_NE(package.classifier, nullptr) << name << " " << reason;
    EXPECT_EQ(package.classifier->GetVersion(), 10);
    EXPECT_EQ(package.classifier->GetClassName(0), "Species A");
  }
  wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

TEST(ExtractorFormat, AlternatesAndJson) {
  ClassifierPackage package;
  wxString reason;
  // The extra argument gives the tiny model a third class, so codes AAAA, BBBB and CCCC exist for
  // classes 0 to 2.
  ASSERT_TRUE(LoadBytes(fixtures::ZipMembers({{"m.qcl", fixtures::TinyQcl(10, true)}}), &package, &reason));
  ASSERT_NE(package.classifier, nullptr);
  ExtractorBase x(package.classifier.get());
  const struct {
    int id, a1, a2;
    const char *want;
  } cases[] = {{0, 1, -1, "BBBB"}, {0, 1, 2, "BBBB,CCCC"}, {0, -1, 2, "CCCC"}, {-1, 1, 2, ""}};
  for (const auto &k : cases) {
    x.result.id = k.id;
    x.result.alternate1 = k.a1;
    x.result.alternate2 = k.a2;
    EXPECT_EQ(x.GetAlternates(), k.want);
  }
  x.result = IdResult();
  // A default IdResult formats to an empty string, while id -1 with four analysed pulses still
  // formats, as the last check shows.
  EXPECT_EQ(x.FormatIdJson(), "");
  x.result.id = 0;
  x.result.alternate1 = 1;
  x.result.alternate2 = -1;
  x.result.score = 0.5f;
  x.result.matching = 3;
  x.result.analysed = 4;
  // Traced: match ratio is 3 matching of 4 analysed, 0.750; alternates list only BBBB because
  // alternate2 is -1; every feature field is zero because no pulse was measured.
  EXPECT_EQ(x.FormatIdJson(),
            "{\"id\":\"AAAA\",\"score\":0.500000,\"pulses\":4,\"matching\":3,\"match ratio\":0.750,"
            "\"alternates\":[\"BBBB\"],\"Fc\":0.000,\"Sc\":0.00,\"Dur\":0.000,\"Fmax\":0.000,\"Fmin\":0.000,"
            "\"Fmean\":0.000,\"TBC\":0.000,\"Fk\":0.000,\"Tk\":0.000,\"S1\":0.00,\"Tc\":0.000,\"Qual\":0.00}");
  x.result.id = -1;
  // With id -1 the code reads "NoID" and score and matching print as zero, although the result
  // still holds 0.5 and 3.
  EXPECT_TRUE(x.FormatIdJson().StartsWith("{\"id\":\"NoID\",\"score\":0.000000,\"pulses\":4,\"matching\":0,"));
}

TEST(ClassifierPackage, SecondGenerationMembersMakeOneClassifier) {
  fixtures::Members members = fixtures::Classifier4Members(3);
  // The matrix has two classes with cells {3, 0, 0, 3}, which GetMatrixTotal(1) reads back as 3.
  members.push_back({"matrix.dat", fixtures::MatrixDat(2, {3, 0, 0, 3})});
  // The species map may also come last: the names are taken once every member is in.
  fixtures::Members mapLast(members.begin() + 1, members.end());
  mapLast.push_back(members.front());
  ASSERT_EQ(mapLast.back().first, "speciesmap.txt");
  ClassifierPackage package;
  wxString reason;
  ASSERT_TRUE(LoadBytes(fixtures::ZipMembers(mapLast), &package, &reason)) << reason;
  EXPECT_EQ(package.classifier->GetClassName(1), "Species B");
  // Loading the map-first list into the same package replaces the classifier from the map-last
  // load.
  ASSERT_TRUE(LoadBytes(fixtures::ZipMembers(members), &package, &reason)) << reason;
  const ClassifierInUse c = package.InUse();
  ASSERT_NE(c.base, nullptr);
  EXPECT_EQ(static_cast<ClassifierBase *>(c.secondGen), c.base);
  EXPECT_EQ(c.firstGen, nullptr);
  EXPECT_TRUE(reason.empty());
  EXPECT_TRUE(c.base->IsOk());
  ASSERT_EQ(c.base->GetClassCount(), 2);
  EXPECT_EQ(c.base->GetClassCode(1), "BB");
  EXPECT_EQ(c.base->GetClassName(0), "Species A");
  EXPECT_EQ(c.base->GetSlotCount(0), 2);
  EXPECT_EQ(c.base->LoadSettings(), 0);
  // A second-generation classifier reports version 13 and LoadSettings returns 0.
  EXPECT_EQ(c.base->GetVersion(), 13);
  EXPECT_EQ(c.base->GetMatrixTotal(1), 3);
}

// The models of a second-generation package are read for the batch's global mode: one
// trained on audible recordings loads into an audible batch, and either kind is refused
// by a batch of the other.
TEST(ClassifierPackage, SecondGenerationModelsFollowTheGlobalMode) {
  const struct {
    int modelMode, batchMode;
    const char *error;  // "" loads
  } cases[] = {
      {1, 1, ""},
      {1, 0, "Member clustercall.nvc: bad call clusters"},
      {0, 1, "Member clustercall.nvc: bad call clusters"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << "model " << k.modelMode << ", batch " << k.batchMode);
    fixtures::Members members = fixtures::Classifier4Members(3);
    for (auto &m : members)
      if (m.first == "clustercall.nvc" || m.first == "clusterpass.nvc")
        m.second = fixtures::TinyClusterState(3, k.modelMode);
    PackageLoadOptions options;
    options.globalMode = k.batchMode;
    const bool loads = *k.error == '\0';
    ClassifierPackage package;
    wxString reason;
    EXPECT_EQ(LoadBytes(fixtures::ZipMembers(members), &package, &reason, options), loads);
    EXPECT_EQ(reason, k.error);
    const ClassifierInUse c = package.InUse();
    if (!loads) {
      EXPECT_EQ(c.base, nullptr);
      continue;
    }
    ASSERT_NE(c.secondGen, nullptr);
    EXPECT_TRUE(c.secondGen->IsOk());
    // After a load, both models report global mode 1, the only mode that loads.
    EXPECT_EQ(c.secondGen->CallSettings().globalMode, 1);
    EXPECT_EQ(c.secondGen->PassSettings().globalMode, 1);
    EXPECT_EQ(c.secondGen->GetClassCount(), 2);
    EXPECT_EQ(c.base->LoadSettings(), 0);
    EXPECT_EQ(c.base->GetVersion(), 13);
  }
}

TEST(ClassifierPackage, MixedOrIncompleteSecondGenerationPackagesFail) {
  const fixtures::Members full = fixtures::Classifier4Members(2);
  const std::pair<std::string, Bytes> qcl{"m.qcl", fixtures::TinyQcl(7)};
  // Four variants of the full set: a .qcl added after it or before it, the last member dropped
  // (the pass model, as the case name says), and member 1, calls.dat, with its first byte broken.
  fixtures::Members qclLast = full, qclFirst = full, noPass = full, damaged = full;
  qclLast.push_back(qcl);
  qclFirst.insert(qclFirst.begin(), qcl);
  noPass.pop_back();
  damaged[1].second[0] = 'X';
  const struct {
    const char *what;
    fixtures::Members members;
    const char *error;
  } cases[] = {
      {"a first-generation model after the members", qclLast,
       "Member m.qcl: a package cannot mix classifier generations"},
      {"a first-generation model before them", qclFirst,
       "Member calls.dat: a package cannot mix classifier generations"},
      {"no pass model", noPass, "The classifier in the package is incomplete"},
      {"a damaged calls.dat", damaged, "Member calls.dat: bad calls.dat magic"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ClassifierPackage package;
    wxString reason;
    EXPECT_FALSE(LoadBytes(fixtures::ZipMembers(k.members), &package, &reason));
    const ClassifierInUse c = package.InUse();
    EXPECT_EQ(c.base, nullptr);
    EXPECT_EQ(c.firstGen, nullptr);
    EXPECT_EQ(c.secondGen, nullptr);
    EXPECT_EQ(reason, k.error);
  }
}

// A packed bomb in a text member (a few kilobytes inflating to gigabytes) is stopped at
// the text cap and fails the load by the member's name; text just under the cap loads.
TEST(ClassifierPackage, TextMemberPastItsCapFailsTheLoadByName) {
  // The cap is 4 MiB, 4194304 bytes. One byte over fails with that number in the reason, and
  // exactly the cap loads.
  const size_t cap = size_t(4) << 20;
  for (const char *member : {"banner.html", "speciesmap.txt", "speciesgroups.txt"}) {
    const Bytes over(cap + 1, 'a');
    ClassifierPackage package;
    wxString reason;
    EXPECT_FALSE(LoadBytes(fixtures::ZipMembers({{member, over}, {"m.qcl", fixtures::TinyQcl(7)}}), &package, &reason))
        << member;
    EXPECT_EQ(package.classifier, nullptr) << member;
    EXPECT_EQ(reason, wxString::Format("Member %s is larger than %zu bytes", member, cap));
    EXPECT_TRUE(LoadBytes(fixtures::ZipMembers({{member, Bytes(cap, 'a')}, {"m.qcl", fixtures::TinyQcl(7)}}), &package,
                          &reason))
        << member;
    EXPECT_NE(package.classifier, nullptr) << member;
  }
}

// A model member is judged by its first bytes before the rest is inflated: one that
// does not begin with its magic is refused in its classifier's words even when the
// rest of it is damaged (had the rest been read, the damage would have been the error).
// One whose magic is sound is read on only as far as its counts reach: the noise after
// it is refused for what it says, long before the damaged part.
TEST(ClassifierPackage, ModelMemberWithoutItsMagicIsRefusedFromItsFirstBytes) {
  // Sound heads: the magic, and for the second generation counts the member can hold.
  const Bytes nvcHead = fixtures::TinyClusterState(3);
  // The noise refusals record what the loader makes of the pseudo-random bytes that follow a sound
  // head.
  const struct {
    const char *member;
    Bytes head;
    const char *refusal;
    const char *noiseRefusal;  // of the noise after a sound head
  } cases[] = {
      {"m.qcl", AsBytes("QBcl"), "Member m.qcl: Bad magic (code 3)",
       "Member m.qcl: Unsupported version 12.219 (code 4)"},
      {"calls.dat", AsBytes(std::string("CaDa\0\0\0\1\0\0\0\0\0\0\0\0", 16)), "Member calls.dat: bad calls.dat magic",
       "Member calls.dat: bad species name"},
      {"clustercall.nvc", Bytes(nvcHead.begin(), nvcHead.begin() + 48), "Member clustercall.nvc: bad call clusters",
       "Member clustercall.nvc: bad call clusters"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.member);
    for (bool withMagic : {false, true}) {
      // Bytes that do not compress, so that a place in the member is a place in the archive.
      Bytes content(256 << 10);
      uint32_t state = 7;
      // A linear congruential sequence gives one byte per step from the top eight bits of its
      // state.
      for (uint8_t &b : content) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
      std::copy(k.head.begin(), k.head.end(), content.begin());
      // Overwriting the first four bytes with "XXXX" breaks the magic but keeps the rest of the
      // member identical.
      if (!withMagic) std::copy_n("XXXX", 4, content.begin());
      Bytes zip = fixtures::ZipMembers({kMap, {k.member, content}});
      const std::string name = k.member;
      // The first match of the name is in the member's local header, which comes before its data.
      // Because the content does not compress, 200 KiB past that point is about 200 KiB into the
      // member's data.
      const auto at = std::search(zip.begin(), zip.end(), name.begin(), name.end());
      ASSERT_NE(at, zip.end());
      at[name.size() + (200 << 10)] ^= 0x55;  // far past the first bytes
      ClassifierPackage package;
      wxString reason;
      EXPECT_FALSE(LoadBytes(zip, &package, &reason));
      EXPECT_EQ(package.classifier, nullptr);
      const std::string error(reason.utf8_str());
      EXPECT_EQ(error, withMagic ? k.noiseRefusal : k.refusal);
    }
  }
}

// Each member is read once: a central directory that lists one member's data under
// more than one entry (the same name again, or another name on the same data) refuses
// the package at the second listing, before that member is read again. The same
// archive listing each member once loads.
TEST(ClassifierPackage, MemberListedTwiceRefusesThePackage) {
  // The second field of each ZipListing below picks member 0, the map, or member 1, the model.
  const std::vector<std::pair<std::string, Bytes>> members = {kMap, {"model.qcl", fixtures::TinyQcl(7)}};
  using fixtures::ZipListing;
  const struct {
    const char *what;
    std::vector<ZipListing> listings;
    const char *refusal;  // empty: the package loads
  } cases[] = {
      {"each member once", {{"speciesmap.txt", 0}, {"model.qcl", 1}}, ""},
      {"map listed twice",
       {{"speciesmap.txt", 0}, {"speciesmap.txt", 0}, {"model.qcl", 1}},
       "Member speciesmap.txt is listed twice in the package"},
      {"model listed twice after the map",
       {{"speciesmap.txt", 0}, {"model.qcl", 1}, {"model.qcl", 1}},
       "Member model.qcl is listed twice in the package"},
      {"two names on the map's data",
       {{"speciesmap.txt", 0}, {"speciesgroups.txt", 0}, {"model.qcl", 1}},
       "Members speciesmap.txt and speciesgroups.txt share one member's data"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    ClassifierPackage package;
    // The reason starts as "?", so the case that loads shows the loader clearing it to an empty
    // string.
    wxString reason = "?";
    const bool loaded = LoadBytes(fixtures::ZipWithListings(members, k.listings), &package, &reason);
    EXPECT_EQ(std::string(reason.utf8_str()), k.refusal);
    EXPECT_EQ(loaded, *k.refusal == 0);
    EXPECT_EQ(package.classifier != nullptr, loaded);
  }
  // A hundred listings end at the second, as two do.
  ClassifierPackage package;
  wxString reason;
  // One member's data listed a hundred times stops with the same reason as two listings.
  EXPECT_FALSE(LoadBytes(fixtures::ZipListingOneMember("speciesmap.txt", kMap.second, 100), &package, &reason));
  EXPECT_EQ(reason, "Member speciesmap.txt is listed twice in the package");
}

// A model member holding more than its counts say is refused for the bytes after its
// content, whatever the generation; one holding exactly its content loads.
TEST(ClassifierPackage, BytesAfterAModelMemberRefuseIt) {
  const fixtures::Members second = fixtures::Classifier4Members(3);
  Bytes matrix;
  {
    fixtures::ByteBuilder b;
    // The matrix is written by hand: "MaDa", two classes, then four cells of 5 each.
    b.Text("MaDa").U32BE(2);
    for (int i = 0; i < 4; ++i) b.U32BE(5);
    matrix = b.Take();
  }
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded" : "exact");
    Bytes qcl = fixtures::TinyQcl(9);
    // One zero byte is added after the .qcl model; for the second-generation members three zero
    // bytes are added.
    if (padded) qcl.push_back(0);
    ClassifierPackage package;
    wxString reason;
    EXPECT_EQ(LoadBytes(fixtures::ZipMembers({kMap, {"model.qcl", qcl}}), &package, &reason), !padded);
    // The .qcl refusal comes in the classifier's own words with code 5, while each
    // second-generation member gets the one shared text naming the member.
    EXPECT_EQ(reason, padded ? "Member model.qcl: Bad model member (bytes after the model) (code 5)" : "");
    for (const std::string member : {"calls.dat", "pass.dat", "clustercall.nvc", "clusterpass.nvc", "matrix.dat"}) {
      SCOPED_TRACE(member);
      fixtures::Members m = second;
      if (member == "matrix.dat") m.push_back({"matrix.dat", matrix});
      for (auto &entry : m)
        if (entry.first == member && padded) entry.second.insert(entry.second.end(), 3, 0);
      ClassifierPackage p2;
      wxString why;
      EXPECT_EQ(LoadBytes(fixtures::ZipMembers(m), &p2, &why), !padded);
      EXPECT_EQ(std::string(why.utf8_str()), padded ? "Member " + member + ": bytes after the member's content" : "");
    }
  }
}

}  // namespace classifier_package_test
