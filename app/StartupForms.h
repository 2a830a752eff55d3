#pragma once
// Start-up's use of the metadata forms: selecting them and applying the project file.

#include <wx/string.h>

// Selects the built-in forms, or those of the XML file when a path is given.
// False with the message in *reason.
bool SelectFormsForStartup(const wxString &formPath, wxString *reason);

// Applies the GUANO text of a project file to the "project" form.
void ApplyProjectGuano(const wxString &text);
