#include "batch/SettingsKeys.h"

#include <gtest/gtest.h>

#include <wx/fileconf.h>
#include <wx/sstream.h>
#include <algorithm>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/NoiseBandTable.h"
#include "batch/BatchSettings.h"
#include "batch/CommandLine.h"
#include "batch/Globals.h"

namespace settings_keys_test {

std::unique_ptr<wxFileConfig> Ini(const std::string &text) {
  wxStringInputStream in(wxString::FromUTF8(text.c_str()));
  return std::make_unique<wxFileConfig>(in);
}

std::vector<std::string> Lines(const std::string &text, const std::vector<wxString> *codes = nullptr) {
  auto cfg = Ini(text);
  std::vector<std::string> out;
  for (const wxString &line : UnreadSettings(*cfg, "s.ini", codes)) out.push_back(std::string(line.utf8_str()));
  return out;
}

struct UnreadCase {
  const char *name;
  std::string text;
  std::vector<std::string> lines;
};

class UnreadSettingsTable : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(UnreadSettingsTable, EachEntryNobodyReadsIsNamedOnce) {
  const UnreadCase &c = GetParam();
  EXPECT_EQ(Lines(c.text), c.lines);
}

const std::string kKey = "settings file s.ini: key ";

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadSettingsTable,
    ::testing::Values(
        // Every kind of key the program reads, in the case the framework ignores, a band
        // key among them; a section that only holds deeper ones is not named.
        UnreadCase{"all_read",
                   "[global]\nMode=0\nthreads=2\n[Input]\ndirectory=a\n[input/wav]\nte=1\n[output/wav]\nenable1=1\n"
                   "[analysis]\nmaxgap_1=1\n[noise]\na_weighted=1\n__1000.0Hz_1-3_Octave_Band=1\n"
                   "[cluster]\nread2=x\n[classifier]\nclassifier=x\nroc=1\nMYLU=1\n",
                   {}},
        UnreadCase{"misspelt_key",
                   "[output/wav]\nenabel0=1\n",
                   {kKey + "enabel0 of section [output/wav] is not read by the program (nearest: enable0); it is "
                           "ignored"}},
        UnreadCase{"key_of_another_section",
                   "[input]\nte=1\n",
                   {kKey + "te of section [input] is not read by the program (nearest: [input/wav] te); it is "
                           "ignored"}},
        UnreadCase{"key_like_no_other",
                   "[output]\ncolour=red\n",
                   {kKey + "colour of section [output] is not read by the program; it is ignored"}},
        UnreadCase{"misspelt_section",
                   "[output/wave]\nenable0=1\nsplit=0\n",
                   {"settings file s.ini: section [output/wave] is not read by the program (nearest: "
                    "[output/wav]); its keys are ignored"}},
        UnreadCase{"deep_unknown_section",
                   "[site/north]\nx=1\n",
                   {"settings file s.ini: section [site/north] is not read by the program; its keys are ignored"}},
        UnreadCase{"empty_unknown_section",
                   "[outptu]\n",
                   {"settings file s.ini: section [outptu] is not read by the program (nearest: [output]); its "
                    "keys are ignored"}},
        UnreadCase{"key_before_any_section",
                   "mode=0\n[global]\nthreads=1\n",
                   {kKey + "mode stands before any section and is not read (nearest: [global] mode); it is ignored"}},
        // Without a loaded classifier a species key cannot be checked; a near miss of a
        // fixed key can.
        UnreadCase{"classifier_near_miss",
                   "[classifier]\nclasifier=sweeps\nLOWF=1\n",
                   {kKey + "clasifier of section [classifier] is not read by the program (nearest: classifier); it "
                           "is ignored"}}),
    [](const ::testing::TestParamInfo<UnreadCase> &info) { return std::string(info.param.name); });

// Start-up checks in two parts: everything but the keys of [classifier], then those
// keys alone; together they name what the whole check names, each line once.
TEST(UnreadSettings, TwoPartsNameWhatTheWholeCheckNames) {
  const std::vector<wxString> codes = {"LOWF"};
  const std::string text =
      "stray=1\n[global]\nmod=0\n[output/wave]\nx=1\n[classifier]\nclassifier=s\nrco=1\nMYLU=1\n[noise]\nenabeld=1\n";
  for (const std::vector<wxString> *c : {static_cast<const std::vector<wxString> *>(nullptr), &codes}) {
    auto cfg = Ini(text);
    const std::vector<wxString> whole = UnreadSettings(*cfg, "s.ini", c);
    const std::vector<wxString> first = UnreadSettings(*cfg, "s.ini", c, SettingsCheckPart::kAllButClassifierKeys);
    const std::vector<wxString> second = UnreadSettings(*cfg, "s.ini", c, SettingsCheckPart::kClassifierKeys);
    std::vector<wxString> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    std::vector<wxString> sortedWhole = whole;
    std::sort(sortedWhole.begin(), sortedWhole.end());
    std::sort(joined.begin(), joined.end());
    EXPECT_EQ(joined, sortedWhole);
    EXPECT_EQ(first.size(), 4u);  // stray, mod, [output/wave], enabeld
    for (const wxString &line : first) EXPECT_FALSE(line.Contains("[classifier]")) << line;
    for (const wxString &line : second) EXPECT_TRUE(line.Contains("of section [classifier]")) << line;
    EXPECT_EQ(second.size(), c ? 2u : 1u);  // rco (near roc); MYLU only against the codes
  }
}

// With a classifier the species keys are its class codes, exactly.
TEST(UnreadSettings, SpeciesKeysAreTheLoadedClassifiersCodes) {
  const std::vector<wxString> codes = {"LOWF", "HIGHF"};
  EXPECT_EQ(Lines("[classifier]\nclassifier=sweeps\nroc=0\nLOWF=1\nHIGHF=0\n", &codes), std::vector<std::string>{});
  EXPECT_EQ(Lines("[classifier]\nlowf=1\nMYLU=1\n", &codes),
            (std::vector<std::string>{
                kKey + "lowf of section [classifier] is neither a classifier setting nor a class code of the loaded "
                       "classifier (nearest: LOWF); it is ignored",
                kKey + "MYLU of section [classifier] is neither a classifier setting nor a class code of the loaded "
                       "classifier; it is ignored"}));
}

TEST(UnreadSettings, NearestNameIsAClosePartner) {
  const std::vector<wxString> keys = {"enable0", "enable1", "te", "split", "compress"};
  const struct {
    const char *name;
    const char *nearest;
  } cases[] = {
      {"enabel0", "enable0"},   // neighbours swapped
      {"ENABLE1", "enable1"},   // case alone
      {"enable", "enable0"},    // one left out; the first of equals
      {"compres", "compress"},  // one left out
      {"cmprss", "compress"},   // two left out
      {"tee", "te"},            // one too many, half of its letters
      {"ze", "te"},
      {"xy", ""},     // as many edits as letters
      {"spool", ""},  // three edits
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(NearestName(c.name, keys), c.nearest) << c.name;
  EXPECT_EQ(NearestName(wxString('e', 1000), keys), "");
}

// A config that notes every key read through it.
class RecordingConfig : public wxFileConfig {
public:
  explicit RecordingConfig(wxInputStream &in) : wxFileConfig(in) {}
  mutable std::set<std::string> read;

protected:
  bool DoReadString(const wxString &key, wxString *value) const override {
    Note(key);
    return wxFileConfig::DoReadString(key, value);
  }
  bool DoReadLong(const wxString &key, long *value) const override {
    Note(key);
    return wxFileConfig::DoReadLong(key, value);
  }

private:
  void Note(const wxString &key) const {
    read.insert(std::string((key.StartsWith("/") ? key : GetPath() + "/" + key).utf8_str()));
  }
};

// The list and the readers cannot drift apart: every key the settings reader takes, in
// either mode, is one the check knows, so a key added to the reader is never warned about.
TEST(UnreadSettings, EveryKeyTheReaderTakesIsKnown) {
  wxStringInputStream in("");
  RecordingConfig cfg(in);
  for (int mode : {0, 1}) {
    BatchSettings s;
    InputSwitches sw;
    wxString name;
    ReadBatchSettings(cfg, mode, CommandLineOptions(), &s, &sw, &name);
  }
  BatchSettings s;
  NoiseBandTable bands;
  ApplyNoiseBandSwitches(cfg, &bands, &s);
  ASSERT_GT(cfg.read.size(), 50u + NoiseBandTable::kBandCount);
  for (const std::string &key : cfg.read) {
    EXPECT_TRUE(IsReadSettingKey(wxString::FromUTF8(key.c_str()))) << key;
  }
  EXPECT_FALSE(IsReadSettingKey("/output/wav/enabel0"));
  EXPECT_FALSE(IsReadSettingKey("/output/wave/enable0"));
  EXPECT_FALSE(IsReadSettingKey("/mode"));
}

}  // namespace settings_keys_test
