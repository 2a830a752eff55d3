#include "database/BatchDatabaseWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "foundation/CloudPath.h"
#include "foundation/Utf8Text.h"
#include "storage/FileSync.h"
#include "storage/Vfs.h"

namespace {

// The temp file under the gzip stream. Each write goes to the system at once and its
// errno is kept: the framework's own file stream says a failure only as a raw log line
// naming a descriptor, and the program must name the folder and the reason itself.
class DescriptorOutputStream : public wxOutputStream {
public:
  explicit DescriptorOutputStream(const wxString &path) {
    fd_ = open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      Fail(errno);
      return;
    }
    // Held while the batch lives: the lock, not the process id in the name (which a
    // later process may get), tells a later batch that the file is in use.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // A file system without locks: the process id alone protects the file.
    }
  }
  ~DescriptorOutputStream() override { CloseFile(); }
  bool IsOk() const override { return fd_ >= 0 && errno_ == 0; }
  bool Close() override { return CloseFile(); }
  int Errno() const { return errno_; }
  // At its close, what was written goes onto the device first (the gzip stream closes
  // this one as it closes).
  void SyncAtClose(const wxString &path) { syncPath_ = path; }

protected:
  size_t OnSysWrite(const void *buffer, size_t size) override {
    if (!IsOk()) {
      m_lasterror = wxSTREAM_WRITE_ERROR;
      return 0;
    }
    const char *p = static_cast<const char *>(buffer);
    size_t left = size;
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(n < 0 ? errno : EIO);
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return size - left;
  }

private:
  void Fail(int error) {
    if (errno_ == 0) errno_ = error != 0 ? error : EIO;
    m_lasterror = wxSTREAM_WRITE_ERROR;
  }
  bool CloseFile() {
    if (fd_ >= 0) {
      wxString ignored;
      if (!syncPath_.empty() && errno_ == 0 && !VfsSyncData(fd_, syncPath_, &ignored)) Fail(errno);
      if (close(fd_) != 0) Fail(errno);
      fd_ = -1;
    }
    return errno_ == 0;
  }

  int fd_ = -1;
  int errno_ = 0;
  wxString syncPath_;
};

// Beside the temp file, a name no later batch removes as a killed batch's leftover.
wxString KeptName(const wxString &tempPath) {
  wxString stem = tempPath;
  if (!stem.EndsWith(".qdb", &stem)) return tempPath + "-kept";
  return stem + "-kept.qdb";
}

// Renames the whole database beside its temp name without replacing anything: the
// path it now has, or the temp path when that did not work.
wxString KeepAside(const wxString &tempPath) {
  const wxString kept = KeptName(tempPath);
  for (int n = 1; n < 100; ++n) {
    const wxString candidate = n == 1 ? kept : kept + wxString::Format(".%d", n);
    if (link(tempPath.fn_str(), candidate.fn_str()) == 0) {
      unlink(tempPath.fn_str());
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  return tempPath;
}

wxString FolderOf(const wxString &path) {
  const wxString folder = wxFileName(path).GetPath(wxPATH_GET_VOLUME);
  return folder.empty() ? wxString(".") : folder;
}

}  // namespace

BatchDatabaseWriter::BatchDatabaseWriter(const wxString &tempPath) : tempPath_(tempPath) {
  Sha256Init(&digest_);
  Sha256Update(&digest_, reinterpret_cast<const uint8_t *>(kBatchDatabaseSeed), 32);
  wxLogNull quiet;  // a failure is reported by the batch, once
  DescriptorOutputStream *file = new DescriptorOutputStream(tempPath);
  if (!file->IsOk()) {
    failureErrno_ = file->Errno();
    failed_ = true;
    delete file;
    return;
  }
  file_ = file;
  created_ = true;
  zip_.reset(new wxZlibOutputStream(file_, 9, wxZLIB_GZIP));
}

BatchDatabaseWriter::~BatchDatabaseWriter() { Discard(); }

void BatchDatabaseWriter::NoteFailure() {
  if (failed_) return;
  failed_ = true;
  const DescriptorOutputStream *file = static_cast<const DescriptorOutputStream *>(file_);
  failureErrno_ = file && file->Errno() != 0 ? file->Errno() : EIO;
}

bool BatchDatabaseWriter::WriteLine(const wxString &line) {
  // Valid UTF-8 whatever the line holds (a file name's raw bytes become U+FFFD).
  std::string bytes;
  nv::AppendUtf8(bytes, line);
  wxMutexLocker hold(lock_);
  if (!zip_ || failed_) return false;
  wxLogNull quiet;
  Sha256Update(&digest_, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.length());
  zip_->Write(bytes.data(), bytes.length());
  if (zip_->LastWrite() != bytes.length() || !file_->IsOk()) NoteFailure();
  return !failed_;
}

bool BatchDatabaseWriter::Flush() {
  wxMutexLocker hold(lock_);
  if (!zip_ || failed_) return false;
  wxLogNull quiet;
  zip_->Sync();
  if (!zip_->IsOk() || !file_->IsOk()) NoteFailure();
  return !failed_;
}

bool BatchDatabaseWriter::Failed() const {
  wxMutexLocker hold(lock_);
  return failed_;
}

wxString BatchDatabaseWriter::GetFailure() const {
  wxMutexLocker hold(lock_);
  if (!failed_) return wxString();
  return wxString::Format("Temp folder %s cannot take the batch database: %s",
                          nv::EscapeControls(wxFileName(tempPath_).GetPath()), VfsErrorText(failureErrno_));
}

void BatchDatabaseWriter::CloseStreams(bool durable) {
  if (!zip_) return;
  wxLogNull quiet;
  // The file's bytes are on the device before any name shows it whole.
  if (durable) static_cast<DescriptorOutputStream *>(file_)->SyncAtClose(tempPath_);
  if (!zip_->Close()) NoteFailure();
  if (!file_->Close()) NoteFailure();
  zip_.reset();
  file_ = nullptr;
}

void BatchDatabaseWriter::Discard() {
  wxMutexLocker hold(lock_);
  if (done_) return;
  done_ = true;
  CloseStreams();
  if (created_) unlink(tempPath_.fn_str());
}

bool BatchDatabaseWriter::Finish(const wxString &finalPath, wxString *error, const std::function<void()> &beforeMove) {
  {
    wxMutexLocker hold(lock_);
    if (!done_ && zip_ && !failed_) {
      // The checksum closes the file whatever ended the batch: what was done imports.
      uint8_t sum[32];
      Sha256Finish(sum, &digest_);
      checksumLine_ = "!!" + Base64Encode(sum, sizeof sum);
      const wxScopedCharBuffer bytes = checksumLine_.utf8_str();
      wxLogNull quiet;
      zip_->Write(bytes.data(), bytes.length());
      if (zip_->LastWrite() != bytes.length()) NoteFailure();
    }
    CloseStreams(true);
  }
  if (beforeMove) beforeMove();
  if (done_ || Failed()) {
    // A file cut where the folder stopped taking it would never import: it goes.
    const wxString failure = GetFailure();
    Discard();
    *error = failure.empty() ? wxString::Format("Unable to create the batch database file %s", tempPath_) : failure;
    return false;
  }
  done_ = true;
  // Whatever took the final name while the batch ran (a detection file, a table) is
  // not replaced by the database.
  wxString reason;
  if (!VfsIsCloudPath(finalPath) && wxFileName::Exists(finalPath) && !IsBatchDatabaseFile(finalPath)) {
    reason = nv::EscapeControls(finalPath) + " is not a batch database file";
  } else if (!VfsRenameFile(tempPath_, finalPath, true, nullptr, &reason)) {
    if (reason.empty()) reason = "Unknown error";
  } else if (!VfsSyncFolder(FolderOf(finalPath), &reason)) {
    // The name may not survive a power cut: the batch is not said done.
    *error =
        wxString::Format("The batch database %s may not be on its disk: %s", nv::EscapeControls(finalPath), reason);
    return false;
  } else {
    return true;
  }
  const wxString kept = KeepAside(tempPath_);
  wxString ignored;
  VfsSyncFolder(FolderOf(kept), &ignored);
  *error = wxString::Format("The batch database is kept at %s: %s", nv::EscapeControls(kept), reason);
  return false;
}

bool IsKeptBatchDatabaseName(const wxString &name) {
  wxString rest;
  if (!name.StartsWith("db-", &rest)) return false;
  size_t i = 0;
  while (i < rest.length() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == 0 || !rest.Mid(i).StartsWith("-kept.qdb", &rest)) return false;
  if (rest.empty()) return true;
  if (!rest.StartsWith(".", &rest) || rest.empty()) return false;
  for (const wxUniChar c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsBatchDatabaseFile(const wxString &path) {
  wxLogNull quiet;
  struct stat st;
  if (stat(path.fn_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  wxFFileInputStream file(path, "rb");
  if (!file.IsOk()) return false;
  wxZlibInputStream unzip(file, wxZLIB_GZIP);
  char head[6];
  unzip.Read(head, sizeof head);
  return unzip.LastRead() == sizeof head && memcmp(head, "QbDbB1", sizeof head) == 0;
}
