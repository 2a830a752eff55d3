// Labelled clustering through the real program. A first, unsupervised run gives the
// cluster table; the test fills in its MANUAL ID column (the call type, one type under
// a label full of quoting hazards), leaves one recording without IDs and one detection
// without a row; the labelled run then drops those detections, names the rows by the
// labels and saves a labelled model, which a scan of recordings it never saw uses to
// name their calls. The same table filters a scan-null run. The audible round trip
// takes its table from where the test put the syllables.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"
#include "training/ClusterJob.h"

namespace cluster_labelled_test {

NV_THREADED_TEST(ClusterLabelled, AudibleReviewedTableRoundTrip)
NV_THREADED_TEST(ClusterLabelled, ReviewedTableRoundTrip)

using batchtest::Python;

constexpr int kRate = 384000;
constexpr int kTrains = 4;

struct Type {
  const char *name;
  double f0, f1, duration;
};
const Type kLabelledTypes[] = {{"fmlow", 60000, 45000, 0.006}, {"cf", 30000, 30000, 0.010}};

// files recordings per type, kTrains trains each, noise seeded from seed.
void MakeFolder(const std::string &folder, int files, int seed) {
  mkdir(folder.c_str(), 0755);
  for (const Type &t : kLabelledTypes) {
    for (int f = 0; f < files; ++f, ++seed) {
      std::vector<fixtures::SweepCall> calls;
      for (int k = 0; k < kTrains; ++k) {
        fixtures::SweepCall s;
        s.f0 = t.f0 * (1.0 + 0.004 * (k - 1));
        s.f1 = t.f1 * (1.0 + 0.004 * (k - 1));
        s.duration = t.duration;
        for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05 + 0.15 * k, 0.02, 4, s)) calls.push_back(c);
      }
      fixtures::WavParts wav;
      wav.sampleRate = kRate;
      wav.samples = fixtures::RenderChannel(kRate, 0.05 + 0.15 * kTrains, calls, 30, seed);
      const fixtures::Bytes bytes = fixtures::BuildWav(wav);
      WriteTextFile(folder + "/" + t.name + "_" + std::to_string(f) + ".wav", std::string(bytes.begin(), bytes.end()));
    }
  }
}

ProgramResult RunBatch(const std::string &root, const std::string &in, const std::string &out, int mode, int threads,
                       const std::string &extra, std::vector<std::string> args) {
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=" + std::to_string(threads) + "\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + out + "\n" + extra +
                                     "[analysis]\nmaxgap0=60\n[cluster]\nmode=" + std::to_string(mode) + "\n");
  args.insert(args.begin(), {"--batch", root + "/s.ini"});
  return RunProgram(NV_BINARY, args, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
}

long CountLine(const std::string &out, const std::string &key) {
  const size_t at = out.find(key + " ");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size() + 1));
}

// The label each type gets; prints the count of rows that keep one.
const char *const kReview = R"PY(
import csv, sys
labels = {'fmlow': 'a"b\\c \u00e9', 'cf': 'cf'}
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
head = list(rows[0].keys())
kept = []
for r in rows:
    if r['IN FILE'] == 'fmlow_1.wav' and float(r['OFFSET']) < 0.1:
        continue  # this detection has no row
    r['MANUAL ID'] = '' if r['IN FILE'] == 'cf_2.wav' else labels[r['IN FILE'].split('_')[0]]
    kept.append(r)
w = csv.DictWriter(open(sys.argv[2], 'w', newline='', encoding='utf-8'), fieldnames=head)
w.writeheader()
w.writerows(kept)
print(sum(1 for r in kept if r['MANUAL ID']))
)PY";

// "rows right files..." for a cluster table: rows whose TOP1MATCH is their type's label
// (with "suffix": the label, "." and a cluster index).
const char *const kScore = R"PY(
import csv, re, sys
labels = {'fmlow': 'a"b\\c \u00e9', 'cf': 'cf'}
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
tail = r'\.\d+' if sys.argv[2:] == ['suffix'] else ''
right = sum(1 for r in rows if re.fullmatch(re.escape(labels[r['IN FILE'].split('_')[0]]) + tail, r['TOP1MATCH']))
print(len(rows), right, ' '.join(sorted(set(r['IN FILE'] for r in rows))))
)PY";

// The labelled state file: flags, class count and the names, by struct.
const char *const kStateFile = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
names_at = struct.unpack('>i', b[8:12])[0]
print(b[:4].decode(), b[6] & 1, struct.unpack('>i', b[20:24])[0],
      '|'.join(n.decode('utf-8') for n in b[names_at:].split(b'\0')[:-1]))
)PY";

// A bat-mode state file with one class: its K flag bytes, all set, lead straight to the
// names (no pair bytes).
const char *const kSingleClass = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
names_at, S, C = struct.unpack('>i', b[8:12])[0], struct.unpack('>i', b[12:16])[0], struct.unpack('>i', b[20:24])[0]
V = 22 + S * (2 * 2 + S + 1)
at = 48 + 3 * 11 * 8 + 2 * 12 * 8 + 3 * S * 2 * 4 + S * 4 + S * S * 4 + S * 4
K = struct.unpack('>i', b[at:at + 4])[0]
flags = b[at + 4 + K * 2 * V * 4:names_at]
print(C, K > 0 and flags == b'\x01' * K, b[names_at:].split(b'\0')[0].decode())
)PY";

// The database file's cluster lines, and those with the label as a field.
const char *const kDatabase = R"PY(
import csv, gzip, sys
label = 'a"b\\c \u00e9'
lines = [l for l in gzip.open(sys.argv[1], 'rt', encoding='utf-8', newline='').read().split('\r\n') if l.startswith('C:')]
print(len(lines), sum(1 for l in lines if label in next(csv.reader([l[2:]]))))
)PY";

TEST(ClusterLabelled, ReviewedTableRoundTrip) {
  const std::string root = MakeTempFolder("nv-cluster-labelled");
  const std::string in = root + "/in", held = root + "/held";
  MakeFolder(in, 3, 17);
  MakeFolder(held, 1, 101);

  const ProgramResult first = RunBatch(root, in, root + "/out1", 1, 1, "", {"--clusterusekmeans"});
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  const std::string reviewed = root + "/reviewed.csv";
  const long labelled = std::stol(Python(kReview, {root + "/out1/cluster.csv", reviewed}));
  // Every train had its row; one recording's four and one more lose their ID.
  const long trains = 2 * 3 * kTrains;
  ASSERT_EQ(labelled, trains - kTrains - 1);

  // Three workers take fixed slices of the six recordings: the first has the "cf" ones,
  // the second the others, the third none; the testing stage joins the flags of all.
  // Rows name the label with its cluster index; the model keeps the bare labels.
  const ProgramResult second =
      RunBatch(root, in, root + "/out2", 2, 3, "", {"--clusterusecsv", reviewed, "--clusteroutputcluster"});
  ASSERT_EQ(second.status, 0) << second.err << second.out;
  EXPECT_EQ(CountLine(second.out, "DETECTION COUNT"), labelled) << second.out;
  std::istringstream rows(Python(kScore, {root + "/out2/cluster.csv", "suffix"}));
  long count = 0, right = 0;
  std::string files;
  rows >> count >> right;
  std::getline(rows, files);
  EXPECT_LE(count, labelled);
  EXPECT_GE(right, 0.9 * labelled) << count << " rows";
  EXPECT_EQ(files.find("cf_2.wav"), std::string::npos) << files;
  EXPECT_EQ(Python(kStateFile, {root + "/out2/cluster.nvc"}), "Nncs 1 2 cf|a\"b\\c \xc3\xa9\n");
  const std::string db = Python(kDatabase, {root + "/out2/db-batch.qdb"});
  EXPECT_EQ(std::stol(db), count) << db;
  EXPECT_GT(std::stol(db.substr(db.find(' '))), 0) << db;

  // Recordings the model never saw, named by its labels.
  const ProgramResult scan =
      RunBatch(root, held, root + "/out3", 3, 2, "", {"--clusterusenvc", root + "/out2/cluster.nvc"});
  ASSERT_EQ(scan.status, 0) << scan.err << scan.out;
  std::istringstream scanned(Python(kScore, {root + "/out3/cluster.csv"}));
  scanned >> count >> right;
  EXPECT_GE(right, 0.9 * 2 * kTrains) << count << " rows";

  // One label for every call of the held-out folder: class flags and no classifier.
  Python(
      "import csv, sys\nrows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "for r in rows: r['MANUAL ID'] = 'one'\n"
      "w = csv.DictWriter(open(sys.argv[2], 'w', newline='', encoding='utf-8'), fieldnames=list(rows[0]))\n"
      "w.writeheader(); w.writerows(rows)",
      {root + "/out3/cluster.csv", root + "/one.csv"});
  const ProgramResult single = RunBatch(root, held, root + "/out5", 2, 1, "", {"--clusterusecsv", root + "/one.csv"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(Python(kSingleClass, {root + "/out5/cluster.nvc"}), "1 True one\n");

  // The same table filters a scan-null run of the first folder.
  const ProgramResult filtered =
      RunBatch(root, in, root + "/out4", 4, 2, "", {"--clusterfilter", "--clusterusecsv", reviewed});
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  std::istringstream nulls(Python(kScore, {root + "/out4/cluster.csv"}));
  nulls >> count >> right;
  EXPECT_EQ(count, labelled);
  RemoveTree(root);
}

// Audible mode (48 kHz): three syllable types, the reviewed table written from where
// the test put each syllable (MANUAL ID the type). The labelled run keeps every
// syllable; its model names the syllables of recordings it never saw by their type.
TEST(ClusterLabelled, AudibleReviewedTableRoundTrip) {
  const std::string root = MakeTempFolder("nv-cluster-audible-labelled");
  const std::string in = root + "/in", held = root + "/held";
  mkdir(in.c_str(), 0755);
  mkdir(held.c_str(), 0755);
  const struct {
    const char *name;
    double f0, f1, duration;
  } types[] = {{"up", 3000, 5000, 0.2}, {"low", 1000, 1600, 0.3}, {"down", 7000, 5500, 0.15}};
  const int syllables = 4;
  const double first = 0.3, spacing = 0.8;
  std::string table = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";
  int seed = 7;
  for (const auto &t : types) {
    fixtures::SweepCall shape;
    shape.f0 = t.f0;
    shape.f1 = t.f1;
    shape.duration = t.duration;
    shape.amplitude = 6000;
    shape.ramp = 0.01;
    for (const std::string &folder :
         {in + "/" + t.name + "_0.wav", in + "/" + t.name + "_1.wav", held + "/" + t.name + "_0.wav"}) {
      fixtures::WavParts wav;
      wav.sampleRate = 48000;
      wav.samples = fixtures::RenderChannel(48000, first + spacing * syllables,
                                            fixtures::CallTrain(first, spacing, syllables, shape), 30, seed++);
      const fixtures::Bytes bytes = fixtures::BuildWav(wav);
      WriteTextFile(folder, std::string(bytes.begin(), bytes.end()));
    }
    // A row a little wider than each syllable of the two labelled recordings.
    for (int f = 0; f < 2; ++f)
      for (int k = 0; k < syllables; ++k)
        table += std::string(",") + t.name + "_" + std::to_string(f) + ".wav,0," +
                 std::to_string(first + spacing * k - 0.05) + "," + std::to_string(t.duration + 0.1) + "," + t.name +
                 "\n";
  }
  WriteTextFile(root + "/reviewed.csv", table);
  auto run = [&](const std::string &folder, const std::string &out, int mode, std::vector<std::string> args) {
    WriteTextFile(root + "/s.ini", "[global]\nmode=1\nthreads=2\n[input]\ndirectory=" + folder +
                                       "\n[output]\ndirectory=" + out + "\n[cluster]\nmode=" + std::to_string(mode) +
                                       "\n");
    args.insert(args.begin(), {"--batch", root + "/s.ini"});
    return RunProgram(NV_BINARY, args, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  };
  const int made = 3 * 2 * syllables;
  const ProgramResult labelled = run(in, root + "/out2", 2, {"--clusterusecsv", root + "/reviewed.csv"});
  ASSERT_EQ(labelled.status, 0) << labelled.err << labelled.out;
  EXPECT_EQ(CountLine(labelled.out, "DETECTION COUNT"), made) << labelled.out;
  EXPECT_EQ(Python(kStateFile, {root + "/out2/cluster.nvc"}), "Nncs 1 3 down|low|up\n");
  const ProgramResult scan = run(held, root + "/out3", 3, {"--clusterusenvc", root + "/out2/cluster.nvc"});
  ASSERT_EQ(scan.status, 0) << scan.err << scan.out;
  // Rows whose TOP1MATCH is the type in their file name, of the syllables made.
  const std::string right = Python(
      "import csv, sys\nrows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "print(len(rows), sum(1 for r in rows if r['TOP1MATCH'] == r['IN FILE'].split('_')[0]))",
      {root + "/out3/cluster.csv"});
  std::istringstream counts(right);
  long rows = 0, named = 0;
  counts >> rows >> named;
  EXPECT_LE(rows, 3 * syllables) << right;
  EXPECT_GE(named, 0.9 * 3 * syllables) << right;
  RemoveTree(root);
}

// The statistics text of a cluster row is JSON that gives the names back as they are.
TEST(ClusterLabelled, StatisticsTextKeepsTheLabel) {
  const std::string root = MakeTempFolder("nv-cluster-json");
  const wxString names[3] = {wxString::FromUTF8("a\"b\\c \xc3\xa9"), "cf", ""};
  const float distances[3] = {0.25f, 1.5f, 0};
  WriteTextFile(root + "/s.json",
                std::string(ClusterStatisticsText(1.5f, 0.0625f, 30000, 31000, 30500, names, distances).utf8_str()));
  EXPECT_EQ(Python("import json, sys\nj = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                   "print(j['cluster'] == ['a\"b\\\\c \\u00e9', 'cf', ''], j['distance'], j['offset'])",
                   {root + "/s.json"}),
            "True [0.25, 1.5, 0.0] 1.5\n");
  RemoveTree(root);
}

}  // namespace cluster_labelled_test
