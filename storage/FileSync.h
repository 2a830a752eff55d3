// What a batch says it wrote is on the device before it says so: the bytes of a file
// before the name that shows it whole, the folder holding a new name after it. A power
// cut otherwise leaves an empty file under a final name (the rename is journalled while
// the data still waits for writeback).
//
// Every call is local only (an object-store path is whole once its upload is answered)
// and reports success; the reason of a failure goes to *error when given.
#pragma once

#include <wx/string.h>

// The data of an open file onto the device (fdatasync).
bool VfsSyncData(int fd, const wxString &path, wxString *error = nullptr);
// The same for a file named by its path.
bool VfsSyncFile(const wxString &path, wxString *error = nullptr);
// The entries of a folder: names made, renamed or removed in it.
bool VfsSyncFolder(const wxString &folder, wxString *error = nullptr);

// The files and folders the program wrote, kept from the first call of VfsRecordWrites
// on (the file layer's commits and renames, every local file written through
// VirtualFile), and put on the disk together by VfsSyncWritten: each file's bytes, then
// each folder where names were made. Thread-safe.
void VfsRecordWrites();
void VfsNoteWritten(const wxString &path);
// Syncs what was noted since the last call (a file or folder no longer there is passed
// over) and forgets it; false with the first failure ("PATH: REASON").
bool VfsSyncWritten(wxString *error = nullptr);

// A rename of the program's own files (a part file onto its final name, an earlier
// output aside), told to the observer below and noted for VfsSyncWritten; 0 or the errno.
int VfsRenameLocal(const wxString &source, const wxString &target);

// For tests: every sync and every rename made through the calls above, in the order
// they happen (a rename once done), from any thread. target is empty but for a
// rename. Null stops it.
enum class VfsSyncStep { kData, kFolder, kRename };
using VfsSyncObserver = void (*)(VfsSyncStep step, const wxString &path, const wxString &target);
void VfsObserveSyncs(VfsSyncObserver observer);
