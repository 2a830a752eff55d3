/*
 * Gives the batch its cloud login, GPS output and clustering, summary and training hooks as plain
 * functions. The login works through the process-wide session, the GPS output goes to the GPS file
 * writer, and clustering, the ID summary and classifier training end with a message saying they
 * are not available.
 */
#include "batch/BatchSeams.h"

#include "autoid/ClassifierBase.h"
#include "batch/BatchSettings.h"
#include "batch/OutputGPS.h"
#include "cloud/CloudSession.h"
#include "cloud/StoreObject.h"

#include <cstring>

bool CloudJobLogin(wxString *error) {
  CloudSession &session = g_cloudSession;
  *error = "Unable to log in to cloud.";
  // A proof that cannot be a password hash is refused before any request is sent.
  uint8_t hash[32];
  if (!PasswordHashFromNonce(session.nonce, session.email, hash)) return false;
  // No login happens while this object is made: the password hash is not set yet.
  StoreObject object;
  object.CloudGetSalt(session.email);
  {
    // The hash and its flag change together under the session's lock, so a reader holding it never
    // sees the flag without the hash.
    wxMutexLocker lock(session.loginLock);
    std::memcpy(session.passwordHash, hash, sizeof hash);
    session.passwordHashSet = true;
  }
  if (object.CloudLogin() != 0) return false;
  error->clear();
  return true;
}

bool SetUpClustering(BatchSettings *, wxString *error) {
  *error = "Clustering is not available in this version";
  return false;
}

wxArrayString ReviewedClassLabels() { return wxArrayString(); }

bool ClusterProgress(wxString *, int *) { return false; }

bool RunClusterStages(Batch *, wxString *error) {
  *error = "Clustering is not available in this version";
  return true;
}

bool WriteGpsOutput(Batch *batch, wxString *error) { return WriteGpsFile(batch, error); }

bool WriteIdSummary(BatchTextWriter &, wxString *error) {
  *error = "The ID summary is not available in this version";
  return false;
}

bool RunClassifierTraining(const BatchSettings &settings, wxString *error) {
  const bool calls = settings.clusterAutoIdCalls && settings.clusterMode != 0;
  const bool pass = settings.clusterAutoIdPass && settings.clusterMode != 0;
  const bool roc = !settings.clusterAutoIdRoc.empty() && settings.clusterAutoIdRoc != "none" && g_classifier &&
                   g_classifier->GetVersion() >= 2;
  // Training is refused only when something asks for it; the ROC part counts only with a loaded
  // classifier of version 2 or later.
  if (!calls && !pass && !roc) return true;
  *error = "Classifier training is not available in this version";
  return false;
}
