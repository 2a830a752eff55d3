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

#include "foundation/Utf8Text.h"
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
  const wxString shown = nv::EscapeControls(path);
  // A batch that ends removes its lock file while it still holds the lock; one that
  // opened the file just before locks a file no longer under the name, and tries again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool made = true, writable = true;
    int fd = open(path.fn_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Readable by every user whatever the umask: a second user's batch reads the id.
      if (fchmod(fd, 0644) != 0) {
        // The lock holds all the same; such a batch names no process.
      }
    } else if (errno != EEXIST) {
      // A folder the batch cannot write: its refusal comes with the settings copy.
      const int error = errno;
      *reason = VfsErrorText(error);
      if (error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR ||
          error == ENOSPC || error == EDQUOT || error == ENAMETOOLONG || error == ELOOP)
        return kNoFile;
      *reason = shown + " cannot be made: " + *reason;
      return kRefused;
    } else {
      made = false;
      struct stat named;
      if (lstat(path.fn_str(), &named) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        *reason = shown + " cannot be looked at: " + VfsErrorText(errno);
        return kRefused;
      }
      if (!S_ISREG(named.st_mode)) {
        *reason = shown + (S_ISLNK(named.st_mode)   ? " is a symbolic link"
                           : S_ISDIR(named.st_mode) ? " is a folder"
                                                    : " is not a regular file");
        return kRefused;
      }
      // Never blocking on whatever took the name meanwhile; read-only is enough for
      // the lock when the file is another user's.
      fd = open(path.fn_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        writable = false;
        fd = open(path.fn_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ENOENT) continue;
        *reason = shown + " cannot be opened: " + VfsErrorText(errno);
        return kRefused;
      }
    }
    struct stat held;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      *reason = shown + " is not a regular file";
      return kRefused;
    }
    // A second name of another file (a hard link made in a shared folder) would have
    // that file written over with the process id.
    if (!made && held.st_nlink != 1) {
      close(fd);
      *reason = shown + " is another file's name too (a hard link)";
      return kRefused;
    }
    auto stillNamed = [&path, &held] {
      struct stat named;
      return lstat(path.fn_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    };
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        // A holder that just let go and removed its file is no holder.
        if (!stillNamed()) {
          close(fd);
          continue;
        }
        *holder = ReadHolder(fd);
      }
      close(fd);
      if (error == EWOULDBLOCK) return kInUse;
      *reason = VfsErrorText(error);
      return kNoLocks;
    }
    if (!stillNamed()) {
      close(fd);
      continue;
    }
    if (!made && !writable) {
      // Another user's file, left by a batch that no longer holds it: one of this
      // batch's own takes its place, so a second batch can name who holds the folder.
      // Where the folder does not let this user remove it, it is held as it is.
      if (unlink(path.fn_str()) == 0) {
        close(fd);
        continue;
      }
    }
    if (writable) {
      char text[32];
      const int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
      if (pwrite(fd, text, static_cast<size_t>(n), 0) != n || ftruncate(fd, n) != 0) {
        // The lock holds without the id; a second batch then names no process.
      }
    }
    fd_ = fd;
    path_ = path;
    return kTaken;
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
