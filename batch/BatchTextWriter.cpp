#include "batch/BatchTextWriter.h"

#include <algorithm>

#include "foundation/Utf8Text.h"
#include "foundation/VirtualFile.h"

namespace {

// Lines gathered before they go to the file without waiting for the next flush: a
// night's log of one long recording stays a few writes.
constexpr size_t kPendingBytes = 64 * 1024;

}  // namespace

BatchTextWriter::BatchTextWriter(const wxString &path) : path_(path), file_(new VirtualFile(path, "wb")) {
  if (!file_->IsOpened()) {
    openError_ = file_->GetLastError();
    file_.reset();
    return;
  }
  // The writer gathers whole lines itself; the stream's own buffer would cut them.
  file_->SetUnbuffered();
  pending_.reserve(kPendingBytes);
}

BatchTextWriter::~BatchTextWriter() { Close(); }

bool BatchTextWriter::IsOpened() const { return file_ != nullptr; }

void BatchTextWriter::Fail(int error, const wxString &reason) {
  if (failed_) return;
  failed_ = true;
  failureErrno_ = error;
  failure_ = reason;
}

bool BatchTextWriter::WritePending() {
  if (pending_.empty() || !file_) return !failed_;
  if (failed_) {
    // A file with a gap would pass for whole: nothing more goes in.
    pending_.clear();
    pendingLines_ = 0;
    return false;
  }
  const int64_t n = static_cast<int64_t>(pending_.length());
  if (file_->Write(pending_.data(), pending_.length()) != n) {
    Fail(file_->GetLastErrno(), file_->GetLastError());
    file_->Truncate(written_);
  } else {
    written_ += n;
    linesWritten_ += pendingLines_;
  }
  pending_.clear();
  pendingLines_ = 0;
  return !failed_;
}

bool BatchTextWriter::Write(const wxString &text) {
  wxMutexLocker hold(lock_);
  if (!file_) return false;
  // Valid UTF-8 whatever the text holds (a file name's raw bytes become U+FFFD).
  const size_t from = pending_.length();
  nv::AppendUtf8(pending_, text);
  pendingLines_ += std::count(pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end(), '\n');
  if (pending_.length() >= kPendingBytes) return WritePending();
  return !failed_;
}

bool BatchTextWriter::Flush() {
  wxMutexLocker hold(lock_);
  return WritePending();
}

bool BatchTextWriter::Close() {
  wxMutexLocker hold(lock_);
  if (!file_) return !failed_;
  WritePending();
  if (!file_->Close()) Fail(file_->GetLastErrno(), file_->GetLastError());
  file_.reset();
  return !failed_;
}

int64_t BatchTextWriter::LinesWritten() const {
  wxMutexLocker hold(lock_);
  return linesWritten_;
}

wxString BatchTextWriter::GetFailure() const {
  wxMutexLocker hold(lock_);
  return failure_;
}

int BatchTextWriter::GetFailureErrno() const {
  wxMutexLocker hold(lock_);
  return failureErrno_;
}
