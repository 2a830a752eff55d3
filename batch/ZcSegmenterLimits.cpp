/*
 * Copies the six zero-crossing segmenter limits one to one from the batch settings, without
 * checking their ranges.
 */
#include "batch/ZcSegmenterLimits.h"

#include "batch/BatchSettings.h"

ZcSegmenterLimits ZcSegmenterLimitsFromBatch(const BatchSettings &s) {
  ZcSegmenterLimits l;
  l.minFrequency = s.minFrequency;
  l.maxFrequency = s.maxFrequency;
  l.minDuration = s.minDuration;
  l.maxDuration = s.maxDuration;
  l.maxGap = s.maxGap;
  l.minCalls = s.minCalls;
  return l;
}
