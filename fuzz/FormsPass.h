#pragma once
// The forms target's checks, shared with the replay of its corpus: a document is loaded
// or refused with a reason; every loaded form is found by its name (the first of that
// name), and fills its lines from a record without breaking them.

#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaForms.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace forms_fuzz {

// Whether the document loaded; aborts when a promise is broken.
inline bool FormsPass(const uint8_t *data, size_t size) {
  MetaForms forms;
  if (!forms.ParseString(reinterpret_cast<const char *>(data), size)) {
    if (forms.GetError().empty()) std::abort();
    return false;
  }
  GuanoMetadata record;
  record.Set("Loc Position", "45.1 -122.6");
  record.Set("Species Manual ID", "Myotis");
  for (size_t i = 0; i < forms.GetFormCount(); ++i) {
    MetaForm *form = forms.GetForm(i);
    const MetaForm *found = forms.FindForm(form->name);
    if (found == nullptr || found->name != form->name) std::abort();
    wxString values, json;
    form->FillRow(record, &values, &json);
    // One cell per column, each line ended as the table writes it.
    if (!values.EndsWith("\r\n") || !form->CsvHeader().EndsWith("\r\n")) std::abort();
    if (!json.StartsWith("{") || !json.EndsWith("}")) std::abort();
  }
  return true;
}

}  // namespace forms_fuzz
