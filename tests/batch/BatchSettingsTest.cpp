/*
 * Tests how batch settings are read from an INI text. The checks cover the config conversion
 * rules, the empty-file defaults, unit scaling in bat mode (mode 0) and audible mode (mode 1),
 * copying of command-line cluster options, noise band switches, classifier display names and the
 * settings JSON. The Read helper builds a wxFileConfig from text in memory and calls
 * ReadBatchSettings with empty command-line options.
 */
#include "batch/BatchSettings.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>
#include <wx/utils.h>

#include <memory>

#include "analysis/NoiseBandTable.h"
#include "autoid/ClassifierBase.h"
#include "batch/CommandLine.h"
#include "batch/Globals.h"

namespace batch_settings_test {

std::unique_ptr<wxFileConfig> Ini(const char *text) {
  wxStringInputStream in(wxString::FromUTF8(text));
  return std::make_unique<wxFileConfig>(in);
}

// The switches and name outputs are optional; local variables absorb them when a caller passes
// null.
BatchSettings Read(const char *text, int mode, InputSwitches *sw = nullptr, wxString *name = nullptr) {
  auto cfg = Ini(text);
  BatchSettings s;
  InputSwitches localSw;
  wxString localName;
  ReadBatchSettings(*cfg, mode, CommandLineOptions(), &s, sw ? sw : &localSw, name ? name : &localName);
  return s;
}

TEST(BatchSettings, ConfigReadsFollowTheirConversionRules) {
  auto cfg = Ini("[a]\nint=12\nblank=7   \nfrac=2.5\nword=x\nneg=-4\nreal=2.75\nbad=abc\nenv=$NV_TEST_VALUE/x\n");
  // The variable is set after the config is built and still expands, so expansion happens when the
  // value is read.
  wxSetEnv("NV_TEST_VALUE", "expanded");
  EXPECT_EQ(ConfigReadInt(*cfg, "/a/int", 1), 12);
  EXPECT_EQ(ConfigReadInt(*cfg, "/a/blank", 1), 7);
  // "2.5" is not taken as an integer, so the default comes back. Trailing spaces, as in "7   ",
  // are accepted.
  EXPECT_EQ(ConfigReadInt(*cfg, "/a/frac", 1), 1);
  EXPECT_EQ(ConfigReadInt(*cfg, "/a/word", 1), 1);
  EXPECT_EQ(ConfigReadInt(*cfg, "/a/neg", 1), -4);
  EXPECT_EQ(ConfigReadInt(*cfg, "/a/missing", 9), 9);
  EXPECT_DOUBLE_EQ(ConfigReadReal(*cfg, "/a/real", 0), 2.75);
  EXPECT_DOUBLE_EQ(ConfigReadReal(*cfg, "/a/bad", 1.5), 1.5);
  EXPECT_EQ(ConfigReadText(*cfg, "/a/env", ""), "expanded/x");
}

TEST(BatchSettings, DefaultsOfAnEmptyFileInBatMode) {
  InputSwitches sw;
  BatchSettings s = Read("", 0, &sw);
  EXPECT_TRUE(sw.recurse);
  EXPECT_TRUE(sw.kinds.Has(RecordingKind::kQbc));
  EXPECT_TRUE(sw.kinds.Has(RecordingKind::kWav));
  EXPECT_FALSE(sw.kinds.Has(RecordingKind::kZc));
  EXPECT_DOUBLE_EQ(s.window.minFrequency, 8000);
  EXPECT_DOUBLE_EQ(s.window.maxFrequency, 120000);
  EXPECT_DOUBLE_EQ(s.window.minDuration, 2);
  EXPECT_DOUBLE_EQ(s.window.maxDuration, 500);
  EXPECT_DOUBLE_EQ(s.window.maxGap, 0.5);
  EXPECT_EQ(s.noiseOutput, 2);
  EXPECT_EQ(s.zcDivRatio, 8);
  EXPECT_EQ(s.wavTimeExpansion, 1);
  EXPECT_EQ(s.wavSplit, 1);
  EXPECT_EQ(s.gpsWaypointSeconds, 60);
  EXPECT_EQ(s.noisePeriod, 60);
  EXPECT_EQ(s.noiseMean, 1);
  EXPECT_EQ(s.clusterMaxStates, 12);
  EXPECT_EQ(s.clusterMaxClusters, 500);
}

TEST(BatchSettings, UnitsAndTruncation) {
  BatchSettings bat = Read(
      "[output]\nmax=2.9\n[output/gps]\nwaypoint=30.7\n[output/wav]\nenable0=0\nenable1=1\n"
      "[analysis]\nfreqmin0=15\nmaxgap0=250\nmincalls=2.5\ndurmax_1=2\n",
      0);
  // 2.9 and 30.7 are cut to 2 and 30. Mincalls=2.5 also gives 2, unlike ConfigReadInt, which
  // rejects "2.5" in the test above.
  EXPECT_EQ(bat.maxSegmentSeconds, 2);
  EXPECT_EQ(bat.gpsWaypointSeconds, 30);
  // Bat-mode keys scale units: freqmin0=15 becomes 15000 and maxgap0=250 becomes 0.25.
  EXPECT_DOUBLE_EQ(bat.window.minFrequency, 15000);
  EXPECT_DOUBLE_EQ(bat.window.maxGap, 0.25);
  EXPECT_EQ(bat.minCalls, 2);
  EXPECT_EQ(bat.wavEnable, 0);                    // enable1 is not read in bat mode
  EXPECT_DOUBLE_EQ(bat.window.maxDuration, 500);  // durmax_1 is an audible-mode key

  BatchSettings audible = Read(
      "[output/wav]\nenable0=1\n[analysis]\nfreqmin_1=300\ndurmin_1=0.2\ndurmax_1=2\nmaxgap_1=0.5\nfreqmin0=15\n", 1);
  // Audible mode reads the _1 keys only: enable0 is ignored. Frequencies stay in Hz (300),
  // durations scale by 1000 (0.2 to 200, 2 to 2000), and the maximum frequency defaults to 10000.
  EXPECT_EQ(audible.wavEnable, 0);
  EXPECT_DOUBLE_EQ(audible.window.minFrequency, 300);
  EXPECT_DOUBLE_EQ(audible.window.maxFrequency, 10000);
  EXPECT_DOUBLE_EQ(audible.window.minDuration, 200);
  EXPECT_DOUBLE_EQ(audible.window.maxDuration, 2000);
  EXPECT_DOUBLE_EQ(audible.window.maxGap, 0.5);
}

TEST(BatchSettings, CommandLineClusterOptionsAreCopied) {
  wxArrayString args;
  // --clusterusecsv takes the next argument as its value.
  for (const char *a : {"--clusterfilter", "--clusterusecsv", "r.csv", "--clusterenable", "Myo"}) args.Add(a);
  CommandLineOptions o = ParseCommandLine(args);
  auto cfg = Ini("[classifier]\nclassifier=classifiers-Eastern_US\n");
  BatchSettings s;
  InputSwitches sw;
  wxString name;
  ReadBatchSettings(*cfg, 0, o, &s, &sw, &name);
  EXPECT_TRUE(s.clusterFilter);
  EXPECT_EQ(s.clusterUseCsv, "r.csv");
  EXPECT_TRUE(s.clusterEnableGiven);
  ASSERT_EQ(s.clusterEnable.size(), 1u);
  EXPECT_EQ(name, "classifiers-Eastern_US");
}

TEST(BatchSettings, BandSwitchesByKey) {
  auto cfg = Ini("[noise]\nA_Weighted=1\n__1000.0Hz_1-3_Octave_Band=2\n10Hz_-_10kHz=1\n10Hz_-_192kHz=0\n");
  BatchSettings s;
  NoiseBandTable bands;
  ApplyNoiseBandSwitches(*cfg, &bands, &s);
  // A nonzero value enables a band and is kept as given (2 for band 17). A value of 0 leaves the
  // 192 kHz band off, for 3 enabled bands in all.
  EXPECT_EQ(bands.GetEnabledCount(), 3);
  EXPECT_TRUE(bands.IsEnabled(NoiseBandTable::kAWeighted));
  EXPECT_TRUE(bands.IsEnabled(17));
  EXPECT_TRUE(bands.IsEnabled(NoiseBandTable::kFlat10k));
  EXPECT_FALSE(bands.IsEnabled(NoiseBandTable::kFlat192k));
  EXPECT_EQ(s.bandEnabled[17], 2);
  EXPECT_EQ(s.bandEnabled[NoiseBandTable::kAWeighted], 1);
  EXPECT_EQ(s.bandEnabled[0], 0);
}

TEST(BatchSettings, ClassifierDisplayNames) {
  // Judging by the two cases, the first "classifiers-" is removed, later ones stay, and
  // underscores become spaces.
  EXPECT_EQ(ClassifierDisplayName("classifiers-Eastern_US_classifiers-x"), "Eastern US classifiers-x");
  EXPECT_EQ(ClassifierDisplayName("my_classifiers-UK"), "my UK");
}

TEST(BatchSettings, ClusterAndNoiseJsonExactly) {
  BatchSettings s = Read("[cluster]\nmode=1\n[noise]\nenabled=1\n", 0);
  s.BuildSettingsJson(nullptr);
  // Mode 1 prints as "pass1". Durations are in seconds here. The classifier JSON stays empty when
  // no classifier is passed.
  EXPECT_EQ(s.clusterJson,
            "{\"min freq\":8000,\"max freq\":120000,\"min dur\":0.002,\"max dur\":0.5,\"max gap\":0.5,"
            "\"mode\":\"pass1\",\"win\":0.00533333333333333,\"max states\":12,\"max clusters\":500,"
            "\"max dist merge\":0.5,\"max dist scan\":1}");
  EXPECT_EQ(s.noiseJson, "{\"period\":60,\"adjust\":0,\"SEL on\":12,\"SEL off\":3}");
  EXPECT_EQ(s.classifierJson, "");

  // An unknown mode prints an empty text. Windowmode 33 leaves the window at the same 0.00533…
  // value. The noise JSON stays empty when noise is not enabled.
  BatchSettings off = Read("[cluster]\nmode=7\nwindowmode=33\n", 0);
  off.BuildSettingsJson(nullptr);
  EXPECT_NE(off.clusterJson.Find("\"mode\":\"\",\"win\":0.00533333333333333,"), wxNOT_FOUND) << off.clusterJson;
  EXPECT_EQ(off.noiseJson, "");
}

// Class 1 ("X") is disabled, so it must not appear in the species list.
class FakeClassifier : public ClassifierBase {
public:
  int GetClassCount() override { return 3; }
  wxString GetClassCode(int i) override { return i == 0 ? "A" : i == 1 ? "X" : "B"; }
  bool IsClassEnabled(int i) override { return i != 1; }
  int GetRocIndex() override { return roc; }
  int roc = 1;
};

TEST(BatchSettings, ClassifierJsonListsEnabledClasses) {
  FakeClassifier fake;
  BatchSettings s = Read("", 0);
  s.BuildSettingsJson(&fake);
  // Roc 1 prints "balanced". Durations print with six decimals here, unlike the cluster JSON.
  EXPECT_EQ(s.classifierJson,
            "{\"min freq\":8000,\"max freq\":120000,\"min dur\":0.002000,\"max dur\":0.500000,\"min calls\":2,"
            "\"enhance\":\"on\",\"sensitivity\":\"balanced\",\"species\":[\"A\",\"B\"]}");
  const struct {
    int roc;
    const char *text;
  } rocs[] = {{0, "liberal"}, {2, "conservative"}, {5, "unknown"}};
  for (const auto &r : rocs) {
    fake.roc = r.roc;
    // Setting rawZc to 0 turns "enhance" off. Roc 5 has no name and prints "unknown".
    s.rawZc = 0;
    s.BuildSettingsJson(&fake);
    EXPECT_NE(s.classifierJson.Find(wxString::Format("\"enhance\":\"off\",\"sensitivity\":\"%s\"", r.text)),
              wxNOT_FOUND);
  }
}

}  // namespace batch_settings_test
