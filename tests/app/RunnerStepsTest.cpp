// The batch runner's small pure steps: the login nonce's age, the cluster window's
// limits and the backups of earlier outputs.

#include <gtest/gtest.h>

#include <string>

#include <wx/filefn.h>

#include "app/BatchRunner.h"
#include "fixtures/RunProgram.h"

namespace runner_steps_test {

TEST(RunnerSteps, NonceTimeWithinAnHourOfNow) {
  const long now = 1700000000;
  struct Case {
    std::string nonce;
    bool fresh;
  };
  const Case cases[] = {
      {std::to_string(now) + ":salt:proof", true},
      {std::to_string(now + 3600) + ":s:p", true},
      {std::to_string(now - 3600) + ":s:p", true},
      {std::to_string(now + 3601) + ":s:p", false},
      {std::to_string(now - 3601) + ":s:p", false},
      {"abc:s:p", false},
      {"", false},
      {std::to_string(now), true},
  };
  for (const Case &k : cases) EXPECT_EQ(NonceIsFresh(wxString::FromUTF8(k.nonce), now), k.fresh) << k.nonce;
}

TEST(RunnerSteps, ClusterWindowLimitsInSinglePrecision) {
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(0), static_cast<double>(24.576f));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(1), 49.152000427246094);
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(2), static_cast<double>(98.304f));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(3), static_cast<double>(196.608f));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(7), ClusterWindowLimit(1));
  EXPECT_DOUBLE_EQ(ClusterWindowLimit(-1), ClusterWindowLimit(1));
}

TEST(RunnerSteps, EarlierOutputsMoveToTheFirstFreeBackup) {
  const std::string dir = MakeTempFolder("bak");
  const wxString log = wxString::FromUTF8(dir + "/log.txt");
  EXPECT_TRUE(MoveOutputFileOutOfTheWay(log));  // nothing there
  WriteTextFile(dir + "/log.txt", "new");
  WriteTextFile(dir + "/log.txt.bak1", "old");
  EXPECT_TRUE(MoveOutputFileOutOfTheWay(log));
  EXPECT_FALSE(wxFileExists(log));
  EXPECT_EQ(ReadTextFile(dir + "/log.txt.bak1"), "old");
  EXPECT_EQ(ReadTextFile(dir + "/log.txt.bak2"), "new");
  RemoveTree(dir);
}

}  // namespace runner_steps_test
