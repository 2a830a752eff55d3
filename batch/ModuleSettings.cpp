/*
 * Fills the settings record each lower module reads from the batch settings record and from
 * process-wide state. BatchContextOfProcess gathers the process globals and the cloud session into
 * one context. The FromBatch functions then pick fields from the record and, where needed, from
 * that context, so each module reads neither the globals nor the whole record. Each returns a new
 * record by value.
 */
#include "batch/ModuleSettings.h"

#include "analysis/NoiseBandTable.h"
#include "autoid/ClassifierBase.h"
#include "batch/BatchContext.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"

// Reads the process globals and the cloud session as they stand at the moment of the call.
BatchContext BatchContextOfProcess() {
  BatchContext c;
  c.globalMode = g_globalMode;
  c.tempDir = g_tempDir;
  c.databasePath = g_dbOutPath;
  c.classifier = ProcessClassifier();
  c.classifierName = g_classifierName;
  c.noiseBands = g_noiseBandTable;
  c.accountId = g_cloudSession.accountId;
  // The account root comes from the session's current snapshot, taken in this call.
  c.accountRoot = g_cloudSession.Snapshot()->rootPrefix;
  return c;
}

ReaderSettings ReaderSettingsFromBatch(const BatchSettings &s, const BatchContext &context) {
  ReaderSettings r;
  r.globalMode = context.globalMode;
  r.gpsFuzz = s.gpsFuzz;
  // Integer switches of the record become bools here: any non-zero value is on.
  r.removeDc = s.removeDc != 0;
  r.wavEnable = s.wavEnable != 0;
  r.window = s.window;
  return r;
}

DetectorSettings DetectorSettingsFromBatch(const BatchSettings &s, const BatchContext &context) {
  DetectorSettings d;
  d.globalMode = context.globalMode;
  d.noiseOutput = s.noiseOutput;
  d.zcEnable = s.zcEnable;
  d.zcDivRatio = s.zcDivRatio;
  d.rawZc = s.rawZc;
  d.clusterMode = s.clusterMode;
  d.clusterWindowMode = s.clusterWindowMode;
  d.window = s.window;
  const ClassifierInUse &classifier = context.classifier;
  d.classifierLoaded = classifier.IsLoaded();
  // The version is read through base only when the classifier reports itself loaded; otherwise it
  // is 0.
  d.classifierVersion = classifier.IsLoaded() ? classifier.base->GetVersion() : 0;
  d.classifierConfigured = classifier.IsActive();
  return d;
}

bool DetectorAnalysesAudio(const BatchSettings &s, const ClassifierInUse &classifier) {
  // False only when all four users of pulses are off: noise output below 1, no zero-crossing
  // output, no active classifier and cluster mode 0.
  return s.noiseOutput >= 1 || s.zcEnable != 0 || classifier.IsActive() || s.clusterMode != 0;
}

NoiseOptions NoiseOptionsFromBatch(const BatchSettings &s, const NoiseBandTable *bands) {
  NoiseOptions o;
  o.periodMinutes = s.noisePeriod;
  o.min = s.noiseMin != 0;
  o.max = s.noiseMax != 0;
  o.mean = s.noiseMean != 0;
  o.selCum = s.noiseSelCum != 0;
  o.adjustDb = s.noiseAdjustDb;
  o.selOnDb = s.selOn;
  o.selOffDb = s.selOff;
  o.maxSegmentSeconds = s.maxSegmentSeconds;
  o.bands = bands;
  return o;
}

ZcSegmenterLimits ZcSegmenterLimitsFromBatch(const BatchSettings &s) {
  ZcSegmenterLimits l;
  l.window = s.window;
  l.minCalls = s.minCalls;
  return l;
}

// Takes the global mode as a plain value instead of a whole context.
ClusterSettings ClusterSettingsFromBatch(const BatchSettings &s, int globalMode) {
  ClusterSettings c;
  c.globalMode = globalMode;
  c.mode = s.clusterMode;
  c.windowMode = s.clusterWindowMode;
  c.maxStates = s.clusterMaxStates;
  c.maxClusters = s.clusterMaxClusters;
  c.maxDist = s.clusterMaxDist;
  c.maxDistScan = s.clusterMaxDistScan;
  c.useKmeans = s.clusterUseKmeans;
  c.window = s.window;
  c.enableGiven = s.clusterEnableGiven;
  c.enable = s.clusterEnable;
  return c;
}
