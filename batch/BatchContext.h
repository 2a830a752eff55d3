#pragma once
// What one batch takes from its process besides the settings record. Start-up finds these
// once (the per-user temp folder, "--dbout", the loaded classifier, the noise bands, the
// signed-in account); the runner hands them to the Batch, which hands them on to its
// workers and outputs. Below the runner nothing reads the process-wide values themselves.

#include <wx/string.h>

#include "autoid/ClassifierBase.h"

class NoiseBandTable;

struct BatchContext {
  int globalMode = 0;     // 0 = bats (ultrasonic), other = audible
  wxString tempDir;       // the per-user temp folder, ends in a separator
  wxString databasePath;  // "--dbout"; empty: "db-batch.qdb" in the output folder
  ClassifierInUse classifier;
  wxString classifierName;                     // its display name
  const NoiseBandTable *noiseBands = nullptr;  // the process's, switched by the settings
  // The signed-in account of the object store (empty with environment credentials): its
  // id names "/@" folders in the rows, its root prefix the "/@/" paths.
  wxString accountId;
  wxString accountRoot;
  // The runner holds the output folder's lock: no other batch writes there, so a part
  // file of another process in it is a dead batch's, whoever has its id now.
  bool outputFolderHeld = false;
};

// The process's values as start-up left them.
BatchContext BatchContextOfProcess();
