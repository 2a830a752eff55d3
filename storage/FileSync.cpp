/*
 * Keeps a list of the local files and folders the program writes, under a mutex, and puts them on
 * the device on request. VfsSyncWritten takes the whole list at once, syncs the data of each
 * distinct regular file with fdatasync, and then fsyncs each folder where names were made, passing
 * over anything that has since vanished. VfsRenameLocal notes both the new name and the folder the
 * old name left. An optional observer, held atomically, is told of each sync and rename.
 */
#include "storage/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include <wx/filename.h>

#include "foundation/CloudPath.h"
#include "foundation/VirtualFile.h"
#include "storage/Vfs.h"

namespace {

// Atomic so that VfsObserveSyncs can replace the observer while other threads are syncing, without
// taking a lock.
std::atomic<VfsSyncObserver> g_observer{nullptr};

// What VfsSyncWritten puts on the disk.
struct Written {
  std::mutex lock;
  std::vector<wxString> files;
  std::set<wxString> folders;
};

Written &TheWritten() {
  static Written *written = new Written;  // used until the process ends
  return *written;
}

wxString FolderOf(const wxString &path) {
  const wxString folder = wxFileName(path).GetPath(wxPATH_GET_VOLUME);
  // A bare file name has no folder part; "." stands for the current directory, which holds that
  // name.
  return folder.empty() ? wxString(".") : folder;
}

void NoteFolder(const wxString &folder) {
  Written &w = TheWritten();
  std::lock_guard<std::mutex> hold(w.lock);
  w.folders.insert(folder);
}

void Tell(VfsSyncStep step, const wxString &path, const wxString &target = wxString()) {
  const VfsSyncObserver observer = g_observer.load();
  if (observer) observer(step, path, target);
}

bool Failed(int error, wxString *reason) {
  // An errno of 0 becomes EIO, so a failure always carries a reason. Returning false lets callers
  // write "return Failed(...)".
  if (reason) *reason = VfsErrorText(error != 0 ? error : EIO);
  return false;
}

// Opened for reading only: a sync needs no more, and a file or folder of another user
// that the batch may not write is still synced.
int OpenForSync(const wxString &path, int flags) {
  int fd;
  do {
    fd = open(path.fn_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

template <typename Call>
bool Retried(Call call) {
  int result;
  do {
    // The call follows the fsync convention of returning 0 on success; an attempt cut short by a
    // signal is repeated.
    result = call();
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

bool VfsSyncData(int fd, const wxString &path, wxString *error) {
  Tell(VfsSyncStep::kData, path);
  if (Retried([fd] { return fdatasync(fd); })) return true;
  return Failed(errno, error);
}

bool VfsSyncFile(const wxString &path, wxString *error) {
  if (VfsIsCloudPath(path)) return true;
  const int fd = OpenForSync(path, 0);
  if (fd < 0) return Failed(errno, error);
  const bool ok = VfsSyncData(fd, path, error);
  close(fd);
  return ok;
}

bool VfsSyncFolder(const wxString &folder, wxString *error) {
  if (VfsIsCloudPath(folder)) return true;
  const wxString name = folder.empty() ? wxString(".") : folder;
  const int fd = OpenForSync(name, O_DIRECTORY);
  if (fd < 0) return Failed(errno, error);
  Tell(VfsSyncStep::kFolder, name);
  const bool ok = Retried([fd] { return fsync(fd); });
  // errno is saved here because close can overwrite it before Failed reads it.
  const int why = errno;
  close(fd);
  return ok || Failed(why, error);
}

int VfsRenameLocal(const wxString &source, const wxString &target) {
  if (rename(source.fn_str(), target.fn_str()) != 0) return errno != 0 ? errno : EIO;
  Tell(VfsSyncStep::kRename, source, target);
  VfsNoteWritten(target);
  // The old name was removed from the source folder, so that folder's entries need syncing too.
  // The target's folder is noted by VfsNoteWritten.
  NoteFolder(FolderOf(source));
  return 0;
}

void VfsRecordWrites() { VirtualFile::SetWrittenObserver(VfsNoteWritten); }

void VfsNoteWritten(const wxString &path) {
  if (path.empty() || VfsIsCloudPath(path)) return;
  Written &w = TheWritten();
  std::lock_guard<std::mutex> hold(w.lock);
  w.files.push_back(path);
  w.folders.insert(FolderOf(path));
}

bool VfsSyncWritten(wxString *error) {
  std::vector<wxString> files;
  std::set<wxString> folders;
  {
    Written &w = TheWritten();
    std::lock_guard<std::mutex> hold(w.lock);
    // The swap empties the shared lists while the lock is held. Notes made during this sync wait
    // for the next call, and the slow syncs run without the lock.
    files.swap(w.files);
    folders.swap(w.folders);
  }
  // A file written twice (a header patched after its commit) is synced once.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  bool ok = true;
  auto failed = [&ok, error](const wxString &path, const wxString &why) {
    // Only the first failure's text is kept; any later failure just keeps ok false.
    if (ok && error) *error = path + ": " + why;
    ok = false;
  };
  for (const wxString &path : files) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open of a FIFO from waiting.
    // The fstat check then skips anything that is not a regular file.
    const int fd = OpenForSync(path, O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // Renamed on (a part file), moved or removed since: its new name is noted.
      if (errno != ENOENT) failed(path, VfsErrorText(errno));
      continue;
    }
    struct stat st;
    wxString why;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !VfsSyncData(fd, path, &why)) failed(path, why);
    close(fd);
  }
  for (const wxString &folder : folders) {
    wxString why;
    struct stat st;
    // A folder that no longer exists is skipped. Any other stat failure falls through to
    // VfsSyncFolder, which reports it.
    if (stat(folder.fn_str(), &st) != 0 && errno == ENOENT) continue;
    if (!VfsSyncFolder(folder, &why)) failed(folder, why);
  }
  return ok;
}

void VfsObserveSyncs(VfsSyncObserver observer) { g_observer.store(observer); }
