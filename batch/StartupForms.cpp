#include "batch/StartupForms.h"

// The metadata forms are joined here when they land; until then no form is selected
// and a project file changes nothing.
wxString SelectFormsForStartup(const wxString &formPath) { return wxString(); }

void ApplyProjectGuano(const wxString &text) {}
