#pragma once
// The selected metadata forms as the batch uses them: row builders and the source of
// every CSV header and database column line.

#include <wx/string.h>

class MetaForm;

// One of the eleven selected forms ("project", "meta.csv", "nv_recordings", ...), or
// null when forms were never selected.
MetaForm *BatchForm(const char *name);

// The form's header and type lines ("\r\n" at the end); empty without the form.
wxString FormCsvHeader(const char *name);
wxString FormCsvTypes(const char *name);
