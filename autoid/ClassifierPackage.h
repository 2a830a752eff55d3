#pragma once
// Opens a classifier package (a ZIP archive) and makes its classifier current.

#include <wx/string.h>

// True when the package was read and g_classifier is set. The reader of the package
// members is not built in this version: every load fails, leaving g_classifier null.
bool LoadClassifierPackage(const wxString &path);
