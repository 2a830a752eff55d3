// The fuzzers' seeds and past findings, replayed in every build with the
// same checks the fuzz targets make.
#include "fixtures/FuzzCorpus.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/JsonValue.h"
#include "foundation/RecordingInfo.h"
#include "foundation/VirtualFile.h"
#include "fuzz/FormsPass.h"
#include "fuzz/OversizedCases.h"
#include "fuzz/TextPasses.h"

#include <gtest/gtest.h>

#include <wx/filename.h>

#include <string>
#include <vector>

namespace fuzz_corpus_test {

TEST(FuzzCorpus, Guano) {
  const auto inputs = ReadFuzzCorpus("guano");
  ASSERT_FALSE(inputs.empty());
  for (const auto &[file, data] : inputs) {
    GuanoMetadata g;
    // Odd-length inputs parse with a rounding step of 0.01 and even ones with none, so both parse
    // paths are replayed.
    g.Parse(data.data(), data.size(), data.size() % 2 ? 0.01 : 0);
    g.Compose(true);
    GuanoMetadata back;
    back.Parse(g.ComposedText(), g.ComposedLength(), 0);
    // Composing must invent no key: each key read back from the composed text must be one the
    // record held.
    for (size_t i = 0; i < back.Count(); ++i) EXPECT_GE(g.IndexOf(back.KeyAt(i)), 0);
  }
}

// Built rather than stored: each aborts when its limit's promise is broken.
TEST(FuzzCorpus, GuanoOverTheChunkLimit) { oversized_fuzz::CheckGuanoOverLimit(); }

TEST(FuzzCorpus, FormsTextNodeOverTheParserLimit) { oversized_fuzz::CheckFormsTextNodeOverLimit(); }

TEST(FuzzCorpus, Forms) {
  const auto inputs = ReadFuzzCorpus("forms");
  ASSERT_FALSE(inputs.empty());
  int loaded = 0;
  for (const auto &[file, data] : inputs) {
    const bool ok = forms_fuzz::FormsPass(data.data(), data.size());
    // The seeds named for an error are refused; the others load.
    const wxString name = file.AfterLast('/');
    // Only the seed file named "full" is expected to load.
    EXPECT_EQ(ok, name == "full") << name;
    loaded += ok;
    // Each input is also fed cut short at about 33 lengths from 0 upward: a 100-byte input gives a
    // step of 4 and lengths 0, 4 up to 96. The results are ignored, so these cuts only have to run
    // through.
    for (size_t n = 0; n < data.size(); n += data.size() / 32 + 1) forms_fuzz::FormsPass(data.data(), n);
  }
  EXPECT_EQ(loaded, 1);
}

TEST(FuzzCorpus, Json) {
  const auto inputs = ReadFuzzCorpus("json");
  ASSERT_FALSE(inputs.empty());
  for (const auto &[file, data] : inputs) {
    JsonValue v;
    // Texts that do not parse are skipped; a parsed one must print to a text that parses again and
    // prints identically.
    if (!v.Parse(wxString::FromUTF8(reinterpret_cast<const char *>(data.data()), data.size()))) continue;
    JsonValue again;
    ASSERT_TRUE(again.Parse(v.ToString()));
    EXPECT_EQ(again.ToString(), v.ToString());
  }
}

TEST(FuzzCorpus, Qbmd) {
  const auto inputs = ReadFuzzCorpus("qbmd");
  ASSERT_FALSE(inputs.empty());
  for (const auto &[file, data] : inputs) {
    RecordingInfo info;
    {
      VirtualFile file(data);
      info.ReadQbmd(file, data.size(), 0.01);
    }
    info.ComposeQbmd();
    // The read-back is given only what follows the first 8 bytes of the composed form, plus the
    // voice note bytes, and must yield the same model, kept flag, voice count and audio settings.
    std::vector<uint8_t> body(info.composed.begin() + 8, info.composed.end());
    info.AppendVoiceNoteBytes(body);
    RecordingInfo back;
    VirtualFile again(body);
    back.ReadQbmd(again, body.size(), 0.01);
    EXPECT_EQ(back.model, info.model);
    EXPECT_EQ(back.kept, info.kept);
    EXPECT_EQ(back.VoiceCount(), info.VoiceCount());
    EXPECT_EQ(back.audioSettings, info.audioSettings);
  }
}

TEST(FuzzCorpus, Csv) {
  const auto inputs = ReadFuzzCorpus("csv");
  ASSERT_FALSE(inputs.empty());
  for (const auto &[file, data] : inputs) EXPECT_TRUE(fuzzpass::CsvRecordsHold(data.data(), data.size())) << file;
}

TEST(FuzzCorpus, Timestamp) {
  const char *zone = getenv("TZ");
  const std::string saved = zone ? zone : "";
  // The time zone is forced to UTC so timestamp texts convert the same on every machine; the
  // earlier value is put back afterwards, or the variable removed if there was none.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto inputs = ReadFuzzCorpus("timestamp");
  ASSERT_FALSE(inputs.empty());
  for (const auto &[file, data] : inputs) EXPECT_TRUE(fuzzpass::TimestampTextsHold(data.data(), data.size())) << file;
  if (zone)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace fuzz_corpus_test
