// The batch runner's small steps: the login nonce's age, the cluster window's limits,
// the backups of earlier outputs, the output folder's lock, the temp files of batches
// that no longer run, and the framework's error lines in the program's words.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include <wx/filefn.h>
#include <wx/log.h>

#include "app/BatchRunner.h"
#include "app/FrameworkLog.h"
#include "app/OutputFolderLock.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "storage/Vfs.h"

namespace runner_steps_test {

NV_THREADED_TEST(RunnerSteps, ProcessIdsReusedByOtherProcessesProtectNothing)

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

// A process id given to another process since: its running says nothing, only the lock
// its batch holds on the database does. An unheld database of a running process's id
// goes with its cluster files, and so do the part files of a folder this batch holds;
// a held database with its cluster files, and this process's own files, stay.
TEST(RunnerSteps, ProcessIdsReusedByOtherProcessesProtectNothing) {
  const std::string dir = MakeTempFolder("reused");
  const pid_t other = SpawnProgram("sleep", {"30"}, {}, "/dev/null", "/dev/null");
  ASSERT_GT(other, 0);
  const pid_t holder = SpawnProgram("sleep", {"30"}, {}, "/dev/null", "/dev/null");
  ASSERT_GT(holder, 0);
  const std::string o = std::to_string(other), h = std::to_string(holder), self = std::to_string(getpid());
  const time_t old = time(nullptr) - 3600;
  const struct {
    std::string name;
    bool aged;
    bool removed;
  } files[] = {
      {"db-" + o + ".qdb", true, true},         {"cluster_" + o + "_0.tmp", true, true},
      {"cluster_" + o + "_0a.tmp", true, true}, {"db-" + h + ".qdb", true, false},
      {"cluster_" + h + "_1.tmp", true, false}, {"db-" + self + ".qdb", true, false},
  };
  for (const auto &f : files) {
    WriteTextFile(dir + "/" + f.name, "x");
    struct utimbuf times = {old, old};
    if (f.aged) utime((dir + "/" + f.name).c_str(), &times);
  }
  // As that batch would hold it.
  const int held = open((dir + "/db-" + h + ".qdb").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(RemoveStaleTempFiles(wxString::FromUTF8(dir)), 3);
  for (const auto &f : files) {
    EXPECT_EQ(wxFileExists(wxString::FromUTF8(dir + "/" + f.name)), !f.removed) << f.name;
  }
  close(held);

  const std::string out = MakeTempFolder("parts");
  const std::string theirs = out + "/.a.wav." + o + "-0.part", mine = out + "/.b.wav." + self + "-0.part";
  WriteTextFile(theirs, "x");
  WriteTextFile(mine, "x");
  EXPECT_EQ(VfsRemoveStalePartFiles(wxString::FromUTF8(out)), 0);  // the folder not held: a running id keeps it
  EXPECT_EQ(VfsRemoveStalePartFiles(wxString::FromUTF8(out), true), 1);
  EXPECT_FALSE(wxFileExists(wxString::FromUTF8(theirs)));
  EXPECT_TRUE(wxFileExists(wxString::FromUTF8(mine)));
  for (pid_t p : {other, holder}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  RemoveTree(dir);
  RemoveTree(out);
}

// A database just made is not yet locked by its batch: a running id keeps it a minute.
TEST(RunnerSteps, NewDatabaseOfARunningProcessIsHeld) {
  const std::string dir = MakeTempFolder("fresh");
  const std::string path = dir + "/db-1.qdb";
  WriteTextFile(path, "x");
  EXPECT_TRUE(BatchDatabaseHeld(wxString::FromUTF8(path)));
  const time_t old = time(nullptr) - 61;
  struct utimbuf times = {old, old};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  EXPECT_FALSE(BatchDatabaseHeld(wxString::FromUTF8(path)));
  EXPECT_FALSE(BatchDatabaseHeld(wxString::FromUTF8(dir + "/db-2.qdb")));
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
