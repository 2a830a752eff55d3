// An output folder shared with others: a lock path that is no lock file (a folder, a
// link, a pipe, a second name of another file) refuses the batch without following or writing it; a batch of another
// user is kept out as any second batch is, and takes over a lock file another user's
// finished batch left; "--dbout" into a folder another batch holds is refused; a
// database kept in the temp folder survives every start and is named.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <map>
#include <string>
#include <vector>

#include "app/OutputFolderLock.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace shared_output_folder_test {

NV_THREADED_SUITE(SharedOutputFolder)

constexpr uid_t kNobody = 65534;

struct Env : BatchFolders {
  Env() : BatchFolders("shared") {}
  std::map<std::string, std::string> Vars() const { return {{"HOME", home}, {"TZ", "UTC"}}; }
  std::string Lock() const { return out + "/" + OutputFolderLock::kFileName; }
};

void WriteRecording(const std::string &path) {
  fixtures::WavParts w;
  w.sampleRate = 384000;
  w.samples.resize(3840);
  for (size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = static_cast<int16_t>((i * 37) % 2000) - 1000;
  const fixtures::Bytes bytes = fixtures::BuildWav(w);
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

void WriteSettings(const Env &env, const std::string &extra = "") {
  WriteTextFile(env.root + "/settings.ini",
                env.Fill("[global]\nmode=0\nthreads=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n" + extra));
}

// The earlier batch's outputs, to be found as they were after a refusal.
void WriteEarlierOutputs(const Env &env) {
  mkdir(env.out.c_str(), 0777);
  chmod(env.out.c_str(), 0777);
  WriteTextFile(env.out + "/log.txt", "earlier log");
  WriteTextFile(env.out + "/meta.csv", "earlier meta");
}

void ExpectUntouched(const Env &env, const std::string &what) {
  EXPECT_EQ(ReadTextFile(env.out + "/log.txt"), "earlier log") << what;
  EXPECT_EQ(ReadTextFile(env.out + "/meta.csv"), "earlier meta") << what;
  struct stat st;
  for (const char *absent : {"/log.txt.bak1", "/meta.csv.bak1", "/settings.ini"}) {
    EXPECT_NE(stat((env.out + absent).c_str(), &st), 0) << what << ": " << absent;
  }
}

// The program run as an unprivileged user, whose folder modes hold (the superuser's do
// not); false (with why) when that cannot be done here.
bool CanRunAsNobody(std::string *why) {
  if (geteuid() != 0) {
    *why = "needs the superuser to start the program as another user";
    return false;
  }
  if (RunProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", NV_BINARY}).status !=
      0) {
    *why = "the program cannot be run as an unprivileged user here (setpriv or the binary's folders)";
    return false;
  }
  return true;
}

ProgramResult RunAsNobody(const Env &env, const std::vector<std::string> &args) {
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", NV_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("setpriv", all, env.Vars());
}

TEST(SharedOutputFolder, LockPathThatIsNoLockFileRefusesTheBatchUntouched) {
  const struct {
    const char *what;
    std::string reason;  // after the lock path
  } cases[] = {
      {"folder", " is a folder"},
      {"link", " is a symbolic link"},
      {"dangling link", " is a symbolic link"},
      {"pipe", " is not a regular file"},
      {"hard link", " is another file's name too (a hard link)"},
  };
  for (const auto &k : cases) {
    Env env;
    WriteRecording(env.in + "/A_20240601_220000.wav");
    WriteSettings(env);
    WriteEarlierOutputs(env);
    const std::string target = env.root + "/precious.txt";
    WriteTextFile(target, "the user's own file");
    const std::string what = k.what;
    int made = -1;
    if (what == "folder") made = mkdir(env.Lock().c_str(), 0755);
    if (what == "link") made = symlink(target.c_str(), env.Lock().c_str());
    if (what == "dangling link") made = symlink((env.root + "/nothing").c_str(), env.Lock().c_str());
    if (what == "pipe") made = mkfifo(env.Lock().c_str(), 0644);
    if (what == "hard link") made = link(target.c_str(), env.Lock().c_str());
    ASSERT_EQ(made, 0) << what;
    const ProgramResult r = RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, env.Vars());
    EXPECT_EQ(r.status, 255) << what;
    EXPECT_EQ(r.err, "Output folder " + env.out + " cannot be locked: " + env.Lock() + k.reason + "\n") << what;
    ExpectUntouched(env, what);
    EXPECT_EQ(ReadTextFile(target), "the user's own file") << what;
    struct stat st;
    EXPECT_NE(stat((env.root + "/nothing").c_str(), &st), 0) << what << ": the link's target was made";
    EXPECT_EQ(lstat(env.Lock().c_str(), &st), 0) << what << ": the lock path was removed";
    // No database file of the refused batch is left behind.
    EXPECT_TRUE(FolderEntries(env.home + "/.noctivagrant/tmp").empty()) << what;
  }
}

// A colleague's batch, which may not write the first one's lock file (0644), is kept out
// with the holder's process id, and refused when it may not even read the file; once the
// folder is free it takes over the file that was left, writes its own id there and
// removes it at its end.
TEST(SharedOutputFolder, AnotherUsersBatchIsKeptOutThenTakesTheFolderOver) {
  std::string why;
  if (!CanRunAsNobody(&why)) GTEST_SKIP() << why;
  Env env;
  chmod(env.root.c_str(), 0755);
  ASSERT_EQ(chown(env.home.c_str(), kNobody, kNobody), 0);
  WriteRecording(env.in + "/A_20240601_220000.wav");
  WriteSettings(env);
  WriteEarlierOutputs(env);
  {
    OutputFolderLock held;
    long holder = 0;
    wxString reason;
    ASSERT_EQ(held.Take(wxString::FromUTF8(env.out), &holder, &reason), OutputFolderLock::kTaken) << reason;
    struct stat st;
    ASSERT_EQ(stat(env.Lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const ProgramResult r = RunAsNobody(env, {"--batch", env.root + "/settings.ini"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "Output folder " + env.out + " is in use by another batch (process " + std::to_string(getpid()) + ")\n");
    ExpectUntouched(env, "while held");
  }
  // One the colleague may not even read: whether a batch holds it cannot be told.
  WriteTextFile(env.Lock(), "4194305\n");
  chmod(env.Lock().c_str(), 0600);
  const ProgramResult unreadable = RunAsNobody(env, {"--batch", env.root + "/settings.ini"});
  EXPECT_EQ(unreadable.status, 255);
  EXPECT_EQ(unreadable.err,
            "Output folder " + env.out + " cannot be locked: " + env.Lock() + " cannot be opened: Permission denied\n");
  ExpectUntouched(env, "unreadable lock file");
  // A lock file of the superuser left behind, which nobody holds.
  chmod(env.Lock().c_str(), 0644);
  const ProgramResult r = RunAsNobody(env, {"--batch", env.root + "/settings.ini"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadTextFile(env.out + "/log.txt.bak1"), "earlier log");
  struct stat st;
  EXPECT_NE(stat(env.Lock().c_str(), &st), 0) << "the lock file was left";
}

// "--dbout" into a folder another batch holds: refused as a second batch is, before the
// batch's own output folder is touched.
TEST(SharedOutputFolder, DboutIntoAFolderAnotherBatchHoldsRefuses) {
  Env env;
  WriteRecording(env.in + "/A_20240601_220000.wav");
  WriteSettings(env);
  WriteEarlierOutputs(env);
  const std::string other = env.root + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  OutputFolderLock held;
  long holder = 0;
  wxString reason;
  ASSERT_EQ(held.Take(wxString::FromUTF8(other), &holder, &reason), OutputFolderLock::kTaken) << reason;
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini", "--dbout", other + "/db-batch.qdb"}, env.Vars());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Output folder " + other + " is in use by another batch (process " + std::to_string(getpid()) + ")\n");
  ExpectUntouched(env, "--dbout held");
  EXPECT_EQ(FolderEntries(other), std::vector<std::string>{OutputFolderLock::kFileName});
}

void SetTimes(const std::string &path, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// The one whole copy of a batch whose database could not take its name stays through
// every start, however old, and each start says where it is; the purge goes on around it.
TEST(SharedOutputFolder, KeptDatabaseSurvivesTheTempPurgeAndIsNamed) {
  Env env;
  const std::string tmp = env.home + "/.noctivagrant/tmp";
  ASSERT_EQ(RunProgram(NV_BINARY, {}, env.Vars()).status, 255);  // makes the folders
  const time_t twoDaysAgo = time(nullptr) - 2 * 86400;
  const std::vector<std::string> kept = {"db-4194305-kept.qdb", "db-4194305-kept.qdb.2"};
  for (const std::string &name : kept) {
    WriteTextFile(tmp + "/" + name, "whole");
    SetTimes(tmp + "/" + name, twoDaysAgo);
  }
  WriteTextFile(tmp + "/old.tmp", "x");
  SetTimes(tmp + "/old.tmp", twoDaysAgo);
  for (int start = 0; start < 2; ++start) {
    const ProgramResult r = RunProgram(NV_BINARY, {}, env.Vars());
    for (const std::string &name : kept) {
      EXPECT_EQ(ReadTextFile(tmp + "/" + name), "whole") << name;
      const std::string line = "A batch database kept from an earlier batch is at " + tmp + "/" + name + ":";
      const size_t at = r.err.find(line);
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said twice: " << r.err;
    }
  }
  struct stat st;
  EXPECT_NE(stat((tmp + "/old.tmp").c_str(), &st), 0) << "the purge did not run";
}

}  // namespace shared_output_folder_test
