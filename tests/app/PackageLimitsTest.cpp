// Classifier packages that would cost far more than their size, through the real
// program: a few hundred kilobytes of archive whose members' counts ask for gigabytes,
// a member whose first bytes already say it is bad, one that memory cannot hold, and a
// package path that is no file. Each ends at once with one line naming the member and
// its fault, in bounded memory, under an address-space limit.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "fixtures/ByteBuilder.h"
#include "fixtures/Classifier4Package.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TestTiming.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZipBytes.h"

namespace package_limits_test {

NV_THREADED_SUITE(PackageLimits)
NV_THREADED_SUITE(PaddedPackages)
NV_THREADED_TEST(PackageSettings, AGoodPackageLeavesTheSettingsAsWritten)

// A package of one member: head, then zeros to the member's length, deflated quickly
// (zeros shrink a thousandfold, as in a packed bomb).
bool WritePackage(const std::string &path, const std::string &member, const fixtures::Bytes &head, size_t length) {
  wxFFileOutputStream file(wxString::FromUTF8(path), "wb");
  if (!file.IsOk()) return false;
  wxZipOutputStream zip(file, 1);
  zip.PutNextEntry(wxString::FromUTF8(member));
  zip.Write(head.data(), head.size());
  const std::vector<char> zeros(1 << 20, 0);
  for (size_t left = length > head.size() ? length - head.size() : 0; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    zip.Write(zeros.data(), n);
    left -= n;
  }
  return zip.Close() && file.Close();
}

// The package of WritePackage whose one member's headers state `stated` bytes for it:
// the local header's and the central directory's uncompressed size (little-endian, at 22
// and 24 past their signatures).
bool WritePackageStating(const std::string &path, const std::string &member, const fixtures::Bytes &head, size_t length,
                         uint32_t stated) {
  if (!WritePackage(path, member, head, length)) return false;
  std::string bytes = ReadTextFile(path);
  auto put = [&bytes, stated](size_t at) {
    if (at + 4 > bytes.size()) return false;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(stated >> (8 * i));
    return true;
  };
  const size_t local = bytes.find("PK\x03\x04"), central = bytes.find("PK\x01\x02");
  if (local != 0 || central == std::string::npos || !put(local + 22) || !put(central + 24)) return false;
  WriteTextFile(path, bytes);
  return true;
}

struct PackageCase {
  const char *what;
  std::function<bool(const std::string &path)> make;
  std::string refusal;  // the line on standard error after "Classifier package PATH: "
  bool needsTheLimit;   // only an address-space limit makes it fail
  long peakMegabytes;   // resident-memory bound (the program alone takes about 20)
};

void PrintTo(const PackageCase &k, std::ostream *os) { *os << k.what; }

fixtures::Bytes CallsHead(uint32_t classes, uint32_t clusters, uint32_t slots) {
  fixtures::ByteBuilder b;
  b.Text("CaDa").U32BE(classes).U32BE(clusters).U32BE(slots);
  return b.Take();
}

// A labelled bat-mode state file's header and statistics with S hidden states, whose
// names offset is the least body those states need: a header that reads as sound.
fixtures::Bytes StateHead(uint32_t states) {
  fixtures::Bytes b = fixtures::TinyClusterState(3);
  b.resize(48 + (3 * 11 + 2 * 12) * 8);  // header and statistics
  const uint64_t S = states, D = 2, E = 22, V = E + S * (2 * D + S + 1), C = 2;
  const uint64_t body = 48 + (3 * 11 + 2 * 12) * 8 + (3 * S * D + 2 * S + S * S) * 4 + 4 + 8 * V + C + C * (C - 1) / 2;
  auto put = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  };
  put(8, static_cast<uint32_t>(body));
  put(12, states);
  return b;
}

constexpr size_t MB = size_t(1) << 20;

std::vector<PackageCase> Cases() {
  return {
      // 4M cluster names of at least 4 bytes need 16 MB more than the scores: the
      // member holds 24 MB in all.
      {"calls.dat whose cluster names its bytes cannot hold",
       [](const std::string &p) { return WritePackage(p, "calls.dat", CallsHead(1, 1 << 22, 0), 24 * MB); },
       "Member calls.dat: short calls.dat", false, 80},
      // 4000 states ask for 64 MB of transitions and 128 MB per cluster; the member has
      // the transitions only.
      {"clustercall.nvc of many states and no cluster",
       [](const std::string &p) { return WritePackage(p, "clustercall.nvc", StateHead(4000), 65 * MB); },
       "Member clustercall.nvc: bad call clusters", false, 80},
      {"calls.dat whose first bytes say it has no class",
       [](const std::string &p) { return WritePackage(p, "calls.dat", CallsHead(0, 0, 0), 128 * MB); },
       "Member calls.dat: bad calls.dat class count", false, 80},
      // Counts the member's 256 MB do hold, as scores: memory, not the member, falls short.
      {"calls.dat that memory cannot hold",
       [](const std::string &p) {
         return WritePackage(p, "calls.dat", CallsHead(256, 1 << 18, 0), 256 * MB + 4 * (256 * 2 + (1 << 18)));
       },
       "Ran out of memory reading member calls.dat", true, 400},
      // A few kilobytes that claim 500 MB: the claim sizes nothing ahead of the bytes, and
      // the zeros after the member's content end it.
      {"calls.dat that states a size it does not have",
       [](const std::string &p) {
         return WritePackageStating(p, "calls.dat", CallsHead(1, 1, 0), 8192, 500 * static_cast<uint32_t>(MB));
       },
       "Member calls.dat: bytes after the member's content", true, 80},
      {"a FIFO as the package", [](const std::string &p) { return mkfifo(p.c_str(), 0644) == 0; }, "not a regular file",
       false, 80},
  };
}

class PackageLimits : public testing::TestWithParam<PackageCase> {};

TEST_P(PackageLimits, HostilePackagesEndBoundedWithOneLine) {
  const PackageCase &k = GetParam();
  // A sanitizer's shadow memory neither runs under an address-space limit nor keeps the
  // resident size of the program alone.
  const bool sanitized = kSlowBuildFactor > 1.0;
  if (sanitized && k.needsTheLimit) GTEST_SKIP() << "needs an address-space limit";
  BatchFolders env("package-limits");
  const std::string package = env.root + "/hostile.zip";
  ASSERT_TRUE(k.make(package));
  // Laid out as the framework would not write it: any rewrite shows.
  const std::string settings = env.Fill(
      "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n[classifier]\n; the user's\n"
      "classifier = hostile\n");
  WriteTextFile(env.root + "/settings.ini", settings);
  // The peak resident size from time(1), a hang cut short by timeout (status 124), and
  // 512 MiB of address space: a few times what the program needs, far below what the
  // members' counts would cost.
  const std::string peak = env.root + "/peak.txt";
  const ProgramResult r =
      RunProgram("/usr/bin/time",
                 {"-f", "%M", "-o", peak, "/bin/sh", "-c",
                  std::string(sanitized ? "" : "ulimit -v 524288 && ") + "exec timeout 60 \"$0\" \"$@\"", NV_BINARY,
                  "--batch", env.root + "/settings.ini", "--classifier", package},
                 {{"HOME", env.home}, {"TZ", "UTC"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to load classifier hostile\nClassifier package " + package + ": " + k.refusal + "\n");
  // Whatever ended the load, memory included, the file is as the user wrote it.
  EXPECT_EQ(ReadTextFile(env.root + "/settings.ini"), settings);
  if (!sanitized) {
    const long kilobytes = PeakKilobytesOfTime(peak);
    EXPECT_GT(kilobytes, 0) << ReadTextFile(peak);
    EXPECT_LT(kilobytes, k.peakMegabytes * 1024) << ReadTextFile(peak);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PackageLimits, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<PackageCase> &info) {
                           std::string name;
                           for (const char *c = info.param.what; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// Packages that cost many times what they hold through their directory or their padding:
// one member listed again and again, a model head that already says it is bad followed
// by a hundred megabytes of zeros (a few hundred kilobytes packed), a good member padded
// the same way. Each is refused at once in one line, in the memory the program alone
// takes, and the settings file is left byte for byte as the user wrote it (its blanks
// and comment would not survive a rewrite), also when the address space is tight.
struct PaddedCase {
  const char *what;
  std::function<bool(const std::string &path)> make;
  std::string refusal;
};

void PrintTo(const PaddedCase &k, std::ostream *os) { *os << k.what; }

bool WriteBytes(const std::string &path, const fixtures::Bytes &bytes) {
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
  return true;
}

constexpr size_t kPadding = 128 * MB;

// User and system seconds from the next-to-last line of time(1)'s "%U %S\n%M".
double ProcessorSecondsOfTime(const std::string &file) {
  std::vector<std::string> lines;
  const std::string text = ReadTextFile(file);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) lines.push_back(text.substr(start, end - start));
  double user = 1e9, system = 1e9;
  if (lines.size() < 2 || sscanf(lines[lines.size() - 2].c_str(), "%lf %lf", &user, &system) != 2) return 1e9;
  return user + system;
}

fixtures::Bytes QclHead(uint8_t major, uint32_t classes) {
  fixtures::ByteBuilder b;
  b.Text("QBcl").U8(major).U8(0).U32LE(0).U32LE(0).U32BE(classes).U32BE(2).U32BE(15);
  return b.Take();
}

fixtures::Bytes MemberOf(const fixtures::Members &members, const std::string &name) {
  for (const auto &m : members)
    if (m.first == name) return m.second;
  return {};
}

std::vector<PaddedCase> PaddedCases() {
  const fixtures::Bytes map = fixtures::AsBytes(std::string(1 << 20, ','));
  const fixtures::Members second = fixtures::Classifier4Members(3);
  fixtures::ByteBuilder matrix;
  matrix.Text("MaDa").U32BE(2).U32BE(5).U32BE(1).U32BE(1).U32BE(5);
  const fixtures::Bytes matrixDat = matrix.Take();
  auto padded = [](const std::string &member, const fixtures::Bytes &head) {
    return [member, head](const std::string &p) { return WritePackage(p, member, head, head.size() + kPadding); };
  };
  return {
      {"a megabyte species map listed twice",
       [map](const std::string &p) { return WriteBytes(p, fixtures::ZipListingOneMember("speciesmap.txt", map, 2)); },
       "Member speciesmap.txt is listed twice in the package"},
      {"a megabyte species map listed 100 times",
       [map](const std::string &p) { return WriteBytes(p, fixtures::ZipListingOneMember("speciesmap.txt", map, 100)); },
       "Member speciesmap.txt is listed twice in the package"},
      {"two names on one member's data",
       [map](const std::string &p) {
         return WriteBytes(
             p, fixtures::ZipWithListings({{"speciesmap.txt", map}}, {{"speciesmap.txt", 0}, {"banner.html", 0}}));
       },
       "Members speciesmap.txt and banner.html share one member's data"},
      {"a model head of version 99 and zeros", padded("model.qcl", QclHead(99, 2)),
       "Member model.qcl: Unsupported version 99.0 (code 4)"},
      {"a model head of a million classes and zeros", padded("model.qcl", QclHead(9, 1000000)),
       "Member model.qcl: Bad model member (class count) (code 5)"},
      {"a good model and zeros", padded("model.qcl", fixtures::TinyQcl(9)),
       "Member model.qcl: Bad model member (bytes after the model) (code 5)"},
      {"a good matrix.dat and zeros", padded("matrix.dat", matrixDat),
       "Member matrix.dat: bytes after the member's content"},
      {"a good calls.dat and zeros", padded("calls.dat", MemberOf(second, "calls.dat")),
       "Member calls.dat: bytes after the member's content"},
      {"a good clustercall.nvc and zeros", padded("clustercall.nvc", MemberOf(second, "clustercall.nvc")),
       "Member clustercall.nvc: bytes after the member's content"},
  };
}

class PaddedPackages : public testing::TestWithParam<PaddedCase> {};

TEST_P(PaddedPackages, RefusedAtOnceLeavingTheSettingsAsWritten) {
  const PaddedCase &k = GetParam();
  const bool sanitized = kSlowBuildFactor > 1.0;
  BatchFolders env("padded-packages");
  const std::string package = env.root + "/hostile.zip";
  ASSERT_TRUE(k.make(package));
  const std::string settingsPath = env.root + "/settings.ini";
  const std::string settings = env.Fill(
      "; the user's own layout\r\n[global]\r\nmode = 0\r\n[input]\r\ndirectory = $IN\r\n[output]\r\n"
      "directory = $OUT\r\n\r\n[classifier]\r\n; kept as written\r\nclassifier = hostile\r\nroc = 1\r\n");
  WriteTextFile(settingsPath, settings);
  // 1 GiB, then 400 MB of address space: the tight one leaves the large cases no room
  // to inflate their padding even if they tried.
  for (long limitKb : {1048576L, 409600L}) {
    SCOPED_TRACE(limitKb);
    const std::string peak = env.root + "/peak.txt";
    const auto start = std::chrono::steady_clock::now();
    // The processor seconds on the line before the peak: a loaded machine stretches the
    // wall time, not the work.
    const ProgramResult r = RunProgram("/usr/bin/time",
                                       {"-f", "%U %S\n%M", "-o", peak, "/bin/sh", "-c",
                                        (sanitized ? std::string() : "ulimit -v " + std::to_string(limitKb) + " && ") +
                                            "exec timeout 60 \"$0\" \"$@\"",
                                        NV_BINARY, "--batch", settingsPath, "--classifier", package},
                                       {{"HOME", env.home}, {"TZ", "UTC"}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to load classifier hostile\nClassifier package " + package + ": " + k.refusal + "\n");
    EXPECT_LT(seconds, kLinearWorkLimitSeconds);
    EXPECT_LT(ProcessorSecondsOfTime(peak), 1.0 * kSlowBuildFactor) << ReadTextFile(peak);
    EXPECT_EQ(ReadTextFile(settingsPath), settings);
    if (!sanitized) {
      // The program alone takes about 20 MB; the padding alone would be 128.
      const long kilobytes = PeakKilobytesOfTime(peak);
      EXPECT_GT(kilobytes, 0) << ReadTextFile(peak);
      EXPECT_LT(kilobytes, 64 * 1024) << ReadTextFile(peak);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PaddedPackages, testing::ValuesIn(PaddedCases()),
                         [](const testing::TestParamInfo<PaddedCase> &info) {
                           std::string name;
                           for (const char *c = info.param.what; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A package that loads leaves the file as the user wrote it too: the name is put back
// as the user spelled it, reference to the environment included.
TEST(PackageSettings, AGoodPackageLeavesTheSettingsAsWritten) {
  BatchFolders env("package-settings");
  const std::string package = env.root + "/good.zip";
  ASSERT_TRUE(WriteBytes(package, fixtures::ZipMembers({{"model.qcl", fixtures::TinyQcl(9)}})));
  const std::string settingsPath = env.root + "/settings.ini";
  const std::string settings = env.Fill(
      "[global]\nmode = 0\n[input]\ndirectory = $IN\n[output]\ndirectory = $OUT\n[classifier]\n; mine\n"
      "classifier = ${NV_TEST_PACKAGE}\n");
  WriteTextFile(settingsPath, settings);
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", settingsPath, "--classifier", package},
                                     {{"HOME", env.home}, {"TZ", "UTC"}, {"NV_TEST_PACKAGE", "good"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTextFile(settingsPath), settings);
}

}  // namespace package_limits_test
