// Zero-crossing recordings through the real program: a readable file is logged with
// rate 0 and one channel and, with WAV output on, written as WAV audio whose frequency
// an outside reader (sox) confirms, and passed through by the zero-crossing output;
// unreadable ones are logged "ERROR", their reason goes to standard error, and the batch
// goes on. An undated file is named as an undated WAV recording.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixtures/RunProgram.h"
#include "fixtures/TestTiming.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"

namespace zc_input_test {

NV_THREADED_SUITE(ZcInput)

std::string Str(const fixtures::Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(ZcInput, ReadConvertedToWavAndRefused) {
  const std::string root = MakeTempFolder("zcin");
  const std::string in = root + "/in", out = root + "/out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  fixtures::ZcFileParts good;
  good.year = 2019;
  good.month = 5;
  good.day = 30;
  good.hour = 21;
  good.minute = 30;
  good.second = 15;
  // A steady 40 kHz stream for 0.3 s (8 crossings, 100 µs, an interval).
  good.codes = fixtures::EncodeZcIntervals(fixtures::SteadyIntervals(100, 3000));
  WriteTextFile(in + "/A.zc", Str(fixtures::BuildZc(good)));
  fixtures::ZcFileParts bad = good;
  bad.resolution = 0;
  WriteTextFile(in + "/B.zc", Str(fixtures::BuildZc(bad)));
  WriteTextFile(in + "/C.zc", "short");
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                     "\n[input/zc]\nenable=1\n[output]\ndirectory=" + out +
                                     "\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n");

  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = ReadTextFile(out + "/log.txt");
  EXPECT_NE(log.find("INPUT " + in + "/A.zc 0x1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INPUT " + in + "/B.zc 0x1 ERROR\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INPUT " + in + "/C.zc 0x1 ERROR\r\n"), std::string::npos) << log;
  // The zero-crossing output passes the good file through; a steady tone holds no
  // call, so it goes into "NOISE".
  EXPECT_NE(log.find("NOISE(KEEP): " + out + "/A_00000_000.00#\r\n"), std::string::npos) << log;
  EXPECT_EQ(ReadTextFile(out + "/NOISE/A_00000_000.00#").substr(336, 14), "GUANO|Version:");

  // The WAV file, its conversion key and its frequency as sox measures it.
  const char *check = R"PY(
import glob, re, subprocess, sys
files = glob.glob(sys.argv[1] + '/**/*.wav', recursive=True)
if len(files) != 1: print('files', files); sys.exit()
b = open(files[0], 'rb').read()
if b'QB|Noctivagrant|Conversion:ZC to WAV' not in b: print('no conversion key')
if int.from_bytes(b[24:28], 'little') != 384000: print('rate', int.from_bytes(b[24:28], 'little'))
st = subprocess.run(['sox', files[0], '-n', 'stat'], capture_output=True, text=True).stderr
m = re.search(r'Rough\s+frequency:\s+(\d+)', st)
f = int(m.group(1)) if m else 0
if abs(f - 40000) > 800: print('frequency', f)
print('DONE')
)PY";
  const ProgramResult c = RunProgram("python3", {"-c", check, out});
  EXPECT_EQ(c.out, "DONE\n") << c.err;
  RemoveTree(root);
}

// Bytes below a folder, every file counted.
uint64_t FolderBytes(const std::string &folder) {
  const ProgramResult r =
      RunProgram("python3", {"-c",
                             "import os,sys\nprint(sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in "
                             "os.walk(sys.argv[1]) for f in fs))",
                             folder});
  return std::strtoull(r.out.c_str(), nullptr, 10);
}

// Damaged files refused before any output: a code standing for minutes, one at timer
// resolution 1, and 20 KB of random codes. Each is logged "ERROR" and its reader's text
// goes to standard error with its path; the batch takes well under a second and writes
// next to nothing, though WAV output is on.
TEST(ZcInput, FilesSpanningTooLongAreRefusedWithTheirReason) {
  const std::string root = MakeTempFolder("zclong");
  const std::string in = root + "/in", out = root + "/out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  struct Row {
    const char *name;
    fixtures::ZcFileParts parts;
  };
  std::vector<Row> rows(3);
  rows[0].name = "longcode.zc";  // one 29-bit code: 537 s at resolution 25,000
  rows[0].parts.codes = fixtures::EncodeZcIntervals({100, 536870911, 100});
  rows[1].name = "res1.zc";  // steady intervals of 25 s each at resolution 1
  rows[1].parts.resolution = 1;
  rows[1].parts.codes = fixtures::EncodeZcIntervals(fixtures::SteadyIntervals(1000, 20));
  rows[2].name = "random.zc";
  rows[2].parts.version = 130;
  std::mt19937 rng(31);
  rows[2].parts.codes.resize(20000);
  for (uint8_t &b : rows[2].parts.codes) b = static_cast<uint8_t>(rng());
  for (const Row &row : rows) WriteTextFile(in + "/" + row.name, Str(fixtures::BuildZc(row.parts)));
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                     "\n[input/zc]\nenable=1\n[output]\ndirectory=" + out +
                                     "\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n");

  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = ReadTextFile(out + "/log.txt");
  for (const Row &row : rows) {
    const std::string path = in + "/" + row.name;
    EXPECT_NE(log.find("INPUT " + path + " 0x1 ERROR\r\n"), std::string::npos) << log;
    EXPECT_NE(r.err.find(path + ": intervals reach "), std::string::npos) << r.err;
  }
  EXPECT_NE(r.err.find(in + "/res1.zc: intervals reach 325 s, past the 300 s a zero-crossing file may span\n"),
            std::string::npos)
      << r.err;
  EXPECT_LT(FolderBytes(out), 100000u);
  // A fraction of that when nothing is synthesised; stretched like every time limit in
  // the sanitizer trees, where the program runs several times slower.
  EXPECT_LT(seconds, 5.0 * kSlowBuildFactor);
  RemoveTree(root);
}

// An undated zero-crossing recording is named and filed as an undated WAV recording is,
// even with date folders asked for: no 1970 date anywhere in what the batch writes.
TEST(ZcInput, UndatedFileIsNamedLikeAnUndatedWav) {
  const std::string root = MakeTempFolder("zcundated");
  const std::string in = root + "/in", out = root + "/out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  fixtures::ZcFileParts undated;  // version 132, date fields 0
  undated.codes = fixtures::EncodeZcIntervals(fixtures::SteadyIntervals(100, 1000));
  WriteTextFile(in + "/U.zc", Str(fixtures::BuildZc(undated)));
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                     "\n[input/zc]\nenable=1\n[output]\ndirectory=" + out +
                                     "\nsubdirs=2\nnoise=0\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n");
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const char *check = R"PY(
import os, sys
out = sys.argv[1]
names = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
print(' '.join(n for n in names if n.startswith('U')))
for n in names:
  b = open(os.path.join(out, n), 'rb').read()
  for bad in (b'1970-01-01', b'19691231', b'19700101'):
    if bad in b: print('date', bad.decode(), 'in', n)
)PY";
  const ProgramResult c = RunProgram("python3", {"-c", check, out});
  EXPECT_EQ(c.out, "U_00000_000.00# U_00000_000.wav\n") << c.err;
  RemoveTree(root);
}

}  // namespace zc_input_test
