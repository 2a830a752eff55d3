/*
 * Exercises FileZC, which reads a zero-crossing file whole as it opens, decodes its code bytes
 * into cumulative crossing times, parses header text into info and meta, and can synthesise audio
 * frames or rewrite the file. Most tests build a file in memory from ZcFileParts through BuildZc
 * and hand it to the reader over a VirtualFile, so no disk is touched. The writable tests go
 * through a scratch directory and reopen the file to check what was written. Decoding is checked
 * through Intervals, refusals through the error text, and synthesis through Drain and a single-bin
 * DFT.
 */
#include "ReaderTestUtil.h"
#include "tests/foundation/FakeCloudStore.h"
#include "tests/foundation/StorageTestUtil.h"

#include "fixtures/ZcFixtures.h"
#include "foundation/VirtualFile.h"
#include "storage/FileZC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>

using namespace fixtures;

namespace file_zc_test {

// Settings shared by most tests: an 8–120 kHz frequency window, minDuration 2, and synthesis off
// unless wav is set; fuzz passes through to PlainReaderSettings.
ReaderSettings ZcSettings(bool wav = false, double fuzz = 0) {
  ReaderSettings s = PlainReaderSettings(fuzz);
  s.wavEnable = wav;
  s.window.minFrequency = 8000;
  s.window.maxFrequency = 120000;
  s.window.minDuration = 2;
  return s;
}

// The name matters because the date tests rely on it being parsed; strip is passed through as the
// reader's last constructor argument.
std::unique_ptr<FileZC> FromBytes(const Bytes &bytes, const ReaderSettings &s = ZcSettings(),
                                  const wxString &name = "test.zc", bool strip = false) {
  return std::make_unique<FileZC>(wxFileName(name), std::make_unique<VirtualFile>(bytes), s, strip);
}

// A resolution of 25000 and a division ratio of 8 are the defaults the interval tables are written
// against.
Bytes WithCodes(int version, const Bytes &codes, int resolution = 25000, int divRatio = 8) {
  ZcFileParts z;
  z.version = version;
  z.resolution = resolution;
  z.divRatio = divRatio;
  z.codes = codes;
  return BuildZc(z);
}

// Interval lengths from the cumulative times.
std::vector<double> Intervals(const FileZC &r) {
  std::vector<double> out;
  double previous = 0;
  // The first interval is measured from time 0, so a lone point at 16 µs yields {16}.
  for (int i = 0; i < r.GetPointCount(); ++i) {
    out.push_back(r.GetTimes()[i] - previous);
    previous = r.GetTimes()[i];
  }
  return out;
}

// One decode row: header version, raw code bytes, timer resolution, expected intervals, and
// whether status codes are stripped on load.
struct CodeCase {
  const char *what;
  int version;
  Bytes codes;
  int resolution;
  std::vector<double> intervals;  // µs
  bool strip;
};

class ZcCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ZcCodes, DecodeToIntervals) {
  const CodeCase &c = GetParam();
  auto r = FromBytes(WithCodes(c.version, c.codes, c.resolution), ZcSettings(), "test.zc", c.strip);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(Intervals(*r), c.intervals) << c.what;
}

// Read the rows side by side. With the same bytes at 12500, "half resolution doubles" gives
// exactly twice 1296 and 1295. A status count of 6 folds the first two 1296 µs intervals into one
// of 2592, while a count of 5 keeps them apart. With strip on, the count-6 bytes yield three
// separate 1296 µs intervals. A cut code ends decoding after the codes already complete. Names use
// the row index because gtest allows only letters, digits and underscores, which the descriptions
// lack.
INSTANTIATE_TEST_SUITE_P(
    Table, ZcCodes,
    ::testing::Values(
        CodeCase{"13-bit then a difference", 132, {0x85, 0x10, 0x7F}, 25000, {1296, 1295}, false},
        CodeCase{"half resolution doubles", 131, {0x85, 0x10, 0x7F}, 12500, {2592, 2590}, false},
        CodeCase{"21-bit", 130, {0xA0, 0x20, 0x00}, 25000, {8192}, false},
        CodeCase{"29-bit", 132, {0xC1, 0x00, 0x00, 0x00, 0x01}, 25000, {16777216, 16777217}, false},
        CodeCase{"version 129 mantissa and shift", 129, {0x88, 0x10, 0x02}, 25000, {32, 34}, false},
        CodeCase{"other status codes are skipped", 131, {0x85, 0x10, 0xE5, 0x07, 0x7F}, 25000, {1296, 1295}, false},
        CodeCase{"a status count above 5 merges intervals",
                 132,
                 {0xE1, 0x06, 0x85, 0x10, 0x00, 0x00},
                 25000,
                 {2592, 1296},
                 false},
        CodeCase{"version 130 one-byte count", 130, {0xE6, 0x85, 0x10, 0x00, 0x00}, 25000, {2592, 1296}, false},
        CodeCase{"version 129 one-byte count", 129, {0xFE, 0x20, 0x00, 0x00}, 25000, {64, 32}, false},
        CodeCase{"small counts keep intervals", 132, {0xE1, 0x05, 0x85, 0x10, 0x00}, 25000, {1296, 1296}, false},
        CodeCase{"stripped status codes count nothing",
                 132,
                 {0xE1, 0x06, 0x85, 0x10, 0x00, 0x00},
                 25000,
                 {1296, 1296, 1296},
                 true},
        CodeCase{"a cut long code ends the data", 132, {0x85, 0x10, 0xA0, 0x20}, 25000, {1296}, false},
        CodeCase{"a cut status pair ends the data", 131, {0x10, 0xE1}, 25000, {16}, false},
        CodeCase{"no codes", 132, {}, 25000, {}, false}),
    [](const ::testing::TestParamInfo<CodeCase> &i) { return "case" + std::to_string(i.index); });

// With strip on, the four bytes E1 06 and E5 01 leave the in-memory copy and the three others
// remain. 336 is where data starts after a version-132 header.
TEST(FileZC, StripShortensTheDataInMemory) {
  const Bytes file = WithCodes(132, {0x10, 0xE1, 0x06, 0x00, 0xE5, 0x01, 0x00});
  auto r = FromBytes(file, ZcSettings(), "test.zc", true);
  ASSERT_TRUE(r->IsOk());
  ASSERT_EQ(r->GetRawLength(), static_cast<int>(file.size()) - 4);
  const Bytes data(r->GetRawData() + 336, r->GetRawData() + r->GetRawLength());
  EXPECT_EQ(data, (Bytes{0x10, 0x00, 0x00}));
  EXPECT_EQ(r->GetPointCount(), 3);
}

TEST(FileZC, LongGapStaysExactInDouble) {
  // Float times would lose the microseconds this far in (a 29-bit code, just inside
  // the span limit).
  const std::vector<int64_t> v = {100, 299999001, 100, 101};
  auto r = FromBytes(WithCodes(132, EncodeZcIntervals(v)), ZcSettings(true));
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  ASSERT_EQ(r->GetPointCount(), 4);
  // The four intervals sum to 299999302 µs, just under 300 s. A float near 3e8 only holds
  // multiples of 32, so the trailing 101 would be lost; a double holds the sum exactly.
  EXPECT_EQ(r->GetTimes()[3], 100.0 + 299999001 + 100 + 101);
  // The synthesis of an accepted file ends within the limit.
  EXPECT_LE(r->GetSampleCount64(), int64_t{FileZC::kMaxSpanSeconds} * 384000 + 5 * FileZC::kFrame);
}

// A whole file image and a fragment that must appear in the reader's error.
struct RefusalCase {
  const char *what;
  Bytes file;
  const char *message;
};

// A cut of 0 keeps the whole built file; any other value truncates it to that many bytes.
RefusalCase Refusal(const char *what, ZcFileParts z, const char *message, size_t cut = 0) {
  Bytes b = BuildZc(z);
  if (cut) b.resize(cut);
  return {what, b, message};
}

// The baseline good file has ten steady 100 µs intervals under the given version, and each refusal
// row applies one change to it.
ZcFileParts Parts(int version = 132) {
  ZcFileParts z;
  z.version = version;
  z.codes = EncodeZcIntervals(SteadyIntervals(100, 10));
  return z;
}

class ZcRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ZcRefusals, NotOkWithText) {
  const RefusalCase &c = GetParam();
  auto r = FromBytes(c.file);
  EXPECT_FALSE(r->IsOk()) << c.what;
  // Find matches a fragment, so a row pins only the part of the message it names.
  EXPECT_NE(r->GetError().Find(c.message), wxNOT_FOUND) << c.what << ": " << r->GetError().utf8_str().data();
  int m, a, b, t;
  // After a refusal the reader yields no frame and no times, and the out parameters are never
  // read.
  EXPECT_EQ(r->ReadFrame(&m, &a, &b, &t), nullptr);
  EXPECT_EQ(r->GetTimes(), nullptr);
}

std::vector<RefusalCase> RefusalCases() {
  // Each row: the header version, one change to a good file (none for a cut), the
  // text the refusal holds, and where the file is cut (0 for not at all).
  struct Row {
    const char *what;
    int version;
    // Null for rows whose only damage is the cut.
    void (*change)(ZcFileParts &);
    const char *message;
    size_t cut;
  };
  // Cuts of 200 and 300 bytes land before 288 and between 288 and 336, which separates "read
  // header failed" from "read 132 header failed". Offsets 300 and 287 each land before the end of
  // their version's header, 336 and 288 bytes.
  const Row rows[] = {
      {"short header", 132, nullptr, "read header failed", 200},
      {"version", 132, [](ZcFileParts &z) { z.version = 133; }, "unsupported version", 0},
      {"first bytes", 132, [](ZcFileParts &z) { z.offsetLow = 0x1B; }, "unexpected offset", 0},
      {"resolution 0", 132, [](ZcFileParts &z) { z.resolution = 0; }, "timer resolution 0", 0},
      {"division ratio 0", 130, [](ZcFileParts &z) { z.divRatio = 0; }, "division ratio 0", 0},
      {"offset inside the header", 132, [](ZcFileParts &z) { z.dataOffset = 300; },
       "before the end of the 336-byte header", 0},
      {"offset inside the short header", 129, [](ZcFileParts &z) { z.dataOffset = 287; },
       "before the end of the 288-byte header", 0},
      {"offset past the end", 132, [](ZcFileParts &z) { z.dataOffset = 5000; }, "past the end of the file", 0},
      {"version 132 cut in its header", 132, nullptr, "read 132 header failed", 300},
      // Time spans past the limit, however they are reached.
      {"one 29-bit code", 132,
       [](ZcFileParts &z) {
         // 536870911 µs is about 536.9 s, which the message rounds to 537 s.
         z.codes = EncodeZcIntervals({100, 536870911});
       },
       "intervals reach 537 s, past the 300 s", 0},
      {"resolution 1", 131,
       [](ZcFileParts &z) {
         z.resolution = 1;
         z.codes = EncodeZcIntervals(SteadyIntervals(1000, 20));
       },
       "intervals reach 325 s", 0},
      {"many long codes", 129, [](ZcFileParts &z) { z.codes = EncodeZc129Intervals(SteadyIntervals(1 << 20, 400)); },
       "past the 300 s", 0},
      // Differences below 0 walk the times back: the farthest crossing counts,
      // named as a span before the start, to the microsecond where whole
      // seconds would read as the limit.
      {"times far below 0", 130, [](ZcFileParts &z) { z.codes = Bytes(4000, 0x40); },
       "intervals run back 300.124992 s before the start, past the 300 s a zero-crossing file may span", 0},
  };
  std::vector<RefusalCase> out;
  for (const Row &row : rows) {
    // Each row starts from a fresh baseline, so changes never carry over between rows.
    ZcFileParts z = Parts(row.version);
    if (row.change) row.change(z);
    out.push_back(Refusal(row.what, z, row.message, row.cut));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ZcRefusals, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) {
                           return "case" + std::to_string(i.index);
                         });

TEST(FileZC, MissingFileIsNotOk) {
  // With the third argument false the file is opened for reading only. A missing path fails at
  // open rather than during the read, so HasReadFailure stays false.
  FileZC r(wxFileName("/nonexistent/x.zc"), ZcSettings(), false, false);
  EXPECT_FALSE(r.IsOk());
  EXPECT_TRUE(r.GetError().StartsWith("open failed: "));
  EXPECT_FALSE(r.HasReadFailure());
}

// The whole file is read as it opens: a read the file layer fails is a failed read with
// its cause, not a short file.
TEST(FileZC, AReadThatFailsNamesItsCause) {
  const Bytes bytes = ZcFileOfCrossings({0.001, 0.002, 0.003, 0.004});
  // The file lives in the fake store under "in/a.zc" and is reached through the path "/@/in/a.zc".
  ScopedFakeStore fake;
  fake.store.Put("in/a.zc", std::string(bytes.begin(), bytes.end()));
  // Failing 4 bytes before the end puts the failure inside the file. A reader that took it for end
  // of file would report a short file instead of the read failure.
  fake.store.failReadAt = static_cast<int64_t>(bytes.size() - 4);
  FileZC r(wxFileName("/@/in/a.zc"), ZcSettings(), false, false);
  EXPECT_FALSE(r.IsOk());
  EXPECT_TRUE(r.HasReadFailure());
  EXPECT_EQ(r.GetError(), "read failed: fetch failed");
}

TEST(FileZC, PositionFromTheHeaderIsRoundedNotTruncated) {
  struct Case {
    std::string position;
    int latitude, longitude;
    const char *location;
  };
  // Latitude and longitude are degrees scaled by 100000, negative for south and west. The location
  // string joins the trimmed prefix, five-decimal degrees with hemisphere letters, and the suffix.
  const Case cases[] = {
      {"N4012345 W10512345", 4012345, -10512345, "site,40.12345,N,105.12345,W,end"},
      // 40.123 * 100,000 is 4012299.999...: truncation would lose a unit.
      {"N4012300 E00100000", 4012300, 100000, "site,40.12300,N,1.00000,E,end"},
      {"S0000001 W00000002", -1, -2, "site,0.00001,S,0.00002,W,end"},
  };
  for (const Case &c : cases) {
    ZcFileParts z = Parts();
    z.positionPrefix = " site ";
    z.position = c.position;
    z.positionSuffix = "end";
    auto r = FromBytes(BuildZc(z));
    ASSERT_TRUE(r->IsOk());
    int m, lat = 0, lon = 0, t;
    ASSERT_NE(r->ReadFrame(&m, &lat, &lon, &t), nullptr);
    EXPECT_EQ(lat, c.latitude) << c.position;
    EXPECT_EQ(lon, c.longitude) << c.position;
    EXPECT_EQ(r->info.location, c.location);
  }
  // No hemisphere letter, or digits past a pole or the date line: no position.
  for (const char *position :
       {"X4012345 W10512345", "N9500000 E20000000", "S9000001 E00000000", "N0000000 W18000001"}) {
    // These rows are an X hemisphere letter, 95° north with 200° east, 90.00001° south, and
    // 180.00001° west.
    ZcFileParts none = Parts();
    none.position = position;
    auto r = FromBytes(BuildZc(none));
    // Starting at 7 proves ReadFrame writes the zeros rather than leaving the values alone.
    int m, lat = 7, lon = 7, t;
    ASSERT_NE(r->ReadFrame(&m, &lat, &lon, &t), nullptr);
    EXPECT_EQ(lat, 0) << position;
    EXPECT_EQ(lon, 0) << position;
    EXPECT_TRUE(r->info.location.empty()) << position;
    EXPECT_EQ(r->meta.Get("Loc Position"), "") << position;
  }
}

TEST(FileZC, SpeciesField) {
  struct Case {
    const char *text;
    const char *manual;
    const char *autoId;
    const char *extra;
    const char *text14;
  };
  // Text before "!" is the manual ID, the name after "NV " or "Noctivagrant " is the auto ID, a
  // bracketed list is the extra species, and other text after the comma goes to text14. In the
  // third row, parentheses without "!" leave the manual ID empty. In the last row, a cut with no
  // "!" leaves every part empty.
  const Case cases[] = {
      {"MYLU !(NV EPFU,[LANO,LABO])", "MYLU", "EPFU", "[LANO,LABO]", ""},
      {"MYLU !(Noctivagrant EPFU)", "MYLU", "EPFU", "", ""},
      {"EPFU (NV EPFU,note)", "", "EPFU", "", "note"},
      {"MYLU", "MYLU", "", "", ""},
      {"MYLU LANO", "MYLU LANO", "", "", ""},
      // Cut at 50 characters before its ")": what precedes the "!" stays.
      {"MYLU !(NV EPFU,[LANO,LABO,LACI,MYSO,MYLE,MYEV,PE", "MYLU", "", "", ""},
      {"EPFU (NV EPFU,[LANO", "", "", "", ""},
  };
  for (const Case &c : cases) {
    ZcFileParts z = Parts();
    z.species = c.text;
    auto r = FromBytes(BuildZc(z));
    ASSERT_TRUE(r->IsOk());
    EXPECT_EQ(r->info.speciesManualId, c.manual) << c.text;
    EXPECT_EQ(r->info.speciesAutoId, c.autoId) << c.text;
    EXPECT_EQ(r->info.extraSpecies, c.extra) << c.text;
    EXPECT_EQ(r->info.text14, c.text14) << c.text;
  }
}

TEST(FileZC, TextFieldsGoToTheNotes) {
  ZcFileParts z = Parts();
  z.tape = " T1 ";
  z.location = "Ridge";
  z.shortText = "S";
  z.notes = "hello";
  auto r = FromBytes(BuildZc(z));
  ASSERT_TRUE(r->IsOk());
  // Tape, location and short text become trimmed, labelled lines ahead of the free notes, each
  // ended by CRLF.
  EXPECT_EQ(r->info.notes, "Tape: T1\r\nLocation: Ridge\r\nSpec: S\r\nhello\r\n");
}

TEST(FileZC, DateFromHeaderOrName) {
  struct Case {
    int version;
    std::string name;
    int year;
    bool bigEndian;
    std::vector<int> expected;
    const char *timestamp;
  };
  // Only version-132 rows set header date fields; the other rows date from the name or not at all.
  // In the header rows, hundredths 25 give 250 ms, the year reads the same in either byte order,
  // and 1989 is rejected, leaving zeros. Among the names, an 11-character stem before ".zc" is
  // accepted whatever its ninth character. Twelve characters, ".ZC", a lower-case first or second
  // letter, or day 33 yield no date.
  const Case cases[] = {
      {129, ZcDatedName(2021, 11, 3, 8, 5, 42, false), 0, false, {2021, 11, 3, 8, 5, 42, 0}, "2021-11-03 08:05:42.000"},
      {131, ZcDatedName(2021, 11, 3, 8, 5, 42, true), 0, false, {2021, 11, 3, 8, 5, 42, 0}, "2021-11-03 08:05:42.000"},
      {130, "plain.zc", 0, false, {0, 0, 0, 0, 0, 0, 0}, ""},
      {129, "VB330805.42#", 0, false, {0, 0, 0, 0, 0, 0, 0}, ""},  // day 33
      {132, "x.zc", 2019, false, {2019, 5, 30, 21, 30, 15, 250}, "2019-05-30 21:30:15.250"},
      {132, "x.zc", 2019, true, {2019, 5, 30, 21, 30, 15, 250}, "2019-05-30 21:30:15.250"},
      {132, "x.zc", 1989, false, {0, 0, 0, 0, 0, 0, 0}, ""},
      // An 11-character ".zc" name whatever its ninth character; capitals and "zc" only.
      {131, "VB030805-42.zc", 0, false, {2021, 11, 3, 8, 5, 42, 0}, "2021-11-03 08:05:42.000"},
      {130, "VB0308054242.zc", 0, false, {0, 0, 0, 0, 0, 0, 0}, ""},
      {131, "VB030805_42.ZC", 0, false, {0, 0, 0, 0, 0, 0, 0}, ""},
      {131, "vb030805_42.zc", 0, false, {0, 0, 0, 0, 0, 0, 0}, ""},
      {129, "vB030805.42#", 0, false, {0, 0, 0, 0, 0, 0, 0}, ""},
  };
  for (const Case &c : cases) {
    ZcFileParts z = Parts(c.version);
    if (c.version == 132) {
      z.year = c.year;
      z.yearBigEndian = c.bigEndian;
      z.month = 5;
      z.day = 30;
      z.hour = 21;
      z.minute = 30;
      z.second = 15;
      z.hundredths = 25;
    }
    auto r = FromBytes(BuildZc(z), ZcSettings(), c.name);
    ASSERT_TRUE(r->IsOk());
    // Filled with -1 so each of the seven outputs must be written, zeros included.
    std::vector<int> d(7, -1);
    r->GetDateTime(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6]);
    EXPECT_EQ(d, c.expected) << c.name;
    EXPECT_EQ(r->info.timestamp, c.timestamp) << c.name;
  }
}

TEST(FileZC, GuanoDigestAndMetadata) {
  ZcFileParts z = Parts(131);
  z.divRatio = 16;
  z.guano = "GUANO|Version:1.0\nNote:from guano\n";
  z.codes = {0x85, 0x10, 0x7F};
  const Bytes file = BuildZc(z);
  auto r = FromBytes(file);
  ASSERT_TRUE(r->IsOk());
  EXPECT_TRUE(r->HasGuano());
  // The GUANO block follows the 288-byte version-131 header, so the codes start that many bytes
  // later.
  EXPECT_EQ(r->GetDataOffset(), 288 + static_cast<int>(z.guano.size()));
  EXPECT_EQ(r->meta.Get("Note"), "from guano");
  // QB| keys come from header values: the division ratio of 16 and one channel.
  EXPECT_EQ(r->meta.Get("QB|*DIVRATIO"), "16");
  EXPECT_EQ(r->meta.Get("QB|*NCHANNELS"), "1");
  EXPECT_EQ(r->GetDivRatio(), 16);
  // The whole file is read at open, so the byte position sits at its end and the raw buffer is the
  // full image.
  EXPECT_EQ(r->GetBytePosition(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(Bytes(r->GetRawData(), r->GetRawData() + r->GetRawLength()), file);
  uint8_t d[16];
  // The digest covers only the code bytes, not the header or the GUANO.
  Md5Of(z.codes.data(), z.codes.size(), d);
  EXPECT_EQ(DigestOf(*r), std::vector<uint8_t>(d, d + 16));

  // Parts sets no GUANO text, so this file has none.
  auto plain = FromBytes(BuildZc(Parts()));
  EXPECT_FALSE(plain->HasGuano());
}

TEST(FileZC, CallCountEdges) {
  // 40 kHz at ratio 8: a run of 100 µs intervals closed by a long one.
  struct Case {
    int steady;
    bool closed;
    int calls;
  };
  // Each 100 µs interval holds 8 crossings, or four cycles, which gives 40 kHz. With the 70 ms
  // closing gap, 21 steady intervals make a call and 20 do not. Without the gap, even 21 make
  // none, and 60 still count as a single call.
  const Case cases[] = {{21, true, 1}, {20, true, 0}, {21, false, 0}, {60, true, 1}};
  for (const Case &c : cases) {
    std::vector<int64_t> v = SteadyIntervals(100, c.steady);
    if (c.closed) v.push_back(70000);
    auto r = FromBytes(WithCodes(132, EncodeZcIntervals(v)));
    EXPECT_EQ(r->GetCallCount(), c.calls) << c.steady << " " << c.closed;
  }
  // Three calls 50 ms apart.
  std::vector<int64_t> three;
  // Each call is a 4 ms run of forty 100 µs intervals, followed by a 50 ms gap.
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 40; ++i) three.push_back(100);
    three.push_back(50000);
  }
  auto r = FromBytes(WithCodes(132, EncodeZcIntervals(three)));
  EXPECT_EQ(r->GetCallCount(), 3);
}

// With synthesis off the reader still delivers exactly one frame, with mask 1 and all samples
// zero, and returns null afterwards.
TEST(FileZC, WavOffDeliversOneZeroFrame) {
  auto r = FromBytes(WithCodes(132, EncodeZcIntervals(SteadyIntervals(100, 500))));
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(d.frames, 1);
  EXPECT_TRUE(d.nullAgain);
  EXPECT_EQ(d.masks[0], 1);
  for (int16_t s : d.samples) ASSERT_EQ(s, 0);
}

// Power of a 512-sample stretch at bin j.
double BinPower(const int16_t *x, int j) {
  // Direct DFT sum over 512 samples. Bin j sits at 750j Hz at 384000 samples per second, so 40 kHz
  // falls near bin 53.
  std::complex<double> sum;
  for (int k = 0; k < 512; ++k) sum += static_cast<double>(x[k]) * std::polar(1.0, -2 * M_PI * j * k / 512.0);
  return std::norm(sum);
}

TEST(FileZC, SteadyStreamSynthesisesItsFrequency) {
  // 40 kHz for 60 ms at ratio 8: every interval spans 8 crossings, 100 µs.
  auto r = FromBytes(WithCodes(132, EncodeZcIntervals(SteadyIntervals(100, 600))), ZcSettings(true));
  ASSERT_TRUE(r->IsOk());
  EXPECT_EQ(r->GetSampleRate(), 384000);
  // n = floor(384000 × 0.06) = 23040 samples. The count rounds up to 90 whole 256-sample frames
  // and adds four more: 94 × 256 = 24064.
  const int64_t n = static_cast<int64_t>(std::floor(384000 * 60000.0 / 1e6));
  EXPECT_EQ(r->GetSampleCount(), 256 * ((n + 255) / 256 + 4));
  const DrainedFrames d = Drain(*r);
  // One frame after the last crossing; the cursor's rounding may take one more.
  EXPECT_NEAR(d.frames, static_cast<int>((n + 255) / 256) + 1.5, 0.5);
  EXPECT_TRUE(d.nullAgain);
  int peaks = 0;
  // Every sixth frame from the fourth is checked over two frames' 512 samples, keeping away from
  // both ends.
  for (int f = 4; f + 2 < d.frames - 4; f += 6) {
    const int16_t *x = d.samples.data() + 256 * f;
    int best = 1;
    double bestPower = 0;
    // Bin 0 is skipped so a DC offset cannot win.
    for (int j = 1; j < 256; ++j) {
      const double p = BinPower(x, j);
      if (p > bestPower) {
        bestPower = p;
        best = j;
      }
    }
    // The tolerance is one bin width, 750 Hz.
    EXPECT_NEAR(best * 384000.0 / 512, 40000, 750) << "frame " << f;
    EXPECT_GT(bestPower, 1e9);
    ++peaks;
  }
  EXPECT_GT(peaks, 5);
}

TEST(FileZC, CrossingsFarApartDoNotFlip) {
  // 60 ms between crossings: no frame has flips, so nothing but silence.
  auto r = FromBytes(WithCodes(132, EncodeZcIntervals(SteadyIntervals(480000, 3)), 25000, 8), ZcSettings(true));
  // The drain is capped at 20000 frames; more than 100 arrive and all are silent.
  const DrainedFrames d = Drain(*r, 20000);
  EXPECT_GT(d.frames, 100);
  for (int16_t s : d.samples) ASSERT_EQ(s, 0);
}

TEST(FileZC, EmptyDataIsAnEmptyReadableInput) {
  auto r = FromBytes(WithCodes(132, {}), ZcSettings(true));
  ASSERT_TRUE(r->IsOk());
  EXPECT_EQ(r->GetPointCount(), 0);
  // With no points the count is just the four extra frames seen in the steady-stream count with n
  // = 0.
  EXPECT_EQ(r->GetSampleCount(), 4 * 256);
  const DrainedFrames d = Drain(*r);
  EXPECT_EQ(d.frames, 1);
}

TEST(FileZC, DamagedInputEndsAndStaysInsideTheBuffer) {
  // Random code bytes of every version, cut at many lengths: the reader
  // ends, and never reports more intervals than code bytes.
  std::mt19937 rng(7);
  // Resolutions run from 1 to 1 + 255 × 97 and ratios from 1 to 255, so neither is ever zero.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int version = 129; version <= 132; ++version) {
    Bytes codes(600);
    for (auto &b : codes) b = static_cast<uint8_t>(byte(rng));
    const Bytes full = WithCodes(version, codes, 1 + byte(rng) * 97, 1 + byte(rng) % 255);
    // Cuts start at 288, the shorter header size, and step by 37 to land at varied places inside
    // codes.
    for (size_t cut = 288; cut <= full.size(); cut += 37) {
      const Bytes part(full.begin(), full.begin() + cut);
      for (bool wav : {false, true}) {
        auto r = FromBytes(part, ZcSettings(wav));
        if (!r->IsOk()) continue;
        // Every interval needs at least one code byte, so the bytes past 288 bound the count; for
        // version 132 the data starts later still.
        EXPECT_LE(r->GetPointCount(), static_cast<int>(cut - 288));
        // Random long codes make hours of silence: a bounded read.
        const DrainedFrames d = Drain(*r, 2000);
        // Only a drain that ended by itself before the cap must keep returning null.
        if (d.frames < 2000) {
          EXPECT_TRUE(d.nullAgain);
        }
      }
    }
  }
}

TEST(FileZC, HugeStatusCountsMergeTheRest) {
  Bytes codes;
  // Fifty status pairs with large counts precede twenty one-byte codes, and the merges absorb all
  // of them.
  for (int i = 0; i < 50; ++i) {
    codes.push_back(0xE1);
    codes.push_back(0xFF);
  }
  for (int i = 0; i < 20; ++i) codes.push_back(0x10);
  auto r = FromBytes(WithCodes(132, codes));
  ASSERT_TRUE(r->IsOk());
  EXPECT_EQ(r->GetPointCount(), 0);
}

class ZcWritable : public ::testing::Test {
protected:
  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void.
  wxString Write(const Bytes &b, const wxString &name = "w.zc") {
    const wxString path = dir_ / name;
    EXPECT_TRUE(WriteBytes(path.utf8_str().data(), b));
    return path;
  }
  ScratchDir dir_;
};

TEST_F(ZcWritable, SetIdAndNoteRewritesHeaderAndGuano) {
  ZcFileParts z = Parts(132);
  z.species = "MYLU !(NV EPFU,[LANO])";
  const Bytes codes = z.codes;
  const wxString path = Write(BuildZc(z));
  {
    // The writable reader lives in its own scope, so it is destroyed before the file is reopened
    // below.
    FileZC r(wxFileName(path), ZcSettings(), true, false);
    ASSERT_TRUE(r.IsWritable());
    // The Tape and Location lines reappear in info.notes after reading back. The rest becomes the
    // GUANO note with each line trimmed.
    r.SetIdAndNote("LACI", "Tape: T9\r\nLocation: Creek\r\n first \r\nsecond");
    EXPECT_TRUE(r.GetError().empty()) << r.GetError().utf8_str().data();
  }
  FileZC back(wxFileName(path), ZcSettings(), false, false);
  ASSERT_TRUE(back.IsOk());
  EXPECT_EQ(back.info.speciesManualId, "LACI");
  // Only the manual ID is replaced; the auto ID and extra species from the old field survive.
  EXPECT_EQ(back.info.speciesAutoId, "EPFU");
  EXPECT_EQ(back.info.extraSpecies, "[LANO]");
  EXPECT_TRUE(back.HasGuano());
  EXPECT_NE(back.meta.Get("Note").Find("first\r\nsecond"), wxNOT_FOUND);
  EXPECT_EQ(back.meta.Get("Species Manual ID"), "LACI");
  EXPECT_NE(back.info.notes.Find("Tape: T9\r\nLocation: Creek\r\n"), wxNOT_FOUND);
  // The data offset now counts the added GUANO, and the code bytes after it are unchanged.
  const Bytes raw(back.GetRawData() + back.GetDataOffset(), back.GetRawData() + back.GetRawLength());
  EXPECT_EQ(raw, codes);
}

TEST_F(ZcWritable, FilterRangeMarksIntervals) {
  // Ten 100 µs intervals; the six from 0.0002 s on are marked, and a mark
  // merges only what its count holds above 5: one interval.
  const wxString path = Write(WithCodes(132, EncodeZcIntervals(SteadyIntervals(100, 10))));
  {
    FileZC r(wxFileName(path), ZcSettings(), true, false);
    // Times are in seconds: 0.00015 to 0.00075 covers the six points at 200 through 700 µs.
    r.FilterRange(0.00015, 0.00075, 0, 0);
  }
  FileZC back(wxFileName(path), ZcSettings(), false, false);
  ASSERT_TRUE(back.IsOk());
  const std::vector<double> v = Intervals(back);
  // Ten intervals become nine, with the 200 µs one as the merge. The last time stays at 1000 µs.
  EXPECT_EQ(v, (std::vector<double>{100, 200, 100, 100, 100, 100, 100, 100, 100}));
  EXPECT_DOUBLE_EQ(back.GetTimes()[back.GetPointCount() - 1], 1000);
}

// Frequency limits past half the rate (or below 0) would index rows the banks
// do not have: they are clamped, and the audible rate synthesises at 48 kHz.
TEST(FileZC, LimitsOutsideTheBanksAreClamped) {
  // At 48000 samples per second half the rate is 24 kHz. The first row lies wholly above it, the
  // second starts below 0 and ends above it, and the third lies inside.
  const std::pair<double, double> limits[] = {{30000, 120000}, {-5000, 300000}, {250, 10000}};
  for (const auto &l : limits) {
    ReaderSettings s = ZcSettings(true);
    // globalMode 1 switches synthesis to the 48000 rate checked below.
    s.globalMode = 1;
    s.window.minFrequency = l.first;
    s.window.maxFrequency = l.second;
    // 4 kHz at ratio 1: one crossing every 125 µs.
    auto r = FromBytes(WithCodes(132, EncodeZcIntervals(SteadyIntervals(125, 800)), 25000, 1), s);
    ASSERT_TRUE(r->IsOk());
    EXPECT_EQ(r->GetSampleRate(), 48000);
    const DrainedFrames d = Drain(*r);
    EXPECT_GT(d.frames, 10) << l.first;
    EXPECT_TRUE(d.nullAgain);
  }
}

}  // namespace file_zc_test
