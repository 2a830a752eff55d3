// MD5, SHA-256 and Base64: how recordings, texts and the batch database file
// are identified and checked.
//
// The contexts are plain values owned by their user and fed incrementally
// (audio frame by frame, database lines one at a time); none is shared
// between threads. Digests reach users as Base64 only: 24 characters for
// MD5, 44 for SHA-256.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];   // bits fed: low word, high word
  uint8_t buffer[64];  // the unfinished block
};

void Md5Init(Md5Context *context);
// Any count, including 0, any number of times.
void Md5Update(Md5Context *context, const void *bytes, size_t count);
// Pads, writes the digest and wipes the whole context to zero.
void Md5Final(uint8_t digest[16], Md5Context *context);

struct Sha256Context {
  uint32_t total[2];  // bytes fed: low word, high word
  uint32_t state[8];
  uint8_t buffer[64];
};

// As the MD5 routines: a context starts, takes any number of updates and finishes into
// the digest (the digest first, as Md5Final).
void Sha256Init(Sha256Context *context);
void Sha256Update(Sha256Context *context, const void *bytes, size_t count);
void Sha256Finish(uint8_t digest[32], Sha256Context *context);
// One 64-byte block into the state (counts untouched).
void Sha256ProcessBlock(Sha256Context *context, const uint8_t block[64]);

// RFC 4648 standard alphabet with "=" padding, no line breaks:
// 4 * ceil(count / 3) characters.
wxString Base64Encode(const void *bytes, size_t count);

// One-shot digests of bytes in memory. Several pieces are digested as the
// bytes of one after the other (a seed and its text, a key block and its
// message). Contexts are for bytes that arrive over time.
struct DigestPiece {
  const void *bytes;
  size_t count;
};
void Md5Of(const void *bytes, size_t count, uint8_t digest[16]);
void Sha256Of(const void *bytes, size_t count, uint8_t digest[32]);
void Sha256Of(std::initializer_list<DigestPiece> pieces, uint8_t digest[32]);

// The MD5 of the text's UTF-8 bytes.
void Md5OfText(const wxString &text, uint8_t digest[16]);
// Base64 of the MD5 of the text's UTF-8 bytes (the key of a text).
wxString Md5Base64OfText(const wxString &text);
