#pragma once
// The batch database file while a batch runs: a gzip stream (level 9) on a temp file in
// the per-user temp folder, with a running SHA-256 over every line written through it.
// At the end the checksum line is appended and the file moved to its final name.
//
// Every write to the temp file is checked: the first that fails is kept with the
// system's reason, and nothing more goes in (the file is then cut and is removed at
// the end), so the batch can stop at once instead of finding out at its end.

#include <functional>
#include <memory>

#include <wx/string.h>
#include <wx/thread.h>

#include "database/BatchDatabaseSeed.h"
#include "foundation/Digests.h"

class wxOutputStream;
class wxZlibOutputStream;

// Whether a local path holds a batch database file: a gzip stream whose text starts
// "QbDbB1".
bool IsBatchDatabaseFile(const wxString &path);

// Whether a file name is that of a database a batch kept whole in the temp folder after
// its move failed ("db-<pid>-kept.qdb", or with ".<n>" behind): no purge removes it.
bool IsKeptBatchDatabaseName(const wxString &name);

class BatchDatabaseWriter {
public:
  // Creates tempPath and starts the digest; IsOpened tells whether the file exists.
  explicit BatchDatabaseWriter(const wxString &tempPath);
  // A file never finished (a batch that did not start) is removed.
  ~BatchDatabaseWriter();
  BatchDatabaseWriter(const BatchDatabaseWriter &) = delete;
  BatchDatabaseWriter &operator=(const BatchDatabaseWriter &) = delete;

  bool IsOpened() const { return zip_ != nullptr; }

  // One whole line (with its "\r\n"), as UTF-8, into the stream and the digest, under
  // the lock. False once a write to the file has failed (this one or an earlier one).
  bool WriteLine(const wxString &line);
  // Pushes what the stream holds to the file, so that the file shows whether its
  // folder takes it. False once a write has failed.
  bool Flush();
  bool Failed() const;
  // "Temp folder F cannot take the batch database: REASON" for a file that could not
  // be created or written; empty while nothing failed.
  wxString GetFailure() const;

  // Appends "!!" and the Base64 of the digest (no line end), closes the stream and moves
  // the file to finalPath, replacing a batch database file there (anything else there
  // is left alone). False with *error set when writing, closing or the move failed. A
  // file that could not be written whole is removed (its error is GetFailure's); one
  // whose move failed stays whole in the temp folder, renamed "db-<pid>-kept.qdb" so
  // that no later batch takes it for a killed batch's leftover, and the error names it.
  // beforeMove (when given) runs once the file is whole and on the disk, just before its
  // move: the rest of the batch's files are synced there, in the same journal commit.
  bool Finish(const wxString &finalPath, wxString *error, const std::function<void()> &beforeMove = nullptr);
  // Closes and removes the temp file (a batch that never started). Idempotent.
  void Discard();

private:
  // With the lock held: notes the file's first failure.
  void NoteFailure();
  // durable: the file's bytes are synced to the device before it is closed.
  void CloseStreams(bool durable = false);

  wxString tempPath_;
  std::unique_ptr<wxZlibOutputStream> zip_;  // owns the file stream
  wxOutputStream *file_ = nullptr;
  Sha256Context digest_;
  mutable wxMutex lock_;
  int failureErrno_ = 0;
  bool failed_ = false;
  bool created_ = false;  // the temp file was made
  bool done_ = false;     // finished or discarded
  wxString checksumLine_;
};
