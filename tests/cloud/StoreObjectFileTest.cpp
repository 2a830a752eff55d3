// The streaming half of an object-store object against a loopback store that serves
// objects from memory, logs every range and lies on request; uploads against moto.
#include "StoreTestSupport.h"

#include "fixtures/BatSignals.h"
#include "fixtures/ByteBuilder.h"
#include "fixtures/RunProgram.h"

#include "cloud/CloudSession.h"
#include "cloud/CurlHandlePool.h"
#include "cloud/ObjectCloudStore.h"
#include "cloud/StoreObject.h"
#include "cloud/StoreSigning.h"
#include "foundation/CloudStore.h"
#include "foundation/VirtualFile.h"
#include "storage/CloudKeyCache.h"
#include "storage/Vfs.h"
#include "storage/VirtualDir.h"
#include "storage/VirtualTempFile.h"

#include <wx/filename.h>
#include <wx/init.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

using namespace storetest;

namespace store_object_file_test {

NV_THREADED_SUITE(LyingStore)
NV_THREADED_TEST(StoreSizes, RecordingsOfTwoGibibytesAndMoreReadAsTheirLocalCopies)
NV_THREADED_TEST(StoreFileLayer, CommitUploadsDiscardLeavesNothingAndRenamesKeepWhatTheyMust)
NV_THREADED_TEST(StreamFixture, BatchWhoseInputListingFailsEndsWithAnError)
NV_THREADED_TEST(StreamFixture, EmptyObjectOpensAndReadsNothingWithoutAGet)
NV_THREADED_TEST(StreamFixture, ErrorAnswersOfAnyBodyEndEveryKindOfRequestWithTheirCause)
NV_THREADED_TEST(StreamFixture, ObjectsOfTwoGibibytesOrMoreOpenWithTheirSize)
NV_THREADED_TEST(StreamFixture, RandomSeeksAndReadsReturnTheBytesAtTheirOffsets)
NV_THREADED_TEST(StreamFixture, SeekStartsTheNextRangeAtThePositionAndPastTheEndReadsNothing)
NV_THREADED_TEST(StreamFixture, SequentialReadAsksForExactChunksAndGetsTheObject)
NV_THREADED_TEST(StreamFixture, WriteModeSendsNoHeadAndUploadsOnClose)

// Each object's read thread is a framework thread, which needs the framework started.
class FrameworkEnvironment : public ::testing::Environment {
public:
  // wxInitialize returns false when the framework cannot start. Asserting on it fails the tests at
  // once, before any object starts a read thread on a framework that never came up.
  void SetUp() override { ASSERT_TRUE(wxInitialize()); }
  // Runs once after every test, pairing the single wxInitialize of SetUp.
  void TearDown() override { wxUninitialize(); }
};
::testing::Environment *const g_framework = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

// Bytes that differ at every offset of interest, so a misplaced range cannot match.
std::string Pattern(size_t n, uint32_t seed) {
  // The string is sized up front and then filled byte by byte, so its length is exactly n even
  // when n is 0.
  std::string s(n, '\0');
  // The seed is spread by a multiply and an add before the first step. The +1 keeps seed 0 off the
  // all-zero state, which the shift-and-xor steps below would never leave.
  uint32_t x = seed * 2654435761u + 1;
  // Each byte is the low byte of one further generator step. A range served from the wrong offset
  // therefore compares unequal almost at once, instead of matching a repeating run.
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// A curl read callback. It hands out up to size*count bytes from the front of the string and
// erases them, so successive calls stream the body in order. Once the string is empty it returns
// 0, which ends the upload.
size_t ReadBody(char *buffer, size_t size, size_t count, void *in) {
  std::string *s = static_cast<std::string *>(in);
  const size_t n = std::min(size * count, s->size());
  s->copy(buffer, n);
  s->erase(0, n);
  return n;
}

// A curl write callback that takes and drops the answer. Returning the full count tells curl every
// byte was accepted; any smaller number would abort the transfer.
size_t DiscardBody(char *, size_t size, size_t count, void *) { return size * count; }

std::string JsonEscaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      // Here c is in 0..31, so the signed char promotes to a non-negative int and prints as
      // exactly four hex digits.
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += c;
    }
  }
  return out;
}

// The loopback store of scripts/store-object-fake.py.
struct MemoryStore {
  // Owns the running fake process; the fake lives exactly as long as this store.
  std::unique_ptr<PythonFake> fake;
  MemoryStore() {
    // The fake serves TLS with the test certificate and key, and is given a lifetime so it ends on
    // its own.
    fake.reset(new PythonFake(std::string(NV_SOURCE_DIR) + "/scripts/store-object-fake.py --cert " + Servers().cert +
                              " --key " + Servers().certKey + " --lifetime " + std::to_string(kFakeLifetimeSeconds)));
  }
  // The host:port form that UseStore and NV_STORE_DOMAIN take.
  std::string Domain() const { return "localhost:" + std::to_string(fake->Port()); }
  bool Put(const std::string &key, std::string body) const {
    // The key is URL-encoded behind a leading slash, so keys with spaces or plus signs reach the
    // fake as one path.
    return PutTo("/" + std::string(UrlEncode(wxString::FromUTF8(key), false).utf8_str()), std::move(body));
  }
  // Canned error answers, as a JSON list for /__answers (scripts/store-object-fake.py).
  bool Answers(const std::string &json) const { return PutTo("/__answers", json); }
  // One request per call, on a fresh easy handle that is cleaned up before returning. The result
  // is true when curl completes the transfer; with no fail-on-error option set, an HTTP error
  // status still counts as CURLE_OK.
  bool PutTo(const std::string &pathAndQuery, std::string body) const {
    CURL *h = curl_easy_init();
    const std::string url = "https://s3.localhost:" + std::to_string(fake->Port()) + pathAndQuery;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Trusts the test CA, so the fake's certificate verifies.
    curl_easy_setopt(h, CURLOPT_CAINFO, Servers().caFile.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // Giving the size in advance makes curl send a Content-Length for the upload rather than a
    // chunked body.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    // Keeps libcurl's timeout handling away from signals, which matters while other threads are
    // running.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_cleanup(h);
    return ok;
  }
  // A GET to one of the fake's control paths; its answer is ignored.
  void Control(const std::string &q) const { ControlGet(fake->Port(), q); }
  // The Range headers of the GETs of one key, in order.
  std::vector<std::string> Ranges(const std::string &key) const {
    // The whole log is fetched on each call, so every GET of the key since the last reset is
    // included, not just the most recent ones.
    const std::string log = ControlGet(fake->Port(), "/__log");
    std::vector<std::string> out;
    // The needle closes with a quote right after the key, so "/a" does not also match "/ab". Its
    // final quote opens the next field, which is the Range value. For example, an entry beginning
    // ["GET", "/seek.wav", "bytes=0-262143" yields bytes=0-262143.
    const std::string needle = "[\"GET\", \"/" + key + "\", \"";
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      const size_t from = at + needle.size();
      // Takes the text from just after the opening quote up to the next quote.
      out.push_back(log.substr(from, log.find('"', from) - from));
    }
    return out;
  }
};

// Reads the whole object through repeated Read calls; the last result (0 or -1) in *end.
std::string ReadAll(StoreObject &o, int *end) {
  // Uses a buffer larger than any single result, so the 4096 limit checked below comes from the
  // object itself and not from the caller's buffer size.
  std::string out;
  char buffer[10000];
  for (;;) {
    // Read gives a positive byte count, 0 at the end of the object, or -1 on failure. Both 0 and
    // -1 end the loop.
    const int r = o.Read(buffer, sizeof buffer);
    if (r <= 0) {
      *end = r;
      return out;
    }
    EXPECT_LE(r, 4096);  // never past one buffered piece
    out.append(buffer, static_cast<size_t>(r));
  }
}

// One store for the tests: starting the fake costs more than most of them.
MemoryStore &SharedMemoryStore() {
  // Built on the first call; the language makes this first construction safe across threads. The
  // fake is kept across tests, so each fixture resets it instead of restarting it.
  static MemoryStore shared;  // stopped at exit
  return shared;
}

struct StreamFixture : ::testing::Test {
  void SetUp() override {
    NEED_SERVERS();
    store = &SharedMemoryStore();
    ASSERT_TRUE(store->fake->Ok());
    // The store is shared, so it is reset first. The later checks of Ranges and of the log rely on
    // seeing only the requests of this test.
    store->Control("/__reset");
    // Points the session's store at the fake, with K and S as the key pair.
    UseStore(scope, store->Domain(), "K", "S");
    // A one-second stall limit keeps the stall case of LyingStore well inside its time bound.
    TestStoreSettings().stallSeconds = 1;
  }
  SessionScope scope;
  MemoryStore *store = nullptr;
};

TEST_F(StreamFixture, SequentialReadAsksForExactChunksAndGetsTheObject) {
  // 600000 bytes in ranges of 262144 gives three GETs: two full ones, then 600000 - 524288 = 75712
  // bytes.
  const std::string body = Pattern(600000, 1);
  // The space and plus in the key must survive the upload's encoding and every later range
  // request.
  ASSERT_TRUE(store->Put("seq/a b+c.wav", body));
  StoreObject o(TestStore());
  o.Open("seq/a b+c.wav", "rb");
  ASSERT_TRUE(o.IsOpened()) << o.LastError();
  // The size is known as soon as Open returns, before any byte has been read.
  EXPECT_EQ(o.Size(), 600000);
  int end = 1;
  EXPECT_EQ(ReadAll(o, &end), body);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(o.Tell(), 600000);
  o.Close();
  // The exact list proves that the object asked for no overlapping, repeated or extra range and
  // that no range ran past byte 599999.
  EXPECT_EQ(store->Ranges("seq/a b+c.wav"),
            (std::vector<std::string>{"bytes=0-262143", "bytes=262144-524287", "bytes=524288-599999"}));
}

TEST_F(StreamFixture, SeekStartsTheNextRangeAtThePositionAndPastTheEndReadsNothing) {
  // 1200000 bytes make ranges starting at 0, 262144, 524288, 786432 and 1048576.
  const std::string body = Pattern(1200000, 2);
  ASSERT_TRUE(store->Put("seek.wav", body));
  StoreObject o(TestStore());
  o.Open("seek.wav", "rb");
  ASSERT_TRUE(o.IsOpened()) << o.LastError();
  char b[100];
  ASSERT_EQ(o.Read(b, sizeof b), 100);
  EXPECT_EQ(std::string(b, 100), body.substr(0, 100));
  // 1000000 lies inside the range that starts at 786432. The next request still begins at the seek
  // position rather than at that range's start.
  ASSERT_TRUE(o.Seek(1000000, wxFromStart));
  int end = 1;
  EXPECT_EQ(ReadAll(o, &end), body.substr(1000000));
  EXPECT_EQ(end, 0);
  const std::vector<std::string> ranges = store->Ranges("seek.wav");
  ASSERT_GE(ranges.size(), 2u);
  // The read thread may have fetched the chunk after the first before the seek.
  EXPECT_EQ(ranges.back(), "bytes=1000000-1199999");

  // A seek past the end is accepted and clamps to the size: Tell reports 1200000 and Read returns
  // 0.
  ASSERT_TRUE(o.Seek(5000000, wxFromStart));
  EXPECT_EQ(o.Tell(), 1200000);
  EXPECT_EQ(o.Read(b, sizeof b), 0);
  // Counted from the clamped position, this lands at 1199800. The read gets 100 of the 200 bytes
  // that remain.
  ASSERT_TRUE(o.Seek(-200, wxFromCurrent));
  ASSERT_EQ(o.Read(b, sizeof b), 100);
  EXPECT_EQ(std::string(b, 100), body.substr(1200000 - 200, 100));
}

TEST_F(StreamFixture, EmptyObjectOpensAndReadsNothingWithoutAGet) {
  // A zero-length object.
  ASSERT_TRUE(store->Put("empty.wav", ""));
  StoreObject o(TestStore());
  o.Open("empty.wav", "rb");
  ASSERT_TRUE(o.IsOpened()) << o.LastError();
  char b[10];
  EXPECT_EQ(o.Read(b, sizeof b), 0);
  // An empty object has no byte to fetch, so not even one range GET is sent for it.
  EXPECT_TRUE(store->Ranges("empty.wav").empty());

  // A key that was never put.
  StoreObject missing(TestStore());
  missing.Open("missing.wav", "rb");
  EXPECT_FALSE(missing.IsOpened());
  EXPECT_TRUE(missing.LastError().StartsWith("Error: 404")) << missing.LastError();
  // An object that failed to open answers -1, not 0, so it cannot pass for an empty object.
  EXPECT_EQ(missing.Read(b, sizeof b), -1);
}

TEST_F(StreamFixture, RandomSeeksAndReadsReturnTheBytesAtTheirOffsets) {
  const size_t size = 1500000;
  const std::string body = Pattern(size, 3);
  ASSERT_TRUE(store->Put("random.wav", body));
  StoreObject o(TestStore());
  o.Open("random.wav", "rb");
  ASSERT_TRUE(o.IsOpened()) << o.LastError();
  // A fixed seed gives the same 40 steps on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<char> b(70000);
  for (int step = 0; step < 40; ++step) {
    // Targets reach up to 999 bytes past the end, so some seeks go beyond the object and test the
    // clamp.
    const int64_t at = static_cast<int64_t>(rng() % (size + 1000));
    // Sometimes read on from where the last read ended, so the read-ahead is used.
    if (step % 3 != 0) {
      ASSERT_TRUE(o.Seek(at, wxFromStart));
    }
    // The actual position is used, since a seek past the end has been clamped to the size.
    const int64_t from = o.Tell();
    // Each step wants between 1 and 70000 bytes, which can span several of the object's ranges.
    const size_t want = 1 + rng() % b.size();
    size_t got = 0;
    // One Read returns at most one buffered piece, so reads repeat until enough has arrived or the
    // end is reached.
    while (got < want) {
      const int r = o.Read(b.data() + got, want - got);
      ASSERT_GE(r, 0) << "at " << from;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    // Bytes left from the position, or 0 at or past the end. For example, from 1499000 wanting
    // 5000 must give exactly 1000.
    const size_t left = from >= static_cast<int64_t>(size) ? 0 : size - static_cast<size_t>(from);
    ASSERT_EQ(got, std::min(want, left)) << "at " << from;
    // The substring start is clamped to the size, so a past-the-end position compares against an
    // empty string.
    ASSERT_EQ(std::string(b.data(), got), body.substr(static_cast<size_t>(std::min<int64_t>(from, size)), got))
        << "at " << from;
  }
}

// One misbehaviour of the fake and what the object must report for it.
struct Fault {
  const char *mode;
  int64_t from;         // the first range offset it applies to
  const char *message;  // what standard error must hold
  const char *cause;    // what the object's error names
};

// The stream fixture, run once for each Fault in the list below.
class LyingStore : public StreamFixture, public ::testing::WithParamInterface<Fault> {};

TEST_P(LyingStore, GivesAFailureNeverWrongBytes) {
  const Fault &f = GetParam();
  const std::string body = Pattern(600000, 4);
  ASSERT_TRUE(store->Put("lie.wav", body));
  // The mode applies only to /lie.wav, and only to ranges starting at offset from or later.
  store->Control(std::string("/__mode?path=/lie.wav&mode=") + f.mode + "&from=" + std::to_string(f.from));
  StoreObject o(TestStore());
  o.Open("lie.wav", "rb");
  ASSERT_TRUE(o.IsOpened()) << o.LastError();
  const auto started = std::chrono::steady_clock::now();
  // The store's diagnostics go to standard error, beside the program's own messages.
  testing::internal::CaptureStderr();
  // end starts at 0 so that only a -1 from ReadAll can pass the check below.
  int end = 0;
  const std::string got = ReadAll(o, &end);
  char b[10];
  // A Read after the failure must fail as well: the failure sticks.
  const int after = o.Read(b, sizeof b);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(end, -1);
  EXPECT_EQ(after, -1);
  // A failed read leaves the object closed.
  EXPECT_FALSE(o.IsOpened());
  // Nothing at or beyond the first range past the failing one is delivered. For from = 262144, at
  // most 524288 bytes may come out.
  EXPECT_LE(got.size(), static_cast<size_t>(f.from + 262144));
  // Whatever was handed out is an exact prefix of the object.
  EXPECT_EQ(got, body.substr(0, got.size())) << "wrong bytes handed out";
  // When the very first range misbehaves, not one byte is delivered.
  if (f.from == 0) {
    EXPECT_TRUE(got.empty());
  }
  EXPECT_NE(out.find(f.message), std::string::npos) << out;
  // The failed fetch is said once, on one line of its own.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The line begins at offset 0 of the captured output, so nothing else was printed before it.
  EXPECT_EQ(out.find("Object store read of"), 0u) << out;
  // Find is used rather than equality, because some causes carry a trailing "(bytes a-b of key)"
  // note.
  EXPECT_NE(o.SettledError().Find(f.cause), wxNOT_FOUND) << o.SettledError();
  // A stalled range is held for 30 s by the fake: ending well before that is the stall
  // limit's doing, with room for a loaded machine's slow handshakes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// Test names are the mode plus the index, such as short0, short1 and whole2. The index keeps the
// two "short" cases apart.
INSTANTIATE_TEST_SUITE_P(
    Faults, LyingStore,
    // A short or cut answer is asked for again from its first missing byte (five
    // attempts, each 100 bytes or half of what was left); a refused one is tried again
    // whole; other bytes than those asked for, and a stall, are not tried again.
    ::testing::Values(Fault{"short", 0,
                            "Object store read of bytes 0-262143 of lie.wav failed: the object store sent 500 of "
                            "262144 bytes (5 attempts)\n",
                            "the object store sent 500 of 262144 bytes (5 attempts) (bytes 0-262143 of lie.wav)"},
                      Fault{"short", 262144,
                            "Object store read of bytes 262144-524287 of lie.wav failed: the object store sent 500 "
                            "of 262144 bytes (5 attempts)\n",
                            "the object store sent 500 of 262144 bytes (5 attempts) (bytes 262144-524287"},
                      Fault{"whole", 262144,
                            "Object store read of bytes 262144-524287 of lie.wav failed: the object store ignored the "
                            "Range and sent the whole object\n",
                            "the object store ignored the Range and sent the whole object (bytes 262144-524287"},
                      Fault{"more", 524288,
                            "Object store read of bytes 524288-599999 of lie.wav failed: the object store sent more "
                            "than the 75712 bytes asked for\n",
                            "the object store sent more than the 75712 bytes asked for"},
                      Fault{"shifted", 0,
                            "Object store read of bytes 0-262143 of lie.wav failed: the object store answered with "
                            "another range (Content-Range: bytes 1-262144/600000)\n",
                            "another range (Content-Range: bytes 1-262144/600000)"},
                      Fault{"drop", 262144, "Object store read of bytes 262144-524287 of lie.wav failed: the object",
                            "(5 attempts)"},
                      Fault{"error", 0,
                            "Object store read of bytes 0-262143 of lie.wav failed: the object store refused the "
                            "request: status 500, InternalError (5 attempts)\n",
                            "the object store refused the request: status 500, InternalError (5 attempts)"},
                      Fault{"stall", 524288, "Object store read of bytes 524288-599999 of lie.wav failed: the object",
                            "did not answer in time"}),
    [](const ::testing::TestParamInfo<Fault> &i) { return std::string(i.param.mode) + std::to_string(i.index); });

// What a store, a gateway or a balancer in front of it sends with an error status:
// the store's XML, an HTML page, plain text, nothing at all, or a document cut off.
// Only a well-formed document names a code; without one the status decides (a 5xx is
// tried again, a 4xx is final), and the cause says the status in words and quotes the
// answer's opening words. A HEAD answer never has a body to quote.
TEST_F(StreamFixture, ErrorAnswersOfAnyBodyEndEveryKindOfRequestWithTheirCause) {
  // One kind of body for an error answer.
  struct Body {
    const char *name;
    std::string text;
    const char *code;     // what a well-formed document names
    const char *opening;  // the words a refusal without a code quotes
  };
  // The cut document opens with a code but is not well-formed, so its code field is empty and its
  // opening words are quoted instead.
  const Body bodies[] = {
      {"xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We encountered an "
       "internal error.</Message></Error>",
       "InternalError", ""},
      {"html",
       "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
       "</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
       "", "502 Bad Gateway 502 Bad Gateway nginx"},
      {"text", "Service temporarily unavailable:\tthe backend pool has no healthy members left to take this request\n",
       "", "Service temporarily unavailable: the backend pool has no healthy members left to"},
      {"empty", "", "", ""},
      {"cut", "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>Please red", "", "SlowDown Please red"},
  };
  // Status and reason phrase pairs. The phrase is what the cause shows when no code can be read.
  const std::pair<long, const char *> retried[] = {
      {503, "Service Unavailable"}, {502, "Bad Gateway"}, {500, "Internal Server Error"}};
  const std::pair<long, const char *> final[] = {{403, "Forbidden"}, {400, "Bad Request"}, {404, "Not Found"}};
  // LIST, GET, PUT, HEAD and COPY: the five kinds of request.
  const char *kinds[] = {"LIST", "GET", "PUT", "HEAD", "COPY"};
  // Each Case is filled before the threads start. Afterwards only its own thread writes failed and
  // cause, and the checks read them only after every join.
  struct Case {
    std::string body, kind, key, want;
    long status;
    bool failed = false;
    wxString cause;
  };
  std::vector<Case> cases;
  // The fake's canned answers are built as one JSON list, in step with the cases.
  std::string answers = "[";
  for (size_t b = 0; b < 5; ++b) {
    for (size_t k = 0; k < 5; ++k) {
      // Each pair of a body and a kind meets a 5xx and a 4xx, the statuses varied.
      for (int last = 0; last < 2; ++last) {
        // The indices vary the statuses across pairs. For body 1 (html) and kind 3 (HEAD):
        // retried[4 % 3] gives 502, and final[(1 + 6) % 3] gives 400.
        const auto &status = last ? final[(b + 2 * k) % 3] : retried[(b + k) % 3];
        Case c;
        c.body = bodies[b].name;
        c.kind = kinds[k];
        c.status = status.first;
        // For example, err/HEAD-html-502.wav. LIST keys end in "/" so that they name a folder
        // prefix.
        c.key = "err/" + c.kind + "-" + c.body + "-" + std::to_string(c.status) + (c.kind == "LIST" ? "/" : ".wav");
        c.want = "the object store refused the request: status " + std::to_string(c.status);
        // A HEAD answer never has a body, so only the status and its phrase can be quoted.
        const bool body = c.kind != "HEAD";
        // A code is used only when the document names one. The xml body at 502 gives "status 502,
        // InternalError"; HEAD at 502 gives "status 502 (Bad Gateway)".
        if (body && *bodies[b].code) {
          c.want += std::string(", ") + bodies[b].code;
        } else {
          c.want += std::string(" (") + status.second + ")";
          if (body && *bodies[b].opening) c.want += std::string(", answering \"") + bodies[b].opening + "\"";
        }
        // Only a 5xx is tried again, and the cause then ends with " (5 attempts)".
        if (c.status >= 500) c.want += " (5 attempts)";
        // A LIST answer is keyed by the bare prefix, every other kind by its path with a leading
        // slash. A GET answer claims a size of 5000, so its one read asks for bytes 0-4999.
        answers += std::string(answers.size() > 1 ? "," : "") + "{\"kind\":\"" + c.kind + "\",\"path\":\"" +
                   (c.kind == "LIST" ? c.key : "/" + c.key) + "\",\"status\":" + std::to_string(c.status) +
                   (c.kind == "GET" ? ",\"size\":5000" : "") + ",\"body\":\"" + JsonEscaped(bodies[b].text) + "\"}";
        cases.push_back(c);
      }
    }
  }
  // 5 bodies × 5 kinds × 2 statuses gives 50 cases.
  ASSERT_EQ(cases.size(), 50u);
  ASSERT_TRUE(store->Answers(answers + "]"));

  // Many at once against a fake that makes each TLS connection slowly: the stall limit
  // of the fixture would end some before their answer.
  TestStoreSettings().stallSeconds = 30;
  // The handle pool is enlarged for the burst of 50 threads and set back to 2 once they are
  // joined.
  StoreHandlePool().SetActiveSize(30);
  // The XML parser's global state is made once before any request thread, as the
  // program's start-up does.
  xmlInitParser();
  WarmFrameworkThreadState();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // The cases vector is complete before the first thread starts, so each lambda's reference stays
  // valid.
  for (Case &c : cases) {
    threads.emplace_back([&c] {
      StoreObject o(TestStore());
      const wxString key = wxString::FromUTF8(c.key);
      if (c.kind == "LIST") {
        wxArrayString names, modified, subs;
        std::vector<int64_t> sizes;
        // A return of 1 from ListAll counts as the failure.
        c.failed = o.ListAll(key, names, modified, sizes, subs, false) == 1;
        c.cause = o.Cause();
      } else if (c.kind == "GET") {
        o.Open(key, "rb");
        char b[16];
        // Counts only when Open succeeded and the first Read returned -1, so the error must come
        // from the range request itself.
        c.failed = o.IsOpened() && o.Read(b, sizeof b) == -1;
        c.cause = o.SettledError();
      } else if (c.kind == "PUT") {
        o.Open(key, "wb");
        // The upload happens at Close, so a PUT's refusal shows as Close returning false after a
        // successful Write.
        c.failed = o.IsOpened() && o.Write("RIFF", 4) == 4 && !o.Close();
        c.cause = o.Cause();
      } else if (c.kind == "HEAD") {
        // Asks about the URL-encoded key in the session's current bucket. Head's result is taken
        // directly as the failure flag.
        c.failed = o.Head(TestSession().Snapshot()->bucket, UrlEncode(key, false));
        c.cause = o.Cause();
      } else {
        // The copy reads from a fixed source key. A false return is the failure.
        c.failed = !o.Copy("err/source.wav", key);
        c.cause = o.Cause();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  const std::string err = testing::internal::GetCapturedStderr();
  StoreHandlePool().SetActiveSize(2);

  const std::string log = ControlGet(store->fake->Port(), "/__log");
  // Counts every occurrence of the needle in the log, overlapping matches included.
  auto count = [&log](const std::string &needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind + " " + c.body + " " + std::to_string(c.status));
    EXPECT_TRUE(c.failed);
    EXPECT_EQ(std::string(c.cause.utf8_str()), c.want);
    // In the log a LIST appears as a GET and a COPY as a PUT.
    const std::string method = c.kind == "LIST" ? "GET" : c.kind == "COPY" ? "PUT" : c.kind;
    // A LIST is found by its encoded prefix query parameter followed by a quote; every other kind
    // is found by its method and path.
    const std::string seen = c.kind == "LIST"
                                 ? "prefix=" + std::string(UrlEncode(wxString::FromUTF8(c.key), true).utf8_str()) + "\""
                                 : "[\"" + method + "\", \"/" + c.key + "\"";
    // A 5xx must be asked five times, a 4xx only once.
    EXPECT_EQ(count(seen), c.status >= 500 ? 5u : 1u) << "how often it was asked";
    if (c.kind == "GET") {
      // Only a failed range read prints a line, and it carries the same cause that SettledError
      // holds.
      EXPECT_NE(err.find("Object store read of bytes 0-4999 of " + c.key + " failed: " + c.want + "\n"),
                std::string::npos)
          << err;
    }
  }
  // One line per failed read, each with its cause; nothing else is said.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 10) << err;
}

TEST_F(StreamFixture, ObjectsOfTwoGibibytesOrMoreOpenWithTheirSize) {
  // The stored body is one byte; the size the fake reports is set separately for each round.
  ASSERT_TRUE(store->Put("big.wav", "x"));
  // Registering the store routes /@/ paths of the file layer to it.
  RegisterObjectCloudStore(TestStore());
  // The sizes are the largest signed 32-bit value, one past it, and a size past 2^32.
  for (const int64_t size : {int64_t(2147483647), int64_t(2147483648), int64_t(5000000000)}) {
    SCOPED_TRACE(size);
    store->Control("/__size?path=/big.wav&size=" + std::to_string(size));
    StoreObject o(TestStore());
    o.Open("big.wav", "rb");
    EXPECT_TRUE(o.IsOpened()) << o.LastError();
    EXPECT_EQ(o.Size(), size);
    // Through the file layer as well, never negative or held at 32 bits.
    CloudKeyCache::Get().Clear();
    EXPECT_EQ(VfsGetFileSize(wxFileName("/@/big.wav")), size);
  }
  // Unregisters the store, so later tests see no cloud store.
  SetCloudStore(nullptr);
}

TEST_F(StreamFixture, WriteModeSendsNoHeadAndUploadsOnClose) {
  StoreObject o(TestStore());
  // Opening in wb mode alone must send no request; the log check below shows that no HEAD was
  // sent.
  o.Open("up/w.txt", "wb");
  ASSERT_TRUE(o.IsOpened()) << o.LastError();
  EXPECT_EQ(o.Write("abc", 3), 3);
  // The call returns 1 for the single character, yet the position moves by its two UTF-8 bytes: 3
  // + 2 = 5.
  EXPECT_EQ(o.WriteString(wxString::FromUTF8("\xc3\xa9")), 1);
  EXPECT_EQ(o.Tell(), 5);
  // Reading an object opened for writing fails.
  EXPECT_EQ(o.Read(nullptr, 1), -1);
  EXPECT_TRUE(o.Close()) << o.LastError();
  const std::string log = ControlGet(store->fake->Port(), "/__log");
  // The log spans everything since SetUp's reset, so no HEAD at all was sent during the write.
  EXPECT_EQ(log.find("HEAD"), std::string::npos) << log;
  StoreObject r(TestStore());
  r.Open("up/w.txt", "rb");
  ASSERT_TRUE(r.IsOpened());
  int end = 1;
  // The round trip returns exactly the five bytes written.
  EXPECT_EQ(ReadAll(r, &end), "abc\xc3\xa9");

  // An object that was never opened refuses both kinds of write.
  StoreObject reading(TestStore());
  EXPECT_EQ(reading.Write("x", 1), -1);
  EXPECT_EQ(reading.WriteString("x"), -1);
}

TEST_F(StreamFixture, UploadFilesGoToTheSetFolderAndAFailedOneIsReported) {
  char name[] = "/tmp/nv-upload-XXXXXX";
  const std::string folder = mkdtemp(name);
  // The upload folder is set for every object made afterwards, so it is reset to "" at the end.
  StoreObject::SetUploadFolder(wxString::FromUTF8(folder));
  {
    StoreObject o(TestStore());
    o.Open("up/t.bin", "wb");
    ASSERT_TRUE(o.IsOpened()) << o.LastError();
    wxArrayString files;
    // While the object is open, exactly one temporary file exists in the folder.
    EXPECT_EQ(VfsGetAllFiles(wxString::FromUTF8(folder), files), 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(wxFileName(files[0]).GetFullName().StartsWith("noctivagrant_s3_")) << files[0];
  }
  wxArrayString none;
  // Destroying the object removes its temporary file.
  EXPECT_EQ(VfsGetAllFiles(wxString::FromUTF8(folder), none), 0);  // removed with the object

  // A folder that does not exist makes Open fail, and the error names the temporary path.
  StoreObject::SetUploadFolder(wxString::FromUTF8(folder + "/missing"));
  StoreObject o(TestStore());
  o.Open("up/t.bin", "wb");
  EXPECT_FALSE(o.IsOpened());
  EXPECT_TRUE(o.LastError().StartsWith("Unable to open temporary file " + wxString::FromUTF8(folder) + "/missing/"))
      << o.LastError();
  // Restores the default, so later tests do not write into a removed folder.
  StoreObject::SetUploadFolder("");
  rmdir(folder.c_str());
}

// ---- the file layer over the registered store, against moto ----

std::string RunPrefix() {
  // The process id plus a clock tick keeps the keys of each run apart on a server that outlives
  // it.
  return "run-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
}

struct Registered {
  // Registers the store for the scope of this object and unregisters it on destruction, even when
  // an ASSERT returns early.
  Registered() { RegisterObjectCloudStore(TestStore()); }
  ~Registered() { SetCloudStore(nullptr); }
};

std::string ReadPath(const wxString &path) {
  VirtualFile f(path, "rb");
  std::string out;
  // The sentinel text makes a failed open show up as a mismatch in the comparison.
  if (!f.IsOpened()) return "<not opened>";
  char b[5000];
  // Reads until Read returns 0 or a negative value.
  for (int64_t r; (r = f.Read(b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(r));
  return out;
}

TEST(StoreFileLayer, CommitUploadsDiscardLeavesNothingAndRenamesKeepWhatTheyMust) {
  NEED_SERVERS();
  SessionScope scope;
  UseStore(scope, Servers().authDomain, Servers().keyId, Servers().secret);
  Registered registered;
  // Clears cached sizes so none are left over from another test.
  CloudKeyCache::Get().Clear();
  const wxString base = "/@/" + wxString::FromUTF8(RunPrefix());
  const std::string body = Pattern(300000, 5);

  VirtualTempFile out(base + "out.bin");
  ASSERT_TRUE(out.IsOpened());
  // 300000 bytes are written as four pieces of 70000 and a last piece of 20000.
  for (size_t at = 0; at < body.size(); at += 70000) {
    const size_t n = std::min<size_t>(70000, body.size() - at);
    ASSERT_EQ(out.Write(body.data() + at, n), static_cast<int64_t>(n));
  }
  // Commit is where the upload takes place; the size and bytes read back below prove it.
  ASSERT_TRUE(out.Commit());
  // Authenticated moto has checked the signed payload hash of the PUT.
  EXPECT_EQ(VfsGetFileSize(wxFileName(base + "out.bin")), 300000);
  EXPECT_EQ(ReadPath(base + "out.bin"), body);

  {
    VirtualTempFile dropped(base + "dropped.bin");
    ASSERT_TRUE(dropped.IsOpened());
    dropped.Write("abc", 3);
    // Discard leaves no object behind.
    dropped.Discard();
  }
  {
    VirtualTempFile never(base + "never.bin");
    // Destroyed with neither Commit nor Discard, it leaves no object behind either.
    never.Write("abc", 3);
  }
  EXPECT_FALSE(VfsFileExists(wxFileName(base + "dropped.bin")));
  EXPECT_FALSE(VfsFileExists(wxFileName(base + "never.bin")));

  {
    VirtualTempFile other(base + "other.bin");
    other.Write("other", 5);
    ASSERT_TRUE(other.Commit());
  }
  // With false as the third argument, a rename onto an existing key fails and leaves both objects'
  // bytes as they were.
  EXPECT_FALSE(VfsRenameFile(base + "other.bin", base + "out.bin", false));
  EXPECT_EQ(ReadPath(base + "other.bin"), "other");
  EXPECT_EQ(ReadPath(base + "out.bin"), body);

  // Local to cloud to local: the same bytes.
  char name[] = "/tmp/nv-copy-XXXXXX";
  const std::string dir = mkdtemp(name);
  const wxString local = wxString::FromUTF8(dir + "/in.bin");
  std::ofstream(dir + "/in.bin", std::ios::binary) << Pattern(9000, 6);
  // A local file is copied into the store.
  ASSERT_TRUE(VfsCopyFile(local, base + "copied.bin", true));
  // The copy back lands in a sub folder that does not yet exist.
  ASSERT_TRUE(VfsCopyFile(base + "copied.bin", wxString::FromUTF8(dir + "/sub/back.bin"), true));
  std::ifstream back(dir + "/sub/back.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), Pattern(9000, 6));
  std::system(("rm -rf " + dir).c_str());

  // With true, the rename to a new key moves the bytes and removes the source.
  ASSERT_TRUE(VfsRenameFile(base + "other.bin", base + "moved.bin", true));
  EXPECT_FALSE(VfsFileExists(wxFileName(base + "other.bin")));
  EXPECT_EQ(ReadPath(base + "moved.bin"), "other");
}

TEST(StoreFileLayer, WalkListsFoldersBreadthFirstAndCachesSizes) {
  NEED_SERVERS();
  SessionScope scope;
  UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
  Registered registered;
  const wxString base = "/@/" + wxString::FromUTF8(RunPrefix());
  const struct {
    const char *name;
    size_t size;
  } objects[] = {{"b/x.wav", 3}, {"a.wav", 10}, {"b/c/y+z.wav", 7}, {"a b.wav", 1}};
  for (const auto &o : objects) {
    VirtualTempFile f(base + o.name);
    const std::string bytes = Pattern(o.size, 8);
    f.Write(bytes.data(), bytes.size());
    ASSERT_TRUE(f.Commit()) << o.name;
  }
  wxArrayString files;
  // The count and the list hold only the four objects, even with wxDIR_DIRS set.
  ASSERT_EQ(VfsGetAllFiles(base, files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS), 4);
  // A folder's own files come before its sub folders. Within a folder, names sort bytewise: a
  // space (0x20) before a dot (0x2E).
  EXPECT_EQ(files[0], base + "a b.wav");
  EXPECT_EQ(files[1], base + "a.wav");
  EXPECT_EQ(files[2], base + "b/x.wav");
  EXPECT_EQ(files[3], base + "b/c/y+z.wav");
  EXPECT_EQ(VfsGetFileSize(wxFileName(base + "a.wav")), 10);
  EXPECT_EQ(VfsGetFileSize(wxFileName(base + "b/c/y+z.wav")), 7);
  // The walk leaves one cached size per object.
  EXPECT_EQ(CloudKeyCache::Get().GetCount(), 4u);

  VirtualDir dir(base);
  ASSERT_TRUE(dir.IsOpened());
  wxString name;
  ASSERT_TRUE(dir.GetFirst(&name));
  EXPECT_EQ(name, "a b.wav");
  ASSERT_TRUE(dir.GetNext(&name));
  EXPECT_EQ(name, "a.wav");
  // Only the two top-level objects are returned; the folder b is not among them.
  EXPECT_FALSE(dir.GetNext(&name));
}

TEST(StoreFileLayer, RenameInTheStoreSaysWhatItLeft) {
  NEED_SERVERS();
  struct Case {
    const char *name;
    const char *copyAnswer;
    bool sourceAnswers;  // the DELETE of the source finds it
    bool renamed, sourceLeft, deleteSent;
  };
  // A copy refusal stops the rename before any DELETE. A DELETE that finds no source leaves the
  // source reported as still there.
  const Case cases[] = {
      {"copy refused", "<Error><Code>InternalError</Code><Message>copy failed</Message></Error>", true, false, false,
       false},
      {"delete refused", "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>", false, true, true, true},
      {"moved", "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>", true, true, false, true},
  };
  // Counts occurrences of a word, overlapping ones included.
  auto count = [](const std::string &text, const std::string &word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  SessionScope scope;
  char name[] = "/tmp/nv-pages-XXXXXX";
  const std::string pages = mkdtemp(name);
  {
    // One fake for the table (it reads its pages at every request).
    PythonFake fake(FakeArgs("store") + " --pages " + pages);
    ASSERT_TRUE(fake.Ok());
    UseStore(scope, "localhost:" + std::to_string(fake.Port()), "K", "S");
    Registered registered;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The answer to the copy's PUT for this case.
      std::ofstream(pages + "/copy.xml") << c.copyAnswer;
      // Whether the DELETE of the source finds an object.
      if (c.sourceAnswers) {
        std::ofstream(pages + "/a.wav") << "RIFF";
      } else {
        std::remove((pages + "/a.wav").c_str());
      }
      // The log accumulates across cases, so only the differences from this snapshot are counted.
      const std::string before = ControlGet(fake.Port(), "/__log");
      // left starts opposite to the expected value, so a rename that never sets it fails the
      // check.
      bool left = !c.sourceLeft;
      EXPECT_EQ(VfsRenameFile("/@/in/a.wav", "/@/out/a.wav", true, &left), c.renamed);
      EXPECT_EQ(left, c.sourceLeft);
      const std::string log = ControlGet(fake.Port(), "/__log");
      // Every rename sends exactly one PUT, the copy.
      EXPECT_EQ(count(log, "\"PUT\""), count(before, "\"PUT\"") + 1) << log;
      // A DELETE follows only a copy that succeeded.
      EXPECT_EQ(count(log, "DELETE"), count(before, "DELETE") + (c.deleteSent ? 1 : 0)) << log;
    }
  }
  std::system(("rm -rf " + pages).c_str());
}

TEST_F(StreamFixture, BatchWhoseInputListingFailsEndsWithAnError) {
  // The loopback store answers the listing with 404: the folder cannot be listed.
  const std::string root = MakeTempFolder("nv-listfail");
  const std::string out = root + "/out", home = root + "/home";
  mkdir(out.c_str(), 0755);
  mkdir(home.c_str(), 0755);
  // The batch's input folder is a store path, which the fake refuses to list with a 404.
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\nthreads=1\n[input]\ndirectory=/@/in\n[output]\ndirectory=" + out + "\n");
  // The fake's domain and CA are passed in, with a stall limit of 2 seconds.
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/s.ini"},
                                     {{"HOME", home},
                                      {"TZ", "UTC"},
                                      {"AWSKEY", "S"},
                                      {"AWSKEYID", "K"},
                                      {"AWSREGION", "us-east-1"},
                                      {"AWSS3BUCKET", "b"},
                                      {"NV_STORE_DOMAIN", store->Domain()},
                                      {"NV_STORE_CA_FILE", Servers().caFile},
                                      {"NV_STORE_STALL_SECONDS", "2"}});
  // A failed input listing ends the batch with status 255.
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  // The store's status and its reason, on the same line.
  EXPECT_NE(r.err.find("Unable to list input folder /@/in: the object store refused the request: status 404, "
                       "NoSuchKey\n"),
            std::string::npos)
      << r.err;
  // A 404 is the store's answer, not a transient one: not tried again.
  const std::string log = ControlGet(store->fake->Port(), "/__log");
  size_t lists = 0;
  // Each list request carries list-type=2, so counting it counts the listings.
  for (size_t at = log.find("list-type=2"); at != std::string::npos; at = log.find("list-type=2", at + 1)) ++lists;
  EXPECT_EQ(lists, 1u) << log;
  RemoveTree(root);
}

}  // namespace store_object_file_test

namespace store_size_test {

using store_object_file_test::MemoryStore;
using store_object_file_test::SharedMemoryStore;

// A WAV file of `total` bytes whose audio sits at its end, behind a junk chunk that
// fills the rest: the reader seeks over it, so a file of any size costs only its audio.
// A RIFF size past 32 bits is the writers' 0xFFFFFFFF, and the audio chunk that no
// longer fits it is taken as far as the file goes.
struct SparseWav {
  // The full size the file claims, from its first byte to its last.
  int64_t total;
  fixtures::Bytes head;  // at 0: RIFF header, "fmt ", the junk chunk's header
  fixtures::Bytes tail;  // at total - tail.size(): "data" and the samples
};

// For total = 2147483648 and n samples, the layout is a 44-byte head, then 2147483596 - 2n junk
// bytes, then an 8-byte data header and 2n sample bytes.
SparseWav MakeSparseWav(int64_t total, const std::vector<int16_t> &samples, bool oddByte) {
  SparseWav w;
  w.total = total;
  // oddByte adds one pad byte after the samples, counted as data.
  const int64_t dataBytes = static_cast<int64_t>(samples.size()) * 2 + (oddByte ? 1 : 0);
  // 52 fixed bytes: the 12-byte RIFF header, the 24-byte fmt chunk, and the 8-byte headers of the
  // JUNK and data chunks.
  const int64_t junk = total - 52 - dataBytes;
  // For 2^32 + 300000, total - 8 does not fit in 32 bits, so the RIFF size becomes 0xFFFFFFFF.
  const uint32_t riff = total - 8 > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(total - 8);
  // The fmt chunk is 16-byte PCM: one channel at 250000 samples a second, 500000 bytes a second,
  // 2-byte frames of 16 bits.
  w.head = fixtures::ByteBuilder()
               .Text("RIFF")
               .U32LE(riff)
               .Text("WAVE")
               .Text("fmt ")
               .U32LE(16)
               .U16LE(1)
               .U16LE(1)
               .U32LE(250000)
               .U32LE(500000)
               .U16LE(2)
               .U16LE(16)
               .Text("JUNK")
               .U32LE(static_cast<uint32_t>(junk))
               .Take();
  fixtures::ByteBuilder tail;
  // The data chunk's size counts the samples plus the pad byte, if there is one.
  tail.Text("data").U32LE(static_cast<uint32_t>(dataBytes));
  for (int16_t s : samples) tail.I16LE(s);
  if (oddByte) tail.U8(0);
  w.tail = tail.Take();
  return w;
}

bool WriteSparse(const std::string &path, const SparseWav &w) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // The tail ends exactly at total.
  const int64_t tailAt = w.total - static_cast<int64_t>(w.tail.size());
  // ftruncate grows the file to its full size as a hole that reads as zeros; only the head and the
  // tail are written.
  const bool ok = ftruncate(fd, w.total) == 0 &&
                  pwrite(fd, w.head.data(), w.head.size(), 0) == static_cast<ssize_t>(w.head.size()) &&
                  pwrite(fd, w.tail.data(), w.tail.size(), tailAt) == static_cast<ssize_t>(w.tail.size());
  // The descriptor is closed on every path. The result is true only when every step and the close
  // succeeded.
  return close(fd) == 0 && ok;
}

// A control request with a body to the loopback store.
bool ControlPut(int port, const std::string &pathAndQuery, const fixtures::Bytes &bytes) {
  // Copied into a string because ReadBody consumes a std::string.
  std::string body(bytes.begin(), bytes.end());
  CURL *h = curl_easy_init();
  const std::string url = "https://s3.localhost:" + std::to_string(port) + pathAndQuery;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, Servers().caFile.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &store_object_file_test::ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  // The unary plus turns the captureless lambda into a plain function pointer, which curl's
  // variadic setopt needs.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *) { return size * count; });
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  return ok;
}

// The INPUT and result lines of log.txt with the folders' texts replaced, sorted.
std::vector<std::string> ResultLines(const std::string &log, const std::string &in, const std::string &out) {
  std::vector<std::string> lines;
  size_t at = 0;
  // Splits on CRLF.
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    // After the last line, at moves past the size and the loop ends.
    at = end + 2;
    // An rfind at 0 is a starts-with test; header lines are dropped because they differ between
    // runs.
    if (line.rfind("NOCTIVAGRANT", 0) == 0) continue;
    for (const auto &folder : {std::make_pair(in, "<in>"), std::make_pair(out, "<out>")}) {
      const size_t f = line.find(folder.first);
      // Only the first occurrence of each folder's text is replaced.
      if (f != std::string::npos) line.replace(f, folder.first.size(), folder.second);
    }
    lines.push_back(line);
  }
  // Sorted, so that the order in which results were written cannot make the two runs differ.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A recording of 2 GiB or more in the object store is read as its local copy is: sized
// in 64 bits by the listing and the HEAD answer, its ranges asked for past 2^31 and
// past 2^32, every detection the same. Served by a stand-in store that keeps only the
// bytes that are not zero, behind the proxy that checks every signature.
TEST(StoreSizes, RecordingsOfTwoGibibytesAndMoreReadAsTheirLocalCopies) {
  NEED_SERVERS();
  MemoryStore &store = SharedMemoryStore();
  ASSERT_TRUE(store.fake->Ok());
  // Resets the shared store, then switches its listing on.
  store.Control("/__reset");
  store.Control("/__listing?on=1");
  // The proxy sits between the program and the fake, which it reaches through the upstream port.
  PythonFake proxy(FakeArgs("proxy") + " --ca " + Servers().caFile + " --upstream " +
                   std::to_string(store.fake->Port()) + " --pairs-file " + Servers().envFile);
  ASSERT_TRUE(proxy.Ok());
  fixtures::SweepCall call;
  call.f0 = 60000;
  call.f1 = 30000;
  const std::vector<int16_t> samples =
      fixtures::RenderChannel(250000, 0.6, fixtures::CallTrain(0.05, 0.08, 6, call), 40, 5);
  const std::string root = MakeTempFolder("nv-storesizes");
  const struct {
    int64_t total;
    bool oddByte;
  } sizes[] = {{2147483647LL, true}, {2147483648LL, false}, {(int64_t(1) << 32) + 300000, false}};
  for (const auto &size : sizes) {
    SCOPED_TRACE(size.total);
    const std::string tag = std::to_string(size.total);
    // The same samples are used at each size, so any detection found depends only on where the
    // audio lies.
    const SparseWav wav = MakeSparseWav(size.total, samples, size.oddByte);
    const std::string name = "night_" + tag + ".wav";
    const std::string local = root + "/in-" + tag;
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    ASSERT_TRUE(WriteSparse(local + "/" + name, wav));
    const std::string key = "/big-" + tag + "/" + name;
    // Declares the object's full size to the fake before its two non-zero segments are sent.
    store.Control("/__sparse?path=" + key + "&size=" + tag);
    ASSERT_TRUE(ControlPut(store.fake->Port(), "/__segment?path=" + key + "&at=0", wav.head));
    // The tail goes at total - tail.size(), matching the local file's layout.
    ASSERT_TRUE(ControlPut(store.fake->Port(),
                           "/__segment?path=" + key + "&at=" + std::to_string(size.total - wav.tail.size()), wav.tail));
    // The environment is made anew for each size; the local run sees only HOME and TZ.
    std::map<std::string, std::string> env = {{"HOME", root + "/home"}, {"TZ", "UTC"}};
    std::vector<std::string> logs[2];
    std::map<std::string, std::string> outputs[2];
    for (int cloud = 0; cloud < 2; ++cloud) {
      // The cloud run reads folder /@/big-<tag>, the store's copy of the same file.
      const std::string in = cloud ? "/@" + key.substr(0, key.rfind('/')) : local;
      const std::string out = root + (cloud ? "/out-cloud-" : "/out-local-") + tag;
      WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                         "\n[output]\ndirectory=" + out + "\nnoise=0\n[output/wav]\nenable0=1\n");
      // insert adds the store's variables for the cloud run without replacing HOME or TZ.
      if (cloud) {
        env.insert({{"AWSKEY", Servers().secret},
                    {"AWSKEYID", Servers().keyId},
                    {"AWSREGION", "us-east-1"},
                    {"AWSS3BUCKET", Servers().bucket},
                    {"NV_STORE_DOMAIN", "localhost:" + std::to_string(proxy.Port())},
                    {"NV_STORE_CA_FILE", Servers().caFile},
                    {"NV_STORE_STALL_SECONDS", "5"}});
      }
      const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, env);
      ASSERT_EQ(r.status, 0) << r.err;
      // Neither run may print anything to standard error.
      EXPECT_EQ(r.err, "");
      logs[cloud] = ResultLines(ReadTextFile(out + "/log.txt"), in, out);
      wxArrayString files;
      VfsGetAllFiles(wxString::FromUTF8(out), files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
      for (const wxString &f : files) {
        const std::string path(f.utf8_str());
        // Outputs are keyed by their path relative to the output folder, so the local and cloud
        // runs compare directly.
        if (path.size() > 4 && path.substr(path.size() - 4) == ".wav")
          outputs[cloud][path.substr(out.size())] = ReadTextFile(path);
      }
    }
    EXPECT_GE(outputs[0].size(), 1u) << "no detection";
    // Every output file of the cloud run must match the local run's byte for byte.
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(logs[1], logs[0]);
    // The audio was asked for where it lies, past 2^31 (and past 2^32 for the last).
    const std::vector<std::string> ranges = store.Ranges(key.substr(1));
    int64_t furthest = 0;
    // atoll reads the start offset that follows the six characters "bytes=".
    for (const std::string &r : ranges) furthest = std::max<int64_t>(furthest, std::atoll(r.c_str() + 6));
    // Some range must start within one range length of the tail. For 2^31, that is at least
    // 2147483648 - tail.size() - 262144.
    EXPECT_GE(furthest, size.total - static_cast<int64_t>(wav.tail.size()) - 262144) << ranges.size();
  }
  RemoveTree(root);
}

}  // namespace store_size_test
