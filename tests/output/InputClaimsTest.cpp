// What an input claims against what it holds, through real batches with the program's
// own readers and outputs: a declared size or count never makes a recording longer or
// shorter than its audio (meta.csv "DURATION" and the database's "Length", read by
// Python's csv and gzip), a GPS fuzz reaches the position kept in the recorder's device
// block of every detection file, a position is one only inside the earth's ranges in
// every table and file, and neither the NUL padding of a GUANO chunk nor a typed value
// or a time the program cannot read goes on into the outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "OutputTestSupport.h"
#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"

using namespace outtest;

namespace input_claims_test {

NV_THREADED_SUITE(DeclaredSizes)
NV_THREADED_SUITE(FuzzedDeviceBlocks)
NV_THREADED_TEST(InputClaims, NulPaddedGuanoEndsAtItsText)
NV_THREADED_TEST(InputClaims, UnreadableTimestampReachesNoDetection)
NV_THREADED_TEST(InputClaims, UnreadableTypedValuesReachNoDetection)
NV_THREADED_TEST(InputClaims, PositionsInEveryCopy)

// The input's meta.csv row and database recording row, by Python: the values of the
// named meta.csv columns, then the database's "Length", one per line.
const char *const kRowsOfInput = R"PY(
import csv, gzip, io, sys
out, name, columns = sys.argv[1], sys.argv[2], sys.argv[3].split(',')
rows = list(csv.reader(open(out + '/meta.csv', newline='', encoding='utf-8')))
mine = [dict(zip(rows[0], r)) for r in rows[1:] if dict(zip(rows[0], r))['IN FILE'] == name]
for c in columns: print(mine[0][c] if len(mine) == 1 else 'rows: %d' % len(mine))
text = gzip.open(out + '/db-batch.qdb').read()[:-46].decode()
lines = [l for l in text.split('\r\n') if l.startswith('R')]
names = next(csv.reader([next(l for l in lines if l.startswith('R='))[2:]]))
recs = [dict(zip(names, next(csv.reader([l[2:]])))) for l in lines if l.startswith('R:')]
recs = [r for r in recs if r['Path'].endswith('/' + name)]
print(recs[0]['Length'] if len(recs) == 1 else 'records: %d' % len(recs))
)PY";

std::vector<std::string> RowValues(const batchtest::BatchFolder &folder, const std::string &name,
                                   const std::string &columns) {
  const std::string out = batchtest::Python(kRowsOfInput, {folder.out, name, columns});
  std::vector<std::string> values;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    values.push_back(out.substr(start, end - start));
  }
  return values;
}

// ---------------------------------------------------------------- declared sizes

// 0.1 s of audio in every file; the size or count its header declares varies.
constexpr int kWavRate = 384000, kQbcRate = 256000;
constexpr uint32_t kWavSamples = kWavRate / 10, kQbcFrames = kQbcRate / 10 / 256;

struct SizeCase {
  const char *name;
  const char *extension;  // "wav": the data size; "q4v": the "fact" count; "qbc": the header's count
  uint64_t times;         // the declared value is the true one times this, when not 0
  uint32_t declared;      // otherwise this
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

uint32_t Declared(const SizeCase &c, uint64_t exact) {
  return c.times ? static_cast<uint32_t>(std::min<uint64_t>(exact * c.times, 0xFFFFFFFFu)) : c.declared;
}

fixtures::Bytes FileOf(const SizeCase &c) {
  using namespace fixtures;
  const std::string kind = c.extension;
  if (kind == "qbc") {
    QbcParts q;
    q.sampleRate = kQbcRate;
    q.framesPerBlock = 8;
    q.frames = QbcWordAlignedFrames(kQbcFrames, 5);
    q.sampleCount = Declared(c, kQbcFrames * 256);
    return BuildQbc(q);
  }
  const std::vector<int16_t> samples = SineSamples(kWavSamples, 40000, kWavRate, 3000);
  if (kind == "q4v") {
    Q4vParts q;
    q.sampleRate = kWavRate;
    q.samples = samples;
    ByteBuilder b(BuildQ4v(q));
    b.PutU32LE(46, Declared(c, kWavSamples));  // the "fact" total
    return b.Take();
  }
  // A recorder stopped mid-write: nothing after the samples, sizes as they were left.
  fixtures::Chunk data = DataChunk16(samples);
  data.declaredSize = Declared(c, kWavSamples * 2);
  return RiffFile({PcmFmtChunk(1, kWavRate, 16), data}, "WAVE",
                  std::min<int64_t>(0xFFFFFFFFll, 36 + data.declaredSize));
}

class DeclaredSizes : public ::testing::TestWithParam<SizeCase> {};

// A size or count of 0 is a header its writer never finished: the audio is read, and
// that is said once, naming the input.
TEST_P(DeclaredSizes, DurationAndLengthAreTheAudioPresent) {
  PrepareProcess();
  const SizeCase &c = GetParam();
  batchtest::BatchFolder folder;
  const std::string name = std::string("cut.") + c.extension;
  const std::string path = folder.in + "/" + name;
  ASSERT_TRUE(fixtures::WriteBytes(path, FileOf(c)));
  ::testing::internal::CaptureStderr();
  RunBatch({path}, OutputSettings(folder), nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> v = RowValues(folder, name, "DURATION");
  ASSERT_EQ(v.size(), 2u);
  for (const std::string &seconds : v) EXPECT_NEAR(std::atof(seconds.c_str()), 0.1, 1e-6) << seconds;
  const bool unfinished = c.times == 0 && c.declared == 0;
  EXPECT_EQ(said.rfind(path + ": ", 0) == 0 && said.find('\n') == said.size() - 1, unfinished) << said;
  if (!unfinished) {
    EXPECT_EQ(said, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeclaredSizes,
    ::testing::Values(SizeCase{"WavExact", "wav", 1, 0}, SizeCase{"WavTenTimes", "wav", 10, 0},
                      SizeCase{"WavHalfRange", "wav", 0, 0x7FFFFFFE}, SizeCase{"WavPlaceholder", "wav", 0, 0xFFFFFFFF},
                      SizeCase{"Q4vExact", "q4v", 1, 0}, SizeCase{"Q4vTenTimes", "q4v", 10, 0},
                      SizeCase{"Q4vHalfRange", "q4v", 0, 0x7FFFFFFE}, SizeCase{"Q4vPlaceholder", "q4v", 0, 0xFFFFFFFF},
                      SizeCase{"QbcExact", "qbc", 1, 0}, SizeCase{"QbcTenTimes", "qbc", 10, 0},
                      SizeCase{"QbcHalfRange", "qbc", 0, 0x7FFFFFFE}, SizeCase{"QbcPlaceholder", "qbc", 0, 0xFFFFFFFF},
                      SizeCase{"WavZero", "wav", 0, 0}, SizeCase{"Q4vZero", "q4v", 0, 0},
                      SizeCase{"QbcZero", "qbc", 0, 0}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the recorder chunk of outputs

// The sub-chunks of a WAV file's "qbmd" chunk by id (the first of each id).
std::map<int, std::vector<uint8_t>> QbmdSubChunks(const std::vector<uint8_t> &file) {
  std::map<int, std::vector<uint8_t>> subs;
  const RiffLayout layout = WalkRiff(file);
  const Chunk *qbmd = layout.Find("qbmd");
  if (!qbmd) return subs;
  for (size_t at = qbmd->offset + 8, end = at + qbmd->size; at + 6 <= end;) {
    const uint16_t id = U16(file, at);
    const uint32_t size = U32(file, at + 2);
    if (at + 6 + size > end) break;
    subs.emplace(id, std::vector<uint8_t>(file.begin() + static_cast<long>(at + 6),
                                          file.begin() + static_cast<long>(at + 6 + size)));
    at += 6 + size;
  }
  return subs;
}

// The one detection WAV file a batch wrote.
std::vector<uint8_t> DetectionFile(const batchtest::BatchFolder &folder) {
  std::vector<std::string> wavs;
  for (const std::string &f : FilesBelow(folder.out)) {
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".wav") == 0) wavs.push_back(f);
  }
  EXPECT_EQ(wavs.size(), 1u);
  return wavs.empty() ? std::vector<uint8_t>() : ReadBytes(folder.out + "/" + wavs[0]);
}

// One WAV recording (0.1 s at 384 kHz, the whole file one detection) through a batch
// that writes detection WAV files.
std::vector<uint8_t> ThroughABatch(const batchtest::BatchFolder &folder, const std::string &name,
                                   const fixtures::WavParts &parts, double gpsFuzz = 0) {
  PrepareProcess();
  EXPECT_TRUE(fixtures::WriteBytes(folder.in + "/" + name, fixtures::BuildWav(parts)));
  BatchSettings s = OutputSettings(folder);
  s.wavEnable = 1;
  s.gpsFuzz = gpsFuzz;
  RunBatch({folder.in + "/" + name}, s, nullptr);
  return DetectionFile(folder);
}

fixtures::WavParts Quiet(const std::string &guano = "", const fixtures::Bytes &qbmd = {}) {
  fixtures::WavParts w;
  w.sampleRate = kWavRate;
  w.samples = fixtures::SineSamples(kWavSamples, 40000, kWavRate, 3000);
  w.guano = guano;
  w.qbmd = qbmd;
  return w;
}

// ---------------------------------------------------------------- fuzzed device blocks

struct BlockCase {
  const char *name;
  const char *tag;  // "CB4P" or "CB3P"
  size_t size;      // of the block
  size_t position;  // offset of latitude x 100; longitude x 100 follows
  double fuzz;
  int latitude100, longitude100;    // expected in the written block
  const char *locPosition;          // expected GUANO "Loc Position"
  int read100[2] = {4512, -12995};  // the input's block
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class FuzzedDeviceBlocks : public ::testing::TestWithParam<BlockCase> {};

// The recorder without a position of its own: its device block's 45.12, -129.95 (or a
// row's own) is the recording's position, and the copy of the block every detection
// keeps holds the fuzzed one, as every other copy does; without a fuzz the block is kept
// byte for byte.
// (-129.95 rounded to 0.01 is -12994.999... hundredths: a step of the block's own
// resolution changes nothing only when the value is rounded, not truncated.)
TEST_P(FuzzedDeviceBlocks, KeptBlockHoldsTheFuzzedPosition) {
  const BlockCase &c = GetParam();
  fixtures::ByteBuilder block;
  block.Text(c.tag);
  for (size_t i = 4; i < c.size; ++i) block.U8(static_cast<uint8_t>(i * 7 + 1));  // bytes told apart
  block.PutU16LE(c.position, static_cast<uint16_t>(c.read100[0]));
  block.PutU16LE(c.position + 2, static_cast<uint16_t>(c.read100[1]));
  const fixtures::Bytes input = block.Take();
  fixtures::Bytes sub = fixtures::QbmdU16(0, 1);
  const fixtures::Bytes blockSub = fixtures::QbmdSub(16, input);
  sub.insert(sub.end(), blockSub.begin(), blockSub.end());

  batchtest::BatchFolder folder;
  const std::vector<uint8_t> out = ThroughABatch(folder, "site.wav", Quiet("", sub), c.fuzz);
  const auto subs = QbmdSubChunks(out);
  ASSERT_EQ(subs.count(16), 1u);
  fixtures::ByteBuilder expected(input);
  expected.PutU16LE(c.position, static_cast<uint16_t>(c.latitude100));
  expected.PutU16LE(c.position + 2, static_cast<uint16_t>(c.longitude100));
  EXPECT_TRUE(subs.at(16) == expected.Data()) << "the kept block differs beyond its position";
  std::map<std::string, std::string> g = GuanoOf(out);
  EXPECT_EQ(g["Loc Position"], c.locPosition);
  EXPECT_EQ(g.count("QB|Noctivagrant|GPS Fuzz"), c.fuzz != 0 ? 1u : 0u);
  const std::vector<std::string> v = RowValues(folder, "site.wav", "LATITUDE,LONGITUDE");
  ASSERT_EQ(v.size(), 3u);
  if (*c.locPosition == 0) {
    EXPECT_EQ(v[0] + "|" + v[1], "|");
    return;
  }
  EXPECT_NEAR(std::atof(v[0].c_str()), c.latitude100 / 100.0, 1e-9) << v[0];
  EXPECT_NEAR(std::atof(v[1].c_str()), c.longitude100 / 100.0, 1e-9) << v[1];
}

INSTANTIATE_TEST_SUITE_P(
    Table, FuzzedDeviceBlocks,
    ::testing::Values(
        BlockCase{"Cb4pNoFuzz", "CB4P", 616, 500, 0, 4512, -12995, "45.12000 -129.95000"},
        BlockCase{"Cb4pFuzzOfItsResolution", "CB4P", 616, 500, 0.01, 4512, -12995, "45.12000 -129.95000"},
        BlockCase{"Cb4pHalfDegree", "CB4P", 616, 500, 0.5, 4500, -13000, "45.00000 -130.00000"},
        BlockCase{"Cb3pNoFuzz", "CB3P", 486, 452, 0, 4512, -12995, "45.12000 -129.95000"},
        BlockCase{"Cb3pFuzzOfItsResolution", "CB3P", 486, 452, 0.01, 4512, -12995, "45.12000 -129.95000"},
        BlockCase{"Cb3pHalfDegree", "CB3P", 486, 452, 0.5, 4500, -13000, "45.00000 -130.00000"},
        // A step that would carry the block past a pole stops at it, as in every
        // other copy; a block that holds no place is left as it is.
        BlockCase{"Cb4pFuzzStopsAtThePole", "CB4P", 616, 500, 0.7, 9000, 17990, "90.00000 179.90000", {8999, 17999}},
        BlockCase{"Cb3pPastThePolesFuzzed", "CB3P", 486, 452, 0.5, 32767, -32768, "", {32767, -32768}}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- GUANO text

std::string TextOf(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Some writers pad the chunk with NUL bytes inside its size, after a last line
// without a line feed: the value ends at its text in every copy.
TEST(InputClaims, NulPaddedGuanoEndsAtItsText) {
  batchtest::BatchFolder folder;
  const char padded[] = "GUANO|Version:1.0\nSpecies Manual ID: Mylu\0\0\0\0";
  const std::vector<uint8_t> out = ThroughABatch(folder, "pad.wav", Quiet(std::string(padded, sizeof padded - 1)));
  // The written text byte for byte: a parser of it would stop at a NUL.
  const RiffLayout layout = WalkRiff(out);
  const Chunk *guan = layout.Find("guan");
  ASSERT_NE(guan, nullptr);
  const std::string text(out.begin() + static_cast<long>(guan->offset + 8),
                         out.begin() + static_cast<long>(guan->offset + 8 + guan->size));
  EXPECT_NE(text.find("\nSpecies Manual ID:Mylu\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  const auto subs = QbmdSubChunks(out);
  ASSERT_EQ(subs.count(12), 1u);
  EXPECT_EQ(TextOf(subs.at(12)), "Mylu");
  const std::vector<std::string> v = RowValues(folder, "pad.wav", "MANUAL ID");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "Mylu");
}

// A "Timestamp" the program cannot read dates nothing: the detection carries no time
// in its GUANO text nor in its recorder chunk, which strict readers would refuse.
TEST(InputClaims, UnreadableTimestampReachesNoDetection) {
  batchtest::BatchFolder folder;
  const std::vector<uint8_t> out =
      ThroughABatch(folder, "when.wav", Quiet("GUANO|Version:1.0\nTimestamp: yesterday\n"));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(GuanoOf(out).count("Timestamp"), 0u);
  EXPECT_EQ(QbmdSubChunks(out).count(5), 0u);
  const std::vector<std::string> v = RowValues(folder, "when.wav", "DATE,TIME");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "");
  EXPECT_EQ(v[1], "");
}

// Typed values the program cannot read are left out of the detection it writes, and a
// time that names the moment of reading dates nothing; readable ones go on as they are.
TEST(InputClaims, UnreadableTypedValuesReachNoDetection) {
  struct Field {
    const char *key, *value;
    bool kept;
  };
  const std::vector<Field> fields = {{"Filter HP", "abc", false},       {"Loc Elevation", "high", false},
                                     {"Loc Accuracy", "?", false},      {"Loc Position", "None", false},
                                     {"Humidity", "1e400", false},      {"Temperature Ext", "12 C", false},
                                     {"Timestamp", "now", false},       {"Filter LP", "120", true},
                                     {"Temperature Int", "-3.5", true}, {"Species Manual ID", "Mylu", true}};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Field &f : fields) pairs.emplace_back(f.key, f.value);
  batchtest::BatchFolder folder;
  const std::vector<uint8_t> out = ThroughABatch(folder, "typed.wav", Quiet(fixtures::GuanoText(pairs)));
  ASSERT_FALSE(out.empty());
  std::map<std::string, std::string> g = GuanoOf(out);
  for (const Field &f : fields) {
    if (f.kept) {
      EXPECT_EQ(g[f.key], f.value) << f.key;
    } else {
      EXPECT_EQ(g.count(f.key), 0u) << f.key << ": " << g[f.key];
    }
  }
  const std::vector<std::string> v = RowValues(folder, "typed.wav", "DATE,LATITUDE");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "");
  EXPECT_EQ(v[1], "");
}

// ---------------------------------------------------------------- positions

// A position as one of three sources carries it, with the fuzz of the batch, and what
// every copy of it must say: the point in "gps.csv", the row in meta.csv and the
// detection file's "Loc Position" (all none when known is false).
struct PositionCase {
  const char *name;
  const char *source;  // "guano": a "Loc Position" text; "qbmd": a location sub-chunk; "cb4p": a device block
  std::string text;    // GUANO or sub-chunk text
  int latitude100, longitude100;  // the device block's fields
  double fuzz;
  bool known;
  double latitude, longitude;
};

fixtures::WavParts PositionInput(const PositionCase &c) {
  const std::string source = c.source;
  if (source == "guano") return Quiet(fixtures::GuanoText({{"Loc Position", c.text}}));
  fixtures::Bytes sub = fixtures::QbmdU16(0, 1);
  fixtures::Bytes more;
  if (source == "qbmd") {
    more = fixtures::QbmdText(6, c.text);
  } else {
    fixtures::Bytes block = fixtures::DeviceBlock("CB4P", 616);
    fixtures::PutU16LE(block, 500, static_cast<uint16_t>(c.latitude100));
    fixtures::PutU16LE(block, 502, static_cast<uint16_t>(c.longitude100));
    more = fixtures::QbmdSub(16, block);
  }
  sub.insert(sub.end(), more.begin(), more.end());
  return Quiet("", sub);
}

// Per input: meta.csv's LATITUDE and LONGITUDE, then each "gps.csv" row named after it
// as signed degrees, by Python's csv.
const char *const kPositionsOfInputs = R"PY(
import csv, sys
out, names = sys.argv[1], sys.argv[2].split(',')
meta = list(csv.DictReader(open(out + '/meta.csv', newline='', encoding='utf-8')))
gps = list(csv.DictReader(open(out + '/gps.csv', newline='', encoding='utf-8')))
for n in names:
    rows = [r for r in meta if r['IN FILE'] == n + '.wav']
    cells = [rows[0]['LATITUDE'], rows[0]['LONGITUDE']] if len(rows) == 1 else ['rows: %d' % len(rows)] * 2
    for r in gps:
        if r['NAME'] == n + '_00000_000':
            lat = float(r['LATITUDE']) * (-1 if r['NS'] == 'S' else 1)
            lon = float(r['LONGITUDE']) * (-1 if r['EW'] == 'W' else 1)
            cells.append('%.5f %.5f' % (lat, lon))
    print('|'.join(cells))
)PY";

TEST(InputClaims, PositionsInEveryCopy) {
  const std::vector<PositionCase> table = {
      {"GuanoInside", "guano", "45.12345 -122.6789", 0, 0, 0, true, 45.12345, -122.6789},
      {"GuanoFuzzed", "guano", "45.12345 -122.6789", 0, 0, 0.01, true, 45.12, -122.68},
      {"GuanoPoleAndDateLine", "guano", "90 180", 0, 0, 0, true, 90, 180},
      {"GuanoSouthPoleFuzzed", "guano", "-90 -180", 0, 0, 0.01, true, -90, -180},
      {"GuanoFuzzStopsAtThePole", "guano", "90 -180", 0, 0, 0.7, true, 90, -179.9},
      {"GuanoPastThePoles", "guano", "91.5 -181.25", 0, 0, 0, false, 0, 0},
      {"GuanoFarPastThePole", "guano", "25000 10", 0, 0, 0, false, 0, 0},
      {"GuanoUtm", "guano", "10N 567288E 4584472N", 0, 0, 0, false, 0, 0},
      {"GuanoInfinite", "guano", "1e400 10", 0, 0, 0, false, 0, 0},
      {"GuanoNanFuzzed", "guano", "nan nan", 0, 0, 0.01, false, 0, 0},
      {"GuanoNoneFuzzed", "guano", "None", 0, 0, 0.01, false, 0, 0},
      {"SubChunkInside", "qbmd", "WGS84,45.12345,N,122.67891,W", 0, 0, 0, true, 45.12345, -122.67891},
      {"SubChunkFuzzed", "qbmd", "WGS84,45.12345,N,122.67891,W", 0, 0, 0.01, true, 45.12, -122.68},
      {"SubChunkPoles", "qbmd", "WGS84,90.0,S,180.0,W", 0, 0, 0, true, -90, -180},
      {"SubChunkPastThePoles", "qbmd", "WGS84,95.5,N,200.0,E", 0, 0, 0, false, 0, 0},
      {"SubChunkNan", "qbmd", "WGS84,nan,N,10.0,E", 0, 0, 0, false, 0, 0},
      {"BlockAtThePoleAndDateLine", "cb4p", "", -9000, 18000, 0, true, -90, 180},
      {"BlockExtremes", "cb4p", "", 32767, -32768, 0, false, 0, 0},
      {"BlockExtremesFuzzed", "cb4p", "", 32767, -32768, 0.01, false, 0, 0},
  };
  PrepareProcess();
  // One batch per fuzz, each row one input of it.
  std::vector<double> fuzzes;
  for (const PositionCase &c : table) {
    if (std::find(fuzzes.begin(), fuzzes.end(), c.fuzz) == fuzzes.end()) fuzzes.push_back(c.fuzz);
  }
  for (double fuzz : fuzzes) {
    batchtest::BatchFolder folder;
    BatchSettings s = OutputSettings(folder);
    s.wavEnable = 1;
    s.gpsFormat = 1;
    s.gpsWaypointSeconds = 3600;
    s.gpsFuzz = fuzz;
    std::vector<const PositionCase *> rows;
    std::vector<std::string> paths;
    std::string names;
    for (const PositionCase &c : table) {
      if (c.fuzz != fuzz) continue;
      rows.push_back(&c);
      paths.push_back(folder.in + "/" + c.name + ".wav");
      names += (names.empty() ? "" : ",") + std::string(c.name);
      ASSERT_TRUE(fixtures::WriteBytes(paths.back(), fixtures::BuildWav(PositionInput(c))));
    }
    RunBatch(paths, s, nullptr);
    const std::string printed = batchtest::Python(kPositionsOfInputs, {folder.out, names});
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(printed.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), rows.size()) << printed;
    for (size_t i = 0; i < rows.size(); ++i) {
      const PositionCase &c = *rows[i];
      SCOPED_TRACE(c.name);
      std::vector<std::string> cells;
      for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = lines[i].find('|', start);
        cells.push_back(lines[i].substr(start, end == std::string::npos ? end : end - start));
      }
      ASSERT_GE(cells.size(), 2u);
      const std::map<std::string, std::string> g = GuanoOf(ReadBytes(folder.out + "/" + c.name + "_00000_000.wav"));
      const auto position = g.find("Loc Position");
      if (!c.known) {
        EXPECT_EQ(cells, (std::vector<std::string>{"", ""}));
        EXPECT_TRUE(position == g.end()) << position->second;
        continue;
      }
      EXPECT_NEAR(std::atof(cells[0].c_str()), c.latitude, 1e-9) << cells[0];
      EXPECT_NEAR(std::atof(cells[1].c_str()), c.longitude, 1e-9) << cells[1];
      char want[64];
      snprintf(want, sizeof want, "%.5f %.5f", c.latitude, c.longitude);
      EXPECT_EQ(std::vector<std::string>(cells.begin() + 2, cells.end()), std::vector<std::string>{want});
      ASSERT_TRUE(position != g.end());
      EXPECT_EQ(position->second, want);
    }
  }
}

}  // namespace input_claims_test
