#pragma once
// The object-store session: credentials, region, bucket and root prefix as one
// immutable snapshot, plus the cloud login's identity; and the deployment settings of
// the object-store client. The client keeps neither: whoever makes a request hands it
// both (ObjectStoreContext). The program's live with start-up's other values of a job
// (batch/Globals.h); tests make their own.
//
// A login builds a new snapshot and swaps it in under the login lock; every request
// takes one snapshot when it signs and keeps it, so no reader ever sees a half-written
// text or a new key id beside an old secret. Start-up and the options write the
// identity fields before any thread runs; the login writes the nonce and salt under
// its lock.

#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct StoreCredentials {
  wxString accessKeyId;
  wxString secretAccessKey;
  wxString sessionToken;
  wxString region;
  wxString bucket;
  wxString rootPrefix;  // the signed-in account's folder; empty with environment credentials
  int64_t expiry = 0;   // seconds since 1970
  int64_t lastLogin = 0;
};

int64_t WallClockSeconds();

// Read once by ObjectStoreInit from the environment; tests fill it themselves. Not
// changed once a request runs.
struct ObjectStoreSettings {
  wxString domain = "amazonaws.com";      // the store's hosts are "s3." + domain and "s3-" + region + "." + domain
  wxString caFile;                        // trusted CA file for store and login, only when set
  wxString accountUrl;                    // the account service's base URL (https only)
  long stallSeconds = 60;                 // connect time-out and the time below 1 byte/s that ends a transfer
  int64_t (*clock)() = WallClockSeconds;  // seconds since 1970, for signing and the login
};

class CloudSession {
public:
  std::shared_ptr<const StoreCredentials> Snapshot() const;
  void Publish(const StoreCredentials &credentials);

  // Copy, change and publish under the login lock (start-up, options, login).
  template <class Change>
  void Update(Change change) {
    wxMutexLocker lock(loginLock);
    StoreCredentials next = *Snapshot();
    change(next);
    Publish(next);
  }

  wxMutex loginLock;

  // Identity of the cloud login; set before threads run, nonce and salt under the lock.
  wxString email;
  wxString accountId;  // 36 characters ("--awsuuid")
  wxString nonce;
  wxString salt;
  uint8_t passwordHash[32] = {0};
  std::atomic<bool> passwordHashSet{false};

  // When a refresh last failed: requests leave the login alone for a while after.
  std::atomic<int64_t> lastFailedRefresh{0};

  // Back to the start-up state (tests).
  void Reset();

private:
  mutable std::mutex snapshotLock_;
  std::shared_ptr<const StoreCredentials> current_ = std::make_shared<StoreCredentials>();
};

// What every request of the object-store client reads: the session it signs with (and
// whose credentials the login refreshes) and the deployment settings. Both belong to
// whoever made them and outlive every object and store made with them.
struct ObjectStoreContext {
  CloudSession *session = nullptr;
  const ObjectStoreSettings *settings = nullptr;
};

// The value shared with the account service that is mixed into every login proof.
const char *LoginPepper();

// Start-up of the object-store client: HTTP and XML library initialisation, the
// deployment settings into *settings and the static credentials, region and bucket
// into *session from the environment, the pool of HTTP handles, and the file layer's
// object store over the two.
void ObjectStoreInit(CloudSession *session, ObjectStoreSettings *settings);

// The password hash a job's nonce ("time:salt:proof") carries: SHA-256 of pepper, ":",
// the time text and ":", e-mail, XORed with the proof. False, hash untouched, when the
// nonce lacks its parts or the proof is not 64 lowercase hexadecimal digits.
bool PasswordHashFromNonce(const wxString &nonce, const wxString &email, uint8_t hash[32]);
