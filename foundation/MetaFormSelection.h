// The process-wide selection of metadata forms: the eleven forms every
// table writer uses, taken from a user's forms file where it defines them
// and from the built-in document otherwise.
//
// Selection runs on the main thread before any worker starts; afterwards the
// selected forms are only read (their values under each form's lock).
#pragma once

#include <wx/string.h>

class GuanoMetadata;
class MetaForm;

// The required forms, in the order their names are reported when missing.
enum MetaFormId {
  FORM_PROJECT = 0,
  FORM_NV_BATCHES,
  FORM_BATCH_CSV,
  FORM_NV_PROFILES,
  FORM_NV_RECORDINGS,
  FORM_META_CSV,
  FORM_NV_AUTOIDS,
  FORM_AUTOID_CSV,
  FORM_NV_CLUSTERS,
  FORM_CLUSTER_CSV,
  FORM_NV_REVIEWS,
  FORM_COUNT
};

// "project", "nv_batches", ... "nv_reviews".
const char *RequiredMetaFormName(int id);

// Selects the forms of the file at formsPath (empty: the built-in forms
// only). False with the message to report in *reason (when given): "Unable
// to parse: %s at line %d", "Missing required forms: ...". After a failure
// the previous selection stays in force.
bool SelectMetaForms(const wxString &formsPath, wxString *reason);

// A selected form; nullptr before the first successful selection.
MetaForm *SelectedMetaForm(int id);
// The selected form of that name, when it is one of the eleven.
MetaForm *SelectedMetaForm(const wxString &name);

// Start-up: fills the "project" form from the record, so every project
// field the record names takes its value (the others their Default).
void ApplyProjectMetadata(const GuanoMetadata &metadata);
// Start-up for "--guano" when the file is already read: parses the text's
// UTF-8 bytes as GUANO text without position rounding and applies it. False
// when the text is no GUANO text (its first key line is not a version 1
// "GUANO|Version"): nothing of it was taken.
bool ApplyGuanoProjectText(const wxString &text);

// After a successful selection: how many of the required forms the user's
// forms file defined (0 without one).
int SelectedUserFormCount();
// Start-up for "--guano": reads the file whole (encoding detected from its
// bytes), parses it as GUANO text without position rounding and applies it
// to the "project" form. False when the file cannot be read; the form is
// then unchanged. Needs a selection first.
bool ApplyGuanoProjectFile(const wxString &path);
