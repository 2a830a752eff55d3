// The zero-crossing output through real batches. No outside tool reads the format, so
// the files are read back by the program's own reader and compared with what went in:
// the detector's events for audio input (and a segmenter fed from either side), the
// input's own bytes for zero-crossing input. Names, noise decisions and rows through
// their log lines and database rows.

#include <gtest/gtest.h>

#include <wx/utils.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OutputTestSupport.h"
#include "analysis/DetectorSettings.h"
#include "analysis/OutputAnalysis.h"
#include "analysis/ZcPulseSegmenter.h"
#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/Globals.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/Worker.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"
#include "foundation/Digests.h"
#include "foundation/GuanoMetadata.h"
#include "storage/FileZC.h"
#include "tests/batch/BatchTestSupport.h"

using namespace outtest;

namespace output_zc_test {

NV_THREADED_SUITE(ZcAutoId)
NV_THREADED_SUITE(ZcFailures)
NV_THREADED_SUITE(ZcInputNoise)
NV_THREADED_SUITE(ZcNames)
NV_THREADED_SUITE(ZcNoise)
NV_THREADED_SUITE(ZcOutput)
NV_THREADED_SUITE(ZcPassThrough)

BatchSettings ZcSettings(const batchtest::BatchFolder &folder) {
  BatchSettings s = OutputSettings(folder);
  s.zcEnable = 1;
  return s;
}

std::unique_ptr<FileZC> ReadZc(const std::string &path, const BatchSettings &s) {
  return std::make_unique<FileZC>(wxFileName(wxString::FromUTF8(path)),
                                  ReaderSettingsFromBatch(s, BatchContextOfProcess()), false, false);
}

std::vector<double> Times(const FileZC &r) {
  return r.GetTimes() ? std::vector<double>(r.GetTimes(), r.GetTimes() + r.GetPointCount()) : std::vector<double>();
}

// The GUANO block of a written file, between its header and its codes.
GuanoMetadata GuanoOfZc(const std::vector<uint8_t> &file) {
  GuanoMetadata g;
  const size_t header = file[3] == 132 ? 336 : 288;
  const size_t offset = file[282] | file[283] << 8;
  if (offset > header && offset <= file.size()) g.Parse(file.data() + header, offset - header, 0);
  return g;
}

std::string Field(const std::vector<uint8_t> &b, size_t offset, size_t size) {
  return std::string(b.begin() + offset, b.begin() + offset + size);
}

std::string Padded(const std::string &text, size_t size) { return text + std::string(size - text.size(), ' '); }

struct SegmentedCall {
  FeatureRecord header, stats;
};

std::vector<SegmentedCall> Segment(const BatchSettings &s, const std::vector<double> &events, int *pulses) {
  ZcPulseSegmenter seg(ZcSegmenterLimitsFromBatch(s));
  seg.Reset(8, 0);
  for (double t : events) seg.AddCrossing(t);
  seg.Finish();
  std::vector<SegmentedCall> calls;
  for (int i = seg.ReadIndex(); i + 1 < seg.WriteIndex(); ++i) {
    if (seg.Records()[i].IsHeader()) calls.push_back({seg.Records()[i], seg.Records()[i + 1]});
  }
  *pulses = seg.PulseCount();
  return calls;
}

// The bat train of the detector's own tests at 384 kHz: the file holds the detector's
// events within half a microsecond, carries the fingerprint of its codes, and segments
// into the same calls as the events themselves.
TEST(ZcOutput, DetectedTrainReadsBackAsTheDetectorsEvents) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  const BatchSettings s = ZcSettings(folder);
  const int rate = 384000;
  const std::vector<int16_t> x =
      fixtures::RenderChannel(rate, 3.0, fixtures::CallTrain(0.150, 0.100, 29, fixtures::SweepCall()), 30, 11);
  const std::string input = folder.in + "/S1_20190530_213015.wav";
  WriteInputWav(input, rate, 1, x, "GUANO|Version:1.0\n");
  RunBatch({input}, s, nullptr);

  // The events, as the worker's detector publishes them frame by frame.
  OutputAnalysis detector(nullptr, DetectorSettingsFromBatch(s, BatchContextOfProcess()));
  ASSERT_TRUE(detector.IsOk());
  detector.BeginStream(rate, 1, 256);
  std::vector<double> events;
  auto drain = [&] {
    double e;
    while (detector.PopZeroCrossing(0, OutputAnalysis::kZcReaderZcOutput, &e)) events.push_back(e);
  };
  for (size_t f = 0; f + 256 <= x.size(); f += 256) {
    detector.ProcessBlock(&x[f], 1, 0);
    drain();
  }
  detector.EndChannel(0);
  drain();
  ASSERT_GT(events.size(), 1000u);

  const std::string path = folder.out + "/S1_20190530_213015_000.00#";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"OK         : " + path});
  const std::vector<uint8_t> bytes = ReadBytes(path);
  const std::unique_ptr<FileZC> r = ReadZc(path, s);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetVersion(), 132);
  EXPECT_EQ(r->GetResolution(), 25000);
  EXPECT_EQ(r->GetDivRatio(), 8);
  int date[7];
  r->GetDateTime(&date[0], &date[1], &date[2], &date[3], &date[4], &date[5], &date[6]);
  EXPECT_EQ(std::vector<int>(date, date + 7), (std::vector<int>{2019, 5, 30, 21, 30, 15, 0}));

  const std::vector<double> times = Times(*r);
  ASSERT_EQ(times.size(), events.size());
  double worst = 0;
  for (size_t i = 0; i < times.size(); ++i) worst = std::max(worst, std::fabs(times[i] - events[i]));
  EXPECT_LE(worst, 0.5);

  const GuanoMetadata g = GuanoOfZc(bytes);
  // The GUANO text fills the room between the header and the codes, whole lines.
  EXPECT_TRUE(r->HasGuano());
  ASSERT_GT(r->GetDataOffset(), 336);
  EXPECT_EQ(bytes[r->GetDataOffset() - 1], '\n');
  EXPECT_EQ(g.Get("GUANO|Version"), "1.0");
  EXPECT_EQ(g.Get("QB|Noctivagrant|Fingerprint"), Base64Encode(r->GetAudioDigest(), 16));
  EXPECT_EQ(g.Get("QB|Noctivagrant|Conversion"), "WAV to ZC");
  EXPECT_EQ(g.Get("Timestamp").substr(0, 19), "2019-05-30T21:30:15");
  EXPECT_EQ(g.Get("Samplerate"), "");

  int pulsesFromEvents = 0, pulsesFromFile = 0;
  const std::vector<SegmentedCall> a = Segment(s, events, &pulsesFromEvents);
  const std::vector<SegmentedCall> b = Segment(s, times, &pulsesFromFile);
  EXPECT_GE(a.size(), 1u);
  EXPECT_EQ(pulsesFromEvents, pulsesFromFile);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    for (int k = 1; k < 12; ++k) {
      const float va = a[i].stats.v[k], vb = b[i].stats.v[k];
      EXPECT_LE(std::fabs(va - vb), 0.01 * std::max(std::fabs(va), 1e-6f)) << "call " << i << " value " << k;
    }
    EXPECT_NEAR(a[i].header.v[FeatureRecord::kStartTime], b[i].header.v[FeatureRecord::kStartTime], 1e-5);
  }
}

// "/output/noise" and "/analysis/mincalls" against detections with and without calls.
struct NoiseCase {
  const char *label;
  int noise;
  int minCalls;
  bool calls;
  const char *tag;    // the log line's tag
  const char *where;  // "" final place, "NOISE/" moved, nullptr: no file
};

class ZcNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(ZcNoise, KeepsDeletesOrMovesWithItsLogLine) {
  PrepareProcess();
  const NoiseCase &nc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = ZcSettings(folder);
  s.noiseOutput = nc.noise;
  s.minCalls = nc.minCalls;
  std::unique_ptr<Batch> batch = RunNoiseCase(folder, s, nc.calls, nc.tag, nc.where, ".00#");
  const bool kept = nc.where != nullptr && *nc.where == '\0';
  const InputFile *in = batch->GetInput(0);
  EXPECT_EQ(in->zcOutputs.load(), kept ? 1 : 0);
  EXPECT_EQ(in->zcScrubbed.load(), kept ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Settings, ZcNoise,
                         ::testing::Values(NoiseCase{"NoCrossingsAreNoiseEvenWhenKeeping", 0, 2, false,
                                                     "NOISE      : ", nullptr},
                                           NoiseCase{"NoCrossingsAreNeverMoved", 2, 2, false, "NOISE      : ", nullptr},
                                           NoiseCase{"KeepTooFewCalls", 0, 10, true, "OK         : ", ""},
                                           NoiseCase{"DeleteTooFewCalls", 1, 10, true, "NOISE      : ", nullptr},
                                           NoiseCase{"MoveTooFewCalls", 2, 10, true, "NOISE(KEEP): ", "NOISE/"},
                                           NoiseCase{"DeleteClean", 1, 2, true, "OK         : ", ""}),
                         [](const ::testing::TestParamInfo<NoiseCase> &info) { return std::string(info.param.label); });

// Calls of a zero-crossing recorder: count bursts of a 40 kHz tone (5 ms, ratio 8:
// 100 µs intervals) 100 ms apart.
std::vector<int64_t> Bursts(int count) {
  std::vector<int64_t> v;
  for (int c = 0; c < count; ++c) {
    v.push_back(95000);
    for (int i = 0; i < 50; ++i) v.push_back(100);
  }
  v.push_back(95000);
  return v;
}

fixtures::ZcFileParts PassParts(int version, const std::vector<int64_t> &intervals) {
  fixtures::ZcFileParts z;
  z.version = version;
  z.tape = "T1";
  z.location = "Loc A";
  z.species = "MYLU";
  z.shortText = "S";
  z.notes = "hello";
  z.year = 2019;
  z.month = 5;
  z.day = 30;
  z.hour = 21;
  z.minute = 30;
  z.second = 15;
  z.position = "N4012345 W10512345";
  z.guano = "GUANO|Version:1.0\nMake:Acme\n";
  z.codes = fixtures::EncodeZcIntervals(intervals);
  return z;
}

class ZcPassThrough : public ::testing::TestWithParam<int> {};

// A zero-crossing input keeps its version, header values and codes; only its texts,
// its GUANO block and its data offset are written anew.
TEST_P(ZcPassThrough, ChangesOnlyTextsGuanoAndOffset) {
  PrepareProcess();
  const int version = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = ZcSettings(folder);
  const std::string input = folder.in + "/P.zc";
  const fixtures::Bytes in = fixtures::BuildZc(PassParts(version, Bursts(5)));
  fixtures::WriteBytes(input, in);
  const std::unique_ptr<FileZC> source = ReadZc(input, s);
  ASSERT_TRUE(source->IsOk()) << source->GetError();
  EXPECT_EQ(source->GetCallCount(), 5);
  RunBatch({input}, s, nullptr);

  const std::string path = folder.out + "/P_00000_000.00#";
  ASSERT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"OK         : " + path});
  const std::vector<uint8_t> out = ReadBytes(path);
  const size_t header = version == 132 ? 336 : 288;
  const size_t inOffset = in[282] | in[283] << 8, outOffset = out[282] | out[283] << 8;
  ASSERT_GE(outOffset, header);
  ASSERT_LE(outOffset, out.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + outOffset, out.end()), fixtures::Bytes(in.begin() + inOffset, in.end()));
  // Header bytes outside the text fields and the data offset.
  for (size_t i = 0; i < header; ++i) {
    const bool text = (i >= 6 && i < 281);
    if (text || i == 282 || i == 283) continue;
    EXPECT_EQ(out[i], in[i]) << "byte " << i;
  }
  // The texts come back from the input's own note lines; no auto ID, so the species
  // field is the input's.
  EXPECT_EQ(Field(out, 6, 8), Padded("T1", 8));
  EXPECT_EQ(Field(out, 22, 40), Padded("Loc A", 40));
  EXPECT_EQ(Field(out, 62, 50), Padded("MYLU", 50));
  EXPECT_EQ(Field(out, 112, 16), Padded("S", 16));
  EXPECT_EQ(Field(out, 128, 153), Padded("hello", 153));

  const GuanoMetadata g = GuanoOfZc(out);
  EXPECT_EQ(g.Get("QB|Noctivagrant|Fingerprint"), Base64Encode(source->GetAudioDigest(), 16));
  EXPECT_EQ(g.Get("Make"), "Acme");
  EXPECT_EQ(g.Get("QB|Noctivagrant|Conversion"), "");
  const std::unique_ptr<FileZC> back = ReadZc(path, s);
  ASSERT_TRUE(back->IsOk()) << back->GetError();
  EXPECT_EQ(Times(*back), Times(*source));
}

INSTANTIATE_TEST_SUITE_P(Versions, ZcPassThrough, ::testing::Values(129, 131, 132));

// Under a GPS fuzz the position a kept version 132 header carries is the fuzzed one, as
// in the file's GUANO text, and one past a pole or the date line is none with or
// without a fuzz; everything else of the header stays as it was.
TEST(ZcOutput, KeptHeaderHoldsTheFuzzedPosition) {
  PrepareProcess();
  struct Case {
    double fuzz;
    const char *in, *out, *guano;
  } cases[] = {{0.5, "N4012345 W10512345", "N4000000 W10500000", "40.00000 -105.00000"},
               {0, "N4012345 W10512345", "N4012345 W10512345", "40.12345 -105.12345"},
               {0, "N9500000 E20000000", "                  ", ""},
               {0.5, "S4012345 E18000001", "                  ", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    batchtest::BatchFolder folder;
    BatchSettings s = ZcSettings(folder);
    s.gpsFuzz = c.fuzz;
    const std::string input = folder.in + "/P.zc";
    fixtures::ZcFileParts z = PassParts(132, Bursts(5));
    z.position = c.in;
    const fixtures::Bytes in = fixtures::BuildZc(z);
    fixtures::WriteBytes(input, in);
    RunBatch({input}, s, nullptr);
    const std::vector<uint8_t> out = ReadBytes(folder.out + "/P_00000_000.00#");
    ASSERT_GE(out.size(), 336u);
    EXPECT_EQ(Field(in, 314, 18), c.in);
    EXPECT_EQ(Field(out, 314, 18), c.out);
    for (size_t i = 288; i < 336; ++i) {
      if (i < 314 || i >= 332) {
        EXPECT_EQ(out[i], in[i]) << "byte " << i;
      }
    }
    EXPECT_EQ(GuanoOfZc(out).Get("Loc Position"), c.guano);
  }
}

// A text longer than the 16-bit data offset holds keeps every key: here the note (a
// short one, which goes first) and a thousand values of one length, each shortened
// alike, and the codes follow whole. The file's shortening is said once on standard
// error.
TEST(ZcOutput, LongGuanoKeepsEveryKey) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = ZcSettings(folder);
  fixtures::ZcFileParts z = PassParts(132, Bursts(5));
  z.guano = "GUANO|Version:1.0\n";
  int keys = 0;
  for (; z.guano.size() < 65000; ++keys) z.guano += "Extra" + std::to_string(keys) + ":" + std::string(60, 'x') + "\n";
  const fixtures::Bytes in = fixtures::BuildZc(z);
  ASSERT_LE(in[282] | in[283] << 8, 65535);
  const std::string input = folder.in + "/G.zc";
  fixtures::WriteBytes(input, in);
  ::testing::internal::CaptureStderr();
  RunBatch({input}, s, nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();

  const std::string path = folder.out + "/G_00000_000.00#";
  ASSERT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"OK         : " + path});
  EXPECT_EQ(said, path + ": GUANO text too long for a zero-crossing file: \"Note\" and " + std::to_string(keys) +
                      " more values shortened\n");
  const std::vector<uint8_t> out = ReadBytes(path);
  const size_t offset = out[282] | out[283] << 8;
  EXPECT_LE(offset, 65535u);
  const size_t inOffset = in[282] | in[283] << 8;
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + offset, out.end()), fixtures::Bytes(in.begin() + inOffset, in.end()));
  const std::unique_ptr<FileZC> back = ReadZc(path, s);
  ASSERT_TRUE(back->IsOk()) << back->GetError();
  EXPECT_EQ(back->GetPointCount(), static_cast<int>(Bursts(5).size()));
  const size_t kept = std::string(back->meta.Get("Extra0").utf8_str()).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 60u);
  for (int i = 0; i < keys; ++i) {
    EXPECT_EQ(back->meta.Get(wxString::Format("Extra%d", i)), wxString(kept, 'x')) << i;
  }
  EXPECT_NE(back->meta.Get("QB|Noctivagrant|Fingerprint"), "");
}

// A note of 70,000 characters gives way alone: the file still carries every other key
// (and the reader of it the manual ID), the header's notes field the note's start.
TEST(ZcOutput, LongNoteIsShortenedAndNothingElse) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  const BatchSettings s = ZcSettings(folder);
  std::string note;
  while (note.size() < 70000) note += "Bat box " + std::to_string(note.size()) + " by the pond. ";
  const std::string guano =
      "GUANO|Version:1.0\nTimestamp:2020-01-01T00:00:00\nSpecies Manual ID:Mylu\n"
      "Loc Position:45.12345 -122.67890\nNote:" +
      note + "\n";
  const std::string input = folder.in + "/N.wav";
  WriteInputWav(input, 256000, 1, CallChannel(256000, 0.5, 0.05, 4, 3), guano);
  ::testing::internal::CaptureStderr();
  RunBatch({input}, s, nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();

  const std::string path = folder.out + "/N_00000_000.00#";
  ASSERT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"OK         : " + path});
  EXPECT_EQ(said, path + ": GUANO text too long for a zero-crossing file: \"Note\" shortened\n");
  const std::vector<uint8_t> out = ReadBytes(path);
  const GuanoMetadata g = GuanoOfZc(out);
  EXPECT_EQ(g.Get("Timestamp"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(g.Get("Species Manual ID"), "Mylu");
  EXPECT_EQ(g.Get("Original Filename"), "N.wav");
  EXPECT_EQ(g.Get("Loc Position"), "45.12345 -122.67890");
  EXPECT_NE(g.Get("QB|Noctivagrant|Fingerprint"), "");
  const std::string kept = std::string(g.Get("Note").utf8_str());
  EXPECT_GT(kept.size(), 60000u);
  EXPECT_LT(kept.size(), note.size());
  EXPECT_EQ(note.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(Field(out, 128, 153), note.substr(0, 153));
  const std::unique_ptr<FileZC> back = ReadZc(path, s);
  ASSERT_TRUE(back->IsOk()) << back->GetError();
  EXPECT_EQ(back->info.speciesManualId, "Mylu");
}

// A file that cannot be opened or committed is an error of its input, never shown as
// written.
struct FailureCase {
  const char *label;
  std::function<void(const batchtest::BatchFolder &)> arrange;
};

class ZcFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ZcFailures, AreLoggedAsErrors) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  const BatchSettings s = ZcSettings(folder);
  const std::string input = folder.in + "/sub/E.zc";
  wxFileName::Mkdir(wxString::FromUTF8(folder.in + "/sub"), 0755, wxPATH_MKDIR_FULL);
  fixtures::WriteBytes(input, fixtures::BuildZc(PassParts(132, Bursts(3))));
  GetParam().arrange(folder);
  std::unique_ptr<Batch> batch = RunBatch({input}, s, nullptr);
  const std::string path = folder.out + "/sub/E_00000_000.00#";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{"ERROR      : " + path});
  EXPECT_EQ(batch->GetInput(0)->zcOutputs.load(), 0);
  EXPECT_EQ(batch->GetInput(0)->errors.load(), 1);
  EXPECT_EQ(DatabaseRows(folder.out, "R:").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZcFailures,
                         ::testing::Values(FailureCase{"Open",
                                                       [](const batchtest::BatchFolder &f) {
                                                         WriteTextFile(f.out + "/sub", "a file where the folder goes");
                                                       }},
                                           FailureCase{"Commit",
                                                       [](const batchtest::BatchFolder &f) {
                                                         wxFileName::Mkdir(
                                                             wxString::FromUTF8(f.out + "/sub/E_00000_000.00#"), 0755,
                                                             wxPATH_MKDIR_FULL);
                                                       }}),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                           return std::string(info.param.label);
                         });

// A zero-crossing input is judged by its point and call counts.
struct InputNoiseCase {
  const char *label;
  int bursts;  // 0: two intervals only
  int noise, minCalls;
  const char *tag;
  bool moved;
};

class ZcInputNoise : public ::testing::TestWithParam<InputNoiseCase> {};

TEST_P(ZcInputNoise, JudgedByItsCounts) {
  PrepareProcess();
  const InputNoiseCase &nc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = ZcSettings(folder);
  s.noiseOutput = nc.noise;
  s.minCalls = nc.minCalls;
  const std::string input = folder.in + "/P.zc";
  const std::vector<int64_t> intervals = nc.bursts > 0 ? Bursts(nc.bursts) : std::vector<int64_t>{100, 100};
  fixtures::WriteBytes(input, fixtures::BuildZc(PassParts(132, intervals)));
  RunBatch({input}, s, nullptr);
  const std::string path = folder.out + "/P_00000_000.00#";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{nc.tag + path});
  EXPECT_EQ(FileExists(path), std::string(nc.tag) == "OK         : ");
  EXPECT_EQ(FileExists(folder.out + "/NOISE/P_00000_000.00#"), nc.moved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZcInputNoise,
    ::testing::Values(InputNoiseCase{"TwoIntervalsEvenWhenKeeping", 0, 0, 2, "NOISE      : ", false},
                      InputNoiseCase{"TooFewCallsMoved", 5, 2, 10, "NOISE(KEEP): ", true},
                      InputNoiseCase{"TooFewCallsKept", 5, 0, 10, "OK         : ", false},
                      InputNoiseCase{"EnoughCalls", 5, 1, 2, "OK         : ", false}),
    [](const ::testing::TestParamInfo<InputNoiseCase> &info) { return std::string(info.param.label); });

// Names, and the header's date and position, from each segment's own start; what a
// name could not carry is said once a batch.
struct NameCase {
  const char *label;
  const char *input;  // stem, dated by its name
  int eightThree, dotZc;
  const char *first, *second;  // the two segments' files
  const char *said = "";       // standard error
  int gapMs = 1000;            // between the segments (0.3 s each)
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class ZcNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZcNames, FollowTheSegmentsStart) {
  PrepareProcess();
  const NameCase &nc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = ZcSettings(folder);
  s.zc83 = nc.eightThree;
  s.zcDotZc = nc.dotZc;
  OutputParts parts;
  Script script;
  script.samples = CallChannel(256000, 2.0, 0.05, 20, 4);
  // 1 ms frames: segments at 0-0.3 s and, after the gap, 0.3 s more.
  script.runs = {{300, 1, 0, 4012345, -10512345}, {nc.gapMs, 0, 0}, {300, 1, 0, 4012345, -10512345}, {10, 0, 0}};
  const std::string name = std::string(nc.input) + ".wav";
  parts.scripts[name] = script;
  ::testing::internal::CaptureStderr();
  RunBatch({folder.in + "/" + name}, s, &parts);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), nc.said);

  const std::vector<std::string> files = {folder.out + "/" + nc.first, folder.out + "/" + nc.second};
  EXPECT_EQ(OutputLogLines(folder.out),
            (std::vector<std::string>{"OK         : " + files[0], "OK         : " + files[1]}));
  const int second = 300 + nc.gapMs;
  const int seconds[2] = {42, 42 + second / 1000}, milliseconds[2] = {0, second % 1000};
  for (int i = 0; i < 2; ++i) {
    const std::unique_ptr<FileZC> r = ReadZc(files[i], s);
    ASSERT_TRUE(r->IsOk()) << files[i] << ": " << r->GetError();
    int d[7];
    r->GetDateTime(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6]);
    const int year = std::string(nc.input).find("2026") != std::string::npos ? 2026 : 2021;
    EXPECT_EQ(std::vector<int>(d, d + 7), (std::vector<int>{year, 11, 3, 8, 5, seconds[i], milliseconds[i]}))
        << files[i];
    int mask = 0, latitude = 0, longitude = 0, tag = 0;
    ASSERT_NE(r->ReadFrame(&mask, &latitude, &longitude, &tag), nullptr);
    EXPECT_EQ(latitude, 4012345);
    EXPECT_EQ(longitude, -10512345);
    // Times from the segment's own start: three calls within its 0.3 s.
    const std::vector<double> t = Times(*r);
    ASSERT_GT(t.size(), 30u);
    EXPECT_GT(t.front(), 40000.0);
    EXPECT_LT(t.back(), 300000.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ZcNames,
    ::testing::Values(
        NameCase{"Plain", "X_20211103_080542", 0, 0, "X_20211103_080542_000.00#", "X_20211103_080543_300.00#"},
        NameCase{"DotZc", "X_20211103_080542", 0, 1, "X_20211103_080542_000.zc", "X_20211103_080543_300.zc"},
        NameCase{"EightThree", "X_20211103_080542", 1, 0, "VB030805.42#", "VB030805.43#"},
        NameCase{"EightThreeDotZc", "X_20211103_080542", 1, 1, "VB030805_42.zc", "VB030805_43.zc"},
        // 2026 has no base-36 year digit: the usual names, said once for both.
        NameCase{"EightThreePastItsYears", "Y_20261103_080542", 1, 0, "Y_20261103_080542_000.00#",
                 "Y_20261103_080543_300.00#", "8.3 names carry years up to 2025; later recordings get long names\n"},
        // Two segments in one second: an 8.3 name has no room to step aside in.
        NameCase{"EightThreeTakenInTheSameSecond", "X_20211103_080542", 1, 0, "VB030805.42#",
                 "X_20211103_080542_500.00#",
                 "8.3 names cannot tell apart segments that start in the same second; the later ones get long "
                 "names\n",
                 200},
        NameCase{"EightThreeDotZcTakenInTheSameSecond", "X_20211103_080542", 1, 1, "VB030805_42.zc",
                 "X_20211103_080542_500.zc",
                 "8.3 names cannot tell apart segments that start in the same second; the later ones get long "
                 "names\n",
                 200}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

// After a cut at "/output/max" the next segment's file is timed from its own start.
TEST(ZcOutput, SegmentCutAtTheLengthLimitStartsItsOwnTimeBase) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = ZcSettings(folder);
  s.maxSegmentSeconds = 1;
  OutputParts parts;
  Script script;
  script.samples = CallChannel(256000, 2.0, 0.05, 20, 6);
  script.runs = {{2000, 1, 0}};
  parts.scripts["M.wav"] = script;
  RunBatch({folder.in + "/M.wav"}, s, &parts);
  const std::vector<std::string> files = {folder.out + "/M_00000_000.00#", folder.out + "/M_00001_000.00#"};
  EXPECT_EQ(OutputLogLines(folder.out),
            (std::vector<std::string>{"OK         : " + files[0], "OK         : " + files[1]}));
  for (const std::string &f : files) {
    const std::unique_ptr<FileZC> r = ReadZc(f, s);
    ASSERT_TRUE(r->IsOk()) << f << ": " << r->GetError();
    const std::vector<double> t = Times(*r);
    ASSERT_GT(t.size(), 100u) << f;
    // Ten calls 100 ms apart from 50 ms on, and time only goes forward.
    EXPECT_GT(t.front(), 40000.0) << f;
    EXPECT_LT(t.back(), 1000000.0) << f;
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end())) << f;
    EXPECT_GT(t.back() - t.front(), 850000.0) << f;
  }
}

// A detection longer than the zero-crossing reader's span goes on in a new file at that
// span, as at "/output/max", so that the program reads back every file it writes: six
// minutes of one detection with calls at 10 s and at 310 s give a file of 300 s and one
// of the last minute, each timed from its own start.
TEST(ZcOutput, DetectionLongerThanTheReadersSpanGoesOnInANewFile) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  const BatchSettings s = ZcSettings(folder);
  const int rate = 256000;  // a frame is 1 ms
  OutputParts parts;
  Script script;
  script.pieces[10000] = CallChannel(rate, 0.5, 0.05, 4, 6);
  script.pieces[310000] = CallChannel(rate, 0.5, 0.05, 4, 7);
  script.runs = {{360000, 1, 0}};
  parts.scripts["L.wav"] = script;
  RunBatch({folder.in + "/L.wav"}, s, &parts);
  const std::vector<std::string> files = {folder.out + "/L_00000_000.00#", folder.out + "/L_00300_000.00#"};
  EXPECT_EQ(OutputLogLines(folder.out),
            (std::vector<std::string>{"OK         : " + files[0], "OK         : " + files[1]}));
  for (const std::string &f : files) {
    const std::unique_ptr<FileZC> r = ReadZc(f, s);
    ASSERT_TRUE(r->IsOk()) << f << ": " << r->GetError();
    const std::vector<double> t = Times(*r);
    ASSERT_GT(t.size(), 10u) << f;
    // The calls from 10.05 s of each file's start.
    EXPECT_GT(t.front(), 10.04e6) << f;
    EXPECT_LT(t.back(), 10.5e6) << f;
  }
  const std::vector<std::string> rows = DatabaseRows(folder.out, "R:");
  EXPECT_EQ(rows.size(), 3u);  // the recording's and one a file
}

// An auto-ID stage that labels every detection, as the auto-ID output will: the label
// in the segment metadata and the channel's recorder record.
class LabelStage : public ProgramStageBase {
public:
  LabelStage(Worker *worker, const std::string &label)
      : ProgramStageBase(ProgramStagePosition("autoid")), worker_(worker), label_(wxString::FromUTF8(label)) {}
  bool BeginFile(InputFile *, FileBase *reader) override {
    return ProgramStageTakes(ProgramStagePosition("autoid"), *worker_->GetSettings(),
                             worker_->GetBatch()->GetContext().classifier, *reader);
  }
  void Frame(const int16_t *, unsigned mask, int, int, int) override {
    if (!(mask & 1u)) return;
    worker_->GetSegmentMetadata(0).Set("QB|Noctivagrant|Auto ID", label_);
    worker_->GetRecorderRecord(0).speciesAutoId = label_;
  }

private:
  Worker *worker_;
  wxString label_;
};

class LabelParts : public OutputParts {
public:
  std::unique_ptr<WorkerStage> BuildStage(int slot, Worker *worker, const BatchSettings &settings,
                                          Links *links) override {
    if (slot != ProgramStagePosition("autoid")) return OutputParts::BuildStage(slot, worker, settings, links);
    return std::unique_ptr<WorkerStage>(new LabelStage(worker, label));
  }
  std::string label;
};

struct LabelCase {
  const char *label;
  const char *autoId;
  const char *tag;
  const char *species;  // the species field when kept
};

class ZcAutoId : public ::testing::TestWithParam<LabelCase> {};

// With a classifier configured, a detection labelled "Noise" is noise; another label
// goes into the species field, and the auto-ID row names the file by its "ZC" key.
TEST_P(ZcAutoId, NoiseLabelDropsAndSpeciesNamesTheFile) {
  PrepareProcess();
  const LabelCase &lc = GetParam();
  batchtest::BatchFolder folder;
  batchtest::FakeClassifier classifier;
  g_classifier = &classifier;
  BatchSettings s = ZcSettings(folder);
  s.noiseOutput = 1;
  LabelParts parts;
  parts.label = lc.autoId;
  Script script;
  script.samples = CallChannel(256000, 0.5, 0.05, 4, 8);
  script.runs = {{400, 1, 0}, {10, 0, 0}};
  parts.scripts["L.wav"] = script;
  {
    wxArrayString inputs;
    inputs.Add(wxString::FromUTF8(folder.in + "/L.wav"));
    Batch batch(inputs, &s, BatchContextOfProcess(), 1, batchtest::TestSeams(&parts));
    bool finished = false;
    for (int i = 0; i < 12000 && !(finished = batch.Finish()); ++i) wxMilliSleep(5);
    ASSERT_TRUE(finished);
    EXPECT_EQ(batch.GetError(), "");
  }

  const std::string path = folder.out + "/L_00000_000.00#";
  EXPECT_EQ(OutputLogLines(folder.out), std::vector<std::string>{lc.tag + path});
  const std::vector<std::string> autoRows = DatabaseRows(folder.out, "A:");
  ASSERT_EQ(autoRows.size(), 1u);
  // "A:" ACCESS, INPATHID, OUTPATHIDFS, OUTPATHIDZC, ...
  std::vector<std::string> cells;
  size_t start = 2;
  for (size_t comma; (comma = autoRows[0].find(',', start)) != std::string::npos; start = comma + 1) {
    cells.push_back(autoRows[0].substr(start, comma - start));
  }
  ASSERT_GE(cells.size(), 4u);
  if (!lc.species) {
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(cells[3], "");
    return;
  }
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_GT(bytes.size(), 336u);
  EXPECT_EQ(Field(bytes, 62, 50), Padded(lc.species, 50));
  std::string zcRowId;
  for (const std::string &row : DatabaseRows(folder.out, "R:")) {
    if (row.find("L_00000_000.00#") != std::string::npos) zcRowId = row.substr(2, row.find(',') - 2);
  }
  ASSERT_FALSE(zcRowId.empty());
  EXPECT_EQ(cells[3], zcRowId);
}

INSTANTIATE_TEST_SUITE_P(Labels, ZcAutoId,
                         ::testing::Values(LabelCase{"Noise", "Noise", "NOISE      : ", nullptr},
                                           LabelCase{"Species", "MYLU", "OK         : ", "MYLU (NV MYLU)"}),
                         [](const ::testing::TestParamInfo<LabelCase> &info) { return std::string(info.param.label); });

}  // namespace output_zc_test
