/*
 * Tests nv's UTF-8 helpers. FromUtf8Strict decodes bytes and returns an empty string for any
 * rejected input. AppendUtf8 and Utf8Length encode a string back and must agree on the byte count.
 * Invalid code units and non-UTF-8 file-name bytes are written as the replacement character.
 * EscapeControls and EscapeControlsInLines spell out control characters.
 */
#include "foundation/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8_text_test {

struct DecodeCase {
  const char *name;
  std::string bytes;
  std::vector<unsigned> codePoints;  // empty: rejected (or empty input)
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

// Each wxString element is compared as a number with the expected code points, so an empty
// expectation means the whole input was rejected.
TEST_P(Utf8Decode, Strict) {
  const DecodeCase &c = GetParam();
  const wxString s = nv::FromUtf8Strict(c.bytes.data(), c.bytes.size());
  std::vector<unsigned> got;
  for (wxString::const_iterator it = s.begin(); it != s.end(); ++it) got.push_back(static_cast<unsigned>(*it));
  EXPECT_EQ(got, c.codePoints);
  // Only accepted input can round-trip, because a rejected one decodes to an empty string.
  if (!c.codePoints.empty()) {
    std::string back;
    nv::AppendUtf8(back, s);
    EXPECT_EQ(back, c.bytes);
    EXPECT_EQ(nv::Utf8Length(s), c.bytes.size());
  }
}

// The lambda turns each case name into the test name. AboveHighest and LoneContinuation begin with
// valid ASCII, so they show that one bad sequence empties the whole result.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Decode,
    ::testing::Values(
        DecodeCase{"Ascii", "a:b", {'a', ':', 'b'}}, DecodeCase{"Nul", std::string("a\0b", 3), {'a', 0, 'b'}},
        DecodeCase{"TwoBytes", "\xc3\xa9", {0xe9}}, DecodeCase{"ThreeBytes", "\xe4\xb8\xad", {0x4e2d}},
        DecodeCase{"FourBytes", "\xf0\x9f\xa6\x87", {0x1f987}}, DecodeCase{"Highest", "\xf4\x8f\xbf\xbf", {0x10ffff}},
        DecodeCase{"AboveHighest", "x\xf4\x90\x80\x80", {}}, DecodeCase{"AboveHighestF4B1", "\xf4\xb1\x90\x8b", {}},
        DecodeCase{"F5Lead", "\xf5\x80\x80\x80", {}}, DecodeCase{"Surrogate", "\xed\xa0\x80", {}},
        DecodeCase{"OverlongSlash", "\xc0\xaf", {}}, DecodeCase{"OverlongNul", "\xc0\x80", {}},
        DecodeCase{"OverlongThree", "\xe0\x80\xaf", {}}, DecodeCase{"OverlongFour", "\xf0\x80\x80\xaf", {}},
        DecodeCase{"LoneContinuation", "a\x80", {}}, DecodeCase{"Truncated", "a\xe4\xb8", {}},
        DecodeCase{"BadContinuation", "\xe4\x41\xad", {}}, DecodeCase{"Latin1", "Z\xfcrich", {}}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

TEST(Utf8Text, NonCharactersAreWrittenAsReplacement) {
  wxString s;
  s += wchar_t('a');
  s += static_cast<wchar_t>(0xD800);
  s += static_cast<wchar_t>(0x110000);
  std::string out;
  nv::AppendUtf8(out, s);
  // 0xD800 and 0x110000 each become the three-byte replacement sequence, so the output is 1 + 3 +
  // 3 = 7 bytes, which Utf8Length must also report.
  EXPECT_EQ(out, "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(nv::Utf8Length(s), out.size());
}

// A name's bytes that are not UTF-8 survive the trip into a text and back to the
// system untouched, and are written into tables as U+FFFD.
TEST(Utf8Text, FileNameBytesRoundTripAndAreWrittenAsReplacement) {
  nv::UseByteExactFileNames();
  // The first literal is split after an escape because the following c is a hex digit and would
  // otherwise extend the escape.
  for (const std::string &bytes : {std::string("caf\xe9/r\xe9"
                                               "c.wav"),
                                   std::string("\xff\xfe"), std::string("caf\xc3\xa9.wav")}) {
    const wxString name(bytes.c_str(), *wxConvFileName);
    ASSERT_FALSE(name.empty()) << bytes;
    EXPECT_EQ(std::string(name.fn_str()), bytes);
    std::string out;
    nv::AppendUtf8(out, name);
    EXPECT_FALSE(nv::FromUtf8Strict(out.data(), out.size()).empty()) << out;
  }
  // A single non-UTF-8 byte becomes the replacement sequence, while a name already in UTF-8 is
  // written unchanged.
  std::string out;
  nv::AppendUtf8(out, wxString("caf\xe9", *wxConvFileName));
  EXPECT_EQ(out, "caf\xef\xbf\xbd");
  out.clear();
  nv::AppendUtf8(out, wxString("caf\xc3\xa9", *wxConvFileName));
  EXPECT_EQ(out, "caf\xc3\xa9");
}

// A name written into a log line or a message stays on that line: every control
// character is spelled out, everything else is left as it is.
TEST(Utf8Text, ControlCharactersAreSpelledOut) {
  const struct {
    const wchar_t *text;
    const char *shown;
  } cases[] = {
      {L"plain/caf\u00e9.wav", "plain/caf\xc3\xa9.wav"},
      {L"x\r\nR:1,2,3.wav", "x\\r\\nR:1,2,3.wav"},
      {L"a\tb\x1b[2J\x7f", "a\\x09b\\x1b[2J\\x7f"},
      {L"nel\u0085csi\u009b", "nel\\x85csi\\x9b"},
      {L"back\\slash and \u00a0", "back\\slash and \xc2\xa0"},
      {L"", ""},
  };
  // Only CR and LF get letter escapes. Tab, ESC, DEL and C1 controls become hex escapes, while
  // backslash and the no-break space are left as they are.
  for (const auto &k : cases) {
    EXPECT_EQ(std::string(nv::EscapeControls(wxString(k.text)).utf8_str()), k.shown) << k.shown;
  }
  // A message of lines keeps its line ends and nothing else.
  EXPECT_EQ(nv::EscapeControlsInLines("a\r\nb\n\nc\td\n"), "a\\r\nb\n\nc\\x09d\n");
  // A control at the very end is escaped even without a final line end.
  EXPECT_EQ(nv::EscapeControlsInLines("no end\x01"), "no end\\x01");
}

}  // namespace utf8_text_test
