/*
 * Writes stdout through stdio, checks every write and flush, and keeps only the first failure's
 * errno for Reason.
 */
#include "app/StandardOutput.h"

#include "storage/Vfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A failed stdio write may leave errno as it was; the stream's error flag still tells,
// and the descriptor why.
int WriteError() { return errno != 0 ? errno : VfsStreamWriteError(stdout); }

}  // namespace

void StandardOutput::Remember(int error) {
  int none = 0;
  // Only the first failure is kept: the exchange succeeds only while error_ is still zero, so
  // later errors leave it unchanged.
  error_.compare_exchange_strong(none, error);
  m_lasterror = wxSTREAM_WRITE_ERROR;
}

size_t StandardOutput::OnSysWrite(const void *buffer, size_t size) {
  if (Failed()) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return 0;
  }
  // Clearing errno first lets WriteError tell a fresh failure from a stale value; when errno is
  // zero, it falls back to the stream's own write error.
  errno = 0;
  const size_t written = fwrite(buffer, 1, size, stdout);
  if (written != size || ferror(stdout)) Remember(WriteError());
  return written;
}

void StandardOutput::Sync() {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) Remember(WriteError());
}

bool StandardOutput::Finish() {
  Sync();
  return !Failed();
}

wxString StandardOutput::Reason() const { return wxString::FromUTF8(strerror(error_.load())); }

bool FlushStandardOutput(wxString *reason) {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  *reason = wxString::FromUTF8(strerror(WriteError()));
  return false;
}
