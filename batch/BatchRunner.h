#pragma once
// Runs one batch from its settings record to the last batch-wide file.

#include "batch/BatchSettings.h"

void RunBatch(const BatchSettings &settings, bool recurse, bool acceptQbc, bool acceptWav, bool acceptZc);
