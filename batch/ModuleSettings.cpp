#include "batch/ModuleSettings.h"

#include "analysis/NoiseBandTable.h"
#include "autoid/ClassifierBase.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"

ReaderSettings ReaderSettingsFromBatch(const BatchSettings &s) {
  ReaderSettings r;
  r.globalMode = g_globalMode;
  r.gpsFuzz = s.gpsFuzz;
  r.removeDc = s.removeDc != 0;
  r.wavEnable = s.wavEnable != 0;
  r.minFrequency = s.minFrequency;
  r.maxFrequency = s.maxFrequency;
  r.minDuration = s.minDuration;
  return r;
}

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
  d.classifierVersion = g_classifier ? g_classifier->GetVersion() : 0;
  d.classifierConfigured = AutoIdActive();
  return d;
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
