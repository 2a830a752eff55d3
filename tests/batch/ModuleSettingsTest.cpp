// The records of the modules below the batch, filled from its settings: the call
// detector's from the settings file as far as the kit it chooses, the noise analyser's.
#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>

#include <memory>

#include "analysis/DetectorSettings.h"
#include "analysis/NoiseBandTable.h"
#include "analysis/NoiseOptions.h"
#include "analysis/OutputAnalysis.h"
#include "batch/BatchContext.h"
#include "batch/BatchSettings.h"
#include "batch/CommandLine.h"
#include "batch/Globals.h"
#include "batch/ModuleSettings.h"
#include "storage/FileBase.h"

namespace module_settings_test {

// A reader that only describes its audio: what BeginFile reads from it.
class DescribedReader : public FileBase {
public:
  DescribedReader(int rate, int channels) : FileBase(0, 0), rate_(rate), channels_(channels) {}
  int GetSampleRate() const override { return rate_; }
  int GetChannels() const override { return channels_; }
  int GetFrameLength() const override { return 256 / channels_; }
  wxString GetPath() const override { return "/recordings/x.wav"; }

private:
  int rate_, channels_;
};

DetectorSettings FromSettingsFile(const char *text, int mode) {
  wxStringInputStream in(wxString::FromUTF8(text));
  wxFileConfig cfg(in);
  BatchSettings s;
  InputSwitches sw;
  wxString name;
  ReadBatchSettings(cfg, mode, CommandLineOptions(), &s, &sw, &name);
  BatchContext context;
  context.globalMode = mode;
  return DetectorSettingsFromBatch(s, context);
}

// The settings file's units (kHz, ms, s) arrive as the Hz and ms the kit table
// works in, and a reader's numbers choose the kit.
TEST(DetectorSettings, FromTheSettingsFileToTheKit) {
  const DetectorSettings bats = FromSettingsFile(
      "[analysis]\nfreqmin0=15\nfreqmax0=100\ndurmin0=3\nrawzc=0\n[output]\nnoise=1\n[output/zc]\ndivratio=4\n", 0);
  EXPECT_TRUE(bats.IsBatMode());
  EXPECT_DOUBLE_EQ(bats.window.minFrequency, 15000);
  EXPECT_DOUBLE_EQ(bats.window.maxFrequency, 100000);
  EXPECT_DOUBLE_EQ(bats.window.minDuration, 3);
  EXPECT_DOUBLE_EQ(bats.window.maxDuration, 500);
  EXPECT_EQ(bats.rawZc, 0);
  EXPECT_EQ(bats.zcDivRatio, 4);
  EXPECT_EQ(bats.noiseOutput, 1);
  EXPECT_FALSE(bats.classifierLoaded);

  OutputAnalysis det(nullptr, bats);
  DescribedReader reader(250000, 2);
  OutputBase *stage = &det;  // as the worker drives it
  stage->BeginFile(nullptr, &reader);
  EXPECT_EQ(det.GetReader(), &reader);
  ASSERT_TRUE(det.IsOk());
  EXPECT_EQ(det.GetKit()->GetN(), 64);
  EXPECT_EQ(det.GetMinFrequencyBin(), 8);    // 128 x 15 kHz / 250 kHz = 7.68
  EXPECT_EQ(det.GetMaxFrequencyBin(), 51);   // 51.2
  EXPECT_EQ(det.GetMinDurationFrames(), 7);  // still the kit's fixed 2 ms

  const DetectorSettings audible =
      FromSettingsFile("[analysis]\ndurmin_1=0.2\nmaxgap_1=0.5\n[cluster]\nmode=1\nwindowmode=2\n", 1);
  EXPECT_FALSE(audible.IsBatMode());
  EXPECT_DOUBLE_EQ(audible.window.minFrequency, 250);
  EXPECT_DOUBLE_EQ(audible.window.minDuration, 200);
  EXPECT_DOUBLE_EQ(audible.window.maxGap, 0.5);
  OutputAnalysis song(nullptr, audible);
  DescribedReader mic(48000, 1);
  song.BeginFile(nullptr, &mic);
  ASSERT_TRUE(song.IsOk());
  EXPECT_EQ(song.GetKit()->GetN(), 512);       // 2 x base 256
  EXPECT_EQ(song.GetMinDurationFrames(), 18);  // 200 ms at hop 512
  EXPECT_EQ(song.GetGapFrames(), 46);          // 500 ms
}

TEST(NoiseOptions, FromTheSettingsRecord) {
  NoiseBandTable bands;
  bands.EnableBand(3);
  bands.EnableBand(44);
  BatchSettings defaults;
  const NoiseOptions d = NoiseOptionsFromBatch(defaults, &bands);
  EXPECT_EQ(d.periodMinutes, 60);
  EXPECT_FALSE(d.min);
  EXPECT_TRUE(d.mean);
  EXPECT_FALSE(d.max);
  EXPECT_FALSE(d.selCum);
  EXPECT_EQ(d.selOnDb, 12);
  EXPECT_EQ(d.selOffDb, 3);
  EXPECT_EQ(d.adjustDb, 0);
  EXPECT_EQ(d.maxSegmentSeconds, 0);
  EXPECT_EQ(d.BandCount(), 2);
  EXPECT_EQ(d.PeriodSeconds(), 3600);

  BatchSettings s;
  s.noisePeriod = 15;
  s.noiseMin = 1;
  s.noiseMean = 0;
  s.noiseMax = 1;
  s.noiseSelCum = 2;
  s.noiseAdjustDb = 1.5;
  s.selOn = 10;
  s.selOff = 2;
  s.maxSegmentSeconds = 5;
  const NoiseOptions o = NoiseOptionsFromBatch(s, &bands);
  EXPECT_EQ(o.periodMinutes, 15);
  EXPECT_TRUE(o.min);
  EXPECT_FALSE(o.mean);
  EXPECT_TRUE(o.max);
  EXPECT_TRUE(o.selCum);
  EXPECT_EQ(o.adjustDb, 1.5);
  EXPECT_EQ(o.selOnDb, 10);
  EXPECT_EQ(o.selOffDb, 2);
  EXPECT_EQ(o.maxSegmentSeconds, 5);
  EXPECT_EQ(o.bands, &bands);
}

}  // namespace module_settings_test
