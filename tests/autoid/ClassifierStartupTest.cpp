#include <gtest/gtest.h>

#include "fixtures/QclFixtures.h"
#include "fixtures/RunProgram.h"

// A batch naming a package: a bad model ends the run with the standard line, and the
// settings file keeps the classifier name either way.
TEST(ClassifierStartup, BadModelFailsAndKeepsTheName) {
  const std::string dir = MakeTempFolder("nvcls");
  RunProgram("mkdir", {"-p", dir + "/in", dir + "/out"});
  fixtures::Bytes bad = fixtures::TinyQcl(7);
  bad[4] = 11;
  ASSERT_TRUE(fixtures::WriteBytes(dir + "/classifiers-tiny_v7.zip", fixtures::ZipMembers({{"m.qcl", bad}})));
  const std::string ini = dir + "/t.ini";
  WriteTextFile(ini, "[global]\nmode=0\n[input]\ndirectory=" + dir + "/in\n[output]\ndirectory=" + dir +
                         "/out\n[classifier]\nclassifier=classifiers-tiny_v7\nroc=2\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", ini, "--classifier", dir + "/classifiers-tiny_v7.zip"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Failed to load classifier classifiers-tiny_v7\n"), std::string::npos) << r.out;
  const std::string after = ReadTextFile(ini);
  EXPECT_NE(after.find("classifier=classifiers-tiny_v7"), std::string::npos) << after;
  EXPECT_NE(after.find("roc=2"), std::string::npos);
  RemoveTree(dir);
}
