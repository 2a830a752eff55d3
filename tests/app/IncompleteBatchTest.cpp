// A batch that ends with status 0 wrote everything: outputs the disk or the file
// system refused, a full output disk, the database file's move onto another file
// system and an interrupted batch each end with status 255 and say what was lost,
// while whatever was written before stays whole.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/BatchDbLines.h"
#include "fixtures/CiRequired.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ScopedTmpfs.h"
#include "fixtures/TestTiming.h"
#include "fixtures/ThreadedSuites.h"

namespace incomplete_batch_test {

NV_THREADED_SUITE(IncompleteBatch)
NV_THREADED_SUITE(OutputLoss)
NV_THREADED_SUITE(Interrupted)

constexpr uint32_t kRate = 384000;
// The user id a test drops to, so that folder modes hold for the program as well.
constexpr uid_t kNobody = 65534;

struct Env : BatchFolders {
  Env() : BatchFolders("incomplete") {}
  ~Env() override { chmod((out + "/sub").c_str(), 0755); }
  std::string TempFolder() const { return home + "/.noctivagrant/tmp"; }
};

// A mono recording of the given length; with "/output/noise" 0 all of it is one
// detection, written whole as its own WAV file.
void WriteRecording(const std::string &path, size_t samples) {
  fixtures::WavParts w;
  w.sampleRate = kRate;
  w.samples.resize(samples);
  for (size_t i = 0; i < samples; ++i) w.samples[i] = static_cast<int16_t>((i * 37) % 2000) - 1000;
  const fixtures::Bytes bytes = fixtures::BuildWav(w);
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

const char *const kSettings =
    "[global]\nmode=0\nthreads=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\nnoise=0\n[output/wav]\nenable0=1\n";

ProgramResult RunBatch(const Env &env) {
  return RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, {{"HOME", env.home}, {"TZ", "UTC"}});
}

// A WAV file whose sizes agree with its length: the program's own output, whole.
bool IsWholeWav(const std::string &path, std::string *why) {
  const std::string b = ReadTextFile(path);
  auto u32 = [&b](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0) {
    *why = path + ": no WAV header (" + std::to_string(b.size()) + " bytes)";
    return false;
  }
  if (u32(4) != b.size() - 8 || 44 + static_cast<size_t>(u32(40)) > b.size()) {
    *why = path + ": sizes do not match its length";
    return false;
  }
  return true;
}

// Every file below folder whose name ends in suffix.
void FindFiles(const std::string &folder, const std::string &suffix, std::vector<std::string> *found) {
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FindFiles(path, suffix, found);
    } else if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found->push_back(path);
    }
  }
  closedir(dir);
}

// The common checks of a batch that ended early or lost files: its text tables end
// with whole lines and no part file of an output is left behind.
void ExpectWholeTablesAndNoPartFiles(const Env &env, const std::string &what) {
  for (const char *table : {"/log.txt", "/meta.csv"}) {
    const std::string text = ReadTextFile(env.out + table);
    EXPECT_GE(text.size(), 2u) << what << table;
    if (text.size() >= 2) {
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << what << table;
    }
  }
  std::vector<std::string> parts;
  FindFiles(env.out, ".part", &parts);
  EXPECT_TRUE(parts.empty()) << what << ": " << (parts.empty() ? "" : parts[0]);
}

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// How the program is started.
enum class Start {
  kDirect,
  kFileSizeLimit,  // with a file-size limit of 400 blocks: a full disk, however large the real one
  kUnprivileged,   // as a user the folder modes stop (the superuser ignores them)
};

struct LossCase {
  const char *what;
  // Makes the inputs and folders; returns the reason the program gives for the lost
  // file (it may depend on how the folder was made unwritable), or "" to skip.
  std::function<std::string(Env &, std::string *skip)> make;
  Start start;
  std::vector<std::string> args;
  std::string lostPath;             // the file that could not be written
  std::string stop;                 // the line of what stopped the batch there ("" none)
  std::vector<std::string> whole;   // outputs that must be whole WAV files
  std::vector<std::string> read;    // inputs the batch must have read (after the loss too)
  std::vector<std::string> unread;  // inputs it must not have begun
};

void PrintTo(const LossCase &k, std::ostream *os) { *os << k.what; }

const std::string kLong(235, 'L');

// A folder nobody but the superuser writes into, for a program that runs as kNobody.
std::string LockForNobody(Env &env, const std::string &folder, std::string *skip) {
  if (geteuid() != 0) {
    chmod(folder.c_str(), 0555);
    return "Permission denied";
  }
  const std::vector<std::string> probe = {"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", NV_BINARY};
  if (RunProgram("setpriv", probe).status != 0) {
    *skip =
        "the program cannot be run as an unprivileged user here (setpriv or the binary's folders), and the "
        "superuser ignores folder modes: the read-only folder is not tried";
    return "";
  }
  // Everything else the program touches is the unprivileged user's.
  chmod(env.root.c_str(), 0755);
  for (const std::string &mine : {env.home, env.out}) {
    if (chown(mine.c_str(), kNobody, kNobody) != 0) *skip = "cannot hand a folder to an unprivileged user";
  }
  chmod(folder.c_str(), 0555);
  return "Permission denied";
}

std::vector<LossCase> LossCases() {
  return {
      {"file-size limit",
       [](Env &e, std::string *) {
         for (int s = 0; s < 3; ++s) WriteRecording(e.in + "/A_20240601_22000" + std::to_string(s) + ".wav", 38400);
         WriteRecording(e.in + "/B_20240601_230000.wav", kRate);  // 768 kB: past the limit
         WriteRecording(e.in + "/C_20240601_235900.wav", 38400);
         return std::string("File too large");
       },
       Start::kFileSizeLimit,
       {},
       "$OUT/B_20240601_230000_000.wav",
       "File size limit reached writing $OUT/B_20240601_230000_000.wav\n",
       {"A_20240601_220000_000.wav", "A_20240601_220001_000.wav", "A_20240601_220002_000.wav"},
       {"A_20240601_220002.wav", "B_20240601_230000.wav"},
       {"C_20240601_235900.wav"}},
      {"read-only sub-folder",
       [](Env &e, std::string *skip) {
         mkdir((e.in + "/sub").c_str(), 0755);
         mkdir((e.in + "/zz").c_str(), 0755);
         WriteRecording(e.in + "/A_20240601_220000.wav", 38400);
         WriteRecording(e.in + "/sub/S_20240601_221000.wav", 38400);
         WriteRecording(e.in + "/zz/Z_20240601_222000.wav", 38400);
         mkdir(e.out.c_str(), 0755);
         mkdir((e.out + "/sub").c_str(), 0755);
         return LockForNobody(e, e.out + "/sub", skip);
       },
       Start::kUnprivileged,
       {},
       "$OUT/sub/S_20240601_221000_000.wav",
       "",
       {"A_20240601_220000_000.wav", "zz/Z_20240601_222000_000.wav"},
       {"sub/S_20240601_221000.wav", "zz/Z_20240601_222000.wav"},
       {}},
      {"detection name over 255 bytes",
       [](Env &e, std::string *) {
         WriteRecording(e.in + "/A_20240601_220000.wav", 38400);
         WriteRecording(e.in + "/" + kLong + "_20240601_220000.wav", 38400);
         WriteRecording(e.in + "/Z_20240601_220000.wav", 38400);
         return std::string("File name too long");
       },
       Start::kDirect,
       {},
       "$OUT/" + kLong + "_20240601_220000_000.wav",
       "",
       {"A_20240601_220000_000.wav", "Z_20240601_220000_000.wav"},
       {"Z_20240601_220000.wav"},
       {}},
      {"28 outputs of one name",
       [](Env &e, std::string *) {
         WriteRecording(e.in + "/A_20240601_220000.wav", 38400);
         std::string list;
         for (int i = 0; i < 28; ++i) list += e.in + "/A_20240601_220000.wav\n";
         WriteTextFile(e.root + "/list.txt", list);
         return std::string("no free name: 26 files already share it");
       },
       Start::kDirect,
       {"--file-list", "$ROOT/list.txt"},
       "$OUT/A_20240601_220000_000.wav",
       "",
       {"A_20240601_220000_000.wav", "A_20240601_220000_000_dupA.wav", "A_20240601_220000_000_dupZ.wav"},
       {"A_20240601_220000.wav"},
       {}},
  };
}

class OutputLoss : public testing::TestWithParam<LossCase> {};

TEST_P(OutputLoss, IsSaidCountedAndEndsWith255) {
  const LossCase &k = GetParam();
  Env env;
  std::string skip;
  const std::string reason = k.make(env, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  WriteTextFile(env.root + "/settings.ini", env.Fill(kSettings));
  std::vector<std::string> args = {"--batch", env.root + "/settings.ini"};
  for (const std::string &a : k.args) args.push_back(env.Fill(a));
  std::string program = NV_BINARY;
  if (k.start == Start::kFileSizeLimit) {
    args.insert(args.begin(), {"-c", "ulimit -f 400 && exec \"$0\" \"$@\"", NV_BINARY});
    program = "/bin/sh";
  } else if (k.start == Start::kUnprivileged && geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", NV_BINARY});
    program = "setpriv";
  }
  const ProgramResult r = RunProgram(program, args, {{"HOME", env.home}, {"TZ", "UTC"}});

  EXPECT_EQ(r.status, 255) << r.err;
  // The lost file's own line, then the count after everything else was written.
  EXPECT_NE(r.err.find(env.Fill(k.lostPath) + ": " + reason + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 output file could not be written\n"), std::string::npos) << r.err;
  // A limit on one file's size is said as such; no case here fills a whole disk.
  if (!k.stop.empty()) {
    EXPECT_NE(r.err.find(env.Fill(k.stop)), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find(" is full\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("File size limit") != std::string::npos, !k.stop.empty()) << r.err;
  const std::string log = ReadTextFile(env.out + "/log.txt");
  EXPECT_NE(log.find("ERROR      : " + env.Fill(k.lostPath) + "\r\n"), std::string::npos) << log;
  for (const std::string &name : k.whole) {
    std::string why;
    EXPECT_TRUE(IsWholeWav(env.out + "/" + name, &why)) << why;
  }
  for (const std::string &name : k.read) EXPECT_NE(log.find("INPUT " + env.in + "/" + name), std::string::npos) << name;
  for (const std::string &name : k.unread) {
    EXPECT_EQ(log.find("INPUT " + env.in + "/" + name), std::string::npos) << name;
  }
  ExpectWholeTablesAndNoPartFiles(env, k.what);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputLoss, testing::ValuesIn(LossCases()));

// An output folder whose path passes the system's limit: its folders cannot be made,
// and that is the reason given.
TEST(IncompleteBatch, OutputFolderPathOverTheLimitLosesItsFile) {
  Env env;
  std::string deep = env.in;
  for (int i = 0; i < 16; ++i) {
    deep += "/" + std::string(250, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  WriteRecording(env.in + "/A_20240601_220000.wav", 38400);
  WriteRecording(deep + "/D_20240601_220000.wav", 38400);
  env.out = env.root + "/" + std::string(200, 'o');
  WriteTextFile(env.root + "/settings.ini", env.Fill(kSettings));
  const ProgramResult r = RunBatch(env);
  EXPECT_EQ(r.status, 255) << r.err.substr(0, 300);
  const std::string lost = env.out + deep.substr(env.in.size()) + "/D_20240601_220000_000.wav";
  EXPECT_NE(r.err.find(lost + ": File name too long\n"), std::string::npos) << r.err.substr(0, 300);
  EXPECT_NE(r.err.find("1 output file could not be written\n"), std::string::npos);
  std::string why;
  EXPECT_TRUE(IsWholeWav(env.out + "/A_20240601_220000_000.wav", &why)) << why;
}

// What a killed batch left half-written (its part files carry its process id) goes
// when a later batch writes into the same folders; so does a running process's, whose
// id may have passed to it from a killed batch: the batch holds the output folder, so
// no other batch writes there.
TEST(IncompleteBatch, PartFilesOfEndedProcessesAreRemoved) {
  Env env;
  mkdir((env.in + "/sub").c_str(), 0755);
  WriteRecording(env.in + "/sub/S_20240601_221000.wav", 38400);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  mkdir(env.out.c_str(), 0755);
  mkdir((env.out + "/sub").c_str(), 0755);
  const std::string dead = "/.S_20240601_221000_000.wav." + std::to_string(child) + "-0.part";
  const std::string running = "/.T_20240601_221000_000.wav." + std::to_string(getpid()) + "-0.part";
  for (const std::string &file : {env.out + dead, env.out + "/sub" + dead, env.out + "/sub" + running}) {
    WriteTextFile(file, "half");
  }
  WriteTextFile(env.root + "/settings.ini", env.Fill(kSettings));
  const ProgramResult r = RunBatch(env);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  EXPECT_NE(stat((env.out + dead).c_str(), &st), 0);
  EXPECT_NE(stat((env.out + "/sub" + dead).c_str(), &st), 0);
  EXPECT_NE(stat((env.out + "/sub" + running).c_str(), &st), 0);
  // The batch's own part files were all renamed into place.
  EXPECT_EQ(stat((env.out + "/sub/S_20240601_221000_000.wav").c_str(), &st), 0);
}

// The database file is written in the per-user temp folder and moved at the end;
// onto another, full file system that move is a copy, which fails. Nothing may then
// stand under the final name, and the whole file stays where the message says.
TEST(IncompleteBatch, DatabaseMoveOntoAFullFileSystemLeavesTheWholeFileInTheTempFolder) {
  Env env;
  fixtures::ScopedTmpfs card(env.root + "/card", "size=64k");
  if (!card.Mounted()) {
    // CI runs as the superuser on a machine that mounts one: there a lack hides the check.
    if (InCi()) FAIL() << "cannot mount a small tmpfs under CI (" << card.Error() << ")";
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << card.Error()
                 << "): the move onto a full second file system is not tried";
  }
  fixtures::FillUp(env.root + "/card");
  WriteRecording(env.in + "/A_20240601_220000.wav", 38400);
  WriteTextFile(env.root + "/settings.ini", env.Fill(kSettings));
  const std::string target = env.root + "/card/db.qdb";
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini", "--dbout", target},
                                     {{"HOME", env.home}, {"TZ", "UTC"}});
  EXPECT_EQ(r.status, 255) << r.err;
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "something was left under the final name";
  std::vector<std::string> parts;
  FindFiles(env.root + "/card", ".part", &parts);
  EXPECT_TRUE(parts.empty());

  const std::string said = "The batch database is kept at ";
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t colon = r.err.find(": No space left on device\n", at);
  ASSERT_NE(colon, std::string::npos) << r.err;
  const std::string kept = r.err.substr(at + said.size(), colon - at - said.size());
  EXPECT_EQ(kept.rfind(env.TempFolder() + "/db-", 0), 0u) << kept;
  // Whole: its checksum line holds.
  const ProgramResult text = RunProgram("gzip", {"-dc", kept});
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_GT(text.out.size(), 46u);
  EXPECT_EQ(text.out.substr(text.out.size() - 46), fixtures::ChecksumLine(text.out.substr(0, text.out.size() - 46)));
  EXPECT_EQ(Count(text.out, "\r\nF:"), 1u);
}

// Memory that runs short while the transforms are planned is reported like any other
// shortage (FFTW itself would end the process). Just below the least address space a
// small batch runs in, every limit ends with 255 and a word on memory.
TEST(IncompleteBatch, MemoryShortWhilePlanningIsReported) {
  if (kSlowBuildFactor > 1.0) GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space limit";
  Env env;
  WriteRecording(env.in + "/A_20240601_220000.wav", 38400);
  WriteTextFile(env.root + "/settings.ini",
                env.Fill("[global]\nmode=0\nthreads=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n"));
  auto run = [&env](int megabytes) {
    return RunProgram("/bin/sh",
                      {"-c", "ulimit -v " + std::to_string(megabytes * 1024) + " && exec \"$0\" \"$@\"", NV_BINARY,
                       "--batch", env.root + "/settings.ini"},
                      {{"HOME", env.home}, {"TZ", "UTC"}});
  };
  int low = 64, high = 512;
  ASSERT_EQ(run(high).status, 0);
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    (run(middle).status == 0 ? high : low) = middle;
  }
  for (int megabytes = high - 8; megabytes < high; ++megabytes) {
    const ProgramResult r = run(megabytes);
    EXPECT_TRUE(r.status == 0 || r.status == 255) << megabytes << " MB: status " << r.status << ", " << r.err;
    if (r.status == 255) {
      EXPECT_TRUE(r.err.find("memory") != std::string::npos || r.err.find("shared libraries") != std::string::npos)
          << megabytes << " MB: " << r.err;
    }
  }
}

struct SignalCase {
  const char *name;
  int signal;
};

void PrintTo(const SignalCase &k, std::ostream *os) { *os << k.name; }

class Interrupted : public testing::TestWithParam<SignalCase> {};

// SIGTERM, SIGINT or SIGHUP (a closed terminal) once a few inputs are logged: the batch
// ends as a whole, with its record of what it did.
// A batch of many short inputs under way: started, and its log names a few inputs.
struct RunningBatch {
  static constexpr int kInputs = 400;
  pid_t pid = -1;
  bool underWay = false;
  std::string errPath;

  explicit RunningBatch(const Env &env) {
    // One recording under many names (links, so they cost no disk).
    WriteRecording(env.root + "/one.wav", 38400);
    for (int i = 0; i < kInputs; ++i) {
      char name[64];
      snprintf(name, sizeof name, "/I_20240601_%02d%02d%02d.wav", 20 + i / 3600, i / 60 % 60, i % 60);
      if (link((env.root + "/one.wav").c_str(), (env.in + name).c_str()) != 0) return;
    }
    WriteTextFile(env.root + "/settings.ini",
                  env.Fill("[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\nnoise=0\n"
                           "[output/wav]\nenable0=1\n"));
    errPath = env.root + "/err.txt";
    pid = SpawnProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, {{"HOME", env.home}, {"TZ", "UTC"}},
                       env.root + "/out.txt", errPath);
    // The log is written at the end of every input: once it names a few, the batch is
    // well under way, however loaded the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pid > 0 && !underWay && std::chrono::steady_clock::now() < deadline) {
      underWay = Count(ReadTextFile(env.out + "/log.txt"), "INPUT ") >= 4;
      if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Sends the signals and waits for the end: the wait status.
  int Stop(const std::vector<int> &signals) {
    for (int s : signals) kill(pid, s);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST_P(Interrupted, BatchEndsWithItsRecord) {
  const int signalNumber = GetParam().signal;
  Env env;
  RunningBatch batch(env);
  ASSERT_GT(batch.pid, 0);
  const int status = batch.Stop({signalNumber});
  ASSERT_TRUE(batch.underWay) << "the batch logged no inputs within two minutes";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 255);

  const std::string err = ReadTextFile(batch.errPath);
  int done = -1, total = -1;
  const size_t at = err.find("Batch interrupted after ");
  ASSERT_NE(at, std::string::npos) << err;
  ASSERT_EQ(sscanf(err.c_str() + at, "Batch interrupted after %d of %d recordings\n", &done, &total), 2) << err;
  EXPECT_EQ(total, RunningBatch::kInputs);
  // Two workers: of the inputs logged, at most two were still under way.
  EXPECT_GE(done, 2);
  EXPECT_LT(done, RunningBatch::kInputs) << "the batch was not interrupted";

  ExpectWholeTablesAndNoPartFiles(env, GetParam().name);
  const std::string log = ReadTextFile(env.out + "/log.txt");
  EXPECT_GE(static_cast<int>(Count(log, "\r\nINPUT ")), done);
  // The database file holds the finished inputs' fingerprint rows, and its checksum.
  const ProgramResult db = RunProgram("gzip", {"-dc", env.out + "/db-batch.qdb"});
  ASSERT_EQ(db.status, 0) << db.err;
  ASSERT_GT(db.out.size(), 46u);
  EXPECT_EQ(db.out.substr(db.out.size() - 46), fixtures::ChecksumLine(db.out.substr(0, db.out.size() - 46)));
  EXPECT_EQ(static_cast<int>(Count(db.out, "\r\nF:")), done);
  // Nothing of the batch is left in the temp folder.
  std::vector<std::string> left;
  FindFiles(env.TempFolder(), "", &left);
  EXPECT_TRUE(left.empty()) << left[0];
}

// A second signal does not wait for the batch's record: the process ends at once. (Two
// signals of one kind sent together are taken as one; two kinds are two, at once,
// however busy the machine.)
TEST(IncompleteBatch, SecondSignalEndsTheProcessAtOnce) {
  Env env;
  RunningBatch batch(env);
  ASSERT_GT(batch.pid, 0);
  const int status = batch.Stop({SIGINT, SIGTERM});
  ASSERT_TRUE(batch.underWay);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                         SignalCase{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

}  // namespace incomplete_batch_test
