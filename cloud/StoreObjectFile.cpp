// The streaming file half of an object-store object.
//
// Reading asks for one chunk per ranged GET into one of two buffers while the caller
// reads the other; the object's read thread fetches the chunk after the one the caller
// fetched itself. Everything the caller and the read thread share is atomic or touched
// under the fill lock, and no byte reaches the caller before the answer has shown it
// is the range that was asked for. A chunk cut short is asked for again from its first
// missing byte, so that bytes the caller may already be reading are never written
// twice. Writing goes to a local temp file that Close uploads in one PUT.
#include "cloud/StoreObject.h"

#include "cloud/CurlHandlePool.h"
#include "foundation/Digests.h"
#include "foundation/ThreadStarts.h"

#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kPiece = 4096;

std::mutex g_uploadFolderLock;
wxString g_uploadFolder;

wxString UploadFolder() {
  std::lock_guard<std::mutex> lock(g_uploadFolderLock);
  if (!g_uploadFolder.empty()) return g_uploadFolder;
  return wxFileName::GetTempDir();
}

// The value of one header in the kept status and header text, "" when absent.
std::string HeaderValue(const wxString &statusText, const char *name) {
  const std::string text(statusText.utf8_str());
  const size_t nameLength = std::strlen(name);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() > nameLength && line[nameLength] == ':' && strncasecmp(line.c_str(), name, nameLength) == 0) {
      std::string value = line.substr(nameLength + 1);
      const size_t first = value.find_first_not_of(" \t");
      const size_t last = value.find_last_not_of(" \t\r");
      return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
  }
  return std::string();
}

// A decimal count of 64 bits, -1 when the text is not one.
int64_t ParseCount(const std::string &text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "bytes first-last/total" naming exactly the range asked for, of an object of the size
// the HEAD answer gave.
bool ContentRangeIs(const std::string &value, int64_t first, int64_t last, int64_t total) {
  if (value.compare(0, 6, "bytes ") != 0) return false;
  const size_t dash = value.find('-', 6);
  const size_t slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  if (ParseCount(value.substr(6, dash - 6)) != first) return false;
  if (ParseCount(value.substr(dash + 1, slash - dash - 1)) != last) return false;
  const std::string all = value.substr(slash + 1);
  return all == "*" || ParseCount(all) == total;
}

size_t ReadUpload(char *buffer, size_t size, size_t count, void *file) {
  return std::fread(buffer, size, count, static_cast<FILE *>(file));
}

}  // namespace

class StoreReadThread : public wxThread {
public:
  explicit StoreReadThread(StoreObject *owner) : wxThread(wxTHREAD_JOINABLE), owner_(owner) {}
  void Wake() { wake_.Post(); }
  void Stop() {
    stop_ = true;
    wake_.Post();
  }

protected:
  ExitCode Entry() override {
    wake_.Wait();
    while (!stop_) {
      for (;;) {
        bool more;
        {
          wxMutexLocker lock(owner_->fillLock_);
          more = !stop_ && owner_->FillBuffer();
        }
        owner_->dataReady_.Post();
        if (!more || stop_) break;
      }
      if (stop_) break;
      wake_.Wait();
    }
    return nullptr;
  }

private:
  StoreObject *owner_;
  std::atomic<bool> stop_{false};
  wxSemaphore wake_{0, 1};
};

void StoreObject::SetUploadFolder(const wxString &folder) {
  std::lock_guard<std::mutex> lock(g_uploadFolderLock);
  g_uploadFolder = folder;
  if (!g_uploadFolder.empty() && !wxFileName::IsPathSeparator(g_uploadFolder.Last())) {
    g_uploadFolder += wxFileName::GetPathSeparator();
  }
}

void StoreObject::Barrier() { wxMutexLocker lock(fillLock_); }

wxString StoreObject::SettledError() {
  wxMutexLocker lock(fillLock_);
  return cause_.empty() ? lastError_ : cause_;
}

void StoreObject::StopReadThread() {
  open_ = false;
  readable_ = false;
  if (!readThread_) return;
  readThread_->Stop();
  readThread_->Wait();
  delete readThread_;
  readThread_ = nullptr;
}

void StoreObject::RemoveUploadFile() {
  if (!upload_) return;
  wxLogNull quiet;
  upload_->Close();
  upload_.reset();
  wxRemoveFile(uploadName_);
  uploadName_.clear();
}

bool StoreObject::InBuffer(int b, int64_t position) const {
  const int64_t start = bufferStart_[b].load();
  return position >= start && position < start + kChunk;
}

void StoreObject::Open(const wxString &keyText, const wxString &mode) {
  RemoveUploadFile();
  wxString key = keyText;
  key.Replace("\\", "/");
  {
    // The read thread may be between two rounds of the last object: once the read
    // flag is down it fetches nothing more.
    wxMutexLocker lock(fillLock_);
    open_ = false;
    readable_ = false;
    bucket_ = session_.Snapshot()->bucket;
    key_ = UrlEncode(key, false);
    mode_ = mode;
    size_ = 0;
    position_ = 0;
    for (int b = 0; b < 2; ++b) {
      fillCount_[b] = 0;
      bufferStart_[b] = -kChunk;
    }
    fillIndex_ = 0;
    uploadFailed_ = false;
    ClearCause();
  }
  if (mode.Contains("w")) {
    // An object opened for writing is never read, so its HEAD answer would go unused.
    const wxString prefix = UploadFolder() + "noctivagrant_s3_";
    std::unique_ptr<wxFFile> file(new wxFFile);
    wxString name;
    {
      wxLogNull quiet;
      name = wxFileName::CreateTempFileName(prefix, file.get());
    }
    if (name.empty() || !file->IsOpened()) {
      lastError_ = wxString::Format("Unable to open temporary file %s\n", name.empty() ? prefix : name);
      if (!name.empty()) wxRemoveFile(name);
      return;
    }
    upload_ = std::move(file);
    uploadName_ = name;
    open_ = true;
    return;
  }
  if (mode.Contains("+")) {
    lastError_ = "Objects in the object store cannot be opened for update";
    return;
  }
  if (Head(bucket_, key_)) return;
  // Sized in 64 bits: a long night is read as its local copy is.
  const int64_t length = ContentLength();
  if (!buffersMade_) {
    for (ChunkArray &b : buffers_) {
      if (!b.Init(1, kPiece) || !b.Grow(static_cast<size_t>(kChunk) - 1)) {
        lastError_ = "Out of memory for the object's buffers";
        return;
      }
    }
    buffersMade_ = true;
  }
  if (!readThread_) {
    PrepareThreadStarts();
    StoreReadThread *thread = new StoreReadThread(this);
    if (thread->Run() != wxTHREAD_NO_ERROR) {
      delete thread;
      lastError_ = "Unable to start the object's read thread";
      return;
    }
    readThread_ = thread;
  }
  wxMutexLocker lock(fillLock_);
  size_ = length;
  readable_ = true;
  open_ = true;
}

int StoreObject::Read(void *buffer, size_t n) {
  if (!open_ || !readable_) return -1;
  const int64_t position = position_;
  if (position >= size_) return 0;
  if (n == 0) return 0;
  if (!InBuffer(0, position) && !InBuffer(1, position)) {
    {
      wxMutexLocker lock(fillLock_);
      FillBuffer();
    }
    readThread_->Wake();
  }
  const int b = InBuffer(0, position) ? 0 : 1;
  if (!InBuffer(b, position)) return -1;
  while (position >= bufferStart_[b].load() + fillCount_[b].load()) {
    if (!open_) return -1;
    dataReady_.Wait();
  }
  if (!open_) return -1;
  const size_t offset = static_cast<size_t>(position - bufferStart_[b].load());
  const size_t available = static_cast<size_t>(fillCount_[b].load()) - offset;
  const size_t inPiece = kPiece - offset % kPiece;
  const size_t count = std::min(n, std::min(available, inPiece));
  std::memcpy(buffer, buffers_[b].Chunk(offset / kPiece) + offset % kPiece, count);
  position_ = position + static_cast<int64_t>(count);
  return static_cast<int>(count);
}

void StoreObject::FileSink::OnRequestStart() {
  // The bytes of an earlier attempt stay: this one asks only for what they lack.
  StoreObject *o = owner_;
  o->overflowed_ = false;
  o->answerChecked_ = false;
  o->answerBad_ = false;
  o->errorAnswer_ = false;
}

size_t StoreObject::FileSink::OnBodyData(const char *data, size_t size) {
  return StoreObject::OnBodyData(data, 1, size, owner_);
}

size_t StoreObject::OnBodyData(const char *data, size_t size, size_t count, void *object) {
  StoreObject *o = static_cast<StoreObject *>(object);
  const size_t n = size * count;
  const int i = o->fillIndex_.load();
  if (!o->answerChecked_) {
    // Decided before the first byte is handed on: the caller may read it at once.
    o->answerChecked_ = true;
    long code = 0;
    curl_easy_getinfo(o->handle_, CURLINFO_RESPONSE_CODE, &code);
    if (code > 299) o->errorAnswer_ = true;
    const int64_t last = o->bufferStart_[i].load() + o->expected_ - 1;
    const int64_t first = o->rangeFirst_;
    if (code == 206) {
      const std::string range = HeaderValue(o->StatusText(), "Content-Range");
      o->answerBad_ = !ContentRangeIs(range, first, last, o->size_);
      if (o->answerBad_) o->badAnswer_ = "the object store answered with another range (Content-Range: " + range + ")";
    } else if (code == 200) {
      // The whole object serves as the range only when the range is the whole object.
      o->answerBad_ = !(first == 0 && last + 1 == o->size_.load());
      if (o->answerBad_) o->badAnswer_ = "the object store ignored the Range and sent the whole object";
    } else if (code <= 299) {
      o->answerBad_ = true;
      o->badAnswer_ = "the object store answered a ranged request with status " + std::to_string(code);
    }
  }
  if (o->errorAnswer_) return n;  // an error document, kept out of the object's bytes
  if (o->answerBad_) return 0;
  const int64_t filled = o->fillCount_[i].load();
  if (filled + static_cast<int64_t>(n) > o->expected_) {
    o->overflowed_ = true;
    return 0;
  }
  ChunkArray &buffer = o->buffers_[i];
  size_t done = 0;
  size_t at = static_cast<size_t>(filled);
  while (done < n) {
    const size_t k = std::min(n - done, kPiece - at % kPiece);
    std::memcpy(buffer.Chunk(at / kPiece) + at % kPiece, data + done, k);
    done += k;
    at += k;
  }
  o->fillCount_[i].store(filled + static_cast<int64_t>(n));
  o->dataReady_.Post();
  return n;
}

bool StoreObject::FillBuffer() {
  if (!readable_ || !open_) return false;
  const int i = fillIndex_.load();
  const int other = 1 - i;
  const int64_t position = position_.load();
  const int64_t size = size_.load();
  if (InBuffer(i, position)) return false;
  int64_t start = position;
  if (InBuffer(other, position)) start = bufferStart_[other].load() + kChunk;
  if (start >= size) return false;
  // The count drops before the start moves, so a reader never pairs the new start
  // with the old count.
  fillCount_[i] = 0;
  bufferStart_[i] = start;
  const int64_t length = std::min(kChunk, size - start);
  const int64_t last = start + length - 1;
  expected_ = length;
  errorAnswer_ = false;
  answerBad_ = false;
  overflowed_ = false;
  const std::string key(key_.utf8_str());
  const std::string range = std::to_string(start) + "-" + std::to_string(last);

  AcquireConnection();
  curl_easy_reset(handle_);
  SetBodySink(&fileSink_);
  bool failed = false;
  int attempt = 1;
  for (;; ++attempt) {
    if (attempt > 1) RetryPause(attempt - 1);
    // A chunk cut short is asked for again from its first missing byte.
    rangeFirst_ = start + fillCount_[i].load();
    const std::string asked = std::to_string(rangeFirst_) + "-" + std::to_string(last);
    curl_easy_setopt(handle_, CURLOPT_RANGE, asked.c_str());
    // The host is taken after the credentials are current, as the request will sign.
    EnsureCredentials();
    StoreRequest r;
    r.method = "GET";
    r.hostHeader = bucket_ + "." + EndpointHost();
    r.urlHost = EndpointHost();
    r.path = "/" + key_;
    failed = PerformOnce(r);
    // A store that answers with other bytes than those asked for does so again.
    if (answerBad_ || overflowed_) break;
    const bool shortBody = !failed && fillCount_[i].load() < length;
    if (!failed && !shortBody) break;
    if (attempt >= kStoreAttempts || !readable_ || (failed && !LastAttemptTransient())) break;
  }
  SetBodySink(nullptr);
  curl_easy_setopt(handle_, CURLOPT_RANGE, nullptr);
  ReleaseConnection();

  const int64_t got = fillCount_[i].load();
  const wxString tries = attempt > 1 ? wxString::Format(" (%d attempts)", attempt) : wxString();
  const bool refused = failed && !answerBad_ && !overflowed_;
  if (!refused && !answerBad_ && !overflowed_ && got == length) {
    fillIndex_ = other;
    return true;
  }
  wxString why;
  if (refused) {
    why = attemptCause_ + tries;
  } else if (overflowed_) {
    why = wxString::Format("the object store sent more than the %lld bytes asked for", static_cast<long long>(length));
  } else if (answerBad_) {
    why = wxString::FromUTF8(badAnswer_);
  } else {
    why = wxString::Format("the object store sent %lld of %lld bytes", static_cast<long long>(got),
                           static_cast<long long>(length)) +
          tries;
  }
  // One line per failed fetch, with its cause, beside the program's own messages and
  // never in what it prints as its work.
  std::fprintf(stderr, "Object store read of bytes %s of %s failed: %s\n", range.c_str(), key.c_str(),
               static_cast<const char *>(why.utf8_str()));
  std::fflush(stderr);
  if (refused) {
    NoteCause(why);
  } else {
    lastError_ = wxString::Format("The object store did not send bytes %s of %s", range, key_);
    NoteCause(why + " (bytes " + wxString::FromUTF8(range) + " of " + wxString::FromUTF8(key) + ")");
  }
  open_ = false;
  return false;
}

bool StoreObject::Seek(int64_t offset, wxSeekMode mode) {
  if (upload_) {
    wxLogNull quiet;
    return upload_->Seek(static_cast<wxFileOffset>(offset), mode);
  }
  wxMutexLocker lock(fillLock_);
  int64_t to = offset;
  if (mode == wxFromCurrent) to = position_ + offset;
  if (mode == wxFromEnd) to = size_ + offset;
  if (to < 0) return false;
  position_ = std::min(to, size_.load());
  return true;
}

int64_t StoreObject::Tell() const {
  if (upload_) {
    wxLogNull quiet;
    return static_cast<int64_t>(upload_->Tell());
  }
  return position_;
}

int StoreObject::Write(const void *data, size_t n) {
  if (!open_ || !upload_) return -1;
  wxLogNull quiet;
  const size_t written = upload_->Write(data, n);
  if (written != n) uploadFailed_ = true;
  return static_cast<int>(written);
}

int StoreObject::WriteString(const wxString &text) {
  if (!open_ || !upload_) return -1;
  wxLogNull quiet;
  if (upload_->Write(text, wxConvAuto())) return 1;
  uploadFailed_ = true;
  return 0;
}

bool StoreObject::Flush() {
  if (!upload_) return true;
  wxLogNull quiet;
  if (upload_->Flush()) return true;
  uploadFailed_ = true;
  return false;
}

bool StoreObject::UploadFile() {
  ClearCause();
  FILE *fp = upload_->fp();
  wxLogNull quiet;
  if (uploadFailed_ || !upload_->Flush()) {
    lastError_ = "Unable to write temporary file " + uploadName_;
    return false;
  }
  const wxFileOffset length = upload_->Length();
  if (length < 0 || !upload_->Seek(0)) {
    lastError_ = "Unable to read temporary file " + uploadName_;
    return false;
  }
  Sha256Context sha;
  Sha256Init(&sha);
  uint8_t block[kPiece];
  wxFileOffset hashed = 0;
  while (hashed < length) {
    const size_t got = std::fread(block, 1, sizeof block, fp);
    if (got == 0) {
      lastError_ = "Unable to read temporary file " + uploadName_;
      return false;
    }
    Sha256Update(&sha, block, got);
    hashed += static_cast<wxFileOffset>(got);
  }
  uint8_t digest[32];
  Sha256Finish(digest, &sha);
  if (!upload_->Seek(0)) {
    lastError_ = "Unable to read temporary file " + uploadName_;
    return false;
  }
  Barrier();
  EnsureCredentials();
  AcquireConnection();
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &ReadUpload);
  curl_easy_setopt(handle_, CURLOPT_READDATA, fp);
  curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  StoreRequest r;
  r.method = "PUT";
  r.hostHeader = bucket_ + "." + EndpointHost();
  r.urlHost = EndpointHost();
  r.path = "/" + key_;
  r.payloadHash = wxString::FromUTF8(HexLower(digest, 32));
  // Each attempt sends the file from its start.
  r.rewindBody = [fp] { return std::fseek(fp, 0, SEEK_SET) == 0; };
  const bool failed = Perform(r);
  ReleaseConnection();
  return !failed;
}

bool StoreObject::Close() {
  if (open_ && upload_) {
    open_ = false;
    const bool ok = UploadFile();
    RemoveUploadFile();
    return ok;
  }
  if (upload_) {
    std::fprintf(stderr, "NOTE: file ptr after close?\n");
    std::fflush(stderr);
    RemoveUploadFile();
    return false;
  }
  open_ = false;
  readable_ = false;
  return true;
}
