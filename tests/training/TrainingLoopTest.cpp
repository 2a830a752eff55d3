// The classifier-training loop through the real program, on zero-crossing recordings
// made here: two species of sweeps (AAAA 50 -> 40 kHz, BBBB 30 -> 24 kHz, jittered),
// sorted into one folder per species under train/, val/ and test/. A labelled call
// batch (every pulse one call) trains the call model and calls.dat, a labelled pass
// batch (every file one detection) the pass model and pass.dat; the test zips them
// into a package, first without a confusion matrix; a batch over val/ with that
// package writes the matrix of its own decisions, and the package with that matrix
// names every detection of test/ by its folder, whatever the call model's revision or
// the sensitivity; with only AAAA enabled nothing is named BBBB.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/QclFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/TrainingSweeps.h"
#include "tests/batch/BatchTestSupport.h"

namespace training_loop_test {

NV_THREADED_SUITE(TrainingLoop)

using batchtest::Python;
using fixtures::AsBytes;

constexpr int kTrainFiles = 6;  // per species; 3 to validate, 2 to test

// Each batch has a home of its own: batches run side by side below.
ProgramResult RunBatchIni(const std::string &root, const std::string &ini, const std::string &text,
                          std::vector<std::string> args) {
  WriteTextFile(root + "/" + ini, text);
  args.insert(args.begin(), {"--batch", root + "/" + ini});
  return RunProgram(NV_BINARY, args, {{"HOME", root + "/home-" + ini}, {"TZ", "UTC"}});
}

std::string TrainingIni(const std::string &root, const std::string &out, const std::string &analysis) {
  return "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + root +
         "/train\nsubdirs=1\n[input/zc]\nenable=1\n"
         "[output]\ndirectory=" +
         root + "/" + out + "\n[analysis]\n" + analysis + "[cluster]\nmode=2\n";
}

std::string IdIni(const std::string &root, const std::string &set, const std::string &out,
                  const std::string &classifier) {
  return "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + root + "/" + set +
         "\nsubdirs=1\n[input/zc]\nenable=1\n"
         "[output]\ndirectory=" +
         root + "/" + out + "\n[cluster]\nmode=0\n[classifier]\nclassifier=tiny\n" + classifier;
}

// Independent batches run side by side: each waits on the runner's poll, not on work.
struct Job {
  std::string ini, text;
  std::vector<std::string> args;
  ProgramResult result;
};

void RunSideBySide(const std::string &root, std::vector<Job> &jobs) {
  std::vector<std::thread> threads;
  for (Job &j : jobs) threads.emplace_back([&root, &j] { j.result = RunBatchIni(root, j.ini, j.text, j.args); });
  for (std::thread &t : threads) t.join();
}

// What the test reads back, by one reader (Python's csv) for all tables: from the call
// batch's cluster table (argument 1) "row FOLDER TOP1MATCH" per row and "cluster NAME
// ROWS" per cluster; from the calls builder's standard output (2) "slot FOLDER NAME
// COUNT IN-BAND" per slot line, in-band meaning that the slot's mean duration, Fmin,
// Fmean and Fmax fit its class's sweeps; then from each id.csv (3...) "id TABLE FOLDER
// IN-FILE AUTO-ID MATCHING MARGIN" per row, TABLE counting from 0.
const char *const kReadBack = R"PY(
import collections, csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
for r in rows:
    print('row', r['FOLDER'], r['TOP1MATCH'])
for name, n in sorted(collections.Counter(r['TOP1MATCH'] for r in rows).items()):
    print('cluster', name, n)
bands = {'AAAA': (38000, 52000), 'BBBB': (22000, 32000)}
folder = None
for line in open(sys.argv[2]).read().splitlines():
    if line.startswith('FOLDER '):
        folder = line[7:]
    elif line.startswith('  ') and folder:
        name, d, f1, f2, fm, n = line.split()
        lo, hi = bands[folder]
        ok = lo <= float(f1) <= float(fm) <= float(f2) <= hi and 0.002 < float(d) < 0.006
        print('slot', folder, name, n, ok)
for i, path in enumerate(sys.argv[3:]):
    for r in csv.DictReader(open(path, newline='', encoding='utf-8')):
        print('id', i, r['FOLDER'], r['IN FILE'], r['AUTO ID'], r['MATCHING'], r['MARGIN'])
)PY";

struct IdRow {
  std::string folder, file, autoId;
  int matching = 0;
  double margin = 0;
};

struct ReadBack {
  std::vector<std::pair<std::string, std::string>> rows;  // FOLDER, TOP1MATCH
  std::map<std::string, int> clusterRows;
  struct Slot {
    std::string folder, name;
    int count = 0;
    bool inBand = false;
  };
  std::vector<Slot> slots;
  std::vector<std::vector<IdRow>> idTables;
};

ReadBack ReadOutputs(const std::string &clusterCsv, const std::string &callsOut, const std::vector<std::string> &ids) {
  std::vector<std::string> args = {clusterCsv, callsOut};
  args.insert(args.end(), ids.begin(), ids.end());
  std::istringstream text(Python(kReadBack, args));
  ReadBack back;
  back.idTables.resize(ids.size());
  std::string kind;
  while (text >> kind) {
    if (kind == "row") {
      std::pair<std::string, std::string> r;
      text >> r.first >> r.second;
      back.rows.push_back(r);
    } else if (kind == "cluster") {
      std::string name;
      text >> name >> back.clusterRows[name];
    } else if (kind == "slot") {
      ReadBack::Slot s;
      std::string inBand;
      text >> s.folder >> s.name >> s.count >> inBand;
      s.inBand = inBand == "True";
      back.slots.push_back(s);
    } else {
      size_t table = 0;
      IdRow r;
      text >> table >> r.folder >> r.file >> r.autoId >> r.matching >> r.margin;
      if (table < back.idTables.size()) back.idTables[table].push_back(r);
    }
  }
  return back;
}

std::string Hex(const std::string &bytes) {
  std::string out;
  char cell[3];
  for (unsigned char c : bytes) {
    snprintf(cell, sizeof cell, "%02X", c);
    out += cell;
  }
  return out;
}

using Members = std::vector<std::pair<std::string, fixtures::Bytes>>;
constexpr size_t kCallModelMember = 3;

// The package in the order a user would zip it: text members, then the call and pass
// members with their models.
Members Package(const std::string &root) {
  return {{"banner.html", AsBytes("<p>Two sweeps</p>")},
          {"speciesmap.txt", AsBytes("AAAA,Sweep fifty,Alpha\r\nBBBB,Sweep thirty,Beta\r\n")},
          {"calls.dat", AsBytes(ReadTextFile(root + "/outC/calls.dat"))},
          {"clustercall.nvc", AsBytes(ReadTextFile(root + "/outC/cluster.nvc"))},
          {"pass.dat", AsBytes(ReadTextFile(root + "/outP/pass.dat"))},
          {"clusterpass.nvc", AsBytes(ReadTextFile(root + "/outP/cluster.nvc"))}};
}

void WriteZip(const std::string &path, const Members &members) {
  fixtures::WriteBytes(path, fixtures::ZipMembers(members));
}

TEST(TrainingLoop, TrainPackageIdentify) {
  const std::string root = MakeTempFolder("nv-training-loop");
  const std::string reviewed = fixtures::WriteSweepSet(root, "train", kTrainFiles, 101);
  fixtures::WriteSweepSet(root, "val", 3, 201);
  fixtures::WriteSweepSet(root, "test", 2, 301);
  WriteTextFile(root + "/reviewed.csv", "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n" + reviewed);

  // Training: every pulse a call for the call model, every file one detection (the
  // extractor's 15 s pass gap) for the pass model.
  const std::string csv = root + "/reviewed.csv";
  std::vector<Job> training = {{"calls.ini",
                                TrainingIni(root, "outC", "mincalls=1\nmaxgap0=20\n"),
                                {"--clusterusecsv", csv, "--clusterautoidcalls"},
                                {}},
                               {"pass.ini",
                                TrainingIni(root, "outP", "mincalls=2\nmaxgap0=15000\n"),
                                {"--clusterusecsv", csv, "--clusterautoidpass"},
                                {}},
                               // The same call batch again: its workers finish the recordings in another order.
                               {"calls2.ini",
                                TrainingIni(root, "outC2", "mincalls=1\nmaxgap0=20\n"),
                                {"--clusterusecsv", csv, "--clusterautoidcalls"},
                                {}}};
  RunSideBySide(root, training);
  const ProgramResult &calls = training[0].result, &pass = training[1].result;
  ASSERT_EQ(calls.status, 0) << calls.err << calls.out;
  ASSERT_EQ(pass.status, 0) << pass.err << pass.out;
  EXPECT_NE(calls.out.find("DETECTION COUNT " + std::to_string(2 * kTrainFiles * fixtures::kSweepPulses) + "\n"),
            std::string::npos)
      << calls.out;
  EXPECT_NE(pass.out.find("DETECTION COUNT " + std::to_string(2 * kTrainFiles) + "\n"), std::string::npos) << pass.out;

  // Labelled models of the newest revision.
  for (const char *out : {"outC", "outP"}) {
    const std::string nvc = ReadTextFile(root + "/" + out + "/cluster.nvc");
    ASSERT_GT(nvc.size(), 6u) << out;
    EXPECT_EQ(nvc.substr(0, 4), "Nncs") << out;
    EXPECT_EQ(nvc[5], 3) << out;
    EXPECT_EQ(nvc[6] & 1, 1) << out;
  }
  // One FOLDER line per class (the slots are read back below).
  ASSERT_NE(calls.out.find("FOLDER AAAA\n"), std::string::npos) << calls.out;
  ASSERT_NE(calls.out.find("FOLDER BBBB\n"), std::string::npos) << calls.out;
  WriteTextFile(root + "/calls.out", calls.out);
  for (const char *member : {"/outC/calls.dat", "/outP/pass.dat"}) {
    struct stat st;
    ASSERT_EQ(stat((root + member).c_str(), &st), 0) << member;
  }
  ASSERT_EQ(training[2].result.status, 0) << training[2].result.err;
  EXPECT_EQ(ReadTextFile(root + "/outC2/calls.dat"), ReadTextFile(root + "/outC/calls.dat"));

  // The package without a confusion matrix judges the validation set: its own decisions
  // make the matrix, and the summary is left empty.
  const std::string p0 = root + "/tiny0.zip", p1 = root + "/tiny1.zip";
  Members members = Package(root);
  WriteZip(p0, members);
  const ProgramResult roc = RunBatchIni(root, "roc.ini", IdIni(root, "val", "outR", ""),
                                        {"--classifier", p0, "--clusterautoidroc", root + "/outR/id.csv"});
  ASSERT_EQ(roc.status, 0) << roc.err << roc.out;
  EXPECT_EQ(roc.out,
            "ROWS USED 6 of 6\n"
            "Recordings,AAAA,BBBB,NoID,Totals\r\n"
            "AAAA,3,,0,3\r\n"
            "BBBB,,3,0,3\r\n"
            "TPR,1.00,1.00,,1.00\r\n"
            "CCR,1.00,1.00,,1.00\r\n"
            "PPV,1.00,1.00,,1.00\r\n");
  const std::string matrix = ReadTextFile(root + "/outR/matrix.dat");
  EXPECT_EQ(Hex(matrix),
            "4D614461"
            "00000002"
            "00000003"
            "00000000"
            "00000000"
            "00000003");
  {
    struct stat st;
    ASSERT_EQ(stat((root + "/outR/idsummary.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }

  // With that matrix the test set: the package as trained, then its variants, which
  // name the clean detections alike: the call model marked as each older revision (the
  // pass term and the early stop of a far pass apply), the higher sensitivities (the
  // calls agree with the pass and hit slots), and only AAAA enabled.
  members.push_back({"matrix.dat", AsBytes(matrix)});
  WriteZip(p1, members);
  struct Variant {
    const char *tag;
    int revision;  // -1: as trained
    const char *classifierKeys;
    const char *label;
  };
  const Variant kVariants[] = {{"T", -1, "", " S/A:-1"},           {"rev0", 0, "", " S/A:-1"},
                               {"rev1", 1, "", " S/A:-1"},         {"rev2", 2, "", " S/A:-1"},
                               {"roc1", -1, "roc=1\n", " S/A: 0"}, {"roc2", -1, "roc=2\n", " S/A:+1"},
                               {"A", -1, "AAAA=1\n", " S/A:-1"}};
  std::vector<Job> identify;
  std::vector<std::string> idTables;
  for (const Variant &v : kVariants) {
    std::string zip = p1;
    if (v.revision >= 0) {
      Members patched = members;
      patched[kCallModelMember].second[5] = static_cast<uint8_t>(v.revision);
      zip = root + "/" + v.tag + ".zip";
      WriteZip(zip, patched);
    }
    const std::string out = std::string("out") + v.tag;
    identify.push_back({out + ".ini", IdIni(root, "test", out, v.classifierKeys), {"--classifier", zip}, {}});
    idTables.push_back(root + "/" + out + "/id.csv");
  }
  RunSideBySide(root, identify);
  for (const Job &j : identify) ASSERT_EQ(j.result.status, 0) << j.ini << j.result.err << j.result.out;
  const ReadBack back = ReadOutputs(root + "/outC/cluster.csv", root + "/calls.out", idTables);

  // Every row's cluster carries its folder's label; a slot per cluster of the class,
  // holding all its rows.
  ASSERT_FALSE(back.rows.empty());
  for (const auto &r : back.rows) EXPECT_EQ(r.second.rfind(r.first + ".", 0), 0u) << r.first << " " << r.second;
  EXPECT_GE(back.slots.size(), 2u) << calls.out;
  for (const ReadBack::Slot &s : back.slots) {
    EXPECT_EQ(s.name.rfind(s.folder + ".", 0), 0u) << s.name;
    const auto rows = back.clusterRows.find(s.name);
    EXPECT_EQ(rows == back.clusterRows.end() ? -1 : rows->second, s.count) << s.name;
    EXPECT_TRUE(s.inBand) << s.folder << " " << s.name;
  }

  const std::vector<std::vector<IdRow>> &tables = back.idTables;

  const std::vector<IdRow> &named = tables[0];
  ASSERT_EQ(named.size(), 4u);
  for (const IdRow &r : named) {
    EXPECT_EQ(r.autoId, r.folder) << r.file;
    EXPECT_GT(r.matching, 0) << r.file;
    EXPECT_GT(r.margin, 0) << r.file;
    EXPECT_LE(r.margin, 1) << r.file;
  }
  // Identity matrix and version 13: the presence estimates are exact.
  const std::string summary = ReadTextFile(root + "/outT/idsummary.csv");
  EXPECT_NE(summary.find("\r\ntiny S/A:-1,,AAAA,BBBB,,NOID,NOISE,,Presence P-Values:,AAAA,BBBB\r\n"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\r\n,\"AAAA\",2,,,0,0,,,0.0000000,1.0000000,\r\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\r\n,\"BBBB\",,2,,0,0,,,1.0000000,0.0000000,\r\n"), std::string::npos) << summary;

  for (size_t v = 1; v < tables.size(); ++v) {
    const std::string summaryText = ReadTextFile(idTables[v].substr(0, idTables[v].size() - 6) + "idsummary.csv");
    EXPECT_NE(summaryText.find(std::string("\r\ntiny") + kVariants[v].label + ",,AAAA,"), std::string::npos)
        << kVariants[v].tag << "\n"
        << summaryText;
    ASSERT_EQ(tables[v].size(), named.size()) << kVariants[v].tag;
    const bool onlyA = std::string(kVariants[v].tag) == "A";
    for (const IdRow &r : tables[v]) {
      if (onlyA) {
        // The column leaves the summary and no detection is named BBBB.
        EXPECT_NE(r.autoId, "BBBB") << r.file;
        if (r.folder == "AAAA") {
          EXPECT_EQ(r.autoId, "AAAA") << r.file;
        }
      } else {
        EXPECT_EQ(r.autoId, r.folder) << kVariants[v].tag << " " << r.file;
      }
    }
    if (onlyA) {
      const size_t header = summaryText.find("\r\n") + 2;
      EXPECT_EQ(summaryText.substr(header, summaryText.find("\r\n", header) - header),
                "tiny S/A:-1,,AAAA,,NOID,NOISE,,Presence P-Values:,AAAA")
          << summaryText;
    }
  }
  RemoveTree(root);
}

}  // namespace training_loop_test
