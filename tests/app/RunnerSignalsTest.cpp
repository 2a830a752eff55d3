// The runner's steps between the lock of the output folder and the end of the run: a
// refusal leaves the folder as it was, the earlier outputs are moved aside all or not at
// all, a signal the program was started to ignore stays ignored, a signal in the cluster
// stages keeps no cluster table that would pass for a whole one, and a memory shortage
// in a worker's log line ends as one, never with a signal.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/BatchRunner.h"
#include "app/CheckedConversion.h"
#include "fixtures/BatSignals.h"
#include "fixtures/BatchDbLines.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace runner_signals_test {

NV_THREADED_SUITE(RunnerSignals)
NV_THREADED_SUITE(IgnoredAtStart)

constexpr int kRate = 384000;

struct Env : BatchFolders {
  Env() : BatchFolders("runner-signals") {}
  std::string TempFolder() const { return home + "/.noctivagrant/tmp"; }
};

// Every entry below folder: path (relative) -> "dir" or the file's bytes.
void Snapshot(const std::string &folder, const std::string &below, std::map<std::string, std::string> *out) {
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name, rel = below + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel + "/"] = "dir";
      Snapshot(path, rel + "/", out);
    } else {
      (*out)[rel] = ReadTextFile(path);
    }
  }
  closedir(dir);
}

std::map<std::string, std::string> Snapshot(const std::string &folder) {
  std::map<std::string, std::string> s;
  Snapshot(folder, "", &s);
  return s;
}

// A folder as an earlier batch left it, with a backup of its own already.
void FillEarlierOutputs(const std::string &out) {
  mkdir(out.c_str(), 0755);
  for (const char *name : {"log.txt", "meta.csv", "db-batch.qdb", "noise.csv", "settings.ini"})
    WriteTextFile(out + "/" + name, std::string("earlier ") + name);
  WriteTextFile(out + "/log.txt.bak1", "older log");
}

// Bat calls in noise: detections for every output.
void WriteCalls(const std::string &path, int trains, int seed) {
  fixtures::SweepCall shape;
  shape.f0 = 60000;
  shape.f1 = 45000;
  shape.duration = 0.006;
  std::vector<fixtures::SweepCall> calls;
  for (int k = 0; k < trains; ++k)
    for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05 + 0.15 * k, 0.02, 4, shape)) calls.push_back(c);
  fixtures::WavParts wav;
  wav.sampleRate = kRate;
  wav.samples = fixtures::RenderChannel(kRate, 0.05 + 0.15 * trains, calls, 30, static_cast<uint64_t>(seed));
  const fixtures::Bytes bytes = fixtures::BuildWav(wav);
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

void WriteSilence(const std::string &path, size_t samples) {
  fixtures::WavParts w;
  w.sampleRate = kRate;
  w.samples.resize(samples);
  for (size_t i = 0; i < samples; ++i) w.samples[i] = static_cast<int16_t>((i * 37) % 2000) - 1000;
  const fixtures::Bytes bytes = fixtures::BuildWav(w);
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Every file below folder (none when it is not there).
std::vector<std::string> FilesBelow(const std::string &folder) {
  std::vector<std::string> files;
  for (const auto &entry : Snapshot(folder))
    if (entry.first.back() != '/') files.push_back(entry.first);
  return files;
}

// The database file ends with the checksum line of what it holds.
void ExpectWholeDatabase(const std::string &path) {
  const ProgramResult db = RunProgram("gzip", {"-dc", path});
  ASSERT_EQ(db.status, 0) << path << ": " << db.err;
  ASSERT_GT(db.out.size(), 46u);
  EXPECT_EQ(db.out.substr(db.out.size() - 46), fixtures::ChecksumLine(db.out.substr(0, db.out.size() - 46)));
}

TEST(RunnerSignals, BackupsArePlannedBeforeAnythingMoves) {
  Env env;
  FillEarlierOutputs(env.out);
  const std::vector<wxString> names = {"log.txt", "id.csv", "meta.csv", "db-batch.qdb"};
  std::vector<OutputBackup> plan;
  wxString error;
  ASSERT_TRUE(PlanOutputBackups(wxString::FromUTF8(env.out), names, &plan, &error)) << error;
  std::vector<std::string> moves;
  for (const OutputBackup &b : plan)
    moves.push_back(std::string(wxFileName(b.from).GetFullName().utf8_str()) + ">" +
                    std::string(wxFileName(b.to).GetFullName().utf8_str()));
  EXPECT_EQ(moves, (std::vector<std::string>{"log.txt>log.txt.bak2", "meta.csv>meta.csv.bak1",
                                             "db-batch.qdb>db-batch.qdb.bak1"}));

  // A folder under a free backup name would stop the moves half-way: refused, untouched.
  ASSERT_EQ(mkdir((env.out + "/meta.csv.bak1").c_str(), 0755), 0);
  const auto before = Snapshot(env.out);
  EXPECT_FALSE(PlanOutputBackups(wxString::FromUTF8(env.out), names, &plan, &error));
  EXPECT_EQ(std::string(error.utf8_str()), "Failed to move output file " + env.out +
                                               "/meta.csv out of the way: " + env.out + "/meta.csv.bak1 is a folder");
  EXPECT_EQ(Snapshot(env.out), before);
}

TEST(RunnerSignals, MovesCutShortAreUndone) {
  const std::vector<wxString> names = {"log.txt", "noise.csv", "meta.csv", "db-batch.qdb"};
  // Stopped before the first move, between each two, and never.
  for (int stopAt : {0, 1, 2, 3, -1}) {
    SCOPED_TRACE("stopped before move " + std::to_string(stopAt));
    Env env;
    FillEarlierOutputs(env.out);
    const auto before = Snapshot(env.out);
    std::vector<OutputBackup> plan;
    wxString error;
    ASSERT_TRUE(PlanOutputBackups(wxString::FromUTF8(env.out), names, &plan, &error)) << error;
    ASSERT_EQ(plan.size(), 4u);
    int asked = 0;
    bool stopped = false;
    const bool moved = MoveOutputsAside(
        plan, [&asked, stopAt] { return asked++ == stopAt; }, &stopped, &error);
    EXPECT_EQ(moved, stopAt < 0);
    EXPECT_EQ(stopped, stopAt >= 0);
    EXPECT_TRUE(error.empty()) << error;
    if (stopAt >= 0) {
      EXPECT_EQ(Snapshot(env.out), before);
    } else {
      auto after = Snapshot(env.out);
      for (const char *name : {"log.txt", "noise.csv", "meta.csv", "db-batch.qdb"}) EXPECT_EQ(after.count(name), 0u);
      EXPECT_EQ(after["log.txt.bak2"], "earlier log.txt");
      EXPECT_EQ(after["log.txt.bak1"], "older log");
      EXPECT_EQ(after["db-batch.qdb.bak1"], "earlier db-batch.qdb");
    }
  }
}

// The actions of the three signals, SA_SIGINFO aside: the handler or the disposition.
std::vector<void (*)(int)> Actions() {
  std::vector<void (*)(int)> actions;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction a;
    sigaction(s, nullptr, &a);
    actions.push_back(a.sa_handler);
  }
  return actions;
}

TEST(RunnerSignals, IgnoredSignalStaysIgnoredAndTheInheritedActionsReturn) {
  struct sigaction saved[3];
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &saved[i]);
  // As nohup starts a program: hang-ups ignored; the other two at their defaults.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_IGN);
  const auto inherited = Actions();
  HandleInterruptSignals();
  const auto handled = Actions();
  ReleaseInterruptSignals();
  const auto released = Actions();
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);

  EXPECT_NE(handled[0], SIG_DFL);
  EXPECT_NE(handled[0], SIG_IGN);
  EXPECT_EQ(handled[1], handled[0]);
  EXPECT_EQ(handled[2], SIG_IGN);
  EXPECT_EQ(released, inherited);
}

// Refused batches into a folder an earlier batch filled: not a byte of it changes.
TEST(RunnerSignals, RefusedBatchLeavesTheFolderAsItWas) {
  const struct {
    const char *what;
    bool requiredField;    // a project form whose one field is empty
    std::string inTheWay;  // a folder under the first free backup name
    std::string message;
  } cases[] = {
      {"a required project field without a value", true, "", "Missing required field Site name\n"},
      {"a backup name taken by a folder", false, "meta.csv.bak1",
       "Failed to move output file $OUT/meta.csv out of the way: $OUT/meta.csv.bak1 is a folder\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Env env;
    WriteSilence(env.in + "/A_20240601_220000.wav", 38400);
    FillEarlierOutputs(env.out);
    if (!k.inTheWay.empty()) {
      ASSERT_EQ(mkdir((env.out + "/" + k.inTheWay).c_str(), 0755), 0);
    }
    WriteTextFile(
        env.root + "/forms.xml",
        "<MetaForms name=\"t\" version=\"1\"><Form name=\"project\"><Field required=\"true\"><Key>QB|Site</Key>"
        "<Label>Site name</Label></Field></Form></MetaForms>\n");
    WriteTextFile(env.root + "/s.ini",
                  env.Fill("[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n"));
    const auto before = Snapshot(env.out);
    std::vector<std::string> args = {"--batch", env.root + "/s.ini"};
    if (k.requiredField) args.insert(args.end(), {"--form", env.root + "/forms.xml"});
    const ProgramResult r = RunProgram(NV_BINARY, args, {{"HOME", env.home}, {"TZ", "UTC"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, env.Fill(k.message));
    EXPECT_EQ(Snapshot(env.out), before);
    EXPECT_TRUE(FilesBelow(env.TempFolder()).empty());
  }
}

// A batch of short inputs started with a signal ignored (as nohup and a shell's
// background job start one), sent that signal while under way: it runs to its end.
class IgnoredAtStart : public testing::TestWithParam<int> {};

TEST_P(IgnoredAtStart, BatchRunsOnToItsEnd) {
  const int signalNumber = GetParam();
  constexpr int kInputs = 60;
  Env env;
  WriteSilence(env.root + "/one.wav", 38400);
  for (int i = 0; i < kInputs; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/I_20240601_20%02d%02d.wav", i / 60, i % 60);
    ASSERT_EQ(link((env.root + "/one.wav").c_str(), (env.in + name).c_str()), 0);
  }
  WriteTextFile(env.root + "/s.ini", env.Fill("[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\n"
                                              "directory=$OUT\nnoise=0\n[output/wav]\nenable0=1\n"));
  const std::string trap = signalNumber == SIGHUP ? "HUP" : "INT";
  const pid_t pid = SpawnProgram(
      "/bin/sh", {"-c", "trap '' " + trap + "; exec \"$0\" \"$@\"", NV_BINARY, "--batch", env.root + "/s.ini"},
      {{"HOME", env.home}, {"TZ", "UTC"}}, env.root + "/out.txt", env.root + "/err.txt");
  ASSERT_GT(pid, 0);
  size_t logged = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((logged = Count(ReadTextFile(env.out + "/log.txt"), "INPUT ")) < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, signalNumber);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GE(logged, 2u) << "the batch logged no inputs within two minutes";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadTextFile(env.root + "/err.txt");
  EXPECT_EQ(Count(ReadTextFile(env.out + "/log.txt"), "INPUT "), static_cast<size_t>(kInputs));
  ExpectWholeDatabase(env.out + "/db-batch.qdb");
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredAtStart, testing::Values(SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGHUP ? "SIGHUP" : "SIGINT");
                         });

// SIGTERM once the cluster stages have begun: the run ends as an interrupted batch, says
// the clustering was cut, and keeps no cluster.csv, while the database file is whole and
// nothing is left in the temp folder.
TEST(RunnerSignals, SignalInTheClusterStagesKeepsNoClusterTable) {
  Env env;
  for (int f = 0; f < 8; ++f) WriteCalls(env.in + "/fm_" + std::to_string(f) + ".wav", 6, 17 + f);
  WriteTextFile(env.root + "/s.ini", env.Fill("[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\n"
                                              "directory=$OUT\n[analysis]\nmaxgap0=60\n[cluster]\nmode=1\n"));
  const WatchedRun run = RunWatched(NV_BINARY, {"--batch", env.root + "/s.ini"}, env.home, "FRAME COUNT",
                                    [](pid_t pid) { kill(pid, SIGTERM); });
  ASSERT_TRUE(run.sawLine) << "the cluster stages never began";
  ASSERT_TRUE(WIFEXITED(run.waitStatus)) << "ended by signal "
                                         << (WIFSIGNALED(run.waitStatus) ? WTERMSIG(run.waitStatus) : 0);
  struct stat st;
  if (WEXITSTATUS(run.waitStatus) == 0) {
    // The stages were through before the signal was seen: a whole table.
    EXPECT_EQ(stat((env.out + "/cluster.csv").c_str(), &st), 0);
    GTEST_SKIP() << "the stages ended before the signal reached them";
  }
  EXPECT_EQ(WEXITSTATUS(run.waitStatus), 255);
  EXPECT_NE(stat((env.out + "/cluster.csv").c_str(), &st), 0) << "a cut clustering left its table";
  ExpectWholeDatabase(env.out + "/db-batch.qdb");
  EXPECT_TRUE(FilesBelow(env.TempFolder()).empty());
  EXPECT_NE(stat((env.out + "/.noctivagrant.lock").c_str(), &st), 0);
}

// The first log line of a zero-crossing output fails for want of memory, inside the
// worker: the batch ends as one that ran out of memory, with its lock and temp files
// gone, never by a signal.
TEST(RunnerSignals, MemoryShortInAWorkersLogLineEndsAsAShortage) {
  Env env;
  for (int f = 0; f < 3; ++f) WriteCalls(env.in + "/fm_" + std::to_string(f) + ".wav", 3, 5 + f);
  WriteTextFile(env.root + "/s.ini", env.Fill("[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\n"
                                              "directory=$OUT\nnoise=0\n[output/zc]\nenable=1\n"));
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", env.root + "/s.ini"},
                                     {{"HOME", env.home}, {"TZ", "UTC"}, {"NV_FAIL_LOG_LINE", "1"}});
  ASSERT_NE(r.status, -1) << "ended by a signal: " << r.err;
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("ran out of memory"), std::string::npos) << r.err;
  EXPECT_TRUE(FilesBelow(env.TempFolder()).empty());
  for (const std::string &file : FilesBelow(env.out)) {
    EXPECT_EQ(file.find(".part"), std::string::npos) << file;
    EXPECT_NE(file, ".noctivagrant.lock");
  }
}

// A conversion whose result buffer could not be allocated reaches the converter as no
// buffer with a length: a shortage, where the framework would hand back no text.
TEST(RunnerSignals, ConversionWithoutItsBufferIsAShortage) {
  const CheckedConversion checked(&wxConvUTF8);
  EXPECT_EQ(checked.ToWChar(nullptr, 0, "abc"), 4u);  // the length asked for, its NUL counted
  EXPECT_THROW(checked.ToWChar(nullptr, 4, "abc"), std::bad_alloc);
  wchar_t wide[4] = {};
  EXPECT_EQ(checked.ToWChar(wide, 4, "abc"), 4u);
  EXPECT_STREQ(wide, L"abc");
  EXPECT_EQ(checked.FromWChar(nullptr, 0, L"\u00e9"), 3u);
  EXPECT_THROW(checked.FromWChar(nullptr, 3, L"\u00e9"), std::bad_alloc);
  EXPECT_EQ(std::string(wxString("caf\xc3\xa9", checked).utf8_str()), "caf\xc3\xa9");
}

}  // namespace runner_signals_test
