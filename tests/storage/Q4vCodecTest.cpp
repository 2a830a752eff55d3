/*
 * Checks the Q4v block codec. Each channel of a block holds a header of step, offset, first sample
 * and a reserved field, followed by signed codes of a chosen width. Each code rebuilds the next
 * sample as the previous one plus offset plus step times code, clamped to 16 bits. Hand-built
 * blocks pin the layout, a bit-by-bit ReferenceDecode written from that rule is compared with the
 * fast decoder, and generated signals round-trip through both the generic and the packed encoder.
 * Other tests cover block sizes, bit packing across word boundaries and refused parameters.
 */
#include "storage/Q4vCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace q4v_codec_test {

std::vector<uint32_t> WordsFromBytes(const std::vector<uint8_t> &bytes) {
  // Rounds up to whole 32-bit words; the zero-initialised tail fills any bytes past the input
  // before Q4vWordsFromLE converts from little-endian order.
  std::vector<uint32_t> words((bytes.size() + 3) / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  Q4vWordsFromLE(words.data(), words.size());
  return words;
}

// Slow decoder straight from the stream definition, bit by bit through
// Q4vReadBits; the fast decoder must agree with it everywhere.
std::vector<int16_t> ReferenceDecode(const uint32_t *words, int bits, int n, int channels) {
  std::vector<int16_t> out(static_cast<size_t>(n) * channels);
  const uint32_t *cursor = words;
  int left = 32;
  for (int ch = 0; ch < channels; ++ch) {
    // Each channel starts on a fresh word, so a partly used word is skipped along with its unused
    // bits.
    if (left != 32) {
      ++cursor;
      left = 32;
    }
    // Four 16-bit fields: step, offset and first sample, read as signed, then a reserved field
    // that is read and dropped.
    const int step = static_cast<int16_t>(Q4vReadBits(16, &cursor, &left));
    const int offset = static_cast<int16_t>(Q4vReadBits(16, &cursor, &left));
    int x = static_cast<int16_t>(Q4vReadBits(16, &cursor, &left));
    Q4vReadBits(16, &cursor, &left);
    out[ch] = static_cast<int16_t>(x);
    for (int k = 1; k < n; ++k) {
      long long c = Q4vReadBits(bits, &cursor, &left);
      // Two's-complement sign extension: at 4 bits, 15 becomes -1 and 8 becomes -8.
      if (c >= (1LL << (bits - 1))) c -= 1LL << bits;
      // Working in long long keeps step × code from overflowing before the clamp; for example,
      // 32000 + 7 × 1000 = 39000 saturates to 32767.
      x = static_cast<int>(std::max(-32768LL, std::min(32767LL, x + offset + step * c)));
      out[static_cast<size_t>(k) * channels + ch] = static_cast<int16_t>(x);
    }
  }
  return out;
}

// The step is the upper half of a channel's first word, read as signed.
int StepOf(const uint32_t *channelBlock) { return static_cast<int16_t>(channelBlock[0] >> 16); }

enum class Signal { kSine, kChirp, kNoise, kConstant, kSquare, kClipped, kRandomFull };

// Channels are shifted by 17 samples in t, so stereo channels differ. Every value is rounded and
// clamped to int16.
std::vector<int16_t> MakeSignal(Signal s, int n, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> x(static_cast<size_t>(n) * channels);
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < channels; ++c) {
      double v = 0;
      const double t = k + 17.0 * c;
      switch (s) {
        case Signal::kSine: v = 12000 * std::sin(2 * M_PI * t / 37.0); break;
        case Signal::kChirp: v = 20000 * std::sin(2 * M_PI * t * t / 2000.0); break;
        case Signal::kNoise: v = std::normal_distribution<double>(0, 3000)(rng); break;
        // 1000 on channel 0 and -2000 on channel 1.
        case Signal::kConstant: v = 1000 - 3000 * c; break;
        // Full-scale jumps every 8 samples, far beyond what small codes can follow.
        case Signal::kSquare: v = (k / 8) % 2 ? 32767 : -32768; break;
        // An amplitude of 60000 clips at both rails.
        case Signal::kClipped: v = 60000 * std::sin(2 * M_PI * t / 64.0); break;
        case Signal::kRandomFull: v = std::uniform_int_distribution<int>(-32768, 32767)(rng); break;
      }
      x[static_cast<size_t>(k) * channels + c] =
          static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
    }
  return x;
}

TEST(Q4vCodec, BlockBytes) {
  // Each row fits 8 header bytes plus (n − 1) × bits rounded up to whole words. For example, 255 ×
  // 4 = 1020 bits take 32 words, and 128 + 8 = 136; a single sample needs only the 8-byte header.
  const int table[][3] = {{4, 256, 136}, {6, 256, 200}, {8, 256, 264}, {6, 128, 104},
                          {4, 128, 72},  {4, 4, 12},    {16, 1, 8}};
  for (const auto &row : table) EXPECT_EQ(Q4vBlockBytes(row[0], row[1]), row[2]) << row[0] << "," << row[1];
}

TEST(Q4vCodec, DecodesHandBuiltBlock) {
  // step 2, offset 1, first 100, codes 1, -1, 7 at 4 bits.
  const auto words = WordsFromBytes({0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x70, 0x1F});
  int16_t out[4] = {};
  ASSERT_TRUE(Q4vDecodeBlock(words.data(), out, 4, 4, 1));
  // Traced: 100 + 1 + 2 × 1 = 103, then 103 + 1 − 2 = 102, then 102 + 1 + 14 = 117.
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{100, 103, 102, 117}));
}

TEST(Q4vCodec, DecodedSamplesSaturate) {
  // step 1000, offset 0: from 32000 code +7 saturates high, then code -8
  // goes down from the saturated value; from -32000 code -8 saturates low.
  std::vector<uint32_t> words = {(1000u << 16) | 0u,
                                 static_cast<uint32_t>(32000) << 16,
                                 0x78000000u,
                                 (1000u << 16) | 0u,
                                 static_cast<uint32_t>(static_cast<uint16_t>(-32000)) << 16,
                                 0x87000000u};
  int16_t out[6] = {};
  // The output is interleaved: even indices are channel 0 and odd indices channel 1.
  ASSERT_TRUE(Q4vDecodeBlock(words.data(), out, 4, 3, 2));
  EXPECT_EQ(out[0], 32000);
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[4], 32767 - 8000);
  EXPECT_EQ(out[1], -32000);
  // -32000 − 8000 clamps to -32768, then adding 7000 gives -25768.
  EXPECT_EQ(out[3], -32768);
  EXPECT_EQ(out[5], -32768 + 7000);
}

TEST(Q4vCodec, StereoBlockInterleavesAndSkipsChannelPadding) {
  // Channel 0: n 4 at 4 bits (3 words, 20 unused bits in its last word,
  // filled with ones here to prove they are skipped); channel 1 follows.
  std::vector<uint32_t> words = {(2u << 16) | 1u,
                                 100u << 16,
                                 0x1F7FFFFFu,
                                 (3u << 16) | 0u,
                                 static_cast<uint32_t>(static_cast<uint16_t>(-50)) << 16,
                                 0x12300000u};
  int16_t out[8] = {};
  ASSERT_TRUE(Q4vDecodeBlock(words.data(), out, 4, 4, 2));
  // Channel 1 has step 3, offset 0 and first sample -50; codes 1, 2 and 3 give -47, -41 and -32.
  EXPECT_EQ(std::vector<int16_t>(out, out + 8), (std::vector<int16_t>{100, -50, 103, -47, 102, -41, 117, -32}));
}

TEST(Q4vCodec, ConstantBlockIsExactWithUnitStepAndZeroCodes) {
  std::vector<int16_t> x(256, -1234);
  // Prefilled with ones so any word the encoder skipped would show.
  std::vector<uint32_t> words(Q4vBlockBytes(4, 256) / 4, 0xFFFFFFFFu);
  uint32_t *cursor = words.data();
  ASSERT_TRUE(Q4vEncodeBlock(x.data(), &cursor, 4, 256, 1));
  // The cursor advances by exactly one block.
  EXPECT_EQ(cursor - words.data(), static_cast<long>(words.size()));
  EXPECT_EQ(words[0], 1u << 16);  // step 1, offset 0
  EXPECT_EQ(words[1], static_cast<uint32_t>(static_cast<uint16_t>(-1234)) << 16);
  for (size_t i = 2; i < words.size(); ++i) EXPECT_EQ(words[i], 0u) << i;
  std::vector<int16_t> y(256);
  ASSERT_TRUE(Q4vDecodeBlock(words.data(), y.data(), 4, 256, 1));
  EXPECT_EQ(y, x);
}

struct RoundTripCase {
  Signal signal;
  int bits;
  int n;
  int channels;
  bool bounded;  // the signal's differences fit the code range
};

class Q4vRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Encoded blocks decode identically through the fast decoder and the
// bit-by-bit reference. Signals whose differences the code range covers come
// back within the codec's error: under one step on average, and never further
// off than half the code range (steep stretches at 4 bits clamp and lag, then
// catch up).
TEST_P(Q4vRoundTrip, GenericAndPackedEncoders) {
  const RoundTripCase c = GetParam();
  const auto x = MakeSignal(c.signal, c.n, c.channels, 7u * c.bits + c.n);
  // Channel blocks follow one another, each Q4vBlockBytes long.
  const size_t blockWords = static_cast<size_t>(c.channels) * Q4vBlockBytes(c.bits, c.n) / 4;
  for (int packed = 0; packed < 2; ++packed) {
    // The packed encoder is only run at 4, 6 and 8 bits.
    if (packed && c.bits != 4 && c.bits != 6 && c.bits != 8) continue;
    SCOPED_TRACE(packed ? "packed" : "generic");
    // Four sentinel words past the block catch any overrun.
    std::vector<uint32_t> words(blockWords + 4, 0xDEADBEEFu);
    uint32_t *end = words.data();
    if (packed) {
      end = Q4vEncodeBlockPacked(x.data(), words.data(), c.bits, c.n, c.channels);
      ASSERT_NE(end, nullptr);
    } else {
      ASSERT_TRUE(Q4vEncodeBlock(x.data(), &end, c.bits, c.n, c.channels));
    }
    ASSERT_EQ(static_cast<size_t>(end - words.data()), blockWords);
    EXPECT_EQ(words[blockWords], 0xDEADBEEFu);  // nothing written past the block
    // The reserved field is the low half of each channel's second word.
    for (int ch = 0; ch < c.channels; ++ch)     // reserved word is 0
      EXPECT_EQ(words[static_cast<size_t>(ch) * Q4vBlockBytes(c.bits, c.n) / 4 + 1] & 0xFFFF, 0u);

    std::vector<int16_t> y(x.size());
    ASSERT_TRUE(Q4vDecodeBlock(words.data(), y.data(), c.bits, c.n, c.channels));
    // Agreement with the reference is required for every case, bounded or not.
    EXPECT_EQ(y, ReferenceDecode(words.data(), c.bits, c.n, c.channels));
    for (int ch = 0; ch < c.channels; ++ch) {
      EXPECT_EQ(y[ch], x[ch]);  // first sample is stored as is
      if (!c.bounded) continue;
      const int step = StepOf(words.data() + static_cast<size_t>(ch) * Q4vBlockBytes(c.bits, c.n) / 4);
      int worst = 0;
      for (int k = 0; k < c.n; ++k) {
        const size_t i = static_cast<size_t>(k) * c.channels + ch;
        worst = std::max(worst, std::abs(y[i] - x[i]));
      }
      double sum = 0;
      for (int k = 0; k < c.n; ++k) sum += std::abs(y[k * c.channels + ch] - x[k * c.channels + ch]);
      EXPECT_LT(sum / c.n, step) << "channel " << ch;
      // step << (bits − 1) is half the code range in steps, so at 4 bits the limit is 8 steps.
      EXPECT_LE(worst, step << (c.bits - 1)) << "channel " << ch << " step " << step;
    }
  }
}

// Includes tiny blocks of 2 and 18 samples and widths up to 16. The unbounded signals only need to
// match the reference and keep their first samples.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Q4vRoundTrip,
    ::testing::Values(
        RoundTripCase{Signal::kSine, 4, 256, 1, true}, RoundTripCase{Signal::kSine, 6, 128, 2, true},
        RoundTripCase{Signal::kSine, 8, 256, 1, true}, RoundTripCase{Signal::kChirp, 4, 128, 2, true},
        RoundTripCase{Signal::kChirp, 6, 256, 1, true}, RoundTripCase{Signal::kNoise, 8, 128, 2, true},
        RoundTripCase{Signal::kNoise, 5, 256, 1, true}, RoundTripCase{Signal::kNoise, 12, 256, 1, true},
        RoundTripCase{Signal::kConstant, 6, 128, 2, true}, RoundTripCase{Signal::kSine, 6, 18, 1, true},
        RoundTripCase{Signal::kNoise, 4, 2, 2, true}, RoundTripCase{Signal::kNoise, 16, 256, 2, true},
        RoundTripCase{Signal::kSquare, 4, 256, 1, false}, RoundTripCase{Signal::kSquare, 2, 256, 1, false},
        RoundTripCase{Signal::kClipped, 6, 256, 2, false}, RoundTripCase{Signal::kRandomFull, 1, 256, 1, false},
        RoundTripCase{Signal::kRandomFull, 3, 256, 2, false}, RoundTripCase{Signal::kRandomFull, 8, 128, 2, false}));

TEST(Q4vCodec, BitsRoundTripAcrossWordBoundaries) {
  std::mt19937 rng(99);
  std::vector<std::pair<uint32_t, int>> fields;
  for (int i = 0; i < 500; ++i) {
    // Widths run from 0 to 32 inclusive. Since 1u << 32 is undefined, 32-bit fields are not
    // masked.
    const int n = std::uniform_int_distribution<int>(0, 32)(rng);
    uint32_t v = rng();
    if (n < 32) v &= (1u << n) - 1;
    fields.emplace_back(v, n);
  }
  std::vector<uint32_t> words(600, 0xFFFFFFFFu);
  uint32_t *w = words.data();
  int used = 0;
  // Bits above each field's width are set to ones, so the read-back only matches if the writer
  // masks them.
  for (const auto &f : fields) Q4vWriteBits(f.first | (f.second < 32 ? ~0u << f.second : 0u), f.second, &w, &used);
  const uint32_t *r = words.data();
  int left = 32;
  for (size_t i = 0; i < fields.size(); ++i) ASSERT_EQ(Q4vReadBits(fields[i].second, &r, &left), fields[i].first) << i;
  if (used > 0) {
    // used counts the bits filled in the current word, so its last 32 − used bits must be zero
    // despite the ones the buffer started with.
    EXPECT_EQ(*w & ((1ull << (32 - used)) - 1), 0u);  // tail of the last word is zero
  }
}

TEST(Q4vCodec, RefusesParametersItCannotRepresent) {
  std::vector<uint32_t> words(64, 0);
  std::vector<int16_t> out(512, 7);
  // Widths of 0 and 17 or more, zero samples, more than kQ4vMaxSamples, and 0 or 3 channels are
  // refused by both encoder and decoder.
  const int bad[][3] = {{0, 256, 1}, {17, 256, 1}, {33, 256, 1}, {4, 0, 1}, {4, kQ4vMaxSamples + 1, 1},
                        {4, 256, 3}, {4, 256, 0}};
  for (const auto &b : bad) {
    EXPECT_FALSE(Q4vDecodeBlock(words.data(), out.data(), b[0], b[1], b[2])) << b[0] << " " << b[1] << " " << b[2];
    uint32_t *cursor = words.data();
    EXPECT_FALSE(Q4vEncodeBlock(out.data(), &cursor, b[0], b[1], b[2]));
  }
  // A refused decode leaves the output untouched.
  EXPECT_EQ(out[0], 7);
  // The packed encoder also refuses 5 bits, which the generic encoder accepts.
  EXPECT_EQ(Q4vEncodeBlockPacked(out.data(), words.data(), 5, 256, 1), nullptr);
}

}  // namespace q4v_codec_test
