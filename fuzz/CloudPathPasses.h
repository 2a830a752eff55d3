#pragma once
// The cloud path grammar: a key turned into a path and back must be the same key, for a
// key below the root prefix or below another account's 36-character id. The first byte
// picks the root prefix (none, an id folder, a deeper folder). Aborts on a broken round
// trip.

#include "foundation/CloudPath.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void CloudPathPass(const uint8_t *data, size_t size) {
  if (size < 1) return;
  static const wxString kId = "3f2b8c1e-9d4a-4e6b-8a7c-1d2e3f4a5b6c";
  static const wxString kOther = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  const wxString roots[] = {"", kId + "/", kId + "/team/"};
  const wxString root = roots[data[0] % 3];
  wxString rest = wxString::FromUTF8(reinterpret_cast<const char *>(data + 1), size - 1);
  if (rest.empty() || rest.Find('\\') != wxNOT_FOUND || rest.Find(wxUniChar(0)) != wxNOT_FOUND) return;
  // Below the root prefix, and below another account's id.
  const wxString keys[] = {root + rest, kOther + "/" + rest};
  for (const wxString &key : keys) {
    if (CloudKeyFromPath(CloudPathFromKey(key, root), root) != key) std::abort();
  }
}
