// The cloud session and login against a fake account service on loopback, which checks
// each proof with the test pepper and counts what it is sent.
#include "StoreTestSupport.h"
#include "app/CloudJobLogin.h"
#include "cloud/CurlHandlePool.h"
#include "cloud/StoreObject.h"
#include "cloud/StoreSigning.h"
#include "fixtures/RunProgram.h"
#include "foundation/Digests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

using namespace storetest;

namespace cloud_login_test {

NV_THREADED_TEST(CloudLogin, CloudJobPrintsNoSecret)
NV_THREADED_TEST(CloudLogin, EightThreadsOnExpiredCredentialsLogInOnce)
NV_THREADED_TEST(CloudLogin, RequestsStayConsistentWhileLoginsSwapKeyPairs)

void UseAccount(SessionScope &scope, const AccountFake &fake) {
  TestStoreSettings().accountUrl = wxString::FromUTF8(fake.Url());
  TestStoreSettings().caFile = wxString::FromUTF8(Servers().caFile);
  TestStoreSettings().stallSeconds = 5;
  TestSession().accountId = kAccount;
  TestSession().email = wxString::FromUTF8(kEmail);
}

void SetHash(const std::string &hex) {
  for (int i = 0; i < 32; ++i)
    TestSession().passwordHash[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  TestSession().passwordHashSet = true;
}

// WalkLoginAnswer returns 0 when it accepts an answer and 2 when it rejects the prefix. An
// accepted prefix is given a trailing slash if it lacks one, and an empty Prefix element keeps the
// old one. The expiry stays at 7 unless an Expiration element is present. The last two cases name
// the same instant, once in Z form and once at a +02:00 offset, so both give one expiry.
TEST(CloudLogin, AnswerPrefixAndExpiration) {
  struct Case {
    const char *credentials;
    int result;
    const char *prefix;
    int64_t expiry;
  };
  const std::string id = kAccount;
  const Case cases[] = {
      {"<Prefix>0123456789abcdef0123456789abcdef0123/</Prefix>", 0, "0123456789abcdef0123456789abcdef0123/", 7},
      {"<Prefix>0123456789abcdef0123456789abcdef0123</Prefix>", 0, "0123456789abcdef0123456789abcdef0123/", 7},
      {"<Prefix>0123456789abcdef0123456789abcdef0123/sub</Prefix>", 0, "0123456789abcdef0123456789abcdef0123/sub/", 7},
      {"<Prefix>short/</Prefix>", 2, "old/", 7},
      {"<Prefix>/0123456789abcdef0123456789abcdef0123/</Prefix>", 2, "old/", 7},
      {"<Prefix></Prefix><Expiration>2026-12-16T02:00:00Z</Expiration>", 0, "old/", 1797386400},
      {"<Expiration>2026-12-16T04:00:00+02:00</Expiration>", 0, "old/", 1797386400},
  };
  for (const Case &k : cases) {
    const std::string xml = std::string("<Credentials>") + k.credentials + "</Credentials>";
    xmlDocPtr doc = ParseXmlDocument(xml.data(), xml.size());
    ASSERT_NE(doc, nullptr);
    StoreCredentials c;
    // The credentials start as "old/" and 7 so that each case shows which fields the answer leaves
    // alone.
    c.rootPrefix = "old/";
    c.expiry = 7;
    wxString error;
    EXPECT_EQ(WalkLoginAnswer(doc, &c, &error), k.result) << k.credentials;
    if (k.result == 0) {
      EXPECT_EQ(c.rootPrefix, k.prefix) << k.credentials;
      EXPECT_EQ(c.expiry, k.expiry) << k.credentials;
    }
    // The document is freed on every pass, because each case parses its own.
    xmlFreeDoc(doc);
  }
}

TEST(CloudLogin, EnvironmentCredentialsNeverLogInNorSendAToken) {
  SessionScope scope;
  // A token and a root prefix are planted before signing, so the asserts below show that these
  // credentials drop both rather than carry them.
  scope.SetCredentials("K", "S", "us-east-1", "b", "stale-token");
  TestSession().Update([](StoreCredentials &c) { c.rootPrefix = "x/"; });
  TestStoreSettings().accountUrl = "https://127.0.0.1:9/noctivagrant-api";
  StoreObject o(TestStore());
  StoreRequest r;
  r.method = "GET";
  r.path = "/k";
  curl_slist *list = nullptr;
  o.SignRequest(&list, r);
  // Every header in the signed list is scanned; no security-token header may appear among them.
  for (curl_slist *p = list; p; p = p->next)
    EXPECT_EQ(std::string(p->data).find("x-amz-security-token"), std::string::npos);
  curl_slist_free_all(list);
  EXPECT_TRUE(TestSession().Snapshot()->sessionToken.empty());
  EXPECT_TRUE(TestSession().Snapshot()->rootPrefix.empty());
}

TEST(CloudLogin, ProofsThatCannotBeAHashAreRefusedBeforeAnyRequest) {
  // Each nonce lacks something a proof needs: it is empty, has too few colon-separated parts, has
  // 63 digits, uses uppercase hex, or has a non-hex letter. The function takes no store, so it
  // refuses these without any request.
  const std::vector<std::string> nonces = {"",
                                           "123",
                                           "123:salt",
                                           "123:salt:" + std::string(63, 'a'),
                                           "123:salt:" + std::string(64, 'A'),
                                           "123:salt:" + std::string(64, 'g')};
  for (const std::string &n : nonces) {
    uint8_t hash[32];
    EXPECT_FALSE(PasswordHashFromNonce(wxString::FromUTF8(n), "e", hash)) << n;
  }
}

TEST(CloudLogin, JobLoginRecoversTheHashAndSendsOneSaltAndOneLogin) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(7);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  fake.Control("prefix=" + std::string(kAccount) + "/&bucket=nvbucket&region=eu-west-1&creds=KEY1:SECRET1");
  SessionScope scope;
  UseAccount(scope, fake);
  const long now = static_cast<long>(time(nullptr));
  // The nonce is made an hour before now and must still yield the hash. The local recovery below
  // checks that before any request is sent.
  const std::string nonce = NonceFor(hash, now - 3600);
  TestSession().nonce = wxString::FromUTF8(nonce);
  uint8_t recovered[32];
  ASSERT_TRUE(PasswordHashFromNonce(TestSession().nonce, kEmail, recovered));
  EXPECT_EQ(HexLower(recovered, 32), hash);

  wxString error;
  // One salt request and one login are expected. The fake counts each of them, and counts refused
  // proofs apart.
  ASSERT_TRUE(CloudJobLogin(TestStore(), &error)) << error;
  const Counts c = fake.Get();
  EXPECT_EQ(c.salt, 1);
  EXPECT_EQ(c.login, 1);
  EXPECT_EQ(c.refused, 0);
  // An e-mail sent raw would arrive with its plus and at signs changed. This check expects them
  // encoded as %2B and %40 in the query.
  EXPECT_NE(c.query.find("email=a%2Bb%40c.d"), std::string::npos) << "the e-mail's plus and at signs are encoded";
  const auto s = TestSession().Snapshot();
  EXPECT_EQ(s->accessKeyId, "KEY1");
  EXPECT_EQ(s->sessionToken, "token-1");
  EXPECT_EQ(s->region, "eu-west-1");
  EXPECT_EQ(s->bucket, "nvbucket");
  EXPECT_EQ(s->rootPrefix, wxString(kAccount) + "/");
  EXPECT_EQ(TestSession().salt, "salt-1");

  // A wrong proof: the service refuses and the job cannot log in.
  SessionScope again;
  UseAccount(again, fake);
  // This proof is built from a different random hash, so the fake refuses it. The job then reports
  // only the fixed message.
  TestSession().nonce = wxString::FromUTF8(NonceFor(RandomHashHex(8), now));
  EXPECT_FALSE(CloudJobLogin(TestStore(), &error));
  EXPECT_EQ(error, "Unable to log in to cloud.");
  EXPECT_EQ(fake.Get().refused, 1);
}

TEST(CloudLogin, RefreshIsDueOnlyWhenTheRulesSaySo) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(9);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  const int64_t now = time(nullptr);
  struct Case {
    const char *what;
    int64_t expiresIn, lastLoginAgo;
    const char *token;
    int logins;
  };
  // A login is due when the last one is more than 180 s old, when 1800 s or less remain, or when
  // there is no token. The pairs 181/180 and 1799/1800 sit on each side of these limits.
  const Case cases[] = {
      {"fresh: an hour left, last login 100 s ago", 3600, 100, "t", 0},
      {"last login 181 s ago", 3600, 181, "t", 1},
      {"last login 180 s ago", 3600, 180, "t", 0},
      {"expiring in 1799 s", 1799, 1, "t", 1},
      {"expiring in 1800 s", 1800, 1, "t", 0},
      {"no token", 3600, 1, "", 1},
  };
  for (const Case &k : cases) {
    // The reset zeroes the fake's counts, so each case sees only its own logins.
    fake.Control("reset=1&mode=ok");
    SessionScope scope;
    UseAccount(scope, fake);
    // The clock is fixed so that the ages and expiries below stay exact, to the second, in every
    // case.
    scope.FixClock(now);
    SetHash(hash);
    TestSession().salt = "salt-1";
    TestSession().Update([&](StoreCredentials &c) {
      c.accessKeyId = "K";
      c.secretAccessKey = "S";
      c.sessionToken = k.token;
      c.expiry = now + k.expiresIn;
      c.lastLogin = now - k.lastLoginAgo;
    });
    // Building the StoreObject is what runs the due-login check. No request is needed to trigger
    // it.
    StoreObject o(TestStore());
    const Counts c = fake.Get();
    EXPECT_EQ(c.login, k.logins) << k.what;
    EXPECT_EQ(c.refused, 0) << k.what << ": the nonce made at login was refused";
  }
}

TEST(CloudLogin, RefusedRefreshKeepsKeysEmptiesTokenAndWaitsBeforeTryingAgain) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(10);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  fake.Control("mode=error");
  SessionScope scope;
  UseAccount(scope, fake);
  const int64_t now = time(nullptr);
  scope.FixClock(now);
  SetHash(hash);
  TestSession().salt = "salt-1";
  // Expiry 100 s away makes a login due at once. The fake then answers with an error.
  TestSession().Update([&](StoreCredentials &c) {
    c.accessKeyId = "OLDKEY";
    c.secretAccessKey = "OLDSECRET";
    c.sessionToken = "old-token";
    c.expiry = now + 100;
    c.lastLogin = now - 500;
  });
  {
    StoreObject o(TestStore());
    EXPECT_EQ(fake.Get().login, 1);
    const auto s = TestSession().Snapshot();
    EXPECT_EQ(s->accessKeyId, "OLDKEY");
    EXPECT_EQ(s->secretAccessKey, "OLDSECRET");
    EXPECT_TRUE(s->sessionToken.empty());
    // A failed login does not move lastLogin. Only the wait after the failure holds off the next
    // attempt.
    EXPECT_EQ(s->lastLogin, now - 500);
  }
  // At 29 s after the failure no attempt is made; at 30 s the next one goes out.
  g_now = now + 29;
  { StoreObject o(TestStore()); }
  EXPECT_EQ(fake.Get().login, 1) << "requests leave the login alone for 30 s after a failure";
  // The login count includes refused attempts, so one attempt shows up as one login and one
  // refusal.
  EXPECT_EQ(fake.Get().refused, 1);
  fake.Control("mode=ok");
  g_now = now + 30;
  { StoreObject o(TestStore()); }
  EXPECT_EQ(fake.Get().login, 2);
  EXPECT_EQ(TestSession().Snapshot()->sessionToken, "token-1");

  // A service answering with an HTTP error is a transport failure, and also waits.
  fake.Control("mode=fail");
  // The token is cleared so that the constructor finds a login due. The explicit CloudLogin call
  // then adds a second attempt, which takes the count from 2 to 4.
  TestSession().Update([](StoreCredentials &c) { c.sessionToken.clear(); });
  g_now = now + 100;
  {
    StoreObject o(TestStore());
    EXPECT_EQ(o.CloudLogin(), 2);
  }
  EXPECT_EQ(fake.Get().login, 4);
  // 10 s after the failed transport attempt, no new login is made.
  g_now = now + 110;
  { StoreObject o(TestStore()); }
  EXPECT_EQ(fake.Get().login, 4);
}

TEST(CloudLogin, BrokenAnswersAndUnsafeAddressesFail) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(11);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  SessionScope scope;
  UseAccount(scope, fake);
  SetHash(hash);
  struct Case {
    const char *mode, *error;
  };
  // Only badxml has a known message. For the redirect and fail modes, the test checks just that
  // some error is set.
  const Case cases[] = {{"badxml", "Unable to parse XML"}, {"redirect", ""}, {"fail", ""}};
  for (const Case &k : cases) {
    fake.Control(std::string("mode=") + k.mode);
    TestSession().Update([](StoreCredentials &c) { c.sessionToken.clear(); });
    StoreObject o(TestStore());
    EXPECT_EQ(o.CloudLogin(), 2) << k.mode;
    if (*k.error) {
      EXPECT_EQ(o.LastError(), k.error) << k.mode;
    }
    EXPECT_FALSE(o.LastError().empty()) << k.mode;
    // The login URL carries the nonce. An error containing "nonce" would therefore leak the proof.
    EXPECT_EQ(o.LastError().Find("nonce"), wxNOT_FOUND) << "no login URL in the error: " << o.LastError();
  }
  const int before = fake.Get().login;
  // The port and path after the last colon are kept and the scheme becomes http. The fake's count
  // must not change.
  TestStoreSettings().accountUrl = "http://127.0.0.1:" + wxString(fake.Url()).AfterLast(':');
  StoreObject plain(TestStore());
  EXPECT_EQ(plain.CloudLogin(), 2);
  EXPECT_EQ(fake.Get().login, before) << "a plain-HTTP account address is never used";

  // A stalled service ends the login at twice the stall limit (2 s here): the fake holds
  // it for 30 s, so ending well before that is the limit's doing, with room for a
  // loaded machine's slow handshakes.
  TestStoreSettings().accountUrl = wxString::FromUTF8(fake.Url());
  // A 1 s stall limit caps the login at 2 s. The 15 s bound leaves room for slow machines and
  // still sits well under the fake's 30 s hold.
  TestStoreSettings().stallSeconds = 1;
  fake.Control("mode=stall");
  const auto start = std::chrono::steady_clock::now();
  StoreObject stalled(TestStore());
  EXPECT_EQ(stalled.CloudLogin(), 2);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 15.0);
}

TEST(CloudLogin, EightThreadsOnExpiredCredentialsLogInOnce) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(12);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  SessionScope scope;
  UseAccount(scope, fake);
  SetHash(hash);
  TestSession().salt = "salt-1";
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    // Each thread spins until all eight have started, so that their StoreObject constructions
    // overlap.
    threads.emplace_back([&] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      StoreObject o(TestStore());
    });
  }
  for (auto &t : threads) t.join();
  // With no token set, every thread finds a login due. The fake counting one login means the
  // threads shared it.
  EXPECT_EQ(fake.Get().login, 1);
  EXPECT_EQ(fake.Get().refused, 0);
}

// Logins swap credentials while other threads sign: every request must be signed by
// one consistent pair, or the store refuses it.
TEST(CloudLogin, RequestsStayConsistentWhileLoginsSwapKeyPairs) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(13);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  const StoreServers &sv = Servers();
  // Without a token every signing finds a login due, so logins swap the pair all the time.
  // Generated secrets may hold "+" or "/", which a query must carry encoded.
  fake.Control("notoken=1&bucket=" + sv.bucket +
               "&creds=" + UrlEncodeBytes(sv.keyId + ":" + sv.secret + "," + sv.keyId2 + ":" + sv.secret2, true));
  SessionScope scope;
  UseAccount(scope, fake);
  TestStoreSettings().domain = wxString::FromUTF8(sv.authDomain);
  SetHash(hash);
  TestSession().salt = "salt-1";
  // The handle pool is sized for the eight concurrent threads.
  StoreHandlePool().SetActiveSize(8);
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> threads;
  wxString firstError;
  std::mutex errorLock;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 3; ++n) {
        StoreObject o(TestStore());
        // A missing key still needs a valid signature: 404, not 403.
        const bool failed = o.Head(sv.bucket, wxString::Format("nothing-%d-%d", i, n));
        // Only the first unexpected error is kept, under the lock, for the failure message.
        if (!failed || !o.LastError().StartsWith("Error: 404")) {
          ++failures;
          std::lock_guard<std::mutex> lock(errorLock);
          if (firstError.empty()) firstError = o.LastError();
        }
        // The pause spaces the requests out so that logins and signings interleave.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ++done;
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << firstError;
  // At least two logins means the pair changed while requests were being signed.
  EXPECT_GE(fake.Get().login, 2) << "the key pairs were swapped during the run";
}

TEST(CloudLogin, CloudJobPrintsNoSecret) {
  NEED_SERVERS();
  const std::string hash = RandomHashHex(14);
  AccountFake fake(hash);
  ASSERT_TRUE(fake.Ok());
  // The secret is a recognisable word, so the scans below can find it if it is printed anywhere.
  fake.Control("creds=VISIBLEKEYID:HIDDENSECRETVALUE&bucket=nvbucket");
  const std::string root = MakeTempFolder("nv-cloudjob");
  WriteTextFile(root + "/settings.ini", "[global]\nmode=0\n[input]\ndirectory=/@/in\n[output]\ndirectory=/@/out\n");
  const long now = static_cast<long>(time(nullptr));
  // The first run uses the correct proof and the second a wrong one. Both runs must exit with
  // failure.
  for (const std::string &proofHash : {hash, RandomHashHex(15)}) {
    const std::string nonce = NonceFor(proofHash, now);
    const ProgramResult r =
        RunProgram(NV_BINARY,
                   {"--batch", root + "/settings.ini", "--awsemail", kEmail, "--awsuuid", kAccount, "--awsregion",
                    "us-east-1", "--awsnonce", nonce},
                   {{"NV_ACCOUNT_URL", fake.Url()}, {"NV_STORE_CA_FILE", Servers().caFile}, {"HOME", root}});
    EXPECT_NE(r.status, 0);
    if (proofHash != hash) {
      EXPECT_EQ(r.err, "Unable to log in to cloud.\n");
    }
    // Standard output, standard error and the batch log are searched together.
    const std::string all = r.out + r.err + ReadTextFile(root + "/out/log.txt");
    for (const std::string &secret : {std::string("HIDDENSECRETVALUE"), std::string("token-"), nonce,
                                      nonce.substr(nonce.rfind(':') + 1), hash, std::string(LoginPepper())}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << "printed a secret";
    }
  }
  RemoveTree(root);
}

}  // namespace cloud_login_test
