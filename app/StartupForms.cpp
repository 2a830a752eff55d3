#include "app/StartupForms.h"

#include "foundation/MetaFormSelection.h"

wxString SelectFormsForStartup(const wxString &formPath) { return SelectMetaForms(formPath); }

void ApplyProjectGuano(const wxString &text) { ApplyGuanoProjectText(text); }
