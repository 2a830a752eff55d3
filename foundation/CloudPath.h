// Cloud path grammar: which texts name object-store keys, and back.
//
// A path is a cloud path exactly when CloudKeyFromPath gives a non-empty key.
// Backslashes read as "/", a leading "@" as "/@", a drive letter (any one
// character and ":") before "/@" is dropped; then "/@/" + rest is rest below
// the root prefix, "/@" + 36-character account id (+ "/" + rest) is that key at
// the bucket's top level, and "/@" alone is the root prefix.
#pragma once

#include <wx/string.h>

// With an explicit root prefix (pure; what the grammar tests exercise).
wxString CloudKeyFromPath(const wxString &path, const wxString &rootPrefix);
wxString CloudPathFromKey(const wxString &key, const wxString &rootPrefix);

// With the registered store's root prefix (empty when none is registered).
wxString CloudKeyFromPath(const wxString &path);
wxString CloudPathFromKey(const wxString &key);

// The registered store's root prefix, empty when none is registered.
wxString CloudRootPrefix();

// CloudKeyFromPath(path) is non-empty.
bool VfsIsCloudPath(const wxString &path);
