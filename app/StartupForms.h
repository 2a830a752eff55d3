#pragma once
// Start-up's use of the metadata forms: selecting them and applying the project file.

#include <wx/string.h>

// Selects the built-in forms, or those of the XML file when a path is given.
// False with the message in *reason. A file that defines none of the forms the
// program uses changes nothing: that is said in *warning (empty otherwise).
bool SelectFormsForStartup(const wxString &formPath, wxString *reason, wxString *warning = nullptr);

// Applies the GUANO text of a project file (read from path) to the "project" form.
// A text that is no GUANO text gives nothing: that is said in *warning (empty
// otherwise).
void ApplyProjectGuano(const wxString &path, const wxString &text, wxString *warning);
