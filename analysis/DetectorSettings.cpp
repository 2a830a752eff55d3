/*
 * Copies the batch settings, the global mode and the classifier's presence, version and activity
 * into one value. The detector reads these once.
 */
#include "analysis/DetectorSettings.h"

#include "autoid/ClassifierBase.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"

DetectorSettings DetectorSettingsFromBatch(const BatchSettings &s) {
  DetectorSettings d;
  d.globalMode = g_globalMode;
  d.noiseOutput = s.noiseOutput;
  d.zcEnable = s.zcEnable;
  d.zcDivRatio = s.zcDivRatio;
  d.rawZc = s.rawZc;
  d.clusterMode = s.clusterMode;
  d.clusterWindowMode = s.clusterWindowMode;
  d.minFrequency = s.minFrequency;
  d.maxFrequency = s.maxFrequency;
  d.minDuration = s.minDuration;
  d.maxDuration = s.maxDuration;
  d.maxGap = s.maxGap;
  d.classifierLoaded = g_classifier != nullptr;
  // Version 0 leaves both `HasLegacyKernel` and `IgnoresNextFrame` false.
  d.classifierVersion = g_classifier ? g_classifier->GetVersion() : 0;
  d.classifierConfigured = AutoIdActive();
  return d;
}
