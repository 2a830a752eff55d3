#include "foundation/VirtualFile.h"

#include "foundation/CloudPath.h"
#include "foundation/CloudStore.h"

#include <wx/convauto.h>
#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<VirtualFile::WrittenObserver> g_writtenObserver{nullptr};

}  // namespace

void VirtualFile::SetWrittenObserver(WrittenObserver observer) { g_writtenObserver.store(observer); }

void VirtualFile::TellWritten() {
  if (!written_) return;
  written_ = false;
  const WrittenObserver observer = g_writtenObserver.load();
  if (observer) observer(path_);
}

VirtualFile::VirtualFile(const wxString &path, const wxString &mode) : path_(path), mode_(mode) {
  const wxString key = CloudKeyFromPath(path);
  if (!key.empty()) {
    cloud_ = true;
    CloudStore *store = GetCloudStore();
    if (store)
      object_ = store->Open(key, mode);
    else
      cloudError_ = "No object store is available for " + path;
    return;
  }
  // wx reports open failures through its log; callers get GetLastError instead.
  wxLogNull quiet;
  local_.reset(new wxFFile);
  errno = 0;
  if (!local_->Open(path, mode)) {
    NoteErrno();
    return;
  }
  written_ = mode.find_first_of("wa+") != wxString::npos;
}

VirtualFile::VirtualFile(std::vector<uint8_t> bytes) : mode_("rb"), memory_(std::move(bytes)) {
  // fmemopen wants a real buffer even for no bytes.
  if (memory_.empty()) memory_.reserve(1);
  local_.reset(new wxFFile);
  errno = 0;
  FILE *fp = fmemopen(memory_.data(), memory_.size(), "rb");
  if (fp)
    local_->Attach(fp, "<memory>");
  else
    NoteErrno();
}

VirtualFile::~VirtualFile() {
  if (object_ && !abandon_ && object_->IsOpened()) object_->Close();
  if (local_ && local_->IsOpened()) {
    wxLogNull quiet;
    if (!local_->Close()) local_->Detach();
  }
  TellWritten();
}

void VirtualFile::NoteErrno() {
  if (errno != 0) lastErrno_ = errno;
}

bool VirtualFile::IsOpened() const {
  if (cloud_) return object_ && object_->IsOpened();
  return local_ && local_->IsOpened();
}

bool VirtualFile::Close() {
  if (cloud_) return object_ && object_->Close();
  if (!local_->IsOpened()) return true;
  wxLogNull quiet;
  errno = 0;
  bool ok = local_->Close();
  if (!ok) {
    NoteErrno();
    // fclose frees the stream even when its last flush fails (a full
    // disk), but the framework keeps the pointer and would close it again.
    local_->Detach();
  }
  TellWritten();
  return ok;
}

int64_t VirtualFile::Read(void *buffer, size_t n) {
  if (cloud_) {
    if (n == 0) return 0;
    if (!object_) {
      readFailed_ = true;
      return -1;
    }
    // The object hands out at most what one buffered piece holds per call.
    uint8_t *out = static_cast<uint8_t *>(buffer);
    size_t got = 0;
    while (got < n) {
      int64_t r = object_->Read(out + got, n - got);
      if (r == 0) break;
      if (r < 0) {
        readFailed_ = true;
        return got == 0 ? -1 : static_cast<int64_t>(got);
      }
      got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
  }
  if (!local_->IsOpened()) return 0;
  wxLogNull quiet;
  errno = 0;
  size_t r = local_->Read(buffer, n);
  if (r < n && local_->Error()) {
    readFailed_ = true;
    NoteErrno();
  }
  return static_cast<int64_t>(r);
}

bool VirtualFile::ReadFully(void *buffer, size_t n) {
  uint8_t *out = static_cast<uint8_t *>(buffer);
  size_t got = 0;
  while (got < n) {
    const int64_t r = Read(out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int64_t VirtualFile::Write(const void *data, size_t n) {
  if (cloud_) return object_ ? object_->Write(data, n) : -1;
  if (!local_->IsOpened()) return 0;
  wxLogNull quiet;
  errno = 0;
  size_t w = local_->Write(data, n);
  if (w < n) NoteErrno();
  return static_cast<int64_t>(w);
}

bool VirtualFile::WriteString(const wxString &text) {
  // The object answers 1, 0 or -1 ("not open for writing"); only 1 is success.
  if (cloud_) return object_ && object_->WriteString(text) == 1;
  if (!local_->IsOpened()) return false;
  wxLogNull quiet;
  errno = 0;
  bool ok = local_->Write(text, wxConvAuto());
  if (!ok) NoteErrno();
  return ok;
}

bool VirtualFile::Seek(int64_t offset, wxSeekMode mode) {
  if (cloud_) return object_ && object_->Seek(offset, mode);
  if (!local_->IsOpened()) return false;
  wxLogNull quiet;
  errno = 0;
  bool ok = local_->Seek(static_cast<wxFileOffset>(offset), mode);
  if (!ok) NoteErrno();
  return ok;
}

int64_t VirtualFile::Tell() const {
  if (cloud_) return object_ ? object_->Tell() : -1;
  if (!local_->IsOpened()) return -1;
  wxLogNull quiet;
  return static_cast<int64_t>(local_->Tell());
}

int64_t VirtualFile::Length() const {
  if (cloud_) return object_ ? object_->Length() : -1;
  if (!local_->IsOpened()) return -1;
  // A regular file read only: its size without the three seeks of the stream's own
  // answer, which every reader asks for as it opens. A file being written may still
  // hold bytes in the stream's buffer, which only the seeks count.
  if (mode_ == "rb") {
    const int fd = fileno(local_->fp());
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  }
  wxLogNull quiet;
  return static_cast<int64_t>(local_->Length());
}

bool VirtualFile::Eof() const {
  if (cloud_) return !object_ || object_->Tell() >= object_->Length();
  if (!local_->IsOpened()) return true;
  return local_->Eof();
}

bool VirtualFile::Flush() {
  if (cloud_) return object_ && object_->Flush();
  if (!local_->IsOpened()) return false;
  wxLogNull quiet;
  errno = 0;
  bool ok = local_->Flush();
  if (!ok) NoteErrno();
  return ok;
}

bool VirtualFile::Error() const {
  if (readFailed_) return true;
  return !cloud_ && local_->IsOpened() && local_->Error();
}

void VirtualFile::SetUnbuffered() {
  if (!cloud_ && local_->IsOpened()) setvbuf(local_->fp(), nullptr, _IONBF, 0);
}

bool VirtualFile::Truncate(int64_t length) {
  if (cloud_ || !local_->IsOpened()) return false;
  wxLogNull quiet;
  FILE *fp = local_->fp();
  errno = 0;
  // Whatever the stream still holds is dropped with the failed write.
  clearerr(fp);
  const off_t at = static_cast<off_t>(length);
  if (ftruncate(fileno(fp), at) != 0 || fseeko(fp, at, SEEK_SET) != 0) {
    NoteErrno();
    return false;
  }
  return true;
}

wxString VirtualFile::GetLastError() const {
  if (cloud_) {
    if (object_) return object_->GetLastError();
    if (!cloudError_.empty()) return cloudError_;
    return "Unknown error";
  }
  if (lastErrno_ != 0) return wxSysErrorMsgStr(static_cast<unsigned long>(lastErrno_));
  return "Unknown error";
}
