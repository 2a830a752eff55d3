// Recordings with one damaged block through the real program: the input is read
// past the damage (not logged as failed), standard error names the file and the byte
// of the damage in one line, and every row that states the recording's length states
// what was delivered.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "storage/Q4vCodec.h"

namespace damaged_recordings_test {

NV_THREADED_SUITE(DamagedRecordings)

void WriteBytes(const std::string &path, const fixtures::Bytes &bytes) {
  WriteTextFile(path, std::string(bytes.begin(), bytes.end()));
}

// Cells of a CSV line without quoted commas (the columns looked at hold none).
std::vector<std::string> Cells(const std::string &line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
    cells.push_back(line.substr(start, comma - start));
  cells.push_back(line.substr(start));
  for (std::string &c : cells) {
    if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
  }
  return cells;
}

// IN FILE -> DURATION of meta.csv.
std::map<std::string, double> Durations(const std::string &table) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = table.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::map<std::string, double> out;
  if (lines.empty()) return out;
  const std::vector<std::string> header = Cells(lines[0]);
  size_t file = header.size(), duration = header.size();
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "IN FILE") file = i;
    if (header[i].rfind("DURATION", 0) == 0) duration = i;
  }
  for (size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> row = Cells(lines[l]);
    if (file < row.size() && duration < row.size()) out[row[file]] = std::atof(row[duration].c_str());
  }
  return out;
}

TEST(DamagedRecordings, EachIsReadPastItsDamageWithItsTrueLength) {
  BatchFolders env("damaged");
  // A QBC of 10 blocks of 4 frames at 256 kHz whose block 5 lost its sync word; block
  // k starts at byte 64 + 1162 k.
  fixtures::QbcParts q;
  q.framesPerBlock = 4;
  q.frames = fixtures::QbcWordAlignedFrames(40, 5);
  fixtures::Bytes qbc = fixtures::BuildQbc(q);
  ASSERT_EQ(qbc[5874 + 1], 0x80);
  qbc[5874 + 1] = 0;
  WriteBytes(env.in + "/site_a.qbc", qbc);
  // A Q4V of 20 blocks of 512 samples at 384 kHz whose block 5 has its reserved word
  // set; block k starts at byte 58 + 264 k.
  fixtures::Q4vParts v;
  v.blockSamples = 512;
  v.samples = fixtures::NoiseSamples(20 * 512, 2000, 3);
  fixtures::Bytes q4v = fixtures::BuildQ4v(v);
  ASSERT_EQ(Q4vBlockBytes(4, 512), 264);
  q4v[58 + 5 * 264 + 5] = 0x10;
  WriteBytes(env.in + "/site_b.q4v", q4v);
  WriteTextFile(env.root + "/settings.ini",
                env.Fill("[global]\nmode=0\nthreads=1\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n"));

  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, {{"HOME", env.home}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, env.Fill("$IN/site_a.qbc: damaged block at byte 5874: 4 frames (0.004 s) lost and read as silence\n"
                            "$IN/site_b.q4v: damaged block at byte 1378: 512 samples (0.001 s) lost and read as "
                            "silence\n"));
  const std::string log = ReadTextFile(env.out + "/log.txt");
  EXPECT_NE(log.find(env.Fill("INPUT $IN/site_a.qbc 256000x1\r\n")), std::string::npos) << log;
  EXPECT_NE(log.find(env.Fill("INPUT $IN/site_b.q4v 384000x1\r\n")), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // The frames delivered, silence of the lost block included: 40 x 256 at 256 kHz and
  // 20 x 512 at 384 kHz.
  const std::map<std::string, double> durations = Durations(ReadTextFile(env.out + "/meta.csv"));
  ASSERT_EQ(durations.size(), 2u) << ReadTextFile(env.out + "/meta.csv");
  EXPECT_NEAR(durations.at("site_a.qbc"), 40 * 256 / 256000.0, 1e-6);
  EXPECT_NEAR(durations.at("site_b.q4v"), 20 * 512 / 384000.0, 1e-6);
}

}  // namespace damaged_recordings_test
