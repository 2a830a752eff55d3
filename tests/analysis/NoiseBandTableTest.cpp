/*
 * Tests the band table: 51 bands, namely 40 third octaves, A to D weighting, five NOAA curves and
 * two flat bands. It checks their display names and settings keys, and weights indexed by
 * frequency in Hz. It also checks enable and switch counting, and summing a power spectrum into
 * band levels. The sums are checked both directly and through a precomputed bin plan, which must
 * agree. Weights exist only for enabled bands, so shared tests use a table with every band on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis/NoiseBandTable.h"

namespace noise_band_table_test {

// Weights are power ratios, hence 10 log10; index f is the frequency in Hz.
double WeightDb(const NoiseBandTable &t, int band, int f) { return 10.0 * std::log10((double)t.GetWeights(band)[f]); }

NoiseBandTable &AllBands() {
  // Built once and never freed, so every test shares the same fully enabled table.
  static NoiseBandTable *t = [] {
    NoiseBandTable *table = new NoiseBandTable;
    for (int b = 0; b < NoiseBandTable::kBandCount; b++) table->EnableBand(b);
    return table;
  }();
  return *t;
}

TEST(NoiseBandTable, NamesAndKeys) {
  NoiseBandTable t;
  EXPECT_EQ(t.GetBandCount(), 51);
  EXPECT_EQ(t.GetEnabledCount(), 0);
  const struct {
    int band;
    const char *name;
    const char *key;
  } cases[] = {
      {0, "    19.7Hz 1/3 Octave Band", "/noise/____19.7Hz_1-3_Octave_Band"},
      {16, "   793.7Hz 1/3 Octave Band", "/noise/___793.7Hz_1-3_Octave_Band"},
      {17, "  1000.0Hz 1/3 Octave Band", "/noise/__1000.0Hz_1-3_Octave_Band"},
      {18, "  1259.9Hz 1/3 Octave Band", "/noise/__1259.9Hz_1-3_Octave_Band"},
      {38, "128000.0Hz 1/3 Octave Band", "/noise/128000.0Hz_1-3_Octave_Band"},
      {39, "161269.9Hz 1/3 Octave Band", "/noise/161269.9Hz_1-3_Octave_Band"},
      {40, "A Weighted", "/noise/A_Weighted"},
      {41, "B Weighted", "/noise/B_Weighted"},
      {42, "C Weighted", "/noise/C_Weighted"},
      {43, "D Weighted", "/noise/D_Weighted"},
      {44, "NOAA Combo LF cetacean", "/noise/NOAA_Combo_LF_cetacean"},
      {45, "NOAA Combo MF cetacean", "/noise/NOAA_Combo_MF_cetacean"},
      {46, "NOAA Combo HF cetacean", "/noise/NOAA_Combo_HF_cetacean"},
      {47, "NOAA Pinniped Phocid", "/noise/NOAA_Pinniped_Phocid"},
      {48, "NOAA Pinniped Ottarid", "/noise/NOAA_Pinniped_Ottarid"},
      {49, "10Hz - 10kHz", "/noise/10Hz_-_10kHz"},
      {50, "10Hz - 192kHz", "/noise/10Hz_-_192kHz"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(t.GetBandName(c.band), c.name) << c.band;
    EXPECT_EQ(t.GetBandKey(c.band), c.key) << c.band;
  }
  // Third-octave names are padded to 26 characters; band 51 is out of range and has an empty name.
  for (int b = 0; b < 40; b++) EXPECT_EQ(t.GetBandName(b).length(), 26u) << b;
  EXPECT_EQ(t.GetBandName(51), "");
}

TEST(NoiseBandTable, ThirdOctaveEdges) {
  const NoiseBandTable &t = AllBands();
  const struct {
    int band, first, last;
  } cases[] = {{0, 17, 22}, {1, 22, 27}, {16, 707, 890}, {17, 890, 1122}, {18, 1122, 1414}, {39, 143675, 181019}};
  for (const auto &c : cases) {
    const float *w = t.GetWeights(c.band);
    EXPECT_EQ(w[c.first - 1], 0.0f) << c.band;
    EXPECT_EQ(w[c.first], 1.0f) << c.band;
    EXPECT_EQ(w[(c.first + c.last) / 2], 1.0f) << c.band;
    EXPECT_EQ(w[c.last], 1.0f) << c.band;
    EXPECT_EQ(w[c.last + 1], 0.0f) << c.band;
  }
  // Adjacent bands share exactly one edge frequency.
  for (int b = 0; b + 1 < 40; b++) {
    const float *w = t.GetWeights(b);
    const float *next = t.GetWeights(b + 1);
    int last = NoiseBandTable::kWeightCount - 1;
    while (w[last] == 0.0f) last--;
    int first = 0;
    while (next[first] == 0.0f) first++;
    // The last non-zero index of band b equals the first of band b+1, so that edge frequency is
    // counted in both bands.
    EXPECT_EQ(last, first) << b;
  }
}

TEST(NoiseBandTable, WeightingCurves) {
  const NoiseBandTable &t = AllBands();
  // Values of the weighting formulas; IEC 61672-1 rounds the A and C ones to 0.1 dB
  // (100 Hz: -19.1 / -0.3, 1 kHz: 0 / 0, 10 kHz: -2.5 / -4.4).
  const struct {
    int band, f;
    double db;
  } cases[] = {
      {40, 100, -19.145}, {40, 1000, 0.000},  {40, 10000, -2.488},  {41, 100, -5.647},
      {41, 1000, 0.0},    {42, 100, -0.302},  {42, 1000, 0.0},      {42, 10000, -4.404},
      {43, 1000, 0.000},  {44, 1000, -0.275}, {47, 100000, -6.021}, {48, 100, -6.021},
  };
  for (const auto &c : cases) EXPECT_NEAR(WeightDb(t, c.band, c.f), c.db, 0.002) << c.band << " at " << c.f;
  EXPECT_NEAR(WeightDb(t, 40, 1000), 0.0, 0.05);
  EXPECT_NEAR(WeightDb(t, 40, 100), -19.1, 0.05);
  EXPECT_NEAR(WeightDb(t, 40, 10000), -2.5, 0.05);
  EXPECT_NEAR(WeightDb(t, 42, 100), -0.3, 0.05);
  EXPECT_NEAR(WeightDb(t, 42, 10000), -4.4, 0.05);

  // D peaks near 3.3 kHz at +11.6 dB.
  int peak = 10;
  // Scans 10 Hz to 22627 Hz, the range where the A to D curves are non-zero.
  for (int f = 10; f <= 22627; f++)
    if (t.GetWeights(43)[f] > t.GetWeights(43)[peak]) peak = f;
  EXPECT_NEAR(peak, 3325, 40);
  EXPECT_NEAR(WeightDb(t, 43, peak), 11.589, 0.002);

  for (int band = 40; band <= 43; band++) {
    const float *w = t.GetWeights(band);
    // A to D weights are zero below 10 Hz and above 22627 Hz.
    EXPECT_EQ(w[9], 0.0f) << band;
    EXPECT_GT(w[10], 0.0f) << band;
    EXPECT_GT(w[22627], 0.0f) << band;
    EXPECT_EQ(w[22628], 0.0f) << band;
  }
  for (int band = 44; band <= 48; band++) {
    // The NOAA curves are zero only at 0 Hz and stay positive up to 191999 Hz.
    EXPECT_EQ(t.GetWeights(band)[0], 0.0f) << band;
    EXPECT_GT(t.GetWeights(band)[1], 0.0f) << band;
    EXPECT_GT(t.GetWeights(band)[191999], 0.0f) << band;
  }
  const struct { int band, first, last; } flat[] = {{49, 10, 10000}, {50, 10, 191999}};
  for (const auto &c : flat) {
    const float *w = t.GetWeights(c.band);
    EXPECT_EQ(w[c.first - 1], 0.0f);
    EXPECT_EQ(w[c.first], 1.0f);
    EXPECT_EQ(w[c.last], 1.0f);
    // Band 50's last non-zero index may be the last table entry, so the index past it is checked
    // only if it exists.
    if (c.last + 1 < NoiseBandTable::kWeightCount) {
      EXPECT_EQ(w[c.last + 1], 0.0f);
    }
  }
}

TEST(NoiseBandTable, SwitchingCountsEachBandOnce) {
  NoiseBandTable t;
  // Any non-zero value switches a band on; switching it on again does not count it twice.
  t.SwitchBand(40, 1);
  t.SwitchBand(40, 7);
  EXPECT_EQ(t.GetEnabledCount(), 1);
  EXPECT_TRUE(t.IsEnabled(40));
  ASSERT_NE(t.GetWeights(40), nullptr);
  t.SwitchBand(17, 1);
  t.SwitchBand(3, 0);  // already off: nothing
  EXPECT_EQ(t.GetEnabledCount(), 2);
  t.SwitchBand(40, 0);
  EXPECT_FALSE(t.IsEnabled(40));
  // A disabled band has no weight array.
  EXPECT_EQ(t.GetWeights(40), nullptr);
  t.DisableBand(40);
  EXPECT_EQ(t.GetEnabledCount(), 1);
  t.SwitchBand(99, 1);
  // Out-of-range band indices are ignored on both sides.
  t.SwitchBand(-1, 1);
  EXPECT_EQ(t.GetEnabledCount(), 1);
}

TEST(NoiseBandTable, LevelsSkipDcNyquistAndBinsPastTheTable) {
  NoiseBandTable t;
  t.EnableBand(50);
  const struct {
    float rate;
    int n;
    int lastBin;  // last bin summed
  } cases[] = {{500000, 524288, 201326}, {384000, 524288, 262143}, {48000, 65536, 32767}};
  for (const auto &c : cases) {
    std::vector<float> power(c.n / 2 + 1, 0.0f);
    power[0] = 1000;        // DC
    power[c.n / 2] = 1000;  // Nyquist
    power[c.lastBin] = 1;
    if (c.lastBin + 1 < c.n / 2) power[c.lastBin + 1] = 100;  // the first bin past the table
    power[c.n / 4] = 0.5f;
    std::vector<float> direct = t.BandLevels(c.rate, c.n, power.data());
    ASSERT_EQ(direct.size(), 1u);
    // DC, Nyquist and the bin past the table are all excluded, leaving 1 + 0.5 = 1.5.
    EXPECT_FLOAT_EQ(direct[0], 1.5f) << c.rate;
    NoiseBinPlan plan;
    t.PlanBins(c.rate, c.n, &plan);
    // binEnd is one past the last bin summed.
    EXPECT_EQ(plan.binEnd, c.lastBin + 1) << c.rate;
    float planned = 0;
    t.BandLevels(plan, power.data(), &planned);
    EXPECT_FLOAT_EQ(planned, 1.5f) << c.rate;
  }
}

class NoiseBandPlanTest : public ::testing::TestWithParam<int> {};

// The planned levels are the direct ones, for every band and rate.
TEST_P(NoiseBandPlanTest, PlannedLevelsEqualDirectSums) {
  const NoiseBandTable &t = AllBands();
  const int rate = GetParam();
  int n = 2;
  while (n < rate && n < (1 << 20)) n *= 2;
  std::mt19937 rng(rate);
  std::exponential_distribution<float> dist(1.0f);
  std::vector<float> power(n / 2 + 1);
  // Random powers seeded by the rate, so every run of a rate sees the same spectrum.
  for (float &p : power) p = dist(rng) * 1e-6f;
  std::vector<float> direct = t.BandLevels((float)rate, n, power.data());
  NoiseBinPlan plan;
  t.PlanBins((float)rate, n, &plan);
  std::vector<float> planned(51);
  t.BandLevels(plan, power.data(), planned.data());
  ASSERT_EQ(direct.size(), 51u);
  for (int b = 0; b < 51; b++) {
    // A band that sums to exactly zero must stay exactly zero; otherwise the two sums need only
    // agree to a relative 1e-6, which allows float rounding.
    if (direct[b] == 0) {
      EXPECT_EQ(planned[b], 0.0f) << b;
    } else {
      EXPECT_NEAR(planned[b] / direct[b], 1.0, 1e-6) << "band " << b << " at " << rate;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, NoiseBandPlanTest,
                         ::testing::Values(8000, 22050, 44100, 48000, 96000, 250000, 384000, 500000, 1500000));

}  // namespace noise_band_table_test
