#pragma once
// The batch database file while a batch runs: a gzip stream (level 9) on a temp file in
// the per-user temp folder, with a running SHA-256 over every line written through it.
// At the end the checksum line is appended and the file moved to its final name.

#include <memory>

#include <wx/string.h>
#include <wx/thread.h>

#include "database/BatchDatabaseSeed.h"
#include "foundation/Digests.h"

class wxFileOutputStream;
class wxZlibOutputStream;

// Whether a local path holds a batch database file: a gzip stream whose text starts
// "QbDbB1".
bool IsBatchDatabaseFile(const wxString &path);

class BatchDatabaseWriter {
public:
  // Creates tempPath and starts the digest; IsOpened tells whether the file exists.
  explicit BatchDatabaseWriter(const wxString &tempPath);
  ~BatchDatabaseWriter();
  BatchDatabaseWriter(const BatchDatabaseWriter &) = delete;
  BatchDatabaseWriter &operator=(const BatchDatabaseWriter &) = delete;

  bool IsOpened() const { return zip_ != nullptr; }
  const wxString &GetTempPath() const { return tempPath_; }

  // One whole line (with its "\r\n"), as UTF-8, into the stream and the digest, under
  // the lock.
  void WriteLine(const wxString &line);

  // Appends "!!" and the Base64 of the digest (no line end), closes the stream and moves
  // the file to finalPath, replacing a batch database file there (anything else there
  // is left alone). With withChecksum false (an aborted batch) the checksum line is left
  // out, so the file can never pass as complete. False with *error set when writing,
  // closing or the move failed; a failed move leaves nothing new under finalPath and
  // the whole file at its temp path, which the error names.
  bool Finish(const wxString &finalPath, bool withChecksum, wxString *error);

  // The checksum text "!!" + 44 characters, once Finish has run with the checksum.
  const wxString &GetChecksumLine() const { return checksumLine_; }

private:
  wxString tempPath_;
  std::unique_ptr<wxZlibOutputStream> zip_;  // owns the file stream
  wxFileOutputStream *file_ = nullptr;
  Sha256Context digest_;
  wxMutex lock_;
  bool failed_ = false;
  wxString checksumLine_;
};
