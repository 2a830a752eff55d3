// The table of recording kinds: which extension names which kind, and each kind's reader
// reading its own files, from the copy made ahead and with the WAV time expansion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/filename.h>

#include "fixtures/ByteBuilder.h"
#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ZcFixtures.h"
#include "storage/FileBase.h"
#include "storage/ReaderSettings.h"
#include "storage/RecordingKinds.h"

namespace recording_kinds_test {

using fixtures::Bytes;

constexpr int kNoKind = -1;
constexpr int kWav = static_cast<int>(RecordingKind::kWav);
constexpr int kQbc = static_cast<int>(RecordingKind::kQbc);
constexpr int kZc = static_cast<int>(RecordingKind::kZc);

int KindOf(const wxString &extension) {
  const RecordingKindEntry *entry = RecordingKindOfExtension(extension);
  return entry ? static_cast<int>(entry->kind) : kNoKind;
}

TEST(RecordingKinds, ExtensionsNameTheirKindExactly) {
  struct Case {
    const char *ext;
    int kind;
  };
  const Case cases[] = {
      {"wav", kWav},    {"WAV", kWav},     {"q4v", kWav},     {"Q4V", kWav},     {"Wav", kNoKind}, {"wav ", kNoKind},
      {"aif", kNoKind}, {"AIF", kNoKind},  {"aiff", kNoKind}, {"qbc", kQbc},     {"QBC", kQbc},    {"qBC", kNoKind},
      {"zc", kZc},      {"ZC", kZc},       {"Zc", kNoKind},   {"00#", kZc},      {"a7#", kZc},     {"##", kNoKind},
      {"0#", kNoKind},  {"000#", kNoKind}, {"0#0", kNoKind},  {"00#0", kNoKind}, {"", kNoKind},
  };
  for (const Case &k : cases) EXPECT_EQ(KindOf(k.ext), k.kind) << k.ext;
  // Each kind stands at its own place and no other kind claims its extensions.
  for (const RecordingKindEntry &entry : RecordingKindTable()) {
    EXPECT_EQ(&RecordingKindOf(entry.kind), &entry);
    for (const char *pattern : entry.extensions) {
      if (!pattern) continue;
      wxString ext(pattern);
      ext.Replace("?", "5");
      EXPECT_EQ(KindOf(ext), static_cast<int>(entry.kind)) << ext;
    }
  }
}

TEST(RecordingKinds, DefaultsAreWavAndQbc) {
  const RecordingKindSet kinds = RecordingKindSet::Defaults();
  EXPECT_TRUE(kinds.Has(RecordingKind::kWav));
  EXPECT_TRUE(kinds.Has(RecordingKind::kQbc));
  EXPECT_FALSE(kinds.Has(RecordingKind::kZc));
  RecordingKindSet changed = kinds;
  changed.Set(RecordingKind::kWav, false);
  changed.Set(RecordingKind::kZc, true);
  EXPECT_EQ(changed, (RecordingKindSet{RecordingKind::kQbc, RecordingKind::kZc}));
}

// One small file of each kind, as its recorder writes it.
struct KindFile {
  RecordingKind kind;
  const char *extension;
  Bytes bytes;
  bool zeroCrossing;
  int rate;  // as the reader reports it with time expansion 2
};

std::vector<KindFile> KindFiles() {
  fixtures::WavParts wav;
  wav.sampleRate = 250000;
  wav.samples = fixtures::SineSamples(512, 40000, 250000, 8000);
  fixtures::QbcParts qbc;
  qbc.frames = fixtures::QbcFramesFromSamples(fixtures::SineSamples(512, 40000, 256000, 8000));
  // The time expansion is the WAV reader's alone.
  return {
      {RecordingKind::kWav, "wav", fixtures::BuildWav(wav), false, 500000},
      {RecordingKind::kQbc, "qbc", fixtures::BuildQbc(qbc), false, 256000},
      {RecordingKind::kZc, "00#", fixtures::ZcFileOfCrossings({0.001, 0.00102, 0.00104, 0.00106, 0.00108}), true, 0},
  };
}

TEST(RecordingKinds, EachKindOpensItsFilesFromTheCopyMadeAhead) {
  const std::string dir = MakeTempFolder("kinds");
  const std::vector<KindFile> files = KindFiles();
  ASSERT_EQ(files.size(), static_cast<size_t>(kRecordingKindCount));
  for (const KindFile &k : files) {
    const std::string copy = dir + "/copy_" + k.extension;
    ASSERT_TRUE(fixtures::WriteBytes(copy, k.bytes));
    // The input's own name is nowhere: only the copy can be read.
    const wxFileName name(wxString::FromUTF8(dir + "/gone/night." + k.extension));
    ReaderSettings settings;
    ReaderArguments arguments;
    arguments.timeExpansion = 2;
    arguments.localCopy = wxString::FromUTF8(copy);
    std::unique_ptr<FileBase> reader = RecordingKindOf(k.kind).open(name, settings, arguments);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->IsOk()) << k.extension << ": " << reader->GetError();
    EXPECT_EQ(reader->GetPath(), name.GetFullPath());
    EXPECT_EQ(reader->IsZeroCrossing(), k.zeroCrossing) << k.extension;
    if (!k.zeroCrossing) {
      EXPECT_EQ(reader->GetSampleRate(), k.rate) << k.extension;
    }
    int mask = 0, latitude = 0, longitude = 0, tag = 0;
    EXPECT_NE(reader->ReadFrame(&mask, &latitude, &longitude, &tag), nullptr) << k.extension;
    // Without the copy the reader looks for the input itself and cannot find it.
    std::unique_ptr<FileBase> missing = RecordingKindOf(k.kind).open(name, settings, ReaderArguments());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->IsOk()) << k.extension;
  }
  RemoveTree(dir);
}

}  // namespace recording_kinds_test
