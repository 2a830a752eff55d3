// Hand-made hostile inputs through the real program: each must end in bounded time and
// memory with its exit status and its message, and no recording may be lost in silence.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TestTiming.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"

namespace hostile_input_test {

NV_THREADED_SUITE(HostileInput)
NV_THREADED_TEST(HostileInputs, EachRefusedInputIsNamedOnce)
NV_THREADED_TEST(HostileInputs, StartUpInputsUnderATightAddressSpaceEndInOneLine)

struct Env : BatchFolders {
  Env() : BatchFolders("hostile") {}
  ~Env() override { chmod((in + "/locked").c_str(), 0755); }
};

void WriteBytes(const std::string &path, const fixtures::Bytes &bytes) {
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

// A short silent recording the readers accept.
fixtures::Bytes QuietWav(uint32_t rate, const std::string &guano = "") {
  fixtures::WavParts w;
  w.sampleRate = rate;
  w.samples.assign(2048, 0);
  w.guano = guano;
  return fixtures::BuildWav(w);
}

struct HostileCase {
  const char *what;
  std::function<void(const Env &)> make;  // the inputs and any other files
  std::string settings;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> errHas;  // parts of standard error
  std::vector<std::string> logHas;  // parts of log.txt (none: no log expected)
  double seconds;                   // wall-time bound
  long peakMegabytes;               // resident-memory bound
  bool deniedToOwner = false;       // needs a user whom file modes can stop
};

void PrintTo(const HostileCase &k, std::ostream *os) { *os << k.what; }

const char *const kBase = "[global]\nmode=0\nthreads=2\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n";

std::vector<HostileCase> Cases() {
  return {
      {"FIFO named as a recording in the walk",
       [](const Env &e) {
         mkfifo((e.in + "/pipe.wav").c_str(), 0644);
         WriteBytes(e.in + "/good.wav", QuietWav(384000));
       },
       kBase,
       {},
       0,
       {"$IN/pipe.wav: not a regular file\n"},
       {"INPUT $IN/pipe.wav 0x0 ERROR\r\n", "INPUT $IN/good.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"FIFO named in the file list",
       [](const Env &e) {
         mkfifo((e.in + "/pipe.wav").c_str(), 0644);
         WriteTextFile(e.root + "/list.txt", e.in + "/pipe.wav\n");
       },
       kBase,
       {"--file-list", "$ROOT/list.txt"},
       0,
       {"$IN/pipe.wav: not a regular file\n"},
       {"INPUT $IN/pipe.wav 0x0 ERROR\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"file list that is a folder",
       [](const Env &) {},
       kBase,
       {"--file-list", "$IN"},
       255,
       {"File list $IN cannot be read: not a regular file\n"},
       {},
       kLinearWorkLimitSeconds,
       400},
      {"control characters in a recording's name",
       [](const Env &e) { WriteTextFile(e.in + "/x\r\nR:1,2,3_20240601_220000.wav", "not a recording"); },
       kBase,
       {},
       0,
       {"$IN/x\\r\\nR:1,2,3_20240601_220000.wav: "},
       // The line stays one line: nothing in log.txt starts with what the name holds.
       {"INPUT $IN/x\\r\\nR:1,2,3_20240601_220000.wav 0x0 ERROR\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"megabyte line in the file list",
       [](const Env &e) { WriteTextFile(e.root + "/list.txt", e.in + "/" + std::string(1 << 20, 'x') + ".wav\n"); },
       kBase,
       {"--file-list", "$ROOT/list.txt"},
       0,
       {},
       {"xxxx.wav 0x0 ERROR\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"--dbout naming an input",
       [](const Env &e) { WriteBytes(e.in + "/keep.wav", QuietWav(384000)); },
       kBase,
       {"--dbout", "$IN/keep.wav"},
       255,
       {"--dbout $IN/keep.wav is an input of the batch\n"},
       {},
       kLinearWorkLimitSeconds,
       400},
      {"output folder that is the input folder through a link",
       [](const Env &e) {
         WriteBytes(e.in + "/keep.wav", QuietWav(384000));
         symlink(e.in.c_str(), (e.root + "/link").c_str());
       },
       "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$ROOT/link\n",
       {},
       255,
       {"Output directory can not be same as input directory\n"},
       {},
       kLinearWorkLimitSeconds,
       400},
      {"time expansion above the sample rate",
       [](const Env &e) { WriteBytes(e.in + "/slow.wav", QuietWav(8000)); },
       std::string(kBase) + "[output/wav]\nenable0=1\nte=100000\n",
       {},
       0,
       // Read as time-expanded by 10, the recording's rate is 80,000 Hz.
       {"$IN/slow.wav: sample rate 80000 Hz divided by the WAV time expansion 100000 is below 1 Hz\n"},
       {"INPUT $IN/slow.wav 80000x1 ERROR\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"forms file with a text node past the parser's limit",
       [](const Env &e) {
         WriteTextFile(e.root + "/forms.xml", "<MetaForms><Form name=\"project\"><Description>" +
                                                  std::string(10000001, 'd') +
                                                  "</Description><Field><Key>QB|Site</Key></Field></Form></MetaForms>");
       },
       kBase,
       {"--form", "$ROOT/forms.xml"},
       255,
       {"Error loading $ROOT/forms.xml: "},
       {},
       kLinearWorkLimitSeconds,
       400},
      // A forms file is read as every named text file is: the open of a FIFO without a
      // writer would block, a device never ends, and a file past 16 MiB is no forms file.
      {"forms file that is a FIFO",
       [](const Env &e) { mkfifo((e.root + "/forms.xml").c_str(), 0644); },
       kBase,
       {"--form", "$ROOT/forms.xml"},
       255,
       {"Error loading $ROOT/forms.xml: Unable to open file: it is not a regular file\n"},
       {},
       kLinearWorkLimitSeconds,
       400},
      {"forms file that is an endless device",
       [](const Env &) {},
       kBase,
       {"--form", "/dev/zero"},
       255,
       {"Error loading /dev/zero: Unable to open file: it is not a regular file\n"},
       {},
       kLinearWorkLimitSeconds,
       400},
      {"forms file of 20 MB",
       [](const Env &e) {
         WriteTextFile(e.root + "/forms.xml", "<MetaForms><Form name=\"project\"><Description>" +
                                                  std::string(20 << 20, 'd') + "</Description></Form></MetaForms>");
       },
       kBase,
       {"--form", "$ROOT/forms.xml"},
       255,
       {"Error loading $ROOT/forms.xml: Unable to open file: it is larger than 16 MiB\n"},
       {},
       kLinearWorkLimitSeconds,
       400},
      // Zero-length intervals make no time, so no span limit stops them: a run of them
      // refuses the file, which is that input alone; the WAV after it is read.
      {"zero-crossing file of four megabytes of zero-length intervals",
       [](const Env &e) {
         fixtures::ZcFileParts z;
         z.codes.assign(4 << 20, 0x00);
         WriteBytes(e.in + "/a_still.zc", fixtures::BuildZc(z));
         WriteBytes(e.in + "/b_good.wav", QuietWav(384000));
       },
       std::string(kBase) + "[input/zc]\nenable=1\n",
       {},
       0,
       {"$IN/a_still.zc: 1001 intervals in a row of zero length up to byte 1337: the crossings make no progress\n"},
       {"INPUT $IN/a_still.zc 0x1 ERROR\r\n", "INPUT $IN/b_good.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       100},
      // Past any recording's size: refused before a byte of it is read (the file is
      // sparse, so the test writes almost nothing).
      {"zero-crossing file of 40 MB",
       [](const Env &e) {
         fixtures::ZcFileParts z;
         z.codes.assign(16, 0x10);
         WriteBytes(e.in + "/a_huge.zc", fixtures::BuildZc(z));
         truncate((e.in + "/a_huge.zc").c_str(), 40 << 20);
         WriteBytes(e.in + "/b_good.wav", QuietWav(384000));
       },
       std::string(kBase) + "[input/zc]\nenable=1\n",
       {},
       0,
       {"$IN/a_huge.zc: the file holds 41943040 bytes, more than any zero-crossing recording (at most 33554432)\n"},
       {"INPUT $IN/a_huge.zc 0x1 ERROR\r\n", "INPUT $IN/b_good.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       100},
      {"GUANO chunk of two megabytes",
       [](const Env &e) {
         WriteBytes(e.in + "/big.wav", QuietWav(384000, fixtures::GuanoText({{"Note", std::string(2 << 20, 'n')}})));
       },
       kBase,
       {},
       0,
       {"$IN/big.wav: guan chunk of ", " bytes skipped, above the limit of 1048576 bytes\n"},
       {"INPUT $IN/big.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"Latin-1 names of a folder and a file",
       [](const Env &e) {
         mkdir((e.in + "/caf\xe9").c_str(), 0755);
         WriteBytes(e.in + "/caf\xe9/a.wav", QuietWav(384000));
         WriteBytes(e.in +
                        "/r\xe9"
                        "c.wav",
                    QuietWav(384000));
       },
       kBase,
       {},
       0,
       {},
       // Both read; the tables get valid UTF-8, the byte that is not shown as U+FFFD.
       {"INPUT $IN/caf\xef\xbf\xbd/a.wav 384000x1\r\n",
        "INPUT $IN/r\xef\xbf\xbd"
        "c.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"Latin-1 name in the file list",
       [](const Env &e) {
         WriteBytes(e.in +
                        "/r\xe9"
                        "c.wav",
                    QuietWav(384000));
         WriteTextFile(e.root + "/list.txt", e.in +
                                                 "/r\xe9"
                                                 "c.wav\n");
       },
       // The list's bytes name the file as the walk would: it is read.
       kBase,
       {"--file-list", "$ROOT/list.txt"},
       0,
       {},
       {"INPUT $IN/r\xef\xbf\xbd"
        "c.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"0-byte recording",
       [](const Env &e) {
         WriteTextFile(e.in + "/empty.wav", "");
         WriteBytes(e.in + "/good.wav", QuietWav(384000));
       },
       kBase,
       {},
       0,
       {"$IN/empty.wav: empty file\n"},
       {"INPUT $IN/empty.wav 0x0 ERROR\r\n", "INPUT $IN/good.wav 384000x1\r\n"},
       kLinearWorkLimitSeconds,
       400},
      {"sub-folder that cannot be read",
       [](const Env &e) {
         mkdir((e.in + "/locked").c_str(), 0755);
         WriteBytes(e.in + "/locked/hidden.wav", QuietWav(384000));
         chmod((e.in + "/locked").c_str(), 0);
       },
       kBase,
       {},
       0,
       {"$IN/locked: folder cannot be read\n"},
       {"INPUT $IN/locked 0x0 ERROR\r\n"},
       kLinearWorkLimitSeconds,
       400,
       true},
  };
}

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, EndsBoundedWithItsStatusAndMessage) {
  const HostileCase &k = GetParam();
  if (k.deniedToOwner && geteuid() == 0) GTEST_SKIP() << "file modes do not stop the superuser";
  Env env;
  k.make(env);
  std::map<std::string, off_t> sizes;
  for (const char *name : {"/keep.wav", "/good.wav", "/slow.wav", "/big.wav"}) {
    struct stat st;
    if (stat((env.in + name).c_str(), &st) == 0) sizes[env.in + name] = st.st_size;
  }
  WriteTextFile(env.root + "/settings.ini", env.Fill(k.settings));
  // A hang is cut short by timeout (status 124); the peak memory comes from time(1).
  const std::string memory = env.root + "/peak.txt";
  std::vector<std::string> args = {
      "-f", "%M", "-o", memory, "timeout", "60", NV_BINARY, "--batch", env.root + "/settings.ini"};
  for (const std::string &a : k.args) args.push_back(env.Fill(a));
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = RunProgram("/usr/bin/time", args, {{"HOME", env.home}, {"TZ", "UTC"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, k.status) << r.err.substr(0, 2000);
  EXPECT_LT(seconds, k.seconds);
  const long peak = PeakKilobytesOfTime(memory);
  EXPECT_GT(peak, 0) << ReadTextFile(memory);
  EXPECT_LT(peak, k.peakMegabytes * 1024 * kSlowBuildMemoryFactor) << ReadTextFile(memory);
  for (const std::string &part : k.errHas) {
    EXPECT_NE(r.err.find(env.Fill(part)), std::string::npos) << r.err.substr(0, 2000);
  }
  const std::string log = ReadTextFile(env.out + "/log.txt");
  for (const std::string &part : k.logHas) {
    EXPECT_NE(log.find(env.Fill(part)), std::string::npos) << log.substr(0, 2000);
  }
  if (k.logHas.empty()) {
    EXPECT_EQ(log, "");
  }
  // A refusal costs no recording: every input file is still there, unchanged in size.
  for (const auto &f : sizes) {
    struct stat st;
    EXPECT_TRUE(stat(f.first.c_str(), &st) == 0 && st.st_size == f.second) << f.first;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, testing::ValuesIn(Cases()));

// Standard error holds one line per refused input, its path once, then its reader's
// reason: also for the QBC reader, whose own texts begin with the path.
TEST(HostileInputs, EachRefusedInputIsNamedOnce) {
  Env env;
  fixtures::QbcParts q;
  q.version = 5;
  q.frames.resize(2);
  WriteBytes(env.in + "/v5.qbc", fixtures::BuildQbc(q));
  WriteTextFile(env.in + "/bad.wav", std::string("RIFF\x0c\0\0\0WAVEjunk\0\0\0\0", 20));
  WriteBytes(env.in + "/good.wav", QuietWav(384000));
  WriteTextFile(env.root + "/settings.ini", env.Fill(kBase));
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, {{"HOME", env.home}, {"TZ", "UTC"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = r.err.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(r.err.substr(start, end - start));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{env.in + "/bad.wav: No data chunk with samples found",
                                             env.in + "/v5.qbc: unsupported version 5"}));
}

// What start-up reads before the batch, sized to need more memory than the address
// space leaves (512 MB, 300 for the settings): each ends in one line of the program's own and status 255, never
// in the framework's line about an unhandled exception or libxml2's own messages.
TEST(HostileInputs, StartUpInputsUnderATightAddressSpaceEndInOneLine) {
  if (kSlowBuildFactor > 1.0) GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space limit";
  const struct {
    const char *what;
    std::function<void(const Env &)> make;
    std::vector<std::string> args;
    std::string err;
    long limitKb = 524288;
  } cases[] = {
      // A million fields that libxml2 builds before the loader sees the first has no key.
      {"forms file of a million fields",
       [](const Env &e) {
         std::string xml = "<MetaForms><Form name=\"meta.csv\">";
         for (int i = 0; i < 1000000; ++i) xml += "<Field/>";
         WriteTextFile(e.root + "/forms.xml", xml + "</Form></MetaForms>");
       },
       {"--form", "$ROOT/forms.xml"},
       "Error loading $ROOT/forms.xml: Unable to parse: Missing Key element in Field at line 1\n"},
      // Four million empty elements: libxml2 runs out building them.
      {"forms file of four million elements",
       [](const Env &e) {
         std::string xml = "<MetaForms><Form name=\"meta.csv\"><Field>";
         for (int i = 0; i < 4000000; ++i) xml += "<a/>";
         WriteTextFile(e.root + "/forms.xml", xml + "</Field></Form></MetaForms>");
       },
       {"--form", "$ROOT/forms.xml"},
       "Error loading $ROOT/forms.xml: Ran out of memory reading the forms\n"},
      // The framework reads the settings file whole into its own lines.
      {"settings file of 1.5 million keys",
       [](const Env &e) {
         std::string ini = e.Fill(kBase);
         for (int i = 0; i < 1500000; ++i) ini += "k" + std::to_string(i) + "=1\n";
         WriteTextFile(e.root + "/settings.ini", ini);
       },
       {},
       "Not enough available computer memory.\n",
       307200},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Env env;
    WriteTextFile(env.root + "/settings.ini", env.Fill(kBase));
    k.make(env);
    std::vector<std::string> args = {"-c",
                                     "ulimit -v " + std::to_string(k.limitKb) + " && exec timeout 60 \"$0\" \"$@\"",
                                     NV_BINARY, "--batch", env.root + "/settings.ini"};
    for (const std::string &a : k.args) args.push_back(env.Fill(a));
    const ProgramResult r = RunProgram("/bin/sh", args, {{"HOME", env.home}, {"TZ", "UTC"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, env.Fill(k.err));
  }
}

}  // namespace hostile_input_test
