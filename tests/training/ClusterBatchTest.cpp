// Clustering through the real program: a folder of synthetic bat recordings (three
// call types, the type in each file name, several call trains per file) is clustered
// end to end. The outside scorer compares the types with the TOP1MATCH column of
// cluster.csv, Python reads cluster.csv and the state file, and one worker and three
// give the same rows.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ClusterModel.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"

namespace cluster_batch_test {

NV_THREADED_SUITE(ClusterBatch)

const std::string kScores = std::string(NV_SOURCE_DIR) + "/tests/tools/cluster_scores.py";

struct CallType {
  const char *name;
  double f0, f1, duration;  // Hz, Hz, s
};
// The 90 -> 40 kHz sweep comes last and only into the k-means run. It is the one type
// whose calls span several model states, so every gap between the calls of a train is
// a jump back to a start state; which start state depends on a call's first points,
// which vary from call to call in a recording, and each such jump is rare enough to
// score 100 in its transition slot. Those slots outweigh the rest of the unit vector,
// so two trains lie up to ~1.3 apart, wider than the default join distance; that run
// joins at 0.8 and writes rows out to distance 2.
const CallType kTypes[] = {
    {"fmlow", 60000, 45000, 0.006}, {"cf", 30000, 30000, 0.010}, {"fmhigh", 90000, 40000, 0.003}};
constexpr int kTypeCount = 2;  // the types of the default runs
constexpr int kAllTypes = sizeof kTypes / sizeof kTypes[0];
constexpr int kTrainsPerFile = 4;
constexpr int kFilesPerType = 3;
constexpr int kRate = 384000;

std::string Str(const fixtures::Bytes &b) { return std::string(b.begin(), b.end()); }

// Trains of four calls 20 ms apart, 150 ms between trains, in seeded noise.
void WriteRecordings(const std::string &in, int types = kTypeCount, int files = kFilesPerType) {
  for (int t = 0; t < types; ++t) {
    for (int f = 0; f < files; ++f) {
      fixtures::SweepCall shape;
      shape.f0 = kTypes[t].f0;
      shape.f1 = kTypes[t].f1;
      shape.duration = kTypes[t].duration;
      std::vector<fixtures::SweepCall> calls;
      for (int k = 0; k < kTrainsPerFile; ++k) {
        // A little jitter per train keeps the detections apart.
        fixtures::SweepCall s = shape;
        s.f0 *= 1.0 + 0.005 * (k - 1);
        s.f1 *= 1.0 + 0.005 * (k - 1);
        for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05 + 0.15 * k, 0.02, 4, s)) calls.push_back(c);
      }
      fixtures::WavParts wav;
      wav.sampleRate = kRate;
      wav.samples = fixtures::RenderChannel(kRate, 0.05 + 0.15 * kTrainsPerFile, calls, 30, 17 + 5 * t + f);
      WriteTextFile(in + "/" + kTypes[t].name + "_" + std::to_string(f) + ".wav", Str(fixtures::BuildWav(wav)));
    }
  }
}

struct ClusterRunResult {
  ProgramResult result;
  std::string csv;
  bool nvc = false;
};

ClusterRunResult RunClustering(const std::string &root, const std::string &in, int threads, const std::string &extra,
                               const std::vector<std::string> &args, int mode = 1) {
  const std::string out = root + "/out" + std::to_string(threads) + "m" + std::to_string(mode);
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=" + std::to_string(threads) + "\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + out + "\n[analysis]\nmaxgap0=60\n[cluster]\nmode=" +
                                     std::to_string(mode) + "\n" + extra);
  std::vector<std::string> all = {"--batch", root + "/s.ini"};
  all.insert(all.end(), args.begin(), args.end());
  ClusterRunResult r;
  r.result = RunProgram(NV_BINARY, all, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  r.csv = out + "/cluster.csv";
  struct stat st;
  r.nvc = stat((out + "/cluster.nvc").c_str(), &st) == 0;
  return r;
}

// "type TOP1MATCH" per row, the rows sorted, and the row count, by Python's csv.
std::string TypePairs(const std::string &csv) {
  const char *script = R"PY(
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
for r in rows:
    print(r['IN FILE'].split('_')[0], r['TOP1MATCH'])
)PY";
  const ProgramResult r = RunProgram("python3", {"-c", script, csv});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::map<std::string, double> Scores(const std::string &root, const std::string &pairs) {
  WriteTextFile(root + "/pairs.txt", pairs);
  const ProgramResult r = RunProgram("python3", {kScores, root + "/pairs.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, double> out;
  std::istringstream text(r.out);
  std::string key;
  double value;
  while (text >> key >> value) out[key] = value;
  return out;
}

// Two cluster tables hold the same rows; the distances, which depend on how the
// workers' sub-clusterers shared the frames out, agree within 0.02.
std::string CompareTables(const std::string &a, const std::string &b) {
  const char *script = R"PY(
import csv, sys
def rows(p):
    return sorted(list(csv.reader(open(p, newline='', encoding='utf-8')))[1:])
a, b = rows(sys.argv[1]), rows(sys.argv[2])
head = next(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))
dist = [i for i, h in enumerate(head) if h.endswith('DIST')]
if len(a) != len(b) or not a: print('rows', len(a), len(b)); sys.exit()
for x, y in zip(a, b):
    for i in range(len(head)):
        if i in dist:
            if (x[i] == '') != (y[i] == '') or (x[i] and abs(float(x[i]) - float(y[i])) > 0.02): print('distance', x, y)
        elif x[i] != y[i]: print('differs', head[i], x, y)
print('DONE')
)PY";
  const ProgramResult r = RunProgram("python3", {"-c", script, a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

long CountLine(const std::string &out, const std::string &key) {
  const size_t at = out.find(key + " ");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size() + 1));
}

TEST(ClusterBatch, BatCallTypesClusteredEndToEnd) {
  const std::string root = MakeTempFolder("nv-cluster-batch");
  const std::string in = root + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const std::string all = root + "/all";
  ASSERT_EQ(mkdir(all.c_str(), 0755), 0);
  WriteRecordings(in);
  WriteRecordings(all, kAllTypes);
  const int allTrains = kAllTypes * kFilesPerType * kTrainsPerFile;

  // k-means with as many clusters as types: the types are the clusters.
  const ClusterRunResult kmeans =
      RunClustering(root, all, 1, "maxclusters=3\nmaxdist=0.8\nmaxdistscan=2\n", {"--clusterusekmeans"});
  ASSERT_EQ(kmeans.result.status, 0) << kmeans.result.err << kmeans.result.out;
  EXPECT_EQ(CountLine(kmeans.result.out, "DETECTION COUNT"), allTrains) << kmeans.result.out;
  EXPECT_GT(CountLine(kmeans.result.out, "FRAME COUNT"), allTrains) << kmeans.result.out;
  EXPECT_TRUE(kmeans.nvc);
  const std::string pairs = TypePairs(kmeans.csv);
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), '\n'), allTrains) << pairs;
  const std::map<std::string, double> s = Scores(root, pairs);
  EXPECT_GE(s.at("ari"), 0.9) << pairs;

  // Defaults, with one worker and with three: the same rows; each cluster holds one type.
  const ClusterRunResult one = RunClustering(root, in, 1, "", {});
  const ClusterRunResult three = RunClustering(root, in, 3, "", {});
  ASSERT_EQ(one.result.status, 0) << one.result.err;
  ASSERT_EQ(three.result.status, 0) << three.result.err;
  EXPECT_TRUE(one.nvc && three.nvc);
  EXPECT_EQ(CompareTables(one.csv, three.csv), "DONE\n");
  EXPECT_GE(Scores(root, TypePairs(one.csv)).at("homogeneity"), 0.95) << TypePairs(one.csv);
  // The stages leave no temp files behind.
  const ProgramResult left = RunProgram(
      "sh", {"-c", "ls " + root + "/home/.noctivagrant 2>/dev/null; find " + root + "/home -name 'cluster_*.tmp'"});
  EXPECT_EQ(left.out.find("cluster_"), std::string::npos) << left.out;

  // Scanning the same folder against the saved model gives each detection its row again.
  const ClusterRunResult scan = RunClustering(root, in, 2, "", {"--clusterusenvc", root + "/out1m1/cluster.nvc"}, 3);
  ASSERT_EQ(scan.result.status, 0) << scan.result.err;
  EXPECT_FALSE(scan.nvc);
  EXPECT_EQ(CompareTables(one.csv, scan.csv), "DONE\n");
  RemoveTree(root);
}

// The same batch twice at eight workers (as many as the machine allows) gives the same
// cluster.nvc byte for byte: the workers' sums join the model in worker order, whatever
// order they end in.
TEST(ClusterBatch, SameBatchTwiceGivesTheSameModelBytes) {
  const std::string root = MakeTempFolder("nv-cluster-twice");
  const std::string in = root + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  WriteRecordings(in);
  for (int run = 0; run < 2; ++run) {
    const ClusterRunResult r = RunClustering(root, in, 8, "", {});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
  }
  // The second run moved the first one's model aside.
  const std::string first = ReadTextFile(root + "/out8m1/cluster.nvc.bak1");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(ReadTextFile(root + "/out8m1/cluster.nvc") == first);
  RemoveTree(root);
}

// Runs the program with HOME at home and kills it (SIGKILL, as a job-table cancel
// does) delayMs after its standard output showed `line`. True when it was killed, false
// when it ended first.
bool RunAndKill(const std::vector<std::string> &args, const std::string &home, const std::string &line, int delayMs) {
  const WatchedRun run = RunWatched(NV_BINARY, args, home, line, [delayMs](pid_t pid) {
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(pid, SIGKILL);
  });
  return WIFSIGNALED(run.waitStatus) && WTERMSIG(run.waitStatus) == SIGKILL;
}

// Killed at any moment of the stages, the program leaves no state file or a whole one,
// and never a batch database file.
TEST(ClusterBatch, KilledDuringTheStages) {
  const std::string root = MakeTempFolder("nv-cluster-kill");
  const std::string in = root + "/in", out = root + "/out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  WriteRecordings(in);
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + out + "\n[analysis]\nmaxgap0=60\n[cluster]\nmode=1\n");
  int killed = 0;
  for (int delayMs : {0, 40, 120}) {
    RemoveTree(out);
    const bool k = RunAndKill({"--batch", root + "/s.ini"}, root + "/home", "FRAME COUNT", delayMs);
    killed += k;
    struct stat st;
    if (stat((out + "/cluster.nvc").c_str(), &st) == 0) {
      ClusterSettings settings;
      settings.mode = 3;
      ClusterModel model(&settings);
      EXPECT_TRUE(model.Load(wxString::FromUTF8(out + "/cluster.nvc"), nullptr)) << delayMs;
    }
    if (k) {
      EXPECT_NE(stat((out + "/db-batch.qdb").c_str(), &st), 0) << delayMs;
    }
  }
  EXPECT_GE(killed, 1);
  RemoveTree(root);
}

// The temp files left in the program's temp folder below a home folder.
int TempFilesLeft(const std::string &home) {
  const ProgramResult r = RunProgram("find", {home, "-name", "cluster_*.tmp"});
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

// Settings or inputs that leave nothing to build a model from end the job with its
// error and leave no state file, no rows and no temp files (a cluster limit below 1 is
// refused before the batch starts).
TEST(ClusterBatch, NothingToBuildIsAnError) {
  const std::string root = MakeTempFolder("nv-cluster-ends");
  const std::string in = root + "/in", quiet = root + "/quiet";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(quiet.c_str(), 0755), 0);
  WriteRecordings(in, 1, 1);
  fixtures::WavParts noise;
  noise.sampleRate = kRate;
  noise.samples = fixtures::RenderChannel(kRate, 0.1, {}, 30, 5);
  WriteTextFile(quiet + "/noise.wav", Str(fixtures::BuildWav(noise)));
  const struct {
    const char *settings;
    const std::string *folder;
    const char *message;
    bool beforeTheBatch;  // refused before any output is made
  } cases[] = {{"maxclusters=0\n", &in, "Invalid /cluster/maxclusters 0: at least 1\n", true},
               {"", &quiet, "No detections to cluster", false}};
  for (const auto &k : cases) {
    const ClusterRunResult r = RunClustering(root, *k.folder, 1, k.settings, {});
    EXPECT_EQ(r.result.status, 255) << k.settings;
    EXPECT_NE(r.result.err.find(k.message), std::string::npos) << r.result.err;
    EXPECT_FALSE(r.nvc) << k.settings;
    struct stat st;
    if (k.beforeTheBatch)
      EXPECT_NE(stat(r.csv.c_str(), &st), 0) << k.settings;
    else
      EXPECT_EQ(TypePairs(r.csv), "") << k.settings;
    EXPECT_EQ(TempFilesLeft(root + "/home"), 0) << k.message;
  }
  RemoveTree(root);
}

// Mode 4 names every detection "nocluster" at distance 0; "/cluster/maxdistscan" 0
// writes no rows.
TEST(ClusterBatch, ScanNullRows) {
  const std::string root = MakeTempFolder("nv-cluster-null");
  const std::string in = root + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  WriteRecordings(in, 1, 1);
  const ClusterRunResult none = RunClustering(root, in, 1, "maxdistscan=0\n", {}, 4);
  ASSERT_EQ(none.result.status, 0) << none.result.err;
  EXPECT_EQ(TypePairs(none.csv), "");
  const ClusterRunResult rows = RunClustering(root, in, 2, "", {}, 4);
  ASSERT_EQ(rows.result.status, 0) << rows.result.err;
  std::string expected;
  for (int k = 0; k < kTrainsPerFile; ++k) expected += std::string(kTypes[0].name) + " nocluster\n";
  EXPECT_EQ(TypePairs(rows.csv), expected);
  EXPECT_FALSE(rows.nvc);
  RemoveTree(root);
}

// Audible mode: three syllable types at 48 kHz, each file four syllables 800 ms apart.
TEST(ClusterBatch, AudibleSyllableTypesClusteredEndToEnd) {
  const std::string root = MakeTempFolder("nv-cluster-audible");
  const std::string in = root + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const CallType types[] = {{"up", 3000, 5000, 0.2}, {"low", 1000, 1600, 0.3}, {"down", 7000, 5500, 0.15}};
  const int files = 2, syllables = 4;
  for (int t = 0; t < 3; ++t) {
    for (int f = 0; f < files; ++f) {
      fixtures::SweepCall shape;
      shape.f0 = types[t].f0;
      shape.f1 = types[t].f1;
      shape.duration = types[t].duration;
      shape.amplitude = 6000;
      shape.ramp = 0.01;
      fixtures::WavParts wav;
      wav.sampleRate = 48000;
      wav.samples = fixtures::RenderChannel(48000, 0.3 + 0.8 * syllables,
                                            fixtures::CallTrain(0.3, 0.8, syllables, shape), 30, 7 + 3 * t + f);
      WriteTextFile(in + "/" + types[t].name + "_" + std::to_string(f) + ".wav", Str(fixtures::BuildWav(wav)));
    }
  }
  WriteTextFile(root + "/s.ini", "[global]\nmode=1\nthreads=2\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + root + "/out\n[cluster]\nmode=1\nmaxclusters=3\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/s.ini", "--clusterusekmeans"},
                                     {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(CountLine(r.out, "DETECTION COUNT"), 3 * files * syllables) << r.out;
  const std::string pairs = TypePairs(root + "/out/cluster.csv");
  EXPECT_EQ(std::count(pairs.begin(), pairs.end(), '\n'), 3 * files * syllables) << pairs;
  EXPECT_GE(Scores(root, pairs).at("ari"), 0.9) << pairs;
  RemoveTree(root);
}

// The bat calls as zero-crossing recordings (ratio 8), cut at "/output/max" 1 s, the
// last train of each file across the cut: each train is one detection, at its start,
// none repeated or split by the cut, and the types are the clusters. WAV output is on:
// only then does the reader render the file as frames that a cut can end (otherwise
// the whole file passes in one frame).
TEST(ClusterBatch, ZeroCrossingRecordingsCutAtTheLengthLimit) {
  const std::string root = MakeTempFolder("nv-cluster-zc");
  const std::string in = root + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  // The file's times start at its first crossing: trains at 0, 0.325, 0.65 and 0.975 s
  // there, the last one's calls running to 1.035 s.
  const int trains = 4, files = 2;
  const double first = 0.05, spacing = 0.325;
  for (int t = 0; t < kAllTypes; ++t) {
    for (int f = 0; f < files; ++f) {
      std::vector<double> seconds;
      for (int k = 0; k < trains; ++k) {
        fixtures::SweepCall shape;
        shape.f0 = kTypes[t].f0 * (1.0 + 0.005 * (k - 1 + f));
        shape.f1 = kTypes[t].f1 * (1.0 + 0.005 * (k - 1 + f));
        shape.duration = kTypes[t].duration;
        for (const fixtures::SweepCall &c : fixtures::CallTrain(first + spacing * k, 0.02, 4, shape)) {
          const std::vector<double> z = fixtures::AnalyticZeroCrossings(c);
          seconds.insert(seconds.end(), z.begin(), z.end());
        }
      }
      const fixtures::Bytes bytes = fixtures::ZcFileOfCrossings(seconds);
      WriteTextFile(in + "/" + kTypes[t].name + "_" + std::to_string(f) + ".zc",
                    std::string(bytes.begin(), bytes.end()));
    }
  }
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                                     "\n[input/zc]\nenable=1\n[output]\nmax=1\ndirectory=" + root +
                                     "/out\n[output/wav]\nenable0=1\n[analysis]\nmaxgap0=60\n[cluster]\nmode=1\n"
                                     "maxclusters=3\nmaxdistscan=100\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/s.ini", "--clusterusekmeans"},
                                     {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(CountLine(r.out, "DETECTION COUNT"), kAllTypes * files * trains) << r.out;
  EXPECT_TRUE(r.out.find("FRAME COUNT") != std::string::npos) << r.out;
  // Every detection has its row (any distance): per recording, the rows' offsets.
  const ProgramResult offsets = RunProgram("python3", {"-c", R"PY(
import csv, sys
rows = {}
for r in csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')):
    rows.setdefault(r['IN FILE'], []).append(float(r['OFFSET']))
for name in sorted(rows):
    print(name, ' '.join('%.3f' % o for o in sorted(rows[name])))
)PY",
                                                       root + "/out/cluster.csv"});
  ASSERT_EQ(offsets.status, 0) << offsets.err;
  std::string expected;
  for (const char *name : {"cf", "fmhigh", "fmlow"})
    for (int f = 0; f < files; ++f) {
      expected += std::string(name) + "_" + std::to_string(f) + ".zc";
      for (int k = 0; k < trains; ++k) expected += " " + std::string(wxString::Format("%.3f", spacing * k).utf8_str());
      expected += "\n";
    }
  EXPECT_EQ(offsets.out, expected);
  // And the three types are the three clusters.
  const std::string pairs = TypePairs(root + "/out/cluster.csv");
  EXPECT_GE(Scores(root, pairs).at("ari"), 0.9) << pairs;
  RemoveTree(root);
}

}  // namespace cluster_batch_test
