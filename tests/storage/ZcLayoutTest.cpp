// The written zero-crossing layout, checked by the program's own reader: code
// bytes against a table, event streams of every code form (and a gap longer
// than one code holds) read back within half a microsecond, and the header's
// date, position, ratio and text fields.

#include "ReaderTestUtil.h"

#include "foundation/VirtualFile.h"
#include "storage/FileZC.h"
#include "storage/ZcLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zc_layout_test {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<FileZC> Read(const Bytes &file, const wxString &name = "out.zc") {
  return std::make_unique<FileZC>(wxFileName(name), std::make_unique<VirtualFile>(file), PlainReaderSettings());
}

Bytes FileOf(const ZcHeaderValues &values, const Bytes &codes) {
  Bytes file(kZcHeader132);
  ZcWriteHeader132(file.data(), values);
  file.insert(file.end(), codes.begin(), codes.end());
  return file;
}

std::string Text(const Bytes &b, size_t offset, size_t size) {
  return std::string(b.begin() + offset, b.begin() + offset + size);
}

struct CodeCase {
  int64_t value, previous;
  Bytes bytes;
};

TEST(ZcLayout, IntervalCodes) {
  const CodeCase cases[] = {
      {1000, 0, {0x83, 0xE8}},
      {1001, 1000, {0x01}},
      {1000, 1001, {0x7F}},
      {1063, 1000, {0x3F}},
      {1064, 1000, {0x84, 0x28}},  // a difference of 64 takes the full form
      {937, 1000, {0x41}},         // -63
      {936, 1000, {0x83, 0xA8}},
      {8191, 0, {0x9F, 0xFF}},
      {8192, 0, {0xA0, 0x20, 0x00}},
      {0x1FFFFF, 0, {0xBF, 0xFF, 0xFF}},
      {0x200000, 0, {0xC0, 0x20, 0x00, 0x00}},
      {kZcMaxCode, 0, {0xDF, 0xFF, 0xFF, 0xFF}},
  };
  for (const CodeCase &c : cases) {
    uint8_t out[4];
    const int n = ZcEncodeInterval(c.value, c.previous, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value << " after " << c.previous;
  }
}

TEST(ZcLayout, RemainderCarriesOverToTheNextInterval) {
  ZcIntervalWriter w;
  w.Restart();
  Bytes codes;
  for (double t : {1000.4, 2000.8, 3001.2}) w.AddEvent(t, &codes);
  EXPECT_EQ(codes, (Bytes{0x83, 0xE8, 0x01, 0x7F}));
  EXPECT_EQ(w.Intervals(), 3);
}

// Random streams mixing every code form: every event is read back, in order, within
// half a microsecond. They stay inside the span a reader accepts.
TEST(ZcLayout, EventStreamsReadBackWithinHalfAMicrosecond) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double ranges[] = {150, 8000, 2.0e6, 6.0e6};
    std::vector<double> events;
    double t = 0;
    for (int i = 0; i < 1200; ++i) {
      const double range = ranges[i % 7 == 0 ? 1 + (i / 7) % 3 : 0];
      t += 3.0 + unit(random) * range;
      events.push_back(t);
    }
    ASSERT_LT(t, FileZC::kMaxSpanSeconds * 1e6);
    ZcIntervalWriter w;
    w.Restart();
    Bytes codes;
    for (double e : events) w.AddEvent(e, &codes);
    EXPECT_EQ(w.Intervals(), static_cast<int64_t>(events.size()));

    const std::unique_ptr<FileZC> r = Read(FileOf(ZcHeaderValues(), codes));
    ASSERT_TRUE(r->IsOk()) << r->GetError();
    ASSERT_EQ(r->GetPointCount(), static_cast<int>(w.Intervals()));
    const double *times = r->GetTimes();
    int k = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      while (k < r->GetPointCount() && times[k] < events[i] - 0.5) ++k;
      ASSERT_LT(k, r->GetPointCount()) << "seed " << seed << " event " << i;
      ASSERT_LE(std::fabs(times[k] - events[i]), 0.5) << "seed " << seed << " event " << i;
      ++k;
    }
  }
}

// A gap past 29 bits gains exactly the crossings it is split by: whole largest codes,
// then the rest.
TEST(ZcLayout, GapPastTwentyNineBitsIsSplit) {
  ZcIntervalWriter w;
  w.Restart();
  Bytes codes;
  w.AddEvent(100, &codes);
  w.AddEvent(100 + 3.0 * kZcMaxCode + 1234.6, &codes);
  EXPECT_EQ(w.Intervals(), 5);
  EXPECT_EQ(codes, (Bytes{0x80, 0x64, 0xDF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x84, 0xD3}));
}

TEST(ZcLayout, HeaderCarriesDateRatioAndPosition) {
  ZcHeaderValues v;
  v.divRatio = 16;
  const int date[7] = {2021, 11, 3, 8, 5, 42, 370};
  std::copy(date, date + 7, v.date);
  v.latitude = 4012345;
  v.longitude = -10512345;
  const Bytes file = FileOf(v, {0x83, 0xE8, 0x01, 0x7F});
  EXPECT_EQ(Text(file, 14, 8), "21/11/03");
  EXPECT_EQ(Text(file, 314, 18), "N4012345 W10512345");
  EXPECT_EQ(Text(file, 6, 8), std::string(8, ' '));
  EXPECT_EQ(Text(file, 128, 153), std::string(153, ' '));

  const std::unique_ptr<FileZC> r = Read(file);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetVersion(), 132);
  EXPECT_EQ(r->GetResolution(), 25000);
  EXPECT_EQ(r->GetDivRatio(), 16);
  EXPECT_EQ(r->GetDataOffset(), 336);
  int got[7];
  r->GetDateTime(&got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6]);
  EXPECT_EQ(std::vector<int>(got, got + 7), std::vector<int>(date, date + 7));
  int mask = 0, latitude = 0, longitude = 0, tag = 0;
  ASSERT_NE(r->ReadFrame(&mask, &latitude, &longitude, &tag), nullptr);
  EXPECT_EQ(latitude, 4012345);
  EXPECT_EQ(longitude, -10512345);
  ASSERT_EQ(r->GetPointCount(), 3);
  EXPECT_EQ(r->GetTimes()[2], 3001.0);

  // Neither date nor position: the date text of the zero values, blanks for the
  // position, read as undated and unplaced.
  const Bytes bare = FileOf(ZcHeaderValues(), {0x83, 0xE8});
  EXPECT_EQ(Text(bare, 14, 8), "00/00/00");
  EXPECT_EQ(Text(bare, 314, 18), std::string(18, ' '));
  const std::unique_ptr<FileZC> b = Read(bare);
  b->GetDateTime(&got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6]);
  EXPECT_EQ(got[0], 0);
  ASSERT_NE(b->ReadFrame(&mask, &latitude, &longitude, &tag), nullptr);
  EXPECT_EQ(latitude, 0);
  EXPECT_EQ(longitude, 0);
}

TEST(ZcLayout, NoteLinesFillTheirFields) {
  Bytes file(kZcHeader132);
  ZcWriteHeader132(file.data(), ZcHeaderValues());
  const wxString notes =
      ZcPutNoteFields(file.data(), "Tape: T1\r\nLocation: Bridge 4, east side\r\n  first  \r\nSpec: S-7\r\n\r\nsecond");
  EXPECT_EQ(notes, "first\r\nsecond");
  EXPECT_EQ(Text(file, 6, 8), "T1      ");
  EXPECT_EQ(Text(file, 22, 40), "Bridge 4, east side" + std::string(21, ' '));
  EXPECT_EQ(Text(file, 112, 16), "S-7" + std::string(13, ' '));
  EXPECT_EQ(Text(file, 128, 153), "first\r\nsecond" + std::string(140, ' '));
  // Too long for its field: the first characters.
  ZcPutNoteFields(file.data(), "Tape: 0123456789");
  EXPECT_EQ(Text(file, 6, 8), "01234567");
  // Latin-1 bytes as they are; a character beyond Latin-1 leaves its field blank.
  Bytes latin(kZcHeader132);
  ZcPutNoteFields(latin.data(), wxString::FromUTF8("Spec: Br\xc3\xbc"
                                                   "cke"));
  EXPECT_EQ(Text(latin, 112, 16),
            "Br\xfc"
            "cke" +
                std::string(10, ' '));
  ZcPutNoteFields(latin.data(), wxString::FromUTF8("Spec: \xe2\x82\xac 5"));
  EXPECT_EQ(Text(latin, 112, 16), std::string(16, ' '));

  // An empty tag line leaves its field, no other lines leave the notes.
  EXPECT_EQ(ZcPutNoteFields(file.data(), "Tape: \r\n"), "");
  EXPECT_EQ(Text(file, 6, 8), "01234567");
  EXPECT_EQ(Text(file, 128, 5), "first");

  const std::unique_ptr<FileZC> r = Read(file);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_NE(r->info.notes.Find("Tape: 01234567\r\n"), wxNOT_FOUND) << r->info.notes;
  EXPECT_NE(r->info.notes.Find("Location: Bridge 4, east side\r\n"), wxNOT_FOUND) << r->info.notes;
  EXPECT_NE(r->info.notes.Find("Spec: S-7\r\n"), wxNOT_FOUND) << r->info.notes;
}

struct SpeciesCase {
  const char *manual, *autoId, *alternates, *field;
};

TEST(ZcLayout, SpeciesField) {
  const SpeciesCase cases[] = {
      {"", "MYLU", "", "MYLU (NV MYLU)"},
      {"EPFU", "MYLU", "", "EPFU !(NV MYLU)"},
      {"", "MYLU", "EPFU,LANO", "MYLU (NV MYLU,[EPFU,LANO])"},
      // 51 characters with both alternates: the last one goes.
      {"Eptesicus fuscus", "Myotis lucifugus", "MYSE,LANO", "Eptesicus fuscus !(NV Myotis lucifugus,[MYSE])"},
      // Still too long with one: none are kept.
      {"Eptesicus fuscus", "Myotis lucifugus", "Myotis septentrionalis", "Eptesicus fuscus !(NV Myotis lucifugus)"},
      // Nothing left to drop: the first 50 characters.
      {"Eptesicus fuscus fuscus", "Myotis lucifugus lucifugus", "",
       "Eptesicus fuscus fuscus !(NV Myotis lucifugus luci"},
  };
  for (const SpeciesCase &c : cases) {
    EXPECT_EQ(ZcSpeciesField(c.manual, c.autoId, c.alternates), c.field) << c.manual << "/" << c.autoId;
  }
}

}  // namespace zc_layout_test
