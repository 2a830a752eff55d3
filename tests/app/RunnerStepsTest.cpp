// The batch runner's small steps: the login nonce's age, the cluster window's limits,
// the backups of earlier outputs, the output folder's lock, the temp files of batches
// that no longer run, and the framework's error lines in the program's words.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>

#include "app/BatchRunner.h"
#include "app/FrameworkLog.h"
#include "app/OutputFolderLock.h"
#include "fixtures/RunProgram.h"

namespace runner_steps_test {

TEST(RunnerSteps, NonceTimeWithinAnHourOfNow) {
  const long now = 1700000000;
  struct Case {
    std::string nonce;
    bool fresh;
  };
  const Case cases[] = {
      {std::to_string(now) + ":salt:proof", true},
      {std::to_string(now + 3600) + ":s:p", true},
      {std::to_string(now - 3600) + ":s:p", true},
      {std::to_string(now + 3601) + ":s:p", false},
      {std::to_string(now - 3601) + ":s:p", false},
      {"abc:s:p", false},
      {"", false},
      {std::to_string(now), true},
  };
  for (const Case &k : cases) EXPECT_EQ(NonceIsFresh(wxString::FromUTF8(k.nonce), now), k.fresh) << k.nonce;
}

TEST(RunnerSteps, ClusterWindowLimitsInSinglePrecision) {
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(0), static_cast<double>(24.576f));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(1), 49.152000427246094);
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(2), static_cast<double>(98.304f));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(3), static_cast<double>(196.608f));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(7), ClusterWindowLimit(1));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(-1), ClusterWindowLimit(1));
}

TEST(RunnerSteps, EarlierOutputsMoveToTheFirstFreeBackup) {
  const std::string dir = MakeTempFolder("bak");
  const wxString log = wxString::FromUTF8(dir + "/log.txt");
  EXPECT_TRUE(MoveOutputFileOutOfTheWay(log));  // nothing there
  WriteTextFile(dir + "/log.txt", "new");
  WriteTextFile(dir + "/log.txt.bak1", "old");
  EXPECT_TRUE(MoveOutputFileOutOfTheWay(log));
  EXPECT_FALSE(wxFileExists(log));
  EXPECT_EQ(ReadTextFile(dir + "/log.txt.bak1"), "old");
  EXPECT_EQ(ReadTextFile(dir + "/log.txt.bak2"), "new");
  RemoveTree(dir);
}

// Above the system's largest process id: no process runs under it.
constexpr long kNoProcess = (1L << 22) + 1;

// One holder at a time, whichever open of the file asks (a second batch is another
// open); a file a batch left behind without its lock, or whose holder let go, is taken.
TEST(RunnerSteps, OutputFolderIsHeldByOneBatchAtATime) {
  const std::string dir = MakeTempFolder("lock");
  const wxString folder = wxString::FromUTF8(dir);
  const std::string file = dir + "/" + OutputFolderLock::kFileName;
  WriteTextFile(file, std::to_string(kNoProcess) + "\n");
  long holder = -1;
  wxString reason;
  OutputFolderLock first, second;
  ASSERT_EQ(first.Take(folder, &holder, &reason), OutputFolderLock::kTaken) << reason;
  EXPECT_EQ(ReadTextFile(file), std::to_string(getpid()) + "\n");
  EXPECT_EQ(second.Take(folder, &holder, &reason), OutputFolderLock::kInUse);
  EXPECT_EQ(holder, static_cast<long>(getpid()));
  first.Release();
  EXPECT_FALSE(wxFileExists(wxString::FromUTF8(file)));
  EXPECT_EQ(second.Take(folder, &holder, &reason), OutputFolderLock::kTaken) << reason;
  EXPECT_EQ(first.Take(folder + "/missing", &holder, &reason), OutputFolderLock::kNoFile);
  EXPECT_EQ(reason, "No such file or directory");
  RemoveTree(dir);
}

// A killed batch's database and an aborted one's cluster files go; a running batch's,
// a database kept after a failed move, and every other file stay.
TEST(RunnerSteps, TempFilesOfBatchesThatNoLongerRunAreRemoved) {
  const std::string dir = MakeTempFolder("stale");
  const std::string dead = std::to_string(kNoProcess), alive = std::to_string(getpid());
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {"db-" + dead + ".qdb", true},
      {"cluster_" + dead + "_0.tmp", true},
      {"cluster_" + dead + "_12a.tmp", true},
      {"db-" + alive + ".qdb", false},
      {"cluster_" + alive + "_0.tmp", false},
      {"db-" + dead + "-kept.qdb", false},
      {"cluster_" + dead + "_x.tmp", false},
      {"cluster_" + dead + ".tmp", false},
      {"db-" + dead + ".qdb.bak1", false},
      {"db-.qdb", false},
      {"notes.txt", false},
  };
  for (const auto &f : files) WriteTextFile(dir + "/" + f.name, "x");
  EXPECT_EQ(RemoveStaleTempFiles(wxString::FromUTF8(dir)), 3);
  for (const auto &f : files) {
    EXPECT_EQ(wxFileExists(wxString::FromUTF8(dir + "/" + f.name)), !f.removed) << f.name;
  }
  RemoveTree(dir);
}

// What the framework logs comes out once per distinct text, without its time stamp, its
// system reason after a colon; its informational lines not at all.
TEST(RunnerSteps, FrameworkLinesAreSaidOnceInTheProgramsWords) {
  std::vector<std::string> said;
  FrameworkLog target([&said](const wxString &line) { said.push_back(std::string(line.utf8_str())); });
  wxLog *previous = wxLog::SetActiveTarget(&target);
  for (int i = 0; i < 3; ++i) wxLogError("can't write to file descriptor %d (error 28: No space left on device)", 6);
  wxLogWarning("line one\nline two");
  wxLogMessage("chatter");
  wxLogError("no reason (error here)");
  wxLog::SetActiveTarget(previous);
  const std::vector<std::string> expected = {"Error: can't write to file descriptor 6: No space left on device\n",
                                             "Warning: line one line two\n", "Error: no reason (error here)\n"};
  EXPECT_EQ(said, expected);
}

}  // namespace runner_steps_test
