// Q4V: a lossy block code for 16-bit audio stored in WAVE files (format tag
// 0x5142). A block holds, per channel in channel order, one channel block of
// n samples at b code bits: a 64-bit header (step, offset, first sample,
// reserved 0) and n - 1 b-bit two's-complement codes of quantised first
// differences, written most significant bit first into 32-bit words and
// zero-padded to a word. Every channel block starts on a word boundary.
//
// Words are handled here in host order; the files store each word
// little-endian (Q4vWordsFromLE / Q4vWordsToLE convert on big-endian hosts).
//
// The decoder computes in 32-bit arithmetic, which is exact for code widths
// 1..16; wider codes (and blocks over kQ4vMaxSamples) are refused. All
// functions are stateless apart from the bit cursors passed in.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kQ4vMinBits = 1;
constexpr int kQ4vMaxBits = 16;
constexpr int kQ4vMaxSamples = 65536;  // samples per channel in one block

// Bytes of one channel block: ((b * (n - 1) + 95) / 32) * 4.
int Q4vBlockBytes(int bits, int n);

// True when the decoder accepts these parameters.
bool Q4vValidParameters(int bits, int n, int channels);

// Reads n (0..32) bits, most significant first. *cursor is the current word,
// *bitsLeft its unread bits (32 at a word start); when a word is used up the
// cursor moves on and *bitsLeft becomes 32 (the next word is not touched
// until read).
uint32_t Q4vReadBits(int n, const uint32_t **cursor, int *bitsLeft);
// Appends the low n (0..32) bits of value. *bitsUsed counts the bits already
// in *cursor's word (0 = a fresh word, which is cleared before use).
void Q4vWriteBits(uint32_t value, int n, uint32_t **cursor, int *bitsUsed);

// Decodes one block of `channels` channel blocks (each Q4vBlockBytes(bits, n)
// bytes, words in host order) into n * channels interleaved samples (sample k
// of channel i at k * channels + i). Returns false, writing nothing, when the
// parameters are invalid.
bool Q4vDecodeBlock(const uint32_t *words, int16_t *out, int bits, int n, int channels);

// Encodes n samples per channel taken interleaved from samples (stride =
// channels) as one block, for any valid code width; *cursor advances over
// the written words (channels * Q4vBlockBytes(bits, n) / 4 of them). The
// encoder follows the decoder's rebuilt prediction, so decoding gives back
// exactly what it assumed. The error this leaves: while codes stay inside
// their range every sample is within one step of the input; a steep stretch
// at narrow widths clamps codes and lags by up to a step per clamped code,
// caught up as soon as the slope eases. Returns false when the parameters
// are invalid.
bool Q4vEncodeBlock(const int16_t *samples, uint32_t **cursor, int bits, int n, int channels);

// The encoder of the common widths 4, 6 and 8 (1 or 2 channels): saturating
// 16-bit arithmetic with step and offset from half-differences, packed a word
// at a time. Same layout and size as Q4vEncodeBlock. Returns the position
// after the written words, or nullptr for unsupported parameters.
uint32_t *Q4vEncodeBlockPacked(const int16_t *samples, uint32_t *out, int bits, int n, int channels);

// Byte order of stored words (no-ops on little-endian hosts).
void Q4vWordsFromLE(uint32_t *words, size_t count);
void Q4vWordsToLE(uint32_t *words, size_t count);
