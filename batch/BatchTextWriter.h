#pragma once
// One batch-wide text file ("log.txt", "meta.csv", "noisebyfile.csv", "id.csv" or
// "cluster.csv", and the tables written at the end): shared by every worker, each line
// written whole under its own lock.
//
// Lines are gathered and go to the file in one piece at each Flush (the workers flush
// at the end of every input), so the file only ever ends with a whole line: also after
// a kill, and after a write the disk could take only in part, which is cut back to the
// last whole line the disk took.
//
// A table written whole at the end of the batch (the ID summary, the noise table) is
// written as a part file beside its name and renamed into place once complete: a
// failure leaves nothing under the name.

#include <memory>
#include <string>

#include <wx/string.h>
#include <wx/thread.h>

class VirtualFile;

class BatchTextWriter {
public:
  enum Placement {
    kInPlace,   // written under its name as it grows
    kPartFile,  // under its name only once closed complete (local; the object store
                // uploads a file whole anyway)
  };
  // Opens path in mode "wb" at once; IsOpened tells whether that worked.
  explicit BatchTextWriter(const wxString &path, Placement placement = kInPlace);
  ~BatchTextWriter();
  BatchTextWriter(const BatchTextWriter &) = delete;
  BatchTextWriter &operator=(const BatchTextWriter &) = delete;

  bool IsOpened() const;
  // The file layer's reason when the file could not be opened.
  wxString GetOpenError() const { return openError_; }
  const wxString &GetPath() const { return path_; }

  // Adds whole lines (written as UTF-8) under the lock; much text at once goes to the
  // file at once. Does nothing once closed. False once a write has failed.
  bool Write(const wxString &text);
  // Writes what was added since the last flush. False once a write has failed: the
  // file then keeps what was written before that write, and takes nothing more.
  bool Flush();
  // Flushes and closes the file (for a cloud file: uploads it; for a part file: renames
  // it into place, or removes it after a failure). False when closing failed or any
  // write since opening did.
  bool Close();
  // The line ends that reached the file so far.
  int64_t LinesWritten() const;
  // Why the first write or the close failed ("" when nothing did), and its errno (0
  // also for a cloud file).
  wxString GetFailure() const;
  int GetFailureErrno() const;

private:
  // With the lock held.
  bool WritePending();
  void Fail(int error, const wxString &reason);

  wxString path_;
  wxString part_;  // the file written, when it is not path_
  wxString openError_;
  std::unique_ptr<VirtualFile> file_;
  mutable wxMutex lock_;
  std::string pending_;
  int64_t pendingLines_ = 0;
  int64_t written_ = 0, linesWritten_ = 0;
  bool failed_ = false;
  int failureErrno_ = 0;
  wxString failure_;
};
