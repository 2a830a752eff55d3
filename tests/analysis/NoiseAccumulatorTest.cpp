/*
 * Tests the accumulator that collects per-second band energies over one span and turns them into
 * min, mean, max and SELcum levels in dB, a gain correction, and CSV and JSON text. Each test
 * calls Init with options and a span in seconds, then Add calls. Each Add takes band values, a
 * second index, the time covered within that second and a gain. ComputeStats follows, and the
 * getters are read only after it. Only seconds covered almost completely enter the statistics.
 * ComputeStats(true) zeroes the slots it used and keeps them; ComputeStats(false) frees them.
 * Reset clears the covered time.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/NoiseAccumulator.h"
#include "analysis/NoiseBandTable.h"
#include "tests/analysis/NoiseTestSupport.h"

namespace noise_accumulator_test {

// A table with the given bands on, shared by the tests of this file.
const NoiseBandTable *Bands(std::initializer_list<int> on) {
  // The table is allocated and never freed, so the static pointer each test keeps stays valid for
  // the whole run.
  NoiseBandTable *t = new NoiseBandTable;
  for (int b : on) t->EnableBand(b);
  return t;
}

NoiseOptions Options(const NoiseBandTable *bands, bool mn, bool mean, bool mx, bool sel) {
  NoiseOptions o;
  o.bands = bands;
  o.min = mn;
  o.mean = mean;
  o.max = mx;
  o.selCum = sel;
  return o;
}

// Converts an energy ratio to decibels: 0.01 gives -20 and 0.001 gives -30.
double Db(double e) { return 10 * std::log10(e); }

TEST(NoiseAccumulator, StatisticsCountOnlyWellCoveredSeconds) {
  static const NoiseBandTable *bands = Bands({40, 50});
  NoiseAccumulator acc;
  acc.Init(Options(bands, true, true, true, false), 10);
  EXPECT_EQ(acc.GetSeconds(), 10);
  EXPECT_EQ(acc.GetBandCount(), 2);
  const float l1[2] = {0.01f, 0.001f}, l2[2] = {0.02f, 0.001f}, l4[2] = {0.04f, 0.001f}, loud[2] = {10, 10};
  acc.Add(l1, 0, 0.6, 1);  // one second from two pieces
  acc.Add(l1, 0, 0.4, 1);
  acc.Add(l2, 1, 1.0, 1);
  acc.Add(l4, 2, 1.0, 1);
  acc.Add(loud, 3, 0.5, 1);   // half a second: not counted
  acc.Add(loud, 10, 1.0, 1);  // beyond the span: not added
  acc.Add(loud, -1, 1.0, 1);
  // Covered time is 0.6 + 0.4 + 1 + 1 + 0.5 = 3.5; seconds 10 and -1 lie outside the 10-second
  // span and add nothing.
  EXPECT_DOUBLE_EQ(acc.GetCovered(), 3.5);
  EXPECT_NEAR(acc.GetSlotValue(0, 0), 1.0, 1e-6);
  ASSERT_TRUE(acc.ComputeStats(true));
  // Only seconds 0, 1 and 2 are full, so the loud half second is ignored. Min is 0.01 and max is
  // 0.04, and the mean is the energy average (0.01 + 0.02 + 0.04) / 3 before conversion to dB.
  EXPECT_NEAR(acc.GetMin()[0], Db(0.01), 1e-4);
  EXPECT_NEAR(acc.GetMax()[0], Db(0.04), 1e-4);
  EXPECT_NEAR(acc.GetMean()[0], Db(0.07 / 3), 1e-4);
  EXPECT_NEAR(acc.GetMean()[1], -30.0, 1e-4);
  // selCum was off, so no SELcum values exist; every gain was 1, so the correction is 0 dB.
  EXPECT_TRUE(acc.GetSelCum().empty());
  EXPECT_DOUBLE_EQ(acc.GetCorrection(), 0.0);
  // Kept slots are zeroed; the covered time stays until Reset.
  EXPECT_EQ(acc.GetSlotValue(0, 0), 0.0f);
  EXPECT_EQ(acc.GetSlotValue(2, 1), 0.0f);
  EXPECT_DOUBLE_EQ(acc.GetCovered(), 3.5);
  acc.Reset();
  // After Reset nothing is covered, so ComputeStats refuses.
  EXPECT_FALSE(acc.ComputeStats(true));
}

TEST(NoiseAccumulator, RefusesLessThanOneSecondOrNoFullSecond) {
  static const NoiseBandTable *bands = Bands({50});
  const float l[1] = {0.5f};
  NoiseAccumulator acc;
  acc.Init(Options(bands, true, true, true, true), 5);
  acc.Add(l, 0, 0.99, 1);
  // A total below one second is refused even though second 0 is 99 % covered.
  EXPECT_FALSE(acc.ComputeStats(true));
  // 1.2 s covered in pieces, no second more than 99 % covered.
  acc.Clear();
  acc.Add(l, 0, 0.6, 1);
  acc.Add(l, 1, 0.6, 1);
  EXPECT_DOUBLE_EQ(acc.GetCovered(), 1.2);
  // Total coverage above one second is not enough on its own; at least one second must be nearly
  // full.
  EXPECT_FALSE(acc.ComputeStats(true));
}

// A span is only as large as the seconds that receive data: a recording whose header
// claims two billion seconds costs what its real audio costs.
TEST(NoiseAccumulator, HugeClaimedSpanCostsOnlyWhatIsAdded) {
  static const NoiseBandTable *bands = Bands({50});
  const float l[1] = {0.01f};
  NoiseAccumulator acc;
  // The span size is only recorded; two added seconds of energy 0.01 still give a mean of -20 dB.
  acc.Init(Options(bands, true, true, true, true), 2000000000L);
  EXPECT_EQ(acc.GetSeconds(), 2000000000L);
  acc.Add(l, 0, 1, 1);
  acc.Add(l, 1, 1, 1);
  ASSERT_TRUE(acc.ComputeStats(true));
  EXPECT_NEAR(acc.GetMean()[0], -20.0, 1e-4);
}

TEST(NoiseAccumulator, CorrectionIsTheMeanGain) {
  static const NoiseBandTable *bands = Bands({50});
  const float l[1] = {1};
  NoiseAccumulator acc;
  acc.Init(Options(bands, false, true, false, false), 4);
  // Second 0 gets half a second at gain 1 and half at gain 4; second 1 a full second at gain 2.5.
  acc.Add(l, 0, 0.5, 1.0);
  acc.Add(l, 0, 0.5, 4.0);
  acc.Add(l, 1, 1.0, 2.5);
  ASSERT_TRUE(acc.ComputeStats(false));
  // The time-weighted mean gain is (0.5 × 1 + 0.5 × 4 + 1 × 2.5) / 2 = 2.5, reported as 20
  // log10(2.5) dB.
  EXPECT_NEAR(acc.GetCorrection(), 20 * std::log10(2.5), 1e-9);
  // ComputeStats(false) frees the slots, unlike the zeroing that ComputeStats(true) does.
  EXPECT_EQ(acc.GetSeconds(), 0);  // slots freed
}

TEST(NoiseAccumulator, SplitSpanOverSecondBoundaries) {
  const struct {
    double t, d;
    int pieces;
    long long s0;
    double w0, w1;
  } cases[] = {
      {0.0, 0.5, 1, 0, 0.5, 0},
      {0.5, 0.5, 1, 0, 0.5, 0},
      {0.75, 0.5, 2, 0, 0.25, 0.25},
      {3.2, 0.8, 1, 3, 0.8, 0},
      {0.524288, 0.524288, 2, 0, 0.475712, 0.048576},
      {-0.25, 0.5, 2, -1, 0.25, 0.25},
  };
  for (const auto &c : cases) {
    long long s[2];
    double w[2];
    // SplitSpan splits a span into one piece, or two when it crosses a whole second. It writes
    // each piece's second to s and its width to w. Example: start 0.75, length 0.5 gives 0.25 in
    // second 0 and 0.25 in second 1. Start 0.524288 ends at 1.048576, so 0.475712 stays in second
    // 0 and 0.048576 in second 1. A negative start floors to second -1.
    ASSERT_EQ(NoiseAccumulator::SplitSpan(c.t, c.d, s, w), c.pieces) << c.t;
    EXPECT_EQ(s[0], c.s0);
    EXPECT_NEAR(w[0], c.w0, 1e-12);
    if (c.pieces == 2) {
      // A second piece always falls in the second after the first.
      EXPECT_EQ(s[1], c.s0 + 1);
      EXPECT_NEAR(w[1], c.w1, 1e-12);
    }
  }
}

// SELcum over a span of one-second slots: energy < 0 marks a missing second, a second
// entry below 1 a partly covered one.
struct SelCase {
  const char *name;
  std::vector<std::pair<double, double>> slots;  // (energy, coverage)
  // Copied into selOnDb and selOffDb, the on and off thresholds relative to the mean level.
  double onDb, offDb;
  double total;  // 0: no event
};

class NoiseSelCumTest : public ::testing::TestWithParam<SelCase> {};

TEST_P(NoiseSelCumTest, EventsCountEachSecondOnce) {
  static const NoiseBandTable *bands = Bands({50});
  const SelCase &c = GetParam();
  NoiseOptions o = Options(bands, false, true, false, true);
  o.selOnDb = c.onDb;
  o.selOffDb = c.offDb;
  NoiseAccumulator acc;
  acc.Init(o, (long)c.slots.size());
  for (size_t s = 0; s < c.slots.size(); s++) {
    // Negative energy marks a second that receives no Add at all.
    if (c.slots[s].first < 0) continue;
    // The energy is divided by the coverage. A coverage of 0.5 then makes E(25, 0.5) add level 50
    // over half a second.
    const float l[1] = {(float)(c.slots[s].first / c.slots[s].second)};
    acc.Add(l, (long)s, c.slots[s].second, 1);
  }
  ASSERT_TRUE(acc.ComputeStats(true));
  if (c.total == 0) {
    // With no expected total, band 0 must report no event at all.
    EXPECT_FALSE(acc.HadEvent(0));
  } else {
    ASSERT_TRUE(acc.HadEvent(0));
    // The expected total is the summed energy of the event's seconds: 50 + 50 = 100, or 15 + 50 =
    // 65 when the second before the trigger joins.
    EXPECT_NEAR(acc.GetSelCum()[0], Db(c.total), 1e-4);
  }
}

// Coverage 1 here only avoids dividing by zero; the negative energy makes the loop skip the
// second.
const std::pair<double, double> kMissing{-1, 1};
std::pair<double, double> E(double e, double coverage = 1) { return {e, coverage}; }

// In "OnAboveEverything" the mean is (3 + 50) / 4 = 13.25, and the on level of 30 dB above it
// exceeds 50, so no second ever triggers.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoiseSelCumTest,
    ::testing::Values(
        // mean 10.8: on 21.5, off 10.8
        SelCase{"EventAtTheEnd", {E(1), E(1), E(1), E(1), E(1), E(1), E(1), E(1), E(50), E(50)}, 3, 0, 100},
        // the event runs into the missing seconds after the recording
        SelCase{"EventIntoMissingSeconds",
                {E(1), E(1), E(1), E(1), E(1), E(1), E(1), E(1), E(50), E(50), kMissing, kMissing},
                3,
                0,
                100},
        // mean 11.9: on 23.7, off 11.9; a gap and a half-covered second end events too
        SelCase{"EventIntoAGap", {E(1), E(1), E(1), E(1), E(1), E(1), E(50), E(50), kMissing, E(1)}, 3, 0, 100},
        SelCase{
            "EventIntoAPartSecond", {E(1), E(1), E(1), E(1), E(1), E(1), E(50), E(50), E(25, 0.5), E(1)}, 3, 0, 100},
        // mean 7.3: on 29.1, off 7.3; the second before the trigger belongs to the event
        SelCase{"EventReachesBack", {E(1), E(1), E(1), E(1), E(1), E(1), E(15), E(50), E(1), E(1)}, 6, 0, 65},
        SelCase{"TwoEvents", {E(50), E(1), E(1), E(1), E(1), E(1), E(1), E(1), E(1), E(50)}, 3, 0, 100},
        SelCase{"SteadyLevelHasNoEvent", {E(1), E(1), E(1), E(1)}, 3, 0, 0},
        SelCase{"OnAboveEverything", {E(1), E(1), E(1), E(50)}, 30, 3, 0}),
    [](const ::testing::TestParamInfo<SelCase> &i) { return std::string(i.param.name); });

TEST(NoiseAccumulator, RowValuesAndStatisticsText) {
  static const NoiseBandTable *bands = Bands({40, 17});
  NoiseAccumulator acc;
  acc.Init(Options(bands, true, true, false, false), 5);
  // Columns follow band index, not the order given to Bands, so band 17 (1000 Hz) comes before
  // band 40 (A Weighted).
  const float a[2] = {0.001f, 0.01f}, b[2] = {0.001f, 0.04f};  // band order: 1000 Hz, then A
  acc.Add(a, 0, 1, 1);
  acc.Add(b, 1, 1, 1);
  ASSERT_TRUE(acc.ComputeStats(true));
  wxString row;
  acc.AppendCsvValues(&row);
  // Each enabled band adds min then mean. For band 40: min 0.01 gives -20.0, and mean (0.01 +
  // 0.04) / 2 = 0.025 gives -16.0.
  EXPECT_EQ(row, ",-30.0,-30.0,-20.0,-16.0");
  // samples is the covered time with three decimals. correction is printed with its sign reversed:
  // gain 1 prints -0.0, and gain 2 in the next test prints -6.0.
  EXPECT_EQ(acc.StatisticsJson(),
            "{\"samples\":2.000,\"correction\":-0.0,\"1000.0Hz 1/3 Octave Band\":{\"min\":-30.0,\"mean\":-30.0},"
            "\"A Weighted\":{\"min\":-20.0,\"mean\":-16.0}}");
  EXPECT_EQ(NoiseBandColumnsHeader(Options(bands, true, true, false, false)),
            ",\"1000.0Hz 1/3 Octave Band (Min dB)\",\"1000.0Hz 1/3 Octave Band (Mean dB)\","
            "\"A Weighted (Min dB)\",\"A Weighted (Mean dB)\"");
}

TEST(NoiseAccumulator, AllStatisticsWithAndWithoutAnEvent) {
  static const NoiseBandTable *bands = Bands({49, 50});
  NoiseOptions o = Options(bands, true, true, true, true);
  o.selOnDb = 3;
  o.selOffDb = 0;
  NoiseAccumulator acc;
  acc.Init(o, 4);
  // Band 49 steady (no event), band 50 with one loud second.
  const float quiet[2] = {0.01f, 0.01f}, loud[2] = {0.01f, 1.0f};
  // Gain 2 is used throughout, so the correction becomes 20 log10(2) ≈ 6.0 dB.
  acc.Add(quiet, 0, 1, 2);
  acc.Add(quiet, 1, 1, 2);
  acc.Add(quiet, 2, 1, 2);
  acc.Add(loud, 3, 1, 2);
  ASSERT_TRUE(acc.ComputeStats(true));
  wxString row;
  acc.AppendCsvValues(&row);
  // Band 49 is steady at 0.01, so min, mean and max are -20 and its SELcum cell is empty. Band
  // 50's mean is (3 × 0.01 + 1) / 4 = 0.2575, giving -5.9. Its max and SELcum are 0 dB, from the
  // single event second of energy 1.
  EXPECT_EQ(row, ",-20.0,-20.0,-20.0,,-20.0,-5.9,0.0,0.0");
  // JSON orders each band as min, max, mean, SELcum, while the CSV row orders min, mean, max,
  // SELcum.
  EXPECT_EQ(acc.StatisticsJson(),
            "{\"samples\":4.000,\"correction\":-6.0,"
            "\"10Hz - 10kHz\":{\"min\":-20.0,\"max\":-20.0,\"mean\":-20.0},"
            "\"10Hz - 192kHz\":{\"min\":-20.0,\"max\":0.0,\"mean\":-5.9,\"SELcum\":0.0}}");
  EXPECT_EQ(NoiseBandColumnsHeader(o),
            ",\"10Hz - 10kHz (Min dB)\",\"10Hz - 10kHz (Mean dB)\",\"10Hz - 10kHz (Max dB)\","
            "\"10Hz - 10kHz (SELcum dB)\",\"10Hz - 192kHz (Min dB)\",\"10Hz - 192kHz (Mean dB)\","
            "\"10Hz - 192kHz (Max dB)\",\"10Hz - 192kHz (SELcum dB)\"");
}

TEST(NoiseAccumulator, DigitalSilenceStaysNumeric) {
  static const NoiseBandTable *bands = Bands({50});
  NoiseAccumulator acc;
  acc.Init(Options(bands, true, true, true, true), 3);
  const float zero[1] = {0};
  acc.Add(zero, 0, 1, 1);
  acc.Add(zero, 1, 1, 1);
  ASSERT_TRUE(acc.ComputeStats(true));
  wxString row;
  acc.AppendCsvValues(&row);
  // Zero energy is floored at -300 dB rather than minus infinity; no event is found, so the SELcum
  // cell stays empty.
  EXPECT_EQ(row, ",-300.0,-300.0,-300.0,");
  EXPECT_EQ(
      acc.StatisticsJson(),
      "{\"samples\":2.000,\"correction\":-0.0,\"10Hz - 192kHz\":{\"min\":-300.0,\"max\":-300.0,\"mean\":-300.0}}");
}

TEST(NoiseQuoteCsv, DoublesQuotes) {
  // Every value is wrapped in double quotes and inner quotes are doubled; a comma needs only the
  // wrapping.
  EXPECT_EQ(NoiseQuoteCsv("a"), "\"a\"");
  EXPECT_EQ(NoiseQuoteCsv("rec\"1\".wav"), "\"rec\"\"1\"\".wav\"");
  EXPECT_EQ(NoiseQuoteCsv(""), "\"\"");
  EXPECT_EQ(NoiseQuoteCsv("a,b"), "\"a,b\"");
}

}  // namespace noise_accumulator_test
