// The worker's segment logic, driven through a real Batch with scripted readers and
// outputs that record every call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/utils.h>

#include "BatchTestSupport.h"
#include "batch/Batch.h"
#include "batch/Globals.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "foundation/FakeCloudStore.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaFormSelection.h"

using namespace batchtest;

namespace worker_test {

NV_THREADED_SUITE(WorkerChain)
NV_THREADED_SUITE(WorkerCuts)
NV_THREADED_SUITE(WorkerGroups)
NV_THREADED_SUITE(WorkerMetadata)
NV_THREADED_SUITE(WorkerNotes)
NV_THREADED_SUITE(WorkerRows)
NV_THREADED_SUITE(WorkerSegments)
NV_THREADED_SUITE(WorkerEscapes)
NV_THREADED_TEST(WorkerErrors, DetectorThatCannotBeginAFileAbortsTheBatch)
NV_THREADED_TEST(WorkerErrors, UnreadableInputIsLoggedCountedAndTheBatchGoesOn)
NV_THREADED_TEST(WorkerErrors, InputsThatCannotBeReadAreLostWithTheirCauseAndRows)
NV_THREADED_TEST(WorkerReaders, EachInputIsOpenedAndCountedAsItsKind)

wxArrayString Inputs(const BatchFolder &folder, const std::vector<std::string> &names) {
  wxArrayString list;
  for (const std::string &n : names) list.Add(wxString::FromUTF8(n[0] == '/' ? n : folder.in + "/" + n));
  return list;
}

// The text ends with its checksum line, and the checksum is the text's.
void ExpectChecksumHolds(const std::string &text) {
  ASSERT_GT(text.size(), 46u);
  EXPECT_EQ(text.substr(text.size() - 46), ChecksumLineByPython(text.substr(0, text.size() - 46)));
}

void SelectBuiltInForms() {
  static wxString error;
  static const bool selected = SelectMetaForms(wxString(), &error);
  ASSERT_TRUE(selected) << error;
}

TEST(WorkerChain, DrivesEveryStageInItsOrder) {
  BatchFolder folder;
  FakeClassifier classifier;
  g_classifier = &classifier;
  BatchSettings s = BasicSettings(folder);
  s.noiseEnabled = 1;
  s.clusterMode = 1;
  s.wavEnable = 1;
  s.zcEnable = 1;
  s.gpsFormat = 1;
  Recorder rec;
  FakeParts parts(&rec);
  for (unsigned m : {1u, 1u, 0u, 1u}) AddFrames(&parts.fallback, 1, m);
  RunToEnd(Inputs(folder, {"a.wav"}), s, 1, &parts);

  const std::vector<std::string> frame = {"detector:frame", "autoid:frame", "noise:frame", "cluster:frame",
                                          "zc:frame",       "wav:frame",    "gps:frame"};
  std::vector<std::string> expected = {"detector:begin", "autoid:begin", "noise:begin",    "cluster:begin", "wav:begin",
                                       "zc:begin",       "gps:begin",    "detector:ready", "autoid:ready",  "wav:ready",
                                       "zc:ready",       "gps:ready",    "noise:ready",    "cluster:ready"};
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), frame.begin(), frame.end());
  // The detection still open at the end of the file is ended on every stage, detector
  // first, and on the GPS output after the WAV output whose file names its point.
  for (const char *end :
       {"detector:end0", "autoid:end0", "cluster:end0", "noise:end0", "zc:end0", "wav:end0", "gps:end0"}) {
    expected.push_back(end);
  }
  expected.push_back("detector:endall");
  expected.push_back("autoid:endall");
  EXPECT_EQ(rec.calls, expected);
}

struct CutCase {
  int rate;
  int frames;
  int maxSeconds;
  std::vector<std::string> offsets, alsoOffsets, lengths, names;
};

void PrintTo(const CutCase &k, std::ostream *os) {
  *os << k.frames << " frames at " << k.rate << " Hz, limit " << k.maxSeconds << " s";
}

class WorkerCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(WorkerCuts, LongDetectionIsCutIntoSegmentsAtTheLimit) {
  const CutCase &k = GetParam();
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  s.wavEnable = 1;
  s.zcEnable = 1;
  s.maxSegmentSeconds = k.maxSeconds;
  Recorder rec;
  FakeParts parts(&rec);
  parts.fallback.rate = k.rate;
  AddFrames(&parts.fallback, k.frames, 1);
  RunToEnd(Inputs(folder, {"rec0001.wav"}), s, 1, &parts);

  for (const auto *segments : {&rec.wavSegments, &rec.zcSegments}) {
    ASSERT_EQ(segments->size(), k.offsets.size());
    for (size_t i = 0; i < segments->size(); ++i) {
      const SegmentRecord &r = (*segments)[i];
      EXPECT_EQ(r.offset, k.offsets[i]) << i;
      EXPECT_EQ(r.alsoOffset, k.alsoOffsets[i]) << i;
      EXPECT_EQ(r.length, k.lengths[i]) << i;
      EXPECT_EQ(r.name, k.names[i]) << i;
      EXPECT_TRUE(r.explicitEnd) << i;
    }
  }
  // Each cut ends the detector's channel too, before the outputs after it.
  const auto detectorEnds = std::count(rec.calls.begin(), rec.calls.end(), "detector:end0");
  EXPECT_EQ(detectorEnds, static_cast<long>(k.offsets.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerCuts,
                         ::testing::Values(
                             // One frame is 1 ms at 256 kHz: 12 s with a 5 s limit.
                             CutCase{256000,
                                     12000,
                                     5,
                                     {"0", "5", "10"},
                                     {"", "5", "10"},
                                     {"5.000000", "5.000000", "2.000000"},
                                     {"rec0001_00000_000", "rec0001_00005_000", "rec0001_00010_000"}},
                             CutCase{256000, 12000, 0, {"0"}, {""}, {"12.000000"}, {"rec0001_00000_000"}},
                             // 861 frames make the limit at 44.1 kHz, so segments start a little before 5 s.
                             CutCase{44100,
                                     2067,
                                     5,
                                     {"0", "4.998", "9.996"},
                                     {"", "4.998", "9.996"},
                                     {"4.998095", "4.998095", "2.002721"},
                                     {"rec0001_00000_000", "rec0001_00004_998", "rec0001_00009_996"}}),
                         [](const ::testing::TestParamInfo<CutCase> &info) {
                           return "Rate" + std::to_string(info.param.rate) + "Max" +
                                  std::to_string(info.param.maxSeconds);
                         });

TEST(WorkerSegments, MaskDropEndsTheSegmentWithoutExplicitEnds) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  s.wavEnable = 1;
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 3, 1);
  AddFrames(&parts.fallback, 2, 0);
  AddFrames(&parts.fallback, 2, 1);
  RunToEnd(Inputs(folder, {"x.wav"}), s, 1, &parts);

  ASSERT_EQ(rec.wavSegments.size(), 2u);
  EXPECT_FALSE(rec.wavSegments[0].explicitEnd);
  EXPECT_EQ(rec.wavSegments[0].offset, "0");
  EXPECT_EQ(rec.wavSegments[0].length, "0.003000");
  EXPECT_TRUE(rec.wavSegments[1].explicitEnd);
  EXPECT_EQ(rec.wavSegments[1].offset, "0.005");
  EXPECT_EQ(rec.wavSegments[1].length, "0.002000");
  // Only the end of the file ends the detector's channel.
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "detector:end0"), 1);
}

TEST(WorkerSegments, StereoChannelsHaveTheirOwnSegments) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  s.wavEnable = 1;
  Recorder rec;
  FakeParts parts(&rec);
  parts.fallback.channels = 2;
  // 128 samples per channel and frame: 0.5 ms. Channel 1 joins at frame 2 and leaves at 4.
  for (unsigned m : {1u, 1u, 3u, 3u, 1u, 1u}) AddFrames(&parts.fallback, 1, m);
  RunToEnd(Inputs(folder, {"rec0001.wav"}), s, 1, &parts);

  ASSERT_EQ(rec.wavSegments.size(), 2u);
  EXPECT_EQ(rec.wavSegments[0].channel, 1);
  EXPECT_FALSE(rec.wavSegments[0].explicitEnd);
  EXPECT_EQ(rec.wavSegments[0].offset, "0.001");
  EXPECT_EQ(rec.wavSegments[0].length, "0.001000");
  EXPECT_EQ(rec.wavSegments[0].name, "rec0001_1_00000_001");
  EXPECT_EQ(rec.wavSegments[1].channel, 0);
  EXPECT_EQ(rec.wavSegments[1].length, "0.003000");
  EXPECT_EQ(rec.wavSegments[1].name, "rec0001_0_00000_000");
}

TEST(WorkerSegments, ZeroCrossingInputIsOneSegmentEndedWithTheFile) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  s.wavEnable = 1;
  s.zcEnable = 1;
  s.maxSegmentSeconds = 1;
  Recorder rec;
  FakeParts parts(&rec);
  parts.fallback.zeroCrossing = true;
  parts.fallback.times = {120.0, 800000.0, 1500000.0};
  AddFrames(&parts.fallback, 2000, 1);
  RunToEnd(Inputs(folder, {"x.zc"}), s, 1, &parts);

  ASSERT_EQ(rec.zcSegments.size(), 1u);
  EXPECT_TRUE(rec.zcSegments[0].explicitEnd);
  EXPECT_EQ(rec.zcSegments[0].length, "1.500000");
  // The WAV output is still cut at the limit, with the reader's synthesised rate.
  ASSERT_EQ(rec.wavSegments.size(), 2u);
  EXPECT_EQ(rec.wavSegments[1].offset, "1");
  // The detector never sees zero-crossing input.
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "detector:frame"), 0);
}

struct NoteCase {
  std::string fileNote, projectNote, expected;
};

void PrintTo(const NoteCase &k, std::ostream *os) {
  *os << "file \"" << k.fileNote << "\", project \"" << k.projectNote << "\"";
}

std::string NoteCaseName(const ::testing::TestParamInfo<NoteCase> &info) {
  static const char *const names[] = {"FileAndProject", "FileOnly", "ProjectOnly", "Stripped"};
  return names[info.index];
}

class WorkerNotes : public ::testing::TestWithParam<NoteCase> {};

TEST_P(WorkerNotes, FileNoteComesFirstThenTheProjectNote) {
  SelectBuiltInForms();
  const NoteCase &k = GetParam();
  GuanoMetadata project;
  if (!k.projectNote.empty()) project.Set("Note", wxString::FromUTF8(k.projectNote));
  ApplyProjectMetadata(project);
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 2, 1);
  if (!k.fileNote.empty()) parts.fallback.meta["Note"] = k.fileNote;
  RunToEnd(Inputs(folder, {"a.wav"}), s, 1, &parts);
  ApplyProjectMetadata(GuanoMetadata());
  ASSERT_EQ(rec.notes.size(), 1u);
  EXPECT_EQ(rec.notes[0], k.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerNotes,
                         ::testing::Values(NoteCase{"A", "B", "A\r\nB"}, NoteCase{"A", "", "A"}, NoteCase{"", "B", "B"},
                                           NoteCase{"  A \t", "", "A"}),
                         NoteCaseName);

TEST(WorkerMetadata, NameTimestampDatesARecordingWithoutOne) {
  setenv("TZ", "UTC", 1);
  tzset();
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  s.wavEnable = 1;
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 1500, 0);
  AddFrames(&parts.fallback, 10, 1);
  RunToEnd(Inputs(folder, {"x_20190530_123456.wav"}), s, 1, &parts);
  ASSERT_EQ(rec.timestamps.size(), 1u);
  EXPECT_EQ(rec.timestamps[0], "2019-05-30T12:34:56Z");
  ASSERT_EQ(rec.wavSegments.size(), 1u);
  EXPECT_EQ(rec.wavSegments[0].timestamp, "2019-05-30T12:34:57.500Z");
  EXPECT_EQ(rec.wavSegments[0].name, "x_20190530_123457_500");
}

// A metadata time the program cannot read (a day the calendar does not have, a word)
// is no time: the recording is dated as a file without one is (by its name, or not at
// all), and no detection carries the unreadable text on.
TEST(WorkerMetadata, UnreadableMetadataTimeIsNotCarriedOn) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char *text, *input, *recordingTime, *segmentTime, *segmentName;
  };
  for (const Case &k :
       {Case{"2019-02-31T12:00:00", "y.wav", "", "", "y_00001_500"},
        Case{"2019-02-29T12:00:00", "y.wav", "", "", "y_00001_500"}, Case{"yesterday", "y.wav", "", "", "y_00001_500"},
        Case{"yesterday", "x_20190530_123456.wav", "2019-05-30T12:34:56Z", "2019-05-30T12:34:57.500Z",
             "x_20190530_123457_500"},
        Case{"2019-02-28T12:00:00", "y.wav", "2019-02-28T12:00:00Z", "2019-02-28T12:00:01.500Z", "y_00001_500"}}) {
    SCOPED_TRACE(std::string(k.text) + " " + k.input);
    BatchFolder folder;
    BatchSettings s = BasicSettings(folder);
    s.wavEnable = 1;
    Recorder rec;
    FakeParts parts(&rec);
    AddFrames(&parts.scripts[k.input], 1500, 0);
    AddFrames(&parts.scripts[k.input], 10, 1);
    parts.scripts[k.input].meta["Timestamp"] = k.text;
    RunToEnd(Inputs(folder, {k.input}), s, 1, &parts);
    ASSERT_EQ(rec.timestamps.size(), 1u);
    EXPECT_EQ(rec.timestamps[0], k.recordingTime);
    ASSERT_EQ(rec.wavSegments.size(), 1u);
    EXPECT_EQ(rec.wavSegments[0].timestamp, k.segmentTime);
    EXPECT_EQ(rec.wavSegments[0].name, k.segmentName);
  }
}

TEST(WorkerRows, EachNoteTextHasOneNoteRow) {
  SelectBuiltInForms();
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  for (const char *name : {"a.wav", "b.wav", "c.wav", "d.wav"}) AddFrames(&parts.scripts[name], 1, 1);
  parts.scripts["a.wav"].meta["Note"] = "x";
  parts.scripts["b.wav"].meta["Note"] = "x";
  parts.scripts["c.wav"].meta["Note"] = "a,\"b\"";
  RunToEnd(Inputs(folder, {"a.wav", "b.wav", "c.wav", "d.wav"}), s, 1, &parts);

  const std::vector<std::string> lines = Lines(Decompressed(folder.out + "/db-batch.qdb"));
  std::vector<std::string> notes;
  for (const std::string &l : lines) {
    if (l.rfind("N:", 0) == 0) notes.push_back(l.substr(l.find(',', l.find(',') + 1) + 1));
  }
  // The empty note of d.wav, x once, and the quoted one.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"\r\n", "\"a,\"\"b\"\"\"\r\n", "x\r\n"}));
}

TEST(WorkerGroups, SmallCloudInputsAreCopiedAheadInGroups) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 1, 1);
  // A local input of 2 MiB forms a group by itself and is not copied.
  const std::string big = folder.root + "/big.wav";
  WriteTextFile(big, std::string(2 * 1048576, 'x'));
  std::vector<std::string> names = {big};
  ScopedFakeStore store;
  for (int i = 0; i < 20; ++i) {
    names.push_back("/@/data/f" + std::to_string(100 + i) + ".wav");
    store.store.Put("data/f" + std::to_string(100 + i) + ".wav", "RIFF");
  }
  RunToEnd(Inputs(folder, names), s, 1, &parts);

  ASSERT_EQ(rec.localCopies.size(), 21u);
  EXPECT_EQ(rec.localCopies[0], "");
  const std::string prefix = folder.tmp + "/job_" + std::to_string(wxGetProcessId()) + "_0_";
  for (int i = 0; i < 20; ++i) {
    // A group holds at most 16 inputs; positions count within the group.
    EXPECT_EQ(rec.localCopies[1 + i], prefix + std::to_string(i < 16 ? i : i - 16) + ".tmp") << i;
  }
}

TEST(WorkerErrors, UnreadableInputIsLoggedCountedAndTheBatchGoesOn) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  // notes.mp3 is of no kind, as a listed sub-folder the walk could not read is when it
  // has vanished before the batch could refuse it.
  s.fileListPath = "list";
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 2, 1);
  parts.scripts["bad.wav"].ok = false;
  std::unique_ptr<Batch> batch = RunToEnd(Inputs(folder, {"bad.wav", "good.wav", "notes.mp3"}), s, 1, &parts);

  const std::vector<std::string> log = Lines(ReadTextFile(folder.out + "/log.txt"));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].rfind("NOCTIVAGRANT 5.1.9g ", 0), 0u);
  EXPECT_EQ(log[1], "INPUT " + folder.in + "/bad.wav 256000x1 ERROR\r\n");
  EXPECT_EQ(log[2], "INPUT " + folder.in + "/good.wav 256000x1\r\n");
  EXPECT_EQ(log[3], "INPUT " + folder.in + "/notes.mp3 0x0 ERROR\r\n");
  EXPECT_EQ(batch->GetInput(0)->errors.load(), 1);
  EXPECT_EQ(batch->GetInput(1)->errors.load(), 0);
  EXPECT_EQ(batch->GetInput(2)->errors.load(), 1);
  EXPECT_FALSE(batch->HasError());
}

// The worker asks for the reader of the kind the input's extension names, and counts
// the input among that kind's; an extension the kinds do not list gets no reader.
TEST(WorkerReaders, EachInputIsOpenedAndCountedAsItsKind) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 1, 0);
  const std::vector<std::string> names = {"a.wav", "b.Q4V", "c.qbc", "d.ZC", "e.07#", "f.aif"};
  for (const std::string &name : names) WriteTextFile(folder.in + "/" + name, std::string(1000, 'x'));
  testing::internal::CaptureStderr();
  std::unique_ptr<Batch> batch = RunToEnd(Inputs(folder, names), s, 1, &parts);
  const std::string err = testing::internal::GetCapturedStderr();

  const std::vector<std::pair<std::string, RecordingKind>> expected = {
      {"a.wav", RecordingKind::kWav}, {"b.Q4V", RecordingKind::kWav}, {"c.qbc", RecordingKind::kQbc},
      {"d.ZC", RecordingKind::kZc},   {"e.07#", RecordingKind::kZc},
  };
  EXPECT_EQ(rec.readerKinds, expected);
  wxString text;
  batch->Progress(&text);
  EXPECT_NE(text.find("\r\nInputs: 1 qbc 2 wav 2 zc\r\n"), wxString::npos) << text;
  EXPECT_EQ(batch->GetInputsOpened(), 5);
  EXPECT_EQ(batch->GetInput(5)->errors.load(), 1);
  EXPECT_NE(err.find(folder.in + "/f.aif: no reader for the extension \"aif\"\n"), std::string::npos) << err;
}

// A file the layer below could not deliver (the store's failure after its retries, a
// copy ahead that failed) loses its recording: named with its cause, counted, and
// nothing of it kept, neither its segments under way, nor the rows of those it ended,
// nor its recording's rows. The batch goes on with the other inputs.
TEST(WorkerErrors, InputsThatCannotBeReadAreLostWithTheirCauseAndRows) {
  BatchFolder folder;
  FakeClassifier classifier;
  g_classifier = &classifier;
  SelectBuiltInForms();
  BatchSettings s = BasicSettings(folder);
  s.wavEnable = 1;
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 3, 1);
  ReaderScript &cut = parts.scripts["cut.wav"];
  // One detection ends at frame 2; the next is under way when frame 4 cannot be read.
  for (unsigned m : {1u, 1u, 0u, 1u}) AddFrames(&cut, 1, m);
  AddFrames(&cut, 4, 1);
  cut.failAt = 4;
  ScopedFakeStore store;
  store.store.Put("data/copied.wav", std::string(5000, 'x'));
  store.store.failReadAt = 1000;
  testing::internal::CaptureStderr();
  std::unique_ptr<Batch> batch = RunToEnd(Inputs(folder, {"cut.wav", "/@/data/copied.wav", "whole.wav"}), s, 1, &parts);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(batch->GetUnreadInputs(), 2);
  EXPECT_TRUE(batch->GetInput(0)->lost);
  EXPECT_TRUE(batch->GetInput(1)->lost);
  EXPECT_FALSE(batch->GetInput(2)->lost);
  EXPECT_NE(err.find(folder.in + "/cut.wav: the object store refused the request: status 503, SlowDown (5 attempts)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("/@/data/copied.wav: the copy made ahead of reading failed: "), std::string::npos) << err;
  const std::vector<std::string> log = Lines(ReadTextFile(folder.out + "/log.txt"));
  EXPECT_NE(std::find(log.begin(), log.end(), "INPUT " + folder.in + "/cut.wav 256000x1 ERROR\r\n"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "INPUT " + folder.in + "/whole.wav 256000x1\r\n"), log.end());
  // The segment under way is dropped, never ended; the writers withdraw what they kept.
  const auto drop = std::find(rec.calls.begin(), rec.calls.end(), "wav:drop");
  ASSERT_NE(drop, rec.calls.end());
  const auto lastFrame = std::find(std::make_reverse_iterator(drop), rec.calls.rend(), "wav:frame");
  EXPECT_EQ(std::find(lastFrame.base(), drop, "wav:end0"), drop);
  // Rows of the lost inputs are nowhere; those of the whole one are.
  for (const std::string table : {"/meta.csv", "/id.csv"}) {
    const std::string text = ReadTextFile(folder.out + table);
    EXPECT_EQ(text.find("cut.wav"), std::string::npos) << table << "\n" << text;
    EXPECT_EQ(text.find("copied.wav"), std::string::npos) << table << "\n" << text;
    EXPECT_NE(text.find("whole.wav"), std::string::npos) << table << "\n" << text;
  }
  int recordings = 0;
  for (const std::string &line : Lines(Decompressed(folder.out + "/db-batch.qdb"))) {
    if (line.rfind("R:", 0) != 0 && line.rfind("A:", 0) != 0 && line.rfind("F:", 0) != 0) continue;
    EXPECT_EQ(line.find("cut.wav"), std::string::npos) << line;
    if (line.rfind("R:", 0) == 0) ++recordings;
  }
  EXPECT_EQ(recordings, 1);
}

TEST(WorkerErrors, DetectorThatCannotBeginAFileAbortsTheBatch) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  parts.detectorFailsOnBegin = true;
  AddFrames(&parts.fallback, 2, 1);
  std::unique_ptr<Batch> batch = RunToEnd(Inputs(folder, {"a.wav", "b.wav"}), s, 1, &parts);
  EXPECT_TRUE(batch->IsOutOfMemory());
  EXPECT_TRUE(batch->IsAborted());
  // No frame was read, the second input was never taken.
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "detector:frame"), 0);
  EXPECT_EQ(rec.opened.size(), 1u);
  // An aborted batch's database holds what was done and closes with its checksum; the
  // input cut short has no fingerprint row.
  const std::string text = Decompressed(folder.out + "/db-batch.qdb");
  ExpectChecksumHolds(text);
  for (const std::string &l : Lines(text)) EXPECT_NE(l.rfind("F:", 0), 0u);
}

struct EscapeCase {
  FakeParts::Throw thrown;
  bool outOfMemory;
  const char *text;  // the end of the batch's error
};

class WorkerEscapes : public testing::TestWithParam<EscapeCase> {};

// A stage that throws (an allocation failure above all) would leave the batch waiting
// for ever for the worker's slot; RunToEnd returns only once every slot is released.
TEST_P(WorkerEscapes, ExceptionOutOfAStageEndsTheBatchWithAnError) {
  const EscapeCase &k = GetParam();
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  parts.detectorThrowsOnFrame = k.thrown;
  AddFrames(&parts.fallback, 3, 1);
  std::unique_ptr<Batch> batch = RunToEnd(Inputs(folder, {"a.wav", "b.wav", "c.wav"}), s, 2, &parts);
  EXPECT_TRUE(batch->IsAborted());
  EXPECT_EQ(batch->IsOutOfMemory(), k.outOfMemory);
  ASSERT_TRUE(batch->HasError());
  const std::string error(batch->GetError().utf8_str());
  EXPECT_NE(error.find(folder.in + "/"), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - std::string(k.text).size()), k.text) << error;
  // Each worker read one frame at most before it stopped; the database still imports.
  EXPECT_LE(std::count(rec.calls.begin(), rec.calls.end(), "detector:frame"), 2);
  ExpectChecksumHolds(Decompressed(folder.out + "/db-batch.qdb"));
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerEscapes,
                         testing::Values(EscapeCase{FakeParts::kThrowBadAlloc, true, ".wav"},
                                         EscapeCase{FakeParts::kThrowRuntimeError, false, ".wav: stage broke"},
                                         EscapeCase{FakeParts::kThrowInt, false, ".wav"}));

TEST(WorkerErrors, OutputThatCannotBeBuiltStopsTheBatchBeforeAnyWorkerRuns) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  parts.failSlot[ProgramStagePosition("gps")] = true;
  std::unique_ptr<Batch> batch(new Batch(Inputs(folder, {"a.wav"}), &s, BatchContextOfProcess(), 2, TestSeams(&parts)));
  EXPECT_TRUE(batch->IsOutOfMemory());
  EXPECT_TRUE(rec.opened.empty());
  // No writer was opened.
  EXPECT_FALSE(wxFileExists(wxString::FromUTF8(folder.out + "/log.txt")));
}

}  // namespace worker_test
