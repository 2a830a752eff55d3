#pragma once
// The text files a user names on the command line (a forms file, a GUANO project file, a
// query) are a few kilobytes in any real use. Each is checked the same way before it is
// opened: a FIFO would block the open and a device read for ever, a folder is no file,
// and a file past the limit is no such text.

#include <cstdint>

#include <wx/string.h>

constexpr int64_t kMaxTextInputBytes = int64_t(16) << 20;

// Whether the local path may be opened as such a text: a regular file of at most
// kMaxTextInputBytes. False with the reason in *reason (when given): "it is a folder",
// "it is not a regular file", "it is larger than 16 MiB", or the system's words. An
// object-store path is not looked at here (its length is checked once it is open).
bool CheckTextInputFile(const wxString &path, wxString *reason);
