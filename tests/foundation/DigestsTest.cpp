#include "foundation/Digests.h"

#include "fixtures/OutsideTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace digests_test {

// At once, through the one-shot helpers.
std::string Md5Hex(const void *data, size_t n) {
  uint8_t d[16];
  Md5Of(data, n, d);
  return outside::Hex(d, 16);
}

std::string Sha256Hex(const void *data, size_t n) {
  uint8_t d[32];
  Sha256Of(data, n, d);
  return outside::Hex(d, 32);
}

// Feeds the bytes in pieces of the given sizes, cycling through them.
std::string Md5HexPieces(const std::string &s, const std::vector<size_t> &pieces) {
  Md5Context c;
  Md5Init(&c);
  size_t at = 0, k = 0;
  while (at < s.size()) {
    const size_t n = std::min(pieces[k++ % pieces.size()], s.size() - at);
    Md5Update(&c, s.data() + at, n);
    at += n;
  }
  uint8_t d[16];
  Md5Final(d, &c);
  return outside::Hex(d, 16);
}

std::string Sha256HexPieces(const std::string &s, const std::vector<size_t> &pieces) {
  Sha256Context c;
  Sha256Init(&c);
  size_t at = 0, k = 0;
  while (at < s.size()) {
    const size_t n = std::min(pieces[k++ % pieces.size()], s.size() - at);
    Sha256Update(&c, s.data() + at, n);
    at += n;
  }
  uint8_t d[32];
  Sha256Finish(d, &c);
  return outside::Hex(d, 32);
}

const std::vector<std::vector<size_t>> kPieceSizes = {{1}, {63}, {64}, {65}, {0, 3, 0, 127, 5}};

struct Vector {
  std::string message;
  const char *hex;
};

// RFC 1321, appendix A.5.
const Vector kMd5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180 examples (one block, two blocks, the 896-bit message) and the
// empty message.
const Vector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
     "rsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(Md5, Rfc1321VectorsAtOnceAndInPieces) {
  for (const Vector &v : kMd5Vectors) {
    EXPECT_EQ(Md5Hex(v.message.data(), v.message.size()), v.hex) << v.message;
    for (const auto &pieces : kPieceSizes)
      EXPECT_EQ(Md5HexPieces(v.message, pieces), v.hex) << v.message << " piece " << pieces[0];
  }
}

TEST(Sha256, Fips180VectorsAtOnceAndInPieces) {
  for (const Vector &v : kSha256Vectors) {
    EXPECT_EQ(Sha256Hex(v.message.data(), v.message.size()), v.hex) << v.message;
    for (const auto &pieces : kPieceSizes)
      EXPECT_EQ(Sha256HexPieces(v.message, pieces), v.hex) << v.message << " piece " << pieces[0];
  }
}

// The one-shot digest of pieces is the digest of the bytes one after the other, cut
// anywhere (the empty piece included); the pieces are read in order.
TEST(Sha256, OneShotOfPiecesIsTheDigestOfTheirBytesInOrder) {
  for (const Vector &v : kSha256Vectors) {
    const std::string &m = v.message;
    for (size_t cut = 0; cut <= m.size(); cut += m.size() < 8 ? 1 : 7) {
      uint8_t d[32];
      Sha256Of({{m.data(), cut}, {m.data() + cut, m.size() - cut}}, d);
      EXPECT_EQ(outside::Hex(d, 32), v.hex) << m << " cut at " << cut;
    }
  }
  uint8_t ab[32], ba[32];
  Sha256Of({{"abc", 3}, {"def", 3}}, ab);
  Sha256Of({{"def", 3}, {"abc", 3}}, ba);
  EXPECT_NE(outside::Hex(ab, 32), outside::Hex(ba, 32));
  EXPECT_EQ(outside::Hex(ab, 32), Sha256Hex("abcdef", 6));
}

TEST(Sha256, MillionA) {
  const std::string a(1000000, 'a');
  const char *expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(Sha256Hex(a.data(), a.size()), expected);
  EXPECT_EQ(Sha256HexPieces(a, {1000}), expected);
  EXPECT_EQ(Sha256HexPieces(a, {1, 63, 64, 65, 4095}), expected);
}

TEST(Md5, FinalWipesTheContext) {
  Md5Context c;
  Md5Init(&c);
  Md5Update(&c, "abc", 3);
  uint8_t d[16];
  Md5Final(d, &c);
  Md5Context zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

// Random bytes in random piece sizes against the system's own tools.
TEST(Digests, RandomDataMatchesMd5sumAndSha256sum) {
  std::mt19937 rng(20240611);
  std::string data(300001, '\0');
  for (char &ch : data) ch = char(rng());
  outside::ScratchFile file(".bin");
  ASSERT_TRUE(file.Write(data));

  std::vector<size_t> pieces;
  for (int i = 0; i < 200; ++i) pieces.push_back(rng() % 300);

  bool ok1 = false, ok2 = false;
  const std::string md5 = outside::Run("md5sum '" + file.Path() + "'", &ok1).substr(0, 32);
  const std::string sha = outside::Run("sha256sum '" + file.Path() + "'", &ok2).substr(0, 64);
  ASSERT_TRUE(ok1 && ok2) << "md5sum/sha256sum not runnable";
  EXPECT_EQ(Md5Hex(data.data(), data.size()), md5);
  EXPECT_EQ(Md5HexPieces(data, pieces), md5);
  EXPECT_EQ(Sha256Hex(data.data(), data.size()), sha);
  EXPECT_EQ(Sha256HexPieces(data, pieces), sha);
}

// 600,000,000 bytes: the MD5 bit count wraps its low word at 512 MiB, and
// the SHA-256 byte count must lend its top bits to the high bit-count word.
TEST(Digests, LargeInputCarriesIntoTheHighCountWord) {
  const size_t total = 600000000, chunk = 1 << 20;
  std::vector<uint8_t> zeros(chunk, 0);
  Md5Context m;
  Md5Init(&m);
  Sha256Context s;
  Sha256Init(&s);
  for (size_t done = 0; done < total;) {
    // An odd piece now and then keeps the block buffer partly full.
    const size_t n = std::min(done % (7 * chunk) == 0 ? chunk - 13 : chunk, total - done);
    Md5Update(&m, zeros.data(), n);
    Sha256Update(&s, zeros.data(), n);
    done += n;
  }
  uint8_t md[16], sd[32];
  Md5Final(md, &m);
  Sha256Finish(sd, &s);
  // Values from md5sum and sha256sum of `head -c 600000000 /dev/zero`.
  EXPECT_EQ(outside::Hex(md, 16), "539b3dac17d1e1099443d607dc741bfe");
  EXPECT_EQ(outside::Hex(sd, 32), "6abed397aee08fde271430d40c2407613c7cf79abfcf35fa40bb55ba5fe1cd0a");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char *, const char *> table[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[in, out] : table) EXPECT_EQ(Base64Encode(in, std::strlen(in)), out) << in;
  // All 256 byte values, no line breaks however long.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  const wxString text = Base64Encode(all.data(), all.size());
  EXPECT_EQ(text.length(), 4 * ((256 + 2) / 3));
  EXPECT_EQ(text.Find('\n'), wxNOT_FOUND);
  EXPECT_TRUE(text.StartsWith("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"));
  EXPECT_TRUE(text.EndsWith("+/w=="));
}

TEST(Digests, ShownAsBase64) {
  EXPECT_EQ(Md5Base64OfText(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  uint8_t d[32];
  Sha256Of("abc", 3, d);
  const wxString sha = Base64Encode(d, 32);
  EXPECT_EQ(sha, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(sha.length(), 44u);
  // The key of a text is over its UTF-8 bytes, not the wide characters: Python's
  // hashlib over the same bytes says what it must be.
  bool ran = false;
  const std::string python = outside::Run(
      "python3 -c \"import base64, hashlib; print(base64.b64encode(hashlib.md5(b'\\xc3\\xa9').digest()).decode())\"",
      &ran);
  ASSERT_TRUE(ran) << "python3 not runnable";
  EXPECT_EQ(Md5Base64OfText(wxString::FromUTF8("\xC3\xA9")) + "\n", python);
}

// The processor's SHA extensions are used when present; the portable rounds
// must agree, so the vector tests run again in a child forced onto them.
TEST(Sha256, PortableRoundsPassTheSameTests) {
  if (std::getenv("NV_SHA256_PORTABLE")) GTEST_SKIP() << "already the portable child";
  bool ok = false;
  const std::string out =
      outside::Run("NV_SHA256_PORTABLE=1 /proc/" + std::to_string(getpid()) +
                       "/exe --gtest_filter='Sha256.Fips*:Sha256.Million*:Digests.RandomData*' 2>&1",
                   &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

}  // namespace digests_test
