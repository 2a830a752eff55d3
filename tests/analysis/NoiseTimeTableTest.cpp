/*
 * Tests period arithmetic, per-second slot accounting, lookup by prefix and channel, option checks
 * and CSV output of the noise time table, mostly driving NoiseSeries::AddBlock directly instead of
 * feeding audio. Each NoiseSeries takes a mutex pointer, and FindOrAdd in NoiseTimeTable returns
 * series that stay valid as the table grows. The final test fills one table from four threads and
 * compares its sorted rows with a single-threaded fill.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseSeries.h"
#include "analysis/NoiseTimeTable.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/analysis/NoiseTestSupport.h"

using noisetest::Epoch;

namespace noise_time_table_test {

NV_THREADED_TEST(NoiseTimeTable, ConcurrentWorkersGiveTheSameRows)

const NoiseBandTable *ABand() {
  // Built once by the lambda and never freed, so every MeanOfA options object points at the same
  // table with only the A-weighted band enabled.
  static NoiseBandTable *t = [] {
    NoiseBandTable *table = new NoiseBandTable;
    table->EnableBand(NoiseBandTable::kAWeighted);
    return table;
  }();
  return t;
}

// The statistic flags keep their defaults; the expected headers below show that these give one
// Mean column.
NoiseOptions MeanOfA(int periodMinutes = 60) {
  NoiseOptions o;
  o.bands = ABand();
  o.periodMinutes = periodMinutes;
  return o;
}

TEST(NoiseSeries, PeriodStartsAtWholePeriodsOfTheDay) {
  wxMutex lock;
  // Periods count whole periods from midnight: at 12:34:56 a 15-minute period starts at 12:30:00
  // and a 1440-minute one at 00:00:00.
  const long long t = Epoch(2019, 5, 30, 12, 34, 56);
  const struct {
    int minutes;
    long long start;
  } cases[] = {{60, Epoch(2019, 5, 30, 12, 0, 0)},
               {15, Epoch(2019, 5, 30, 12, 30, 0)},
               {1, Epoch(2019, 5, 30, 12, 34, 0)},
               {1440, Epoch(2019, 5, 30, 0, 0, 0)}};
  for (const auto &c : cases) {
    NoiseSeries s("x", 0, MeanOfA(c.minutes), &lock);
    EXPECT_EQ(s.PeriodStart(t), c.start) << c.minutes;
    EXPECT_EQ(s.GetPeriod(t), s.GetPeriod(c.start)) << c.minutes;
    EXPECT_NE(s.GetPeriod(t), s.GetPeriod(c.start - 1)) << c.minutes;
  }
}

TEST(NoiseSeries, HopsStraddlingASecondAreSplit) {
  wxMutex lock;
  NoiseSeries s("x", 0, MeanOfA(), &lock);
  const float level[1] = {0.5f};
  // 250 kHz, hop 131,072 samples = 0.524288 s.
  const long long t0 = Epoch(2019, 5, 30, 12, 0, 0);
  // A hop of 131072 / 250000 = 0.524288 s; hop 1 spans 0.524288 to 1.048576 s, so slot 0 gets
  // 0.524288 + 0.475712 = 1.0 s and slot 1 gets 0.048576 s.
  s.AddBlock(level, t0, 0, 250000, 131072, 1);
  s.AddBlock(level, t0, 1, 250000, 131072, 1);
  NoiseAccumulator *acc = s.GetPeriod(t0);
  // Value 0 of a slot is the seconds covered and value 1 is the level times those seconds, 0.5 ×
  // 0.048576.
  EXPECT_NEAR(acc->GetSlotValue(0, 0), 1.0, 1e-6);
  EXPECT_NEAR(acc->GetSlotValue(1, 0), 0.048576, 1e-6);
  EXPECT_NEAR(acc->GetSlotValue(1, 1), 0.5 * 0.048576, 1e-6);

  // 48 kHz, hop 32,768: the second hop from 12:59:59 runs into the next period.
  const long long t1 = Epoch(2019, 5, 30, 12, 59, 59);
  // A hop of 32768 / 48000 = 0.6826667 s; hop 1 spans 0.6826667 to 1.3653333 s after 12:59:59,
  // leaving 0.3173333 s in slot 3599 and 0.3653333 s in slot 0 of the 13:00 period.
  s.AddBlock(level, t1, 1, 48000, 32768, 1);
  EXPECT_NEAR(s.GetPeriod(t1)->GetSlotValue(3599, 0), 1 - 0.6826667, 1e-6);
  EXPECT_NEAR(s.GetPeriod(t1 + 1)->GetSlotValue(0, 0), 2 * 0.6826667 - 1, 1e-6);
}

TEST(NoiseTimeTable, FindOrAddByPrefixAndChannel) {
  // The hash is the sum of the character codes plus the channel, modulo the capacity: 65 + 66 + 1
  // = 132.
  EXPECT_EQ(NoiseTimeTable::Hash("AB", 1, 256), (65u + 66u + 1u) % 256);
  EXPECT_EQ(NoiseTimeTable::Hash("", 3, 256), 3u);
  NoiseTimeTable table(MeanOfA());
  ASSERT_TRUE(table.IsOk());
  NoiseSeries *a0 = table.FindOrAdd("SITE", 0);
  NoiseSeries *a1 = table.FindOrAdd("SITE", 1);
  // Prefixes match case-sensitively, so "site" is a third series.
  NoiseSeries *lower = table.FindOrAdd("site", 0);
  ASSERT_NE(a0, nullptr);
  EXPECT_NE(a0, a1);
  EXPECT_NE(a0, lower);
  EXPECT_EQ(table.FindOrAdd("SITE", 0), a0);
  EXPECT_EQ(table.GetUsed(), 3u);
  EXPECT_EQ(table.GetCapacity(), 256u);

  // Growth places every series again; all stay findable and distinct.
  std::vector<NoiseSeries *> made;
  for (int i = 0; i < 600; i++) made.push_back(table.FindOrAdd(wxString::Format("P%d", i), i % 2));
  // 603 series end in 768 slots, and the pointers returned before growth still find the same
  // series.
  EXPECT_EQ(table.GetUsed(), 603u);
  EXPECT_EQ(table.GetCapacity(), 768u);
  std::set<NoiseSeries *> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), 600u);
  for (int i = 0; i < 600; i++) EXPECT_EQ(table.FindOrAdd(wxString::Format("P%d", i), i % 2), made[i]) << i;
  EXPECT_EQ(table.FindOrAdd("SITE", 0), a0);
  EXPECT_EQ(table.GetUsed(), 603u);
}

TEST(NoiseTimeTable, RefusesPeriodsBelowOneMinute) {
  for (int minutes : {0, -5}) {
    wxString message;
    // Periods below one minute fail with a message naming the option path and the value; such a
    // table adds no series but still writes its header.
    EXPECT_FALSE(CheckNoisePeriod(minutes, &message));
    EXPECT_TRUE(message.Contains("/noise/period")) << message;
    EXPECT_TRUE(message.Contains(wxString::Format("%d", minutes))) << message;
    NoiseTimeTable table(MeanOfA(minutes));
    EXPECT_FALSE(table.IsOk());
    EXPECT_EQ(table.GetError(), message);
    EXPECT_EQ(table.FindOrAdd("x", 0), nullptr);
    noisetest::TextCollector out;
    table.WriteCsv(out.Writer());
    EXPECT_EQ(out.text, "Prefix,Channel,Date,Time,Samples (s),Correction (dB),\"A Weighted (Mean dB)\"\r\n");
  }
  wxString message;
  EXPECT_TRUE(CheckNoisePeriod(1, &message));
  EXPECT_TRUE(message.empty());
}

TEST(NoiseTimeTable, HeadersForOneConfiguration) {
  NoiseBandTable bands;
  bands.EnableBand(NoiseBandTable::kAWeighted);
  NoiseOptions o;
  o.bands = &bands;
  o.min = true;
  o.mean = true;
  NoiseTimeTable table(o);
  noisetest::TextCollector out;
  table.WriteFileCsvHeader(out.Writer());
  // Min comes before Mean, and band headers are quoted.
  EXPECT_EQ(out.text,
            "Folder,File,Channel,Offset (s),Samples (s),Correction (dB),\"A Weighted (Min dB)\",\"A Weighted (Mean "
            "dB)\"\r\n");
}

TEST(NoiseTimeTable, WritesPeriodRowsInSlotAndTimeOrder) {
  NoiseTimeTable table(MeanOfA());
  const float level[1] = {0.01f};
  // Hops of exactly 0.5 s (24,000 samples at 48 kHz), 4 s from 12:59:58: 2 s per period.
  const long long t0 = Epoch(2019, 5, 30, 12, 59, 58);
  NoiseSeries *site = table.FindOrAdd("SITE", 0);
  // Eight 0.5 s hops from 12:59:58 put 2 s into the 12:00 period and 2 s into the 13:00 period; a
  // mean level of 0.01 prints as 10·log10(0.01) = -20.0.
  for (int f = 0; f < 8; f++) site->AddBlock(level, t0, f, 48000, 24000, 1);
  // A quoted prefix, gain 2, and a period with too little time for a row.
  NoiseSeries *quoted = table.FindOrAdd("SI\"TE", 1);
  const long long t1 = Epoch(2020, 2, 29, 23, 30, 0);
  // Gain 2 prints a correction of -6.0 and 1.5 s of samples; the single 0.5 s hop at 05:00 writes
  // no row.
  for (int f = 0; f < 3; f++) quoted->AddBlock(level, t1, f, 48000, 24000, 2);
  quoted->AddBlock(level, Epoch(2020, 3, 1, 5, 0, 0), 0, 48000, 24000, 2);
  noisetest::TextCollector out;
  table.WriteCsv(out.Writer());
  EXPECT_EQ(out.text,
            "Prefix,Channel,Date,Time,Samples (s),Correction (dB),\"A Weighted (Mean dB)\"\r\n"
            "\"SITE\",0,2019-05-30,12:00:00,2.0,-0.0,-20.0\r\n"
            "\"SITE\",0,2019-05-30,13:00:00,2.0,-0.0,-20.0\r\n"
            "\"SI\"\"TE\",1,2020-02-29,23:00:00,1.5,-6.0,-20.0\r\n");
}

// Workers share the table: the same additions from several threads give the rows one
// thread gives (series may take other slots when they arrive in another order, so the
// rows are compared sorted).
TEST(NoiseTimeTable, ConcurrentWorkersGiveTheSameRows) {
  const float level[1] = {0.01f};
  const long long t0 = Epoch(2019, 5, 30, 12, 0, 0);
  // Within each block of 14 consecutive values of f, every pair of f % 7 and f % 2 occurs once, so
  // each series gets each hop index once; gain cycles through 1 to 3.
  auto fill = [&](NoiseTimeTable &table, int first, int step) {
    for (int f = first; f < 4000; f += step) {
      NoiseSeries *s = table.FindOrAdd(wxString::Format("S%d", f % 7), f % 2);
      s->AddBlock(level, t0, f / 14, 48000, 32768, 1.0 + (f % 3));
    }
  };
  NoiseTimeTable single(MeanOfA(1));
  fill(single, 0, 1);
  NoiseTimeTable shared(MeanOfA(1));
  std::vector<std::thread> workers;
  // Worker w takes every f with f % 4 == w, so the four workers together add exactly the blocks of
  // the single fill.
  for (int w = 0; w < 4; w++) workers.emplace_back([&, w] { fill(shared, w, 4); });
  for (std::thread &t : workers) t.join();
  noisetest::TextCollector a, b;
  single.WriteCsv(a.Writer());
  shared.WriteCsv(b.Writer());
  std::vector<wxString> ra = noisetest::Lines(a.text), rb = noisetest::Lines(b.text);
  // With a 1-minute period and about 195 s of hops, each series gives several rows, so a match of
  // empty output cannot pass.
  EXPECT_GT(ra.size(), 10u);
  std::sort(ra.begin(), ra.end());
  std::sort(rb.begin(), rb.end());
  EXPECT_EQ(ra, rb);
}

}  // namespace noise_time_table_test
