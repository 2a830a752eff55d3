#include "app/StartupForms.h"

#include "foundation/MetaFormSelection.h"

bool SelectFormsForStartup(const wxString &formPath, wxString *reason) { return SelectMetaForms(formPath, reason); }

void ApplyProjectGuano(const wxString &text) { ApplyGuanoProjectText(text); }
