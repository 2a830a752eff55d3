#include "ReaderTestUtil.h"
#include "tests/foundation/FakeCloudStore.h"
#include "tests/foundation/StorageTestUtil.h"

#include "fixtures/QbcFixtures.h"
#include "storage/FileQbc.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace fixtures;

namespace file_qbc_test {

class QbcTest : public ::testing::Test {
protected:
  std::unique_ptr<FileQbc> Open(const Bytes &bytes, double fuzz = 0, bool removeDc = false) {
    const wxString path = dir_ / wxString::Format("f%d.qbc", count_++);
    EXPECT_TRUE(WriteBytes(path.utf8_str().data(), bytes));
    return std::make_unique<FileQbc>(wxFileName(path), PlainReaderSettings(fuzz, removeDc));
  }
  ScratchDir dir_;
  int count_ = 0;
};

std::vector<QbcFrame> RandomFrames(int frames, int channels, unsigned seed, int range = 3000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-range, range);
  std::vector<QbcFrame> out(frames);
  int16_t x[2] = {0, 0};
  for (auto &f : out) {
    f.values.resize(256);
    for (int i = 0; i < 256; ++i) {
      int16_t &v = x[i % channels];
      v = static_cast<int16_t>(std::max(-32768, std::min(32767, v + step(rng))));
      f.values[i] = v;
    }
  }
  return out;
}

std::vector<int16_t> Concat(const std::vector<QbcFrame> &frames, int shift = 0) {
  std::vector<int16_t> out;
  for (const auto &f : frames)
    for (int16_t v : f.values) out.push_back(static_cast<int16_t>(static_cast<uint16_t>(v) << shift));
  return out;
}

// A mono file whose single frame holds the given stream bits after the width.
Bytes OneFrameStream(int width, const std::vector<std::pair<uint32_t, int>> &firstCode) {
  ByteBuilder b;
  b.Text("QBac").U8(4).U8(1).U16LE(256).U16LE(1).U16LE(0).U32LE(256000).U32LE(256).U16LE(1).U16LE(1);
  b.I32LE((24 + 4) / 2);
  QbcBitWriter w;
  w.Bits(0x8000, 16);
  w.Bits(1, 16);
  w.Bits(0, 16);
  w.Bits(0, 16);
  w.Bits(width, 4);
  for (const auto &bits : firstCode) w.Bits(bits.first, bits.second);
  for (int k = 1; k < 256; ++k) w.Code(0, width);  // the predictor stays
  b.Append(w.Finish());
  return b.Take();
}

// The stream is decoded while it lasts: the zero bits that pad its last word
// read as frames with every channel off. Those trail the real frames (at
// most three, four bits per channel each) with mask 0 and zero samples.
void ExpectFrames(const DrainedFrames &d, const std::vector<int16_t> &expected) {
  const int real = static_cast<int>(expected.size() / 256);
  ASSERT_GE(d.frames, real);
  EXPECT_LE(d.frames, real + 3);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.samples.begin()));
  for (int f = real; f < d.frames; ++f) {
    EXPECT_EQ(d.masks[f], 0) << f;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(d.samples[f * 256 + i], 0);
  }
}

TEST_F(QbcTest, CodeVectors) {
  // w 3, h 5 (odd: e 0), continuation 1 (h 13, e 1), stop 1: v = -7.
  auto a = Open(OneFrameStream(3, {{5, 3}, {1, 1}, {1, 1}}));
  ASSERT_TRUE(a->IsOk()) << a->GetError();
  const DrainedFrames da = Drain(*a);
  ASSERT_EQ(da.frames, 1);
  EXPECT_EQ(da.samples[0], -7);
  EXPECT_EQ(da.samples[255], -7);
  // w 2, h 2 (even: e 1), stop 1: v = +1.
  auto b = Open(OneFrameStream(2, {{2, 2}, {1, 1}}));
  const DrainedFrames db = Drain(*b);
  ASSERT_EQ(db.frames, 1);
  EXPECT_EQ(db.samples[0], 1);
}

struct QbcRoundTrip {
  int channels;
  int framesPerBlock;
  int shift;
  int range;
};

class QbcFrames : public QbcTest, public ::testing::WithParamInterface<QbcRoundTrip> {};

TEST_P(QbcFrames, DecodeWhatWasEncoded) {
  const QbcRoundTrip c = GetParam();
  QbcParts layout;
  layout.channels = c.channels;
  layout.framesPerBlock = c.framesPerBlock;
  layout.shift = c.shift;
  layout.frames = RandomFrames(40, c.channels, 3 + c.channels, c.range);
  const Bytes file = BuildQbc(layout);
  auto r = Open(file);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetError(), "");
  EXPECT_EQ(r->GetChannels(), c.channels);
  EXPECT_EQ(r->GetFrameLength(), 256 / c.channels);
  EXPECT_EQ(r->GetSampleCount(), 40 * 256 / c.channels);
  EXPECT_TRUE(r->IsQbc());
  EXPECT_FALSE(r->IsTriggered());
  const DrainedFrames d = Drain(*r);
  const auto expected = Concat(layout.frames, c.shift);
  ExpectFrames(d, expected);
  EXPECT_TRUE(d.nullAgain);
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(expected));
  EXPECT_EQ(r->GetBytePosition(), static_cast<int64_t>(file.size()));  // every word taken
  for (int f = 0; f < 40; ++f) EXPECT_EQ(d.masks[f], (1 << c.channels) - 1);
  EXPECT_EQ(r->meta.Get("Make"), "Quellbrook");
  EXPECT_EQ(r->meta.Get("QB|*NCHANNELS"), wxString::Format("%d", c.channels));
  EXPECT_EQ(r->meta.Get("Samplerate"), "256000");
}

INSTANTIATE_TEST_SUITE_P(Layouts, QbcFrames,
                         ::testing::Values(QbcRoundTrip{1, 2, 0, 3000}, QbcRoundTrip{2, 3, 0, 3000},
                                           QbcRoundTrip{1, 1, 4, 200}, QbcRoundTrip{2, 7, 0, 30000},
                                           QbcRoundTrip{1, 16, 0, 5}));

TEST_F(QbcTest, ShiftScalesDecodedValues) {
  QbcParts layout;
  layout.shift = 4;
  QbcFrame f;
  f.values.assign(256, 100);
  layout.frames = {f};
  auto r = Open(BuildQbc(layout));
  const DrainedFrames d = Drain(*r);
  ASSERT_GE(d.frames, 1);
  EXPECT_EQ(d.samples[0], 1600);
  EXPECT_EQ(d.samples[255], 1600);
}

TEST_F(QbcTest, SilentChannelsClearMaskBitsAndSkipTheDigest) {
  QbcParts layout;
  layout.channels = 2;
  layout.triggered = true;
  layout.frames = RandomFrames(3, 2, 9);
  layout.frames[1].widths[1] = 0;  // channel 1 off
  layout.frames[2].widths[0] = 0;  // both off
  layout.frames[2].widths[1] = 0;
  auto r = Open(BuildQbc(layout));
  ASSERT_TRUE(r->IsOk());
  EXPECT_TRUE(r->IsTriggered());
  const DrainedFrames d = Drain(*r);
  ASSERT_GE(d.frames, 3);
  EXPECT_EQ(std::vector<int>(d.masks.begin(), d.masks.begin() + 3), (std::vector<int>{3, 1, 0}));
  std::vector<int16_t> expected = Concat(layout.frames);
  for (int i = 256 + 1; i < 512; i += 2) expected[i] = 0;
  for (int i = 512; i < 768; ++i) expected[i] = 0;
  ExpectFrames(d, expected);
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(expected, 512));  // the silent frame is left out
}

// Positions persist from the block that carried them and are rounded (not
// truncated) after the fuzz step.
TEST_F(QbcTest, GpsAndTagsPerBlock) {
  QbcParts layout;
  layout.gps = true;
  layout.tags = true;
  layout.framesPerBlock = 1;
  layout.seekInterval = 2;
  layout.frames = RandomFrames(8, 1, 4);
  // The stream's 25 and 26 bits reach past the poles and the date line: no position.
  layout.blocks = {{4012345, -10512345, 3, -1}, {1, 1, 7, -1}, {-4012300, 10512399, 15, -1}, {0, 0, 0, -1},
                   {9000001, 10512345, 0, -1},  {0, 0, 0, -1}, {-4012300, -33554432, 0, -1}, {0, 0, 0, -1}};
  auto fuzzed = Open(BuildQbc(layout), 0.001);
  const DrainedFrames d = Drain(*fuzzed);
  ASSERT_EQ(d.frames, 8);
  EXPECT_EQ(d.latitudes, (std::vector<int>{4012300, 4012300, -4012300, -4012300, 0, 0, 0, 0}));
  EXPECT_EQ(d.longitudes, (std::vector<int>{-10512300, -10512300, 10512400, 10512400, 0, 0, 0, 0}));
  EXPECT_EQ(d.tags, (std::vector<int>{3, 7, 15, 0, 0, 0, 0, 0}));
  auto exact = Open(BuildQbc(layout), 0);
  const DrainedFrames e = Drain(*exact);
  EXPECT_EQ(e.latitudes, (std::vector<int>{4012345, 4012345, -4012300, -4012300, 0, 0, 0, 0}));
  EXPECT_EQ(e.longitudes, (std::vector<int>{-10512345, -10512345, 10512399, 10512399, 0, 0, 0, 0}));
}

TEST_F(QbcTest, RemoveDc) {
  QbcParts layout;
  QbcFrame f;
  f.values.assign(256, 1000);
  layout.frames = {f, f, f};
  auto r = Open(BuildQbc(layout), 0, true);
  const DrainedFrames d = Drain(*r);
  ASSERT_GE(d.frames, 3);
  for (int i = 0; i < 3 * 256; ++i) ASSERT_EQ(d.samples[i], 0);
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(Concat(layout.frames)));
}

// A card pulled mid-write or a broken block: nothing crashes or reads beyond the
// file. A block whose header is wrong costs its own frames only (delivered as
// silence, out of the digest); a cut stream ends at its last complete frame, and
// the digest covers exactly the frames delivered.
TEST_F(QbcTest, DamagedStreamsEndAtTheLastCompleteFrame) {
  QbcParts layout;
  layout.channels = 2;
  layout.framesPerBlock = 2;
  layout.frames = RandomFrames(10, 2, 21);
  layout.blocks.resize(5);
  layout.blocks[2].indexOverride = 7;  // block 2 claims to be block 7
  auto r = Open(BuildQbc(layout));
  ASSERT_TRUE(r->IsOk());
  EXPECT_EQ(r->GetSampleCount(), 10 * 128);
  const DrainedFrames d = Drain(*r);
  ASSERT_EQ(d.frames, 10);
  std::vector<int16_t> expected = Concat(layout.frames);
  std::fill(expected.begin() + 4 * 256, expected.begin() + 6 * 256, 0);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_EQ(d.masks, (std::vector<int>{3, 3, 3, 3, 0, 0, 3, 3, 3, 3}));
  std::vector<int16_t> audio(expected.begin(), expected.begin() + 4 * 256);
  audio.insert(audio.end(), expected.begin() + 6 * 256, expected.end());
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(audio));
  EXPECT_NE(r->GetWarning().Find("damaged block at byte"), wxNOT_FOUND) << r->GetWarning();
  EXPECT_NE(r->GetWarning().Find("2 frames"), wxNOT_FOUND) << r->GetWarning();

  layout.blocks.clear();
  expected = Concat(layout.frames);
  const Bytes full = BuildQbc(layout);
  for (size_t n = 24 + 4 * 5; n < full.size(); n += 7) {
    auto cut = Open(Bytes(full.begin(), full.begin() + n));
    ASSERT_TRUE(cut->IsOk());
    // The length said before reading is that of what is delivered.
    const int declared = cut->GetSampleCount();
    const DrainedFrames c = Drain(*cut);
    EXPECT_EQ(declared, c.frames * 128) << n;
    EXPECT_LT(c.frames, 10);
    EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), expected.begin())) << n;
    EXPECT_EQ(DigestOf(*cut), Md5OfSamples(expected, c.samples.size())) << n;
  }
}

// Each a good file of 10 blocks of 4 frames changed in one place. The reader goes on
// at the next block header it finds; the frames of the blocks passed over are
// silence, so later frames keep their times; the damage is said in one line naming
// its byte; the length given before reading is that of the frames delivered; and a
// stream without a frame that decodes is refused with its reason.
struct QbcDamageCase {
  const char *name;
  std::vector<int> zeroedSyncs;  // blocks whose first header word is zeroed
  int seekEntries;               // the header's count of entries (the table stays 10 long)
  int frames;                    // delivered; -1: refused
  std::vector<int> silentBlocks;
  const char *said;  // a part of the warning (or the refusal); "" = nothing said
};

class QbcDamage : public QbcTest, public ::testing::WithParamInterface<QbcDamageCase> {};

TEST_P(QbcDamage, CostsOnlyTheDamagedBlocks) {
  const QbcDamageCase c = GetParam();
  QbcParts layout;
  layout.framesPerBlock = 4;
  layout.frames = QbcWordAlignedFrames(40, 31);
  Bytes file = BuildQbc(layout);
  ASSERT_EQ(file[22], 10);
  auto blockAt = [&](int block) { return 2 * static_cast<size_t>(file[24 + 4 * block] | file[25 + 4 * block] << 8); };
  for (int b : c.zeroedSyncs) {
    ASSERT_EQ(file[blockAt(b) + 1], 0x80);
    file[blockAt(b) + 1] = 0;
  }
  file[22] = static_cast<uint8_t>(c.seekEntries);
  auto r = Open(file);
  if (c.frames < 0) {
    ASSERT_FALSE(r->IsOk());
    EXPECT_NE(r->GetError().Find(c.said), wxNOT_FOUND) << r->GetError();
    return;
  }
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  EXPECT_EQ(r->GetSampleCount(), c.frames * 256);
  EXPECT_EQ(r->meta.Get("Length"), wxString::Format("%.6f", c.frames * 256 / 256000.0));
  const DrainedFrames d = Drain(*r);
  ASSERT_EQ(d.frames, c.frames);
  std::vector<int16_t> expected = Concat(layout.frames), audio;
  for (int f = 0; f < c.frames; ++f) {
    const bool silent = std::count(c.silentBlocks.begin(), c.silentBlocks.end(), f / 4) != 0;
    EXPECT_EQ(d.masks[f], silent ? 0 : 1) << f;
    if (silent) std::fill(expected.begin() + f * 256, expected.begin() + (f + 1) * 256, 0);
    if (!silent) audio.insert(audio.end(), expected.begin() + f * 256, expected.begin() + (f + 1) * 256);
  }
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(audio));
  // Said once reading has ended, in one line.
  if (*c.said == 0) {
    EXPECT_EQ(r->GetWarning(), "");
  } else {
    EXPECT_NE(r->GetWarning().Find(c.said), wxNOT_FOUND) << r->GetWarning();
    EXPECT_EQ(r->GetWarning().Find('\n'), wxNOT_FOUND);
  }
  EXPECT_EQ(r->GetError(), "");
}

// Block k of this layout starts at byte 64 + 1162 k (header 8 bytes, 4 frames of 2308 bits).
INSTANTIATE_TEST_SUITE_P(
    Table, QbcDamage,
    ::testing::Values(
        QbcDamageCase{"intact", {}, 10, 40, {}, ""},
        QbcDamageCase{"block_5_sync_zeroed",
                      {5},
                      10,
                      40,
                      {5},
                      "damaged block at byte 5874: 4 frames (0.004 s) lost and read as silence"},
        QbcDamageCase{"blocks_2_and_7", {2, 7}, 10, 40, {2, 7}, "2 damaged blocks, the first at byte 2388"},
        QbcDamageCase{"two_blocks_in_a_row", {3, 4}, 10, 40, {3, 4}, "8 frames"},
        QbcDamageCase{"first_block", {0}, 10, 40, {0}, "damaged block at byte 64"},
        QbcDamageCase{"last_block", {9}, 10, 36, {}, "no block follows the damage at byte 10522"},
        // The table's first entry says where the stream starts.
        QbcDamageCase{"nine_seek_entries", {}, 9, 40, {}, ""}, QbcDamageCase{"eleven_seek_entries", {}, 11, 40, {}, ""},
        QbcDamageCase{"nine_seek_entries_and_block_0", {0}, 9, 40, {0}, "damaged block at byte 60: 4 frames"},
        QbcDamageCase{"no_seek_entries", {}, 0, 40, {}, "damaged block at byte 24: 40 bytes"},
        QbcDamageCase{"no_seek_entries_and_block_5", {5}, 0, 40, {5}, "4 frames"},
        QbcDamageCase{"every_block", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, -1, {}, "no frame"}),
    [](const ::testing::TestParamInfo<QbcDamageCase> &i) { return std::string(i.param.name); });

// The header's count and the stream's length, whichever is shorter, make the
// recording: frames past the count (the erased flash 0xFF a pre-allocating
// recorder leaves after a partly filled last block, which decodes as clicks
// until the next block header) are not delivered, and a count past the stream
// does not lengthen it.
struct QbcCountCase {
  const char *name;
  int streamFrames;
  int64_t countFrames;
  bool erasedTail;       // 0xFF bytes after the stream
  int seekEntries = -1;  // -1: one per seek interval
  int seekInterval = 1;
  int tableShift = 0;  // words added to every seek-table entry (a table that misleads)
};

class QbcCounts : public QbcTest, public ::testing::WithParamInterface<QbcCountCase> {};

TEST_P(QbcCounts, DeliverTheSmallerOfCountAndStream) {
  const QbcCountCase c = GetParam();
  QbcParts layout;
  layout.framesPerBlock = 8;
  layout.frames = QbcWordAlignedFrames(c.streamFrames, 17);
  layout.sampleCount = c.countFrames * 256;
  layout.seekEntries = c.seekEntries;
  layout.seekInterval = c.seekInterval;
  Bytes file = BuildQbc(layout);
  ByteBuilder b(file);
  const size_t entries = static_cast<size_t>(file[22] | file[23] << 8);
  for (size_t e = 0; e < entries; ++e)
    b.PutU32LE(24 + 4 * e, static_cast<uint32_t>(file[24 + 4 * e] | file[25 + 4 * e] << 8) + c.tableShift);
  file = b.Take();
  if (c.erasedTail) file.resize(file.size() + 4096, 0xFF);
  auto r = Open(file);
  ASSERT_TRUE(r->IsOk()) << r->GetError();
  // A count of 0 is a header its writer never finished: the stream is the recording,
  // and that is said.
  const int64_t frames = c.countFrames == 0 ? c.streamFrames : std::min<int64_t>(c.countFrames, c.streamFrames);
  EXPECT_EQ(r->GetWarning().empty(), c.countFrames != 0) << r->GetWarning();
  EXPECT_EQ(r->GetSampleCount(), frames * 256);
  EXPECT_EQ(r->meta.Get("Length"), wxString::Format("%.6f", frames * 256 / 256000.0));
  const DrainedFrames d = Drain(*r);
  ASSERT_EQ(d.frames, frames);
  const auto expected = Concat(layout.frames);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), expected.begin()));
  EXPECT_EQ(DigestOf(*r), Md5OfSamples(expected, d.samples.size()));
  EXPECT_EQ(r->GetError(), "");
  // An erased tail and a stream that simply ends are where the recorder stopped: no
  // damage is said once they are read.
  EXPECT_EQ(r->GetWarning().empty(), c.countFrames != 0) << r->GetWarning();
  // Read again from a seek through the table: the same end.
  if (c.tableShift == 0 && c.seekEntries != 0) {
    r->SeekToFrame(0);
    EXPECT_EQ(Drain(*r).frames, frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QbcCounts,
                         ::testing::Values(QbcCountCase{"below_one_buffer", 600, 250, false},
                                           QbcCountCase{"below_past_one_buffer", 600, 300, false},
                                           QbcCountCase{"below_in_the_last_buffer", 600, 520, false},
                                           QbcCountCase{"equal", 600, 600, false},
                                           QbcCountCase{"above", 600, 700, false},
                                           QbcCountCase{"placeholder", 600, 0xFFFFFFFFll / 256, false},
                                           QbcCountCase{"above_sparse_seek_table", 600, 700, false, -1, 4},
                                           QbcCountCase{"above_without_seek_table", 600, 700, false, 0},
                                           QbcCountCase{"above_misleading_seek_table", 600, 700, false, -1, 1, 1},
                                           QbcCountCase{"erased_tail_in_the_last_block", 18, 18, true},
                                           QbcCountCase{"erased_tail_after_full_blocks", 16, 40, true},
                                           QbcCountCase{"zero", 600, 0, false},
                                           QbcCountCase{"zero_without_seek_table", 600, 0, false, 0}),
                         [](const ::testing::TestParamInfo<QbcCountCase> &i) { return std::string(i.param.name); });

TEST_F(QbcTest, SeekThroughTheTable) {
  QbcParts layout;
  layout.framesPerBlock = 3;
  layout.seekInterval = 2;
  layout.frames = RandomFrames(700, 1, 12);  // more frames than one buffer
  const Bytes file = BuildQbc(layout);
  auto seq = Open(file);
  const DrainedFrames all = Drain(*seq);
  ExpectFrames(all, Concat(layout.frames));
  auto r = Open(file);
  for (int frame : {650, 10, 10, 299, 0, 699, 256, 255}) {
    r->SeekToFrame(frame);
    int m, la, lo, t;
    const int16_t *f = r->ReadFrame(&m, &la, &lo, &t);
    ASSERT_NE(f, nullptr) << frame;
    EXPECT_TRUE(std::equal(f, f + 256, all.samples.begin() + frame * 256)) << frame;
  }
  r->SeekToFrame(5000);  // past the table
  int m, la, lo, t;
  EXPECT_EQ(r->ReadFrame(&m, &la, &lo, &t), nullptr);
}

struct QbcHeaderCase {
  const char *name;
  Bytes bytes;
  const char *message;
};

std::vector<QbcHeaderCase> BadHeaders() {
  auto with = [](auto change) {
    QbcParts s;
    s.frames = RandomFrames(2, 1, 1);
    change(s);
    return BuildQbc(s);
  };
  const Bytes good = with([](QbcParts &) {});
  return {
      {"empty", {}, "read failed"},
      {"short_header", Bytes(good.begin(), good.begin() + 23), "read failed"},
      {"magic", with([](QbcParts &s) { s.magic = "QBad"; }), "bad header"},
      {"version_5", with([](QbcParts &s) { s.version = 5; }), "unsupported version"},
      {"stereo_256", with([](QbcParts &s) {
         s.channels = 2;
         s.frameSize = 256;
       }),
       "Unsupported frame size"},
      {"zero_channels", with([](QbcParts &s) {
         s.channels = 0;
         s.frameSize = 256;
       }),
       "Unsupported frame size"},
      {"four_channels", with([](QbcParts &s) {
         s.channels = 4;
         s.frameSize = 64;
       }),
       "Unsupported channel count"},
      {"zero_frames_per_block", with([](QbcParts &s) { s.framesPerBlock = 0; }), "frames per block"},
      {"gps_interval_zero", with([](QbcParts &s) {
         s.gps = true;
         s.seekInterval = 0;
         s.seekEntries = 1;
       }),
       "seek interval"},
      {"rate_zero", with([](QbcParts &s) { s.sampleRate = 0; }), "Unsupported sample rate"},
      {"zero_count_and_no_frames", with([](QbcParts &s) { s.frames.clear(); }), "no frames"},
      {"short_seek_table",
       [&] {
         ByteBuilder b(good);
         b.PutU16LE(22, 60000);
         return b.Take();
       }(),
       "read failed"},
  };
}

class QbcRejects : public QbcTest, public ::testing::WithParamInterface<QbcHeaderCase> {};

TEST_P(QbcRejects, NotOkWithPathAndMessage) {
  const QbcHeaderCase c = GetParam();
  auto r = Open(c.bytes);
  EXPECT_FALSE(r->IsOk());
  EXPECT_TRUE(r->GetError().StartsWith(r->GetPath() + ": ")) << r->GetError();
  EXPECT_NE(r->GetError().Find(c.message), wxNOT_FOUND) << r->GetError();
  int m, la, lo, t;
  EXPECT_EQ(r->ReadFrame(&m, &la, &lo, &t), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Headers, QbcRejects, ::testing::ValuesIn(BadHeaders()),
                         [](const ::testing::TestParamInfo<QbcHeaderCase> &i) { return std::string(i.param.name); });

TEST_F(QbcTest, MissingFileIsNotOk) {
  FileQbc r(wxFileName(dir_ / "none.qbc"), PlainReaderSettings());
  EXPECT_FALSE(r.IsOk());
  EXPECT_TRUE(r.GetError().StartsWith(r.GetPath() + ": "));
}

TEST_F(QbcTest, LocalCopyIsReadUnderTheInputsName) {
  QbcParts layout;
  layout.frames = RandomFrames(2, 1, 3);
  const wxString copy = dir_ / "job_1_0_1.tmp";
  ASSERT_TRUE(WriteBytes(copy.utf8_str().data(), BuildQbc(layout)));
  FileQbc r(wxFileName("/@/site/night1/rec.qbc"), PlainReaderSettings(), copy);
  ASSERT_TRUE(r.IsOk()) << r.GetError();
  EXPECT_EQ(r.GetPath(), "/@/site/night1/rec.qbc");
  EXPECT_EQ(r.meta.Get("Original Filename"), "rec.qbc");
  ExpectFrames(Drain(r), Concat(layout.frames));
}

// A stream the file layer stops delivering part-way is a failed read with its cause,
// not a recording that ends there (the reader counts the stream's frames as it opens,
// so it is seen then), and in the header the same. A file cut short on the card is
// not a failed read.
TEST(FileQbc, AReadThatFailsLosesTheRecording) {
  QbcParts layout;
  layout.frames = RandomFrames(400, 1, 9);
  const Bytes bytes = BuildQbc(layout);
  ScopedFakeStore fake;
  fake.store.Put("in/a.qbc", std::string(bytes.begin(), bytes.end()));
  const struct {
    const char *name;
    int64_t failAt;
    const char *said;
  } cases[] = {{"in the stream", static_cast<int64_t>(bytes.size() / 2), ": Read of samples failed: fetch failed"},
               {"in the header", 10, ": read failed: fetch failed"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake.store.failReadAt = c.failAt;
    FileQbc r(wxFileName("/@/in/a.qbc"), PlainReaderSettings(0, false));
    EXPECT_FALSE(r.IsOk());
    EXPECT_TRUE(r.HasReadFailure());
    EXPECT_EQ(r.GetError(), "/@/in/a.qbc" + wxString(c.said));
  }
  ScratchDir dir;
  const wxString cut = dir / "cut.qbc";
  ASSERT_TRUE(WriteBytes(cut.utf8_str().data(), Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2)));
  FileQbc r(wxFileName(cut), PlainReaderSettings(0, false));
  EXPECT_TRUE(r.IsOk()) << r.GetError();
  EXPECT_FALSE(r.HasReadFailure());
}

}  // namespace file_qbc_test
