// File operations on local and object-store paths alike.
//
// Each function decides local or cloud afresh from its path (see CloudPath.h).
// Booleans report success; sizes and counts are 64-bit signed. Nothing throws
// or prints.
#pragma once

#include <wx/arrstr.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/string.h>

#include <cstdint>
#include <cstdio>

// Every file below folder, appended to files in breadth-first order (a
// folder's own files before those of its sub-folders; within a folder in the
// lister's order, so callers sort). flags & wxDIR_DIRS (2) descends into
// sub-folders. pattern is not used; withFolderKeys only reaches the cloud
// listing. A cloud walk first empties files and refills CloudKeyCache.
// Returns the number of paths in files, or -1 when a cloud listing fails
// (what was gathered stays), with the store's reason in *error when given. Local
// sub-folders that could not be opened are added to unreadableFolders when it is given.
// A local walk never enters skipFolder (when given and there), however the walk
// reaches it: folders are compared by device and inode, not by their text.
int64_t VfsGetAllFiles(const wxString &folder, wxArrayString &files, const wxString &pattern = wxEmptyString,
                       int flags = wxDIR_FILES | wxDIR_DIRS, bool withFolderKeys = false, wxString *error = nullptr,
                       wxArrayString *unreadableFolders = nullptr, const wxString &skipFolder = wxEmptyString);

// Cloud: the last walk's cache first, then a HEAD request.
bool VfsFileExists(const wxFileName &file);
// Cloud: the cached size, else the HEAD answer's, 0 when that fails.
// Local: wxFileName::GetSize, -1 when the file cannot be read.
int64_t VfsGetFileSize(const wxFileName &file);

// Cloud: true at once (folders are implicit in keys).
// Callers pass 0755 and wxPATH_MKDIR_FULL where parents may be missing.
bool VfsMkdir(const wxFileName &dir, int permissions = 0755, int flags = 0);
bool VfsMkdirPath(const wxString &folder, int permissions = 0755, int flags = 0);

bool VfsRemoveFile(const wxString &path);

// Both local on one file system: a rename. Otherwise (another file system, or
// the object store) a copy and, only when the copy succeeded, removal of the
// source. overwrite false fails on an existing target. A copy whose source
// could not be removed is still a rename (the target is there), but
// *sourceLeft (when given) says both copies remain. *error (when given) gets
// the reason of a failure.
bool VfsRenameFile(const wxString &source, const wxString &target, bool overwrite = true, bool *sourceLeft = nullptr,
                   wxString *error = nullptr);

// Moves an existing file aside as "<name>.<ext>.bak<N>" with the first free N from 1,
// as a batch keeps its earlier outputs. True when there was nothing to move or the move
// worked; else false with *error (when given) saying why.
bool VfsMoveAside(const wxString &path, wxString *error = nullptr);

// Both local: wxCopyFile. Both cloud: a copy inside the store. Mixed: streamed
// through the program. A local target is written as a part file beside it and
// renamed into place once complete, so any read or write failure leaves the
// target as it was (local) or never uploads (cloud); *error gets the reason.
bool VfsCopyFile(const wxString &source, const wxString &target, bool overwrite = true, wxString *error = nullptr);

// Part files: an output being written under a name of its own beside its final
// name, ".<name>.<process id>-<n>.part", so that one a killed process left
// behind can be told from one being written now. The name is shortened as
// needed to stay within the file system's limit of 255 bytes.
wxString VfsPartFileBeside(const wxString &target);
// The process id a part file name carries; 0 when the name is no part file's.
long VfsPartFileOwner(const wxString &fileName);
// Removes, from a local folder (not its sub-folders), the part files of
// processes that no longer run; with held (the caller holds the folder, so no other
// batch writes there) those of every process but this one. Returns how many were removed.
int VfsRemoveStalePartFiles(const wxString &folder, bool held = false);

// Whether a process with this id runs on this machine (also one of another user).
bool VfsProcessIsRunning(long pid);

// False for a local path that exists and cannot be read as a file, with why in *reason
// ("a folder", "not a regular file": a FIFO would block its reader for ever); true for
// a regular file, an object-store path or a path that cannot be looked at (its opening
// says why).
bool VfsMayOpenAsFile(const wxString &path, wxString *reason);

// Why writes to a stream failed when the failure was found only after the fact (a
// print that failed earlier, a flush with nothing left to write), which leaves errno
// unset: a pipe whose reader has gone gives EPIPE, a full disk or device ENOSPC, and
// whatever a write of nothing to the descriptor says; EIO when nothing tells.
int VfsStreamWriteError(FILE *stream);

// The system's text for an errno value.
wxString VfsErrorText(int error);
