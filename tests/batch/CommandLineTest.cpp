/*
 * Checks how ParseCommandLine turns a word list into CommandLineOptions. A value option takes the
 * next word whatever it looks like, an unrecognised "--" word ends the scan and is reported, and
 * other words are skipped. Numeric values use their leading number, and IdentityRuleMet is checked
 * against mixes of identity options.
 */
#include "batch/CommandLine.h"

#include <gtest/gtest.h>

namespace command_line_test {

// Copies the literals into a wxArrayString so each case can write its arguments inline.
CommandLineOptions Parse(std::initializer_list<const char *> list) {
  wxArrayString args;
  for (const char *a : list) args.Add(a);
  return ParseCommandLine(args);
}

TEST(CommandLine, ValueOptionConsumesNextArgumentEvenWhenItLooksLikeAnOption) {
  CommandLineOptions o = Parse({"--batch", "--", "x"});
  EXPECT_FALSE(o.unknownOption);
  EXPECT_EQ(o.batch, "--");
  o = Parse({"--form", "--guano", "--guano", "g.txt"});
  EXPECT_EQ(o.form, "--guano");
  EXPECT_EQ(o.guano, "g.txt");
}

TEST(CommandLine, ValueOptionStandingLastIsUnknown) {
  // With no word after it, a value option is reported as unknown under its own text.
  for (const char *opt : {"--batch", "--dbout", "--userid", "--awsmaxconn", "--clusterenable"}) {
    CommandLineOptions o = Parse({"x", opt});
    EXPECT_TRUE(o.unknownOption) << opt;
    EXPECT_EQ(o.unknownText, opt);
  }
}

TEST(CommandLine, UnknownDashDashStopsTheScanAndPlainWordsAreIgnored) {
  // "--Batch" differs from "--batch" only in case and is unknown; the scan stops there, so "--form
  // f" is never read.
  CommandLineOptions o = Parse({"stray", "--batch", "s.ini", "--Batch", "t.ini", "--form", "f"});
  EXPECT_TRUE(o.unknownOption);
  EXPECT_EQ(o.unknownText, "--Batch");
  EXPECT_TRUE(o.form.empty());
  // A single-dash word is skipped like a plain word, and the scan goes on.
  o = Parse({"stray", "-x", "--clusterfilter", "--batch", "s.ini", "more"});
  EXPECT_FALSE(o.unknownOption);
  EXPECT_TRUE(o.clusterFilter);
  EXPECT_EQ(o.batch, "s.ini");
}

TEST(CommandLine, IntegerValuesUseTheirLeadingNumber) {
  struct Case {
    const char *value;
    long expected;
  } cases[] = {{"5", 5}, {"12abc", 12}, {"-3", -3}, {"abc", 0}, {"", 0}, {" 7", 7}};
  for (const Case &c : cases) {
    CommandLineOptions o = Parse({"--userid", c.value});
    EXPECT_EQ(o.userId, c.expected) << c.value;
  }
  // A value without a number leaves an earlier occurrence's value.
  CommandLineOptions o = Parse({"--awsjobid", "41", "--awsjobid", "zz"});
  EXPECT_EQ(o.awsJobId, 41);
  EXPECT_EQ(Parse({}).awsJobId, -1);
  EXPECT_EQ(Parse({}).dbProgress, -1);
}

TEST(CommandLine, MaxConnIsClampedAndFallsBackToTwo) {
  struct Case {
    const char *value;
    long expected;
  } cases[] = {{"100", 64}, {"64", 64}, {"8", 8}, {"abc", 2}, {"0", 1}, {"-5", 1}, {"3x", 3}};
  for (const Case &c : cases) {
    EXPECT_EQ(Parse({"--awsmaxconn", c.value}).awsMaxConn, c.expected) << c.value;
  }
  EXPECT_FALSE(Parse({}).awsMaxConnGiven);
}

TEST(CommandLine, RepeatedOptionsOverwriteExceptClusterEnable) {
  // dbEmail keeps only the last value, while clusterEnable collects every value in order.
  CommandLineOptions o = Parse({"--dbemail", "a", "--dbemail", "b", "--clusterenable", "a", "--clusterenable", "b"});
  EXPECT_EQ(o.dbEmail, "b");
  ASSERT_EQ(o.clusterEnable.size(), 2u);
  EXPECT_EQ(o.clusterEnable[0], "a");
  EXPECT_EQ(o.clusterEnable[1], "b");
  EXPECT_TRUE(o.clusterEnableGiven);
  EXPECT_FALSE(Parse({}).clusterEnableGiven);
  EXPECT_EQ(Parse({}).dbReadAccess, "*");
  EXPECT_EQ(Parse({}).dbWriteAccess, "*");
}

TEST(CommandLine, IdentityRule) {
  struct Case {
    std::initializer_list<const char *> args;
    bool met;
  } cases[] = {
      {{"--userid", "5"}, true},
      {{"--userid", "5", "--tenant", "3"}, true},
      {{"--userid", "5", "--dbemail", "e"}, false},
      {{"--dbuuid", "u", "--dbemail", "e"}, true},
      {{"--dbuuid", "u", "--dbemail", "e", "--tenant", "1"}, false},
      {{"--dbuuid", "u"}, false},
      {{}, false},
  };
  // The rule holds for userid alone or with tenant, and for dbuuid with dbemail and no tenant.
  for (const Case &c : cases) EXPECT_EQ(IdentityRuleMet(Parse(c.args)), c.met);
}

}  // namespace command_line_test
