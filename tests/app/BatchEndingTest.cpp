// Every way a batch can end keeps its record: standard streams that are closed or a
// pipe nobody reads any more, a second batch started into the same output folder, and
// a temp folder that cannot take the batch database.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/BatchDbLines.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ScopedTmpfs.h"
#include "fixtures/ThreadedSuites.h"

namespace batch_ending_test {

NV_THREADED_SUITE(BatchEnding)
NV_THREADED_SUITE(ClosedStreams)
NV_THREADED_SUITE(TempFolder)

struct Env : BatchFolders {
  Env() : BatchFolders("ending") {}
  std::string TempFolder() const { return home + "/.noctivagrant/tmp"; }
  std::map<std::string, std::string> Vars() const { return {{"HOME", home}, {"TZ", "UTC"}}; }
};

// A mono 384 kHz recording of 0.1 s; with "/output/noise" 0 it is one detection.
void WriteRecording(const std::string &path) {
  fixtures::WavParts w;
  w.sampleRate = 384000;
  w.samples.resize(38400);
  for (size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = static_cast<int16_t>((i * 37) % 2000) - 1000;
  const fixtures::Bytes bytes = fixtures::BuildWav(w);
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string Settings(const Env &env, int threads) {
  return env.Fill("[global]\nmode=0\nthreads=" + std::to_string(threads) +
                  "\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\nnoise=0\n[output/wav]\nenable0=1\n");
}

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The database file ends with its checksum line, the checksum holds, and it has one
// fingerprint row per readable input read to its end.
void ExpectWholeDatabase(const std::string &path, size_t fingerprints) {
  const ProgramResult db = RunProgram("gzip", {"-dc", path});
  ASSERT_EQ(db.status, 0) << path << ": " << db.err;
  ASSERT_GT(db.out.size(), 46u);
  EXPECT_EQ(db.out.substr(db.out.size() - 46), fixtures::ChecksumLine(db.out.substr(0, db.out.size() - 46)));
  EXPECT_EQ(Count(db.out, "\r\nF:"), fingerprints);
}

int WaitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

enum class Streams { kPipeNobodyReads, kErrorClosed, kBothClosed };

struct StreamCase {
  const char *name;
  Streams streams;
};

class ClosedStreams : public testing::TestWithParam<StreamCase> {};

// Standard output and error a pipe whose reader is gone ("2>&1 | head"), standard error
// closed ("2>&-"), or both closed (">&- 2>&-"): the refused inputs' lines cannot be
// printed, the batch still reads everything and ends with its record, and none of
// those lines lands in its tables or its database file.
TEST_P(ClosedStreams, BatchKeepsItsWholeRecord) {
  Env env;
  constexpr int kGood = 4, kRefused = 6;
  for (int i = 0; i < kGood; ++i) WriteRecording(env.in + "/A_20240601_22000" + std::to_string(i) + ".wav");
  for (int i = 0; i < kRefused; ++i) WriteTextFile(env.in + "/bad" + std::to_string(i) + ".wav", "no recording");
  WriteTextFile(env.root + "/settings.ini", Settings(env, 2));
  const std::vector<std::string> args = {"--batch", env.root + "/settings.ini"};
  pid_t pid = -1;
  if (GetParam().streams == Streams::kPipeNobodyReads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    pid = SpawnProgramOnDescriptors(NV_BINARY, args, env.Vars(), fds[1], fds[1]);
    close(fds[1]);
  } else if (GetParam().streams == Streams::kErrorClosed) {
    const int out = open((env.root + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid = SpawnProgramOnDescriptors(NV_BINARY, args, env.Vars(), out, -1);
    close(out);
  } else {
    pid = SpawnProgramOnDescriptors(NV_BINARY, args, env.Vars(), -1, -1);
  }
  ASSERT_GT(pid, 0);
  const int status = WaitFor(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // Refused inputs are the field's: the batch itself did all it was asked.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string log = ReadTextFile(env.out + "/log.txt");
  EXPECT_EQ(Count(log, "\r\nINPUT "), static_cast<size_t>(kGood + kRefused));
  EXPECT_EQ(Count(log, " ERROR\r\n"), static_cast<size_t>(kRefused));
  // A refusal reads "PATH: reason"; in the tables a path is followed by a blank or a comma.
  for (const char *table : {"/log.txt", "/meta.csv"}) {
    const std::string text = ReadTextFile(env.out + table);
    EXPECT_EQ(text.find(".wav: "), std::string::npos) << table << ":\n" << text;
    ASSERT_GE(text.size(), 2u) << table;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << table;
  }
  ExpectWholeDatabase(env.out + "/db-batch.qdb", kGood);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosedStreams,
                         testing::Values(StreamCase{"PipeNobodyReads", Streams::kPipeNobodyReads},
                                         StreamCase{"ErrorClosed", Streams::kErrorClosed},
                                         StreamCase{"BothClosed", Streams::kBothClosed}),
                         [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

// A second batch into a folder a batch is writing refuses at once and touches nothing
// there; the first one's database holds all its rows. The lock file a killed batch left
// behind blocks neither, and the first one removes its own at its end.
TEST(BatchEnding, SecondBatchIntoTheSameOutputFolderRefuses) {
  Env env;
  constexpr int kInputs = 40;
  WriteRecording(env.root + "/one.wav");
  for (int i = 0; i < kInputs; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/I_20240601_22%02d%02d.wav", i / 60, i % 60);
    ASSERT_EQ(link((env.root + "/one.wav").c_str(), (env.in + name).c_str()), 0);
  }
  mkdir(env.out.c_str(), 0755);
  const std::string lock = env.out + "/.noctivagrant.lock";
  WriteTextFile(lock, "4194305\n");  // no process runs under that id
  WriteTextFile(env.root + "/settings.ini", Settings(env, 1));
  const std::vector<std::string> args = {"--batch", env.root + "/settings.ini"};
  const pid_t first = SpawnProgram(NV_BINARY, args, env.Vars(), env.root + "/out.txt", env.root + "/err.txt");
  ASSERT_GT(first, 0);
  // Its log exists once it holds the folder; it is held still while the second starts.
  struct stat st;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stat((env.out + "/log.txt").c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(first, SIGSTOP);
  const ProgramResult second = RunProgram(NV_BINARY, args, env.Vars());
  kill(first, SIGCONT);
  const int status = WaitFor(first);

  EXPECT_EQ(second.status, 255);
  EXPECT_EQ(second.err,
            "Output folder " + env.out + " is in use by another batch (process " + std::to_string(first) + ")\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadTextFile(env.root + "/err.txt");
  for (const char *moved : {"/log.txt.bak1", "/meta.csv.bak1", "/db-batch.qdb.bak1"}) {
    EXPECT_NE(stat((env.out + moved).c_str(), &st), 0) << moved;
  }
  ExpectWholeDatabase(env.out + "/db-batch.qdb", kInputs);
  EXPECT_NE(stat(lock.c_str(), &st), 0) << "the lock file was left";
  // Neither batch left its database file in the temp folder.
  EXPECT_EQ(FolderEntries(env.TempFolder()), std::vector<std::string>());
}

struct TempCase {
  const char *name;
  bool readOnly;
  const char *reason;
};

class TempFolder : public testing::TestWithParam<TempCase> {};

// A temp folder that cannot take the batch database is found before anything else: the
// batch ends with the folder and the system's reason in one line, and the output folder
// is never made.
TEST_P(TempFolder, ThatCannotTakeTheDatabaseRefusesTheBatchFirst) {
  const TempCase &k = GetParam();
  Env env;
  mkdir((env.home + "/.noctivagrant").c_str(), 0755);
  fixtures::ScopedTmpfs temp(env.TempFolder(), "size=64k", k.readOnly);
  if (!temp.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << temp.Error() << ")";
  if (!k.readOnly) fixtures::FillUp(env.TempFolder());
  WriteRecording(env.in + "/A_20240601_220000.wav");
  WriteTextFile(env.root + "/settings.ini", Settings(env, 1));
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, env.Vars());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Temp folder " + env.TempFolder() + " cannot take the batch database: " + k.reason + "\n");
  struct stat st;
  EXPECT_NE(stat(env.out.c_str(), &st), 0) << "the output folder was made";
}

INSTANTIATE_TEST_SUITE_P(Kinds, TempFolder,
                         testing::Values(TempCase{"Full", false, "No space left on device"},
                                         TempCase{"ReadOnly", true, "Read-only file system"}),
                         [](const testing::TestParamInfo<TempCase> &info) { return std::string(info.param.name); });

}  // namespace batch_ending_test
