// The builders of the classifier members a batch trains: the pass member from a
// sorted cluster table, the confusion member and table from a reviewed auto-ID table
// and a classifier made of tables; then both through the program after a batch. The
// members are read back by the classifier that uses them and by Python's struct.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "autoid/Classifier4.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"
#include "batch/ModuleSettings.h"
#include "fixtures/BatSignals.h"
#include "fixtures/Classifier4Package.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TableClassifier.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"
#include "tests/batch/BatchTestSupport.h"
#include "tests/cluster/ClusterTestSupport.h"
#include "training/AutoIdPassBuilder.h"
#include "training/AutoIdRocBuilder.h"
#include "training/ClassifierTraining.h"
#include "training/ClusterJob.h"

using batchtest::BatchFolder;
using batchtest::Python;

namespace classifier_training_test {

NV_THREADED_SUITE(AutoIdPassBuilder)
NV_THREADED_SUITE(ClassifierTraining)

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Reads pass.dat as its reader sees it into C, K, the matrix m, the names and `at`, the
// offset after them.
#define NV_READ_PASS_DAT                                            \
  "import struct, sys\n"                                            \
  "def read_pass(path):\n"                                          \
  "    b = open(path, 'rb').read()\n"                               \
  "    C, K = struct.unpack('>ii', b[4:12])\n"                      \
  "    m = struct.unpack('<%df' % (C * K), b[12:12 + 4 * C * K])\n" \
  "    at, names = 12 + 4 * C * K, []\n"                            \
  "    for _ in range(C + K):\n"                                    \
  "        n = struct.unpack('>i', b[at:at + 4])[0]\n"              \
  "        names.append(b[at + 4:at + 4 + n].decode('utf-8'))\n"    \
  "        at += 4 + n\n"                                           \
  "    return b, C, K, m, names, at\n"

// pass.dat: magic, sizes, the matrix to 6 places (single precision), the names.
const char *const kPassDat = NV_READ_PASS_DAT R"PY(
b, C, K, m, names, at = read_pass(sys.argv[1])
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

TEST(AutoIdPassBuilder, WritesTheClassByClusterMatrix) {
  BatchFolder folder;
  // Folder "C" is no class and counts nowhere; nested class folders count by their last part.
  WriteTextFile(folder.out + "/cluster.csv", std::string(kHeader) +
                                                 "x/A,f1.zc,0,0.01,A.0,1,2,3,\n"
                                                 "A,f2.zc,0,0.01,A.0,1,2,3,\n"
                                                 "A,f3.zc,0,0.01,A.1,1,2,3,\n"
                                                 "C,f4.zc,0,0.01,A.1,1,2,3,\n"
                                                 "y/B,f5.zc,0,0.01,B.2,1,2,3,\n"
                                                 "B,f6.zc,0,0.01,A.0,1,2,3,\n");
  const AutoIdPassBuilder builder(Settings(folder, {"A", "B"}));
  ASSERT_TRUE(builder.IsOk()) << builder.GetError();
  const std::string path = folder.out + "/pass.dat";
  EXPECT_EQ(Python(kPassDat, {path}),
            "PaDa 2 3 0.571429 1.000000 0.000000 0.428571 0.000000 1.000000 "
            "A B A.0 A.1 B.2 0\n");
  const std::string bytes = ReadTextFile(path);
  Classifier4 classifier;
  wxString refusal;
  EXPECT_TRUE(
      classifier.LoadMemberBytes("pass.dat", reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &refusal))
      << refusal;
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
      {"no Fmean",
       "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,MANUAL ID\nA,f,0,1,A.0,1,2,\n",
       false,
       {"A"},
       "cluster.csv does not contain all required headers"},
      {"unwritable",
       std::string(kHeader) + "A,f,0,1,A.0,1,2,3,\n",
       true,
       {"A"},
       "Unable to write OUT/pass.dat: Is a directory"},
      // As the calls member refuses it: a class without a row would never be named.
      {"a class without a row",
       std::string(kHeader) + "A,f,0,1,A.0,1,2,3,\n",
       false,
       {"A", "B"},
       "Class B has no row in cluster.csv: no FOLDER is named B (the folder's name is the class)"},
      {"long name",
       std::string(kHeader) + "A,f,0,1,A.0,1,2,3,\n" + std::string(256, 'n') + ",f,0,1,x,1,2,3,\n",
       false,
       {"A", wxString('n', 256)},
       "Name too long for pass.dat: " + std::string(256, 'n')},
      // The class is the folder's name: a table none of whose folders is one is no member.
      {"folders are not the labels",
       std::string(kHeader) + "HIGHF,f,0,1,BATX.0,1,2,3,\nLOWF,g,0,1,BATY.0,1,2,3,\n",
       false,
       {"BATX", "BATY"},
       "No row of cluster.csv has a FOLDER named like a class (the folder's name is the class): classes BATX, BATY; "
       "folders HIGHF, LOWF"},

  };
  for (const auto &c : cases) {
    BatchFolder folder;
    if (!c.table.empty()) WriteTextFile(folder.out + "/cluster.csv", c.table);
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

// The training steps after a labelled batch, from its model's class names, its inputs
// and its cluster.csv: refusals say which fault it is, and come before anything is
// written; a refusal moves aside the earlier members of the asked steps, so it leaves
// no older member beside the batch's model.
TEST(ClassifierTraining, StepsRefuseBeforeWritingAndKeepEarlierMembers) {
  const std::string rowA = "AAAA,a.zc,0,1,AAAA.0,1,2,3,\n";
  const struct {
    const char *what;
    std::vector<std::string> labels;
    std::vector<std::string> inputs;  // below the input folder
    std::string table;                // cluster.csv after its header
    std::string error;                // "IN" is the input folder
    bool movedAside;                  // the earlier members
  } cases[] = {
      {"a class name that is not ASCII",
       {"AAAA",
        "\xC3\x89"
        "cureuil"},
       {"AAAA/a.zc",
        "site/\xC3\x89"
        "cureuil/b.zc"},
       rowA,
       "Class \xC3\x89"
       "cureuil is not printable ASCII, as the names of a classifier package are: rename folder "
       "site/\xC3\x89"
       "cureuil and its MANUAL ID labels",
       false},
      {"a class folder whose detections got no row",
       {"AAAA", "BBBB"},
       {"AAAA/a.zc", "BBBB/b.zc"},
       rowA,
       "Class BBBB has no row in cluster.csv: folder BBBB holds its recordings, but the cluster stages kept none of "
       "their detections (ROWS 1 of 5 detections: a detection farther than /cluster/maxdistscan from every cluster "
       "gets no row; a larger /cluster/maxdist joins less similar detections into the clusters)",
       true},
      {"a class without a folder",
       {"AAAA", "BBBB"},
       {"AAAA/a.zc", "CCCC/c.zc"},
       rowA,
       "Class BBBB has no row in cluster.csv: no FOLDER is named BBBB (the folder's name is the class)",
       true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    BatchFolder folder;
    TinyModel t;
    MakeTinyModel(t, {0, 2, 1, 1, k.labels});
    BatchSettings settings = batchtest::BasicSettings(folder);
    settings.clusterMode = 2;
    settings.clusterAutoIdCalls = settings.clusterAutoIdPass = true;
    ClusterJob job(ClusterSettingsFromBatch(settings, 0), g_tempDir);
    const std::vector<uint8_t> state = t.model->Serialize();
    wxMemoryInputStream in(state.data(), state.size());
    ASSERT_TRUE(job.Model().Read(in, nullptr));
    ClusterJob::Statistics five;
    five.detections = 5;
    job.AddWorkerStatistics(0, five);
    job.SetRowsWritten(1);
    wxArrayString inputs;
    for (const std::string &i : k.inputs) inputs.Add(wxString::FromUTF8(folder.in + "/" + i));
    WriteTextFile(folder.out + "/cluster.csv", kHeader + k.table);
    WriteTextFile(folder.out + "/calls.dat", "earlier");
    WriteTextFile(folder.out + "/pass.dat", "earlier");
    wxString error;
    EXPECT_FALSE(RunClassifierTraining(settings, 0, &job, ClassifierInUse(), &error, inputs));
    EXPECT_EQ(std::string(error.utf8_str()), k.error);
    for (const char *member : {"/calls.dat", "/pass.dat"}) {
      EXPECT_EQ(Exists(folder.out + member), !k.movedAside) << member;
      EXPECT_EQ(Exists(folder.out + member + ".bak1"), k.movedAside) << member;
    }
  }
}

// A signal during the training: what refuses or stops then leaves the earlier members
// under their own names, for the run ends as an interrupted batch that wrote no member.
TEST(ClassifierTraining, InterruptedTrainingKeepsEarlierMembersUnderTheirNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BatchFolder folder;
        TinyModel t;
        MakeTinyModel(t, {0, 2, 1, 1, {"AAAA", "BBBB"}});
        BatchSettings settings = batchtest::BasicSettings(folder);
        settings.clusterMode = 2;
        settings.clusterAutoIdCalls = settings.clusterAutoIdPass = true;
        ClusterJob job(ClusterSettingsFromBatch(settings, 0), g_tempDir);
        const std::vector<uint8_t> state = t.model->Serialize();
        wxMemoryInputStream in(state.data(), state.size());
        if (!job.Model().Read(in, nullptr)) std::exit(2);
        job.SetRowsWritten(1);
        wxArrayString inputs;
        inputs.Add(wxString::FromUTF8(folder.in + "/AAAA/a.zc"));
        inputs.Add(wxString::FromUTF8(folder.in + "/CCCC/c.zc"));
        WriteTextFile(folder.out + "/cluster.csv", std::string(kHeader) + "AAAA,a.zc,0,1,AAAA.0,1,2,3,\n");
        WriteTextFile(folder.out + "/calls.dat", "earlier");
        WriteTextFile(folder.out + "/pass.dat", "earlier");
        Batch::RequestInterrupt();
        wxString error;
        const bool trained = RunClassifierTraining(settings, 0, &job, ClassifierInUse(), &error, inputs);
        int bad = trained ? 1 : 0;
        for (const char *member : {"/calls.dat", "/pass.dat"}) {
          if (ReadTextFile(folder.out + member) != "earlier" || Exists(folder.out + member + ".bak1")) bad |= 4;
        }
        std::exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

struct RocCase {
  const char *name;
  std::vector<std::string> codes;
  std::vector<bool> enabled;
  std::string rows;  // FOLDER,AUTO ID,MATCHING lines
  std::string used;  // the line before the table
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

TEST(AutoIdRocBuilder, CountsDecisionsAndPrintsTheConfusionTable) {
  const RocCase cases[] = {
      // The example; a nested class folder counts by its last part, a decision without
      // matching calls is NoID, a folder that is no class counts nowhere.
      {"two classes",
       {"A", "B"},
       {true, true},
       "x/A,A,3\nA,A,1\nA,A,2\nA,B,1\nA,A,0\nB,B,4\ny/B,B,2\nC,A,2\n",
       "ROWS USED 7 of 8\n",
       {"Recordings,A,B,NoID,Totals", "A,3,1,1,5", "B,,2,0,2", "TPR,0.60,1.00,,0.80", "CCR,0.75,1.00,,0.88",
        "PPV,1.00,0.83,,0.92"},
       {3, 1, 0, 2}},
      // C is off: its column and row go, a decision for it is NoID, its own recordings
      // count nowhere. B has no recordings: its rates are empty and out of the means.
      {"disabled and unseen",
       {"A", "B", "C"},
       {true, true, false},
       "A,A,2\nA,C,5\nC,A,1\nC,C,1\n",
       "ROWS USED 2 of 4\n",
       {"Recordings,A,B,NoID,Totals", "A,1,,1,2", "B,,,0,0", "TPR,0.50,,,0.50", "CCR,1.00,,,1.00", "PPV,1.00,,,1.00"},
       {1, 0, 0, 0, 0, 0, 0, 0, 0}},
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
    WriteTextFile(reviewed, text);
    fixtures::TableClassifier classifier(c.codes, 13);
    classifier.enabled_ = c.enabled;
    Captured out;
    const AutoIdRocBuilder builder(Settings(folder, {}, out.File()), reviewed, classifier);
    ASSERT_TRUE(builder.IsOk()) << c.name << ": " << builder.GetError();
    EXPECT_EQ(out.Text(), c.used + Lines(c.table)) << c.name;
    const std::string matrix = ReadTextFile(folder.out + "/matrix.dat");
    EXPECT_EQ(matrix, MatrixDat(c.counts, static_cast<int>(c.codes.size()))) << c.name;
    Classifier4 reader;
    wxString refusal;
    EXPECT_TRUE(
        reader.LoadMemberBytes("matrix.dat", reinterpret_cast<const uint8_t *>(matrix.data()), matrix.size(), &refusal))
        << c.name << ": " << refusal;
  }
}

TEST(AutoIdRocBuilder, FailsWithoutLeavingAMemberOrATable) {
  const struct {
    const char *name;
    std::string table;
    bool matrixIsAFolder;
    std::string error;  // "PATH" is the table's path, "OUT/" the output folder's
    bool emptyFile = false;
  } cases[] = {
      {"no table", "", false, "Unable to open PATH"},
      {"an empty file", "", false, "PATH is empty", true},
      // Rows of the classes whose every decision went unnamed: no error to count.
      {"every decision NoID or Noise", "FOLDER,AUTO ID,MATCHING\nv/A,NoID,0\nA,Noise,0\nB,A,1\n", false,
       "None of the 2 rows of PATH in a class's folder has a decision that names a class (each is NoID, Noise or "
       "MATCHING 0): a confusion matrix of no decisions says nothing of the classifier's errors"},
      {"named without a matching call", "FOLDER,AUTO ID,MATCHING\nA,A,0\n", false,
       "None of the 1 rows of PATH in a class's folder has a decision that names a class (each is NoID, Noise or "
       "MATCHING 0): a confusion matrix of no decisions says nothing of the classifier's errors"},
      {"no MATCHING", "FOLDER,AUTO ID\nA,A\n", false, "PATH does not contain all required headers"},
      // The class is the folder's name: a table of other folders, or of none, counts nothing.
      {"folders are not the classes", "FOLDER,AUTO ID,MATCHING\nv/HIGHF,A,1\nLOWF,A,1\n", false,
       "No row of PATH has a FOLDER named like a class (the folder's name is the class): classes A; folders HIGHF, "
       "LOWF"},
      {"nothing reviewed", "FOLDER,AUTO ID,MATCHING\n", false,
       "No row of PATH has a FOLDER named like a class (the folder's name is the class): classes A; folders none"},
      {"unwritable", "FOLDER,AUTO ID,MATCHING\nA,A,1\n", true, "Unable to write OUT/matrix.dat: Is a directory"},
  };
  for (const auto &c : cases) {
    BatchFolder folder;
    const std::string path = folder.root + "/reviewed.csv";
    if (!c.table.empty() || c.emptyFile) WriteTextFile(path, c.table);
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

// Through the program: the builders run after the batch, on what it left behind.

constexpr int kTrains = 4;

// A zero-crossing recording (ratio 8) of kTrains trains of four sweeps, 0.4 s apart.
void WriteSweepZc(const std::string &path, double f0, double f1, double duration, double jitter) {
  fixtures::SweepCall shape;
  shape.f0 = f0 * (1 + jitter);
  shape.f1 = f1 * (1 + jitter);
  shape.duration = duration;
  std::vector<double> seconds;
  for (int k = 0; k < kTrains; ++k)
    for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05 + 0.4 * k, 0.02, 4, shape)) {
      const std::vector<double> z = fixtures::AnalyticZeroCrossings(c);
      seconds.insert(seconds.end(), z.begin(), z.end());
    }
  const fixtures::Bytes bytes = fixtures::ZcFileOfCrossings(seconds);
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

// fullDisk: standard output on /dev/full.
// Two recordings of each type in a folder of its own below in; the reviewed table giving
// all of each the type's label.
struct SweepType {
  const char *folder, *label;
  double f0, f1, duration;
};
std::string WriteSortedSweeps(const std::string &in, const std::vector<SweepType> &types) {
  std::string reviewed = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";
  for (const SweepType &t : types) {
    EXPECT_EQ(RunProgram("mkdir", {"-p", in + "/" + t.folder}).status, 0);
    for (int f = 0; f < 2; ++f) {
      const std::string file = std::string(t.folder).substr(0, 1) + std::to_string(f) + ".zc";
      WriteSweepZc(in + "/" + t.folder + "/" + file, t.f0, t.f1, t.duration, 0.01 * f);
      reviewed += std::string(t.folder) + "," + file + ",0,0,1000," + t.label + "\n";
    }
  }
  return reviewed;
}

ProgramResult RunNoctivagrant(const std::string &root, const std::string &ini, std::vector<std::string> args,
                              bool fullDisk = false) {
  args.insert(args.begin(), {"--batch", ini});
  const std::map<std::string, std::string> env = {{"HOME", root + "/home"}, {"TZ", "UTC"}};
  if (!fullDisk) return RunProgram(NV_BINARY, args, env);
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", NV_BINARY});
  return RunProgram("sh", args, env);
}

// pass.dat against the matrix Python makes from the cluster table the batch wrote:
// "<C> <K> <rows> <largest difference> <TOP1MATCH values that are not a label and a
// cluster index> <class names>".
const char *const kPassAgainstTable = NV_READ_PASS_DAT R"PY(
import csv, re
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
b, C, K, m, names, at = read_pass(sys.argv[2])
classes = names[:C]
# The member's own cluster order: the table's rows may come in any order.
clusters = names[C:]
want = [[0.0] * len(clusters) for _ in classes]
for r in rows:
    c = r['FOLDER'].replace('\\', '/').split('/')[-1]
    if c in classes:
        want[classes.index(c)][clusters.index(r['TOP1MATCH'])] += 1
for row in want:
    s = sum(row)
    for j in range(len(row)):
        row[j] = row[j] / s if s else 0
for j in range(len(clusters)):
    s = sum(row[j] for row in want)
    for row in want:
        row[j] = row[j] / s if s else 0
diff = max(abs(m[i * K + j] - want[i][j]) for i in range(C) for j in range(K))
bare = sum(1 for r in rows if not re.fullmatch(r'(AAAA|BBBB)\.\d+', r['TOP1MATCH']))
print(C, sorted(clusters) == sorted(set(r['TOP1MATCH'] for r in rows)), len(rows), '%.6f' % diff, bare, ' '.join(classes), len(b) - at)
)PY";

// A labelled batch, or a scan with a labelled model, trains the pass member on its own,
// complete cluster table: the model keeps its class names after the batch, and the rows
// carry the cluster index. An unlabelled batch asked for the same trains nothing, and
// says so.
TEST(ClassifierTraining, LabelledBatchTrainsThePassMember) {
  const std::string root = MakeTempFolder("nv-train-pass");
  const std::string in = root + "/in";
  WriteTextFile(root + "/reviewed.csv",
                WriteSortedSweeps(in, {{"AAAA", "AAAA", 50000, 40000, 0.004}, {"BBBB", "BBBB", 30000, 24000, 0.006}}));
  const std::string ini = root + "/s.ini";
  // Mode 3 scans with the labelled model mode 2 made.
  for (int mode : {2, 3, 1}) {
    WriteTextFile(ini, "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                           "\nsubdirs=1\n[input/zc]\nenable=1\n"
                           "[output]\ndirectory=" +
                           root + "/out" + std::to_string(mode) +
                           "\n[analysis]\nmaxgap0=60\n[cluster]\nmode=" + std::to_string(mode) + "\n");
    std::vector<std::string> args = {"--clusterautoidcalls", "--clusterautoidpass"};
    if (mode == 2) args.insert(args.end(), {"--clusterusecsv", root + "/reviewed.csv"});
    if (mode == 3) args.insert(args.end(), {"--clusterusenvc", root + "/out2/cluster.nvc"});
    const ProgramResult r = RunNoctivagrant(root, ini, args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string out = root + "/out" + std::to_string(mode);
    if (mode == 1) {
      EXPECT_NE(r.err.find("--clusterautoidpass is not used: the cluster model is not labelled"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("--clusterautoidcalls is not used: the cluster model is not labelled"), std::string::npos)
          << r.err;
      EXPECT_FALSE(Exists(out + "/pass.dat"));
      EXPECT_FALSE(Exists(out + "/calls.dat"));
      continue;
    }
    // The calls member is its builder's to check; here it only has to have run first.
    EXPECT_TRUE(Exists(out + "/calls.dat"));
    const size_t first = r.out.find("FOLDER AAAA\n"), second = r.out.find("FOLDER BBBB\n");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << r.out;
    const ProgramResult check = RunPython(kPassAgainstTable, {out + "/cluster.csv", out + "/pass.dat"});
    ASSERT_EQ(check.status, 0) << check.err;
    std::istringstream fields(check.out);
    int classes = 0, rows = 0, bare = -1, left = -1;
    std::string sameClusters, diff, a, b;
    fields >> classes >> sameClusters >> rows >> diff >> bare >> a >> b >> left;
    EXPECT_EQ(classes, 2) << check.out;
    EXPECT_EQ(sameClusters, "True") << check.out;
    EXPECT_EQ(rows, 2 * 2 * kTrains) << check.out;
    EXPECT_EQ(diff, "0.000000") << check.out;
    EXPECT_EQ(bare, 0) << check.out;
    EXPECT_EQ(a + " " + b, "AAAA BBBB") << check.out;
    EXPECT_EQ(left, 0) << check.out;
  }
  RemoveTree(root);
}

// The class is the folder's name. Recordings sorted into folders named otherwise than
// the labels of the reviewed table give a labelled model whose classes no row names:
// the batch says how many rows were used and refuses to train, writing no member.
TEST(ClassifierTraining, FoldersThatAreNotTheLabelsTrainNothing) {
  const std::string root = MakeTempFolder("nv-train-folders");
  const std::string in = root + "/in";
  WriteTextFile(root + "/reviewed.csv",
                WriteSortedSweeps(in, {{"HIGHF", "BATX", 50000, 40000, 0.004}, {"LOWF", "BATY", 30000, 24000, 0.006}}));
  const std::string ini = root + "/s.ini";
  WriteTextFile(ini, "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                         "\nsubdirs=1\n[input/zc]\nenable=1\n"
                         "[output]\ndirectory=" +
                         root + "/out\n[analysis]\nmaxgap0=60\n[cluster]\nmode=2\n");
  const ProgramResult r = RunNoctivagrant(
      root, ini, {"--clusterautoidcalls", "--clusterautoidpass", "--clusterusecsv", root + "/reviewed.csv"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("ROWS USED 0 of " + std::to_string(2 * 2 * kTrains) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("No row of cluster.csv has a FOLDER named like a class (the folder's name is the class): "
                       "classes BATX, BATY; folders HIGHF, LOWF\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Exists(root + "/out/cluster.csv"));
  EXPECT_FALSE(Exists(root + "/out/calls.dat"));
  EXPECT_FALSE(Exists(root + "/out/pass.dat"));
  RemoveTree(root);
}

// A batch with a cluster-based classifier turns a reviewed auto-ID table into the
// confusion member and prints the table; a table that cannot be read ends the program
// with its message; "none", or a classifier of the first generation, trains nothing.
TEST(ClassifierTraining, ReviewedAutoIdTableThroughTheProgram) {
  const std::string root = MakeTempFolder("nv-train-roc");
  ASSERT_EQ(RunProgram("mkdir", {"-p", root + "/in", root + "/home"}).status, 0);
  ASSERT_TRUE(fixtures::WriteBytes(root + "/second.zip", fixtures::ZipMembers(fixtures::Classifier4Members(3))));
  ASSERT_TRUE(fixtures::WriteBytes(root + "/first.zip",
                                   fixtures::ZipMembers({{"speciesmap.txt", fixtures::AsBytes("AA,First,Alt\n")},
                                                         {"m.qcl", fixtures::TinyQcl(10)}})));
  WriteTextFile(root + "/reviewed.csv",
                "FOLDER,IN FILE,AUTO ID,MATCHING\n"
                "v/AA,a1.zc,AA,3\nv/AA,a2.zc,AA,2\nv/AA,a3.zc,BB,1\nv/BB,b1.zc,BB,2\nv/BB,b2.zc,NoID,0\n");
  const std::string table = Lines({"Recordings,AA,BB,NoID,Totals", "AA,2,1,0,3", "BB,,1,1,2", "TPR,0.67,0.50,,0.58",
                                   "CCR,0.67,1.00,,0.83", "PPV,1.00,0.60,,0.80"});
  const struct {
    const char *name, *package, *roc;
    int status;
    std::string printed, err;  // "PATH" is the reviewed table's path
    bool matrix;
    bool fullDisk = false;
  } cases[] = {
      {"second generation", "second", "reviewed.csv", 0, "ROWS USED 5 of 5\n" + table, "", true},
      {"missing table", "second", "missing.csv", 255, "", "Unable to open PATH\n", false},
      {"none", "second", "none", 0, "", "", false},
      {"first generation", "first", "reviewed.csv", 0, "",
       "--clusterautoidroc is not used: no cluster-based classifier is loaded\n", false},
      // The table is the step's result: one that cannot be printed fails the batch.
      {"table into a full disk", "second", "reviewed.csv", 255, "",
       "Error: cannot write standard output: No space left on device\n", true, true},
  };
  for (const auto &c : cases) {
    const std::string out = root + "/out-" + std::string(c.name).substr(0, 5);
    const std::string ini = root + "/roc.ini";
    WriteTextFile(ini, "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + root +
                           "/in\n[input/zc]\nenable=1\n[output]\n"
                           "directory=" +
                           out + "\n[classifier]\nclassifier=" + c.package + "\n");
    const std::string path = std::string(c.roc) == "none" ? "none" : root + "/" + c.roc;
    const ProgramResult r = RunNoctivagrant(
        root, ini, {"--classifier", root + "/" + c.package + ".zip", "--clusterautoidroc", path}, c.fullDisk);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err << r.out;
    if (!c.printed.empty()) {
      const size_t at = r.out.find("ROWS USED ");
      ASSERT_NE(at, std::string::npos) << c.name << ": " << r.out;
      EXPECT_EQ(r.out.substr(at), c.printed) << c.name;
    } else {
      EXPECT_EQ(r.out.find("Recordings,"), std::string::npos) << c.name << ": " << r.out;
    }
    std::string err = c.err;
    const size_t p = err.find("PATH");
    if (p != std::string::npos) err.replace(p, 4, path);
    if (!err.empty()) {
      EXPECT_NE(r.err.find(err), std::string::npos) << c.name << ": " << r.err;
    }
    if (c.matrix) {
      EXPECT_EQ(ReadTextFile(out + "/matrix.dat"), MatrixDat({2, 1, 0, 1}, 2)) << c.name;
    } else {
      EXPECT_FALSE(Exists(out + "/matrix.dat")) << c.name;
    }
  }
  RemoveTree(root);
}

}  // namespace classifier_training_test
