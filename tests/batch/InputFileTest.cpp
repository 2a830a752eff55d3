// Input files: what their names say (relative folder, name timestamp, prefix, suffix)
// and the base names of the outputs cut from them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "batch/BatchSettings.h"
#include "batch/InputFile.h"

namespace input_file_test {

struct NameCase {
  const char *path;
  int channels;
  long offsetMs;
  int channel, tag, subdirs;
  const char *expected;
  int year, month, day, hour, minute, second, millisecond;  // out values
};

void PrintTo(const NameCase &k, std::ostream *os) {
  *os << k.path << " at " << k.offsetMs << " ms, channel " << k.channel << ", tag " << k.tag;
}

class InputFileNames : public ::testing::TestWithParam<NameCase> {
protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Object-store keys may be far longer than a local file name: the offset stays whole.
const std::string kLongStem(250, 'r');
const std::string kLongPath = "/data/in/" + kLongStem + ".wav";
const std::string kLongName = kLongStem + "_1_00065_004";

TEST_P(InputFileNames, OutputNameFromNameTimeOffsetChannelAndTag) {
  const NameCase &k = GetParam();
  BatchSettings s;
  s.inputDirectory = "/data/in";
  s.outputSubdirs = k.subdirs;
  InputFile input(k.path, &s, 0);
  input.channels = k.channels;
  int out[7] = {-1, -1, -1, -1, -1, -1, -1};
  const wxString name =
      input.OutputName(k.offsetMs, k.channel, k.tag, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6]);
  EXPECT_EQ(std::string(name.utf8_str()), k.expected);
  const int expected[7] = {k.year, k.month, k.day, k.hour, k.minute, k.second, k.millisecond};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputFileNames,
    ::testing::Values(
        NameCase{"/data/in/SITE1_20190530_213015.wav", 1, 2345, 0, 0, 0, "SITE1_20190530_213017_345", 2019, 5, 30, 21,
                 30, 17, 345},
        NameCase{"/data/in/SITE1_20190530_213015.wav", 1, 2345, 0, 2, 0, "SITE1_B_20190530_213017_345", 2019, 5, 30, 21,
                 30, 17, 345},
        NameCase{"/data/in/SITE1_20190530_213015.wav", 1, 2345, 0, 0, 1, "20190530/SITE1_20190530_213017_345", 2019, 5,
                 30, 21, 30, 17, 345},
        // A segment at 01:10 on 31 May belongs to the night of the 30th.
        NameCase{"/data/in/SITE1_20190531_010000.wav", 1, 600000, 0, 0, 2, "20190530/SITE1_20190531_011000_000", 2019,
                 5, 31, 1, 10, 0, 0},
        NameCase{"/data/in/SITE1_20190531_010000.wav", 1, 600000, 0, 0, 1, "20190531/SITE1_20190531_011000_000", 2019,
                 5, 31, 1, 10, 0, 0},
        // "$" between date and time, milliseconds and a suffix; outputs use "_".
        NameCase{"/data/in/X_20190530$213015_250abc.wav", 1, 0, 0, 0, 0, "X_20190530_213015_250abc", 2019, 5, 30, 21,
                 30, 15, 250},
        NameCase{"/data/in/rec0001.wav", 1, 65004, 0, 0, 0, "rec0001_00065_004", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/rec0001.wav", 2, 65004, 1, 0, 0, "rec0001_1_00065_004", 0, 0, 0, 0, 0, 0, 0},
        // No date folder without a start time.
        NameCase{"/data/in/rec0001.wav", 2, 65004, 1, 0, 1, "rec0001_1_00065_004", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/rec0001.wav", 2, 0, -1, 0, 0, "rec0001_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/rec0001.wav", 2, 0, 0, 60, 0, "rec0001_|_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/rec0001.wav", 1, 1500, 0, 15, 0, "rec0001_O_00001_500", 0, 0, 0, 0, 0, 0, 0},
        // Out-of-range fields are no timestamp at all.
        NameCase{"/data/in/S_19990530_213015.wav", 1, 0, 0, 0, 0, "S_19990530_213015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20191330_213015.wav", 1, 0, 0, 0, 0, "S_20191330_213015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        // Days the month does not have leave the recording undated.
        NameCase{"/data/in/S_20190231_213015.wav", 1, 0, 0, 0, 0, "S_20190231_213015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20230229_213015.wav", 1, 0, 0, 0, 0, "S_20230229_213015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20190431_000000.wav", 1, 0, 0, 0, 0, "S_20190431_000000_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20240229_213015.wav", 1, 0, 0, 0, 0, "S_20240229_213015_000", 2024, 2, 29, 21, 30, 15, 0},
        NameCase{"/data/in/S_20190530_243015.wav", 1, 0, 0, 0, 0, "S_20190530_243015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20190530_216015.wav", 1, 0, 0, 0, 0, "S_20190530_216015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20190530_213061.wav", 1, 0, 0, 0, 0, "S_20190530_213061_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{"/data/in/S_20190530-213015.wav", 1, 0, 0, 0, 0, "S_20190530-213015_00000_000", 0, 0, 0, 0, 0, 0, 0},
        NameCase{kLongPath.c_str(), 2, 65004, 1, 0, 0, kLongName.c_str(), 0, 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return "Case" + std::to_string(info.index); });

TEST(InputFileFolders, RelativeFolderStaysBelowTheInputFolder) {
  struct Case {
    const char *path, *folder, *first;
    int depth;
  };
  const Case cases[] = {
      {"/data/in/a.wav", "", "", 0},
      {"/data/in/site/night1/a.wav", "site/night1", "site", 2},
      // Listed from outside the input folder: its outputs must not climb out of the output folder.
      {"/data/other/a.wav", "other", "other", 1},
      {"/elsewhere/deep/a.wav", "elsewhere/deep", "elsewhere", 2},
  };
  BatchSettings s;
  s.inputDirectory = "/data/in";
  for (const Case &k : cases) {
    InputFile input(k.path, &s, 3);
    EXPECT_EQ(std::string(input.relativeFolder.utf8_str()), k.folder) << k.path;
    EXPECT_EQ(std::string(input.firstFolder.utf8_str()), k.first) << k.path;
    EXPECT_EQ(input.depth, k.depth) << k.path;
    EXPECT_EQ(input.relativeFolder.Find(".."), wxNOT_FOUND) << k.path;
  }
}

TEST(InputFileNames, PrefixSuffixAndStartOfATimestampedName) {
  setenv("TZ", "UTC", 1);
  tzset();
  BatchSettings s;
  s.inputDirectory = "/data/in";
  InputFile input("/data/in/X_20190530$213015_250abc.wav", &s, 0);
  EXPECT_TRUE(input.nameTimestamp);
  EXPECT_TRUE(input.HasStartTime());
  EXPECT_EQ(input.prefix, "X_");
  EXPECT_EQ(input.suffix, "abc");
  EXPECT_EQ(input.startTime.IsoString(), "2019-05-30T21:30:15.250");
  InputFile plain("/data/in/rec0001.wav", &s, 0);
  EXPECT_FALSE(plain.HasStartTime());
  EXPECT_EQ(plain.size, 0u);  // a file that cannot be read counts 0 towards the progress
  // Zero-crossing input is no more dated than audio without a date.
  plain.zeroCrossing = true;
  EXPECT_FALSE(plain.HasStartTime());
  plain.startTime.Set(30, 5, 2019, 21, 30, 15, 0);
  EXPECT_TRUE(plain.HasStartTime());
}

}  // namespace input_file_test
