/*
 * Tests Classifier directly on raw .qcl bytes. It covers load errors and their numeric codes,
 * damaged counts, fixture sizes and header fields for versions 5 to 10, and the order of sorted
 * class codes. It also covers detection on synthetic tones through Extractor for every version,
 * ROC threshold choice, score ranking against a threshold step, and crossing streams that must end
 * cleanly. Loaded and Settings wrap the load and the INI reader, and their member order matters as
 * noted there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include "app/ClassifierSettingsFile.h"
#include "autoid/Classifier.h"
#include "autoid/ClassifierPackage.h"
#include "autoid/Extractor.h"
#include "fixtures/QclFixtures.h"

using fixtures::Bytes;

namespace classifier_test {

// Members are built in declaration order, so c and reason already exist when ok's initializer
// calls LoadBytes with them. The reason starts as "?" so a success can be seen to clear it.
struct Loaded {
  Classifier c;
  wxString reason = "?";
  bool ok;
  explicit Loaded(const Bytes &b) : ok(c.LoadBytes(b.data(), b.size(), &reason)) {}
};

// Settings from INI text, read for LoadSettings as start-up reads the settings file.
struct Settings {
  // The text stream is declared before cfg, so it is built before cfg reads from it, and cfg is
  // built before read takes its settings from it.
  wxStringInputStream text;
  wxFileConfig cfg;
  ClassifierSettingReader read;
  explicit Settings(const char *ini)
      : text(ini), cfg(text), read(ClassifierSettingsOf(cfg, ParseClassifierSection(ini))) {}
};

// Start, then each crossing of a tone with the given frequency, pulse count, pulse length in
// milliseconds and ratio, then Finish. The result is only read after Finish.
IdResult Detect(Classifier &c, double hz, int pulses, double ms, int ratio) {
  Extractor x(&c);
  x.Start(ratio);
  for (double t : fixtures::ToneCrossings(hz, pulses, ms, ratio)) x.AddCrossing(t);
  x.Finish();
  return x.result;
}

TEST(ClassifierLoad, ErrorsCarryTheirCodeAndText) {
  Bytes v4 = fixtures::TinyQcl(5);
  v4[4] = 4;
  Bytes v11 = fixtures::TinyQcl(5);
  v11[4] = 11;
  Bytes magic = fixtures::TinyQcl(5);
  magic[3] = 'x';
  struct Case {
    Bytes bytes;
    int rc;
    // Each expected text ends with a space because the reason appends "(code N)" to it. Codes: 2
    // for a short header, 3 for bad magic, 4 for a version out of range.
    const char *text;
  } cases[] = {{Bytes(10, 0), 2, "Unable to read header "},
               {magic, 3, "Bad magic "},
               {v4, 4, "Unsupported version 4.0 "},
               {v11, 4, "Unsupported version 11.0 "}};
  for (const Case &k : cases) {
    Loaded l(k.bytes);
    EXPECT_FALSE(l.ok) << k.text;
    // The package's refusal names the code after the text.
    EXPECT_EQ(l.reason, wxString::Format("%s(code %d)", k.text, k.rc));
    EXPECT_FALSE(l.c.IsOk());
  }
}

TEST(ClassifierLoad, DamagedCountsAreRejected) {
  const Bytes good = fixtures::TinyQcl(9);
  auto patched = [&](size_t at, uint32_t v) {
    fixtures::ByteBuilder b(good);
    b.PutU32BE(at, v);
    return b.Take();
  };
  std::vector<Bytes> bad = {
      patched(14, 257),              // classes
      patched(14, 0),                // no classes
      patched(18, 513),              // sub-models
      patched(18, 3),                // M is not the sum of n
      patched(22, 54),               // feature length
      patched(26 + 68, 0),           // no states
      patched(26 + 68, 0x40000000),  // states past the bytes left
      patched(26 + 64, 0xFFFFFFFF),  // sub-models past M
      Bytes(good.begin(), good.end() - 1),
      Bytes(good.begin(), good.begin() + good.size() / 2),
  };
  fixtures::ByteBuilder noNul(good);
  noNul.Put(26, Bytes(64, 'A'));
  bad.push_back(noNul.Take());
  for (size_t i = 0; i < bad.size(); ++i) {
    Loaded l(bad[i]);
    EXPECT_FALSE(l.ok) << "case " << i;
    // Every kind of damage, including a truncation and a code with no NUL in its 64 bytes, is
    // reported as code 5 "Bad model member (...)".
    EXPECT_TRUE(l.reason.StartsWith("Bad model member ") && l.reason.EndsWith(") (code 5)")) << l.reason;
  }
}

TEST(ClassifierLoad, TinyModelsOfEveryVersion) {
  // Versions 5 and 6 have the same size, as do 9 and 10.
  const std::pair<int, size_t> sizes[] = {{5, 3778}, {6, 3778}, {7, 3842}, {8, 3830}, {9, 5182}, {10, 5182}};
  for (auto [v, size] : sizes) {
    const Bytes b = fixtures::TinyQcl(v);
    EXPECT_EQ(b.size(), size) << v;
    wxMemoryInputStream in(b.data(), b.size());
    Classifier c;
    wxString reason = "?";
    ASSERT_TRUE(c.Load(in, &reason)) << v << " " << reason;
    EXPECT_EQ(reason, "");
    EXPECT_TRUE(c.IsOk());
    EXPECT_EQ(c.GetVersion(), v);
    EXPECT_EQ(c.GetClassCount(), 2);
    EXPECT_EQ(c.GetClassCode(c.GetSortedClass(0)), "AAAA");
    EXPECT_EQ(c.GetSlotClass(1), 1);
    EXPECT_EQ(c.GetSlotCount(0), 1);
  }
}

TEST(ClassifierLoad, SortedOrderIsByExactCode) {
  Bytes b = fixtures::TinyQcl(7);
  // Byte 26 is the first character of class 0's code. The comparison is by exact byte value, so
  // "BBBB" comes before "bAAA".
  b[26] = 'b';  // "bAAA" after "BBBB": capitals sort first
  Loaded l(b);
  ASSERT_TRUE(l.ok) << l.reason;
  EXPECT_EQ(l.c.GetSortedClass(0), 1);
  EXPECT_EQ(l.c.GetSortedClass(1), 0);
}

class KnownAnswers : public ::testing::TestWithParam<int> {};

TEST_P(KnownAnswers, TonesNameTheirClass) {
  const int v = GetParam();
  Loaded l(fixtures::TinyQcl(v));
  ASSERT_TRUE(l.ok) << l.reason;
  {
    Settings s("");
    l.c.LoadSettings(s.read);
  }
  EXPECT_TRUE(l.c.IsConfigured());
  // Empty settings leave the ROC index at 1.
  EXPECT_EQ(l.c.GetRocIndex(), 1);
  for (int ratio : {8, 4, 16}) {
    const IdResult a = Detect(l.c, 40000, 10, 5, ratio);
    EXPECT_EQ(a.id, 0) << "ratio " << ratio;
    EXPECT_EQ(a.analysed, 10) << "ratio " << ratio;
    EXPECT_EQ(a.matching, 10);
    // From version 9 the score is only near 1.0; earlier versions give exactly 1.0.
    EXPECT_NEAR(a.score, 1.0, v >= 9 ? 0.05 : 1e-6);
    EXPECT_EQ(a.alternate1, -1);
    EXPECT_EQ(a.alternate2, -1);
    const IdResult b = Detect(l.c, 25000, 10, 5, ratio);
    EXPECT_EQ(b.id, 1) << "ratio " << ratio;
    EXPECT_EQ(b.analysed, 10);
  }
  // A single 1.5 ms pulse is not analysed, so no class is named.
  const IdResult shortPulse = Detect(l.c, 40000, 1, 1.5, 8);
  EXPECT_EQ(shortPulse.analysed, 0);
  EXPECT_EQ(shortPulse.id, -1);
}

TEST_P(KnownAnswers, OnlyTheEnabledClassIsReported) {
  const int v = GetParam();
  Loaded l(fixtures::TinyQcl(v));
  ASSERT_TRUE(l.ok) << l.reason;
  {
    Settings s("[classifier]\nBBBB=1\n");
    l.c.LoadSettings(s.read);
  }
  EXPECT_FALSE(l.c.IsClassEnabled(0));
  EXPECT_TRUE(l.c.IsClassEnabled(1));
  for (double hz : {40000.0, 25000.0}) {
    const IdResult r = Detect(l.c, hz, 10, 5, 8);
    EXPECT_EQ(r.analysed, 10);
    // With only BBBB enabled, versions 9 and 10 name class 1 for both tones, while earlier
    // versions name nothing.
    EXPECT_EQ(r.id, v >= 9 ? 1 : -1) << hz;
  }
}

TEST_P(KnownAnswers, AThirdClassOnlyWhenEnabled) {
  const int v = GetParam();
  Loaded l(fixtures::TinyQcl(v, true));
  ASSERT_TRUE(l.ok) << l.reason;
  {
    Settings s("[classifier]\nAAAA=1\nBBBB=1\n");
    l.c.LoadSettings(s.read);
  }
  EXPECT_EQ(Detect(l.c, 40000, 10, 5, 8).id, 0);
  EXPECT_EQ(Detect(l.c, 25000, 10, 5, 8).id, 1);
  {
    // Empty settings enable every class, so the third class (2) is named for the 60 kHz tone.
    Settings s("");
    l.c.LoadSettings(s.read);
  }
  EXPECT_EQ(Detect(l.c, 60000, 10, 5, 8).id, 2);
  EXPECT_EQ(Detect(l.c, 40000, 10, 5, 8).id, 0);
}

// Range(5, 11) runs versions 5 to 10.
INSTANTIATE_TEST_SUITE_P(Versions, KnownAnswers, ::testing::Range(5, 11));

TEST(ClassifierRoc, ThresholdSearchWeighsMissesAndFalseAlarms) {
  Loaded l(fixtures::TinyQcl(7));
  ASSERT_TRUE(l.ok) << l.reason;
  for (int k = 0; k < 100; ++k) {
    // Cell (0,0) holds 100 up to k=5 and loses 10 per step after that; cell (1,0) falls from 50 to
    // 0 by k=5. Index 5 is the first one that clears (1,0) while (0,0) still holds 100.
    l.c.SetLoadedMatrix(0, 0, k, std::max(0, 100 - 10 * std::max(0, k - 5)));
    l.c.SetLoadedMatrix(1, 0, k, std::max(0, 50 - 10 * k));
    l.c.SetLoadedMatrix(1, 1, k, 100);
    l.c.SetLoadedMatrix(0, 1, k, 0);
  }
  const int expected[4][2] = {{0, 0}, {5, 0}, {5, 0}, {0, 0}};
  for (int roc = 0; roc < 4; ++roc) {
    l.c.SelectRoc(roc);
    EXPECT_EQ(l.c.GetRocIndexFor(0), expected[roc][0]) << "roc " << roc;
    EXPECT_EQ(l.c.GetRocIndexFor(1), expected[roc][1]) << "roc " << roc;
  }
  // A class without test detections adds no miss term.
  l.c.SetLoadedTotal(1, 0);
  l.c.SelectRoc(1);
  EXPECT_EQ(l.c.GetRocIndexFor(0), 5);
}

TEST(ClassifierRank, ThresholdStepAgainstScore) {
  Loaded l(fixtures::TinyQcl(7));
  ASSERT_TRUE(l.ok) << l.reason;
  l.c.SetThresholdStep(0, 50);
  for (auto [vote, named] : {std::pair<double, bool>{0.4, false}, {0.6, true}}) {
    DetectionTally t;
    t.Reset(2);
    t.pulses[0] = 4;
    // exp(4 ln vote + ln 4) is 4 times vote to the fourth. RankSpecies then takes (A/n)^(1/n) with
    // n=4 and gets vote back. A threshold step of 50 rejects 0.4 and accepts 0.6.
    t.votes[0] = 4 * std::log(vote) + std::log(4.0);  // exp(ln(A/n) / n) = vote
    t.votes[0] = std::exp(t.votes[0]);
    t.analysed = 4;
    IdResult r;
    l.c.RankSpecies(t, r);
    EXPECT_NEAR(r.score, vote, 1e-6);
    EXPECT_EQ(r.id, named ? 0 : -1) << vote;
    EXPECT_EQ(r.matching, named ? 4 : 0);
  }
  // One classified pulse is never enough.
  DetectionTally one;
  one.Reset(2);
  one.pulses[0] = 1;
  one.votes[0] = 1;
  one.analysed = 2;
  IdResult r;
  l.c.RankSpecies(one, r);
  EXPECT_EQ(r.id, -1);
}

TEST(ClassifierExtractor, HostileCrossingsEndCleanly) {
  Loaded l(fixtures::TinyQcl(10));
  ASSERT_TRUE(l.ok) << l.reason;
  l.c.LoadSettings();
  Extractor x(&l.c);
  // The ratios include zero, a negative value and an extreme value. The crossing times repeat, go
  // backwards and jump by 1e12; the only requirement is that matching never exceeds analysed.
  for (int ratio : {0, -3, 3, 16, 1000}) {
    x.Start(ratio);
    const double times[] = {0, 0, -5, 1e12, 1e12 + 1, 3, 7, 7, 7, 1e-3, 5e6};
    for (double t : times) x.AddCrossing(t);
    x.Finish();
    EXPECT_LE(x.result.matching, x.result.analysed);
  }
  // An endless smooth run fills the buffer and never classifies past it.
  x.Start(8);
  double t = 0;
  // 5000 crossings exactly 100 apart form one unbroken smooth run.
  for (int i = 0; i < 5000; ++i) x.AddCrossing(t += 100);
  x.Finish();
  EXPECT_EQ(x.result.analysed, 0);
}

}  // namespace classifier_test
