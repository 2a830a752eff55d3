/*
 * The checksum seed is 32 characters; the 33rd byte is the terminating NUL.
 */
#include "database/BatchDatabaseSeed.h"

const char kBatchDatabaseSeed[33] = "Noctivagrant batch database v1.0";
