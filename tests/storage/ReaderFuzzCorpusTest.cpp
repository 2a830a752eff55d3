// The reader fuzz targets' seeds and findings, replayed in every build with
// the checks a reader must pass on any input.
#include "ReaderTestUtil.h"
#include "fixtures/FuzzCorpus.h"

#include "foundation/VirtualFile.h"
#include "storage/FileQbc.h"
#include "storage/FileWav.h"

#include <gtest/gtest.h>

#include <memory>

namespace reader_fuzz_corpus_test {

void Check(FileBase &r, const wxString &file) {
  if (!r.IsOk()) {
    EXPECT_FALSE(r.GetError().empty()) << file;
    return;
  }
  const DrainedFrames d = Drain(r);
  EXPECT_TRUE(d.nullAgain) << file;
  // Never more frames than the length the reader said at opening.
  EXPECT_LT(static_cast<int64_t>(d.frames) * r.GetFrameLength(),
            static_cast<int64_t>(r.GetSampleCount()) + r.GetFrameLength())
      << file;
  EXPECT_NE(r.GetAudioDigest(), nullptr) << file;
  for (int m : d.masks) EXPECT_EQ(m & ~((1 << r.GetChannels()) - 1), 0) << file;
  r.SeekToFrame(d.frames / 2);
  Drain(r);
}

TEST(ReaderFuzzCorpus, Wav) {
  const auto inputs = ReadFuzzCorpus("wav");
  ASSERT_FALSE(inputs.empty());
  for (const auto &in : inputs) {
    ReaderSettings s = PlainReaderSettings(in.second.size() % 2 ? 0.001 : 0, in.second.size() % 3 == 0);
    FileWav r(wxFileName("fuzz.wav"), std::make_unique<VirtualFile>(in.second), s, 0);
    Check(r, in.first);
    if (r.IsOk()) {
      EXPECT_GE(r.GetTimeExpansion(), 1) << in.first;
    }
  }
}

TEST(ReaderFuzzCorpus, Qbc) {
  const auto inputs = ReadFuzzCorpus("qbc");
  ASSERT_FALSE(inputs.empty());
  for (const auto &in : inputs) {
    ReaderSettings s = PlainReaderSettings(in.second.size() % 2 ? 0.001 : 0, in.second.size() % 3 == 0);
    FileQbc r(wxFileName("fuzz.qbc"), std::make_unique<VirtualFile>(in.second), s);
    Check(r, in.first);
  }
}

}  // namespace reader_fuzz_corpus_test
