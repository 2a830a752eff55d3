// The Batch: worker count, input cursors, progress text, the batch database file and
// the faults of its batch-wide files.

#include <gtest/gtest.h>

#include "fixtures/CiRequired.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/thread.h>

#include "BatchTestSupport.h"
#include "batch/Batch.h"
#include "batch/BatchTextWriter.h"
#include "batch/Globals.h"
#include "batch/ModuleSettings.h"
#include "fixtures/FileSizeLimit.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "foundation/MetaFormSelection.h"

using namespace batchtest;

namespace batch_test {

// NV_THREADED_SUITE(BatchDatabase)
NV_THREADED_SUITE(BatchDatabase)
NV_THREADED_SUITE(BatchLabels)
NV_THREADED_SUITE(BatchProgress)
NV_THREADED_TEST(BatchFaults, FailedMoveOfTheDatabaseFileIsAnError)
NV_THREADED_TEST(BatchWorkers, ClusterModesGiveEachWorkerAFixedSlice)
NV_THREADED_TEST(BatchWorkers, SharedCursorHandsOutEveryInputOnce)

wxArrayString Numbered(const BatchFolder &folder, int count) {
  wxArrayString list;
  // Only builds the paths, zero-padded to two digits so names sort in input order: a count of 3
  // gives "<in>/r00.wav", "<in>/r01.wav" and "<in>/r02.wav"; no file is created here.
  for (int i = 0; i < count; ++i) list.Add(wxString::Format("%s/r%02d.wav", folder.in, i));
  return list;
}

TEST(BatchWorkers, CountIsLimitedByTheProcessors) {
  struct Case {
    int threads, processors, expected;
  };
  // The cases expect at most one worker more than the processors (64 on 4 gives 5), the request
  // when it is smaller (3 on 8 gives 3), and 2 when the processor count is 0 or negative, as for a
  // single processor.
  for (const Case &k : {Case{64, 4, 5}, Case{1, 1, 1}, Case{3, 8, 3}, Case{9, 0, 2}, Case{9, -1, 2}}) {
    EXPECT_EQ(Batch::WorkerCountFor(k.threads, k.processors), k.expected) << k.threads << " " << k.processors;
  }
}

TEST(BatchWorkers, ClusterModesGiveEachWorkerAFixedSlice) {
  // On one processor the limit shown in CountIsLimitedByTheProcessors allows only 2 workers, so
  // the three slices below could not all exist; under CI this fails instead of skipping, so the
  // check cannot silently drop out.
  if (wxThread::GetCPUCount() < 2) {
    if (InCi()) FAIL() << "needs a second processor for 3 workers";
    GTEST_SKIP() << "needs 3 workers";
  }
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  // Mode 1 makes each worker take a fixed slice of the inputs instead of drawing from the shared
  // cursor.
  s.clusterMode = 1;
  Recorder rec;
  FakeParts parts(&rec);
  // One frame with mask 0 per input, so no channel is ever active and only the order of opens
  // matters.
  AddFrames(&parts.fallback, 1, 0);
  RunToEnd(Numbered(folder, 10), s, 3, &parts);
  std::map<int, std::vector<std::string>> byWorker;
  // Each pair is (worker index, input name), recorded by the detector fake's BeginFile, so each
  // worker's vector is in the order that worker began its files.
  for (const auto &o : rec.opened) byWorker[o.first].push_back(o.second);
  // k = 10 / 3 + 1 = 4, and each worker keeps its slice in input order.
  EXPECT_EQ(byWorker[0], (std::vector<std::string>{"r00.wav", "r01.wav", "r02.wav", "r03.wav"}));
  EXPECT_EQ(byWorker[1], (std::vector<std::string>{"r04.wav", "r05.wav", "r06.wav", "r07.wav"}));
  // The last worker gets the remainder, 10 - 2 * 4 = 2 inputs.
  EXPECT_EQ(byWorker[2], (std::vector<std::string>{"r08.wav", "r09.wav"}));
}

TEST(BatchWorkers, SharedCursorHandsOutEveryInputOnce) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  // Twenty active frames per input keep the 4 workers busy long enough to overlap and contend for
  // the cursor.
  AddFrames(&parts.fallback, 20, 1);
  std::unique_ptr<Batch> batch = RunToEnd(Numbered(folder, 60), s, 4, &parts);
  // A multiset keeps duplicates, so an input handed out twice shows up as a count of 2 below.
  std::multiset<std::string> names;
  for (const auto &o : rec.opened) names.insert(o.second);
  // A total of exactly 60 together with a count of 1 for each name rules out both skipped and
  // repeated inputs.
  EXPECT_EQ(names.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(names.count(std::string(wxString::Format("r%02d.wav", i).utf8_str())), 1u);
  EXPECT_FALSE(batch->HasError());
}

TEST(BatchProgress, TextAndPercentByMode) {
  BatchFolder folder;
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 1, 1);  // 512 bytes read of each 1000-byte input
  const wxArrayString inputs = Numbered(folder, 2);
  // Real 1000-byte files give the batch a known total size of 2000 bytes, which the percent below
  // is taken over.
  for (const wxString &p : inputs) WriteTextFile(std::string(p.utf8_str()), std::string(1000, 'x'));
  // A configured classifier switches on the auto-ID stage, which adds the "Ids:" line.
  FakeClassifier classifier;
  struct Case {
    int globalMode, clusterMode;
    bool classifier;
    std::string text;
  };
  // Mode 3 drops the zero-crossing counts and the scrubbed counts and leaves a space after "GB";
  // cluster mode 1 adds a "Detections" line; a classifier adds an "Ids" line.
  const Case cases[] = {
      {0, 0, false,
       "Batch size: 2 files 0.000 GB\r\nInputs: 0 qbc 2 wav 0 zc\r\nOutputs: 0 wav (0 scrubbed) 0 zc (0 scrubbed)"},
      {3, 0, false, "Batch size: 2 files 0.000 GB \r\nInputs: 0 qbc 2 wav\r\nOutputs: 0 wav"},
      {0, 1, false,
       "Batch size: 2 files 0.000 GB\r\nInputs: 0 qbc 2 wav 0 zc\r\nOutputs: 0 wav (0 scrubbed) 0 zc (0 "
       "scrubbed)\r\nDetections: 0"},
      {0, 0, true,
       "Batch size: 2 files 0.000 GB\r\nInputs: 0 qbc 2 wav 0 zc\r\nOutputs: 0 wav (0 scrubbed) 0 zc (0 "
       "scrubbed)\r\nIds: 0 classified 0 unknown 0 noise"},
  };
  for (const Case &k : cases) {
    // Restores g_globalMode and g_classifier after each case, so one case's mode does not leak
    // into the next.
    fixtures::ProcessStateScope state;
    g_globalMode = k.globalMode;
    g_classifier = k.classifier ? &classifier : nullptr;
    BatchSettings s = BasicSettings(folder);
    s.clusterMode = k.clusterMode;
    std::unique_ptr<Batch> batch = RunToEnd(inputs, s, 1, &parts);
    wxString text;
    // Each input had one frame read at 512 bytes, so 1024 of 2000 bytes is 51.2 percent, returned
    // as 51.
    EXPECT_EQ(batch->Progress(&text), 51);
    EXPECT_EQ(std::string(text.utf8_str()), k.text);
    EXPECT_EQ(batch->GetInputsOpened(), 2);
  }
}

TEST(BatchProgress, UnknownSizesAndNoInputsLeaveTheTextAlone) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 1, 1);
  for (int count : {0, 2}) {
    std::unique_ptr<Batch> batch = RunToEnd(Numbered(folder, count), s, 1, &parts);
    wxString text = "unchanged";
    // With no inputs, or inputs whose files do not exist so that no size is known, Progress gives
    // 99 and does not touch the text.
    EXPECT_EQ(batch->Progress(&text), 99);
    EXPECT_EQ(text, "unchanged");
  }
}

TEST(BatchDatabase, EmptyBatchHoldsTheDefinitionLinesAndAChecksum) {
  wxString formsError;
  // The meta forms are selected before the batch is built; a failure stops the test and shows the
  // returned reason.
  ASSERT_TRUE(SelectMetaForms(wxString(), &formsError)) << formsError;
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  std::unique_ptr<Batch> batch = RunToEnd(wxArrayString(), s, 2, &parts);
  ASSERT_FALSE(batch->HasError()) << batch->GetError();

  // The database file is gzip-compressed; Decompressed gives an empty string if gzip fails, which
  // then fails the line count.
  const std::string text = Decompressed(folder.out + "/db-batch.qdb");
  const std::vector<std::string> lines = Lines(text);
  // One header line, four lines for the F and N tables, twelve lines for six more tables, and the
  // checksum line make 18.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "QbDbB1\r\n");
  EXPECT_EQ(lines[1], "F=FILEID,\"Fingerprint\"\r\n");
  EXPECT_EQ(lines[2], "F%INTEGER,TEXT\r\n");
  EXPECT_EQ(lines[3], "N=NOTEID,NOTEMD5,NOTE\r\n");
  EXPECT_EQ(lines[4], "N%INTEGER,TEXT,TEXT\r\n");
  // The prefixes come in pairs for each table: "X=" names the columns and "X%" gives their types,
  // as F and N show above.
  const char *prefixes[] = {
      "B=", "B%", "P=PROFILEID,PROFILEMD5,", "P%INTEGER,TEXT,", "R=PATHID,PATHMD5,", "R%INTEGER,TEXT,", "A=", "A%",
      "C=", "C%", "M=ORGID,PATHMD5,",        "M%TEXT,TEXT,"};
  for (int i = 0; i < 12; ++i) {
    const std::string &line = lines[5 + i];
    EXPECT_EQ(line.rfind(prefixes[i], 0), 0u) << line;
    // Each table line is a whole CSV record with at least one column after the prefix.
    EXPECT_GT(line.size(), std::string(prefixes[i]).size() + 2) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
  }
  const std::string checksum = lines[17];
  // 46 is "!!" plus the 44 Base64 characters of a 32-byte SHA-256 digest; it has no line end, so
  // it is the last 46 bytes of the text.
  ASSERT_EQ(checksum.size(), 46u);
  // The checksum covers every byte before it, and is recomputed independently by Python over the
  // seed and that text.
  EXPECT_EQ(checksum, ChecksumLineByPython(text.substr(0, text.size() - 46)));

  const std::vector<std::string> log = Lines(ReadTextFile(folder.out + "/log.txt"));
  ASSERT_EQ(log.size(), 1u);
  // Even an empty batch writes the program's banner line, and nothing else, to the log.
  EXPECT_EQ(log[0].rfind("NOCTIVAGRANT 5.1.9g ", 0), 0u);
}

TEST(BatchDatabase, DboutReplacesTheOutputFolderCopy) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  // Acts as "--dbout"; BatchFolder cleared it when it was built and restores it afterwards.
  g_dbOutPath = wxString::FromUTF8(folder.root + "/elsewhere.qdb");
  std::unique_ptr<Batch> batch = RunToEnd(wxArrayString(), s, 1, &parts);
  EXPECT_FALSE(batch->HasError()) << batch->GetError();
  EXPECT_TRUE(wxFileExists(wxString::FromUTF8(folder.root + "/elsewhere.qdb")));
  EXPECT_FALSE(wxFileExists(wxString::FromUTF8(folder.out + "/db-batch.qdb")));
  // The temp file was moved, not copied.
  wxArrayString left;
  // The tmp folder, where the database is written first, must be left empty.
  wxDir::GetAllFiles(wxString::FromUTF8(folder.tmp), &left);
  EXPECT_TRUE(left.empty());
}

TEST(BatchFaults, FailedMoveOfTheDatabaseFileIsAnError) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  // The parent folders do not exist, so moving the finished database there fails.
  g_dbOutPath = wxString::FromUTF8(folder.root + "/no/such/folder/db.qdb");
  std::unique_ptr<Batch> batch = RunToEnd(wxArrayString(), s, 1, &parts);
  ASSERT_TRUE(batch->HasError());
  // The whole file stays where it was written, and the message says where that is.
  EXPECT_EQ(batch->GetError().Find("The batch database is kept at " + wxString::FromUTF8(folder.tmp)), 0)
      << batch->GetError();
}

TEST(BatchFaults, WriterThatCannotBeOpenedStopsTheBatchBeforeItStarts) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  // No folder exists here, so the log writer cannot open its file in the constructor.
  s.outputDirectory = wxString::FromUTF8(folder.root + "/missing");
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 1, 1);
  // Built directly rather than with RunToEnd, to check that the error is already there after
  // construction and that no worker opened any input.
  std::unique_ptr<Batch> batch(new Batch(Numbered(folder, 3), &s, BatchContextOfProcess(), 2, TestSeams(&parts)));
  ASSERT_TRUE(batch->HasError());
  EXPECT_NE(batch->GetError().Find("/missing/log.txt"), wxNOT_FOUND) << batch->GetError();
  EXPECT_TRUE(rec.opened.empty());
}

TEST(BatchLabels, LabelsCountTheirAdditions) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  s.clusterMode = 1;
  Recorder rec;
  FakeParts parts(&rec);
  std::unique_ptr<Batch> batch = RunToEnd(wxArrayString(), s, 1, &parts);
  // Mode 1 has the one label "cluster".
  ASSERT_EQ(batch->GetClassCount(), 1);
  EXPECT_EQ(batch->GetClassLabel(0), "cluster");
  // AddClassLabel returns the label's index; "A" and "a" get different indices, so labels are told
  // apart by case.
  EXPECT_EQ(batch->AddClassLabel("A"), 1);
  EXPECT_EQ(batch->AddClassLabel("a"), 2);
  // A repeated label returns its existing index and raises that label's count, here to 2.
  EXPECT_EQ(batch->AddClassLabel("A"), 1);
  EXPECT_EQ(batch->GetClassCountOf(1), 2);
  EXPECT_EQ(batch->GetClassCountOf(2), 1);
  EXPECT_FLOAT_EQ(batch->GetClassWeight(2), 1.0f);
  // An index past the last label gives an empty string instead of failing.
  EXPECT_EQ(batch->GetClassLabel(7), "");
}

}  // namespace batch_test

namespace batch_text_test {

// A batch-wide table takes whole lines only: until a flush nothing reaches the file,
// and a write the disk takes in part is cut back to the last whole line it took, so
// the file keeps every line the disk had room for and says why it stopped.
TEST(BatchTextWriter, FailedWriteLeavesOnlyWholeLines) {
  const std::string dir = MakeTempFolder("table");
  const wxString path = wxString::FromUTF8(dir + "/log.txt");
  BatchTextWriter writer(path);
  ASSERT_TRUE(writer.IsOpened());
  // 99 characters plus CR LF make 101 bytes, the unit in all the sums below.
  const wxString line = wxString(std::string(99, 'x')) + "\r\n";  // 101 bytes
  for (int i = 0; i < 10; ++i) writer.Write(line);
  EXPECT_EQ(ReadTextFile(dir + "/log.txt"), "");
  EXPECT_TRUE(writer.Flush());
  // Ten lines of 101 bytes make 1010.
  EXPECT_EQ(ReadTextFile(dir + "/log.txt").size(), 1010u);
  for (int i = 0; i < 10; ++i) writer.Write(line);
  bool flushed;
  {
    // The limit caps the whole file: 1010 bytes are already written, leaving 490 bytes, which is
    // room for 4 more whole lines (404 bytes) and part of a fifth.
    FileSizeLimit limit(1500);  // room for some of the next ten lines, not all
    flushed = writer.Flush();
  }
  EXPECT_FALSE(flushed);
  // The limit makes the write fail with EFBIG, and GetFailure gives that errno's message.
  EXPECT_EQ(writer.GetFailureErrno(), EFBIG);
  EXPECT_EQ(writer.GetFailure(), "File too large");
  // Nothing more goes in after the gap.
  writer.Write(line);
  // Close still reports the earlier failure.
  EXPECT_FALSE(writer.Close());
  // 1500 bytes hold 14 whole lines of 101 bytes and a part of the 15th.
  std::string fourteen;
  for (int i = 0; i < 14; ++i) fourteen += std::string(99, 'x') + "\r\n";
  // 10 + 4 = 14 whole lines, 1414 bytes; the part of the fifteenth line was cut back.
  EXPECT_EQ(ReadTextFile(dir + "/log.txt"), fourteen);
  RemoveTree(dir);
}

}  // namespace batch_text_test

namespace batch_text_part_test {

// A table made whole at the end stands under its name only once it is complete: while
// it is written, and after a write that failed, nothing new is there (an older file
// stays as it was) and no part file is left.
TEST(BatchTextWriter, PartFileAppearsOnlyWhenComplete) {
  const std::string dir = MakeTempFolder("table");
  const std::string path = dir + "/noise.csv";
  const wxString line = wxString(std::string(99, 'n')) + "\r\n";
  for (const bool fits : {true, false}) {
    // Each pass begins with a 7-byte older file under the final name.
    WriteTextFile(path, "older\r\n");
    BatchTextWriter writer(wxString::FromUTF8(path), BatchTextWriter::kPartFile);
    ASSERT_TRUE(writer.IsOpened());
    // Thirty lines of 101 bytes make 3030 bytes.
    for (int i = 0; i < 30; ++i) writer.Write(line);
    bool closed;
    {
      // 1 << 20 bytes holds all 3030 bytes; 1000 bytes does not.
      FileSizeLimit limit(fits ? 1 << 20 : 1000);
      // When the data does not fit, either result of Flush is accepted; the failure must show at
      // Close.
      EXPECT_TRUE(writer.Flush() || !fits);
      // Until Close, the older file stays unchanged under the name, whether or not the flush fit.
      EXPECT_EQ(ReadTextFile(path), "older\r\n");
      closed = writer.Close();
    }
    EXPECT_EQ(closed, fits);
    // 3030 bytes when the new table replaced the old one, otherwise the 7 bytes of "older\r\n".
    EXPECT_EQ(ReadTextFile(path).size(), fits ? 30 * 101u : 7u) << fits;
    if (!fits) {
      EXPECT_EQ(writer.GetFailure(), "File too large");
    }
    wxArrayString files;
    // Hidden files are counted as well, so any part file left next to the table would make the
    // count 2.
    EXPECT_EQ(wxDir::GetAllFiles(wxString::FromUTF8(dir), &files, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN), 1u)
        << (files.size() > 1 ? files[0] + " " + files[1] : wxString());
  }
  RemoveTree(dir);
}

}  // namespace batch_text_part_test
