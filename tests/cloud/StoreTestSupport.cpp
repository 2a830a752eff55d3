#include "StoreTestSupport.h"

#include "cloud/CurlHandlePool.h"
#include "cloud/StoreSigning.h"
#include "fixtures/CiRequired.h"
#include "foundation/Digests.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace storetest {

std::atomic<int64_t> g_now{0};

int64_t FakeClock() { return g_now.load(); }

CloudSession &TestSession() {
  static CloudSession session;
  return session;
}

ObjectStoreSettings &TestStoreSettings() {
  static ObjectStoreSettings settings;
  return settings;
}

ObjectStoreContext TestStore() { return {&TestSession(), &TestStoreSettings()}; }

SessionScope::SessionScope() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  (void)initialised;
  TestSession().Reset();
  StoreHandlePool().Init();
}

SessionScope::~SessionScope() {
  TestSession().Reset();
  TestStoreSettings() = settings_;
  StoreHandlePool().SetActiveSize(2);
}

void SessionScope::FixClock(int64_t now) {
  g_now = now;
  TestStoreSettings().clock = FakeClock;
}

void SessionScope::SetCredentials(const std::string &keyId, const std::string &secret, const std::string &region,
                                  const std::string &bucket, const std::string &token) {
  TestSession().Update([&](StoreCredentials &c) {
    c.accessKeyId = wxString::FromUTF8(keyId);
    c.secretAccessKey = wxString::FromUTF8(secret);
    c.region = wxString::FromUTF8(region);
    c.bucket = wxString::FromUTF8(bucket);
    c.sessionToken = wxString::FromUTF8(token);
  });
}

std::string Env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

const StoreServers &Servers() {
  static const StoreServers servers = [] {
    StoreServers s;
    const std::string dir = Env("NV_TEST_STORE");
    if (dir.empty()) return s;
    std::ifstream in(dir + "/env");
    std::map<std::string, std::string> v;
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    s.caFile = v["CA"];
    s.cert = v["CERT"];
    s.certKey = v["CERTKEY"];
    s.authDomain = v["AUTH"];
    s.openDomain = v["OPEN"];
    s.bucket = v["BUCKET"];
    s.keyId = v["KEYID"];
    s.secret = v["SECRET"];
    s.keyId2 = v["KEYID2"];
    s.secret2 = v["SECRET2"];
    s.openUpstream = v["MOTO_OPEN"];
    s.envFile = dir + "/env";
    s.ok = !s.caFile.empty() && !s.authDomain.empty() && !s.openDomain.empty() && !s.keyId2.empty();
    return s;
  }();
  return servers;
}

bool StoreServersMissing() {
  if (Servers().ok) return false;
  if (InCi()) ADD_FAILURE() << "the object-store test servers are not running under CI (NV_TEST_STORE)";
  return true;
}

PythonFake::PythonFake(const std::string &args) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setpgid(0, 0);
    setenv("NV_FAKE_PEPPER", LoginPepper(), 1);
    // A backstop past the fake's own lifetime, for one that hangs before it serves.
    const std::string command = "exec timeout " + std::to_string(kFakeLifetimeSeconds + 30) + " python3.11 " + args;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE *f = fdopen(out[0], "r");
  char line[64] = {0};
  if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
  if (f) std::fclose(f);
}

PythonFake::~PythonFake() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void UseStore(SessionScope &scope, const std::string &domain, const std::string &keyId, const std::string &secret) {
  TestStoreSettings().domain = wxString::FromUTF8(domain);
  TestStoreSettings().caFile = wxString::FromUTF8(Servers().caFile);
  TestStoreSettings().stallSeconds = 5;
  scope.SetCredentials(keyId, secret, "us-east-1", Servers().bucket);
}

std::string FakeArgs(const std::string &kind) {
  return std::string(NV_SOURCE_DIR) + "/scripts/store-test-fakes.py " + kind + " --cert " + Servers().cert + " --key " +
         Servers().certKey + " --lifetime " + std::to_string(kFakeLifetimeSeconds);
}

namespace {
size_t Collect(char *data, size_t size, size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}
}  // namespace

std::string ControlGet(int port, const std::string &pathAndQuery) {
  std::string body;
  CURL *h = curl_easy_init();
  const std::string url = "https://s3.localhost:" + std::to_string(port) + pathAndQuery;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, Servers().caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

const char kAccount[] = "0123456789abcdef0123456789abcdef0123";
const char kEmail[] = "a+b@c.d";

namespace {
std::string JsonField(const std::string &json, const std::string &name) {
  const size_t at = json.find("\"" + name + "\": ");
  if (at == std::string::npos) return "";
  size_t v = at + name.size() + 4;
  if (json[v] == '"') return json.substr(v + 1, json.find('"', v + 1) - v - 1);
  return json.substr(v, json.find_first_of(",}", v) - v);
}
}  // namespace

AccountFake::AccountFake(const std::string &hashHex)
    : fake_(FakeArgs("account") + " --salt salt-1 --email '" + kEmail + "' --uuid " + kAccount + " --hash " + hashHex) {
}

std::string AccountFake::Url() const {
  return "https://s3.localhost:" + std::to_string(fake_.Port()) + "/noctivagrant-api";
}

void AccountFake::Control(const std::string &query) { ControlGet(fake_.Port(), "/__control?" + query); }

Counts AccountFake::Get() const {
  const std::string j = ControlGet(fake_.Port(), "/__counts");
  Counts c;
  c.salt = std::atoi(JsonField(j, "salt").c_str());
  c.login = std::atoi(JsonField(j, "login").c_str());
  c.refused = std::atoi(JsonField(j, "refused").c_str());
  c.query = JsonField(j, "query");
  return c;
}

std::string RandomHashHex(unsigned seed) {
  std::mt19937 rng(seed);
  std::string h;
  for (int i = 0; i < 32; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(rng() & 255));
    h += b;
  }
  return h;
}

std::string NonceFor(const std::string &hashHex, long t) {
  const std::string text = std::string(LoginPepper()) + ":" + std::to_string(t) + ":" + kEmail;
  uint8_t d[32];
  Sha256Of(text.data(), text.size(), d);
  for (int i = 0; i < 32; ++i) d[i] ^= static_cast<uint8_t>(std::stoi(hashHex.substr(2 * i, 2), nullptr, 16));
  return std::to_string(t) + ":salt-1:" + HexLower(d, 32);
}

}  // namespace storetest
