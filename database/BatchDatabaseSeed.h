#pragma once
// The 32 characters that seed the SHA-256 of every batch database file: the batch's
// writer feeds them before the first byte, and the readers of these files (the import
// and its checks) do the same before they compare the checksum line.

extern const char kBatchDatabaseSeed[33];
