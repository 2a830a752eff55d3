// Auto-ID in the batch: the outcome of each detection (species, NoID, Noise) through a
// real Worker with the program's own stages and scripted zero-crossing readers, then
// through the program on synthetic recordings with the tiny classifier packages, with
// the tables read back by Python's csv.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include "app/ClassifierSettingsFile.h"
#include "autoid/Classifier4.h"
#include "autoid/ClassifierBase.h"
#include "autoid/ClassifierPackage.h"
#include "batch/Batch.h"
#include "batch/Globals.h"
#include "batch/InputFile.h"
#include "fixtures/BatSignals.h"
#include "fixtures/Classifier4Package.h"
#include "fixtures/ProcessState.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TableClassifier.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"
#include "foundation/CsvRecordReader.h"
#include "foundation/JsonValue.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaFormSelection.h"
#include "foundation/VirtualFile.h"
#include "output/OutputID.h"
#include "tests/batch/BatchTestSupport.h"

using namespace batchtest;
using fixtures::Bytes;

namespace auto_id_test {

NV_THREADED_SUITE(AutoIdProgram)
NV_THREADED_SUITE(AutoIdWorker)

// Puts a little-endian float at offset.
void PutF32(Bytes &b, size_t offset, float value) {
  uint32_t u;
  std::memcpy(&u, &value, 4);
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(u >> (8 * i));
}

// The tiny package of a version; the 40 kHz class may carry another code. From version
// 9 the slopes and times a detector measures on a tone (an initial slope of a hundred
// octaves per second from the crossings' jitter) would outweigh the frequencies in the
// parameter terms: with the scales of Sc, Tk, S1 and Tc raised they stay near the
// reference values of an ideal tone.
Bytes TinyPackage(int version, const std::string &firstCode = "AAAA") {
  Bytes model = fixtures::TinyQcl(version);
  if (version >= 9) {
    for (const std::string code : {"AAAA", "BBBB"}) {
      // Code (64 bytes), sub-models and states (two u32), dimension scales (two f32),
      // then the ten parameter scales.
      const size_t block = std::search(model.begin(), model.end(), code.begin(), code.end()) - model.begin();
      for (int j : {1, 7, 8, 9}) PutF32(model, block + 64 + 8 + 8 + 4 * j, 1e5f);
    }
  }
  if (firstCode != "AAAA") {
    // The code field of the first class block: 64 bytes, NUL-padded.
    const std::string old("AAAA");
    auto at = std::search(model.begin(), model.end(), old.begin(), old.end());
    std::fill(at, at + 64, 0);
    std::copy(firstCode.begin(), firstCode.end(), at);
  }
  return fixtures::ZipMembers({{"banner.html", fixtures::AsBytes("<html><body>test</body></html>")},
                               {"speciesmap.txt", fixtures::AsBytes("AAAA,Species A,Alpha\r\nBBBB,Species B,Beta\r\n")},
                               {"speciesgroups.txt", fixtures::AsBytes("All,AAAA,BBBB\r\n")},
                               {"tiny.qcl", model}});
}

// A package loaded as start-up loads one, with the classifier settings of ini, whose
// classifier is the process's until the end of the scope.
struct LoadedClassifier {
  bool Load(const Bytes &zip, const std::string &ini) {
    wxStringInputStream text(wxString::FromUTF8(ini));
    wxFileConfig config(text);
    wxMemoryInputStream in(zip.data(), zip.size());
    if (!LoadClassifierPackage(in, PackageLoadOptionsOf(config, 0), &package, &reason)) return false;
    package.classifier->LoadSettings(ClassifierSettingsOf(config, ParseClassifierSection(wxString::FromUTF8(ini))));
    SetProcessClassifier(package.InUse());
    return true;
  }
  ClassifierPackage package;
  wxString reason;
  // After the package: the process forgets its classifier before the package frees it.
  fixtures::ProcessStateScope state;
};

// The program's own stages; the readers play scripts by input name.
class ProgramStages : public ProgramWorkerParts {
public:
  std::unique_ptr<FileBase> OpenReader(InputFile *input, RecordingKind, const Worker &, ReaderBuffers *) override {
    auto it = scripts.find(std::string(input->name.GetFullName().utf8_str()));
    return std::make_unique<FakeReader>(it != scripts.end() ? it->second : ReaderScript());
  }
  std::map<std::string, ReaderScript> scripts;
};

using Row = std::map<std::string, std::string>;

// A CSV table's rows keyed by its header.
std::vector<Row> ReadTable(const std::string &path) {
  std::vector<Row> rows;
  VirtualFile file(wxString::FromUTF8(path), "rb");
  if (!file.IsOpened()) return rows;
  CsvRecordReader reader(file, 4096);
  std::vector<std::string> header, fields;
  if (reader.Next(0, header) != CsvRecordReader::kRecord) return rows;
  while (reader.Next(header.size(), fields) == CsvRecordReader::kRecord) {
    Row row;
    for (size_t i = 0; i < header.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

// The root row of "idsummary.csv" as "LABEL=count" for its non-empty count cells.
std::string SummaryRootCounts(const std::string &path) {
  VirtualFile file(wxString::FromUTF8(path), "rb");
  if (!file.IsOpened()) return "no file";
  CsvRecordReader reader(file, 4096);
  std::vector<std::string> banner, header, root;
  if (reader.Next(0, banner) != CsvRecordReader::kRecord || reader.Next(0, header) != CsvRecordReader::kRecord ||
      reader.Next(header.size(), root) != CsvRecordReader::kRecord)
    return "short file";
  std::string out;
  std::vector<std::string> row;
  while (reader.Next(0, row) == CsvRecordReader::kRecord) {
    if (row.size() != header.size() + 1) return "a row of " + std::to_string(row.size()) + " cells";
  }
  const auto presence = std::find(header.begin(), header.end(), "Presence P-Values:") - header.begin();
  for (size_t i = 1; i < static_cast<size_t>(presence); ++i) {
    if (header[i].empty() || root[i].empty() || root[i] == "0") continue;
    out += (out.empty() ? "" : " ") + header[i] + "=" + root[i];
  }
  return out;
}

struct OutcomeCase {
  const char *what;
  const char *ini;        // classifier keys
  const char *firstCode;  // code of the 40 kHz class
  int minCalls;
  int pulses;  // 40 kHz pulses in the crossing times
  int callCount;
  int divRatio;
  bool backwards;  // the times in reverse order
  std::vector<unsigned> masks;
  std::vector<std::string> ids;  // AUTO ID per row
  int classified, unknown, noise;
  const char *pulsesCell;  // PULSES of each row ("" when the statistics are empty)
  const char *summary;
  const char *folder = "AAAA";
  int maxSegmentSeconds = 0;  // "/output/max"
  int gpsMarks = -1;          // species points in gps.csv; -1: one per classified
};

TEST(AutoIdWorker, OutcomeOfEachDetection) {
  // The program's own tables, as start-up selects them.
  wxString formsError;
  ASSERT_TRUE(SelectMetaForms(wxString(), &formsError)) << formsError;
  const std::vector<unsigned> one = {1, 1, 1, 1};
  const OutcomeCase cases[] = {
      {"species", "", "AAAA", 2, 10, 10, 8, false, one, {"AAAA"}, 1, 0, 0, "10", "AAAA=1"},
      {"too few valid pulses", "", "AAAA", 5, 3, 10, 8, false, one, {"Noise"}, 0, 0, 1, "", "NOISE=1"},
      {"only the other class enabled",
       "[classifier]\nBBBB=1\n",
       "AAAA",
       2,
       10,
       10,
       8,
       false,
       one,
       {"NoID"},
       0,
       1,
       0,
       "10",
       "NOID=1"},
      {"one call in the file", "", "AAAA", 2, 10, 1, 8, false, one, {"Noise"}, 0, 0, 1, "", "NOISE=1"},
      {"a class named Noise1", "", "Noise1", 2, 10, 10, 8, false, one, {"Noise"}, 0, 0, 1, "", "NOISE=1"},
      // A zero-crossing recording is decided once, from its whole list, however it is cut
      // (each segment keeps its own GPS point).
      {"two segments of one recording",
       "",
       "AAAA",
       2,
       10,
       10,
       8,
       false,
       {1, 1, 0, 0, 1, 1},
       {"AAAA"},
       1,
       0,
       0,
       "10",
       "AAAA=1",
       "AAAA",
       0,
       2},
      // Every segment the limit cuts keeps its point, marked with the recording's class.
      {"cut by the length limit",
       "",
       "AAAA",
       2,
       10,
       10,
       8,
       false,
       std::vector<unsigned>(2500, 1),
       {"AAAA"},
       1,
       0,
       0,
       "10",
       "AAAA=1",
       "AAAA",
       1,
       3},
      {"divide ratio 0 read as 8", "", "AAAA", 2, 10, 10, 0, false, one, {"AAAA"}, 1, 0, 0, "10", "AAAA=1"},
      {"times running backwards", "", "AAAA", 2, 10, 10, 8, true, one, {"Noise"}, 0, 0, 1, "", "NOISE=1"},
      {"no times", "", "AAAA", 2, 0, 10, 8, false, one, {"Noise"}, 0, 0, 1, "", "NOISE=1"},
      {"a code and a folder with quote, comma and backslash",
       "",
       "A\"\\",
       2,
       10,
       10,
       8,
       false,
       one,
       {"A\"\\"},
       1,
       0,
       0,
       "10",
       "A\"\\=1",
       "x\"y,z\\"},
  };
  for (const OutcomeCase &k : cases) {
    SCOPED_TRACE(k.what);
    BatchFolder folder;
    LoadedClassifier loaded;
    ASSERT_TRUE(loaded.Load(TinyPackage(7, k.firstCode), k.ini)) << loaded.reason;
    BatchSettings s = BasicSettings(folder);
    s.minCalls = k.minCalls;
    s.maxSegmentSeconds = k.maxSegmentSeconds;
    s.BuildSettingsJson(g_classifier);

    ProgramStages parts;
    ReaderScript script;
    script.zeroCrossing = true;
    script.callCount = k.callCount;
    script.divRatio = k.divRatio;
    if (k.pulses > 0) script.times = fixtures::ToneCrossings(40000, k.pulses, 5, 8);
    if (k.backwards) std::reverse(script.times.begin(), script.times.end());
    for (unsigned m : k.masks) AddFrames(&script, 1, m);
    for (ScriptFrame &f : script.frames) {
      f.latitude = 4512345;
      f.longitude = -7354321;
    }
    s.gpsFormat = 1;
    parts.scripts["a01.zc"] = script;
    wxArrayString inputs;
    inputs.Add(wxString::FromUTF8(folder.in + "/" + k.folder + "/a01.zc"));
    std::unique_ptr<Batch> batch = RunToEnd(inputs, s, 1, &parts);
    ASSERT_FALSE(batch->HasError());

    const std::vector<Row> rows = ReadTable(folder.out + "/id.csv");
    ASSERT_EQ(rows.size(), k.ids.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row &r = rows[i];
      EXPECT_EQ(r.at("AUTO ID"), k.ids[i]) << "row " << i;
      EXPECT_EQ(r.at("FOLDER"), k.folder);
      EXPECT_EQ(r.at("PULSES"), k.pulsesCell) << "row " << i;
      if (k.classified > 0) {
        EXPECT_EQ(r.at("MATCHING"), "10");
        EXPECT_EQ(r.at("MATCH RATIO"), "1");
        EXPECT_EQ(r.at("Fc"), "40");
      }
      if (k.ids[i] == "NoID") {
        EXPECT_EQ(r.at("MATCHING"), "0");
        EXPECT_EQ(r.at("MARGIN"), "0");
      }
    }
    const InputFile *input = batch->GetInput(0);
    EXPECT_EQ(input->classified.load(), k.classified);
    EXPECT_EQ(input->unknown.load(), k.unknown);
    EXPECT_EQ(input->noise.load(), k.noise);
    EXPECT_EQ(SummaryRootCounts(folder.out + "/idsummary.csv"), k.summary);
    // The GPS output marks each species detection with its class.
    const std::string gps = ReadTextFile(folder.out + "/gps.csv");
    const std::string label = "," + std::string(CsvQuoteCell(wxString::FromUTF8(k.firstCode)).utf8_str()) + "\r\n";
    int marked = 0;
    for (size_t at = gps.find(label); at != std::string::npos; at = gps.find(label, at + 1)) ++marked;
    // A class whose code begins "Noise" is a Noise outcome that keeps its class index:
    // its point names the class.
    const bool noiseClass = std::string(k.firstCode).rfind("Noise", 0) == 0;
    EXPECT_EQ(marked, noiseClass ? 1 : k.gpsMarks >= 0 ? k.gpsMarks : k.classified) << gps;
  }
}

// Batch limits that keep the sweep calls as one pass.
static BatchSettings SweepSettings(const BatchFolder &folder) {
  BatchSettings s = BasicSettings(folder);
  s.window.minFrequency = 10000;
  s.window.maxFrequency = 110000;
  s.window.minDuration = 1.5;
  s.window.maxDuration = 40;
  s.window.maxGap = 0.5;
  s.BuildSettingsJson(g_classifier);
  return s;
}

// A zero-crossing recording of three sweep calls, one segment.
static ReaderScript SweepScript() {
  ReaderScript script;
  script.zeroCrossing = true;
  script.callCount = 3;
  script.times = fixtures::SweepCrossings(3);
  AddFrames(&script, 4, 1);
  return script;
}

TEST(AutoIdWorker, SecondGenerationPackageNamesTheDetection) {
  wxString formsError;
  ASSERT_TRUE(SelectMetaForms(wxString(), &formsError)) << formsError;
  // Versions 12 and 13 name the calls' class. With only BB enabled the call model
  // offers BB alone: its smaller votes and its own slots name BB. Version 10 stops at
  // the far pass (the tiny pass model is not near the sweeps): NoID with the pass's
  // pulses analysed.
  const struct {
    int revision;
    const char *ini;
    const char *id;
    int classified, unknown;
    const char *summary;
    const char *pulses, *matching;
  } cases[] = {
      {2, "", "AA", 1, 0, "AA=1", "3", "3"},
      {3, "", "AA", 1, 0, "AA=1", "3", "3"},
      {2, "[classifier]\nBB=1\n", "BB", 1, 0, "BB=1", "3", "3"},
      {3, "[classifier]\nBB=1\n", "BB", 1, 0, "BB=1", "3", "3"},
      {0, "", "NoID", 0, 1, "NOID=1", "9", "0"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::to_string(k.revision) + " " + k.ini);
    BatchFolder folder;
    LoadedClassifier loaded;
    ASSERT_TRUE(loaded.Load(fixtures::ZipMembers(fixtures::Classifier4Members(k.revision)), k.ini)) << loaded.reason;
    ASSERT_NE(g_secondGenClassifier, nullptr);
    const BatchSettings s = SweepSettings(folder);
    ProgramStages parts;
    parts.scripts["a01.zc"] = SweepScript();
    wxArrayString inputs;
    inputs.Add(wxString::FromUTF8(folder.in + "/AA/a01.zc"));
    std::unique_ptr<Batch> batch = RunToEnd(inputs, s, 1, &parts);
    ASSERT_FALSE(batch->HasError());
    // The batch gave the extractors its limits before the worker ran.
    EXPECT_EQ(g_secondGenClassifier->PassLimits().window.maxDuration, 40);
    EXPECT_EQ(g_secondGenClassifier->PassLimits().window.maxGap, 15.0);

    const std::vector<Row> rows = ReadTable(folder.out + "/id.csv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("AUTO ID"), k.id);
    EXPECT_EQ(rows[0].at("FOLDER"), "AA");
    // The calls seen (the pass's pulses when it stopped early) and those matching a slot.
    EXPECT_EQ(rows[0].at("PULSES"), k.pulses);
    EXPECT_EQ(rows[0].at("MATCHING"), k.matching);
    const InputFile *input = batch->GetInput(0);
    EXPECT_EQ(input->classified.load(), k.classified);
    EXPECT_EQ(input->unknown.load(), k.unknown);
    EXPECT_EQ(input->noise.load(), 0);
    EXPECT_EQ(SummaryRootCounts(folder.out + "/idsummary.csv"), k.summary);
  }
}

TEST(AutoIdWorker, SecondGenerationClassifierIsSharedByWorkers) {
  wxString formsError;
  ASSERT_TRUE(SelectMetaForms(wxString(), &formsError)) << formsError;
  BatchFolder folder;
  LoadedClassifier loaded;
  ASSERT_TRUE(loaded.Load(fixtures::ZipMembers(fixtures::Classifier4Members(3)), "")) << loaded.reason;
  const BatchSettings s = SweepSettings(folder);
  ProgramStages parts;
  const ReaderScript script = SweepScript();
  wxArrayString inputs;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "a0" + std::to_string(i) + ".zc";
    parts.scripts[name] = script;
    inputs.Add(wxString::FromUTF8(folder.in + "/AA/" + name));
  }
  std::unique_ptr<Batch> batch = RunToEnd(inputs, s, 4, &parts);
  ASSERT_FALSE(batch->HasError());
  const std::vector<Row> rows = ReadTable(folder.out + "/id.csv");
  ASSERT_EQ(rows.size(), 8u);
  for (const Row &r : rows) {
    EXPECT_EQ(r.at("AUTO ID"), "AA");
    EXPECT_EQ(r.at("MATCHING"), "3");
  }
  EXPECT_EQ(SummaryRootCounts(folder.out + "/idsummary.csv"), "AA=8");
}

TEST(AutoIdOutput, OpenChannelIsDecidedFromTheCopyWhenDestroyed) {
  BatchFolder folder;
  LoadedClassifier loaded;
  ASSERT_TRUE(loaded.Load(TinyPackage(7), ""));
  BatchSettings s = BasicSettings(folder);
  InputFile input(wxString::FromUTF8(folder.in + "/a.zc"), &s, 0);
  ReaderScript script;
  script.zeroCrossing = true;
  script.callCount = 10;
  script.times = fixtures::ToneCrossings(40000, 10, 5, 8);
  {
    std::unique_ptr<FakeReader> reader(new FakeReader(script));
    OutputID id(nullptr, &s, nullptr, ProcessClassifier());
    id.BeginFile(&input, reader.get());
    EXPECT_GE(id.GetCopyCapacity(), script.times.size() + OutputID::kCopyReserve);
    const size_t capacity = id.GetCopyCapacity();
    // A shorter recording keeps the copy as it is.
    ReaderScript shorter = script;
    shorter.times.resize(100);
    FakeReader second(shorter);
    id.BeginFile(&input, &second);
    EXPECT_EQ(id.GetCopyCapacity(), capacity);
    id.BeginFile(&input, reader.get());
    id.ProcessBlock(nullptr, 1, 0, 0, 0);
    // Destroyed with the channel open: the reader goes first, the copy still feeds it.
    reader.reset();
  }
  EXPECT_EQ(input.classified.load(), 1);
  EXPECT_EQ(input.noise.load(), 0);
}

TEST(AutoIdWorker, TrainingOptionLeavesTheSummaryEmpty) {
  wxString formsError;
  ASSERT_TRUE(SelectMetaForms(wxString(), &formsError)) << formsError;
  for (const char *value : {"none", "x"}) {
    BatchFolder folder;
    LoadedClassifier loaded;
    ASSERT_TRUE(loaded.Load(TinyPackage(7), ""));
    BatchSettings s = BasicSettings(folder);
    s.clusterAutoIdRoc = value;
    ProgramStages parts;
    ReaderScript script;
    script.zeroCrossing = true;
    script.callCount = 10;
    script.times = fixtures::ToneCrossings(40000, 10, 5, 8);
    AddFrames(&script, 2, 1);
    parts.scripts["a01.zc"] = script;
    wxArrayString inputs;
    inputs.Add(wxString::FromUTF8(folder.in + "/AAAA/a01.zc"));
    std::unique_ptr<Batch> batch = RunToEnd(inputs, s, 1, &parts);
    struct stat st;
    ASSERT_EQ(stat((folder.out + "/idsummary.csv").c_str(), &st), 0) << value;
    EXPECT_EQ(st.st_size, 0) << value;
    EXPECT_EQ(ReadTable(folder.out + "/id.csv").size(), 1u) << value;
  }
}

TEST(AutoIdSettings, ClassCodesStayInsideTheirJsonStrings) {
  fixtures::TableClassifier c({"AAAA", "B\"\\"}, 10);
  BatchSettings s;
  s.BuildSettingsJson(&c);
  JsonValue tree;
  ASSERT_TRUE(tree.Parse(s.classifierJson)) << s.classifierJson;
  JsonValue *second = tree.Find("{species}[1]", false);
  ASSERT_NE(second, nullptr) << s.classifierJson;
  EXPECT_EQ(second->text, "B\"\\");
}

// Ten 5 ms tones 100 ms apart (one call for "short"), in seeded noise at 384 kHz.
void WriteRecording(const std::string &path, double hz, int calls, uint64_t seed) {
  fixtures::SweepCall tone;
  tone.f0 = tone.f1 = hz;
  fixtures::WavParts wav;
  wav.sampleRate = 384000;
  wav.samples =
      fixtures::RenderChannel(384000, 0.1 * calls + 0.1, fixtures::CallTrain(0.05, 0.1, calls, tone), 30, seed);
  fixtures::WriteBytes(path, fixtures::BuildWav(wav));
}

// Per output folder: id.csv keyed by folder and input, with what the GUANO of every
// written WAV file says, read by Python; one line per row, each folder after "RUN".
const char *kReadOutputs = R"PY(
import csv, glob, os, sys
for out in sys.argv[1:]:
  print('RUN')
  rows = list(csv.DictReader(open(out + '/id.csv', newline='')))
  for r in sorted(rows, key=lambda r: (r['FOLDER'], r['IN FILE'])):
    print('ID', r['FOLDER'], r['IN FILE'], r['AUTO ID'], r['PULSES'], r['MATCHING'], r['MATCH RATIO'],
          'near' if r['Fc'] and abs(float(r['Fc']) - {'AAAA': 40, 'BBBB': 25}.get(r['FOLDER'], 0)) <= 0.05 else r['Fc'])
  for f in sorted(glob.glob(out + '/**/*.wav', recursive=True)):
    b = open(f, 'rb').read()
    i = b.find(b'guan')
    g = b[i + 8:].split(b'\0')[0].decode() if i >= 0 else ''
    auto = [l.split(':', 1)[1] for l in g.splitlines() if l.startswith('Species Auto ID:')]
    print('WAV', os.path.relpath(f, out).split('/')[0], auto)
)PY";

std::string RunBatch(const std::string &root, const std::string &name, int threads, const std::string &extra,
                     const std::vector<std::string> &args, ProgramResult *result) {
  const std::string out = root + "/" + name;
  WriteTextFile(root + "/" + name + ".ini", "[global]\nmode=0\nthreads=" + std::to_string(threads) +
                                                "\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + out +
                                                "\n[classifier]\nclassifier=classifiers-tiny_v10\n" + extra);
  std::vector<std::string> all = {"--batch", root + "/" + name + ".ini", "--classifier",
                                  root + "/classifiers-tiny_v10.zip"};
  all.insert(all.end(), args.begin(), args.end());
  *result = RunProgram(NV_BINARY, all, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  return out;
}

// Values a classifier replaces are named once each; the batch runs with the classifier's.
TEST(AutoIdProgram, ReplacedSettingsAreNamed) {
  const std::string root = MakeTempFolder("autoid-forced");
  ASSERT_EQ(mkdir((root + "/in").c_str(), 0755), 0);
  WriteRecording(root + "/in/a1.wav", 40000, 4, 1);
  fixtures::WriteBytes(root + "/classifiers-tiny_v10.zip", TinyPackage(10));
  ProgramResult r;
  const std::string out =
      RunBatch(root, "forced", 1, "[output/zc]\ndivratio=16\n[analysis]\nrawzc=1\n[output/wav]\nsplit=0\n", {}, &r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err,
            "Warning: setting /output/zc/divratio \"16\" is replaced with a classifier; 8 is used\n"
            "Warning: setting /output/wav/split \"0\" is replaced with a classifier; 1 is used\n");
  EXPECT_NE(ReadTextFile(out + "/id.csv").find("a1.wav"), std::string::npos);
  RemoveTree(root);
}

TEST(AutoIdProgram, SyntheticRecordingsAreNamedAndSummarised) {
  const std::string root = MakeTempFolder("autoid");
  for (const char *d : {"/in", "/in/AAAA", "/in/BBBB", "/in/short"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  WriteRecording(root + "/in/AAAA/a1.wav", 40000, 10, 1);
  WriteRecording(root + "/in/AAAA/a2.wav", 40000, 10, 2);
  WriteRecording(root + "/in/BBBB/b1.wav", 25000, 10, 3);
  WriteRecording(root + "/in/BBBB/b2.wav", 25000, 10, 4);
  WriteRecording(root + "/in/short/s1.wav", 40000, 1, 5);
  fixtures::WriteBytes(root + "/classifiers-tiny_v10.zip", TinyPackage(10));

  ProgramResult r;
  const std::string one = RunBatch(root, "one", 1, "[output/wav]\nenable0=1\n", {}, &r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Four workers and another sensitivity: the same rows, and the summary differs only
  // in its label.
  const std::string four = RunBatch(root, "four", 4, "roc=2\n[output/wav]\nenable0=1\n", {}, &r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ProgramResult read = RunProgram("python3", {"-c", kReadOutputs, one, four});
  ASSERT_EQ(read.status, 0) << read.err;
  const size_t second = read.out.find("RUN\n", 1);
  ASSERT_NE(second, std::string::npos) << read.out;
  const std::string outputs = read.out.substr(0, second);
  EXPECT_EQ(read.out.substr(second), outputs);

  const std::string ids =
      "RUN\n"
      "ID AAAA a1.wav AAAA 10 10 1 near\n"
      "ID AAAA a2.wav AAAA 10 10 1 near\n"
      "ID BBBB b1.wav BBBB 10 10 1 near\n"
      "ID BBBB b2.wav BBBB 10 10 1 near\n"
      "ID short s1.wav Noise    \n";
  EXPECT_EQ(outputs.substr(0, outputs.find("WAV")), ids);
  // Every written recording carries its decision; the noise one, if kept, its Noise.
  const std::string wavs = outputs.substr(std::min(outputs.find("WAV"), outputs.size()));
  EXPECT_NE(wavs.find("WAV AAAA ['AAAA']\nWAV AAAA ['AAAA']\nWAV BBBB ['BBBB']\nWAV BBBB ['BBBB']\n"),
            std::string::npos)
      << wavs;
  EXPECT_EQ(wavs.find("short ['AAAA']"), std::string::npos) << wavs;

  const std::string summary = ReadTextFile(one + "/idsummary.csv");
  EXPECT_EQ(summary,
            "NOCTIVAGRANT 5.1.9g\r\n"
            "tiny v10 S/A: 0,,AAAA,BBBB,,NOID,NOISE,,Presence P-Values:,AAAA,BBBB\r\n"
            "\"\",\"*\",2,2,,0,1,,,0.0000000,0.0000000,\r\n"
            ",\"AAAA\",2,,,0,0,,,0.0000000,1.0000000,\r\n"
            ",\"BBBB\",,2,,0,0,,,1.0000000,0.0000000,\r\n"
            ",\"short\",,,,0,1,,,1.0000000,1.0000000,\r\n");
  std::string expected = summary;
  expected.replace(expected.find(" S/A: 0"), 7, " S/A:+1");
  EXPECT_EQ(ReadTextFile(four + "/idsummary.csv"), expected);

  RemoveTree(root);
}

// A dated zero-crossing recording of 30 calls over 3.01 s, cut into 1 s pieces by
// "/output/max": every piece is written as WAV, and the recording is one row of id.csv
// and one count in the summary.
TEST(AutoIdProgram, ZeroCrossingFileCutByTheLengthLimitIsDecidedOnce) {
  const std::string root = MakeTempFolder("autoidzc");
  ASSERT_EQ(mkdir((root + "/in").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/in/AAAA").c_str(), 0755), 0);
  const std::vector<double> times = fixtures::ToneCrossings(40000, 30, 5, 8);
  std::vector<int64_t> intervals = {static_cast<int64_t>(times[0])};
  for (size_t i = 1; i < times.size(); ++i) intervals.push_back(static_cast<int64_t>(times[i] - times[i - 1]));
  fixtures::ZcFileParts zc;
  zc.year = 2019;
  zc.month = 5;
  zc.day = 30;
  zc.hour = 21;
  zc.minute = 30;
  zc.codes = fixtures::EncodeZcIntervals(intervals);
  fixtures::WriteBytes(root + "/in/AAAA/z.zc", fixtures::BuildZc(zc));
  fixtures::WriteBytes(root + "/classifiers-tiny_v10.zip", TinyPackage(10));

  ProgramResult r;
  const std::string out =
      RunBatch(root, "cut", 1, "[input/zc]\nenable=1\n[output]\nmax=1\n[output/wav]\nenable0=1\n", {}, &r);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Row> rows = ReadTable(out + "/id.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("AUTO ID"), "AAAA");
  EXPECT_EQ(SummaryRootCounts(out + "/idsummary.csv"), "AAAA=1");
  const ProgramResult wavs = RunProgram(
      "python3", {"-c", "import glob,sys\nprint(len(glob.glob(sys.argv[1] + '/**/*.wav', recursive=True)))", out});
  EXPECT_EQ(wavs.out, "4\n") << wavs.err;  // 3.01 s in 1 s pieces
  RemoveTree(root);
}

}  // namespace auto_id_test
