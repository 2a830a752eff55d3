#include "batch/BatchTextWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/CloudPath.h"
#include "foundation/Utf8Text.h"
#include "foundation/VirtualFile.h"
#include "storage/FileSync.h"
#include "storage/Vfs.h"

namespace {

// Lines gathered before they go to the file without waiting for the next flush: a
// night's log of one long recording stays a few writes.
constexpr size_t kPendingBytes = 64 * 1024;

}  // namespace

BatchTextWriter::BatchTextWriter(const wxString &path, Placement placement) : path_(path) {
  if (placement == kPartFile && !VfsIsCloudPath(path)) part_ = VfsPartFileBeside(path);
  file_.reset(new VirtualFile(part_.empty() ? path : part_, "wb"));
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
  const int64_t wrote = file_->Write(pending_.data(), pending_.length());
  if (wrote != n) {
    Fail(file_->GetLastErrno(), file_->GetLastError());
    // The whole lines the disk took stay; the one it cut is taken back.
    if (wrote > 0) {
      const size_t end = pending_.rfind('\n', static_cast<size_t>(wrote - 1));
      if (end != std::string::npos) {
        written_ += static_cast<int64_t>(end + 1);
        linesWritten_ += std::count(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end + 1), '\n');
      }
    }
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
  if (!part_.empty()) {
    if (!failed_) {
      const int error = VfsRenameLocal(part_, path_);
      if (error != 0) Fail(error, VfsErrorText(error));
    }
    if (failed_) unlink(part_.fn_str());
    part_.clear();
  }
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
