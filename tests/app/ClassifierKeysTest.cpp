// The per-class keys of the settings file's "[classifier]" section, read as the file
// spells them (the framework's own reading folds case): the section's text rules, and
// through the program, that two keys differing in case are not taken for one key given
// twice.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "app/ClassifierSettingsFile.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace classifier_keys_test {

NV_THREADED_TEST(ClassifierKeys, KeysOfOtherCaseAreNoRepeatsButRepeatsStillAre)

// name=value pairs of the section in file order, and each key line's number.
std::string Described(const ClassifierSection &s) {
  std::string out;
  for (const ClassifierSection::Key &k : s.keys)
    out += std::string(k.name.utf8_str()) + "=" + std::string(k.value.utf8_str()) + "@" + std::to_string(k.line) + " ";
  return out;
}

TEST(ClassifierKeys, SectionReadAsWritten) {
  setenv("NV_KEYS_TEST", "1", 1);
  const struct {
    const char *what, *text, *keys;
  } cases[] = {
      {"case kept, each its own key", "[classifier]\nAAAA=1\naaaa=0\nAaaa = 1 \n", "AAAA=1@2 aaaa=0@3 Aaaa=1 @4 "},
      {"the last of a name given twice, at its line", "[classifier]\nMYLU=1\nPIPI=1\nMYLU=0\n", "PIPI=1@3 MYLU=0@4 "},
      {"the section's name folds case; others are left out",
       "[global]\nmode=0\n[Classifier]\nMYLU=1\n[classifier/x]\nPIPI=1\n[other]\nNYNO=1\n", "MYLU=1@4 "},
      {"comments, blanks, lines without '=' and line ends of every kind",
       "[classifier]\r\n; MYLU=1\r\n  # PIPI=1\r\n\r\nnothing\rEPFU=1\n\tLANO\t=\t0\n", "EPFU=1@6 LANO=0@7 "},
      {"escapes and quotes undone, references expanded", "[classifier]\nA\\=B=1\nQUOT=\"0\"\nENV=$NV_KEYS_TEST\n",
       "A=B=1@2 QUOT=0@3 ENV=1@4 "},
      {"a broken section header ends nothing", "[classifier]\nMYLU=1\n[broken\nPIPI=1\n", "MYLU=1@2 PIPI=1@4 "},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(Described(ParseClassifierSection(wxString::FromUTF8(k.text))), k.keys) << k.what;
  }
  // What the framework reads of the same text: the keys it keeps, case folded.
  wxStringInputStream text("[classifier]\nAAAA=1\naaaa=0\nroc=2\n");
  wxFileConfig cfg(text);
  const ClassifierSection section = ParseClassifierSection("[classifier]\nAAAA=1\naaaa=0\nroc=2\n");
  const ClassifierSettingReader read = ClassifierSettingsOf(cfg, section);
  EXPECT_EQ(read("/classifier/AAAA", 7), 1);
  EXPECT_EQ(read("/classifier/aaaa", 7), 0);
  EXPECT_EQ(read("/classifier/Aaaa", 7), 7);
  EXPECT_EQ(read("/classifier/roc", 7), 2);
  EXPECT_EQ(read("/classifier/ROC", 7), 2);
}

// The framework takes "aaaa" after "AAAA" for the same key given twice and would say
// so; for class codes they are two keys and nothing is said. A real repeat still is.
TEST(ClassifierKeys, KeysOfOtherCaseAreNoRepeatsButRepeatsStillAre) {
  BatchFolders env("classifier-keys");
  WriteTextFile(env.root + "/settings.ini",
                env.Fill("[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n"
                         "[classifier]\nAAAA=1\naaaa=0\nBBBB=1\nBBBB=0\n"));
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", env.root + "/settings.ini"}, {{"HOME", env.home}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, env.Fill("Warning: file '$ROOT/settings.ini', line 11: key 'BBBB' was first found at line 9. (the "
                            "last value is used)\nNo recordings found in $IN (enabled: wav, qbc)\n"));
}

}  // namespace classifier_keys_test
