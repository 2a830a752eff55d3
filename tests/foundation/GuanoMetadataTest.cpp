#include "foundation/GuanoMetadata.h"
#include "foundation/VirtualFile.h"

#include <gtest/gtest.h>

#include "fixtures/TestTiming.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace guano_metadata_test {

std::string Utf8(const wxString &s) {
  const wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}
wxString U(const char *utf8) { return wxString::FromUTF8(utf8); }

std::string Composed(const GuanoMetadata &g) {
  if (g.ComposedText() == nullptr) return std::string();
  return std::string(reinterpret_cast<const char *>(g.ComposedText()), g.ComposedLength());
}

void ParseText(GuanoMetadata &g, const std::string &text, double fuzz = 0) {
  g.Parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), fuzz);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs PairsOf(const GuanoMetadata &g) {
  Pairs p;
  for (size_t i = 0; i < g.Count(); ++i) p.emplace_back(Utf8(g.KeyAt(i)), Utf8(g.ValueAt(i)));
  return p;
}

TEST(GuanoMetadata, ComposingAnEmptyRecordGivesTheTwoVersionLines) {
  GuanoMetadata g;
  EXPECT_EQ(g.ComposedText(), nullptr);
  EXPECT_EQ(g.ComposedLength(), 0u);
  g.Compose(true);
  EXPECT_EQ(Composed(g), "GUANO|Version:1.0\nQB|Noctivagrant|Version:5.1.9g\n");
  EXPECT_EQ(g.ComposedLength(), 49u);
  EXPECT_EQ(g.ComposedText()[g.ComposedLength()], 0);
  // The record keeps the program version it was stamped with.
  EXPECT_EQ(g.Get("QB|Noctivagrant|Version"), "5.1.9g");
}

TEST(GuanoMetadata, SetAddsTheVersionFirstAndKeepsPositions) {
  GuanoMetadata g;
  g.Set("Make", "X");
  EXPECT_EQ(PairsOf(g), (Pairs{{"GUANO|Version", "1.0"}, {"Make", "X"}}));
  g.Set("Model", "CB4");
  g.Set("Make", "Y");
  EXPECT_EQ(PairsOf(g), (Pairs{{"GUANO|Version", "1.0"}, {"Make", "Y"}, {"Model", "CB4"}}));
  EXPECT_EQ(g.Get("make"), "");
  EXPECT_EQ(g.Get("Make "), "");
  EXPECT_EQ(g.Get("absent"), "");
  // Setting the version on an empty record does not duplicate it.
  GuanoMetadata v;
  v.Set("GUANO|Version", "1.1");
  EXPECT_EQ(PairsOf(v), (Pairs{{"GUANO|Version", "1.1"}}));
}

TEST(GuanoMetadata, ComposeOrdersAndFilters) {
  GuanoMetadata g;
  g.Set("Timestamp", "2019-05-30T12:00:00");
  g.Set("Length", "1.5");
  g.Set("QB|Noctivagrant|GPS Fuzz", "0.010000");
  g.Set("Make", "Quellbrook");
  g.Set("QB|*OFFSET", "123");
  g.Set("TE", "1");
  g.Set("Empty", "");
  g.Set("a lower", "z");
  g.Set("Zed", "z");
  g.Set("QB|Cricketbox|Prefix", "P");
  g.Compose(true);
  EXPECT_EQ(Composed(g),
            "GUANO|Version:1.0\n"
            "Length:1.5\n"
            "Make:Quellbrook\n"
            "Timestamp:2019-05-30T12:00:00\n"
            "Zed:z\n"
            "a lower:z\n"
            "QB|Cricketbox|Prefix:P\n"
            "QB|Noctivagrant|GPS Fuzz:0.010000\n"
            "QB|Noctivagrant|Version:5.1.9g\n");
  // Internal keys are written only when asked for.
  g.Compose(false);
  EXPECT_NE(Composed(g).find("QB|*OFFSET:123\n"), std::string::npos);
}

TEST(GuanoMetadata, ComposeLeavesOutNoExpansionAndYearZero) {
  struct Case {
    const char *key;
    const char *value;
    bool written;
  } cases[] = {{"TE", "1", false},
               {"TE", "10", true},
               {"TE", "1.0", true},
               {"Timestamp", "0000-00-00 00:00:00", false},
               {"Timestamp", "00001", false},
               {"Timestamp", "2000-01-01", true}};
  for (const Case &c : cases) {
    GuanoMetadata g;
    g.Set(c.key, c.value);
    g.Compose(true);
    const std::string line = std::string(c.key) + ":" + c.value + "\n";
    EXPECT_EQ(Composed(g).find(line) != std::string::npos, c.written) << c.key << "=" << c.value;
  }
}

struct ParseCase {
  const char *name;
  std::string text;
  Pairs expected;
};

class GuanoParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GuanoParse, Stores) {
  GuanoMetadata g;
  ParseText(g, GetParam().text);
  EXPECT_EQ(PairsOf(g), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GuanoParse,
    ::testing::Values(
        ParseCase{"Trimmed", "GUANO|Version: 1.0\nMake: X\n", {{"GUANO|Version", "1.0"}, {"Make", "X"}}},
        ParseCase{"CrLf", "GUANO|Version: 1.0\r\nMake:\t X \r\n", {{"GUANO|Version", "1.0"}, {"Make", "X"}}},
        ParseCase{"NoFinalLineFeed", "GUANO|Version:1.0\nMake:X", {{"GUANO|Version", "1.0"}, {"Make", "X"}}},
        // A carriage return alone ends a line as a line feed does, so no line's value
        // holds the keys of the next.
        ParseCase{"LoneCarriageReturns",
                  "GUANO|Version:1.0\rSpecies Manual ID:Mylu\rMake:X",
                  {{"GUANO|Version", "1.0"}, {"Species Manual ID", "Mylu"}, {"Make", "X"}}},
        ParseCase{"MixedLineEnds",
                  "GUANO|Version:1.0\r\n\r\rMake:X\n\nModel:Y\r",
                  {{"GUANO|Version", "1.0"}, {"Make", "X"}, {"Model", "Y"}}},
        ParseCase{"ByteOrderMarkPassedOver",
                  "\xEF\xBB\xBFGUANO|Version:1.0\nMake:X\n",
                  {{"GUANO|Version", "1.0"}, {"Make", "X"}}},
        ParseCase{"ByteOrderMarkOnlyAtTheStart", "\n\xEF\xBB\xBFGUANO|Version:1.0\nMake:X\n", {}},
        ParseCase{"VersionNotFirst", "Make: X\nGUANO|Version: 1.0\n", {}},
        ParseCase{"VersionTwo", "GUANO|Version: 2.0\nMake: X\n", {}},
        ParseCase{"VersionCase", "guano|version: 1.0\nMake: X\n", {}},
        ParseCase{"TitleAndBlankLinesFirst",
                  "My recording\n\n  \nGUANO|Version:1.0\nMake:X\n",
                  {{"GUANO|Version", "1.0"}, {"Make", "X"}}},
        ParseCase{"ColonsStayInValue",
                  "GUANO|Version:1.0\nNote: at 12:30: near pond\n",
                  {{"GUANO|Version", "1.0"}, {"Note", "at 12:30: near pond"}}},
        ParseCase{"NoteUnescaped",
                  "GUANO|Version:1.0\nNote:one\\ntwo\nOther:a\\nb\n",
                  {{"GUANO|Version", "1.0"}, {"Note", "one\ntwo"}, {"Other", "a\\nb"}}},
        ParseCase{"RepeatedKeyUpdates",
                  "GUANO|Version:1.0\nMake:A\nModel:M\nMake:B\n",
                  {{"GUANO|Version", "1.0"}, {"Make", "B"}, {"Model", "M"}}},
        ParseCase{"InvalidUtf8LineIsEmptied",
                  "GUANO|Version:1.0\nPlace:Z\xfcrich\nMake:X\n",
                  {{"GUANO|Version", "1.0"}, {"", ""}, {"Make", "X"}}},
        ParseCase{"CodePointAboveUnicode",
                  "GUANO|Version:1.0\nLollb\xf4\xb1\x90\x8b"
                  "e:x\nMake:X\n",
                  {{"GUANO|Version", "1.0"}, {"", ""}, {"Make", "X"}}},
        ParseCase{"InvalidUtf8First", "GUANO|Version:1.0\xff\nMake:X\n", {}},
        ParseCase{"Utf8Kept",
                  "GUANO|Version:1.0\nSite:\xc3\x89tang \xe4\xb8\xad\n",
                  {{"GUANO|Version", "1.0"}, {"Site", "\xc3\x89tang \xe4\xb8\xad"}}},
        // Lines are cut and trimmed as bytes: characters beside the blanks
        // and the colon, and a character the colon splits, decode as they
        // would within the whole line.
        ParseCase{"Utf8BesideBlanks",
                  "GUANO|Version:1.0\n \xc3\x89t\xc3\xa9\t: \xe4\xb8\xad \r\n",
                  {{"GUANO|Version", "1.0"}, {"\xc3\x89t\xc3\xa9", "\xe4\xb8\xad"}}},
        ParseCase{"CharacterSplitByColon",
                  "GUANO|Version:1.0\nK\xc3:\x89v\nMake:X\n",
                  {{"GUANO|Version", "1.0"}, {"", ""}, {"Make", "X"}}},
        ParseCase{"NoteEscapesBesideUtf8AndBlanks",
                  "GUANO|Version:1.0\nNote: \xc3\xa9\\n\xc3\xa9\\n \n",
                  {{"GUANO|Version", "1.0"}, {"Note", "\xc3\xa9\n\xc3\xa9\n"}}},
        ParseCase{"EmptyValue", "GUANO|Version:1.0\nMake:\n", {{"GUANO|Version", "1.0"}, {"Make", ""}}},
        ParseCase{"EmptyText", "", {}}, ParseCase{"OnlyColon", ":", {}},
        ParseCase{"NulInsideValue",
                  std::string("GUANO|Version:1.0\nK:a\0b\n", 23),
                  {{"GUANO|Version", "1.0"}, {"K", std::string("a\0b", 3)}}},
        // NUL bytes that pad a chunk end the text: the last line's value ends before them.
        ParseCase{"NulPaddingAfterTheLastLine",
                  std::string("GUANO|Version:1.0\nSpecies Manual ID: Mylu\0\0\0\0", 45),
                  {{"GUANO|Version", "1.0"}, {"Species Manual ID", "Mylu"}}},
        // So do those that pad a line before its line feed.
        ParseCase{"NulPaddingBeforeALineFeed",
                  std::string("GUANO|Version:1.0\0\r\nSpecies Manual ID: Mylu\0\0\nMake:X\0 \n", 55),
                  {{"GUANO|Version", "1.0"}, {"Species Manual ID", "Mylu"}, {"Make", "X"}}}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return info.param.name; });

TEST(GuanoMetadata, ParseOfABadTextKeepsWhatTheRecordHeld) {
  GuanoMetadata g;
  g.Set("Make", "X");
  ParseText(g, "GUANO|Version: 2.0\nMake: Y\n");
  EXPECT_EQ(g.Get("Make"), "X");
  ParseText(g, "GUANO|Version: 1.0\nMake: Y\nNew: 1\n");
  EXPECT_EQ(PairsOf(g), (Pairs{{"GUANO|Version", "1.0"}, {"Make", "Y"}, {"New", "1"}}));
}

TEST(GuanoMetadata, RoundToMultiple) {
  EXPECT_EQ(RoundToMultiple(-0.005, 0.01), 0.0);
  EXPECT_EQ(RoundToMultiple(-0.005, 0), -0.005);
  EXPECT_NEAR(RoundToMultiple(45.12345, 0.01), 45.12, 1e-12);
  EXPECT_NEAR(RoundToMultiple(-122.6789, 0.01), -122.68, 1e-12);
  EXPECT_NEAR(RoundToMultiple(7.3, 0.5), 7.5, 1e-12);
}

struct FuzzCase {
  const char *position;
  const char *existingFuzz;  // nullptr: key absent
  double step;
  const char *expectedPosition;
  const char *expectedFuzz;  // nullptr: key absent
};

class GuanoFuzz : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(GuanoFuzz, RoundsLocPosition) {
  const FuzzCase &c = GetParam();
  std::string text = "GUANO|Version:1.0\n";
  if (c.existingFuzz) text += std::string("QB|Noctivagrant|GPS Fuzz:") + c.existingFuzz + "\n";
  text += std::string("Loc Position:") + c.position + "\n";
  GuanoMetadata g;
  ParseText(g, text, c.step);
  EXPECT_EQ(Utf8(g.Get("Loc Position")), c.expectedPosition);
  if (c.expectedFuzz)
    EXPECT_EQ(Utf8(g.Get("QB|Noctivagrant|GPS Fuzz")), c.expectedFuzz);
  else
    EXPECT_LT(g.IndexOf("QB|Noctivagrant|GPS Fuzz"), 0);
  // A position set from elsewhere (a form) and rounded afterwards ends the same.
  GuanoMetadata set;
  if (c.existingFuzz) set.Set("QB|Noctivagrant|GPS Fuzz", c.existingFuzz);
  set.Set("Loc Position", wxString::FromUTF8(c.position));
  set.RoundPosition(c.step);
  EXPECT_EQ(Utf8(set.Get("Loc Position")), c.expectedPosition);
  if (c.expectedFuzz)
    EXPECT_EQ(Utf8(set.Get("QB|Noctivagrant|GPS Fuzz")), c.expectedFuzz);
  else
    EXPECT_LT(set.IndexOf("QB|Noctivagrant|GPS Fuzz"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, GuanoFuzz,
    ::testing::Values(FuzzCase{"45.12345 -122.6789", nullptr, 0.01, "45.12000 -122.68000 ", "0.010000"},
                      FuzzCase{"45.12345 -122.6789", "0.5", 0.01, "45.12000 -122.68000 ", "0.500000"},
                      FuzzCase{"45.12345 -122.6789", "0.001", 0.01, "45.12000 -122.68000 ", "0.010000"},
                      FuzzCase{"45.12345  -122.6789 12.5 m", nullptr, 0.1, "45.10000 -122.70000 12.5 m", "0.100000"},
                      // Tabs are blanks too, alone or in a run with spaces.
                      FuzzCase{"45.12345\t-122.6789", nullptr, 0.01, "45.12000 -122.68000 ", "0.010000"},
                      FuzzCase{"45.12345 \t -122.6789\t12.5 m", nullptr, 0.1, "45.10000 -122.70000 12.5 m", "0.100000"},
                      // What is no position stays as it is: rounding it would make one up.
                      FuzzCase{"north south", nullptr, 0.01, "north south", nullptr},
                      FuzzCase{"nan nan", nullptr, 0.01, "nan nan", nullptr},
                      FuzzCase{"10N 567288E 4584472N", nullptr, 0.01, "10N 567288E 4584472N", nullptr},
                      FuzzCase{"91.5 -181.25", nullptr, 0.01, "91.5 -181.25", nullptr},
                      // A step past a pole stops at it.
                      FuzzCase{"90 -180", nullptr, 0.7, "90.00000 -179.90000 ", "0.700000"},
                      FuzzCase{"45.12345 -122.6789", nullptr, 0, "45.12345 -122.6789", nullptr},
                      // A lone number is no position; it is left alone.
                      FuzzCase{"45.12345", nullptr, 0.01, "45.12345", nullptr}));

// A text fitted to a limit gives way in its free texts only, the note first, and the
// record keeps its values whole; one with more keys than the limit holds ends at a line.
TEST(GuanoMetadata, ComposeWithinCutsFreeTextsOnly) {
  GuanoMetadata g;
  g.Set("Timestamp", "2020-01-01T00:00:00Z");
  g.Set("Loc Position", "45.12345 -122.67890");
  g.Set("Length", "1.500000");
  g.Set("Species Manual ID", "Mylu");
  g.Set("Note", std::string(300, 'n') + "\n" + std::string(300, 'm'));
  g.Set("Site", std::string(200, 's'));
  g.Compose(true);
  const std::string whole = Composed(g);
  std::vector<wxString> shortened;
  // Room for all but 500 bytes of the note.
  ASSERT_TRUE(g.ComposeWithin(whole.size() - 500, &shortened));
  EXPECT_LE(g.ComposedLength(), whole.size() - 500);
  EXPECT_EQ(shortened, std::vector<wxString>{"Note"});
  GuanoMetadata back;
  back.Parse(g.ComposedText(), g.ComposedLength(), 0);
  for (const char *key : {"Timestamp", "Loc Position", "Length", "Species Manual ID", "Site"})
    EXPECT_EQ(back.Get(key), g.Get(key)) << key;
  EXPECT_TRUE(g.Get("Note").StartsWith(back.Get("Note")));
  EXPECT_GT(back.Get("Note").length(), 90u);
  EXPECT_EQ(g.Get("Note").length(), 601u);  // the record's own value
  // Past what the note can give (all but its first character), the longest text next.
  ASSERT_TRUE(g.ComposeWithin(whole.size() - 700, &shortened));
  EXPECT_LE(g.ComposedLength(), whole.size() - 700);
  EXPECT_EQ(shortened, (std::vector<wxString>{"Note", "Site"}));
  back = GuanoMetadata();
  back.Parse(g.ComposedText(), g.ComposedLength(), 0);
  EXPECT_EQ(back.Get("Note"), "n");
  EXPECT_TRUE(g.Get("Site").StartsWith(back.Get("Site")));
  EXPECT_GT(back.Get("Site").length(), 90u);
  EXPECT_EQ(back.Get("Species Manual ID"), "Mylu");
  EXPECT_EQ(back.Get("Loc Position"), "45.12345 -122.67890");

  GuanoMetadata many;
  for (int i = 0; i < 100; ++i) many.Set(wxString::Format("Key%03d", i), "v");
  EXPECT_FALSE(many.ComposeWithin(500, &shortened));
  const std::string cut = Composed(many);
  EXPECT_LE(cut.size(), 500u);
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_EQ(cut.rfind("GUANO|Version:1.0\nKey000:v\n", 0), 0u);
}

TEST(GuanoMetadata, AssignmentIsDeep) {
  GuanoMetadata a;
  a.Set("Make", "X");
  a.Compose(true);
  GuanoMetadata b(a);
  GuanoMetadata c;
  c = a;
  a.Set("Make", "Y");
  a.Compose(true);
  EXPECT_EQ(b.Get("Make"), "X");
  EXPECT_EQ(c.Get("Make"), "X");
  EXPECT_NE(b.ComposedText(), a.ComposedText());
  EXPECT_NE(Composed(b).find("Make:X\n"), std::string::npos);
  EXPECT_NE(Composed(c).find("Make:X\n"), std::string::npos);
  const GuanoMetadata &self = c;  // self-assignment keeps the fields
  c = self;
  EXPECT_EQ(c.Get("Make"), "X");
  EXPECT_EQ(Composed(c), Composed(b));
}

// Compose then parse must give every written key back with its value, and
// no others, whatever the values hold.
struct RoundTripCase {
  const char *name;
  Pairs pairs;
  Pairs expectedBack;  // empty: the same as pairs (plus the two version keys)
};

class GuanoRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(GuanoRoundTrip, KeysComeBack) {
  const RoundTripCase &c = GetParam();
  GuanoMetadata g;
  for (const auto &p : c.pairs) g.Set(U(p.first.c_str()), U(p.second.c_str()));
  g.Compose(true);
  const std::string text = Composed(g);
  GuanoMetadata back;
  ParseText(back, text);
  const Pairs &expected = c.expectedBack.empty() ? c.pairs : c.expectedBack;
  for (const auto &p : expected)
    EXPECT_EQ(Utf8(back.Get(U(p.first.c_str()))), p.second) << c.name << " key " << p.first << "\n" << text;
  size_t written = 2;  // GUANO|Version and the program version
  for (const auto &p : expected)
    if (!p.second.empty() && p.first != "GUANO|Version" && p.first != "QB|Noctivagrant|Version") ++written;
  EXPECT_EQ(back.Count(), written) << text;
  EXPECT_EQ(g.ComposedLength(), text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Values, GuanoRoundTrip,
    ::testing::Values(
        RoundTripCase{"Colons", {{"Note", "a:b:c"}, {"Loc Elevation", "12:30"}}, {}},
        RoundTripCase{
            "Utf8", {{"Site", "\xc3\x89tang \xe4\xb8\xad \xf0\x9f\xa6\x87"}, {"Note", "\xc3\xa9\n\xc3\xa9"}}, {}},
        RoundTripCase{"EmptyValuesLeftOut", {{"Make", ""}, {"Model", "M"}}, {}},
        RoundTripCase{"NoteLineBreaks", {{"Note", "line one\nline two\n\nline four"}}, {}},
        // A note's line breaks, of whichever kind, come back as line feeds; a carriage
        // return in any other value or a key is a blank, as a line feed is.
        RoundTripCase{
            "NoteCrLf", {{"Note", "Tape: x\r\nLocation: y\r\nz\rw"}}, {{"Note", "Tape: x\nLocation: y\nz\nw"}}},
        RoundTripCase{"LineBreakInOtherValue",
                      {{"Species Manual ID", "Epfu\nMake:Injected"}, {"Model", "M"}},
                      {{"Species Manual ID", "Epfu Make:Injected"}, {"Model", "M"}}},
        RoundTripCase{"CrLfInOtherValue", {{"Serial", "12\r\n34\r5"}}, {{"Serial", "12 34 5"}}},
        RoundTripCase{"LineBreakInKey", {{"Bad\nKey:x", "v"}}, {{"Bad Key", "x:v"}}},
        RoundTripCase{"CarriageReturnInKey", {{"rs\rake", "v"}}, {{"rs ake", "v"}}},
        RoundTripCase{
            "UnknownNamespacesKept",
            {{"ZZ|Other Maker|Thing", "1"}, {"abc|def", "2"}, {"QB|Cricketbox|Audio settings", "[{\"rate\":1}]"}},
            {}},
        RoundTripCase{"JsonValue", {{"QB|Noctivagrant|Stats", "{\"a\":\"x\\ny\",\"b\":[1,2]}"}}, {}},
        RoundTripCase{"SurroundingBlanksTrimmed", {{"Make", "  X \t"}}, {{"Make", "X"}}}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

// What a value reads back as: line breaks (CR LF, CR, LF) become the Note escape, other
// values' line breaks blanks; the reader trims blanks, tabs and line ends,
// then undoes the Note escape (also any backslash-n the Note already held).
wxString ExpectedAfterRoundTrip(const wxString &key, wxString value) {
  const bool note = key == "Note";
  value.Replace("\r\n", "\n");
  value.Replace("\r", "\n");
  value.Replace("\n", note ? "\\n" : " ");
  const wxString blanks = " \t\r\n\v\f";
  size_t b = 0, e = value.length();
  while (b < e && blanks.Find(value[b]) != wxNOT_FOUND) ++b;
  while (e > b && blanks.Find(value[e - 1]) != wxNOT_FOUND) --e;
  value = value.Mid(b, e - b);
  if (note) value.Replace("\\n", "\n");
  return value;
}

TEST(GuanoMetadata, RandomValuesRoundTrip) {
  std::mt19937 rng(2024);
  const wchar_t alphabet[] = {'a',  'Z',  '9',  ' ',  ':',    '|',     '\\', 'n',
                              '\n', '\r', '\t', 0xe9, 0x4e2d, 0x1f987, '*',  '"'};
  const int alphabetSize = sizeof alphabet / sizeof alphabet[0];
  for (int round = 0; round < 200; ++round) {
    GuanoMetadata g;
    std::vector<std::pair<wxString, wxString>> pairs;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      wxString key =
          i % 3 == 0 ? wxString("Note") : wxString::Format("K%d|x%u", i, static_cast<unsigned>(rng() % 1000));
      if (i % 5 == 4) key = "QB|*internal";
      wxString value;
      const int len = static_cast<int>(rng() % 10);
      for (int k = 0; k < len; ++k) value += alphabet[rng() % alphabetSize];
      g.Set(key, value);
    }
    g.Compose(true);
    const GuanoMetadata &original = g;
    GuanoMetadata back;
    back.Parse(g.ComposedText(), g.ComposedLength(), 0);
    // Every key back is one of ours, and every written one is back.
    for (size_t i = 0; i < back.Count(); ++i) {
      EXPECT_GE(original.IndexOf(back.KeyAt(i)), 0) << Utf8(back.KeyAt(i));
      EXPECT_FALSE(back.KeyAt(i).StartsWith("QB|*"));
    }
    for (size_t i = 0; i < original.Count(); ++i) {
      const wxString &key = original.KeyAt(i);
      const wxString &value = original.ValueAt(i);
      if (key.StartsWith("QB|*") || value.empty()) continue;
      ASSERT_GE(back.IndexOf(key), 0) << Utf8(key);
      EXPECT_EQ(Utf8(back.Get(key)), Utf8(ExpectedAfterRoundTrip(key, value))) << Utf8(key);
    }
  }
}

TEST(GuanoMetadata, ReadChunkFromAFile) {
  const std::string text = "GUANO|Version:1.0\nMake:X\n";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back('!');
  {
    VirtualFile f(bytes);
    GuanoMetadata g;
    g.ReadChunk(f, text.size(), 0);
    EXPECT_EQ(g.Get("Make"), "X");
    EXPECT_EQ(f.Tell(), static_cast<int64_t>(text.size()));
  }
  {
    // A size beyond the end of the file parses nothing, and a size of
    // several gigabytes allocates nothing.
    VirtualFile f(bytes);
    GuanoMetadata g;
    g.ReadChunk(f, bytes.size() + 1, 0);
    EXPECT_TRUE(g.IsEmpty());
    g.ReadChunk(f, 0xFFFFFFF0u, 0);
    EXPECT_TRUE(g.IsEmpty());
  }
}

// Seconds of processor time this thread spent parsing the text; the least of
// a few runs, so a loaded machine neither stretches nor jitters it much.
double ParseSeconds(const std::string &text, GuanoMetadata *kept) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    GuanoMetadata g;
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    ParseText(g, text, 0.01);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    best = std::min(best, double(end.tv_sec - start.tv_sec) + 1e-9 * double(end.tv_nsec - start.tv_nsec));
    if (run == 0) *kept = g;
    if (best > kLinearWorkLimitSeconds) break;  // already failing: spare the reruns
  }
  return best;
}

// Lines of the given number of distinct keys, repeated keys and positions
// among them.
std::string ManyKeysText(int lines, int distinct) {
  std::string text = "GUANO|Version:1.0\n";
  for (int i = 0; i < lines; ++i) {
    text += "k" + std::to_string(i % distinct) + ":v" + std::to_string(i) + "\n";
    if (i % 1000 == 0) text += "Loc Position:45.12345 -122.6789\nk0:again\n";
  }
  return text;
}

// A "guan" chunk is untrusted: a text of many thousand keys must parse in time
// linear in its length rather than scanning the record once per line. So the
// cost of a line must not grow with the record: 64,000 distinct keys may cost
// a few times what as many lines of 100 keys cost (new keys allocate, and a
// large record leaves the caches), where a scan per line costs hundreds of
// times. A ratio, unlike a time limit, holds on a loaded machine and in
// sanitizer builds alike.
TEST(GuanoMetadata, ParseOfAHugeTextDoesNotScanTheRecordPerLine) {
  const int lines = 64000, fewKeys = 100;
  GuanoMetadata few, g;
  const double fewSeconds = ParseSeconds(ManyKeysText(lines, fewKeys), &few);
  const double manySeconds = ParseSeconds(ManyKeysText(lines, lines), &g);
  EXPECT_LT(manySeconds, 25 * fewSeconds) << fewSeconds << " s, then " << manySeconds << " s";
  EXPECT_LT(manySeconds, kLinearWorkLimitSeconds);
  EXPECT_EQ(few.Count(), static_cast<size_t>(fewKeys) + 3);  // version, position, fuzz
  EXPECT_EQ(few.Get("k99"), "v63999");
  EXPECT_EQ(g.Count(), static_cast<size_t>(lines) + 3);
  EXPECT_EQ(g.KeyAt(1), "k0");
  EXPECT_EQ(g.Get("k0"), "again");
  EXPECT_EQ(g.Get("k63999"), "v63999");
  EXPECT_EQ(g.Get("Loc Position"), "45.12000 -122.68000 ");
  EXPECT_EQ(g.Get("QB|Noctivagrant|GPS Fuzz"), "0.010000");
}

}  // namespace guano_metadata_test
