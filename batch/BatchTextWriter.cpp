#include "batch/BatchTextWriter.h"

#include "foundation/Utf8Text.h"
#include "foundation/VirtualFile.h"

BatchTextWriter::BatchTextWriter(const wxString &path) : path_(path), file_(new VirtualFile(path, "wb")) {
  if (!file_->IsOpened()) {
    openError_ = file_->GetLastError();
    file_.reset();
  }
}

BatchTextWriter::~BatchTextWriter() { Close(); }

bool BatchTextWriter::IsOpened() const { return file_ != nullptr; }

bool BatchTextWriter::Write(const wxString &text) {
  // Valid UTF-8 whatever the text holds (a file name's raw bytes become U+FFFD).
  std::string bytes;
  nv::AppendUtf8(bytes, text);
  wxMutexLocker hold(lock_);
  if (!file_) return false;
  if (bytes.length() == 0) return true;
  if (file_->Write(bytes.data(), bytes.length()) != static_cast<int64_t>(bytes.length())) {
    failed_ = true;
    return false;
  }
  return true;
}

bool BatchTextWriter::Close() {
  wxMutexLocker hold(lock_);
  if (!file_) return !failed_;
  const bool closed = file_->Close();
  file_.reset();
  if (!closed) failed_ = true;
  return !failed_;
}
