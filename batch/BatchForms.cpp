/*
 * Looks up the selected metadata forms by name and gives their CSV header and type lines, or empty
 * text where no form is selected.
 */
#include "batch/BatchForms.h"

#include "foundation/MetaForm.h"
#include "foundation/MetaFormSelection.h"

MetaForm *BatchForm(const char *name) { return SelectedMetaForm(name); }

wxString FormCsvHeader(const char *name) {
  MetaForm *form = BatchForm(name);
  return form ? form->CsvHeader() : wxString();
}

wxString FormCsvTypes(const char *name) {
  MetaForm *form = BatchForm(name);
  return form ? form->CsvTypes() : wxString();
}
