// A group of consecutive fields of a form: one column in CSV and database
// lines (its Heading), holding the fields' values as one JSON object.
#pragma once

#include <wx/string.h>

class MetaFormGroup {
public:
  wxString heading;
  wxString description;
  // Indexes into the form's field array; lastField is -1 until a field is added.
  int firstField = -1;
  int lastField = -1;
};
