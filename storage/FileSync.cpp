#include "storage/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "foundation/CloudPath.h"
#include "storage/Vfs.h"

namespace {

std::atomic<VfsSyncObserver> g_observer{nullptr};

void Tell(VfsSyncStep step, const wxString &path, const wxString &target = wxString()) {
  const VfsSyncObserver observer = g_observer.load();
  if (observer) observer(step, path, target);
}

bool Failed(int error, wxString *reason) {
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
  const int why = errno;
  close(fd);
  return ok || Failed(why, error);
}

bool VfsSyncFileSystem(const wxString &path, wxString *error) {
  if (VfsIsCloudPath(path)) return true;
  const int fd = OpenForSync(path.empty() ? wxString(".") : path, 0);
  if (fd < 0) return Failed(errno, error);
  Tell(VfsSyncStep::kFileSystem, path);
  const bool ok = syncfs(fd) == 0;
  const int why = errno;
  close(fd);
  return ok || Failed(why, error);
}

int VfsRenameLocal(const wxString &source, const wxString &target) {
  if (rename(source.fn_str(), target.fn_str()) != 0) return errno != 0 ? errno : EIO;
  Tell(VfsSyncStep::kRename, source, target);
  return 0;
}

void VfsObserveSyncs(VfsSyncObserver observer) { g_observer.store(observer); }
