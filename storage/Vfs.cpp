#include "storage/Vfs.h"

#include "storage/CloudKeyCache.h"
#include "foundation/CloudPath.h"
#include "foundation/CloudStore.h"
#include "foundation/VirtualFile.h"

#include <wx/log.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {

const size_t kCopyBlock = 4096;

bool CloudExists(const wxString& key) {
    if (CloudKeyCache::Get().Find(key, nullptr)) return true;
    CloudStore* store = GetCloudStore();
    int32_t size = 0;
    return store && store->Head(key, &size);
}

bool PathExists(const wxString& path) {
    const wxString key = CloudKeyFromPath(path);
    if (!key.empty()) return CloudExists(key);
    return wxFileExists(path);
}

int64_t WalkCloud(wxString key, bool descend, bool withFolderKeys, wxArrayString& files, wxString* error) {
    if (!key.EndsWith("/")) key += "/";
    CloudKeyCache& cache = CloudKeyCache::Get();
    cache.Clear();
    files.Clear();
    CloudStore* store = GetCloudStore();
    if (!store) return -1;
    const wxString root = store->RootPrefix();

    std::deque<wxString> queue{key};
    // A store that names a folder twice (or one below itself) must not list it twice.
    std::set<wxString> listed;
    wxArrayString names, lastModified, subPrefixes;
    std::vector<int32_t> sizes;
    while (!queue.empty()) {
        const wxString prefix = queue.front();
        queue.pop_front();
        if (!listed.insert(prefix).second) continue;
        names.Clear();
        lastModified.Clear();
        subPrefixes.Clear();
        sizes.clear();
        if (!store->ListAll(prefix, names, lastModified, sizes, subPrefixes, withFolderKeys, error))
            return -1;
        for (size_t i = 0; i < names.size(); ++i) {
            const wxString full = prefix + names[i];
            files.Add(CloudPathFromKey(full, root));
            cache.Add(full, i < sizes.size() ? sizes[i] : 0);
        }
        if (descend)
            for (const wxString& sub : subPrefixes) queue.push_back(prefix + sub);
    }
    return static_cast<int64_t>(files.size());
}

// The folder with every symbolic link resolved; empty when it cannot be.
std::string RealFolder(const wxString& folder) {
    char* real = realpath(folder.fn_str(), nullptr);
    if (!real) return std::string();
    const std::string out(real);
    free(real);
    return out;
}

int64_t WalkLocal(const wxString& folder, bool descend, wxArrayString& files, wxArrayString* unreadable) {
    wxLogNull quiet;
    std::deque<wxString> queue{folder};
    // Links to folders are followed, but a folder reached again is not walked
    // again: a link back to a parent would list every recording below it once
    // per turn of the loop (and two such links branch without end).
    std::set<std::string> walked;
    while (!queue.empty()) {
        const wxString dirName = queue.front();
        queue.pop_front();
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
        for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN);
             more; more = dir.GetNext(&name)) {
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

// A name beside target that nothing else uses yet: a local copy is written
// there and moved over the target only once complete, so a copy that fails
// (a full disk, a lost source) never harms what the target held.
wxString PartFileBeside(const wxString& target) {
    static std::atomic<unsigned> counter{0};
    const wxFileName t(target);
    for (;;) {
        const wxString part = wxFileName(t.GetPath(), wxString::Format(".%s.%ld-%u.part", t.GetFullName(),
                                                                         static_cast<long>(getpid()), counter++))
                                  .GetFullPath();
        if (!wxFileName::Exists(part)) return part;
    }
}

// Moves a complete part file over target, or drops it.
bool CommitPart(const wxString& part, const wxString& target, bool complete) {
    wxLogNull quiet;
    if (complete && wxRenameFile(part, target, true)) return true;
    if (wxFileExists(part)) wxRemoveFile(part);
    return false;
}

// Streams source into target. Any failed read or short write fails the copy
// and the half-made target is dropped: callers (renames, input prefetch) go
// on to trust or delete the source on the strength of the result.
bool StreamCopy(const wxString& source, const wxString& target, bool targetCloud, wxString* error) {
    // Only the store's reasons are kept: a local failure's own words are the caller's.
    auto failed = [error](const VirtualFile& file) {
        if (error && file.IsCloud()) *error = file.GetLastError();
        return false;
    };
    if (!targetCloud) {
        wxLogNull quiet;
        const wxString dir = wxFileName(target).GetPath();
        if (!dir.empty() && !wxFileName::IsDirReadable(dir))
            wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL);
    }
    VirtualFile in(source, "rb");
    if (!in.IsOpened()) return failed(in);
    const wxString written = targetCloud ? target : PartFileBeside(target);
    VirtualFile out(written, "wb");
    if (!out.IsOpened()) return failed(out);

    uint8_t block[kCopyBlock];
    bool ok = true;
    for (;;) {
        const int64_t got = in.Read(block, sizeof block);
        if (got < 0 || in.Error()) {
            ok = failed(in);
            break;
        }
        if (got == 0) break;
        if (out.Write(block, static_cast<size_t>(got)) != got) {
            ok = failed(out);
            break;
        }
    }
    in.Close();
    if (targetCloud) {
        if (ok) return out.Close() || failed(out);
        out.SetAbandon(true);  // keep whatever object was there
        return false;
    }
    ok = out.Close() && ok;
    return CommitPart(written, target, ok);
}

}  // namespace

int64_t VfsGetAllFiles(const wxString& folder, wxArrayString& files, const wxString& pattern,
                       int flags, bool withFolderKeys, wxString* error, wxArrayString* unreadableFolders) {
    const bool descend = (flags & wxDIR_DIRS) != 0;
    wxString withSep = folder;
    // A folder typed with backslashes already ends in a separator; a second
    // one would make the prefix "x//".
    if (!withSep.EndsWith("/") && !withSep.EndsWith("\\")) withSep += "/";
    const wxString key = CloudKeyFromPath(withSep);
    if (!key.empty()) return WalkCloud(key, descend, withFolderKeys, files, error);
    return WalkLocal(folder, descend, files, unreadableFolders);
}

bool VfsFileExists(const wxFileName& file) {
    const wxString path = file.GetFullPath();
    const wxString key = CloudKeyFromPath(path);
    if (!key.empty()) return CloudExists(key);
    return file.FileExists();
}

int64_t VfsGetFileSize(const wxFileName& file) {
    const wxString path = file.GetFullPath();
    const wxString key = CloudKeyFromPath(path);
    if (!key.empty()) {
        int32_t size = 0;
        if (CloudKeyCache::Get().Find(key, &size)) return size;
        CloudStore* store = GetCloudStore();
        if (store && store->Head(key, &size)) return size;
        return 0;
    }
    wxLogNull quiet;
    const wxULongLong size = file.GetSize();
    if (size == wxInvalidSize) return -1;
    return static_cast<int64_t>(size.GetValue());
}

bool VfsMkdir(const wxFileName& dir, int permissions, int flags) {
    if (VfsIsCloudPath(dir.GetFullPath())) return true;
    wxLogNull quiet;
    return dir.Mkdir(permissions, flags);
}

bool VfsMkdirPath(const wxString& folder, int permissions, int flags) {
    if (VfsIsCloudPath(folder)) return true;
    wxLogNull quiet;
    return wxFileName::Mkdir(folder, permissions, flags);
}

bool VfsRemoveFile(const wxString& path) {
    const wxString key = CloudKeyFromPath(path);
    if (!key.empty()) {
        CloudStore* store = GetCloudStore();
        return store && store->Delete(key);
    }
    wxLogNull quiet;
    return wxRemoveFile(path);
}

bool VfsRenameFile(const wxString& source, const wxString& target, bool overwrite, bool* sourceLeft) {
    if (sourceLeft) *sourceLeft = false;
    if (!VfsIsCloudPath(source) && !VfsIsCloudPath(target)) {
        wxLogNull quiet;
        return wxRenameFile(source, target, overwrite);
    }
    if (!overwrite && PathExists(target)) return false;
    if (!VfsCopyFile(source, target, true)) return false;
    const bool removed = VfsRemoveFile(source);
    if (sourceLeft) *sourceLeft = !removed;
    return true;
}

bool VfsCopyFile(const wxString& source, const wxString& target, bool overwrite, wxString* error) {
    const wxString sourceKey = CloudKeyFromPath(source);
    const wxString targetKey = CloudKeyFromPath(target);
    if (sourceKey.empty() && targetKey.empty()) {
        wxLogNull quiet;
        if (!overwrite && wxFileExists(target)) return false;
        // wxCopyFile writes over the target in place and leaves what it
        // managed to write; it writes a fresh part file instead.
        const wxString part = PartFileBeside(target);
        return CommitPart(part, target, wxCopyFile(source, part, false));
    }
    if (!overwrite && PathExists(target)) return false;
    if (!sourceKey.empty() && !targetKey.empty()) {
        CloudStore* store = GetCloudStore();
        if (store && store->Copy(sourceKey, targetKey)) return true;
        if (error) *error = store ? "the object store did not copy it" : "no object store is available";
        return false;
    }
    return StreamCopy(source, target, !targetKey.empty(), error);
}
