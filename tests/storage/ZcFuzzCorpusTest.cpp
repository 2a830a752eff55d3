// The zero-crossing fuzz target's seeds and findings, replayed in every build.
#include "ReaderTestUtil.h"
#include "fixtures/FuzzCorpus.h"

#include "foundation/VirtualFile.h"
#include "storage/FileZC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

TEST(ZcFuzzCorpus, ReadsOrRefusesWithAText) {
  const auto inputs = ReadFuzzCorpus("zc");
  ASSERT_FALSE(inputs.empty());
  int readable = 0;
  for (const auto &in : inputs) {
    for (int wav = 0; wav < 2; ++wav) {
      // Odd-sized inputs use 0.001 and even-sized ones use 0, and each input is read twice, with
      // wavEnable off and then on.
      ReaderSettings s = PlainReaderSettings(in.second.size() % 2 ? 0.001 : 0);
      s.wavEnable = wav;
      s.window.minFrequency = 8000;
      s.window.maxFrequency = 120000;
      s.window.minDuration = 2;
      FileZC r(wxFileName("fuzz.zc"), std::make_unique<VirtualFile>(in.second), s, false);
      if (!r.IsOk()) {
        EXPECT_FALSE(r.GetError().empty()) << in.first;
        continue;
      }
      ++readable;
      // No input may yield more points than its raw length.
      EXPECT_LE(r.GetPointCount(), r.GetRawLength()) << in.first;
      EXPECT_NE(r.GetAudioDigest(), nullptr) << in.first;
      // What is accepted spans no more than the limit, and so synthesises no more.
      for (int i = 0; i < r.GetPointCount(); ++i)
        ASSERT_LE(std::fabs(r.GetTimes()[i]), FileZC::kMaxSpanSeconds * 1e6) << in.first;
      // The sample bound is the span limit times the rate in whole frames, plus 6 frames of slack.
      EXPECT_LE(r.GetSampleCount64(),
                (int64_t{FileZC::kMaxSpanSeconds} * r.GetSampleRate() / FileZC::kFrame + 6) * FileZC::kFrame)
          << in.first;
      const DrainedFrames d = Drain(r, 4096);
      // A drain that stops short of 4096 frames must have met the end, and the reader must keep
      // returning null after it.
      if (d.frames < 4096) {
        EXPECT_TRUE(d.nullAgain) << in.first;
      }
      // Every frame mask must be 1.
      for (int m : d.masks) EXPECT_EQ(m, 1) << in.first;
    }
  }
  EXPECT_GT(readable, 0);
}
