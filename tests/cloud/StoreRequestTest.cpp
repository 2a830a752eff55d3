// Requests against loopback stores: moto checking signatures, the verifying proxy in
// front of moto, and a fake answering canned pages, stalls and redirects.
#include "StoreTestSupport.h"
#include "cloud/CurlHandlePool.h"
#include "cloud/StoreObject.h"
#include "foundation/Digests.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

using namespace storetest;

namespace store_request_test {

NV_THREADED_TEST(StoreRequests, StalledRequestsHoldTheirSlotOnlyUntilTheStallLimit)

std::string Sha256Hex(const std::string &text) {
  // Sha256Of fills the 32-byte digest and HexLower spells it as 64 lowercase hex characters, the
  // form Put hands to the request as its payload hash.
  uint8_t d[32];
  Sha256Of(text.data(), text.size(), d);
  return HexLower(d, 32);
}

// Keeps a response body in memory. OnRequestStart empties it, so if a request is performed again
// only the bytes of the last attempt remain. Returning size accepts every byte offered.
class MemorySink : public StoreBodySink {
public:
  std::string data;
  void OnRequestStart() override { data.clear(); }
  size_t OnBodyData(const char *bytes, size_t size) override {
    data.append(bytes, size);
    return size;
  }
};

// Read cursor over a body that the caller keeps alive; at counts the bytes already handed to curl.
struct Upload {
  const std::string *body;
  size_t at = 0;
};

// Read callback that copies up to size*count bytes from the cursor and advances it. Once the body
// is used up it returns 0, which libcurl takes as the end of the upload. For example, a 3000-byte
// body read into a 16384-byte buffer gives 3000, then 0.
size_t ReadUpload(char *into, size_t size, size_t count, void *source) {
  Upload *u = static_cast<Upload *>(source);
  const size_t n = std::min(size * count, u->body->size() - u->at);
  std::memcpy(into, u->body->data() + u->at, n);
  u->at += n;
  return n;
}

// The Host header carries bucket.endpoint while the URL host is the endpoint alone. The key
// becomes the path after UrlEncode, so spaces and plus signs in keys reach the store encoded.
StoreRequest RequestFor(const StoreObject &o, const wxString &method, const std::string &key) {
  StoreRequest r;
  r.method = method;
  r.hostHeader = TestSession().Snapshot()->bucket + "." + o.EndpointHost();
  r.urlHost = o.EndpointHost();
  r.path = "/" + UrlEncode(wxString::FromUTF8(key), false);
  return r;
}

// A signed upload as the streaming half makes it.
bool Put(StoreObject &o, const std::string &key, const std::string &body) {
  // The handle is reset before any option is set, so a range or upload flag left by an earlier use
  // cannot leak into this request. source lives on this stack frame, which is fine because Perform
  // finishes before Put returns. Perform reports failure as true, hence the negation at the end.
  o.AcquireConnection();
  CURL *h = o.Handle();
  curl_easy_reset(h);
  Upload source{&body};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  StoreRequest r = RequestFor(o, "PUT", key);
  r.payloadHash = wxString::FromUTF8(Sha256Hex(body));
  const bool failed = o.Perform(r);
  o.ReleaseConnection();
  return !failed;
}

bool GetRange(StoreObject &o, const std::string &key, const std::string &range, std::string *out) {
  // The sink is attached before the connection is taken and detached after it is released, so the
  // object never keeps a pointer into this frame. A range such as "100-1099" is inclusive and
  // yields 1000 bytes.
  MemorySink sink;
  o.SetBodySink(&sink);
  o.AcquireConnection();
  curl_easy_reset(o.Handle());
  curl_easy_setopt(o.Handle(), CURLOPT_RANGE, range.c_str());
  const bool failed = o.Perform(RequestFor(o, "GET", key));
  o.ReleaseConnection();
  o.SetBodySink(nullptr);
  *out = sink.data;
  return !failed;
}

// Seeded, so a test can rebuild exactly what it uploaded. Each byte is the low byte of one 32-bit
// draw.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

// Keys of one run: moto keeps its objects while the servers live.
std::string RunPrefix() {
  // The pid separates processes and the steady-clock count separates runs within one process. The
  // trailing slash makes the run's keys list as one folder.
  return "run-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
}

// What is tried again is what a store sends while it sheds load or restarts, or a
// connection cut under the answer; the store's own refusals and a stall are final. The
// pauses grow from 0.1 s and are drawn between half of each and all of it.
TEST(StoreRequests, OnlyTransientFailuresAreTriedAgainAfterGrowingPauses) {
  // The store's code decides, not the status alone: 400 RequestTimeout is tried again while 400
  // BadDigest is not. A 503 with no code is still transient.
  const struct {
    CURLcode transfer;
    long status;
    const char *code;
    bool again;
  } cases[] = {
      {CURLE_OK, 500, "InternalError", true},
      {CURLE_OK, 502, "", true},
      {CURLE_OK, 503, "SlowDown", true},
      {CURLE_OK, 504, "", true},
      {CURLE_OK, 400, "RequestTimeout", true},
      {CURLE_OK, 503, "", true},
      {CURLE_RECV_ERROR, 0, "", true},
      {CURLE_SEND_ERROR, 0, "", true},
      {CURLE_PARTIAL_FILE, 0, "", true},
      {CURLE_GOT_NOTHING, 0, "", true},
      {CURLE_OK, 400, "BadDigest", false},
      {CURLE_OK, 403, "AccessDenied", false},
      {CURLE_OK, 403, "RequestTimeTooSkewed", false},
      {CURLE_OK, 404, "NoSuchKey", false},
      {CURLE_OK, 416, "InvalidRange", false},
      {CURLE_OK, 501, "NotImplemented", false},
      {CURLE_OPERATION_TIMEDOUT, 0, "", false},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StoreAttemptIsTransient(c.transfer, c.status, c.code), c.again)
        << curl_easy_strerror(c.transfer) << " " << c.status << " " << c.code;
  }
  // For attempt n the full pause is the first pause doubled n-1 times, capped at the longest. A
  // draw of 0.0 gives half of it and 0.999999 gives one less than all of it. With a 100 ms first
  // pause, attempt 3 has a full pause of 400 ms and lands between 200 and 399 ms. The upper bounds
  // of all retries together must stay within 2 s.
  long total = 0;
  for (int n = 1; n < kStoreAttempts; ++n) {
    const long full = std::min(kStoreFirstPauseMs << (n - 1), kStoreLongestPauseMs);
    EXPECT_EQ(StoreRetryPauseMs(n, 0.0), full / 2) << n;
    EXPECT_EQ(StoreRetryPauseMs(n, 0.999999), full - 1) << n;
    total += StoreRetryPauseMs(n, 0.999999);
  }
  EXPECT_LE(total, 2000) << "the retries of one request hold it up for seconds";
  // At attempt 20 the doubling is far past the cap, so the full pause is the longest one, and a
  // draw of 0.5 lands at three quarters of it.
  EXPECT_EQ(StoreRetryPauseMs(20, 0.5), kStoreLongestPauseMs / 2 + kStoreLongestPauseMs / 4);
}

// OnHeader is called directly as curl's header callback with size 1. Each case sends its status
// line again, and StatusText holds only that case's line, so a status line starts the text afresh.
// The expected text is the status without the protocol word, a blank line, and then the header
// lines as received. An unreadable or negative length counts as 0.
TEST(StoreRequests, HeaderLinesGiveStatusTextAndLength) {
  SessionScope scope;
  StoreObject o(TestStore());
  struct Case {
    const char *line;
    int64_t length;
  };
  // Sizes of 2 GiB and more as they are; a claim beyond any object is held at 5 TiB.
  const Case cases[] = {
      {"Content-Length: 1234\r\n", 1234},
      {"content-length:   42\r\n", 42},
      {"Content-Length: abc\r\n", 0},
      {"Content-Length: -5\r\n", 0},
      {"Content-Length: 5000000000\r\n", 5000000000LL},
      {"Content-Length: 99999999999999999999\r\n", int64_t(5) << 40},
  };
  for (const Case &k : cases) {
    std::string status = "HTTP/1.1 404 Not Found\r\n";
    StoreObject::OnHeader(&status[0], 1, status.size(), &o);
    std::string line = k.line;
    StoreObject::OnHeader(&line[0], 1, line.size(), &o);
    EXPECT_EQ(o.ContentLength(), k.length) << k.line;
    EXPECT_EQ(o.StatusText(), "404 Not Found\r\n\r\n" + wxString(k.line)) << k.line;
  }
}

// The root element's name comes first, then each child as "name: text" on its own line.
TEST(StoreRequests, ErrorElementRendersForMessages) {
  const std::string xml = "<Error><Code>AccessDenied</Code><Message>no way</Message></Error>";
  xmlDocPtr doc = ParseXmlDocument(xml.data(), xml.size());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(XmlNodeToText(xmlDocGetRootElement(doc), 0), "Error: Code: AccessDenied\nMessage: no way\n");
  xmlFreeDoc(doc);
}

// Head reports failure as true. With no key id set, it fails with "Permission denied", and the
// unreachable domain shows that no connection was needed to get there.
TEST(StoreRequests, NoKeyIdMeansPermissionDeniedWithoutTraffic) {
  SessionScope scope;
  TestStoreSettings().domain = "localhost:9";
  StoreObject o(TestStore());
  EXPECT_TRUE(o.Head("b", "k"));
  EXPECT_EQ(o.LastError(), "Permission denied");
}

// Upload, HEAD, ranged GET, copy and delete run against a store that checks signatures. Head, Copy
// and Delete differ in how they report: Head returns true on failure, while Copy and Delete return
// true on success.
TEST(StoreRequests, AuthenticatedStoreAcceptsSignedRequests) {
  NEED_SERVERS();
  SessionScope scope;
  UseStore(scope, Servers().authDomain, Servers().keyId, Servers().secret);
  const std::string base = RunPrefix();
  const std::string body = Bytes(3000, 1);
  StoreObject o(TestStore());
  ASSERT_TRUE(Put(o, base + "obj.wav", body)) << o.LastError();
  ASSERT_FALSE(o.Head(TestSession().Snapshot()->bucket, UrlEncode(wxString::FromUTF8(base + "obj.wav"), false)))
      << o.LastError();
  EXPECT_EQ(o.ContentLength(), 3000);
  std::string part;
  ASSERT_TRUE(GetRange(o, base + "obj.wav", "100-1099", &part)) << o.LastError();
  EXPECT_EQ(part, body.substr(100, 1000));
  EXPECT_TRUE(o.StatusText().StartsWith("206")) << o.StatusText();

  ASSERT_TRUE(o.Copy(wxString::FromUTF8(base + "obj.wav"), wxString::FromUTF8(base + "copy.wav"))) << o.LastError();
  ASSERT_FALSE(o.Head(TestSession().Snapshot()->bucket, wxString::FromUTF8(base + "copy.wav")));
  EXPECT_EQ(o.ContentLength(), 3000);
  EXPECT_TRUE(Put(o, "PUBLIC/" + base + "p.wav", "public")) << o.LastError();

  ASSERT_TRUE(o.Delete(wxString::FromUTF8(base + "copy.wav"))) << o.LastError();
  // After the delete, Head fails with a 404. The error text ends with the request's timestamp,
  // which is 16 characters long.
  ASSERT_TRUE(o.Head(TestSession().Snapshot()->bucket, wxString::FromUTF8(base + "copy.wav")));
  EXPECT_TRUE(o.LastError().StartsWith("Error: 404")) << o.LastError();
  EXPECT_TRUE(o.LastError().EndsWith("\r\nRequest Timestamp: " + o.RequestTimestamp())) << o.LastError();
  EXPECT_EQ(o.RequestTimestamp().length(), 16u);

  // One extra character in the secret makes every signature wrong, so the store refuses with 403.
  UseStore(scope, Servers().authDomain, Servers().keyId, Servers().secret + "x");
  StoreObject wrong(TestStore());
  EXPECT_FALSE(Put(wrong, base + "refused.wav", body));
  EXPECT_TRUE(wrong.LastError().StartsWith("Error: 403")) << wrong.LastError();
  // An upload's answer body is not read, so only a listing names the store's code.
  EXPECT_EQ(wrong.RefusedStatus(), 403);
}

TEST(StoreRequests, ProxyAcceptsPlusKeysAndListsThem) {
  NEED_SERVERS();
  SessionScope scope;
  UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
  // The space in the folder and the plus in a key check that encoding survives both signing and
  // listing.
  const std::string base = RunPrefix() + "a b/";
  StoreObject o(TestStore());
  ASSERT_TRUE(Put(o, base + "c+d.wav", Bytes(700, 2))) << o.LastError();
  ASSERT_TRUE(Put(o, base + "e.wav", Bytes(5, 3))) << o.LastError();
  ASSERT_TRUE(Put(o, base + "sub/f.wav", "f")) << o.LastError();
  ASSERT_TRUE(Put(o, base + "marker/", "")) << o.LastError();
  wxArrayString names, modified, subs;
  std::vector<int64_t> sizes;
  // ListAll returns 0 on success and 1 on failure. With false as the last argument, names holds
  // only direct entries, relative to the prefix. Deeper keys and the zero-byte "marker/" key show
  // up in subs instead.
  ASSERT_EQ(o.ListAll(wxString::FromUTF8(base), names, modified, sizes, subs, false), 0) << o.LastError();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "c+d.wav");
  EXPECT_EQ(names[1], "e.wav");
  EXPECT_EQ(sizes, (std::vector<int64_t>{700, 5}));
  EXPECT_EQ(modified.size(), 2u);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], "marker/");
  EXPECT_EQ(subs[1], "sub/");

  UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret + "x");
  StoreObject wrong(TestStore());
  EXPECT_EQ(wrong.ListAll(wxString::FromUTF8(base), names, modified, sizes, subs, false), 1);
  EXPECT_TRUE(wrong.LastError().StartsWith("Error: 403")) << wrong.LastError();
  EXPECT_EQ(wrong.RefusedStatus(), 403);
  EXPECT_EQ(wrong.RefusedCode(), "SignatureDoesNotMatch");
}

using Pages = std::vector<std::pair<std::string, std::string>>;

// Writes each page into a fresh temporary directory and starts the fake serving from it. The
// destructor stops the fake before removing the directory. mkdtemp rewrites the XXXXXX in place,
// which is why name is a writable array.
struct CannedStore {
  std::string dir;
  std::unique_ptr<PythonFake> fake;
  explicit CannedStore(const Pages &pages) {
    char name[] = "/tmp/nv-pages-XXXXXX";
    dir = mkdtemp(name);
    for (const auto &p : pages) std::ofstream(dir + "/" + p.first) << p.second;
    fake.reset(new PythonFake(FakeArgs("store") + " --pages " + dir));
  }
  ~CannedStore() {
    fake.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  std::string Domain() const { return "localhost:" + std::to_string(fake->Port()); }
  std::string Log() const { return ControlGet(fake->Port(), "/__log"); }
};

// Size stays a string so a page can serve a value that is not a number.
std::string Contents(const std::string &key, const std::string &size, const std::string &cls = "STANDARD") {
  return "<Contents><Key>" + key + "</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><Size>" + size +
         "</Size><StorageClass>" + cls + "</StorageClass></Contents>";
}

TEST(StoreRequests, ListAllWalksCannedPages) {
  NEED_SERVERS();
  const std::string open = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  CannedStore store(Pages{
      {"page-p.xml", open + "<IsTruncated>true</IsTruncated><NextContinuationToken>tok/2==</NextContinuationToken>" +
                         Contents("p/a.wav", "10") + Contents("p/dir/", "0") + Contents("p/g.wav", "99", "GLACIER") +
                         Contents("q/outside.wav", "1") +
                         "<CommonPrefixes><Prefix>p/sub/</Prefix></CommonPrefixes>"
                         "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes></ListBucketResult>"},
      {"page-err.xml", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"},
      {"page-broken.xml", open + "<Contents><Key>broken/a</Key>"},
      {"page-loop.xml", open + "<IsTruncated>true</IsTruncated>" + Contents("loop/a", "1") + "</ListBucketResult>"},
      {"page-same.xml",
       open + "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken></ListBucketResult>"},
  });
  // The second page of "p/", named after its token as the fake files it.
  std::system(("mkdir -p " + store.dir + "/page-tok").c_str());
  std::ofstream(store.dir + "/page-tok/2==.xml") << open + "<IsTruncated>false</IsTruncated>" +
                                                        Contents("p/b.wav", "abc") +
                                                        Contents("p/huge.wav", "5000000000") + "</ListBucketResult>";
  ASSERT_TRUE(store.fake->Ok());
  SessionScope scope;
  UseStore(scope, store.Domain(), "K", "S");
  StoreObject o(TestStore());
  wxArrayString names, modified, subs;
  std::vector<int64_t> sizes;
  // From the first page, q/outside.wav lies outside the prefix and is dropped. p/dir/ is dropped
  // unless the last argument is true. The common prefix equal to "p/" itself is dropped too. The
  // GLACIER entry and the non-numeric "abc" both get size 0, while 5000000000 is kept whole.
  ASSERT_EQ(o.ListAll("p/", names, modified, sizes, subs, false), 0) << o.LastError();
  EXPECT_EQ(wxJoin(names, ','), "a.wav,g.wav,b.wav,huge.wav");
  EXPECT_EQ(sizes, (std::vector<int64_t>{10, 0, 0, 5000000000LL}));
  EXPECT_EQ(modified[0], "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(wxJoin(subs, ','), "sub/");
  ASSERT_EQ(o.ListAll("p/", names, modified, sizes, subs, true), 0) << o.LastError();
  EXPECT_EQ(wxJoin(names, ','), "a.wav,dir/,g.wav,b.wav,huge.wav");
  const std::string log = store.Log();
  // The continuation token tok/2== is percent-encoded into the second request, whose query
  // parameters appear in sorted order.
  EXPECT_NE(log.find("continuation-token=tok%2F2%3D%3D&delimiter=%2F&list-type=2&prefix=p%2F"), std::string::npos)
      << log;

  // An Error document as a page fails the walk, puts its rendered text in LastError, and leaves
  // names empty.
  EXPECT_EQ(o.ListAll("err/", names, modified, sizes, subs, false), 1);
  EXPECT_EQ(o.LastError(), "Error: Code: AccessDenied\nMessage: no\n");
  EXPECT_TRUE(names.empty());
  // A page that is no document is the store's answer, not a transient one: not tried again.
  EXPECT_EQ(o.ListAll("broken/", names, modified, sizes, subs, false), 1);
  EXPECT_EQ(o.LastError(), "Failed to parse XML from the object store");
  const std::string broken = store.Log();
  size_t brokenRequests = 0;
  for (size_t at = broken.find("prefix=broken"); at != std::string::npos; at = broken.find("prefix=broken", at + 1)) {
    ++brokenRequests;
  }
  EXPECT_EQ(brokenRequests, 1u);
  // A truncated page with no next token fails the walk rather than ending it. So does a page that
  // hands back the token it was fetched with.
  EXPECT_EQ(o.ListAll("loop/", names, modified, sizes, subs, false), 1);
  EXPECT_EQ(o.ListAll("same/", names, modified, sizes, subs, false), 1);
  const std::string after = store.Log();
  size_t sameRequests = 0;
  for (size_t at = after.find("prefix=same"); at != std::string::npos; at = after.find("prefix=same", at + 1)) {
    ++sameRequests;
  }
  EXPECT_EQ(sameRequests, 2u) << "a page repeating its token is fetched once more, then the walk stops";
}

// The fake answers the copy with an Error document instead of a copy result, so Copy returns false
// and shows the store's message.
TEST(StoreRequests, CopyNeedsACopyResult) {
  NEED_SERVERS();
  CannedStore store(Pages{{"copy.xml", "<Error><Code>InternalError</Code><Message>later</Message></Error>"}});
  ASSERT_TRUE(store.fake->Ok());
  SessionScope scope;
  UseStore(scope, store.Domain(), "K", "S");
  StoreObject o(TestStore());
  EXPECT_FALSE(o.Copy("a.wav", "b.wav"));
  EXPECT_EQ(o.LastError(), "Error: Code: InternalError\nMessage: later\n");
}

// The fake answers "redirect" with a redirect to plain http. The request has to fail on that, not
// finish as a 302 answer, and the message must mention http.
TEST(StoreRequests, RedirectToPlainHttpFails) {
  NEED_SERVERS();
  CannedStore store(Pages{});
  ASSERT_TRUE(store.fake->Ok());
  SessionScope scope;
  UseStore(scope, store.Domain(), "K", "S");
  StoreObject o(TestStore());
  EXPECT_TRUE(o.Head(Servers().bucket, "redirect"));
  EXPECT_FALSE(o.LastError().StartsWith("Error: 302")) << "the redirect was not refused: " << o.LastError();
  EXPECT_NE(o.LastError().Find("http"), wxNOT_FOUND) << o.LastError();
}

TEST(StoreRequests, StalledRequestsHoldTheirSlotOnlyUntilTheStallLimit) {
  NEED_SERVERS();
  CannedStore store(Pages{});
  ASSERT_TRUE(store.fake->Ok());
  SessionScope scope;
  UseStore(scope, store.Domain(), "K", "S");
  // Requests that stall are cut after one second.
  TestStoreSettings().stallSeconds = 1;
  // Two slots for three requests, so the third one has to wait for a slot.
  StoreHandlePool().SetActiveSize(2);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double ended[3] = {0, 0, 0};
  bool failed[3] = {false, false, false};
  // Each thread writes only its own index of ended and failed, and the joins come before any
  // reads.
  auto head = [&](int i) {
    StoreObject o(TestStore());
    failed[i] = o.Head(Servers().bucket, "stall" + std::to_string(i));
    ended[i] = std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(head, i);
  // The third starts once the fake has both stalled requests, so both slots are taken
  // however slowly a loaded machine starts the first two.
  bool bothArrived = false;
  // The closing quote in the search makes stall1 match only its own key in the log. The wait gives
  // up after 60 s so that a missing request fails the test instead of hanging it.
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); !bothArrived && Clock::now() < deadline;) {
    const std::string log = store.Log();
    bothArrived = log.find("stall0\"") != std::string::npos && log.find("stall1\"") != std::string::npos;
    if (!bothArrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  threads.emplace_back(head, 2);
  for (auto &t : threads) t.join();
  ASSERT_TRUE(bothArrived) << "the two stalled requests never reached the fake: " << store.Log();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(failed[i]) << i;
  // The fake holds a stalled request for 30 s: ending well before that is the stall
  // limit's doing, with room for a loaded machine's slow handshakes.
  EXPECT_LT(std::max(ended[0], ended[1]), 10.0);
  // It could only start when a stalled request gave its slot back.
  EXPECT_GT(ended[2], std::min(ended[0], ended[1]) + 0.9);
  // The third request then stalls on its own for about a second, so it still has to end well
  // before the fake's 30 s hold.
  EXPECT_LT(ended[2], 20.0);
}

}  // namespace store_request_test
