// What the program writes, read back by the program: a batch over the detection files of
// another batch takes every one whole. A recording's long note and a long project note
// together would pass what the WAV reader takes from a metadata chunk; the files carry
// them shortened (said once for the batch) and keep every other value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace output_read_back_test {

NV_THREADED_SUITE(OutputReadBack)

std::string TextOf(const std::string &start, size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += start + " " + std::to_string(i) + " by the pond. ";
  return text.substr(0, bytes);
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OutputReadBack, LongNotesAreShortenedSoThatEveryDetectionReadsBackWhole) {
  BatchFolders f("readback");
  const int rate = 256000;
  // Two recordings (two workers) of a train of calls each.
  fixtures::WavParts wav;
  wav.sampleRate = rate;
  wav.samples = fixtures::RenderChannel(rate, 0.6, fixtures::CallTrain(0.05, 0.1, 4, fixtures::SweepCall()), 30, 5);
  const std::string note = TextOf("Bat box", 900000);
  wav.guano = "GUANO|Version:1.0\nSpecies Manual ID:Mylu\nLoc Position:45.12345 -73.98765\nNote:" + note + "\n";
  ASSERT_TRUE(fixtures::WriteBytes(f.in + "/S1_20190530_213015.wav", fixtures::BuildWav(wav)));
  ASSERT_TRUE(fixtures::WriteBytes(f.in + "/S2_20190530_213015.wav", fixtures::BuildWav(wav)));
  WriteTextFile(f.root + "/project.txt", "GUANO|Version:1.0\nNote:" + TextOf("Project", 200000) + "\n");
  const std::string common = "[global]\nmode=0\nthreads=2\n[output/wav]\nenable0=1\n";
  WriteTextFile(f.root + "/a.ini", f.Fill(common + "[input]\ndirectory=$IN\n[output]\ndirectory=$ROOT/a\n"));
  WriteTextFile(f.root + "/b.ini", f.Fill("[global]\nmode=0\n[input]\ndirectory=$ROOT/a\n[output]\n"
                                          "directory=$ROOT/b\n"));

  const ProgramResult a = RunProgram(NV_BINARY, {"--batch", f.root + "/a.ini", "--guano", f.root + "/project.txt"},
                                     {{"HOME", f.home}, {"TZ", "UTC"}});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string log = ReadTextFile(f.root + "/a/log.txt");
  ASSERT_EQ(Count(log, "OK         : "), 2u) << log;
  EXPECT_EQ(a.err,
            "Warning: some detections' GUANO or recorder metadata is longer than the 1048576 bytes the program "
            "reads from a WAV chunk; in their files the longest texts (the note first) are shortened, the tables "
            "keep them whole\n");
  // The first batch's own table keeps the whole note.
  const std::string firstTable = ReadTextFile(f.root + "/a/meta.csv");
  EXPECT_NE(firstTable.find(TextOf("Project", 200000).substr(0, 199000)), std::string::npos);

  const ProgramResult b = RunProgram(NV_BINARY, {"--batch", f.root + "/b.ini"}, {{"HOME", f.home}, {"TZ", "UTC"}});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  // Each detection's row (Python's csv): the position, the manual ID and a note that is
  // the start of the whole one, far longer than any short remark.
  const char *check = R"PY(
import csv, sys
csv.field_size_limit(1 << 24)
rows = [r for r in csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8'))]
note = open(sys.argv[2], encoding='utf-8').read()
if len(rows) != 2: print('rows', len(rows))
for r in rows:
    if r['IN FILE'] not in ('S1_20190530_213015_000.wav', 'S2_20190530_213015_000.wav'): print('file', r['IN FILE'])
    if r['LATITUDE'] != '45.12345' or r['LONGITUDE'] != '-73.98765': print('position', r['LATITUDE'], r['LONGITUDE'])
    if r['MANUAL ID'] != 'Mylu': print('manual id', r['MANUAL ID'])
    n = r['NOTES']
    if len(n) < 800000 or not (note.startswith(n) or n.startswith(note)): print('note', len(n), repr(n[:40]))
print('DONE')
)PY";
  WriteTextFile(f.root + "/note.txt", note);
  const ProgramResult c = RunPython(check, {f.root + "/b/meta.csv", f.root + "/note.txt"});
  EXPECT_EQ(c.out, "DONE\n") << c.err;
}

}  // namespace output_read_back_test
