/*
 * Lists a folder either through wxDir or, for an object-store path, through one store listing
 * taken on the first IsOpened and kept. GetFirst and GetNext hand out names from that snapshot,
 * and GetNext works from the name the caller passes back.
 */
#include "storage/VirtualDir.h"

#include "foundation/CloudPath.h"
#include "foundation/CloudStore.h"

#include <wx/log.h>

VirtualDir::VirtualDir(const wxString &path) {
  wxString key = CloudKeyFromPath(path);
  if (!key.empty()) {
    if (!key.EndsWith("/")) key += "/";
    prefix_ = key;
    return;
  }
  wxLogNull quiet;
  local_.reset(new wxDir(path));
}

VirtualDir::~VirtualDir() = default;

bool VirtualDir::IsOpened() {
  if (local_) return local_->IsOpened();
  // listed_ makes the listing run at most once; a failed listing is not retried.
  if (!listed_) {
    listed_ = true;
    CloudStore *store = GetCloudStore();
    // Folder-marker keys are not files.
    listOk_ = store && store->ListAll(prefix_, names_, lastModified_, sizes_, subPrefixes_, false, nullptr);
  }
  return listOk_;
}

bool VirtualDir::GetFirst(wxString *name, const wxString &pattern, int flags) {
  if (local_) {
    if (!local_->IsOpened()) return false;
    wxLogNull quiet;
    return local_->GetFirst(name, pattern, flags);
  }
  if (!IsOpened() || names_.empty()) return false;
  cursor_ = 0;
  *name = names_[0];
  return true;
}

bool VirtualDir::GetNext(wxString *name) {
  if (local_) {
    if (!local_->IsOpened()) return false;
    wxLogNull quiet;
    return local_->GetNext(name);
  }
  if (!listOk_) return false;
  int pos;
  // Fast path: the name sits at cursor_. With names a, b, c and cursor_ 1, passing "b" gives pos 1
  // and returns "c". Otherwise a case-sensitive search finds the first match.
  if (cursor_ >= 0 && static_cast<size_t>(cursor_) < names_.size() && names_[cursor_] == *name)
    pos = cursor_;
  else
    pos = names_.Index(*name, true);
  // The last name, or a name not listed, ends the walk.
  if (pos == wxNOT_FOUND || static_cast<size_t>(pos) + 1 >= names_.size()) return false;
  cursor_ = pos + 1;
  *name = names_[cursor_];
  return true;
}
