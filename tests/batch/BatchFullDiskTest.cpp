// A disk that fills while a batch ends or runs: the output folder filling during the
// finishing steps leaves whole lines in the tables, nothing cut under a final name and
// a database that imports; a temp folder filling under the database ends the batch at
// once with the folder and the reason named.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <wx/utils.h>

#include "BatchTestSupport.h"
#include "app/ProgramFinishing.h"
#include "batch/Batch.h"
#include "batch/Globals.h"
#include "batch/ModuleSettings.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ScopedTmpfs.h"
#include "fixtures/ThreadedSuites.h"

using namespace batchtest;

namespace batch_full_disk_test {

NV_THREADED_SUITE(BatchFullDisk)

bool HasError(const Batch &batch, const std::string &text) {
  for (const wxString &e : batch.GetErrors()) {
    if (std::string(e.utf8_str()) == text) return true;
  }
  return false;
}

std::string Errors(const Batch &batch) {
  std::string all;
  for (const wxString &e : batch.GetErrors()) all += std::string(e.utf8_str()) + "\n";
  return all;
}

// The program's finishing steps, with the output folder filled up just before the
// first of them: what the batch wrote while it ran is on disk, nothing written at the
// end finds room.
class FillingFinishing : public BatchFinishing {
public:
  explicit FillingFinishing(const std::string &folder) : folder_(folder) {}
  bool WriteGpsOutput(Batch *batch, wxString *error) override {
    fixtures::FillUp(folder_);
    return real_.WriteGpsOutput(batch, error);
  }
  void WriteIdSummary(Batch *batch, BatchTextWriter &writer) override { real_.WriteIdSummary(batch, writer); }

private:
  std::string folder_;
  ProgramFinishing real_;
};

TEST(BatchFullDisk, OutputFolderFillingInTheFinishingStepsKeepsTheRecord) {
  BatchFolder folder;
  fixtures::ScopedTmpfs disk(folder.out, "size=256k");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.Error() << ")";
  FakeClassifier classifier;
  g_classifier = &classifier;
  BatchSettings s = BasicSettings(folder);
  s.gpsFormat = 2;
  s.noiseEnabled = 1;
  Recorder rec;
  FakeParts parts(&rec);
  for (unsigned m : {1u, 1u, 0u}) AddFrames(&parts.fallback, 1, m);
  wxArrayString inputs;
  for (int i = 0; i < 3; ++i) inputs.Add(wxString::Format("%s/r%d.wav", folder.in, i));
  FillingFinishing finishing(folder.out);
  BatchSeams seams = TestSeams(&parts);
  seams.finishing = &finishing;
  std::unique_ptr<Batch> batch(new Batch(inputs, &s, BatchContextOfProcess(), 1, seams));
  ASSERT_TRUE(batch->HasStartedWorkers()) << Errors(*batch);
  bool finished = false;
  for (int i = 0; i < 20000 && !(finished = batch->Finish()); ++i) wxMilliSleep(1);
  ASSERT_TRUE(finished);

  EXPECT_TRUE(batch->IsOutputFull());
  // Each file made at the end names its reason, and none stands cut under its name.
  for (const char *name : {"gps.kml", "noise.csv", "idsummary.csv"}) {
    EXPECT_TRUE(HasError(*batch, "Failed to write " + folder.out + "/" + name + ": No space left on device"))
        << name << "\n"
        << Errors(*batch);
  }
  for (const std::string &name : FolderEntries(folder.out)) {
    EXPECT_TRUE(name == "filler" || name == "log.txt" || name == "meta.csv" || name == "id.csv" ||
                name == "noisebyfile.csv")
        << name;
  }
  // The tables written while the batch ran keep their whole lines.
  const std::string log = ReadTextFile(folder.out + "/log.txt");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  for (const char *table : {"/log.txt", "/meta.csv"}) {
    const std::string text = ReadTextFile(folder.out + table);
    ASSERT_GE(text.size(), 2u) << table;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << table;
  }
  // The database could not be moved onto the full disk: it is kept, whole and with its
  // checksum, where the message says.
  const std::string said = "The batch database is kept at ";
  std::string kept;
  for (const wxString &e : batch->GetErrors()) {
    const std::string line(e.utf8_str());
    if (line.rfind(said, 0) == 0) kept = line.substr(said.size(), line.find(": ") - said.size());
  }
  ASSERT_FALSE(kept.empty()) << Errors(*batch);
  EXPECT_EQ(kept.rfind(folder.tmp + "/db-", 0), 0u) << kept;
  const std::string text = Decompressed(kept);
  ASSERT_GT(text.size(), 46u);
  EXPECT_EQ(text.substr(text.size() - 46), ChecksumLineByPython(text.substr(0, text.size() - 46)));
  size_t fingerprints = 0;
  for (const std::string &l : Lines(text)) fingerprints += l.rfind("F:", 0) == 0 ? 1 : 0;
  EXPECT_EQ(fingerprints, 3u);
}

// The temp folder fills while rows still come: the next write that the folder does not
// take stops the batch, the batch says so once, and no cut database is left anywhere.
TEST(BatchFullDisk, TempFolderFillingUnderTheDatabaseEndsTheBatchAtOnce) {
  BatchFolder folder;
  fixtures::ScopedTmpfs temp(folder.tmp, "size=256k");
  if (!temp.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << temp.Error() << ")";
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  std::unique_ptr<Batch> batch(new Batch(wxArrayString(), &s, BatchContextOfProcess(), 1, TestSeams(&parts)));
  ASSERT_TRUE(batch->HasStartedWorkers()) << Errors(*batch);
  fixtures::FillUp(folder.tmp);
  // Rows that do not compress away, as a worker would write them, until the stream has
  // to go to the file.
  std::mt19937 random(7);
  int lines = 0;
  for (; lines < 256 && !batch->IsStopping(); ++lines) {
    std::string row = "R:1,x,";
    for (int i = 0; i < 4000; ++i) row += static_cast<char>('a' + random() % 26);
    batch->WriteDbLine(wxString::FromUTF8(row + "\r\n"));
  }
  EXPECT_TRUE(batch->IsStopping()) << "the batch went on after " << lines << " rows";
  EXPECT_LT(lines, 256);
  bool finished = false;
  for (int i = 0; i < 20000 && !(finished = batch->Finish()); ++i) wxMilliSleep(1);
  ASSERT_TRUE(finished);
  EXPECT_EQ(Errors(*batch), "Temp folder " + folder.tmp + " cannot take the batch database: No space left on device\n");
  EXPECT_EQ(FolderEntries(folder.tmp), std::vector<std::string>({"filler"}));
  for (const std::string &name : FolderEntries(folder.out)) EXPECT_NE(name, "db-batch.qdb");
}

}  // namespace batch_full_disk_test
