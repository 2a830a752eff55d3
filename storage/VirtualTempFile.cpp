#include "storage/VirtualTempFile.h"

#include "foundation/CloudPath.h"
#include "foundation/VirtualFile.h"
#include "storage/FileSync.h"
#include "storage/Vfs.h"

#include <wx/log.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

VirtualTempFile::VirtualTempFile(const wxString &path) : path_(path) {
  if (VfsIsCloudPath(path)) {
    cloud_.reset(new VirtualFile(path, "wb"));
    return;
  }
  wxLogNull quiet;
  part_ = VfsPartFileBeside(path);
  local_.reset(new wxFile);
  // Created afresh, never over a file of the same name.
  if (!local_->Create(part_, false)) NoteFailure(local_->GetLastError());
}

VirtualTempFile::~VirtualTempFile() {
  if (cloud_) {
    cloud_->SetAbandon(true);
    cloud_.reset();
    return;
  }
  Discard();
}

void VirtualTempFile::NoteFailure(int error) { lastErrno_ = error != 0 ? error : EIO; }

bool VirtualTempFile::IsOpened() const {
  if (cloud_) return cloud_->IsOpened();
  return local_->IsOpened();
}

int64_t VirtualTempFile::Write(const void *data, size_t n) {
  if (cloud_) return cloud_->Write(data, n);
  if (!local_->IsOpened()) return 0;
  wxLogNull quiet;
  // A write the disk could take only in part is followed by one that says why.
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    local_->ClearLastError();
    const size_t wrote = local_->Write(p, n);
    if (wrote == 0) {
      NoteFailure(local_->GetLastError());
      return 0;
    }
    p += wrote;
    n -= wrote;
  }
  return 1;
}

bool VirtualTempFile::Seek(int64_t offset, wxSeekMode mode) {
  if (cloud_) return cloud_->Seek(offset, mode);
  if (!local_->IsOpened()) return false;
  wxLogNull quiet;
  if (local_->Seek(static_cast<wxFileOffset>(offset), mode) != wxInvalidOffset) return true;
  NoteFailure(local_->GetLastError());
  return false;
}

int64_t VirtualTempFile::Tell() const {
  if (cloud_) return cloud_->Tell();
  if (!local_->IsOpened()) return -1;
  wxLogNull quiet;
  return static_cast<int64_t>(local_->Tell());
}

bool VirtualTempFile::Commit() {
  // A file that never opened has nothing to show; the object store would
  // otherwise answer a close of an unopened object with success.
  if (done_ || !IsOpened()) return false;
  done_ = true;
  if (cloud_) return cloud_->Close();
  wxLogNull quiet;
  // Its bytes start on their way to the disk now, so that the sync before the batch
  // says it is done finds them there and waits for nothing.
  if (local_->fd() >= 0) sync_file_range(local_->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  bool ok = local_->Close();
  if (!ok) NoteFailure(local_->GetLastError());
  if (ok) {
    const int error = VfsRenameLocal(part_, path_);
    if (error != 0) {
      NoteFailure(error);
      ok = false;
    }
  }
  if (!ok) wxRemoveFile(part_);
  return ok;
}

void VirtualTempFile::Discard() {
  if (done_) return;
  done_ = true;
  if (cloud_) {
    cloud_->SetAbandon(true);
    return;
  }
  if (!local_->IsOpened()) return;
  wxLogNull quiet;
  local_->Close();
  wxRemoveFile(part_);
}

wxString VirtualTempFile::GetLastError() const {
  if (cloud_) return cloud_->GetLastError();
  return VfsErrorText(lastErrno_);
}
