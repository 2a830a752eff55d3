/*
 * Keeps the session's credentials as one shared snapshot that readers copy and writers replace
 * whole, under a mutex held only for the pointer swap. Start-up reads the deployment settings and
 * static credentials from the environment, makes the HTTP handles and registers the object store
 * over the session and settings. A job's nonce is turned back into the password hash by redoing
 * the login's SHA-256 and XOR step.
 */
#include "cloud/CloudSession.h"

#include "cloud/CurlHandlePool.h"
#include "cloud/ObjectCloudStore.h"
#include "foundation/Digests.h"

#include <curl/curl.h>
#include <libxml/xmlversion.h>
#include <wx/utils.h>

#include <ctime>

#ifndef NV_LOGIN_PEPPER
#error "NV_LOGIN_PEPPER must be set by the build"
#endif

int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

const char *LoginPepper() { return NV_LOGIN_PEPPER; }

std::shared_ptr<const StoreCredentials> CloudSession::Snapshot() const {
  // The copy of the shared pointer keeps that snapshot alive for the caller even after a later
  // Publish replaces it.
  std::lock_guard<std::mutex> lock(snapshotLock_);
  return current_;
}

void CloudSession::Publish(const StoreCredentials &credentials) {
  // The new snapshot is built before the lock is taken, so the lock covers only the swap.
  auto next = std::make_shared<const StoreCredentials>(credentials);
  std::lock_guard<std::mutex> lock(snapshotLock_);
  current_ = std::move(next);
}

void CloudSession::Reset() {
  // Lock order is the login lock, then the snapshot lock inside Publish, the same order Update
  // uses.
  wxMutexLocker lock(loginLock);
  Publish(StoreCredentials());
  email.clear();
  accountId.clear();
  nonce.clear();
  salt.clear();
  for (uint8_t &b : passwordHash) b = 0;
  passwordHashSet = false;
  lastFailedRefresh = 0;
}

void ObjectStoreInit(CloudSession *session, ObjectStoreSettings *settings) {
  curl_global_init(CURL_GLOBAL_ALL);
  xmlCheckVersion(20904);
  wxString value;
  // An empty domain keeps the default, while the CA file and account URL take whatever value is
  // set, even an empty one.
  if (wxGetEnv("NV_STORE_DOMAIN", &value) && !value.empty()) settings->domain = value;
  if (wxGetEnv("NV_STORE_CA_FILE", &value)) settings->caFile = value;
  if (wxGetEnv("NV_ACCOUNT_URL", &value)) settings->accountUrl = value;
  long seconds = 0;
  // Only a value that parses as a whole number above zero replaces the default; "0", "-5" or "abc"
  // leave it unchanged.
  if (wxGetEnv("NV_STORE_STALL_SECONDS", &value) && value.ToLong(&seconds) && seconds > 0) {
    settings->stallSeconds = seconds;
  }
  // All four environment values go into one published snapshot, so no reader sees some of them
  // without the others.
  session->Update([](StoreCredentials &c) {
    wxString v;
    if (wxGetEnv("AWSKEY", &v)) c.secretAccessKey = v;
    if (wxGetEnv("AWSKEYID", &v)) c.accessKeyId = v;
    if (wxGetEnv("AWSREGION", &v)) c.region = v;
    if (wxGetEnv("AWSS3BUCKET", &v)) c.bucket = v;
  });
  StoreHandlePool().Init();
  ObjectStoreContext context;
  context.session = session;
  context.settings = settings;
  RegisterObjectCloudStore(context);
}

bool PasswordHashFromNonce(const wxString &nonce, const wxString &email, uint8_t hash[32]) {
  const wxScopedCharBuffer n = nonce.utf8_str();
  const std::string text(n.data(), n.length());
  const size_t first = text.find(':');
  // The nonce needs two colons; only the text before the first one (the time) and the text after
  // the second one (the proof) are used.
  if (first == std::string::npos) return false;
  const size_t second = text.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string proof = text.substr(second + 1);
  if (proof.size() != 64) return false;
  uint8_t bytes[32];
  for (int i = 0; i < 32; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = proof[2 * i + k];
      int d;
      // Only lowercase digits are accepted. For example "ab" gives 10 × 16 + 11 = 171, while "AB"
      // makes the whole call return false before hash is written.
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    bytes[i] = static_cast<uint8_t>(v);
  }
  const wxScopedCharBuffer e = email.utf8_str();
  const std::string material =
      std::string(LoginPepper()) + ":" + text.substr(0, first) + ":" + std::string(e.data(), e.length());
  Sha256Of(material.data(), material.size(), hash);
  // The XOR undoes the one in StoreObject::MakeLoginNonce, which XORs the same SHA-256 of pepper,
  // time and e-mail with the password hash.
  for (int i = 0; i < 32; ++i) hash[i] ^= bytes[i];
  return true;
}
