#pragma once
// The settings clustering reads, in the units of the batch settings (Hz, ms, s).
// Reading a state file overwrites the model-shaping ones (states, window mode,
// cluster limit and the detection window) with the values stored in it, so a
// scan runs with the settings its model was made with.

#include <wx/arrstr.h>

#include "foundation/DetectionWindow.h"

struct ClusterSettings {
  int globalMode = 0;  // 0 = ultrasonic, other = audible
  int mode = 0;        // cluster mode: 1 unsupervised, 2 labelled, 3 scan, 4 scan-null
  int windowMode = 1;
  int maxStates = 12;
  int maxClusters = 500;
  double maxDist = 0.5;
  double maxDistScan = 1.0;
  bool useKmeans = false;
  DetectionWindow window;
  // Class names enabled when a labelled model is read; used only when given.
  bool enableGiven = false;
  wxArrayString enable;
};
