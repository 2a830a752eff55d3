#pragma once
// Runs one batch from its settings record to the last batch-wide file.

#include <functional>
#include <vector>

#include "batch/BatchSettings.h"

void RunBatch(const BatchSettings &settings, bool recurse, RecordingKindSet kinds);

// Moves an existing file aside as "<name>.<ext>.bak<N>" with the first free N from 1.
// True when there was nothing to move or the move worked; else prints
// "Failed to move output file %s out of the way\n" on standard error.
bool MoveOutputFileOutOfTheWay(const wxString &path);

// SIGINT, SIGTERM and SIGHUP end the batch with its record from here on; a signal that
// was ignored when the program started (nohup, a shell's background job) stays ignored.
void HandleInterruptSignals();
// Gives each of them back the action it had before. Idempotent.
void ReleaseInterruptSignals();

// An earlier output of the folder and the free ".bakN" name it moves to.
struct OutputBackup {
  wxString from, to;
};
// Where each of names in folder that exists would move, before anything is moved: false
// with the message when the first free backup name is held by something other than a
// file (a folder), which would stop the moves half-way.
bool PlanOutputBackups(const wxString &folder, const std::vector<wxString> &names, std::vector<OutputBackup> *plan,
                       wxString *error);
// Moves them in order. Before each move stop (may be empty) is asked; when it says so,
// or a move fails (*error), the ones already moved are put back and false is returned
// (*stopped tells which).
bool MoveOutputsAside(const std::vector<OutputBackup> &plan, const std::function<bool()> &stop, bool *stopped,
                      wxString *error);
// The names of the earlier outputs of the output folder that a batch moves aside before
// it writes, in order: the runner's own and those its stages register (clusterPass:
// cluster mode 1 or 2).
std::vector<wxString> EarlierOutputsToMoveAside(bool clusterPass);
// Whether a batch writes a file of this name into its output folder besides the
// database file: the runner's own files and those its stages register.
bool IsBatchFileName(const wxString &name);

// Whether the time part of a job nonce ("time:salt:proof") lies within an hour of now
// (seconds since 1970). A nonce that does not begin with a number reads as time 0.
bool NonceIsFresh(const wxString &nonce, long now);

// The window-length limit of clustering in audible mode, in seconds (single precision,
// as the cluster stages compute it) for cluster window mode w.
float ClusterWindowLimit(int windowMode);

// The process id in the name of a file a batch keeps in the temp folder while it runs:
// its database file "db-<pid>.qdb" and its cluster temp files "cluster_<pid>_<n>.tmp"
// and "cluster_<pid>_<n>a.tmp"; 0 for any other name (a database kept after a failed
// move, "db-<pid>-kept.qdb", is no longer a running batch's).
long BatchTempFileOwner(const wxString &name);
// Whether the batch database temp file at path is held by its batch (its lock, taken
// for the batch's life), or so new that its batch may not have locked it yet.
bool BatchDatabaseHeld(const wxString &path);
// Removes from the temp folder the files of batches that no longer run (a killed
// batch's database, an aborted one's cluster files), as part files are removed from the
// folders a batch writes: a process of the name's id that does not hold the database
// db-<pid>.qdb is no batch (the id was given to another process since). Returns how
// many were removed.
int RemoveStaleTempFiles(const wxString &tempDir);
