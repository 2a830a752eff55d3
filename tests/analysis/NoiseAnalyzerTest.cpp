/*
 * Tests the analyser end to end through a Bench. The Bench holds a band table, options, a period
 * table and a capturing host, and builds the analyser lazily. Run begins a file, feeds interleaved
 * 16-bit PCM, and ends each channel. Each ended segment with enough audio sends one CSV row and
 * one JSON statistics string to the host. The period table gathers per-hour rows, written by
 * WriteCsv. The tests check FFT sizes, refused inputs, measured levels, SELcum, calibration,
 * stereo, segmenting, start times, period splits, reuse, silence and the segment limit.
 */
#include <gtest/gtest.h>

#include "fixtures/CiRequired.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "analysis/NoiseAnalyzer.h"
#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseTimeTable.h"
#include "tests/analysis/NoiseTestSupport.h"

using namespace noisetest;

namespace noise_analyzer_test {

// 32768 is the 16-bit full scale, and one tenth of it is 20 dB below.
constexpr double kMinus20dBFS = 3276.8;  // peak amplitude of a -20 dBFS sine

struct Bench {
  NoiseBandTable bands;
  NoiseOptions options;
  std::unique_ptr<NoiseTimeTable> table;
  CapturingHost host;
  std::unique_ptr<NoiseAnalyzer> analyzer;

  // By default only the mean is on; min, max and SELcum must be asked for.
  explicit Bench(std::initializer_list<int> on, bool mn = false, bool mean = true, bool mx = false, bool sel = false) {
    for (int b : on) bands.EnableBand(b);
    options.bands = &bands;
    options.min = mn;
    options.mean = mean;
    options.max = mx;
    options.selCum = sel;
  }
  // Made after the options are final.
  NoiseAnalyzer &Analyzer() {
    if (!analyzer) {
      // The table is built from the same options before the analyser, which receives raw pointers
      // to it and to the host. The analyser is the last member, so it is destroyed before both.
      table.reset(new NoiseTimeTable(options));
      analyzer.reset(new NoiseAnalyzer(options, table.get(), &host));
    }
    return *analyzer;
  }
  // Runs one mono or stereo recording to its end and ends its channels.
  void Run(const NoiseRecording &rec, const std::vector<int16_t> &pcm) {
    NoiseAnalyzer &a = Analyzer();
    // An ASSERT failure here returns only from Run; the calling test carries on with whatever rows
    // exist.
    ASSERT_TRUE(a.BeginFile(rec));
    Feed(a, pcm, rec.channels);
    // Nothing is reported until a channel is ended, so each channel needs its own EndChannel.
    for (int c = 0; c < rec.channels; c++) a.EndChannel(c);
  }
  wxString NoiseCsv() {
    TextCollector out;
    table->WriteCsv(out.Writer());
    return out.text;
  }
};

// Index of a band among the switched-on ones.
int Column(const NoiseBandTable &t, int band) {
  // Counts the enabled bands below the given one: with {16, 17, 18, 40, ...} on, band 40 is column
  // 3.
  int i = 0;
  for (int b = 0; b < band; b++) i += t.IsEnabled(b) ? 1 : 0;
  return i;
}

TEST(NoiseAnalyzer, FftSizeIsThePowerOfTwoCoveringOneSecond) {
  const struct {
    int rate, n;
  } cases[] = {{1, 2},         {2, 2},           {3, 4},           {8000, 8192},     {44100, 65536},
               {48000, 65536}, {250000, 262144}, {384000, 524288}, {500000, 524288}, {2000000, 1048576}};
  // The size is the smallest power of two at least equal to the rate, never below 2. For example 3
  // gives 4, 44100 gives 65536, and 250000 gives 262144.
  for (const auto &c : cases) EXPECT_EQ(NoiseAnalyzer::FftSizeFor(c.rate), c.n) << c.rate;
}

TEST(NoiseAnalyzer, RefusesRecordingsItCannotAnalyse) {
  Bench b({50});
  NoiseRecording rec = Recording(48000, 1, 48000);
  rec.sampleRate = 0;
  EXPECT_FALSE(b.Analyzer().BeginFile(rec));
  rec = Recording(48000, 1, 48000);
  rec.channels = 3;
  EXPECT_FALSE(b.Analyzer().BeginFile(rec));
  rec = Recording(48000, 2, 48000);
  rec.frameLength = 256;  // two channels of 256 would run past the frame
  EXPECT_FALSE(b.Analyzer().BeginFile(rec));
  EXPECT_FALSE(b.Analyzer().IsActive());
  // Frames and ends after a refused file do nothing.
  std::vector<int16_t> frame(256, 1000);
  // Once BeginFile has failed, both ProcessBlock and EndChannel must leave the host untouched.
  b.Analyzer().ProcessBlock(frame.data(), 1);
  b.Analyzer().EndChannel(0);
  EXPECT_TRUE(b.host.rows.empty());
}

// 0 dB is a full-scale sine: a -20 dBFS tone at 1 kHz reads -20.0 in every band that
// passes 1 kHz unweighted, and the neighbouring third octaves far below.
TEST(NoiseAnalyzer, SineReadsItsLevelInEveryBandCoveringIt) {
  const int bandsOn[] = {16, 17, 18, 40, 41, 42, 43, 49, 50};
  Bench b({16, 17, 18, 40, 41, 42, 43, 49, 50}, true, true, true);
  const std::vector<int16_t> pcm = Signal(48000, 10).Sine(kMinus20dBFS, 1000).Pcm();
  NoiseRecording rec = Recording(48000, 1, pcm.size());
  rec.startSecond = Epoch(2019, 5, 30, 12, 34, 56);
  b.Run(rec, pcm);
  ASSERT_EQ(b.host.rows.size(), 1u);
  const std::vector<wxString> row = Cells(b.host.rows[0]);
  const std::vector<wxString> period = Cells(Lines(b.NoiseCsv()).at(1));
  // Six leading text columns come first, then min, mean and max for each of the nine enabled
  // bands.
  ASSERT_EQ(row.size(), 6u + 9 * 3);
  ASSERT_EQ(period.size(), 6u + 9 * 3);
  for (int band : bandsOn) {
    const int col = 6 + 3 * Column(b.bands, band);
    for (int stat = 0; stat < 3; stat++) {
      const double file = Number(row[col + stat]);
      const double table = Number(period[col + stat]);
      // Bands 16 and 18 are the 793.7 Hz and 1259.9 Hz third octaves, so a 1 kHz tone leaves them
      // near silence.
      if (band == 16 || band == 18) {
        EXPECT_LE(file, -100.0) << band;
        EXPECT_LE(table, -100.0) << band;
      } else {
        EXPECT_NEAR(file, -20.0, 0.05) << band << " stat " << stat;
        EXPECT_NEAR(table, -20.0, 0.05) << band << " stat " << stat;
      }
    }
  }
}

// Outside check: sox's own RMS level of its white noise, +3.01 dB (noise reads 3 dB above
// a sine of the same RMS), is the flat band's mean.
TEST(NoiseAnalyzer, WhiteNoiseFromSoxMatchesItsRmsLevel) {
  // In CI a missing sox fails the test; elsewhere the test is skipped.
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    if (InCi()) FAIL() << "sox not installed";
    GTEST_SKIP() << "sox not installed";
  }
  char dir[] = "/tmp/nv-noise-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string raw = std::string(dir) + "/noise.raw";
  const std::string fmt = "-r 48000 -b 16 -e signed-integer -c 1 -t raw";
  // Makes 10 s of repeatable white noise at volume 0.1 as raw signed 16-bit mono at 48 kHz.
  ASSERT_EQ(std::system(("sox -R -n " + fmt + " " + raw + " synth 10 whitenoise vol 0.1").c_str()), 0);
  FILE *p = popen(("sox " + fmt + " " + raw + " -n stats 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  double rmsDb = NAN;
  char line[256];
  while (fgets(line, sizeof line, p))
    if (std::sscanf(line, "RMS lev dB %lf", &rmsDb) == 1) break;
  pclose(p);
  ASSERT_FALSE(std::isnan(rmsDb));

  std::ifstream in(raw, std::ios::binary);
  std::vector<int16_t> pcm(480000);
  in.read(reinterpret_cast<char *>(pcm.data()), pcm.size() * 2);
  // 480000 samples of 2 bytes each: the whole 10 s must be read.
  ASSERT_EQ(in.gcount(), 960000);
  std::remove(raw.c_str());
  rmdir(dir);

  Bench b({NoiseBandTable::kFlat192k});
  b.Run(Recording(48000, 1, pcm.size()), pcm);
  ASSERT_EQ(b.host.rows.size(), 1u);
  const double mean = Number(Cells(b.host.rows[0])[6]);
  // 0 dB is a full-scale sine, and a sine's RMS is 3.01 dB below its peak, so noise of equal RMS
  // reads 3.01 dB higher.
  EXPECT_NEAR(mean, rmsDb + 3.01, 0.1) << "sox RMS " << rmsDb;
}

// A 3 s tone at -20 dBFS in 60 s of -60 dBFS noise: its exposure is 10 log10(3 x 0.01).
TEST(NoiseAnalyzer, SelCumOfAToneInQuietNoise) {
  // With a 12 dB on-threshold the tone starts an event; at 30 dB it does not, and the SELcum cells
  // stay empty.
  for (double selOn : {12.0, 30.0}) {
    Bench b({17, 50}, false, true, false, true);
    b.options.selOnDb = selOn;
    const std::vector<int16_t> pcm = Signal(48000, 60).WhiteNoise(32.768, 7).Sine(kMinus20dBFS, 1000, 30.0, 33.0).Pcm();
    NoiseRecording rec = Recording(48000, 1, pcm.size());
    rec.startSecond = Epoch(2021, 7, 1, 22, 0, 0);
    b.Run(rec, pcm);
    ASSERT_EQ(b.host.rows.size(), 1u);
    const std::vector<wxString> row = Cells(b.host.rows[0]);
    const std::vector<wxString> period = Cells(Lines(b.NoiseCsv()).at(1));
    // Six text columns plus mean and SELcum for two bands; the SELcum cells are 7 and 9.
    ASSERT_EQ(row.size(), 10u);
    const wxString json = b.host.stats[0].at(0);
    if (selOn == 12.0) {
      for (int col : {7, 9}) {
        // Three seconds at energy 0.01 (-20 dBFS) sum to 0.03, and the quiet noise adds next to
        // nothing.
        EXPECT_NEAR(Number(row[col]), 10 * std::log10(0.03), 0.3) << col;
        EXPECT_NEAR(Number(period[col]), 10 * std::log10(0.03), 0.3) << col;
      }
      EXPECT_TRUE(json.Contains("\"SELcum\":")) << json;
    } else {
      EXPECT_EQ(row[7], "");
      EXPECT_EQ(row[9], "");
      EXPECT_EQ(period[7], "");
      EXPECT_EQ(period[9], "");
      EXPECT_FALSE(json.Contains("SELcum")) << json;
    }
  }
}

TEST(NoiseAnalyzer, ExactRowsForOneConfiguration) {
  Bench b({NoiseBandTable::kAWeighted}, true, true);
  const std::vector<int16_t> pcm = Signal(48000, 10).Sine(kMinus20dBFS, 1000).Pcm();
  NoiseRecording rec = Recording(48000, 1, pcm.size(), "rec\"1.wav");
  rec.prefix = "rec\"1";
  rec.startSecond = Epoch(2019, 5, 30, 12, 34, 56);
  b.Run(rec, pcm);
  TextCollector header;
  b.table->WriteFileCsvHeader(header.Writer());
  EXPECT_EQ(header.text,
            "Folder,File,Channel,Offset (s),Samples (s),Correction (dB),\"A Weighted (Min dB)\",\"A Weighted (Mean "
            "dB)\"\r\n");
  // 13 spectra in 10 s, the first only primes the sum: 12 hops of 0.682667 s.
  ASSERT_EQ(b.host.rows.size(), 1u);
  // The file name's inner quote is doubled in the row, and samples 8.192 is 12 hops of 32768
  // samples at 48 kHz.
  EXPECT_EQ(b.host.rows[0], "\"night1\",\"rec\"\"1.wav\",0,0.000,8.192,-0.0,-20.0,-20.0\r\n");
  EXPECT_EQ(b.host.stats[0].at(0),
            "{\"samples\":8.192,\"correction\":-0.0,\"A Weighted\":{\"min\":-20.0,\"mean\":-20.0}}");
  // Period rows start at the hour of the recording start (12:34:56 falls in 12:00:00) and show
  // samples with one decimal.
  EXPECT_EQ(b.NoiseCsv(),
            "Prefix,Channel,Date,Time,Samples (s),Correction (dB),\"A Weighted (Min dB)\",\"A Weighted (Mean dB)\"\r\n"
            "\"rec\"\"1\",0,2019-05-30,12:00:00,8.2,-0.0,-20.0,-20.0\r\n");
}

TEST(NoiseAnalyzer, CalibrationAndAdjustment) {
  const struct {
    double calibration, adjust;
    const char *correction;
    double level;
  } cases[] = {{0, 0, "-0.0", -20.0}, {6, 6, "-0.0", -20.0}, {3, 0, "-3.0", -23.0}, {0, 3, "3.0", -17.0}};
  const std::vector<int16_t> pcm = Signal(48000, 4).Sine(kMinus20dBFS, 1000).Pcm();
  for (const auto &c : cases) {
    Bench b({NoiseBandTable::kFlat192k});
    b.options.adjustDb = c.adjust;
    NoiseRecording rec = Recording(48000, 1, pcm.size());
    rec.calibrationDb[0] = c.calibration;
    b.Run(rec, pcm);
    ASSERT_EQ(b.host.rows.size(), 1u);
    const std::vector<wxString> row = Cells(b.host.rows[0]);
    EXPECT_EQ(row[5], c.correction) << c.calibration << " " << c.adjust;
    EXPECT_NEAR(Number(row[6]), c.level, 0.05) << c.calibration << " " << c.adjust;
  }
}

TEST(NoiseAnalyzer, StereoChannelsAreMeasuredApart) {
  Bench b({NoiseBandTable::kFlat192k});
  const std::vector<int16_t> pcm =
      Interleave(Signal(44100, 5).Sine(kMinus20dBFS, 1000).Pcm(), Signal(44100, 5).Sine(kMinus20dBFS / 10, 3000).Pcm());
  NoiseRecording rec = Recording(44100, 2, pcm.size() / 2);
  rec.calibrationDb[1] = 1.0;
  rec.startSecond = Epoch(2022, 1, 1, 0, 0, 0);
  b.Run(rec, pcm);
  ASSERT_EQ(b.host.rows.size(), 2u);
  const std::vector<wxString> r0 = Cells(b.host.rows[0]), r1 = Cells(b.host.rows[1]);
  EXPECT_EQ(r0[2], "0");
  EXPECT_EQ(r1[2], "1");
  EXPECT_NEAR(Number(r0[6]), -20.0, 0.05);
  // -40 dB from the amplitude, then -1 dB from channel 1's calibration, which also shows as the
  // correction "-1.0".
  EXPECT_NEAR(Number(r1[6]), -41.0, 0.05);
  EXPECT_EQ(r1[5], "-1.0");
  EXPECT_EQ(b.host.stats[0].size(), 1u);
  EXPECT_EQ(b.host.stats[1].size(), 1u);
  const std::vector<wxString> lines = Lines(b.NoiseCsv());
  // A header and one period row for each channel.
  ASSERT_EQ(lines.size(), 3u);
}

// Explicit channel ends cut the recording into segments; each row starts where its first
// spectrum's hop starts, and the segments together cover what one segment would.
TEST(NoiseAnalyzer, SegmentsAtExplicitEnds) {
  Bench b({NoiseBandTable::kFlat192k});
  const std::vector<int16_t> pcm = Signal(48000, 12).Sine(kMinus20dBFS, 1000).Pcm();
  NoiseAnalyzer &a = b.Analyzer();
  ASSERT_TRUE(a.BeginFile(Recording(48000, 1, pcm.size())));
  const long long ends[] = {562, 1125, 1687, 2250};  // frames at 3, 6, 9 and 12 s
  long long at = 0;
  std::vector<long long> spectraAtEnd;
  for (long long end : ends) {
    Feed(a, pcm, 1, at, end - at);
    at = end;
    // The spectra count is read before EndChannel, which ends the segment.
    spectraAtEnd.push_back(a.GetSpectraSinceBegin());
    a.EndChannel(0);
  }
  ASSERT_EQ(b.host.rows.size(), 4u);
  double covered = 0;
  for (size_t i = 0; i < 4; i++) {
    const std::vector<wxString> row = Cells(b.host.rows[i]);
    // Segment i starts after the previous segment's spectra minus one. That is one hop of 32768
    // samples at 48 kHz each, about 0.682667 s, since the first spectrum of a run only primes the
    // sum.
    const double offset = i == 0 ? 0.0 : (spectraAtEnd[i - 1] - 1) * 32768 / 48000.0;
    EXPECT_EQ(row[3], wxString::Format("%.3f", offset)) << i;
    EXPECT_NEAR(Number(row[6]), -20.0, 0.05) << i;
    covered += Number(row[4]);
  }
  // The summed samples of all segments equal the hops of one uninterrupted run, to within rounding
  // of the three-decimal cells.
  EXPECT_NEAR(covered, (spectraAtEnd.back() - 1) * 32768 / 48000.0, 0.002);
}

TEST(NoiseAnalyzer, ShortSegmentWritesNothing) {
  Bench b({NoiseBandTable::kFlat192k});
  const std::vector<int16_t> pcm = Signal(48000, 10).Sine(kMinus20dBFS, 1000).Pcm();
  NoiseAnalyzer &a = b.Analyzer();
  ASSERT_TRUE(a.BeginFile(Recording(48000, 1, pcm.size())));
  // 0.5 s: not even one spectrum.
  Feed(a, pcm, 1, 0, 94);
  a.EndChannel(0);
  // A segment too short for a spectrum reports neither a row nor statistics.
  EXPECT_TRUE(b.host.rows.empty());
  EXPECT_TRUE(b.host.stats.empty());
  // The next segment starts at 0 and sums full spectra, not half-empty ones.
  Feed(a, pcm, 1, 94);
  a.EndChannel(0);
  ASSERT_EQ(b.host.rows.size(), 1u);
  const std::vector<wxString> row = Cells(b.host.rows[0]);
  EXPECT_EQ(row[3], "0.000");
  // Starting at 0.000 and covering 8.192 s matches an uninterrupted 10 s run, so the dropped half
  // second neither shifts nor shortens this row.
  EXPECT_EQ(row[4], "8.192");
  EXPECT_NEAR(Number(row[6]), -20.0, 0.05);
}

// Per-file and per-period statistics of the same audio agree (hops split across seconds in
// both), also for a level that changes every second.
TEST(NoiseAnalyzer, FileAndPeriodTablesAgree) {
  for (int rate : {48000, 44100, 250000}) {
    Bench b({NoiseBandTable::kFlat192k}, true, true, true);
    Signal s(rate, 20);
    Noise n(11);
    for (size_t i = 0; i < s.x.size(); i += rate) {
      // Each one-second block gets its own random sigma between 100 and 3100, so the level changes
      // every second.
      const double sigma = 100 + 3000 * n.Uniform();
      for (size_t k = i; k < i + rate && k < s.x.size(); k++) s.x[k] = sigma * n.Gaussian();
    }
    const std::vector<int16_t> pcm = s.Pcm();
    NoiseRecording rec = Recording(rate, 1, pcm.size());
    rec.startSecond = Epoch(2019, 5, 30, 12, 0, 0);
    b.Run(rec, pcm);
    ASSERT_EQ(b.host.rows.size(), 1u);
    const std::vector<wxString> row = Cells(b.host.rows[0]);
    const std::vector<wxString> period = Cells(Lines(b.NoiseCsv()).at(1));
    EXPECT_NEAR(Number(row[4]), Number(period[4]), 0.05) << rate;
    for (int col = 6; col < 9; col++)
      EXPECT_NEAR(Number(row[col]), Number(period[col]), 0.051) << rate << " column " << col;
    // Max minus min above 5 dB confirms the level really changed.
    EXPECT_GT(Number(row[8]) - Number(row[6]), 5.0);  // the level did change
  }
}

// A recording dated only by its metadata still reaches the period table once the worker
// hands over the start it parsed; an undated one does not.
TEST(NoiseAnalyzer, StartTimeFromTheMetadata) {
  Bench b({NoiseBandTable::kFlat192k});
  const std::vector<int16_t> pcm = Signal(48000, 5).Sine(kMinus20dBFS, 1000).Pcm();
  NoiseAnalyzer &a = b.Analyzer();
  NoiseRecording rec = Recording(48000, 1, pcm.size());
  rec.prefix = "";
  ASSERT_TRUE(a.BeginFile(rec));
  // The start is handed over after BeginFile and before any audio, and it dates this file only.
  a.SetRecordingStart(Epoch(2023, 8, 14, 21, 15, 3));
  Feed(a, pcm, 1);
  a.EndChannel(0);
  rec.fileName = "undated.wav";
  ASSERT_TRUE(a.BeginFile(rec));
  Feed(a, pcm, 1);
  a.EndChannel(0);
  EXPECT_EQ(b.host.rows.size(), 2u);
  const std::vector<wxString> lines = Lines(b.NoiseCsv());
  ASSERT_EQ(lines.size(), 2u);
  // 21:15:03 falls in the period starting 21:00:00; the empty prefix prints as "".
  EXPECT_TRUE(lines[1].StartsWith("\"\",0,2023-08-14,21:00:00,")) << lines[1];
  // The undated second file still writes its row to the host but adds no period.
  EXPECT_EQ(b.table->GetUsed(), 1u);
}

// Periods come from each recording's start; a recording that runs over the hour feeds
// both periods.
TEST(NoiseAnalyzer, PeriodsFromRecordingStarts) {
  Bench b({NoiseBandTable::kFlat192k});
  const std::vector<int16_t> pcm = Signal(48000, 10).Sine(kMinus20dBFS, 1000).Pcm();
  NoiseRecording rec = Recording(48000, 1, pcm.size());
  rec.prefix = "SITE1";
  // Starting at 12:59:55, the first 5 s fall in the 12:00 period and the rest, 8.192 - 5 ≈ 3.2 s,
  // in the 13:00 period.
  rec.startSecond = Epoch(2019, 5, 30, 12, 59, 55);
  b.Run(rec, pcm);
  // 14:10:00 plus 10 s stays inside the 14:00 period, so it gets all 8.2 s.
  rec.startSecond = Epoch(2019, 5, 30, 14, 10, 0);
  b.Run(rec, pcm);
  const std::vector<wxString> lines = Lines(b.NoiseCsv());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "\"SITE1\",0,2019-05-30,12:00:00,5.0,-0.0,-20.0\r\n");
  EXPECT_EQ(lines[2], "\"SITE1\",0,2019-05-30,13:00:00,3.2,-0.0,-20.0\r\n");
  EXPECT_EQ(lines[3], "\"SITE1\",0,2019-05-30,14:00:00,8.2,-0.0,-20.0\r\n");
}

// An analyser reused across recordings (another rate in between) gives what a fresh one gives.
TEST(NoiseAnalyzer, ReuseMatchesAFreshAnalyzer) {
  const std::vector<int16_t> first = Signal(96000, 3).WhiteNoise(500, 3).Pcm();
  const std::vector<int16_t> second = Signal(48000, 6).WhiteNoise(200, 4).Sine(1000, 2500).Pcm();
  Bench reused({17, 40, 50}, true, true, true);
  reused.Run(Recording(96000, 1, first.size()), first);
  reused.Run(Recording(48000, 1, second.size()), second);
  Bench fresh({17, 40, 50}, true, true, true);
  fresh.Run(Recording(48000, 1, second.size()), second);
  ASSERT_EQ(reused.host.rows.size(), 2u);
  ASSERT_EQ(fresh.host.rows.size(), 1u);
  // The reused analyser's second row and statistics must match the fresh one's exactly, so no
  // state from the 96 kHz file may carry over.
  EXPECT_EQ(reused.host.rows[1], fresh.host.rows[0]);
  EXPECT_EQ(reused.host.stats[0].at(1), fresh.host.stats[0].at(0));
}

TEST(NoiseAnalyzer, DigitalSilenceGivesNumbers) {
  Bench b({17, 50}, true, true, true, true);
  // Three seconds of all-zero samples.
  const std::vector<int16_t> pcm(48000 * 3, 0);
  b.Run(Recording(48000, 1, pcm.size()), pcm);
  ASSERT_EQ(b.host.rows.size(), 1u);
  // Silence must give finite numbers (the accumulator's -300 dB floor), never "inf" or "nan" text.
  EXPECT_FALSE(b.host.rows[0].Contains("inf"));
  EXPECT_FALSE(b.host.rows[0].Contains("nan"));
  EXPECT_FALSE(b.host.stats[0].at(0).Contains("inf"));
  EXPECT_FALSE(b.host.stats[0].at(0).Contains("nan"));
}

// The longest segment bounds the file accumulator: time past it is not added.
TEST(NoiseAnalyzer, SegmentLimitBoundsTheFileSpan) {
  Bench b({NoiseBandTable::kFlat192k});
  b.options.maxSegmentSeconds = 3;
  const std::vector<int16_t> pcm = Signal(48000, 10).Sine(kMinus20dBFS, 1000).Pcm();
  b.Run(Recording(48000, 1, pcm.size()), pcm);
  ASSERT_EQ(b.host.rows.size(), 1u);
  // 4 one-second slots: 4 s of the 8.192 s measured.
  EXPECT_EQ(Cells(b.host.rows[0])[4], "4.000");
}

}  // namespace noise_analyzer_test
