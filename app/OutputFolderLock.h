#pragma once
// One batch per output folder. A batch takes an advisory lock (flock) on a file in its
// output folder before it moves anything aside there, holds it for its whole life and
// removes the file at its end. The system drops the lock of a process that ends however
// it ends, so a file left behind by a killed batch blocks nothing; the file only names
// the process holding it, for the message of a second batch. The file is made readable
// by every user, so that a batch of another user sharing the folder is kept out (and
// told who holds it) as any second batch is.

#include <wx/string.h>

class OutputFolderLock {
public:
  enum Outcome {
    kTaken,    // this batch holds the folder
    kInUse,    // another batch holds it; *holder names its process (0 when unknown)
    kNoFile,   // the lock file cannot be made there (*reason): a folder that is not writable
    kNoLocks,  // its file system takes no locks (*reason)
    kRefused,  // the lock path is there but no lock file this batch may use (*reason)
  };

  // The lock file's name in the output folder.
  static const char *const kFileName;

  OutputFolderLock() = default;
  ~OutputFolderLock() { Release(); }
  OutputFolderLock(const OutputFolderLock &) = delete;
  OutputFolderLock &operator=(const OutputFolderLock &) = delete;

  // A local folder that exists. Never blocks, never follows a link at the lock path and
  // never writes into a file this batch did not make: the lock is taken on a file opened
  // for reading when it may not be written (another user's), which is all a lock needs.
  Outcome Take(const wxString &folder, long *holder, wxString *reason);
  // Removes the file while the lock is still held, then lets go. Idempotent.
  void Release();

private:
  int fd_ = -1;
  wxString path_;
};
