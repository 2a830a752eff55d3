#include "storage/Vfs.h"

#include "foundation/CloudPath.h"
#include "foundation/CloudStore.h"
#include "foundation/VirtualFile.h"
#include "storage/CloudKeyCache.h"
#include "storage/FileSync.h"

#include <wx/log.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {

const size_t kCopyBlock = 4096;
// The longest file name (in bytes) the usual file systems take.
const size_t kNameBytes = 255;

bool CloudExists(const wxString &key) {
  if (CloudKeyCache::Get().Find(key, nullptr)) return true;
  CloudStore *store = GetCloudStore();
  int64_t size = 0;
  return store && store->Head(key, &size);
}

bool PathExists(const wxString &path) {
  const wxString key = CloudKeyFromPath(path);
  if (!key.empty()) return CloudExists(key);
  return wxFileExists(path);
}

int64_t WalkCloud(wxString key, bool descend, bool withFolderKeys, wxArrayString &files, wxString *error) {
  if (!key.EndsWith("/")) key += "/";
  CloudKeyCache &cache = CloudKeyCache::Get();
  cache.Clear();
  files.Clear();
  CloudStore *store = GetCloudStore();
  if (!store) return -1;
  const wxString root = store->RootPrefix();

  std::deque<wxString> queue{key};
  // A store that names a folder twice (or one below itself) must not list it twice.
  std::set<wxString> listed;
  wxArrayString names, lastModified, subPrefixes;
  std::vector<int64_t> sizes;
  while (!queue.empty()) {
    const wxString prefix = queue.front();
    queue.pop_front();
    if (!listed.insert(prefix).second) continue;
    names.Clear();
    lastModified.Clear();
    subPrefixes.Clear();
    sizes.clear();
    if (!store->ListAll(prefix, names, lastModified, sizes, subPrefixes, withFolderKeys, error)) return -1;
    for (size_t i = 0; i < names.size(); ++i) {
      const wxString full = prefix + names[i];
      files.Add(CloudPathFromKey(full, root));
      cache.Add(full, i < sizes.size() ? sizes[i] : 0);
    }
    if (descend)
      for (const wxString &sub : subPrefixes) queue.push_back(prefix + sub);
  }
  return static_cast<int64_t>(files.size());
}

// The folder with every symbolic link resolved; empty when it cannot be.
std::string RealFolder(const wxString &folder) {
  char *real = realpath(folder.fn_str(), nullptr);
  if (!real) return std::string();
  const std::string out(real);
  free(real);
  return out;
}

bool SameFolder(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int64_t WalkLocal(const wxString &folder, bool descend, wxArrayString &files, wxArrayString *unreadable,
                  const wxString &skipFolder) {
  wxLogNull quiet;
  struct stat skip;
  const bool skipping = !skipFolder.empty() && stat(skipFolder.fn_str(), &skip) == 0 && S_ISDIR(skip.st_mode);
  std::deque<wxString> queue{folder};
  // Links to folders are followed, but a folder reached again is not walked
  // again: a link back to a parent would list every recording below it once
  // per turn of the loop (and two such links branch without end).
  std::set<std::string> walked;
  while (!queue.empty()) {
    const wxString dirName = queue.front();
    queue.pop_front();
    struct stat here;
    // However it is spelled or linked, the skipped folder is never listed.
    if (skipping && stat(dirName.fn_str(), &here) == 0 && SameFolder(here, skip)) continue;
    const std::string real = RealFolder(dirName);
    if (!real.empty() && !walked.insert(real).second) continue;
    wxDir dir(dirName);
    if (!dir.IsOpened()) {
      // The walk's own folder is the caller's to judge; a sub-folder lost here
      // would lose its recordings without a word.
      if (unreadable && dirName != folder) unreadable->Add(dirName);
      continue;
    }
    const wxString base = dir.GetNameWithSep();
    wxString name;
    for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
         more = dir.GetNext(&name)) {
      if (name.empty()) continue;
      const wxString full = base + name;
      if (wxDirExists(full)) {
        if (descend) queue.push_back(full);
      } else {
        files.Add(full);
      }
    }
  }
  return static_cast<int64_t>(files.size());
}

void SetError(wxString *error, const wxString &text) {
  if (error) *error = text;
}

// Moves a complete part file over target, or drops it. durable: its bytes reach the
// device before its name does (a file moved to another disk, whose source then goes).
bool CommitPart(const wxString &part, const wxString &target, bool complete, bool durable, wxString *error) {
  wxLogNull quiet;
  if (complete && durable && !VfsSyncFile(part, error)) complete = false;
  if (complete) {
    const int failure = VfsRenameLocal(part, target);
    if (failure == 0) {
      if (!durable || VfsSyncFolder(wxFileName(target).GetPath(), error)) return true;
      return false;
    }
    SetError(error, VfsErrorText(failure));
  }
  if (wxFileExists(part)) wxRemoveFile(part);
  return false;
}

// Streams source into target. Any failed read or short write fails the copy
// and the half-made target is dropped: callers (renames, input prefetch) go
// on to trust or delete the source on the strength of the result.
bool StreamCopy(const wxString &source, const wxString &target, bool sourceCloud, bool targetCloud, bool durable,
                wxString *error) {
  if (sourceCloud && !targetCloud) {
    wxLogNull quiet;
    const wxString dir = wxFileName(target).GetPath();
    if (!dir.empty() && !wxFileName::IsDirReadable(dir)) wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL);
  }
  VirtualFile in(source, "rb");
  if (!in.IsOpened()) {
    SetError(error, in.GetLastError());
    return false;
  }
  const wxString written = targetCloud ? target : VfsPartFileBeside(target);
  VirtualFile out(written, "wb");
  if (!out.IsOpened()) {
    SetError(error, out.GetLastError());
    return false;
  }

  uint8_t block[kCopyBlock];
  bool ok = true;
  for (;;) {
    const int64_t got = in.Read(block, sizeof block);
    if (got < 0 || in.Error()) {
      SetError(error, in.GetLastError());
      ok = false;
      break;
    }
    if (got == 0) break;
    if (out.Write(block, static_cast<size_t>(got)) != got) {
      SetError(error, out.GetLastError());
      ok = false;
      break;
    }
  }
  in.Close();
  if (targetCloud) {
    if (ok) {
      if (out.Close()) return true;
      SetError(error, out.GetLastError());
      return false;
    }
    out.SetAbandon(true);  // keep whatever object was there
    return false;
  }
  if (!out.Close() && ok) {
    SetError(error, out.GetLastError());
    ok = false;
  }
  return CommitPart(written, target, ok, durable, error);
}

bool CopyFile(const wxString &source, const wxString &target, bool overwrite, bool durable, wxString *error) {
  const wxString sourceKey = CloudKeyFromPath(source);
  const wxString targetKey = CloudKeyFromPath(target);
  if (!overwrite && PathExists(target)) {
    SetError(error, VfsErrorText(EEXIST));
    return false;
  }
  if (!sourceKey.empty() && !targetKey.empty()) {
    CloudStore *store = GetCloudStore();
    if (store && store->Copy(sourceKey, targetKey)) return true;
    SetError(error, store ? "the object store refused the copy" : "no object store is available");
    return false;
  }
  return StreamCopy(source, target, !sourceKey.empty(), !targetKey.empty(), durable, error);
}

}  // namespace

int64_t VfsGetAllFiles(const wxString &folder, wxArrayString &files, const wxString &pattern, int flags,
                       bool withFolderKeys, wxString *error, wxArrayString *unreadableFolders,
                       const wxString &skipFolder) {
  const bool descend = (flags & wxDIR_DIRS) != 0;
  wxString withSep = folder;
  // A folder typed with backslashes already ends in a separator; a second
  // one would make the prefix "x//".
  if (!withSep.EndsWith("/") && !withSep.EndsWith("\\")) withSep += "/";
  const wxString key = CloudKeyFromPath(withSep);
  if (!key.empty()) return WalkCloud(key, descend, withFolderKeys, files, error);
  return WalkLocal(folder, descend, files, unreadableFolders, skipFolder);
}

bool VfsFileExists(const wxFileName &file) {
  const wxString path = file.GetFullPath();
  const wxString key = CloudKeyFromPath(path);
  if (!key.empty()) return CloudExists(key);
  return file.FileExists();
}

int64_t VfsGetFileSize(const wxFileName &file) {
  const wxString path = file.GetFullPath();
  const wxString key = CloudKeyFromPath(path);
  if (!key.empty()) {
    int64_t size = 0;
    if (CloudKeyCache::Get().Find(key, &size)) return size;
    CloudStore *store = GetCloudStore();
    if (store && store->Head(key, &size)) return size;
    return 0;
  }
  wxLogNull quiet;
  const wxULongLong size = file.GetSize();
  if (size == wxInvalidSize) return -1;
  return static_cast<int64_t>(size.GetValue());
}

bool VfsMkdir(const wxFileName &dir, int permissions, int flags) {
  if (VfsIsCloudPath(dir.GetFullPath())) return true;
  wxLogNull quiet;
  return dir.Mkdir(permissions, flags);
}

bool VfsMkdirPath(const wxString &folder, int permissions, int flags) {
  if (VfsIsCloudPath(folder)) return true;
  wxLogNull quiet;
  return wxFileName::Mkdir(folder, permissions, flags);
}

bool VfsRemoveFile(const wxString &path) {
  const wxString key = CloudKeyFromPath(path);
  if (!key.empty()) {
    CloudStore *store = GetCloudStore();
    return store && store->Delete(key);
  }
  wxLogNull quiet;
  return wxRemoveFile(path);
}

bool VfsRenameFile(const wxString &source, const wxString &target, bool overwrite, bool *sourceLeft, wxString *error) {
  if (sourceLeft) *sourceLeft = false;
  const bool local = !VfsIsCloudPath(source) && !VfsIsCloudPath(target);
  if (local) {
    wxLogNull quiet;
    if (!overwrite && wxFileExists(target)) {
      SetError(error, VfsErrorText(EEXIST));
      return false;
    }
    const int failure = VfsRenameLocal(source, target);
    if (failure == 0) return true;
    // Only another file system needs a copy; any other refusal is the answer.
    if (failure != EXDEV) {
      SetError(error, VfsErrorText(failure));
      return false;
    }
  } else if (!overwrite && PathExists(target)) {
    SetError(error, VfsErrorText(EEXIST));
    return false;
  }
  // The source goes once the copy is on the target's disk.
  if (!CopyFile(source, target, true, local, error)) return false;
  const bool removed = VfsRemoveFile(source);
  if (sourceLeft) *sourceLeft = !removed;
  return true;
}

bool VfsCopyFile(const wxString &source, const wxString &target, bool overwrite, wxString *error) {
  return CopyFile(source, target, overwrite, false, error);
}

wxString VfsPartFileBeside(const wxString &target) {
  static std::atomic<unsigned> counter{0};
  const wxFileName t(target);
  for (;;) {
    const wxString tail = wxString::Format(".%ld-%u.part", static_cast<long>(getpid()), counter++);
    wxString name = t.GetFullName();
    // A final name may use the whole limit; its part file gives way.
    while (!name.empty() && strlen(("." + name + tail).fn_str()) > kNameBytes) name.RemoveLast();
    const wxString part = wxFileName(t.GetPath(), "." + name + tail).GetFullPath();
    if (!wxFileName::Exists(part)) return part;
  }
}

long VfsPartFileOwner(const wxString &fileName) {
  if (!fileName.StartsWith(".") || !fileName.EndsWith(".part")) return 0;
  const wxString stem = fileName.Left(fileName.length() - 5);
  const int dot = stem.Find('.', true);
  if (dot <= 0) return 0;
  const wxString tag = stem.Mid(static_cast<size_t>(dot) + 1);
  const wxString pidText = tag.BeforeFirst('-'), countText = tag.AfterFirst('-');
  auto digits = [](const wxString &text) {
    if (text.empty() || text.length() > 12) return false;
    for (const wxUniChar c : text)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits(pidText) || !digits(countText)) return 0;
  long pid = 0;
  return pidText.ToLong(&pid) && pid > 0 ? pid : 0;
}

int VfsRemoveStalePartFiles(const wxString &folder, bool held) {
  if (VfsIsCloudPath(folder)) return 0;
  wxLogNull quiet;
  wxDir dir(folder);
  if (!dir.IsOpened()) return 0;
  wxArrayString stale;
  wxString name;
  // Files and folders alike: telling them apart would cost a look at every entry.
  for (bool more = dir.GetFirst(&name, "*.part", wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
       more = dir.GetNext(&name)) {
    const long pid = VfsPartFileOwner(name);
    if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
    if (held || !VfsProcessIsRunning(pid)) stale.Add(dir.GetNameWithSep() + name);
  }
  int removed = 0;
  for (const wxString &path : stale)
    if (wxRemoveFile(path)) ++removed;
  return removed;
}

bool VfsProcessIsRunning(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool VfsMoveAside(const wxString &path, wxString *error) {
  const wxFileName name(path);
  if (!VfsFileExists(name)) return true;
  wxFileName candidate;
  for (int n = 1;; ++n) {
    candidate = wxFileName(name.GetPath(wxPATH_GET_VOLUME), name.GetFullName(), wxString::Format("bak%d", n));
    if (!VfsFileExists(candidate)) break;
  }
  return VfsRenameFile(name.GetFullPath(), candidate.GetFullPath(), true, nullptr, error);
}

bool VfsMayOpenAsFile(const wxString &path, wxString *reason) {
  if (reason) reason->clear();
  if (VfsIsCloudPath(path)) return true;
  struct stat st;
  if (stat(path.fn_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  if (reason) *reason = S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
  return false;
}

int VfsStreamWriteError(FILE *stream) {
  const int fd = stream ? fileno(stream) : -1;
  if (fd < 0) return EBADF;
  // A device that takes nothing (the full device) says so to a write of nothing.
  if (write(fd, "", 0) < 0 && errno != EINTR && errno != EAGAIN) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) return EPIPE;
  }
  if (S_ISREG(st.st_mode)) {
    struct statvfs fs;
    if (fstatvfs(fd, &fs) == 0 && fs.f_bavail == 0) return ENOSPC;
  }
  return EIO;
}

wxString VfsErrorText(int error) {
  return error != 0 ? wxSysErrorMsgStr(static_cast<unsigned long>(error)) : wxString("Unknown error");
}
