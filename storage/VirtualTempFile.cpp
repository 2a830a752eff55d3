#include "storage/VirtualTempFile.h"

#include "foundation/CloudPath.h"
#include "foundation/VirtualFile.h"

#include <wx/log.h>

VirtualTempFile::VirtualTempFile(const wxString& path) : path_(path) {
    if (VfsIsCloudPath(path)) {
        cloud_.reset(new VirtualFile(path, "wb"));
        return;
    }
    wxLogNull quiet;
    local_.reset(new wxTempFile);
    local_->Open(path);
}

VirtualTempFile::~VirtualTempFile() {
    if (cloud_) {
        cloud_->SetAbandon(true);
        cloud_.reset();
        return;
    }
    // wxTempFile removes an uncommitted temp file itself.
    wxLogNull quiet;
    local_.reset();
}

bool VirtualTempFile::IsOpened() const {
    if (cloud_) return cloud_->IsOpened();
    return local_->IsOpened();
}

int64_t VirtualTempFile::Write(const void* data, size_t n) {
    if (cloud_) return cloud_->Write(data, n);
    if (!local_->IsOpened()) return 0;
    wxLogNull quiet;
    return local_->Write(data, n) ? 1 : 0;
}

bool VirtualTempFile::Seek(int64_t offset, wxSeekMode mode) {
    if (cloud_) return cloud_->Seek(offset, mode);
    if (!local_->IsOpened()) return false;
    wxLogNull quiet;
    return local_->Seek(static_cast<wxFileOffset>(offset), mode) != wxInvalidOffset;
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
    return local_->Commit();
}

void VirtualTempFile::Discard() {
    if (done_) return;
    done_ = true;
    if (cloud_) {
        cloud_->SetAbandon(true);
        return;
    }
    wxLogNull quiet;
    if (local_->IsOpened()) local_->Discard();
}
