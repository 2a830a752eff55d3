/*
 * Runs the built program as a child process in batch mode. Each test prepares a temporary folder
 * holding a classifier package, an INI settings file and input and output folders. It then checks
 * the exit status and standard error, the INI file after the run and, for a good package, the gzip
 * batch database. A bad model must end the run with the standard failure line and the loader's
 * reason. Either way the INI file keeps its classifier name and roc.
 */
#include <gtest/gtest.h>

#include "fixtures/QclFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"

// A batch naming a package: a bad model ends the run with the standard line and the
// loader's reason, a good one configures the batch; the settings file keeps the
// classifier name either way.
NV_THREADED_SUITE(ClassifierStartup)

TEST(ClassifierStartup, BadModelFailsAndKeepsTheName) {
  const std::string dir = MakeTempFolder("nvcls");
  RunProgram("mkdir", {"-p", dir + "/in", dir + "/out"});
  fixtures::Bytes bad = fixtures::TinyQcl(7);
  // Byte 4 is the version; 11 makes the loader answer "Unsupported version 11.", which the check
  // on standard error finds after the package path.
  bad[4] = 11;
  ASSERT_TRUE(fixtures::WriteBytes(dir + "/classifiers-tiny_v7.zip", fixtures::ZipMembers({{"m.qcl", bad}})));
  const std::string ini = dir + "/t.ini";
  WriteTextFile(ini, "[global]\nmode=0\n[input]\ndirectory=" + dir + "/in\n[output]\ndirectory=" + dir +
                         "/out\n[classifier]\nclassifier=classifiers-tiny_v7\nroc=2\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", ini, "--classifier", dir + "/classifiers-tiny_v7.zip"});
  // A failed classifier load ends the run with status 255 and nothing on standard output.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Failed to load classifier classifiers-tiny_v7\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Classifier package " + dir + "/classifiers-tiny_v7.zip: Member m.qcl: Unsupported version 11."),
            std::string::npos)
      << r.err;
  // The INI file is reread from disk; it still names the classifier and roc although the load
  // failed.
  const std::string after = ReadTextFile(ini);
  EXPECT_NE(after.find("classifier=classifiers-tiny_v7"), std::string::npos) << after;
  EXPECT_NE(after.find("roc=2"), std::string::npos);
  RemoveTree(dir);
}

TEST(ClassifierStartup, GoodPackageConfiguresTheBatch) {
  const std::string dir = MakeTempFolder("nvcls");
  const std::string in = dir + "/in", out = dir + "/out";
  // HOME is pointed at dir/home for the run below, so its res folder is made here. TZ is set to
  // UTC for the same run.
  RunProgram("mkdir", {"-p", in, dir + "/home/res"});
  ASSERT_TRUE(fixtures::WriteBytes(dir + "/classifiers-tiny_v10.zip",
                                   fixtures::ZipMembers({{"speciesmap.txt", fixtures::AsBytes("AAAA,First,Alt\n")},
                                                         {"m.qcl", fixtures::TinyQcl(10)}})));
  fixtures::ZcFileParts zc;
  zc.year = 2019;
  zc.month = 5;
  zc.day = 30;
  zc.codes = fixtures::EncodeZcIntervals(fixtures::SteadyIntervals(100, 500));
  ASSERT_TRUE(fixtures::WriteBytes(in + "/A.zc", fixtures::BuildZc(zc)));
  const std::string ini = dir + "/t.ini";
  // BBBB=1 enables only class BBBB, and it must come back both in the INI file and in the batch
  // row.
  WriteTextFile(ini, "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                         "\n[input/zc]\nenable=1\n[output]\ndirectory=" + out +
                         "\n[classifier]\nclassifier=classifiers-tiny_v10\nroc=2\nBBBB=1\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", ini, "--classifier", dir + "/classifiers-tiny_v10.zip"},
                                     {{"HOME", dir + "/home"}, {"TZ", "UTC"}});
  EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
  const std::string after = ReadTextFile(ini);
  EXPECT_NE(after.find("classifier=classifiers-tiny_v10"), std::string::npos) << after;
  EXPECT_NE(after.find("roc=2"), std::string::npos) << after;
  EXPECT_NE(after.find("BBBB=1"), std::string::npos) << after;
  // The batch row names the classifier as shown and its settings as LoadSettings made them.
  ASSERT_EQ(r.status, 0) << r.err;
  // The batch database is gzip-compressed and is read through gzip -dc as text.
  const ProgramResult db = RunProgram("gzip", {"-dc", out + "/db-batch.qdb"});
  ASSERT_EQ(db.status, 0) << db.err;
  EXPECT_NE(db.out.find("tiny v10"), std::string::npos) << db.out;
  // The doubled quotes are the settings JSON as stored inside a quoted field: roc=2 shows as
  // sensitivity "conservative" and BBBB=1 as the species list.
  EXPECT_NE(db.out.find("sensitivity\"\":\"\"conservative\"\",\"\"species\"\":[\"\"BBBB\"\"]"), std::string::npos)
      << db.out;
  RemoveTree(dir);
}
