// What a clustering batch says about the reviewed table it was given and the rows it
// wrote, through the real program: tables that match little or nothing, labels that
// cannot be labels, scans whose nearest cluster has no enabled class, and the settings
// a scan really ran with.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cluster/ClusterModel.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TestTiming.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/cluster/ClusterTestSupport.h"

namespace cluster_review_test {

NV_THREADED_SUITE(ClusterReview)

constexpr int kRate = 384000;
constexpr int kTrains = 4;
constexpr int kFiles = 2;
const char *const kHeader = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";

// kFiles recordings "fm_<f>.wav" of kTrains trains of four 60 -> 45 kHz calls each, a
// train starting at 0.05 + 0.15 k s: one detection per train.
void MakeRecordings(const std::string &folder) {
  mkdir(folder.c_str(), 0755);
  for (int f = 0; f < kFiles; ++f) {
    std::vector<fixtures::SweepCall> calls;
    for (int k = 0; k < kTrains; ++k) {
      fixtures::SweepCall s;
      s.f0 = 60000 * (1.0 + 0.004 * (k - 1));
      s.f1 = 45000 * (1.0 + 0.004 * (k - 1));
      s.duration = 0.006;
      for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05 + 0.15 * k, 0.02, 4, s)) calls.push_back(c);
    }
    fixtures::WavParts wav;
    wav.sampleRate = kRate;
    wav.samples = fixtures::RenderChannel(kRate, 0.05 + 0.15 * kTrains, calls, 30, 40 + f);
    const fixtures::Bytes bytes = fixtures::BuildWav(wav);
    WriteTextFile(folder + "/fm_" + std::to_string(f) + ".wav", std::string(bytes.begin(), bytes.end()));
  }
}

// One row per train, each holding its detection, with the given folder, offset text and
// label; row `quoteRow` (1-based, 0 for none) has its label opened by a stray quote.
std::string Table(const std::string &folder, const std::string &label, bool commaDecimals = false, int quoteRow = 0) {
  std::string csv = kHeader;
  int row = 0;
  for (int f = 0; f < kFiles; ++f)
    for (int k = 0; k < kTrains; ++k) {
      ++row;
      std::string offset = std::to_string(0.04 + 0.15 * k).substr(0, 4);
      if (commaDecimals) offset = "\"" + offset.replace(1, 1, ",") + "\"";
      csv += folder + ",fm_" + std::to_string(f) + ".wav,0," + offset + ",0.1," + (row == quoteRow ? "\"" : "") +
             label + "\n";
    }
  return csv;
}

struct Env {
  std::string root, in, home;
  Env() : root(MakeTempFolder("nv-cluster-review")), in(root + "/in"), home(root + "/home") { MakeRecordings(in); }
  ~Env() { RemoveTree(root); }
  ProgramResult Run(const std::string &out, int mode, const std::string &cluster, std::vector<std::string> args) const {
    WriteTextFile(root + "/s.ini",
                  "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in + "\n[output]\ndirectory=" + out +
                      "\n[analysis]\nmaxgap0=60\n[cluster]\nmode=" + std::to_string(mode) + "\n" + cluster);
    args.insert(args.begin(), {"--batch", root + "/s.ini"});
    return RunProgram(NV_BINARY, args, {{"HOME", home}, {"TZ", "UTC"}});
  }
  int TempFilesLeft() const {
    const ProgramResult r = RunProgram("find", {home, "-name", "cluster_*.tmp"});
    return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
  }
};

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Data rows of a cluster.csv.
int Rows(const std::string &csv) {
  const std::string text = ReadTextFile(csv);
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  return lines > 0 ? lines - 1 : 0;
}

TEST(ClusterReview, ReviewedTablesSayWhatTheyMatched) {
  Env env;
  const std::string longLabel(256, 'm');
  const struct {
    const char *what;
    int mode;
    std::string table;
    std::vector<std::string> args;
    int status;
    const char *line;   // on standard output
    const char *error;  // the start of standard error; empty for none
  } cases[] = {
      // Blanks around the label go, and the label of rows naming no recording of the
      // batch gets no class.
      {"labels with blanks, rows of another recording",
       2,
       Table("", " fm ") + ",gone.wav,0,0.04,0.1,other\n,gone.wav,0,0.19,0.1,other\n",
       {},
       0,
       "MATCHED 8 of 8 detections\nUNMATCHED ROWS 2 of 10\n",
       ""},
      {"a stray quote in row 3",
       2,
       Table("", "fm", false, 3),
       {},
       255,
       "",
       "cluster.csv row 3: MANUAL ID holds a line break"},
      {"a label over 255 bytes", 2, Table("", longLabel), {}, 255, "", "cluster.csv row 1: MANUAL ID is longer"},
      {"folders renamed since the table was made",
       2,
       Table("night1", "fm"),
       {},
       255,
       "MATCHED 0 of 8 detections\nUNMATCHED ROWS 8 of 8\n",
       "No detection matched a labelled row"},
      {"comma decimals",
       2,
       Table("", "fm", true),
       {},
       255,
       "MATCHED 0 of 8 detections\n",
       "No detection matched a labelled row"},
      {"only the header",
       2,
       kHeader,
       {},
       255,
       "MATCHED 0 of 8 detections\nUNMATCHED ROWS 0 of 0\n",
       "No detection matched a labelled row"},
      {"a filter that matches nothing",
       4,
       Table("night1", "fm"),
       {"--clusterfilter"},
       255,
       "MATCHED 0 of 8 detections\n",
       "No detection matched a labelled row"},
  };
  int run = 0;
  for (const auto &k : cases) {
    const std::string table = env.root + "/reviewed" + std::to_string(run) + ".csv";
    const std::string out = env.root + "/out" + std::to_string(run++);
    WriteTextFile(table, k.table);
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--clusterusecsv", table});
    // Eight detections of one call type: joined at a wide distance they make a cluster.
    const ProgramResult r = env.Run(out, k.mode, "maxdist=2\n", args);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.err;
    EXPECT_NE(r.out.find(k.line), std::string::npos) << k.what << ": " << r.out;
    if (*k.error)
      EXPECT_EQ(r.err.rfind(k.error, 0), 0u) << k.what << ": " << r.err;
    else
      EXPECT_EQ(r.err, "") << k.what;
    EXPECT_EQ(Exists(out + "/cluster.nvc"), k.status == 0 && k.mode == 2) << k.what;
    EXPECT_EQ(env.TempFilesLeft(), 0) << k.what;
    if (k.status != 0 || k.mode != 2) continue;
    // The model's classes are the labels that matched, without their blanks.
    ClusterSettings settings;
    settings.mode = 3;
    ClusterModel model(&settings);
    wxString why;
    ASSERT_TRUE(model.Load(wxString::FromUTF8((out + "/cluster.nvc").c_str()), &why)) << why;
    ASSERT_EQ(model.GetClassCount(), 1) << k.what;
    EXPECT_EQ(model.GetName(0), "fm") << k.what;
    EXPECT_NE(r.out.find("ROWS " + std::to_string(Rows(out + "/cluster.csv")) + " of 8 detections\n"),
              std::string::npos)
        << r.out;
  }
}

// A labelled model whose only cluster holds class "A": with only "B" enabled no
// detection has a class, so none gets a row (nor a "C:" line); with "A" every one
// does. The batch's settings record shows the limits of the model it scanned with.
TEST(ClusterReview, ScanRowsNeedAnEnabledClass) {
  Env env;
  TinyModel t;
  MakeTinyModel(t, {0, 2, 3, 1, {"A", "B"}, false});
  t.settings.window.minFrequency = 8000;
  t.settings.window.maxFrequency = 120000;
  t.settings.window.minDuration = 2;
  t.settings.window.maxDuration = 500;
  t.settings.window.maxGap = 0.06;
  const std::string nvc = env.root + "/m.nvc";
  ASSERT_TRUE(t.model->Write(wxString::FromUTF8(nvc.c_str())));
  for (const char *enabled : {"B", "A"}) {
    const std::string out = env.root + "/scan" + enabled;
    const ProgramResult r =
        env.Run(out, 3, "maxdistscan=1000000\nmaxstates=12\n", {"--clusterusenvc", nvc, "--clusterenable", enabled});
    ASSERT_EQ(r.status, 0) << enabled << ": " << r.err;
    const int rows = Rows(out + "/cluster.csv");
    EXPECT_EQ(rows, std::string(enabled) == "A" ? kFiles * kTrains : 0) << enabled;
    const ProgramResult db = RunProgram("gzip", {"-dc", out + "/db-batch.qdb"});
    ASSERT_EQ(db.status, 0);
    size_t clusterLines = 0;
    for (size_t at = db.out.find("\r\nC:"); at != std::string::npos; at = db.out.find("\r\nC:", at + 1)) ++clusterLines;
    EXPECT_EQ(clusterLines, static_cast<size_t>(rows)) << enabled;
    EXPECT_EQ(db.out.find(",,0,,0,,0,"), std::string::npos) << enabled;
    // The model's 3 states and 8 kHz, not the settings file's 12 and its default.
    EXPECT_NE(db.out.find("\"\"max states\"\":3,"), std::string::npos) << enabled;
    EXPECT_NE(db.out.find("\"\"min freq\"\":8000,"), std::string::npos) << enabled;
  }
}

// 30,000 distinct labels (a table of free text) are refused at once, not turned into
// a quadratic number of pairwise classifiers.
TEST(ClusterReview, ManyLabelsAreRefusedInBoundedTimeAndMemory) {
  Env env;
  std::string csv = kHeader;
  for (int i = 0; i < 30000; ++i) csv += ",fm_0.wav,0," + std::to_string(i) + ",0.01,label" + std::to_string(i) + "\n";
  WriteTextFile(env.root + "/many.csv", csv);
  WriteTextFile(env.root + "/s.ini", "[global]\nmode=0\n[input]\ndirectory=" + env.in +
                                         "\n[output]\ndirectory=" + env.root + "/out\n[cluster]\nmode=2\n");
  const std::string peak = env.root + "/peak.txt";
  const auto start = std::chrono::steady_clock::now();
  // GNU time reports the program's peak resident size in kB.
  const ProgramResult r = RunProgram(
      "/usr/bin/time",
      {"-f", "%M", "-o", peak, NV_BINARY, "--batch", env.root + "/s.ini", "--clusterusecsv", env.root + "/many.csv"},
      {{"HOME", env.home}, {"TZ", "UTC"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "cluster.csv has 30000 distinct MANUAL ID labels; at most 1000 are allowed\n");
  EXPECT_LT(seconds, 20.0 * kSlowBuildFactor);  // the sanitizer trees run the program several times slower
  // Its last line; a line on the exit status may come first.
  std::string kb = ReadTextFile(peak);
  while (!kb.empty() && kb.back() == '\n') kb.pop_back();
  kb = kb.substr(kb.rfind('\n') == std::string::npos ? 0 : kb.rfind('\n') + 1);
  ASSERT_FALSE(kb.empty());
  EXPECT_LT(std::stol(kb), 1024L * 1024L) << kb;  // under a GB, sanitizer shadow included
  EXPECT_FALSE(Exists(env.root + "/out/log.txt"));
}

}  // namespace cluster_review_test
