#pragma once
// Process-wide values of one job, set by start-up on the main thread before any worker
// exists. Read only by start-up and the runner (app/) and where the batch's context is
// made from them (BatchContextOfProcess); everything below takes that context.

#include <wx/string.h>

#include "autoid/ClassifierBase.h"
#include "cloud/CloudSession.h"

class NoiseBandTable;
class wxFileConfig;

extern wxString g_tempDir;            // per-user temp folder, ends in a separator
extern wxFileConfig *g_config;        // the settings file (batch mode only)
extern int g_globalMode;              // 0 = bats (ultrasonic), other = audible
extern wxString g_batchSettingsPath;  // the "--batch" value as given
extern wxString g_dbOutPath;          // the "--dbout" value
extern wxString g_pgParams;           // the "--pgparams" value
extern long g_jobId;                  // the "--awsjobid" value, -1 until set
// The noise bands, switched by the settings file (ApplyNoiseBandSwitches); never freed.
extern NoiseBandTable *g_noiseBandTable;

// The object-store session and the store client's settings: start-up fills them
// (ObjectStoreInit, the cloud options) and the job login refreshes the session. The
// file layer's store and the job login are handed both (ProcessObjectStore); the
// batch's context takes its account from the session.
extern CloudSession g_cloudSession;
extern ObjectStoreSettings g_storeSettings;
ObjectStoreContext ProcessObjectStore();

// The process's classifier, set by start-up from the package it loaded (and by tests):
// never freed once loaded, as workers read it until the process ends. Only start-up
// and the place that hands the batch its context read these (ProcessClassifier).
extern ClassifierBase *g_classifier;
extern Classifier *g_firstGenClassifier;
extern Classifier4 *g_secondGenClassifier;
extern wxString g_classifierName;  // its display name

// The three pointers above as one record, and set from one.
ClassifierInUse ProcessClassifier();
void SetProcessClassifier(const ClassifierInUse &classifier);
