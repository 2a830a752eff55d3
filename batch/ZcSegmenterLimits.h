#pragma once
// The zero-crossing segmenter's limits from the batch settings, for every owner of one.

#include "analysis/ZcPulseSegmenter.h"

struct BatchSettings;

ZcSegmenterLimits ZcSegmenterLimitsFromBatch(const BatchSettings &settings);
