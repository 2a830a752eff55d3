#include "app/OutputFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <wx/filename.h>
#include <wx/utils.h>

#include "storage/Vfs.h"

const char *const OutputFolderLock::kFileName = ".noctivagrant.lock";

namespace {

// The holder writes its process id right after it took the lock: a second batch that
// comes in between waits that long for it.
long ReadHolder(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n > 0) {
      char *end = nullptr;
      const long pid = strtol(text, &end, 10);
      if (end != text && pid > 0) return pid;
    }
    wxMilliSleep(2);
  }
  return 0;
}

}  // namespace

OutputFolderLock::Outcome OutputFolderLock::Take(const wxString &folder, long *holder, wxString *reason) {
  Release();
  *holder = 0;
  const wxString path = wxFileName(folder, kFileName).GetFullPath();
  // A batch that ends removes its lock file while it still holds the lock; one that
  // opened the file just before locks a file no longer under the name, and tries again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = open(path.fn_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      *reason = VfsErrorText(errno);
      return kNoFile;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) *holder = ReadHolder(fd);
      close(fd);
      if (error == EWOULDBLOCK) return kInUse;
      *reason = VfsErrorText(error);
      return kNoLocks;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path.fn_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      char text[32];
      const int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
      if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        // The lock holds without the id; a second batch then names no process.
      }
      fd_ = fd;
      path_ = path;
      return kTaken;
    }
    close(fd);
  }
  *reason = "its lock file keeps being replaced";
  return kNoLocks;
}

void OutputFolderLock::Release() {
  if (fd_ < 0) return;
  unlink(path_.fn_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}
