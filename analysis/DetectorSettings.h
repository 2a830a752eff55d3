#pragma once
// The few batch settings the call detector reads, in the units the batch settings
// record uses (Hz, ms, s), plus what it learns once from the loaded classifier. The
// batch fills it (batch/ModuleSettings.h); the detector copies it at construction, so
// it can be driven on plain sample buffers without a batch.

#include "foundation/DetectionWindow.h"

struct DetectorSettings {
  int globalMode = 0;         // 0 = bats (ultrasonic); any other = audible
  int noiseOutput = 2;        // "/output/noise"
  int zcEnable = 0;           // "/output/zc/enable"
  int zcDivRatio = 8;         // "/output/zc/divratio"
  int rawZc = 1;              // "/analysis/rawzc": 0 raw, else enhanced (pulse by pulse)
  int clusterMode = 0;        // "/cluster/mode"
  int clusterWindowMode = 1;  // "/cluster/windowmode"
  DetectionWindow window;
  bool classifierLoaded = false;
  int classifierVersion = 0;  // 0 without a classifier
  bool classifierConfigured = false;

  bool IsBatMode() const { return globalMode == 0; }
  // Raw zero crossings: the whole backlog through the fixed band, no pulse search.
  bool IsRawZc() const { return rawZc == 0; }
  // Classifiers before version 10 were trained with another smoothing kernel (and the
  // half-length kernel window), and versions 1 to 11 without a look at the next frame.
  bool HasLegacyKernel() const { return classifierLoaded && classifierVersion < 10; }
  bool IgnoresNextFrame() const { return classifierVersion >= 1 && classifierVersion <= 11; }
};
