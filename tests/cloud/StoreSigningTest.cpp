// Signing against the published examples, RFC 4231 and botocore's own object-store signer.
#include "StoreTestSupport.h"
#include "cloud/ObjectCloudStore.h"
#include "cloud/StoreObject.h"
#include "cloud/StoreSigning.h"
#include "fixtures/OutsideTool.h"
#include "foundation/CloudStore.h"
#include "foundation/Digests.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

using storetest::SessionScope;

namespace store_signing_test {

NV_THREADED_TEST(StoreSigning, Utf8OfSharedTextFromTwoThreadsAtFirstUse)

std::string Sha256Hex(const std::string &text) {
  uint8_t d[32];
  Sha256Of(text.data(), text.size(), d);
  return HexLower(d, 32);
}

std::vector<std::string> Lines(curl_slist *list) {
  std::vector<std::string> out;
  for (curl_slist *p = list; p; p = p->next) out.push_back(p->data);
  curl_slist_free_all(list);
  return out;
}

std::string Header(const std::vector<std::string> &lines, const std::string &name) {
  for (const std::string &l : lines) {
    if (l.compare(0, name.size() + 1, name + ":") == 0) {
      size_t v = name.size() + 1;
      while (v < l.size() && l[v] == ' ') ++v;
      return l.substr(v);
    }
  }
  return "";
}

std::string Json(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// 2013-05-24T00:00:00Z, the published examples' time.
constexpr int64_t kExampleTime = 1369353600;

TEST(StoreSigning, HmacMatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  const std::string block(131, '\xaa');
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Published truncated to 128 bits.
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {block, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {block,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &k = cases[i];
    uint8_t mac[32];
    HmacSha256(k.key.data(), k.key.size(), k.data.data(), k.data.size(), mac, sizeof mac);
    EXPECT_EQ(HexLower(mac, 32).substr(0, k.mac.size()), k.mac) << "case " << i + 1;
  }
}

TEST(StoreSigning, SigningKeyMatchesPublishedDerivation) {
  uint8_t key[32];
  DeriveSigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam", key);
  EXPECT_EQ(HexLower(key, 32), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(StoreSigning, BucketGetsMatchPublishedExamples) {
  SessionScope scope;
  scope.FixClock(kExampleTime);
  scope.SetCredentials("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                       "examplebucket");
  storetest::TestStoreSettings().domain = "amazonaws.com";
  struct Case {
    const char *query, *canonicalHash, *signature;
  };
  const Case cases[] = {
      {"lifecycle=", "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case &k : cases) {
    SigningInput in;
    in.method = "GET";
    in.hostHeader = "examplebucket.s3.amazonaws.com";
    in.path = "/";
    in.query = k.query;
    in.payloadHash = kEmptyPayloadHash;
    in.accessKeyId = "AKIAIOSFODNN7EXAMPLE";
    in.region = "us-east-1";
    in.timestamp = StoreTimestamp(kExampleTime);
    uint8_t key[32];
    DeriveSigningKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3", key);
    const SignedHeaders s = SignWithKey(in, key);
    EXPECT_EQ(Sha256Hex(s.canonicalRequest), k.canonicalHash) << k.query;
    EXPECT_EQ(s.signature, k.signature) << k.query;

    // The object's own signing, on the session and the clock, gives the same header.
    StoreObject object(storetest::TestStore());
    EXPECT_EQ(object.EndpointHost(), "s3.amazonaws.com");
    StoreRequest r;
    r.method = "GET";
    r.hostHeader = "examplebucket." + object.EndpointHost();
    r.urlHost = object.EndpointHost();
    r.path = "/";
    r.query = k.query;
    curl_slist *list = nullptr;
    object.SignRequest(&list, r);
    const std::vector<std::string> lines = Lines(list);
    EXPECT_EQ(Header(lines, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature=" +
                  std::string(k.signature));
    EXPECT_EQ(Header(lines, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(Header(lines, "x-amz-security-token"), "");
  }
}

TEST(StoreSigning, UrlEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    const char *text;
    bool slash;
    const char *encoded;
  };
  const Case cases[] = {
      {"a b/c+d.wav", false, "a%20b/c%2Bd.wav"},
      {"a/b/", true, "a%2Fb%2F"},
      {"A-Z_a.z~09", true, "A-Z_a.z~09"},
      {"a+b@c.d", true, "a%2Bb%40c.d"},
      {"\xc3\xa9t\xc3\xa9 (1)", false, "%C3%A9t%C3%A9%20%281%29"},
      {"=&?%", false, "%3D%26%3F%25"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(UrlEncode(wxString::FromUTF8(k.text), k.slash), k.encoded) << k.text;
  }
}

// Request threads convert session texts at once, possibly before anything else has made
// the framework's shared converter; the conversion must leave shared state alone.
TEST(StoreSigning, Utf8OfSharedTextFromTwoThreadsAtFirstUse) {
  const wxString shared = wxString::FromUTF8("/@acct/b\xc3\xa4t/out");
  wxMBConvStrictUTF8 *const made = wxConvUTF8Ptr;
  wxConvUTF8Ptr = nullptr;  // as in a process whose first conversion is on these threads
  std::string got[2];
  auto body = [&](int t) {
    for (int i = 0; i < 50; ++i) got[t] = StoreUtf8(shared);
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  if (!wxConvUTF8Ptr) wxConvUTF8Ptr = made;
  EXPECT_EQ(got[0], "/@acct/b\xc3\xa4t/out");
  EXPECT_EQ(got[1], got[0]);
}

// The client keeps no session of its own: each object signs with the session and follows
// the settings it was made with, and the file layer's store with those it was registered
// over, whatever another context holds.
TEST(StoreSigning, ObjectsAndTheStoreFollowTheContextTheyWereMadeWith) {
  SessionScope scope;
  scope.FixClock(kExampleTime);
  struct Side {
    CloudSession session;
    ObjectStoreSettings settings;
    ObjectStoreContext Context() { return ObjectStoreContext{&session, &settings}; }
  } a, b;
  a.settings.domain = "store-a.test";
  b.settings.domain = "store-b.test:8443";
  for (ObjectStoreSettings *s : {&a.settings, &b.settings}) s->clock = storetest::FakeClock;
  // Signed-in accounts keep their root prefix; without a password hash no login is tried.
  a.session.accountId = "account-a";
  b.session.accountId = "account-b";
  a.session.Update([](StoreCredentials &c) {
    c.accessKeyId = "KEY-A";
    c.secretAccessKey = "secret-a";
    c.region = "us-east-1";
    c.bucket = "bucket-a";
    c.rootPrefix = "root-a/";
  });
  b.session.Update([](StoreCredentials &c) {
    c.accessKeyId = "KEY-B";
    c.secretAccessKey = "secret-b";
    c.region = "eu-west-1";
    c.bucket = "bucket-b";
    c.rootPrefix = "root-b/";
  });
  struct Case {
    Side *side;
    const char *host, *credential;
  } cases[] = {{&a, "s3.store-a.test", "KEY-A/20130524/us-east-1/s3/aws4_request"},
               {&b, "s3-eu-west-1.store-b.test:8443", "KEY-B/20130524/eu-west-1/s3/aws4_request"}};
  for (const Case &k : cases) {
    StoreObject object(k.side->Context());
    EXPECT_EQ(object.EndpointHost(), k.host);
    StoreRequest r;
    r.method = "GET";
    r.hostHeader = "x." + object.EndpointHost();
    r.urlHost = object.EndpointHost();
    r.path = "/";
    curl_slist *list = nullptr;
    object.SignRequest(&list, r);
    EXPECT_NE(Header(Lines(list), "Authorization").find(k.credential), std::string::npos) << k.host;
    EXPECT_EQ(object.Credentials()->bucket, k.side->session.Snapshot()->bucket);
  }
  // The test's own session was never touched by either.
  EXPECT_TRUE(storetest::TestSession().Snapshot()->accessKeyId.empty());

  RegisterObjectCloudStore(a.Context());
  EXPECT_EQ(GetCloudStore()->RootPrefix(), "root-a/");
  RegisterObjectCloudStore(b.Context());
  EXPECT_EQ(GetCloudStore()->RootPrefix(), "root-b/");
  SetCloudStore(nullptr);
}

TEST(StoreSigning, MonthNumberMapsTheFrameworkIndex) {
  EXPECT_EQ(MonthNumber(0), 1);
  EXPECT_EQ(MonthNumber(11), 12);
  EXPECT_EQ(MonthNumber(12), 0);
  EXPECT_EQ(MonthNumber(-1), 0);
}

// The object's signing for a table of requests, checked against botocore's object-store signer.
TEST(StoreSigning, AgreesWithBotocore) {
  SessionScope scope;
  const std::string prefix = "0123456789abcdef0123456789abcdef0123/";
  // An account keeps its token and prefix; no password hash, so no login is tried.
  storetest::TestSession().accountId = wxString::FromUTF8(prefix.substr(0, 36));
  struct Case {
    const char *what, *method, *key, *query, *copySource, *token, *region;
    int64_t time;
    bool expectPublic;
  };
  // 2026-03-01T23:59:59Z and two seconds later, across midnight.
  const int64_t lateEvening = 1772409599;
  const Case cases[] = {
      {"key with a space and a plus", "PUT", "a b/c+d.wav", "", "", "", "us-east-1", lateEvening, false},
      {"head with a token", "HEAD", "x/y.wav", "", "", "tok/en+=", "eu-west-1", lateEvening, false},
      {"public put", "PUT", "PUBLIC/a.wav", "", "", "", "us-east-1", lateEvening, true},
      {"lower-case public is not public", "PUT", "public/a.wav", "", "", "", "us-east-1", lateEvening, false},
      {"copy", "PUT", "dst/b c.wav", "", "/nvbucket/src/a%20b.wav", "", "us-west-2", lateEvening, false},
      {"listing", "GET", "", "continuation-token=1%2Fab%3D%3D&delimiter=%2F&list-type=2&prefix=a%20b%2F", "", "",
       "us-east-1", lateEvening, false},
      {"delete of a non-ASCII key", "DELETE", "\xc3\xa9t\xc3\xa9~(1).wav", "", "", "", "eu-west-1", lateEvening, false},
      {"just after midnight", "GET", "x.wav", "", "", "", "us-east-1", lateEvening + 2, false},
  };
  std::string json = "[";
  std::vector<std::string> signatures, canonicals;
  for (const Case &k : cases) {
    scope.FixClock(k.time);
    scope.SetCredentials("AKIDEXAMPLE", "wJalr/XUtnFEMI+K7MDENG", k.region, "nvbucket", k.token);
    storetest::TestSession().Update([&](StoreCredentials &c) { c.rootPrefix = wxString::FromUTF8(prefix); });
    StoreObject object(storetest::TestStore());
    StoreRequest r;
    r.method = k.method;
    r.hostHeader = "nvbucket." + object.EndpointHost();
    r.urlHost = object.EndpointHost();
    r.path = *k.key ? "/" + UrlEncode(wxString::FromUTF8(prefix + k.key), false) : wxString("/");
    r.query = k.query;
    r.copySource = k.copySource;
    if (std::string(k.method) == "PUT" && !*k.copySource) r.payloadHash = std::string(64, 'a');
    curl_slist *list = nullptr;
    object.SignRequest(&list, r);
    const std::vector<std::string> lines = Lines(list);
    const std::string auth = Header(lines, "Authorization");
    signatures.push_back(auth.substr(auth.find("Signature=") + 10));
    EXPECT_EQ(auth.find("x-amz-acl") != std::string::npos, k.expectPublic) << k.what;
    EXPECT_EQ(Header(lines, "x-amz-date").substr(0, 8), k.time == lateEvening ? "20260301" : "20260302") << k.what;
    const std::string urlHost(r.urlHost.utf8_str());
    std::string headers = "{\"Host\":" + Json(std::string(r.hostHeader.utf8_str()));
    for (const char *h :
         {"x-amz-acl", "x-amz-date", "x-amz-content-sha256", "x-amz-copy-source", "x-amz-security-token"}) {
      const std::string v = Header(lines, h);
      if (!v.empty()) headers += std::string(",") + Json(h) + ":" + Json(v);
    }
    headers += "}";
    std::string url = "https://" + urlHost + std::string(r.path.utf8_str());
    if (*k.query) url += std::string("?") + k.query;
    if (json.size() > 1) json += ",";
    json += "{\"method\":" + Json(k.method) + ",\"url\":" + Json(url) + ",\"headers\":" + headers +
            ",\"keyId\":\"AKIDEXAMPLE\",\"secret\":\"wJalr/XUtnFEMI+K7MDENG\",\"region\":" + Json(k.region) +
            ",\"token\":" + Json(k.token) + ",\"timestamp\":" + Json(Header(lines, "x-amz-date")) + "}";

    SigningInput in;
    in.method = k.method;
    in.hostHeader = std::string(r.hostHeader.utf8_str());
    in.path = std::string(r.path.utf8_str());
    in.query = k.query;
    in.payloadHash = std::string(r.payloadHash.utf8_str());
    in.copySource = k.copySource;
    in.accessKeyId = "AKIDEXAMPLE";
    in.region = k.region;
    in.sessionToken = k.token;
    in.timestamp = Header(lines, "x-amz-date");
    in.publicRead = k.expectPublic;
    uint8_t key[32];
    DeriveSigningKey("wJalr/XUtnFEMI+K7MDENG", in.timestamp.substr(0, 8), k.region, "s3", key);
    canonicals.push_back(SignWithKey(in, key).canonicalRequest);
  }
  json += "]";
  outside::ScratchFile input(".json");
  ASSERT_TRUE(input.Write(json));
  bool ok = false;
  const std::string out =
      outside::Run("python3.11 " NV_SOURCE_DIR "/scripts/store-sign-oracle.py < " + input.Path(), &ok);
  ASSERT_TRUE(ok) << "the botocore signer did not run";
  std::istringstream lines(out);
  for (size_t i = 0; i < signatures.size(); ++i) {
    std::string theirSignature, theirCanonicalHash;
    lines >> theirSignature >> theirCanonicalHash;
    EXPECT_EQ(signatures[i], theirSignature) << cases[i].what;
    EXPECT_EQ(Sha256Hex(canonicals[i]), theirCanonicalHash) << cases[i].what;
  }
}

}  // namespace store_signing_test
