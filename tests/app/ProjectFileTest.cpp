// The project file (--guano) through a custom project form and the real program: a
// position it gives is published no more exactly than the batch's GPS fuzz allows, in
// every output; its note joins the recording's own, also when the two are equal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace project_file_test {

NV_THREADED_SUITE(ProjectFile)

struct ProjectRun {
  ProgramResult result;
  std::string everything;  // every output file's bytes, the database file decompressed
};

// One recording of four calls with the file's own GUANO, through a batch with WAV
// output, the project form of forms.xml and the project file's text.
ProjectRun RunWithProject(const BatchFolders &f, const std::string &fileGuano, const std::string &form,
                          const std::string &project, const std::string &settings) {
  fixtures::WavParts wav;
  wav.sampleRate = 256000;
  wav.samples = fixtures::RenderChannel(256000, 0.6, fixtures::CallTrain(0.05, 0.1, 4, fixtures::SweepCall()), 30, 5);
  wav.guano = fileGuano;
  EXPECT_TRUE(fixtures::WriteBytes(f.in + "/S1_20190530_213015.wav", fixtures::BuildWav(wav)));
  WriteTextFile(f.root + "/forms.xml", "<MetaForms><Form name=\"project\">" + form + "</Form></MetaForms>");
  WriteTextFile(f.root + "/project.txt", project);
  WriteTextFile(f.root + "/s.ini", f.Fill("[global]\nmode=0\nthreads=1\n[input]\ndirectory=$IN\n" + settings +
                                          "[output]\ndirectory=$OUT\n[output/wav]\nenable0=1\n"));
  ProjectRun run;
  run.result = RunProgram(
      NV_BINARY, {"--batch", f.root + "/s.ini", "--form", f.root + "/forms.xml", "--guano", f.root + "/project.txt"},
      {{"HOME", f.home}, {"TZ", "UTC"}});
  const ProgramResult all = RunPython(
      "import glob, gzip, sys\n"
      "out = b''\n"
      "for p in sorted(glob.glob(sys.argv[1] + '/**', recursive=True)):\n"
      "    if p.endswith('.qdb'): out += gzip.open(p).read()\n"
      "    elif not p.endswith('/'):\n"
      "        try: out += open(p, 'rb').read()\n"
      "        except IsADirectoryError: pass\n"
      "sys.stdout.buffer.write(out)\n",
      {f.out});
  run.everything = all.out;
  return run;
}

TEST(ProjectFile, PositionIsRoundedWithTheBatchsFuzzInEveryOutput) {
  BatchFolders f("projpos");
  const ProjectRun run = RunWithProject(f, "GUANO|Version:1.0\n", "<Field><Key>Loc Position</Key></Field>",
                                        "GUANO|Version:1.0\nLoc Position:45.123456 -73.987654\n", "gpsfuzz=0.5\n");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_NE(run.everything.find("OK         : "), std::string::npos);
  // The WAV file's GUANO, the tables and the database rows: the rounded place, with the
  // step it was rounded to, and nowhere the exact one.
  EXPECT_NE(run.everything.find("Loc Position:45.00000 -74.00000"), std::string::npos);
  EXPECT_NE(run.everything.find("QB|Noctivagrant|GPS Fuzz:0.500000"), std::string::npos);
  for (const char *exact : {"45.12", "73.98", "45.1234", "-73.9"}) {
    EXPECT_EQ(run.everything.find(exact), std::string::npos) << exact;
  }
  // meta.csv as Python's csv reads it.
  const ProgramResult rows = RunPython(
      "import csv, sys\n"
      "for r in csv.DictReader(open(sys.argv[1], newline='')): print(r['LATITUDE'], r['LONGITUDE'])\n",
      {f.out + "/meta.csv"});
  EXPECT_EQ(rows.out, "45 -74\n") << rows.err;
}

// Without a fuzz the project's place is kept as given.
TEST(ProjectFile, PositionWithoutFuzzIsKeptAsGiven) {
  BatchFolders f("projexact");
  const ProjectRun run = RunWithProject(f, "GUANO|Version:1.0\n", "<Field><Key>Loc Position</Key></Field>",
                                        "GUANO|Version:1.0\nLoc Position:45.123456 -73.987654\n", "");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.everything.find("Loc Position:45.123456 -73.987654"), std::string::npos);
  EXPECT_EQ(run.everything.find("QB|Noctivagrant|GPS Fuzz:"), std::string::npos);
}

// A file note and a project note are both kept, one line each, also when they are the
// same text; the note row's fingerprint is that of the joined text.
TEST(ProjectFile, EqualNotesAreBothKept) {
  BatchFolders f("projnote");
  const ProjectRun run = RunWithProject(f, "GUANO|Version:1.0\nNote:Box 3\n", "<Field><Key>Note</Key></Field>",
                                        "GUANO|Version:1.0\nNote:Box 3\n", "");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.everything.find("Note:Box 3\\nBox 3\n"), std::string::npos);
  const ProgramResult md5 = RunPython(
      "import base64, hashlib\nprint(base64.b64encode(hashlib.md5(b'Box 3\\r\\nBox 3').digest()).decode())\n", {});
  ASSERT_EQ(md5.out.size(), 25u) << md5.err;
  EXPECT_NE(run.everything.find("," + md5.out.substr(0, 24) + ",\"Box 3\r\nBox 3\"\r\n"), std::string::npos);
}

}  // namespace project_file_test
