/*
 * Encodes and decodes Q4V blocks, each channel block being a word of step and offset, a word with
 * the first sample over a zero reserved half, then one signed code per later sample, packed most
 * significant bit first. Both encoders take step and offset from the range of the channel's first
 * differences and quantise each sample against a running prediction rebuilt from the codes already
 * written. Q4vEncodeBlock writes through the Q4vWriteBits cursor and the packed encoder through
 * WordPacker. The decoder pulls words through a 64-bit accumulator, and no state is kept between
 * calls.
 */
#include "storage/Q4vCodec.h"

#include "foundation/ByteView.h"

#include <algorithm>

namespace {

inline int32_t Clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

inline uint32_t SwapWord(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// Channel blocks are whole words, so this divides exactly; it is also the word stride between
// channels in a block.
inline int WordsPerChannel(int bits, int n) { return Q4vBlockBytes(bits, n) / 4; }

// Collects codes most significant first and emits whole words; the layout is
// exactly that of Q4vWriteBits.
class WordPacker {
public:
  explicit WordPacker(uint32_t *out) : out_(out) {}
  // Fewer than 32 bits are pending between calls; once a code brings them to 32 or more, the top
  // 32 pending bits become the next word. E.g. 30 pending plus a 4-bit code make 34: acc_ >> 2 is
  // stored and 2 bits stay pending. Older bits above them fall off through the 32-bit cast and the
  // later left shifts.
  void Put(uint32_t code, int bits) {
    acc_ = (acc_ << bits) | (code & ((1u << bits) - 1));
    used_ += bits;
    if (used_ >= 32) {
      used_ -= 32;
      *out_++ = static_cast<uint32_t>(acc_ >> used_);
    }
  }
  // Left-aligns the last partial word so its low bits are zero padding; with nothing pending no
  // word is written.
  uint32_t *Finish() {
    if (used_ > 0) *out_++ = static_cast<uint32_t>(acc_ << (32 - used_));
    used_ = 0;
    return out_;
  }

private:
  uint32_t *out_;
  uint64_t acc_ = 0;
  int used_ = 0;
};

}  // namespace

// 95 is the 64 header bits plus 31 to round up to a word; e.g. bits 4, n 256: 4 × 255 + 95 = 1115,
// / 32 = 34 words, 136 bytes.
int Q4vBlockBytes(int bits, int n) { return static_cast<int>(((static_cast<int64_t>(bits) * (n - 1) + 95) / 32) * 4); }

bool Q4vValidParameters(int bits, int n, int channels) {
  return bits >= kQ4vMinBits && bits <= kQ4vMaxBits && n >= 1 && n <= kQ4vMaxSamples && channels >= 1 && channels <= 2;
}

// Takes what it can from the unread low end of the current word, then moves on; e.g. 3 bits left
// and n = 5 takes those 3, then the next word's top 2. A 32-bit take is set apart because 1u << 32
// is undefined.
uint32_t Q4vReadBits(int n, const uint32_t **cursor, int *bitsLeft) {
  uint32_t value = 0;
  while (n > 0) {
    const int take = std::min(n, *bitsLeft);
    const uint32_t word = **cursor;
    const uint32_t part = take == 32 ? word : (word >> (*bitsLeft - take)) & ((1u << take) - 1);
    value = take == 32 ? part : (value << take) | part;
    n -= take;
    *bitsLeft -= take;
    if (*bitsLeft == 0) {
      ++*cursor;
      *bitsLeft = 32;
    }
  }
  return value;
}

// value is masked to n bits, then fills the room left in the current word from the top; a fresh
// word is zeroed first so earlier buffer contents never leak into the OR.
void Q4vWriteBits(uint32_t value, int n, uint32_t **cursor, int *bitsUsed) {
  if (n < 32) value &= (1u << n) - 1;
  while (n > 0) {
    if (*bitsUsed == 0) **cursor = 0;
    const int room = 32 - *bitsUsed;
    const int put = std::min(n, room);
    const uint32_t part = put == 32 ? value : (value >> (n - put)) & ((1u << put) - 1);
    if (put < 32)
      **cursor |= part << (room - put);
    else
      **cursor = part;
    n -= put;
    *bitsUsed += put;
    if (*bitsUsed == 32) {
      ++*cursor;
      *bitsUsed = 0;
    }
  }
}

// Each code c rebuilds x = Clamp16(x + offset + step × c), with step, offset and first sample read
// as signed 16-bit halves, and writes it at stride channels from index ch.
bool Q4vDecodeBlock(const uint32_t *words, int16_t *out, int bits, int n, int channels) {
  if (!Q4vValidParameters(bits, n, channels)) return false;
  const int perChannel = WordsPerChannel(bits, n);
  const uint32_t half = 1u << (bits - 1);
  const int32_t full = static_cast<int32_t>(1u << bits);
  for (int ch = 0; ch < channels; ++ch) {
    const uint32_t *w = words + static_cast<size_t>(ch) * perChannel;
    const int32_t step = static_cast<int16_t>(w[0] >> 16);
    const int32_t offset = static_cast<int16_t>(w[0] & 0xFFFF);
    int32_t x = static_cast<int16_t>(w[1] >> 16);
    // w[1] & 0xFFFF is the reserved word; the reader checks it before.
    w += 2;
    int16_t *o = out + ch;
    *o = static_cast<int16_t>(x);
    // Bits kept at the top of a 64-bit accumulator; a word is loaded only
    // when the next code needs it, so nothing past the block is read.
    uint64_t acc = 0;
    int avail = 0;
    for (int k = 1; k < n; ++k) {
      // A new word goes just below the avail bits still held; since bits is at most 16, avail is
      // at most 15 before a load and 47 after.
      if (avail < bits) {
        acc |= static_cast<uint64_t>(*w++) << (32 - avail);
        avail += 32;
      }
      uint32_t code = static_cast<uint32_t>(acc >> (64 - bits));
      acc <<= bits;
      avail -= bits;
      int32_t c = static_cast<int32_t>(code);
      // Sign extension: at 4 bits, code 14 reaches half (8) and becomes 14 − 16 = −2.
      if (code >= half) c -= full;
      x = Clamp16(x + offset + step * c);
      o += channels;
      *o = static_cast<int16_t>(x);
    }
  }
  return true;
}

bool Q4vEncodeBlock(const int16_t *samples, uint32_t **cursor, int bits, int n, int channels) {
  if (!Q4vValidParameters(bits, n, channels)) return false;
  const int32_t lo = -(1 << (bits - 1));
  const int32_t hi = (1 << (bits - 1)) - 1;
  for (int ch = 0; ch < channels; ++ch) {
    const int16_t *x = samples + ch;
    int32_t dmax = 0, dmin = 0;
    for (int k = 1; k < n; ++k) {
      const int32_t d = x[k * channels] - x[(k - 1) * channels];
      if (k == 1 || d > dmax) dmax = d;
      if (k == 1 || d < dmin) dmin = d;
    }
    // The fields are 16 bits wide: a step or offset beyond them (narrow
    // codes over full-scale jumps, two-sample blocks) is saturated, and
    // the prediction below follows the saturated value.
    const int32_t step = std::min<int32_t>((dmax - dmin) / (1 << bits) + 1, 32767);
    // offset is the middle of the difference range; e.g. at 4 bits, differences −60..100 give step
    // 160 / 16 + 1 = 11 and offset 20.
    const int32_t offset = Clamp16((dmax + dmin) / 2);
    // Restarts at 0 per channel, so each channel block begins on a fresh word.
    int used = 0;
    Q4vWriteBits(static_cast<uint16_t>(step), 16, cursor, &used);
    Q4vWriteBits(static_cast<uint16_t>(offset), 16, cursor, &used);
    Q4vWriteBits(static_cast<uint16_t>(x[0]), 16, cursor, &used);
    Q4vWriteBits(0, 16, cursor, &used);
    int32_t prediction = x[0];
    for (int k = 1; k < n; ++k) {
      // Measured from the rebuilt prediction, not the previous input sample; the division
      // truncates toward zero and the code is clamped to lo..hi (−8..7 at 4 bits).
      int32_t code = (x[k * channels] - prediction - offset) / step;
      code = std::max(lo, std::min(hi, code));
      Q4vWriteBits(static_cast<uint32_t>(code), bits, cursor, &used);
      prediction = Clamp16(prediction + step * code + offset);
    }
    if (used > 0) {  // the rest of the word is already zero
      ++*cursor;
    }
  }
  return true;
}

uint32_t *Q4vEncodeBlockPacked(const int16_t *samples, uint32_t *out, int bits, int n, int channels) {
  if ((bits != 4 && bits != 6 && bits != 8) || channels < 1 || channels > 2 || n < 1 || n > kQ4vMaxSamples)
    return nullptr;
  const int32_t lo = -(1 << (bits - 1));
  const int32_t hi = (1 << (bits - 1)) - 1;
  for (int ch = 0; ch < channels; ++ch) {
    const int16_t *x = samples + ch;
    int32_t hmax = 0, hmin = 0;
    for (int k = 1; k < n; ++k) {
      // Halving before subtracting keeps the difference inside 16 bits; full differences span
      // about twice hmax − hmin, hence 2^(bits−1) below for 2^bits codes, and offset hmax + hmin
      // as their middle.
      const int32_t h = x[k * channels] / 2 - x[(k - 1) * channels] / 2;
      if (k == 1 || h > hmax) hmax = h;
      if (k == 1 || h < hmin) hmin = h;
    }
    const int32_t step = (hmax - hmin) / (1 << (bits - 1)) + 1;  // at most 16384
    const int32_t offset = Clamp16(hmax + hmin);
    out[0] = (static_cast<uint32_t>(static_cast<uint16_t>(step)) << 16) | static_cast<uint16_t>(offset);
    out[1] = static_cast<uint32_t>(static_cast<uint16_t>(x[0])) << 16;
    WordPacker packer(out + 2);
    int32_t prediction = x[0];
    for (int k = 1; k < n; ++k) {
      const int32_t d = x[k * channels] - prediction;
      int32_t code;
      // d can reach ±65535 with prediction and sample at opposite extremes; it is then halved,
      // quantised and the code doubled, each step through Clamp16.
      if (d >= -32768 && d <= 32767)
        code = Clamp16(d - offset) / step;
      else
        code = 2 * (Clamp16(d / 2 - offset / 2) / step);
      code = std::max(lo, std::min(hi, code));
      prediction = Clamp16(prediction + Clamp16(offset + step * code));
      packer.Put(static_cast<uint32_t>(code), bits);
    }
    out = packer.Finish();
  }
  return out;
}

void Q4vWordsFromLE(uint32_t *words, size_t count) {
  if (HostIsLittleEndian()) return;
  for (size_t i = 0; i < count; ++i) words[i] = SwapWord(words[i]);
}

// Swapping bytes is its own inverse, so both directions share one routine.
void Q4vWordsToLE(uint32_t *words, size_t count) { Q4vWordsFromLE(words, count); }
