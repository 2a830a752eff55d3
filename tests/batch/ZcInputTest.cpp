// Zero-crossing recordings through the real program: a readable file is logged with
// rate 0 and one channel and, with WAV output on, written as WAV audio whose frequency
// an outside reader (sox) confirms, and passed through by the zero-crossing output;
// unreadable ones are logged "ERROR" and the batch goes on.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/RunProgram.h"
#include "fixtures/ZcFixtures.h"
#include "fixtures/ThreadedSuites.h"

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

}  // namespace zc_input_test
