#include "app/CloudJobLogin.h"

#include <cstdint>
#include <cstring>

#include "cloud/CloudSession.h"
#include "cloud/StoreObject.h"

bool CloudJobLogin(const ObjectStoreContext &store, wxString *error) {
  CloudSession &session = *store.session;
  *error = "Unable to log in to cloud.";
  // A proof that cannot be a password hash is refused before any request is sent.
  uint8_t hash[32];
  if (!PasswordHashFromNonce(session.nonce, session.email, hash)) return false;
  // No login happens while this object is made: the password hash is not set yet.
  StoreObject object(store);
  object.CloudGetSalt(session.email);
  {
    wxMutexLocker lock(session.loginLock);
    std::memcpy(session.passwordHash, hash, sizeof hash);
    session.passwordHashSet = true;
  }
  if (object.CloudLogin() != 0) return false;
  error->clear();
  return true;
}
