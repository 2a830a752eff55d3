#pragma once
// Shared pieces of the object-store tests: a session and settings of their own (not
// the program's), restored after each test, a settable clock, the loopback servers that
// scripts/test.sh starts, and small helpers to run the python fakes.

#include "cloud/CloudSession.h"
#include "fixtures/ProcessState.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace storetest {

// The clock the tests set; used when FixClock() was called.
extern std::atomic<int64_t> g_now;
int64_t FakeClock();

// The session and settings every object and store of these tests is made with.
CloudSession &TestSession();
ObjectStoreSettings &TestStoreSettings();
ObjectStoreContext TestStore();

// Starts from an empty session and resets it when it goes; the settings are put back
// as they were, with the rest of the process's state.
class SessionScope {
public:
  SessionScope();
  ~SessionScope();
  void FixClock(int64_t now);
  // Environment-style credentials (no account).
  void SetCredentials(const std::string &keyId, const std::string &secret, const std::string &region,
                      const std::string &bucket, const std::string &token = "");

private:
  fixtures::ProcessStateScope state_;
  ObjectStoreSettings settings_ = TestStoreSettings();
};

// A variable of the environment, "" when unset.
std::string Env(const char *name);

// The servers of scripts/store-test-server.sh, described by NV_TEST_STORE (a folder
// holding "env" lines NAME=VALUE); empty when not running.
struct StoreServers {
  std::string caFile;
  std::string cert, certKey;  // the servers' certificate, for the tests' own fakes
  std::string authDomain;     // moto checking signatures, "localhost:PORT"
  std::string openDomain;     // the verifying proxy in front of moto without checks
  std::string bucket;
  std::string keyId, secret;    // a key pair authenticated moto knows
  std::string keyId2, secret2;  // a second one
  std::string openUpstream;     // the port of moto without checks, behind the proxy
  std::string envFile;          // the NAME=VALUE file (key pairs for a proxy of a test's own)
  bool ok = false;
};
const StoreServers &Servers();

// True when the servers are missing; under CI (CI=true) that is also a failure, since a
// skip there would pass every object-store test without running one.
bool StoreServersMissing();

// Skips the test (fails it under CI) when the servers are missing.
#define NEED_SERVERS()                  \
  if (storetest::StoreServersMissing()) \
  GTEST_SKIP() << "object-store test servers not running (scripts/store-test-server.sh)"

// How long a test's own fake lives at most: ctest's limit for one test (600 s), so that
// no test on a loaded machine outlives its fake, while one left behind by a crashed
// test still ends by itself.
constexpr int kFakeLifetimeSeconds = 600;

// A python fake started in the background on loopback, stopped when this goes. The
// script prints its port on the first line of its standard output.
class PythonFake {
public:
  explicit PythonFake(const std::string &args);
  ~PythonFake();
  int Port() const { return port_; }
  bool Ok() const { return port_ > 0; }

private:
  int pid_ = -1;
  int port_ = 0;
};

// Points the session at a store domain with a key pair (us-east-1, the test bucket).
void UseStore(SessionScope &scope, const std::string &domain, const std::string &keyId, const std::string &secret);

// The python fakes' command line start: script path and the certificate options.
std::string FakeArgs(const std::string &kind);

// A GET to a fake's control address on loopback (https, the test CA); its body.
std::string ControlGet(int port, const std::string &pathAndQuery);

// The fake account service of scripts/store-test-fakes.py, which checks each proof with
// the test pepper and counts what it is sent. Its account and e-mail are these.
extern const char kAccount[];
extern const char kEmail[];

struct Counts {
  int salt = -1, login = -1, refused = -1;
  std::string query;
};

class AccountFake {
public:
  explicit AccountFake(const std::string &hashHex);
  bool Ok() const { return fake_.Ok(); }
  std::string Url() const;
  void Control(const std::string &query);
  Counts Get() const;

private:
  PythonFake fake_;
};

// 32 bytes from a seeded generator, as hexadecimal digits: a password hash.
std::string RandomHashHex(unsigned seed);

// A nonce made at time t for kEmail, as the account service hands it out (the fake
// checks it on its own).
std::string NonceFor(const std::string &hashHex, long t);

}  // namespace storetest
