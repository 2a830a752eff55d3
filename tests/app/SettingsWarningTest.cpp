// Settings the program cannot use as written: each gives one warning line on standard
// error naming the key, the text and what is used instead, and the batch runs as it
// would with that value. Run with the real program over one generated recording; the
// outcome (log lines and written files) is compared with a run of the clean settings.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace settings_warning_test {

NV_THREADED_SUITE(SettingsBadFiles)
NV_THREADED_SUITE(SettingsWarningTable)
NV_THREADED_SUITE(SettingsWarnings)

using Section = std::vector<std::pair<std::string, std::string>>;
using Settings = std::vector<std::pair<std::string, Section>>;

struct Outcome {
  std::vector<std::string> log;    // without the dated first line, sorted
  std::vector<std::string> files;  // below the output folder, sorted
};

std::vector<std::string> SortedLines(const std::string &text, bool skipFirst) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  if (skipFirst && !lines.empty()) lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  return lines;
}

void ListFiles(const std::string &root, const std::string &rel, std::vector<std::string> *out) {
  DIR *d = opendir((root + rel).c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    if (e->d_type == DT_DIR) {
      ListFiles(root, path, out);
    } else {
      out->push_back(path);
    }
  }
  closedir(d);
}

class SettingsWarnings : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    root_ = MakeTempFolder("settings-warn");
    std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
    set.resize(1);
    set[0].seconds = 2;
    std::string error;
    ASSERT_TRUE(fixtures::WriteExampleFolder(root_ + "/in", set, nullptr, &error)) << error;
  }
  static void TearDownTestSuite() { RemoveTree(root_); }

  // Detections written as WAV files, so that the time-expansion and noise keys show in
  // the outcome.
  static Settings Clean(const std::string &out) {
    return {{"global", {{"mode", "0"}, {"threads", "1"}}},
            {"input", {{"directory", root_ + "/in"}}},
            {"output", {{"directory", out}}},
            {"output/wav", {{"enable0", "1"}}},
            {"analysis", {{"mincalls", "2"}}}};
  }

  // Replaces the key's value in its section, or adds the key (and the section).
  static void Put(Settings *s, const std::string &section, const std::string &key, const std::string &value) {
    for (auto &sec : *s) {
      if (sec.first != section) continue;
      for (auto &kv : sec.second) {
        if (kv.first == key) {
          kv.second = value;
          return;
        }
      }
      sec.second.push_back({key, value});
      return;
    }
    s->push_back({section, {{key, value}}});
  }

  static std::string Text(const Settings &s) {
    std::string text;
    for (const auto &sec : s) {
      text += "[" + sec.first + "]\n";
      for (const auto &kv : sec.second) text += kv.first + "=" + kv.second + "\n";
    }
    return text;
  }

  static ProgramResult Run(const std::string &name, const std::string &settingsText, Outcome *outcome) {
    const std::string ini = root_ + "/" + name + ".ini";
    WriteTextFile(ini, settingsText);
    const ProgramResult r = RunProgram(NV_BINARY, {"--batch", ini}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}});
    if (outcome) {
      const std::string out = root_ + "/" + name;
      outcome->log = SortedLines(ReadTextFile(out + "/log.txt"), true);
      for (std::string &line : outcome->log) {
        const size_t at = line.find(out);
        if (at != std::string::npos) line.erase(at, out.size());
      }
      outcome->files.clear();
      ListFiles(out, "", &outcome->files);
      std::sort(outcome->files.begin(), outcome->files.end());
    }
    return r;
  }

  // The outcome of the clean settings, made once per suite (each suite has its folder).
  static const Outcome &Baseline() {
    static Outcome clean;
    static std::string madeIn;
    if (madeIn != root_) {
      const ProgramResult r = Run("clean", Text(Clean(root_ + "/clean")), &clean);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      madeIn = root_;
    }
    return clean;
  }

  static std::string root_;
};

std::string SettingsWarnings::root_;

struct WarningCase {
  const char *name;
  const char *section;
  const char *key;
  const char *value;
  const char *line;  // the whole of standard error
};

class SettingsWarningTable : public SettingsWarnings, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(SettingsWarningTable, OneLineNamingKeyTextAndDefaultAndTheSameBatch) {
  const WarningCase &c = GetParam();
  const Outcome &clean = Baseline();
  ASSERT_FALSE(clean.log.empty());
  Settings s = Clean(root_ + "/" + c.name);
  Put(&s, c.section, c.key, c.value);
  Outcome got;
  const ProgramResult r = Run(c.name, Text(s), &got);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, c.line);
  EXPECT_EQ(got.log, clean.log);
  EXPECT_EQ(got.files, clean.files);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsWarningTable,
    ::testing::Values(
        WarningCase{"int_comment", "analysis", "mincalls", "2 ; calls",
                    "Warning: setting /analysis/mincalls \"2 ; calls\" is not a whole number (';' and '#' after a "
                    "value start no comment); the default 2 is used\n"},
        WarningCase{"int_fraction", "output", "noise", "2.0",
                    "Warning: setting /output/noise \"2.0\" is not a whole number; the default 2 is used\n"},
        WarningCase{"real_word", "analysis", "freqmin0", "fast",
                    "Warning: setting /analysis/freqmin0 \"fast\" is not a number; the default 8 is used\n"},
        WarningCase{"real_comment", "analysis", "durmax0", "500 # ms",
                    "Warning: setting /analysis/durmax0 \"500 # ms\" is not a number (';' and '#' after a value "
                    "start no comment); the default 500 is used\n"},
        WarningCase{"text_comment", "input", "drivelabel", "Card 1 ; left slot",
                    "Warning: setting /input/drivelabel \"Card 1 ; left slot\" is used whole (';' and '#' after a "
                    "value start no comment)\n"},
        WarningCase{"clamp_te", "output/wav", "te", "0",
                    "Warning: setting /output/wav/te \"0\" is below 1; 1 is used\n"},
        WarningCase{"clamp_threads", "global", "threads", "-3",
                    "Warning: setting /global/threads \"-3\" is below 1; 1 is used\n"},
        WarningCase{"clamp_threads_above", "global", "threads", "99999999999",
                    "Warning: setting /global/threads \"99999999999\" is above 65536; 65536 is used\n"}),
    [](const ::testing::TestParamInfo<WarningCase> &info) { return std::string(info.param.name); });

TEST_F(SettingsWarnings, ModeThatIsNotAWholeNumberIsNamedBeforeTheError) {
  Settings s = Clean(root_ + "/mode");
  Put(&s, "global", "mode", "0 ; bats");
  const ProgramResult r = Run("mode", Text(s), nullptr);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Warning: setting /global/mode \"0 ; bats\" is not a whole number (';' and '#' after a value start no "
            "comment); ignored\nError: Mode not set ([global] mode in " +
                root_ + "/mode.ini)\n");
}

// Files no one meant to write: junk bytes, a huge line, a key twice. Each is a warning
// or the reader's usual rule, and the batch is the clean one.
struct BadFileCase {
  const char *name;
  std::function<std::string(const std::string &clean)> make;
  std::function<void(const std::string &err)> check;
};

class SettingsBadFiles : public SettingsWarnings, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(SettingsBadFiles, WarnedAboutAndTheBatchRuns) {
  const BadFileCase &c = GetParam();
  const Outcome &clean = Baseline();
  const std::string text = c.make(Text(Clean(root_ + "/" + c.name)));
  Outcome got;
  const ProgramResult r = Run(c.name, text, &got);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(got.log, clean.log);
  EXPECT_EQ(got.files, clean.files);
  // Every line of standard error is a warning of bounded length.
  for (const std::string &line : SortedLines(r.err, false)) {
    EXPECT_EQ(line.rfind("Warning: ", 0), 0u) << line.substr(0, 200);
    EXPECT_LT(line.size(), 400u);
  }
  c.check(r.err);
}

std::string JunkBytes() {
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245u + 12345u;
    char b = static_cast<char>(x >> 24);
    // Brackets and '=' would make sections and keys of their own; junk lines without them
    // are what a truncated copy or a binary file passed by mistake looks like.
    if (b == '[' || b == '=' || b == ']') b = 'x';
    junk += b;
  }
  return junk;
}

size_t CountLines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsBadFiles,
    ::testing::Values(
        BadFileCase{"junk", [](const std::string &clean) { return clean + JunkBytes() + "\n"; },
                    [](const std::string &err) {
                      // A few remarks and a count, not a line per line of junk.
                      EXPECT_GE(CountLines(err), 2u);
                      EXPECT_LE(CountLines(err), 6u) << err.substr(0, 2000);
                      EXPECT_NE(err.find("more remarks on the settings file left out"), std::string::npos);
                    }},
        BadFileCase{
            "long_line",
            [](const std::string &clean) { return clean + "[noise]\nadjdb=" + std::string(1 << 20, '7') + "x\n"; },
            [](const std::string &err) {
              EXPECT_EQ(CountLines(err), 1u);
              EXPECT_NE(err.find("setting /noise/adjdb \"777"), std::string::npos);
              EXPECT_NE(err.find("...\" is not a number; the default 0 is used\n"), std::string::npos);
            }},
        BadFileCase{"duplicate", [](const std::string &clean) { return clean + "[analysis]\nmincalls=2\n"; },
                    [](const std::string &err) {
                      EXPECT_EQ(CountLines(err), 1u) << err;
                      EXPECT_NE(err.find("key 'mincalls' was first found at line"), std::string::npos) << err;
                      EXPECT_NE(err.find("(the last value is used)"), std::string::npos) << err;
                    }}),
    [](const ::testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

}  // namespace settings_warning_test
