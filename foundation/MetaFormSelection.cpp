/*
 * Keeps one process-wide selection of the required forms. SelectMetaForms parses the built-in
 * document once and, given a path, a user document. For each required name it takes the user's
 * form and falls back to the built-in one. The Selection owns both documents, so the pointers that
 * SelectedMetaForm hands out point into documents it keeps alive. The GUANO helpers parse text
 * into GuanoMetadata and load it into the "project" form under that form's lock, so they take
 * effect only after a successful selection.
 */
#include "foundation/MetaFormSelection.h"

#include "foundation/DefaultMetaForms.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForms.h"
#include "foundation/VirtualFile.h"

#include <wx/convauto.h>

#include <memory>
#include <vector>

namespace {

// Indexed by MetaFormId, so the order must match the enum; it is also the order in which missing
// names are joined in the failure message.
const char *const kRequired[FORM_COUNT] = {
    "project",    "nv_batches", "batch.csv",   "nv_profiles", "nv_recordings", "meta.csv",
    "nv_autoids", "autoid.csv", "nv_clusters", "cluster.csv", "nv_reviews",
};

// Each entry of forms points into defaults or into user, so each document must outlive the entries
// taken from it.
struct Selection {
  std::unique_ptr<MetaForms> defaults;
  std::unique_ptr<MetaForms> user;  // the selected file's document, if any
  MetaForm *forms[FORM_COUNT] = {};
};

// A function-local static, built on the first call and shared by every caller.
Selection &State() {
  static Selection s;
  return s;
}

wxString ParseMessage(const MetaForms &doc) {
  // No XML was read: there is no line to name.
  if (doc.IsFileError()) return doc.GetError();
  return wxString::Format("Unable to parse: %s at line %d", doc.GetError(), doc.GetErrorLine());
}

}  // namespace

// An out-of-range id gives an empty name instead of reading past the table.
const char *RequiredMetaFormName(int id) { return id >= 0 && id < FORM_COUNT ? kRequired[id] : ""; }

bool SelectMetaForms(const wxString &formsPath, wxString *reason) {
  auto fail = [reason](const wxString &why) {
    if (reason) *reason = why;
    return false;
  };
  Selection &s = State();
  // The built-in document is parsed on the first call only and then kept, across failed selections
  // too.
  if (!s.defaults) {
    auto doc = std::make_unique<MetaForms>();
    if (!doc->ParseString(DefaultMetaFormsText(), DefaultMetaFormsLength())) return fail(ParseMessage(*doc));
    s.defaults = std::move(doc);
  }

  // The new document is loaded beside the current one, which is discarded
  // only once the new selection is complete: forms already handed out stay
  // valid when a selection fails.
  std::unique_ptr<MetaForms> user;
  if (!formsPath.empty()) {
    user = std::make_unique<MetaForms>();
    if (!user->ParseFile(formsPath)) return fail(ParseMessage(*user));
  }
  // With an empty path both lookups below search the built-in document.
  const MetaForms &selected = user ? *user : *s.defaults;

  MetaForm *forms[FORM_COUNT] = {};
  wxString missing;
  for (int i = 0; i < FORM_COUNT; ++i) {
    forms[i] = selected.FindForm(kRequired[i]);
    // A name the user's document lacks is taken from the built-in one, so a partial user file is
    // enough.
    if (!forms[i]) forms[i] = s.defaults->FindForm(kRequired[i]);
    if (!forms[i]) {
      if (!missing.empty()) missing += ',';
      missing += kRequired[i];
    }
  }
  // Nothing in the shared state has changed yet, so the previous selection stays in force.
  if (!missing.empty()) return fail("Missing required forms: " + missing);

  // The new pointers are stored before the user document is replaced; the move assignment frees
  // the previously selected user document.
  for (int i = 0; i < FORM_COUNT; ++i) s.forms[i] = forms[i];
  s.user = std::move(user);
  if (reason) reason->clear();
  return true;
}

MetaForm *SelectedMetaForm(int id) { return id >= 0 && id < FORM_COUNT ? State().forms[id] : nullptr; }

MetaForm *SelectedMetaForm(const wxString &name) {
  for (int i = 0; i < FORM_COUNT; ++i) {
    if (name == kRequired[i]) return State().forms[i];
  }
  return nullptr;
}

// Before a successful selection SelectedMetaForm gives nullptr and this does nothing.
void ApplyProjectMetadata(const GuanoMetadata &metadata) {
  MetaForm *project = SelectedMetaForm(FORM_PROJECT);
  if (!project) return;
  wxMutexLocker lock(project->GetLock());
  project->FromMetadata(metadata);
}

bool ApplyGuanoProjectFile(const wxString &path) {
  VirtualFile file(path, "rb");
  if (!file.IsOpened()) return false;
  std::vector<char> bytes;
  char chunk[4096];
  // Reads in 4096-byte chunks until Read gives zero or less; a read error is then checked
  // separately.
  for (;;) {
    const int64_t n = file.Read(chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (file.Error()) return false;
  const wxString text(bytes.data(), wxConvAuto(), bytes.size());
  // wxConvAuto detects the encoding from the bytes; non-empty bytes that convert to nothing are
  // refused, while an empty file is applied as empty text.
  if (text.empty() && !bytes.empty()) return false;
  ApplyGuanoProjectText(text);
  return true;
}

bool ApplyGuanoProjectText(const wxString &text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  GuanoMetadata metadata;
  metadata.Parse(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.length(), 0.0);
  ApplyProjectMetadata(metadata);
  // The metadata is applied before this check, so the result reports only whether a non-empty
  // "GUANO|Version" was found.
  return !metadata.Get("GUANO|Version").empty();
}

int SelectedUserFormCount() {
  const auto &s = State();
  if (!s.user) return 0;
  int count = 0;
  // Counts required names the user's document defines; FindForm returns the first match, so a name
  // defined twice counts once.
  for (int i = 0; i < FORM_COUNT; ++i) count += s.user->FindForm(kRequired[i]) ? 1 : 0;
  return count;
}
