// The real program as a subprocess: argument lists to messages and exit status.

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>

#include "app/Noctivagrant.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace entry_test {

// Runs the program as a subprocess and checks what it prints and returns for argument lists,
// settings files and forms files. It also checks that start-up creates the per-user folders and
// purges old temporary entries. The Entry fixture gives each test its own fresh HOME folder and
// runs the binary with TZ set to UTC. The last test calls PurgeTempFolder directly with a fixed
// clock, so the one-day boundary can be checked to the second.
NV_THREADED_TEST(Entry, MessagesAndStatusForArgumentLists)
NV_THREADED_TEST(Entry, StartUpCreatesThePerUserFolders)
NV_THREADED_TEST(Entry, TempPurgeRemovesOnlyStaleEntriesOfFinishedProcesses)

const char *kUsage =
    "Version: 5.1.9g\n"
    "Usage: noctivagrant-cli \n"
    "         --batch <settings.ini file> // run batch with specified settings\n"
    "         --form <metaform XML file>  // optional non-default MetaForm\n"
    "         --guano <GUANO text file>   // optional project form metadata\n";

class Entry : public ::testing::Test {
protected:
  // A new home per test means folders made by one test cannot satisfy another test's checks, and
  // TearDown removes the whole tree.
  void SetUp() override { home_ = MakeTempFolder("home"); }
  void TearDown() override { RemoveTree(home_); }
  ProgramResult Run(const std::vector<std::string> &args, const std::string &stdinText = "") {
    // HOME points at the temporary folder, so the program's per-user folders land there. home_ is
    // also passed as the final argument, and the cases name files such as empty.ini relative to
    // it.
    return RunProgram(NV_BINARY, args, {{"HOME", home_}, {"TZ", "UTC"}}, stdinText, home_);
  }
  std::string home_;
};

// Every case is a refusal: it must produce exactly the expected standard error, no standard output
// and status 255.
TEST_F(Entry, MessagesAndStatusForArgumentLists) {
  // Each settings file reaches a different branch: no keys at all, a [global] section without
  // mode, and a mode that is not a whole number. mode.ini is valid, so the --guano and --form
  // cases get past settings to their own errors.
  WriteTextFile(home_ + "/empty.ini", "");
  WriteTextFile(home_ + "/nomode.ini", "[global]\nthreads=2\n");
  WriteTextFile(home_ + "/badmode.ini", "[global]\nmode=1.5\n");
  WriteTextFile(home_ + "/mode.ini", "[global]\nmode=0\n");
  // The mismatched tags make the XML parser fail, and its message is expected word for word in the
  // last case.
  WriteTextFile(home_ + "/noforms.xml", "<a></b>");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kUsage},
      {{"--batch"}, kUsage},
      {{"--bogus"}, kUsage},
      {{"--batch", "empty.ini", "--bogus"}, kUsage},
      {{"stray"}, kUsage},
      // A settings file that is not there is named, not taken for an empty one.
      {{"x", "--batch", "--"}, "Error: settings file -- cannot be read\n"},
      {{"--batch", "missing.ini"}, "Error: settings file missing.ini cannot be read\n"},
      {{"--batch", "."}, "Error: settings file . cannot be read\n"},
      {{"--batch", "empty.ini"}, "Error: Mode not set ([global] mode in empty.ini)\n"},
      {{"--batch", "nomode.ini"}, "Error: Mode not set ([global] mode in nomode.ini)\n"},
      {{"--batch", "badmode.ini"},
       "Warning: setting /global/mode \"1.5\" is not a whole number; ignored\nError: Mode not set ([global] mode in "
       "badmode.ini)\n"},
      {{"--db2sql", "a", "--db2pg", "b"}, "only one of --db2sql and --db2pg allowed\n"},
      {{"--db2pg", "x"}, "--db2pg requires --pgparams\n"},
      {{"--db2pg", "x", "--pgparams", "p", "--userid", "5", "--dbemail", "e"},
       "--db2pg must have either --userid/--tenant or --dbuuid/--dbemail\n"},
      {{"--db2pg", "x", "--pgparams", "p"}, "--db2pg must have either --userid/--tenant or --dbuuid/--dbemail\n"},
      {{"--query2pg", "q", "--userid", "1"}, "--query2pg requires --pgparams\n"},
      {{"--query2pg", "q", "--pgparams", "p", "--dbuuid", "u"},
       "--query2pg must have either --userid/--tenant or --dbuuid/--dbemail\n"},
      {{"--query2sql", "missing.json", "--userid", "1"}, "Error: Unable to open missing.json\n"},
      {{"--query2sql", ".", "--userid", "1"}, "Error: Unable to open .\n"},
      {{"--query2pg", "missing.json", "--pgparams", "p", "--userid", "1"}, "Unable to open missing.json\n"},
      {{"--del2pg", "f"}, "Missing --pgparams\n"},
      {{"--del2pg", "f", "--pgparams", "p"}, "Missing --dbuuid\n"},
      {{"--batch", "mode.ini", "--guano", "missing.txt"}, "Error reading missing.txt: No such file or directory\n"},
      {{"--batch", "mode.ini", "--form", "missing.xml"},
       "Error loading missing.xml: Unable to open file: No such file or directory\n"},
      {{"--batch", "mode.ini", "--form", "noforms.xml"},
       "Error loading noforms.xml: Unable to parse: Opening and ending tag mismatch: a line 1 and b at line 1\n"},
  };
  for (const Case &c : cases) {
    ProgramResult r = Run(c.args);
    std::string joined;
    // The argument list is joined into one string that labels any failing expectation, because the
    // cases carry no names.
    for (const std::string &a : c.args) joined += a + " ";
    EXPECT_EQ(r.err, c.err) << joined;
    EXPECT_EQ(r.status, 255) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST_F(Entry, StartUpCreatesThePerUserFolders) {
  // Even a run that ends in the usage message must have created the folders first.
  Run({});
  struct stat st;
  EXPECT_EQ(stat((home_ + "/.noctivagrant/tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(stat((home_ + "/.noctivagrant/forms").c_str(), &st), 0);
}

// Sets only the access time and keeps the modification time. The purge tests age entries this way.
void SetAccessTime(const std::string &path, time_t atime) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct utimbuf times = {atime, st.st_mtime};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Files that name the test's own pid belong to a living process and stay, whatever their age. Pid
// 999999999 matches no process, so its file goes. Folders stay, and so do entries stamped in the
// future.
TEST_F(Entry, TempPurgeRemovesOnlyStaleEntriesOfFinishedProcesses) {
  Run({});  // creates the folders
  const std::string tmp = home_ + "/.noctivagrant/tmp/";
  // The clock is read after the first run, so its ages are measured against this run's purge.
  const time_t now = time(nullptr);
  const std::string ownPid = std::to_string(getpid());
  struct Entry {
    std::string name;
    time_t age;
    bool folder;
    bool kept;
  } entries[] = {
      {"old.tmp", 86400 + 60, false, false},
      {"recent.tmp", 86400 - 60, false, true},
      {".hidden-old", 90000, false, false},
      {"future.tmp", -3600, false, true},
      {"oldfolder", 90000, true, true},
      {"db-" + ownPid + ".qdb", 90000, false, true},  // a running process's batch database
      {"cluster_" + ownPid + "_3.tmp", 90000, false, true},
      {"db-999999999.qdb", 90000, false, false},  // no such process
  };
  for (const auto &e : entries) {
    const std::string path = tmp + e.name;
    if (e.folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      WriteTextFile(path, "x");
    }
    // For example, old.tmp gets an access time of now minus 86460, one minute past a day, and
    // recent.tmp gets now minus 86340.
    SetAccessTime(path, now - e.age);
  }
  Run({});
  for (const auto &e : entries) {
    EXPECT_EQ(access((tmp + e.name).c_str(), F_OK) == 0, e.kept) << e.name;
  }
}

// The purge's own clock: an entry exactly one day old stays, one second older goes.
TEST_F(Entry, TempPurgeRemovesEntriesStrictlyOlderThanOneDay) {
  // The fixed clock of 2000000000 makes the test independent of wall time. day.tmp's access time
  // is 1999913600, exactly a day old, so it is kept. dayandasecond.tmp is at 1999913599, one
  // second older, so it is removed.
  const std::string tmp = home_ + "/purge/";
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  const time_t now = 2000000000;
  const struct {
    const char *name;
    time_t age;
    bool kept;
  } entries[] = {{"day.tmp", 86400, true}, {"dayandasecond.tmp", 86401, false}, {"hour.tmp", 3600, true}};
  for (const auto &e : entries) {
    WriteTextFile(tmp + e.name, "x");
    SetAccessTime(tmp + e.name, now - e.age);
  }
  PurgeTempFolder(wxString::FromUTF8(tmp), static_cast<long>(now));
  for (const auto &e : entries) {
    EXPECT_EQ(access((tmp + e.name).c_str(), F_OK) == 0, e.kept) << e.name;
  }
}

}  // namespace entry_test
