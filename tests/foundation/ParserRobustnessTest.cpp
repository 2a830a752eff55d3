// Random texts through the parsers that read what comes from the field: no
// crash or hang (ASan/UBSan in CI), and the properties that must hold for
// any input.
#include "foundation/CsvRecordReader.h"
#include "foundation/CsvTable.h"
#include "foundation/Timestamp.h"
#include "foundation/VirtualFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "fixtures/ThreadedSuites.h"

namespace parser_robustness_test {

// Names the same suite and test as the TEST defined below, so both refer to the one
// CsvOfRandomBytes case.
NV_THREADED_TEST(Robustness, CsvOfRandomBytes)

std::string RandomText(std::mt19937 &rng, const std::vector<std::string> &pieces, size_t maxPieces) {
  std::string s;
  const size_t n = rng() % (maxPieces + 1);
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

TEST(Robustness, CsvOfRandomBytes) {
  // Separators, both quote forms, the three line endings, number-like text, raw high bytes and a
  // NUL are mixed so that quoting, line splitting and UTF-8 decoding all meet malformed input.
  const std::vector<std::string> pieces = {",",
                                           "\"",
                                           "\"\"",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           "#",
                                           "*",
                                           "a",
                                           "1",
                                           "2.5",
                                           " ",
                                           "\xC3",
                                           "\xA9",
                                           "\xE6\x97\xA5",
                                           "\xF0\x9F",
                                           "\x80",
                                           "\xFF",
                                           "\xEF\xBB\xBF",
                                           std::string(1, '\0'),
                                           "x*",
                                           "-",
                                           "e5"};
  // A fixed seed makes every run see the same 1500 texts, so any failure repeats.
  std::mt19937 rng(99);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = RandomText(rng, pieces, 60);
    // The file is declared before the table so it outlives it, since CsvTable is handed a
    // reference to it.
    std::unique_ptr<VirtualFile> f(new VirtualFile(std::vector<uint8_t>(text.begin(), text.end())));
    CsvTable t(*f);
    // A table that refuses the text only has to avoid crashing; the properties below are checked
    // only on accepted tables.
    if (!t.IsOk()) continue;
    for (size_t i = 0; i < t.RowCount(); ++i) {
      // Every row must carry at least as many fields as the table has columns.
      ASSERT_GE(t.Row(i)->FieldCount(), t.ColumnCount());
      // An empty Cell over a field whose raw Length is positive is how a field that failed
      // decoding would show; no such cell may appear.
      for (size_t j = 0; j < t.Row(i)->FieldCount(); ++j)
        ASSERT_FALSE(t.Cell(i, j).empty() && t.Row(i)->Length(j) > 0) << "a cell that is not UTF-8";
    }
    // The guard keeps rng() % ColumnCount() from dividing by zero when no column was found.
    if (t.ColumnCount()) {
      // Random column and direction; CompareRows must then agree with the order just made,
      // whichever direction was picked.
      t.SortBy(rng() % t.ColumnCount(), rng() % 2);
      for (size_t i = 1; i < t.RowCount(); ++i) ASSERT_LE(t.CompareRows(i - 1, i), 0);
    }
  }
}

// Whatever a date-time text was, what it parsed to prints as ISO text that
// parses back to the same value.
TEST(Robustness, TimestampTexts) {
  // A zone with daylight saving makes any local-time conversion in the parsers matter; TZ is
  // removed again at the end.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // Mostly date-time shaped, with wrong and odd parts mixed in.
  const std::vector<std::vector<std::string>> parts = {
      {"2019", "1970", "2099", "2100", "1969", "30", "5", "May", "MAY", "Feb", "x", "", "now"},
      {"-", "/", " ", "", "--"},
      {"05", "5", "12", "13", "0", "May", "jan", "31"},
      {"-", "/", " ", ""},
      {"30", "31", "1", "32", "2019", "1970", "00", "99999999999999999999"},
      {"T", " ", "t", "", "\t", "x", "  "},
      {"12", "0", "23", "24", "7", "12.5", ""},
      {":", "", " ", "h"},
      {"34", "0", "59", "60", "05", ""},
      {":", "", ":"},
      {"56", "0", "59", "60", "56.5", "56.123456", "1.2.3", "", "59.999999"},
      {"", "Z", "z", "+", "-", "+02", "+0530", "-08:00", "+05:30", " ", "+2400", "-0099", "+1:5", " 12"},
  };
  // Fixed seed, so the 20000 texts are the same on every run.
  std::mt19937 rng(7);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // One choice from each of the twelve slots in turn: year, separator, month, separator, day,
    // date-time separator, hour, colon, minute, colon, second, zone suffix.
    for (const auto &choices : parts) text += choices[rng() % choices.size()];
    // One text in eight gets one more character; the position runs 0..size so it can also land
    // after the last character.
    if (rng() % 8 == 0) text.insert(rng() % (text.size() + 1), 1, char(" -:+Z.T9a"[rng() % 9]));
    Timestamp t;
    // Starting from epoch 0 gives defined values in any field that a date-only or time-only parse
    // leaves alone, so the range checks below hold for them too.
    t.SetEpoch(0);
    // round % 3 rotates the three parsers; only full date-time parses (which == 0) go on to the
    // round trip.
    const int which = round % 3;
    const bool ok = which == 0 ? t.ParseDateTime(text) : which == 1 ? t.ParseDate(text) : t.ParseTime(text);
    if (!ok) continue;
    ++parsed;
    // A year outside 1970..2099, such as the 1969 or 2100 choices, must have been refused rather
    // than stored.
    ASSERT_TRUE(t.year >= 1970 && t.year <= 2099) << text;
    ASSERT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31) << text;
    ASSERT_TRUE(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59) << text;
    ASSERT_TRUE(t.second >= 0 && t.second <= 59 && t.milliseconds >= 0 && t.milliseconds < 1000) << text;
    if (which != 0) continue;
    // The ISO text must parse back and print identically, so the comparison is on the printed
    // strings.
    const wxString iso = t.IsoString();
    Timestamp back;
    back.SetEpoch(0);
    ASSERT_TRUE(back.ParseDateTime(iso)) << text << " -> " << iso;
    ASSERT_EQ(back.IsoString(), iso) << text;
  }
  // At least 500 successes show the generator is not producing only texts every parser rejects.
  EXPECT_GT(parsed, 500);
  unsetenv("TZ");
  tzset();
}

}  // namespace parser_robustness_test
