#include "database/BatchDatabaseWriter.h"

#include <sys/stat.h>

#include <cstring>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "foundation/CloudPath.h"
#include "foundation/Utf8Text.h"
#include "storage/Vfs.h"

BatchDatabaseWriter::BatchDatabaseWriter(const wxString &tempPath) : tempPath_(tempPath) {
  Sha256Init(&digest_);
  Sha256Starts(&digest_);
  Sha256Update(&digest_, reinterpret_cast<const uint8_t *>(kBatchDatabaseSeed), 32);
  wxLogNull quiet;  // a failure is reported by the batch, once
  file_ = new wxFileOutputStream(tempPath);
  if (!file_->IsOk()) {
    delete file_;
    file_ = nullptr;
    return;
  }
  zip_.reset(new wxZlibOutputStream(file_, 9, wxZLIB_GZIP));
}

BatchDatabaseWriter::~BatchDatabaseWriter() {}

void BatchDatabaseWriter::WriteLine(const wxString &line) {
  // Valid UTF-8 whatever the line holds (a file name's raw bytes become U+FFFD).
  std::string bytes;
  nv::AppendUtf8(bytes, line);
  wxMutexLocker hold(lock_);
  if (!zip_) return;
  Sha256Update(&digest_, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.length());
  zip_->Write(bytes.data(), bytes.length());
  if (zip_->LastWrite() != bytes.length()) failed_ = true;
}

bool BatchDatabaseWriter::Finish(const wxString &finalPath, bool withChecksum, wxString *error) {
  wxMutexLocker hold(lock_);
  if (!zip_) {
    *error = wxString::Format("Unable to create the batch database file %s", tempPath_);
    return false;
  }
  if (withChecksum) {
    uint8_t sum[32];
    Sha256Finish(&digest_, sum);
    checksumLine_ = "!!" + Base64Encode(sum, sizeof sum);
    const wxScopedCharBuffer bytes = checksumLine_.utf8_str();
    zip_->Write(bytes.data(), bytes.length());
    if (zip_->LastWrite() != bytes.length()) failed_ = true;
  }
  if (!zip_->Close()) failed_ = true;
  if (!file_->Close()) failed_ = true;
  zip_.reset();
  file_ = nullptr;
  if (failed_) {
    *error = wxString::Format("Failed to write the batch database file %s", tempPath_);
    return false;
  }
  // Whatever took the final name while the batch ran (a detection file, a table) is
  // not replaced by the database.
  wxString reason;
  if (!VfsIsCloudPath(finalPath) && wxFileName::Exists(finalPath) && !IsBatchDatabaseFile(finalPath)) {
    reason = nv::EscapeControls(finalPath) + " is not a batch database file";
  } else if (!VfsRenameFile(tempPath_, finalPath, true, nullptr, &reason)) {
    if (reason.empty()) reason = "Unknown error";
  } else {
    return true;
  }
  *error = wxString::Format("The batch database is kept at %s: %s", nv::EscapeControls(tempPath_), reason);
  return false;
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
