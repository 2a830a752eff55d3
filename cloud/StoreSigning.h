#pragma once
// Signature Version 4 as the object store checks it: the HMAC, the key derivation, the
// URL encoding and the canonical request of the one fixed header set this client sends.
//
// Pure functions of their inputs (time included), so the published vectors and an
// independent signer can check them byte for byte; StoreObject feeds them the session.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The empty-body payload hash.
extern const char kEmptyPayloadHash[];

// HMAC over SHA-256; a key longer than one block is hashed first. resultLength is the
// room in result; 32 bytes are written (fewer when there is less room).
void HmacSha256(const void *key, size_t keyLength, const void *data, size_t length, uint8_t *result,
                size_t resultLength);

// The UTF-8 bytes; unreserved characters kept, "/" kept unless encodeSlash, every other
// byte "%XX" in upper case.
wxString UrlEncode(const wxString &text, bool encodeSlash);
std::string UrlEncodeBytes(const std::string &utf8, bool encodeSlash);

// The UTF-8 bytes of a text, without the framework's conversion cache: that cache is
// written inside the string, and session snapshots and settings are read by many
// request threads at once.
std::string StoreUtf8(const wxString &text);

// The framework's month index 0..11 as 1..12; 0 for anything else.
int MonthNumber(int month);

std::string HexLower(const uint8_t *bytes, size_t count);

// kSigning = HMAC chain of "AWS4" + secret over date, region, service, "aws4_request".
void DeriveSigningKey(const std::string &secret, const std::string &date, const std::string &region,
                      const std::string &service, uint8_t key[32]);

// "YYYYMMDDTHHMMSSZ" of seconds since 1970 (UTC).
std::string StoreTimestamp(int64_t seconds);

// What a signature covers (all texts UTF-8, used as they stand).
struct SigningInput {
  std::string method, hostHeader, path, query, payloadHash, copySource;
  std::string accessKeyId, region, sessionToken;
  std::string timestamp;  // request timestamp; its first 8 characters are the key date
  bool publicRead = false;
};

struct SignedHeaders {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaderList;
  std::string signature;
  // The header lines to send, in order, without the Host line.
  std::string lines[6];
  int lineCount = 0;
};

// Signs with a key already derived for the timestamp's date and the input's region.
SignedHeaders SignWithKey(const SigningInput &in, const uint8_t signingKey[32]);
