// The settings example of README.md, taken from the README itself so that the two cannot
// drift apart, run through the program on the example recordings; and the warning line
// the README shows for an inline comment, compared with what the program prints.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace readme_example_test {

NV_THREADED_SUITE(ReadmeExample)

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first indented block after the heading, without its indentation.
std::vector<std::string> BlockAfter(const std::vector<std::string> &readme, const std::string &heading) {
  std::vector<std::string> block;
  size_t i = 0;
  while (i < readme.size() && readme[i] != heading) ++i;
  while (i < readme.size() && readme[i].rfind("    ", 0) != 0) ++i;
  for (; i < readme.size() && readme[i].rfind("    ", 0) == 0; ++i) block.push_back(readme[i].substr(4));
  return block;
}

// The example with its folders pointed at the test's own.
std::string WithFolders(const std::vector<std::string> &block, const std::string &in, const std::string &out) {
  std::string text, section;
  for (const std::string &line : block) {
    if (!line.empty() && line[0] == '[') section = line;
    if (line.rfind("directory=", 0) == 0 && section == "[input]") {
      text += "directory=" + in + "\n";
    } else if (line.rfind("directory=", 0) == 0 && section == "[output]") {
      text += "directory=" + out + "\n";
    } else {
      text += line + "\n";
    }
  }
  return text;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class ReadmeExample : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempFolder("readme");
    readme_ = Lines(ReadTextFile(std::string(NV_SOURCE_DIR) + "/README.md"));
    example_ = BlockAfter(readme_, "### Settings file");
    ASSERT_FALSE(example_.empty()) << "no settings example under \"### Settings file\"";
  }
  // The whole example set, or its first recording where only the messages matter.
  void WriteRecordings(bool whole) {
    std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
    if (!whole) set.resize(1);
    std::string error;
    ASSERT_TRUE(fixtures::WriteExampleFolder(root_ + "/recordings", set, nullptr, &error)) << error;
  }
  void TearDown() override { RemoveTree(root_); }

  ProgramResult Run(const std::string &settings) {
    WriteTextFile(root_ + "/settings.ini", settings);
    return RunProgram(NV_BINARY, {"--batch", root_ + "/settings.ini"}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}});
  }

  std::string root_;
  std::vector<std::string> readme_, example_;
};

TEST_F(ReadmeExample, SettingsExampleRunsCleanOnTheExampleRecordings) {
  WriteRecordings(true);
  const std::string out = root_ + "/out";
  const ProgramResult r = Run(WithFolders(example_, root_ + "/recordings", out));
  ASSERT_EQ(r.status, 0) << r.err;
  // Not a word on standard error: every value of the example is used as written.
  EXPECT_EQ(r.err, "");
  const std::string log = ReadTextFile(out + "/log.txt");
  EXPECT_NE(log.find("OK         : " + out + "/SITE1/SITE1_20190530_213015_000.wav"), std::string::npos) << log;
  // The example's noise keys: the A-weighted levels are written.
  EXPECT_TRUE(Exists(out + "/noise.csv"));
  EXPECT_TRUE(Exists(out + "/noisebyfile.csv"));
}

TEST_F(ReadmeExample, InlineCommentGivesTheWarningTheReadmeShows) {
  std::string shown;
  for (const std::string &line : readme_) {
    if (line.rfind("    Warning: setting /analysis/freqmin0 ", 0) == 0) shown = line.substr(4);
  }
  ASSERT_FALSE(shown.empty()) << "the README shows no warning line for freqmin0";
  WriteRecordings(false);
  std::vector<std::string> commented = example_;
  bool found = false;
  for (std::string &line : commented) {
    if (line.rfind("freqmin0=", 0) == 0) {
      line += " ; kHz";
      found = true;
    }
  }
  ASSERT_TRUE(found);
  const ProgramResult r = Run(WithFolders(commented, root_ + "/recordings", root_ + "/out"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, shown + "\n");
}

}  // namespace readme_example_test
