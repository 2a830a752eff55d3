// Bounds-checked little- and big-endian reads over a byte range, and appends
// to a byte buffer. A read past the end gives 0 and clears *ok.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Without the GCC and Clang byte-order macros, the host is taken as little-endian.
constexpr bool HostIsLittleEndian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return false;
#else
  return true;
#endif
}

struct ByteView {
  const uint8_t *data = nullptr;
  size_t size = 0;

  ByteView() = default;
  ByteView(const uint8_t *d, size_t n) : data(d), size(n) {}

  // Subtracting instead of adding keeps offset + count from overflowing: with size 16, offset 10
  // and count SIZE_MAX, the test fails because count exceeds 6.
  bool Has(size_t offset, size_t count) const { return offset <= size && count <= size - offset; }
};

inline uint16_t ReadU16LE(const ByteView &v, size_t offset, bool *ok) {
  if (!v.Has(offset, 2)) {
    *ok = false;
    return 0;
  }
  return static_cast<uint16_t>(v.data[offset] | (v.data[offset + 1] << 8));
}

inline int16_t ReadI16LE(const ByteView &v, size_t offset, bool *ok) {
  // Same bits as the unsigned read, reinterpreted as signed: 0xFFFF gives -1. An out-of-range read
  // gives 0.
  return static_cast<int16_t>(ReadU16LE(v, offset, ok));
}

inline uint32_t ReadU32LE(const ByteView &v, size_t offset, bool *ok) {
  if (!v.Has(offset, 4)) {
    *ok = false;
    return 0;
  }
  // Each byte is widened before shifting, so a high byte of 0x80 or more shifted by 24 never meets
  // int's sign bit.
  return static_cast<uint32_t>(v.data[offset]) | (static_cast<uint32_t>(v.data[offset + 1]) << 8) |
         (static_cast<uint32_t>(v.data[offset + 2]) << 16) | (static_cast<uint32_t>(v.data[offset + 3]) << 24);
}

// AIFF and other big-endian layouts.
inline uint16_t ReadU16BE(const ByteView &v, size_t offset, bool *ok) {
  if (!v.Has(offset, 2)) {
    *ok = false;
    return 0;
  }
  return static_cast<uint16_t>((v.data[offset] << 8) | v.data[offset + 1]);
}

inline uint32_t ReadU32BE(const ByteView &v, size_t offset, bool *ok) {
  if (!v.Has(offset, 4)) {
    *ok = false;
    return 0;
  }
  return (static_cast<uint32_t>(v.data[offset]) << 24) | (static_cast<uint32_t>(v.data[offset + 1]) << 16) |
         (static_cast<uint32_t>(v.data[offset + 2]) << 8) | v.data[offset + 3];
}

// Low byte first: 0x1234 appends 0x34, then 0x12.
inline void AppendU16LE(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void AppendU32LE(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

inline void PutU32LE(std::vector<uint8_t> &out, size_t offset, uint32_t v) {
  // When the four bytes do not fit inside out, it is left unchanged with no error; the buffer
  // never grows here.
  if (offset > out.size() || out.size() - offset < 4) return;
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
