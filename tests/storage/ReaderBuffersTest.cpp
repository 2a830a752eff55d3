// A thread's readers hand their buffers on from one input to the next (ReaderBuffers):
// every input must read as it reads alone, whatever the thread read before it; what a
// set keeps between inputs is capacity, never samples, and nothing above the size limit.
#include "ReaderTestUtil.h"

#include "fixtures/QbcFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/ZcFixtures.h"
#include "foundation/VirtualFile.h"
#include "storage/FileQbc.h"
#include "storage/FileWav.h"
#include "storage/FileZC.h"
#include "storage/ReaderBuffers.h"

#include <gtest/gtest.h>

#include <memory>

using namespace fixtures;

namespace reader_buffers_test {

enum Kind { kWav, kQbc, kZc };

struct Input {
  const char *name;
  Kind kind;
  Bytes bytes;
};

struct Reading {
  DrainedFrames frames;
  std::vector<uint8_t> digest;
  int sampleCount = 0;
};

Reading ReadWith(const Input &in, ReaderBuffers *buffers, bool sound = true) {
  ReaderSettings s = PlainReaderSettings();
  s.wavEnable = sound;  // the zero-crossing reader makes sound from its crossings
  s.window.minFrequency = 15000;
  s.window.maxFrequency = 120000;
  s.window.minDuration = 1;
  s.buffers = buffers;
  auto file = std::make_unique<VirtualFile>(in.bytes);
  std::unique_ptr<FileBase> r;
  if (in.kind == kWav) r.reset(new FileWav(wxFileName(in.name), std::move(file), s, 0));
  if (in.kind == kQbc) r.reset(new FileQbc(wxFileName(in.name), std::move(file), s));
  if (in.kind == kZc) r.reset(new FileZC(wxFileName(in.name), std::move(file), s));
  Reading out;
  EXPECT_TRUE(r->IsOk()) << in.name << ": " << r->GetError();
  out.frames = Drain(*r);
  out.digest = DigestOf(*r);
  out.sampleCount = r->GetSampleCount();
  return out;
}

// Every buffer of every set is empty: a set never hands on what a reader read.
void ExpectNothingKept(const ReaderBuffers &b, const char *after) {
  EXPECT_TRUE(b.wav.samples.empty() && b.wav.bytes.empty()) << after;
  EXPECT_TRUE(b.wav.q4v.words.empty() && b.wav.q4v.decoded.empty() && b.wav.q4v.scratch.empty()) << after;
  EXPECT_TRUE(b.qbc.seekTable.empty() && b.qbc.input.empty() && b.qbc.frames.empty()) << after;
  EXPECT_TRUE(b.zc.file.empty() && b.zc.times.empty() && b.zc.codeOffsets.empty()) << after;
}

Bytes Qbc(int frames, unsigned seed) {
  QbcParts c;
  c.channels = 2;
  c.frames = QbcFramesFromSamples(NoiseSamples(frames * 256, 3000, seed));
  return BuildQbc(c);
}

Bytes Zc(int64_t interval, int count) {
  ZcFileParts z;
  z.codes = EncodeZcIntervals(SteadyIntervals(interval, count));
  return BuildZc(z);
}

// Each kind with a longer input before a shorter one, so that anything a set kept from
// the one before would show in the frames, the digest or the length.
TEST(ReaderBuffers, EveryInputReadsAsItReadsAlone) {
  WavParts stereo;
  stereo.channels = 2;
  stereo.samples = NoiseSamples(300 * 128, 3000, 5, 2);
  WavParts eight;
  eight.bits = 8;
  eight.samples = NoiseSamples(20 * 256, 3000, 6);
  Q4vParts q4v;
  q4v.bits = 6;
  q4v.samples = NoiseSamples(100 * 256, 3000, 7);
  Q4vParts q4vStereo;
  q4vStereo.channels = 2;
  q4vStereo.blockSamples = 100;
  q4vStereo.samples = NoiseSamples(30 * 128, 3000, 8, 2);
  const Input inputs[] = {
      {"long.wav", kWav, BuildWav(stereo)},
      {"long.qbc", kQbc, Qbc(300, 9)},
      {"long.zc", kZc, Zc(100, 20000)},
      {"short8.wav", kWav, BuildWav(eight)},
      {"q4v.wav", kWav, BuildQ4v(q4v)},
      {"short.zc", kZc, Zc(130, 3000)},
      {"stereo.aif", kWav, BuildAiff(AiffParts{2, 48000, 16, NoiseSamples(40 * 128, 3000, 10, 2), 0})},
      {"q4v100.wav", kWav, BuildQ4v(q4vStereo)},
      {"short.qbc", kQbc, Qbc(12, 11)},
  };
  ReaderBuffers buffers;
  const FftwTransform *transform = nullptr;
  for (const Input &in : inputs) {
    const Reading alone = ReadWith(in, nullptr);
    const Reading lent = ReadWith(in, &buffers);
    EXPECT_GT(alone.frames.frames, 0) << in.name;
    EXPECT_EQ(lent.frames.frames, alone.frames.frames) << in.name;
    EXPECT_TRUE(lent.frames.samples == alone.frames.samples) << in.name;
    EXPECT_EQ(lent.frames.masks, alone.frames.masks) << in.name;
    EXPECT_EQ(lent.digest, alone.digest) << in.name;
    EXPECT_EQ(lent.sampleCount, alone.sampleCount) << in.name;
    ExpectNothingKept(buffers, in.name);
    if (in.kind == kZc) {
      // Planned by the thread's first zero-crossing input, then used by every other.
      ASSERT_NE(buffers.zc.transform, nullptr);
      if (!transform) transform = buffers.zc.transform.get();
      EXPECT_EQ(buffers.zc.transform.get(), transform) << in.name;
    }
  }
  // What carries over: the frame buffers' room.
  EXPECT_GE(buffers.wav.samples.capacity(), 65536u);
  EXPECT_GE(buffers.qbc.frames.capacity(), 256u * 256u);
  EXPECT_GT(buffers.zc.times.capacity(), 0u);
}

// One long input must not keep its memory for the rest of the batch: its crossing
// times (more than the limit) go back to the heap, the file's bytes (less) stay.
TEST(ReaderBuffers, BuffersAboveTheLimitAreNotKept) {
  const int intervals = 1200000;  // a million and more one-byte codes, two minutes
  ASSERT_GT(sizeof(double) * intervals, ReaderBuffers::kMaxKeptBytes);
  ReaderBuffers buffers;
  ReadWith({"small.zc", kZc, Zc(100, 1000)}, &buffers, false);
  ASSERT_GT(buffers.zc.times.capacity(), 0u);
  const Input large{"large.zc", kZc, Zc(100, intervals)};
  ASSERT_LT(large.bytes.size(), ReaderBuffers::kMaxKeptBytes);
  const Reading read = ReadWith(large, &buffers, false);
  EXPECT_EQ(read.frames.frames, 1);
  EXPECT_EQ(buffers.zc.times.capacity(), 0u);
  EXPECT_EQ(buffers.zc.codeOffsets.capacity(), 0u);
  EXPECT_GE(buffers.zc.file.capacity(), large.bytes.size());
  ExpectNothingKept(buffers, "large.zc");
}

}  // namespace reader_buffers_test
