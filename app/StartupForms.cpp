/*
 * Routes start-up's choice of metadata forms and its project GUANO text to the form layer, and
 * turns their quiet fallbacks into warning text for the caller.
 */
#include "app/StartupForms.h"

#include "foundation/MetaFormSelection.h"

bool SelectFormsForStartup(const wxString &formPath, wxString *reason, wxString *warning) {
  if (warning) warning->clear();
  if (!SelectMetaForms(formPath, reason)) return false;
  // Only a named file can fall back: an empty path asks for the built-in forms, so no warning is
  // written for it.
  if (warning && !formPath.empty() && SelectedUserFormCount() == 0) {
    wxString names;
    for (int i = 0; i < FORM_COUNT; ++i) names += (i ? ", " : "") + wxString(RequiredMetaFormName(i));
    *warning = "forms file " + formPath + " defines none of the forms the program uses (" + names +
               "; names are compared exactly): the built-in forms are used";
  }
  return true;
}

void ApplyProjectGuano(const wxString &path, const wxString &text, wxString *warning) {
  warning->clear();
  if (!ApplyGuanoProjectText(text)) *warning = path + " is not GUANO text: its first line must be GUANO|Version:1.0";
}
