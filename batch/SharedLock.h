#pragma once
// The process-wide shared lock: held around relative-path computation, output file
// creation, commit, renaming and moving by the outputs, progress additions and model
// merges of the cluster stages, and additions to the ID-summary tree.

#include <wx/thread.h>

wxMutex &SharedLock();
