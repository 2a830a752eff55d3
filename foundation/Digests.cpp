/*
 * Computes MD5 and SHA-256 digests incrementally and wraps them in one-shot and Base64 helpers.
 * Each update function first advances its context's running length, then hands the caller's bytes
 * to FeedBlocks, which keeps a partial 64-byte block in the context's buffer and passes whole
 * blocks to that digest's compression. The finish functions take a copy of the length, pad through
 * the same update path, and write the state out in the digest's byte order. SHA-256 compression
 * uses the SHA-extension routine on x86 hosts that report it and the portable rounds otherwise. A
 * context must be initialised before its first update, and Md5Final zeroes it, so reusing one
 * needs a fresh Md5Init.
 */
#include "foundation/Digests.h"

#include <wx/base64.h>

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Only x86 builds compile the SHA-extension path; every other target uses the portable rounds
// alone.
#define NV_SHA256_NI 1
#endif

namespace {

// Byte-wise loads and stores: the compiler turns them into single moves on
// little-endian hosts and they stay right on big-endian ones.
inline uint32_t LoadLE32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t LoadBE32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreLE32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void StoreBE32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// Callers pass shift counts from 2 to 25 only, so neither shift in the pair is ever by 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// ---- Block buffering ------------------------------------------------------

// Both digests take their input in 64-byte blocks: `used` bytes of the
// unfinished block wait in the context's buffer, whole blocks go straight
// from the caller's bytes, and what is left of a block waits for the next
// call. blocks(pointer, count) runs the compression over count blocks.
template <class Blocks>
inline void FeedBlocks(uint8_t buffer[64], size_t used, const uint8_t *in, size_t count, Blocks blocks) {
  // The used count is taken before the context's length is advanced. Example: used 60 and count 10
  // gives room 4, which fills and compresses the buffer, leaving 6 bytes to wait at its start.
  if (used) {
    const size_t room = 64 - used;
    if (count < room) {
      std::memcpy(buffer + used, in, count);
      return;
    }
    std::memcpy(buffer + used, in, room);
    blocks(buffer, 1);
    in += room;
    count -= room;
  }
  // Whole blocks are compressed straight from the caller's memory, with no copy into the buffer.
  if (count >= 64) {
    blocks(in, count / 64);
    in += count & ~size_t(63);
    count &= 63;
  }
  if (count) std::memcpy(buffer, in, count);
}

// The padding both digests end with: 0x80, zeros up to 56 bytes into a
// block, then the 64-bit bit count in the digest's byte order, fed through
// update(bytes, count).
template <class Update>
inline void PadWithLength(size_t used, const uint8_t lengthBytes[8], Update update) {
  static const uint8_t kPadding[64] = {0x80};
  // The padding always ends exactly on a block boundary. Used 0 gives 56 bytes of padding, used 55
  // gives only the 0x80, and used 56 gives 64 bytes, spilling into a second block before the 8
  // length bytes.
  update(kPadding, used < 56 ? 56 - used : 120 - used);
  update(lengthBytes, 8);
}

// ---- MD5 ----------------------------------------------------------------

// The round functions in their cheapest equivalent forms: F and G avoid
// the NOT-and-OR chain, so more of each step overlaps with the next.
inline uint32_t Md5F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The two terms never share a set bit, because one keeps the bits where z is 1 and the other the
// bits where z is 0. Adding them therefore gives the same result as OR.
inline uint32_t Md5G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) + (y & ~z); }
inline uint32_t Md5H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t Md5I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The first argument is updated in place. Each call passes the four words in a rotated order, so
// the roles of a, b, c and d shift without any copying.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void Md5Step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s) {
  a = b + Rotl(a + F(b, c, d) + x + k, s);
}

void Md5Blocks(uint32_t state[4], const uint8_t *p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + 4 * i);
    // The values from before the block are kept for the feed-forward additions after the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    Md5Step<Md5F>(a, b, c, d, x[0], 0xd76aa478, 7);
    Md5Step<Md5F>(d, a, b, c, x[1], 0xe8c7b756, 12);
    Md5Step<Md5F>(c, d, a, b, x[2], 0x242070db, 17);
    Md5Step<Md5F>(b, c, d, a, x[3], 0xc1bdceee, 22);
    Md5Step<Md5F>(a, b, c, d, x[4], 0xf57c0faf, 7);
    Md5Step<Md5F>(d, a, b, c, x[5], 0x4787c62a, 12);
    Md5Step<Md5F>(c, d, a, b, x[6], 0xa8304613, 17);
    Md5Step<Md5F>(b, c, d, a, x[7], 0xfd469501, 22);
    Md5Step<Md5F>(a, b, c, d, x[8], 0x698098d8, 7);
    Md5Step<Md5F>(d, a, b, c, x[9], 0x8b44f7af, 12);
    Md5Step<Md5F>(c, d, a, b, x[10], 0xffff5bb1, 17);
    Md5Step<Md5F>(b, c, d, a, x[11], 0x895cd7be, 22);
    Md5Step<Md5F>(a, b, c, d, x[12], 0x6b901122, 7);
    Md5Step<Md5F>(d, a, b, c, x[13], 0xfd987193, 12);
    Md5Step<Md5F>(c, d, a, b, x[14], 0xa679438e, 17);
    Md5Step<Md5F>(b, c, d, a, x[15], 0x49b40821, 22);

    Md5Step<Md5G>(a, b, c, d, x[1], 0xf61e2562, 5);
    Md5Step<Md5G>(d, a, b, c, x[6], 0xc040b340, 9);
    Md5Step<Md5G>(c, d, a, b, x[11], 0x265e5a51, 14);
    Md5Step<Md5G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    Md5Step<Md5G>(a, b, c, d, x[5], 0xd62f105d, 5);
    Md5Step<Md5G>(d, a, b, c, x[10], 0x02441453, 9);
    Md5Step<Md5G>(c, d, a, b, x[15], 0xd8a1e681, 14);
    Md5Step<Md5G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    Md5Step<Md5G>(a, b, c, d, x[9], 0x21e1cde6, 5);
    Md5Step<Md5G>(d, a, b, c, x[14], 0xc33707d6, 9);
    Md5Step<Md5G>(c, d, a, b, x[3], 0xf4d50d87, 14);
    Md5Step<Md5G>(b, c, d, a, x[8], 0x455a14ed, 20);
    Md5Step<Md5G>(a, b, c, d, x[13], 0xa9e3e905, 5);
    Md5Step<Md5G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
    Md5Step<Md5G>(c, d, a, b, x[7], 0x676f02d9, 14);
    Md5Step<Md5G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    Md5Step<Md5H>(a, b, c, d, x[5], 0xfffa3942, 4);
    Md5Step<Md5H>(d, a, b, c, x[8], 0x8771f681, 11);
    Md5Step<Md5H>(c, d, a, b, x[11], 0x6d9d6122, 16);
    Md5Step<Md5H>(b, c, d, a, x[14], 0xfde5380c, 23);
    Md5Step<Md5H>(a, b, c, d, x[1], 0xa4beea44, 4);
    Md5Step<Md5H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
    Md5Step<Md5H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
    Md5Step<Md5H>(b, c, d, a, x[10], 0xbebfbc70, 23);
    Md5Step<Md5H>(a, b, c, d, x[13], 0x289b7ec6, 4);
    Md5Step<Md5H>(d, a, b, c, x[0], 0xeaa127fa, 11);
    Md5Step<Md5H>(c, d, a, b, x[3], 0xd4ef3085, 16);
    Md5Step<Md5H>(b, c, d, a, x[6], 0x04881d05, 23);
    Md5Step<Md5H>(a, b, c, d, x[9], 0xd9d4d039, 4);
    Md5Step<Md5H>(d, a, b, c, x[12], 0xe6db99e5, 11);
    Md5Step<Md5H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
    Md5Step<Md5H>(b, c, d, a, x[2], 0xc4ac5665, 23);

    Md5Step<Md5I>(a, b, c, d, x[0], 0xf4292244, 6);
    Md5Step<Md5I>(d, a, b, c, x[7], 0x432aff97, 10);
    Md5Step<Md5I>(c, d, a, b, x[14], 0xab9423a7, 15);
    Md5Step<Md5I>(b, c, d, a, x[5], 0xfc93a039, 21);
    Md5Step<Md5I>(a, b, c, d, x[12], 0x655b59c3, 6);
    Md5Step<Md5I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
    Md5Step<Md5I>(c, d, a, b, x[10], 0xffeff47d, 15);
    Md5Step<Md5I>(b, c, d, a, x[1], 0x85845dd1, 21);
    Md5Step<Md5I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
    Md5Step<Md5I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    Md5Step<Md5I>(c, d, a, b, x[6], 0xa3014314, 15);
    Md5Step<Md5I>(b, c, d, a, x[13], 0x4e0811a1, 21);
    Md5Step<Md5I>(a, b, c, d, x[4], 0xf7537e82, 6);
    Md5Step<Md5I>(d, a, b, c, x[11], 0xbd3af235, 10);
    Md5Step<Md5I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    Md5Step<Md5I>(b, c, d, a, x[9], 0xeb86d391, 21);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

// ---- SHA-256 --------------------------------------------------------------

const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Expands the 16 big-endian input words into 64 schedule words, then runs 64 rounds and adds the
// result into the state, one block at a time.
void Sha256BlocksPortable(uint32_t state[8], const uint8_t *p, size_t blocks) {
  for (; blocks; --blocks, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      // This equals (e & f) | (~e & g), taking each bit from f or from g as the matching bit of e
      // says.
      const uint32_t ch = g ^ (e & (f ^ g));
      const uint32_t t1 = h + S1 + ch + kSha256K[i] + w[i];
      const uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      // This is the bitwise majority of a, b and c: a bit is set when at least two of the three
      // have it.
      const uint32_t maj = (a & b) | (c & (a | b));
      const uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef NV_SHA256_NI
// The processor's SHA extensions run the compression about five times
// faster than the portable rounds; the state is kept in their ABEF/CDGH
// word order while the blocks run.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksNi(uint32_t state[8], const uint8_t *p, size_t blocks) {
  // This shuffle mask turns each loaded 16-byte group into the word order the SHA instructions
  // expect.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The state is rearranged into the instructions' two-register layout: lanes f, e, b, a in abef
  // and lanes h, g, d, c in cdgh, counted from the lowest lane. The tail of the function reverses
  // this exactly.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; blocks; --blocks, p += 64) {
    const __m128i abefSaved = abef, cdghSaved = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), byteSwap);
#pragma GCC unroll 16
    // Each pass covers four rounds, two per sha256rnds2, so the 16 passes make the 64 rounds. The
    // four-entry ring w holds only the last four word groups of the schedule.
    for (int r = 0; r < 16; ++r) {
      // w[r & 3] holds the words of group r - 4 until it is replaced.
      if (r >= 4) {
        const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[r & 3], w[(r + 1) & 3]),
                                        _mm_alignr_epi8(w[(r + 3) & 3], w[(r + 2) & 3], 4));
        w[r & 3] = _mm_sha256msg2_epu32(t, w[(r + 3) & 3]);
      }
      __m128i k = _mm_add_epi32(w[r & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSha256K + 4 * r)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // Moving lanes 2 and 3 down to lanes 0 and 1 supplies the second pair of round constants
      // plus words.
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

// Returns true only when SSSE3, SSE4.1 and the SHA flag of leaf 7 are all set. If either cpuid
// query fails, the answer is false.
bool CpuHasShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

// Tests set NV_SHA256_PORTABLE to check the portable rounds on machines
// that have the extensions.
bool UseSha256Ni() {
  // The function-local static is initialised once per process. Setting the environment variable
  // after the first digest therefore changes nothing.
  static const bool use = CpuHasShaExtensions() && !std::getenv("NV_SHA256_PORTABLE");
  return use;
}
#endif

// Sha256BlocksNi is reached only through this check, because its target attribute allows
// instructions the processor may lack.
void Sha256Blocks(uint32_t state[8], const uint8_t *p, size_t blocks) {
#ifdef NV_SHA256_NI
  if (UseSha256Ni()) {
    Sha256BlocksNi(state, p, blocks);
    return;
  }
#endif
  Sha256BlocksPortable(state, p, blocks);
}

}  // namespace

void Md5Init(Md5Context *context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  std::memset(context->buffer, 0, sizeof context->buffer);
}

void Md5Update(Md5Context *context, const void *bytes, size_t count) {
  if (count == 0) return;
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  // Converts the bit count to a byte offset within the current block: bits shifted right by 3,
  // then taken modulo 64.
  size_t used = (context->count[0] >> 3) & 63;

  // The bit count is 64 bits in two words; the low one wraps every 512 MiB.
  const uint32_t lowBits = uint32_t(uint64_t(count) << 3);
  context->count[0] += lowBits;
  if (context->count[0] < lowBits) ++context->count[1];
  context->count[1] += uint32_t(uint64_t(count) >> 29);

  uint32_t *state = context->state;
  // The lambda captures only the state pointer; FeedBlocks writes the buffer itself.
  FeedBlocks(context->buffer, used, in, count,
             [state](const uint8_t *p, size_t blocks) { Md5Blocks(state, p, blocks); });
}

void Md5Final(uint8_t digest[16], Md5Context *context) {
  // The length is captured before padding, because the padding goes through Md5Update and would
  // otherwise add itself to the count.
  uint8_t lengthBytes[8];
  StoreLE32(lengthBytes, context->count[0]);
  StoreLE32(lengthBytes + 4, context->count[1]);
  const size_t used = (context->count[0] >> 3) & 63;
  PadWithLength(used, lengthBytes, [context](const uint8_t *p, size_t n) { Md5Update(context, p, n); });
  // MD5 emits its state words little-endian, matching the order of the length bytes.
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, context->state[i]);
  // The zeroing leaves state and counts at zero, not at the starting values, so the context needs
  // Md5Init before it is used again.
  std::memset(context, 0, sizeof *context);
}

void Sha256Init(Sha256Context *context) {
  std::memset(context, 0, sizeof *context);
  context->state[0] = 0x6a09e667;
  context->state[1] = 0xbb67ae85;
  context->state[2] = 0x3c6ef372;
  context->state[3] = 0xa54ff53a;
  context->state[4] = 0x510e527f;
  context->state[5] = 0x9b05688c;
  context->state[6] = 0x1f83d9ab;
  context->state[7] = 0x5be0cd19;
}

// Compresses the block straight into the state. Neither total nor buffer changes, so this does not
// combine with a partial block held by Sha256Update.
void Sha256ProcessBlock(Sha256Context *context, const uint8_t block[64]) { Sha256Blocks(context->state, block, 1); }

void Sha256Update(Sha256Context *context, const void *bytes, size_t count) {
  if (count == 0) return;
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  // Unlike MD5, the total is kept in bytes, so the offset is just the low word modulo 64.
  size_t used = context->total[0] & 63;

  const uint32_t low = uint32_t(count);
  context->total[0] += low;
  if (context->total[0] < low) ++context->total[1];
  // The uint64_t cast keeps this shift defined where size_t is 32 bits; there it always adds 0.
  context->total[1] += uint32_t(uint64_t(count) >> 32);

  uint32_t *state = context->state;
  FeedBlocks(context->buffer, used, in, count,
             [state](const uint8_t *p, size_t blocks) { Sha256Blocks(state, p, blocks); });
}

void Sha256Finish(uint8_t digest[32], Sha256Context *context) {
  // The count is kept in bytes; the bit count's high word takes the top
  // three bits of the low byte word.
  const uint32_t high = (context->total[0] >> 29) | (context->total[1] << 3);
  const uint32_t low = context->total[0] << 3;
  uint8_t lengthBytes[8];
  StoreBE32(lengthBytes, high);
  StoreBE32(lengthBytes + 4, low);
  // Taken before padding, as in Md5Final, because Sha256Update advances the total as the padding
  // goes in.
  const size_t used = context->total[0] & 63;
  PadWithLength(used, lengthBytes, [context](const uint8_t *p, size_t n) { Sha256Update(context, p, n); });
  for (int i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, context->state[i]);
}

wxString Base64Encode(const void *bytes, size_t count) {
  // A count of 0 returns an empty string without calling wxBase64Encode at all.
  if (count == 0) return wxString();
  return wxBase64Encode(bytes, count);
}

void Md5Of(const void *bytes, size_t count, uint8_t digest[16]) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, bytes, count);
  Md5Final(digest, &context);
}

void Sha256Of(std::initializer_list<DigestPiece> pieces, uint8_t digest[32]) {
  Sha256Context context;
  Sha256Init(&context);
  for (const DigestPiece &piece : pieces) Sha256Update(&context, piece.bytes, piece.count);
  Sha256Finish(digest, &context);
}

// Forwards to the list form as one piece, so both overloads give the same digest for the same
// bytes.
void Sha256Of(const void *bytes, size_t count, uint8_t digest[32]) { Sha256Of({{bytes, count}}, digest); }

void Md5OfText(const wxString &text, uint8_t digest[16]) {
  // The named buffer keeps the UTF-8 bytes alive while they are hashed; its length does not
  // include the terminating NUL.
  const wxScopedCharBuffer utf8 = text.utf8_str();
  Md5Of(utf8.data(), utf8.length(), digest);
}

wxString Md5Base64OfText(const wxString &text) {
  uint8_t digest[16];
  Md5OfText(text, digest);
  // The 16-byte digest encodes to 24 characters, ending in two '=' padding characters.
  return Base64Encode(digest, sizeof digest);
}
