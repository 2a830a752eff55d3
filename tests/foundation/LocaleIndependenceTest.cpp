// Numbers in metadata, GUANO and JSON text use '.' whatever LC_NUMERIC says.
#include "foundation/GuanoMetadata.h"
#include "foundation/JsonValue.h"
#include "foundation/RecordingInfo.h"
#include "foundation/TextNumber.h"
#include "foundation/VirtualFile.h"

#include "fixtures/RiffFixtures.h"

#include <gtest/gtest.h>

#include "fixtures/CiRequired.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace locale_independence_test {

// Switches LC_NUMERIC to a comma-decimal locale for each test and back to C afterwards, so any
// formatting or parsing that followed the C library locale would show commas.
class CommaLocale : public ::testing::Test {
protected:
  void SetUp() override {
    // Built here: the machine has no comma-decimal locale installed.
    const std::string dir = ::testing::TempDir() + "nv_locales";
    // Compiles de_DE.UTF-8 into a private directory under the test temp dir; LOCPATH, set below,
    // points setlocale there.
    const std::string cmd =
        "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    // Under CI a locale that cannot be built is a failure; elsewhere the test is skipped.
    if (std::system(cmd.c_str()) != 0) {
      if (InCi()) FAIL() << "localedef could not build de_DE.UTF-8 (package locales)";
      GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
      if (InCi()) FAIL() << "de_DE.UTF-8 not usable";
      GTEST_SKIP() << "de_DE.UTF-8 not usable";
    }
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5");  // the locale really is in force
  }
  // Restores the C numeric locale and drops LOCPATH so later tests in the process see the usual
  // point.
  void TearDown() override {
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
  }
};

// Every value here passes through a number-to-text or text-to-number step that would use a comma
// under this locale.
TEST_F(CommaLocale, TextFormatsKeepThePoint) {
  EXPECT_EQ(nv::FormatC("%.3f", 2.25), "2.250");
  EXPECT_DOUBLE_EQ(nv::ReadLeadingDouble("3.5 dB"), 3.5);

  JsonValue v;
  ASSERT_TRUE(v.Parse("[1.5,-0.25e1]"));
  EXPECT_EQ(v.ToString(), "[1.5,-2.5]");

  GuanoMetadata g;
  const std::string text = "GUANO|Version:1.0\nLoc Position:45.12345 -122.6789\n";
  g.Parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0.01);
  // The 0.01 passed to Parse shows up as the GPS Fuzz value, and the coordinates come back rounded
  // to that step and printed with five decimals.
  EXPECT_EQ(g.Get("Loc Position"), "45.12000 -122.68000 ");
  EXPECT_EQ(g.Get("QB|Noctivagrant|GPS Fuzz"), "0.010000");

  std::vector<uint8_t> cb4p = fixtures::DeviceBlock("CB4P", 616);
  fixtures::PutU16LE(cb4p, 544, 3);  // 1.5 dB
  fixtures::PutU16LE(cb4p, 548, 1);  // 220 Hz
  const std::vector<uint8_t> bytes =
      fixtures::QbmdBuilder().Text(19, "1.5,2.5").Text(6, "WGS84,45.12345,N,1.5,E").Sub(16, cb4p).Take();
  VirtualFile file(bytes);
  RecordingInfo info;
  info.ReadQbmd(file, bytes.size(), 0.01);
  EXPECT_DOUBLE_EQ(info.calibration[1], 2.5);
  EXPECT_EQ(info.location, "WGS84,45.12000,N,1.50000,E");
  EXPECT_EQ(info.audioSettings, "[{\"rate\":0,\"mic\":\"Unknown\",\"gain\":1.5,\"hpf\":220}]");
  // The 220 Hz filter is written as 0.220, that is, divided by 1000 and printed with three
  // decimals.
  EXPECT_EQ(info.highPass, "0.220");
  GuanoMetadata merged;
  merged.MergeInfo(info, "x.wav", 0, 48000, 1.25);
  EXPECT_EQ(merged.Get("Length"), "1.250000");
}

// The direct widening of ASCII reads every text as the general UTF-8 reader does:
// plain, multibyte, invalid and longer than the widening buffer.
TEST(TextFromUtf8, ReadsAsTheUtf8Reader) {
  // Lengths 255, 256 and 300 fall around a buffer edge, one with a two-byte sequence straddling
  // it; the invalid and cut sequences must decode exactly as FromUTF8 decodes them.
  const std::string cases[] = {"",
                               "0.25",
                               "a,\"b\"\r\n\\",
                               "\xc3\xbc\xe2\x82\xac\xf0\x9f\xa6\x87",
                               "ok\xff",
                               "cut \xe2\x82",
                               std::string(255, 'x') + "\xc3\xbc",
                               std::string(300, 'y'),
                               std::string(256, 'z')};
  for (const std::string &c : cases) {
    const wxString fast = nv::TextFromUtf8(c.data(), c.size()), general = wxString::FromUTF8(c.data(), c.size());
    EXPECT_EQ(fast.length(), general.length()) << c;
    EXPECT_TRUE(fast == general) << c;
  }
  EXPECT_EQ(nv::TextFromUtf8("abc", 3).length(), 3u);
}

}  // namespace locale_independence_test
