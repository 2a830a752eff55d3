// An output file that appears under its final name only when committed.
//
// Local: written as a part file beside the final path (VfsPartFileBeside: the
// name carries the process id, so a later batch can remove what a killed one
// left) and renamed over it on Commit. Cloud: written to a local upload file
// and uploaded on Commit. Discard, or destruction without Commit, leaves the
// final path untouched.
#pragma once

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class VirtualFile;

class VirtualTempFile {
public:
  explicit VirtualTempFile(const wxString &path);
  ~VirtualTempFile();

  VirtualTempFile(const VirtualTempFile &) = delete;
  VirtualTempFile &operator=(const VirtualTempFile &) = delete;

  bool IsOpened() const;
  // Local: 1 when all n bytes were written, 0 otherwise.
  // Cloud: the byte count, -1 when not open for writing.
  int64_t Write(const void *data, size_t n);
  bool Seek(int64_t offset, wxSeekMode mode = wxFromStart);
  int64_t Tell() const;

  // Makes the file visible under its final path (cloud: uploads it).
  // False after Discard, after a previous Commit, or when the move or upload fails.
  bool Commit();
  void Discard();

  const wxString &GetPath() const { return path_; }
  // Why the last open, write, seek or commit failed: the system's text (local) or
  // the object store's; "Unknown error" when nothing failed.
  wxString GetLastError() const;
  // The errno of that failure (local only; 0 for the object store or none).
  int GetLastErrno() const { return lastErrno_; }

private:
  void NoteFailure(int error);

  wxString path_;
  wxString part_;  // local: the file being written
  std::unique_ptr<wxFile> local_;
  std::unique_ptr<VirtualFile> cloud_;
  bool done_ = false;  // committed or discarded
  int lastErrno_ = 0;
};
