// The builders of the classifier members a batch trains: the pass member from a
// sorted cluster table, the confusion member and table from a reviewed auto-ID table
// and a classifier made of tables. The members are read back by the classifier that
// uses them and by Python's struct.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "autoid/Classifier4.h"
#include "batch/AutoIdPassBuilder.h"
#include "batch/AutoIdRocBuilder.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TableClassifier.h"
#include "tests/batch/BatchTestSupport.h"

using batchtest::BatchFolder;

namespace {

void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Python(const char *script, const std::string &arg) {
  const ProgramResult r = RunProgram("python3", {"-c", script, arg});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// pass.dat as its reader sees it: magic, sizes, the matrix to 6 places (single precision), the names.
const char *const kPassDat = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
C, K = struct.unpack('>ii', b[4:12])
m = struct.unpack('<%df' % (C * K), b[12:12 + 4 * C * K])
at, names = 12 + 4 * C * K, []
for _ in range(C + K):
    n = struct.unpack('>i', b[at:at + 4])[0]
    names.append(b[at + 4:at + 4 + n].decode('utf-8'))
    at += 4 + n
print(b[:4].decode(), C, K, ' '.join('%.6f' % x for x in m), ' '.join(names), len(b) - at)
)PY";

const char kHeader[] = "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,Fmean,MANUAL ID\n";

TrainingSettings Settings(const BatchFolder &folder, std::vector<wxString> classes, FILE *out = stdout) {
  TrainingSettings s;
  s.outputDirectory = folder.out;
  s.classes = std::move(classes);
  s.out = out;
  return s;
}

// What a builder printed on its FILE.
class Captured {
public:
  Captured() : file_(tmpfile()) {}
  ~Captured() { fclose(file_); }
  FILE *File() { return file_; }
  std::string Text() {
    fflush(file_);
    std::string text;
    rewind(file_);
    for (int c; (c = fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

private:
  FILE *file_;
};

}  // namespace

TEST(AutoIdPassBuilder, WritesTheClassByClusterMatrix) {
  BatchFolder folder;
  // Folder "C" is no class and counts nowhere; nested class folders count by their last part.
  Write(folder.out + "/cluster.csv", std::string(kHeader) +
                                         "x/A,f1.zc,0,0.01,A.0,1,2,3,\n"
                                         "A,f2.zc,0,0.01,A.0,1,2,3,\n"
                                         "A,f3.zc,0,0.01,A.1,1,2,3,\n"
                                         "C,f4.zc,0,0.01,A.1,1,2,3,\n"
                                         "y/B,f5.zc,0,0.01,B.2,1,2,3,\n"
                                         "B,f6.zc,0,0.01,A.0,1,2,3,\n");
  const AutoIdPassBuilder builder(Settings(folder, {"A", "B"}));
  ASSERT_TRUE(builder.IsOk()) << builder.GetError();
  const std::string path = folder.out + "/pass.dat";
  EXPECT_EQ(Python(kPassDat, path), "PaDa 2 3 0.571429 1.000000 0.000000 0.428571 0.000000 1.000000 "
                                    "A B A.0 A.1 B.2 0\n");
  const std::string bytes = Read(path);
  Classifier4 classifier;
  EXPECT_FALSE(classifier.LoadMemberBytes("pass.dat", reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()))
      << classifier.GetInfo();
  EXPECT_FALSE(Exists(path + ".part"));
}

TEST(AutoIdPassBuilder, FailsWithoutLeavingAMember) {
  const struct {
    const char *name;
    std::string table;
    bool passDatIsAFolder;
    std::vector<wxString> classes;
    std::string error;  // "OUT/" is the output folder's
  } cases[] = {
      {"no table", "", false, {"A"}, "Unable to open cluster.csv"},
      {"no Fmean", "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,MANUAL ID\nA,f,0,1,A.0,1,2,\n", false, {"A"},
       "cluster.csv does not contain all required headers"},
      {"unwritable", std::string(kHeader) + "A,f,0,1,A.0,1,2,3,\n", true, {"A"}, "Unable to write OUT/pass.dat"},
      {"long name", std::string(kHeader) + "A,f,0,1,A.0,1,2,3,\n", false, {"A", wxString('n', 256)},
       "Name too long for pass.dat: " + std::string(256, 'n')},
  };
  for (const auto &c : cases) {
    BatchFolder folder;
    if (!c.table.empty()) Write(folder.out + "/cluster.csv", c.table);
    if (c.passDatIsAFolder) {
      ASSERT_EQ(mkdir((folder.out + "/pass.dat").c_str(), 0755), 0);
    }
    const AutoIdPassBuilder builder(Settings(folder, c.classes));
    EXPECT_FALSE(builder.IsOk()) << c.name;
    std::string expected = c.error;
    const size_t o = expected.find("OUT/");
    if (o != std::string::npos) expected.replace(o, 3, folder.out);
    EXPECT_EQ(std::string(builder.GetError().utf8_str()), expected) << c.name;
    struct stat st;
    const bool isFile = stat((folder.out + "/pass.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    EXPECT_FALSE(isFile) << c.name;
    EXPECT_FALSE(Exists(folder.out + "/pass.dat.part")) << c.name;
  }
}

namespace {

struct RocCase {
  const char *name;
  std::vector<std::string> codes;
  std::vector<bool> enabled;
  std::string rows;  // FOLDER,AUTO ID,MATCHING lines
  std::vector<std::string> table;
  std::vector<int> counts;  // n x n, row-major
};

std::string MatrixDat(const std::vector<int> &counts, int n) {
  std::string b = "MaDa";
  auto put = [&b](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>(v >> shift);
  };
  put(static_cast<uint32_t>(n));
  for (int c : counts) put(static_cast<uint32_t>(c));
  return b;
}

std::string Lines(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &l : lines) text += l + "\r\n";
  return text;
}

}  // namespace

TEST(AutoIdRocBuilder, CountsDecisionsAndPrintsTheConfusionTable) {
  const RocCase cases[] = {
      // The example; a nested class folder counts by its last part, a decision without
      // matching calls is NoID, a folder that is no class counts nowhere.
      {"two classes",
       {"A", "B"},
       {true, true},
       "x/A,A,3\nA,A,1\nA,A,2\nA,B,1\nA,A,0\nB,B,4\ny/B,B,2\nC,A,2\n",
       {"Recordings,A,B,NoID,Totals", "A,3,1,1,5", "B,,2,0,2", "TPR,0.60,1.00,,0.80", "CCR,0.75,1.00,,0.88",
        "PPV,1.00,0.83,,0.92"},
       {3, 1, 0, 2}},
      // C is off: its column and row go, a decision for it is NoID, its own recordings
      // count nowhere. B has no recordings: its rates are empty and out of the means.
      {"disabled and unseen",
       {"A", "B", "C"},
       {true, true, false},
       "A,A,2\nA,C,5\nC,A,1\nC,C,1\n",
       {"Recordings,A,B,NoID,Totals", "A,1,,1,2", "B,,,0,0", "TPR,0.50,,,0.50", "CCR,1.00,,,1.00",
        "PPV,1.00,,,1.00"},
       {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"nothing reviewed",
       {"A", "B"},
       {true, true},
       "",
       {"Recordings,A,B,NoID,Totals", "A,,,0,0", "B,,,0,0", "TPR,,,,0.00", "CCR,,,,0.00", "PPV,,,,0.00"},
       {0, 0, 0, 0}},
  };
  for (const RocCase &c : cases) {
    BatchFolder folder;
    const std::string reviewed = folder.root + "/reviewed.csv";
    // The builder finds its columns by name, wherever they are.
    std::string text = "MATCHING,IN FILE,AUTO ID,FOLDER\n";
    std::istringstream rows(c.rows);
    for (std::string line; std::getline(rows, line);) {
      const size_t a = line.find(','), b = line.rfind(',');
      text += line.substr(b + 1) + ",f.zc," + line.substr(a + 1, b - a - 1) + "," + line.substr(0, a) + "\n";
    }
    Write(reviewed, text);
    fixtures::TableClassifier classifier(c.codes, 13);
    classifier.enabled_ = c.enabled;
    Captured out;
    const AutoIdRocBuilder builder(Settings(folder, {}, out.File()), reviewed, classifier);
    ASSERT_TRUE(builder.IsOk()) << c.name << ": " << builder.GetError();
    EXPECT_EQ(out.Text(), Lines(c.table)) << c.name;
    const std::string matrix = Read(folder.out + "/matrix.dat");
    EXPECT_EQ(matrix, MatrixDat(c.counts, static_cast<int>(c.codes.size()))) << c.name;
    Classifier4 reader;
    EXPECT_FALSE(reader.LoadMemberBytes("matrix.dat", reinterpret_cast<const uint8_t *>(matrix.data()), matrix.size()))
        << c.name << ": " << reader.GetInfo();
  }
}

TEST(AutoIdRocBuilder, FailsWithoutLeavingAMemberOrATable) {
  const struct {
    const char *name;
    std::string table;
    bool matrixIsAFolder;
    std::string error;  // "PATH" is the table's path, "OUT/" the output folder's
  } cases[] = {
      {"no table", "", false, "Unable to open PATH"},
      {"no MATCHING", "FOLDER,AUTO ID\nA,A\n", false, "PATH does not contain all required headers"},
      {"unwritable", "FOLDER,AUTO ID,MATCHING\nA,A,1\n", true, "Unable to write OUT/matrix.dat"},
  };
  for (const auto &c : cases) {
    BatchFolder folder;
    const std::string path = folder.root + "/reviewed.csv";
    if (!c.table.empty()) Write(path, c.table);
    if (c.matrixIsAFolder) {
      ASSERT_EQ(mkdir((folder.out + "/matrix.dat").c_str(), 0755), 0);
    }
    fixtures::TableClassifier classifier({"A"}, 13);
    Captured out;
    const AutoIdRocBuilder builder(Settings(folder, {}, out.File()), path, classifier);
    EXPECT_FALSE(builder.IsOk()) << c.name;
    std::string expected = c.error;
    const size_t p = expected.find("PATH"), o = expected.find("OUT/");
    if (p != std::string::npos) expected.replace(p, 4, path);
    if (o != std::string::npos) expected.replace(o, 3, folder.out);
    EXPECT_EQ(std::string(builder.GetError().utf8_str()), expected) << c.name;
    EXPECT_EQ(out.Text(), "") << c.name;
    if (!c.matrixIsAFolder) {
      EXPECT_FALSE(Exists(folder.out + "/matrix.dat")) << c.name;
    }
    EXPECT_FALSE(Exists(folder.out + "/matrix.dat.part")) << c.name;
  }
}
