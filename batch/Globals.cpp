/*
 * Defines the process-wide job values with their start values, and copies the three classifier
 * pointers to and from one record.
 */
#include "batch/Globals.h"

wxString g_tempDir;
wxFileConfig *g_config = nullptr;
int g_globalMode = 0;
wxString g_batchSettingsPath;
wxString g_dbOutPath;
wxString g_pgParams;
long g_jobId = -1;
NoiseBandTable *g_noiseBandTable = nullptr;
CloudSession g_cloudSession;
ObjectStoreSettings g_storeSettings;

ClassifierBase *g_classifier = nullptr;
Classifier *g_firstGenClassifier = nullptr;
Classifier4 *g_secondGenClassifier = nullptr;
wxString g_classifierName;

// The context holds the globals' addresses, so it sees later changes such as the refreshed
// session.
ObjectStoreContext ProcessObjectStore() { return {&g_cloudSession, &g_storeSettings}; }

ClassifierInUse ProcessClassifier() {
  ClassifierInUse c;
  c.base = g_classifier;
  c.firstGen = g_firstGenClassifier;
  c.secondGen = g_secondGenClassifier;
  return c;
}

// All three are set together, so a record with only a base pointer clears both generation
// pointers.
void SetProcessClassifier(const ClassifierInUse &classifier) {
  g_classifier = classifier.base;
  g_firstGenClassifier = classifier.firstGen;
  g_secondGenClassifier = classifier.secondGen;
}
