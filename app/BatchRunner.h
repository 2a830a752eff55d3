#pragma once
// Runs one batch from its settings record to the last batch-wide file.

#include "batch/BatchSettings.h"

void RunBatch(const BatchSettings &settings, bool recurse, bool acceptQbc, bool acceptWav, bool acceptZc);

// Moves an existing file aside as "<name>.<ext>.bak<N>" with the first free N from 1.
// True when there was nothing to move or the move worked; else prints
// "Failed to move output file %s out of the way\n" on standard error.
bool MoveOutputFileOutOfTheWay(const wxString &path);

// Whether the time part of a job nonce ("time:salt:proof") lies within an hour of now
// (seconds since 1970). A nonce that does not begin with a number reads as time 0.
bool NonceIsFresh(const wxString &nonce, long now);

// The window-length limit of clustering in audible mode, in seconds (single precision,
// as the cluster stages compute it) for cluster window mode w.
float ClusterWindowLimit(int windowMode);
