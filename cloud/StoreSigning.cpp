/*
 * Builds Signature Version 4 request signatures for the object store from a few primitives:
 * HMAC-SHA-256, hex and percent encoding, UTF-8 conversion and a UTC timestamp. DeriveSigningKey
 * chains HMACs from the secret into a key for one date and region. SignWithKey builds the
 * canonical request, hashes it into the string to sign, signs that with the key and returns the
 * header lines to send with every intermediate text. The key must come from the first eight
 * characters of the same timestamp, the same region and service "s3", since those make up the
 * credential scope SignWithKey writes.
 */
#include "cloud/StoreSigning.h"

#include "foundation/Digests.h"
#include "foundation/Timestamp.h"

#include <cstdio>
#include <cstring>

const char kEmptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void HmacSha256(const void *key, size_t keyLength, const void *data, size_t length, uint8_t *result,
                size_t resultLength) {
  // The key becomes one 64-byte block: hashed to 32 bytes when longer than the block, otherwise
  // copied, with zeros filling the rest either way.
  uint8_t block[64] = {0};
  if (keyLength > sizeof block) {
    Sha256Of(key, keyLength, block);
  } else if (keyLength > 0) {
    std::memcpy(block, key, keyLength);
  }
  uint8_t pad[64];
  for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  uint8_t inner[32];
  Sha256Of({{pad, 64}, {data, length}}, inner);
  for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  uint8_t outer[32];
  Sha256Of({{pad, 64}, {inner, 32}}, outer);
  // result is written only here, after key has been copied into block, so the same buffer may be
  // both key and result; a resultLength under 32 truncates the digest.
  std::memcpy(result, outer, resultLength < 32 ? resultLength : 32);
}

std::string UrlEncodeBytes(const std::string &utf8, bool encodeSlash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size() * 3);
  for (unsigned char c : utf8) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // Characters outside the unreserved set are encoded as bytes, so a multi-byte UTF-8 character
    // becomes several "%XX" groups.
    if (unreserved || (c == '/' && !encodeSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: a space, byte 0x20, gives "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string StoreUtf8(const wxString &text) {
  if (text.empty()) return std::string();
  size_t length = 0;
  // A converter of its own: the framework's shared one is made on first use, unguarded.
  const wxMBConvStrictUTF8 utf8;
  const wxCharBuffer b = utf8.cWC2MB(text.wc_str(), text.length(), &length);
  // A failed conversion gives "", the same as an empty text.
  if (!b.data() || length == wxCONV_FAILED) return std::string();
  return std::string(b.data(), length);
}

wxString UrlEncode(const wxString &text, bool encodeSlash) {
  return wxString::FromUTF8(UrlEncodeBytes(StoreUtf8(text), encodeSlash));
}

int MonthNumber(int month) { return month >= 0 && month <= 11 ? month + 1 : 0; }

std::string HexLower(const uint8_t *bytes, size_t count) {
  static const char hex[] = "0123456789abcdef";
  // Two digits per byte, high nibble first, so byte 0x0f gives "0f".
  std::string out(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  return out;
}

namespace {

void Hmac(const uint8_t *key, size_t keyLength, const std::string &data, uint8_t out[32]) {
  HmacSha256(key, keyLength, data.data(), data.size(), out, 32);
}

std::string Sha256Hex(const std::string &text) {
  uint8_t d[32];
  Sha256Of(text.data(), text.size(), d);
  return HexLower(d, 32);
}

}  // namespace

void DeriveSigningKey(const std::string &secret, const std::string &date, const std::string &region,
                      const std::string &service, uint8_t key[32]) {
  const std::string first = "AWS4" + secret;
  uint8_t k[32];
  Hmac(reinterpret_cast<const uint8_t *>(first.data()), first.size(), date, k);
  // Each step keys the next HMAC with the previous 32-byte result and overwrites k in place; this
  // works because HmacSha256 copies its key before writing its result.
  Hmac(k, 32, region, k);
  Hmac(k, 32, service, k);
  Hmac(k, 32, "aws4_request", key);
}

std::string StoreTimestamp(int64_t seconds) {
  int second, minute, hour, day, month, year;
  EpochToCalendar(seconds, &second, &minute, &hour, &day, &month, &year);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", year, month, day, hour, minute, second);
  return text;
}

SignedHeaders SignWithKey(const SigningInput &in, const uint8_t signingKey[32]) {
  SignedHeaders out;
  // The copy-source and token headers are sent and signed only when their texts are non-empty.
  const bool copy = !in.copySource.empty();
  const bool token = !in.sessionToken.empty();
  if (in.publicRead) out.lines[out.lineCount++] = "x-amz-acl:public-read";
  // Send order differs from the signed order; with every option set this makes five lines, and the
  // Authorization line makes six, the capacity of lines.
  out.lines[out.lineCount++] = "x-amz-date:" + in.timestamp;
  out.lines[out.lineCount++] = "x-amz-content-sha256:" + in.payloadHash;
  if (copy) out.lines[out.lineCount++] = "x-amz-copy-source:" + in.copySource;
  if (token) out.lines[out.lineCount++] = "x-amz-security-token:" + in.sessionToken;

  // Canonical headers are lower-case and sorted by name (host, x-amz-acl, x-amz-content-sha256,
  // x-amz-copy-source, x-amz-date, x-amz-security-token); path and query go in as given, so
  // callers must pass them already encoded.
  std::string canon = in.method + "\n" + in.path + "\n" + in.query + "\n";
  canon += "host:" + in.hostHeader + "\n";
  if (in.publicRead) canon += "x-amz-acl:public-read\n";
  canon += "x-amz-content-sha256:" + in.payloadHash + "\n";
  if (copy) canon += "x-amz-copy-source:" + in.copySource + "\n";
  canon += "x-amz-date:" + in.timestamp + "\n";
  if (token) canon += "x-amz-security-token:" + in.sessionToken + "\n";
  // Same names in the same order as the canonical headers; with no options it is
  // "host;x-amz-content-sha256;x-amz-date".
  out.signedHeaderList = "host";
  if (in.publicRead) out.signedHeaderList += ";x-amz-acl";
  out.signedHeaderList += ";x-amz-content-sha256";
  if (copy) out.signedHeaderList += ";x-amz-copy-source";
  out.signedHeaderList += ";x-amz-date";
  if (token) out.signedHeaderList += ";x-amz-security-token";
  // The "\n" here plus the one ending the last header line make the blank line that closes the
  // header block.
  canon += "\n" + out.signedHeaderList + "\n" + in.payloadHash;
  out.canonicalRequest = canon;

  // The YYYYMMDD part of a "YYYYMMDDTHHMMSSZ" timestamp, shared by the scope and the credential.
  const std::string date = in.timestamp.substr(0, 8);
  out.stringToSign =
      "AWS4-HMAC-SHA256\n" + in.timestamp + "\n" + date + "/" + in.region + "/s3/aws4_request\n" + Sha256Hex(canon);
  uint8_t sig[32];
  Hmac(signingKey, 32, out.stringToSign, sig);
  out.signature = HexLower(sig, 32);
  // The credential scope repeats the one in stringToSign, with the fixed service "s3".
  out.lines[out.lineCount++] = "Authorization: AWS4-HMAC-SHA256 Credential=" + in.accessKeyId + "/" + date + "/" +
                               in.region + "/s3/aws4_request,SignedHeaders=" + out.signedHeaderList +
                               ",Signature=" + out.signature;
  return out;
}
