#pragma once
// One batch-wide text file ("log.txt", "meta.csv", "noisebyfile.csv", "id.csv" or
// "cluster.csv"): shared by every worker, each line written whole under its own lock.

#include <memory>

#include <wx/string.h>
#include <wx/thread.h>

class VirtualFile;

class BatchTextWriter {
public:
  // Opens path in mode "wb" at once; IsOpened tells whether that worked.
  explicit BatchTextWriter(const wxString &path);
  ~BatchTextWriter();
  BatchTextWriter(const BatchTextWriter &) = delete;
  BatchTextWriter &operator=(const BatchTextWriter &) = delete;

  bool IsOpened() const;
  // The file layer's reason when the file could not be opened.
  wxString GetOpenError() const { return openError_; }
  const wxString &GetPath() const { return path_; }

  // Writes the text (UTF-8) as one piece under the lock; does nothing once closed.
  // Returns false when the write failed.
  bool Write(const wxString &text);
  // Closes the file (for a cloud file: uploads it). False when closing failed or any
  // write since opening did.
  bool Close();

private:
  wxString path_;
  wxString openError_;
  std::unique_ptr<VirtualFile> file_;
  wxMutex lock_;
  bool failed_ = false;
};
