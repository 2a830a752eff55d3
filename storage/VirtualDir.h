// A folder lister, local or in the object store.
//
// A cloud folder is listed once, in IsOpened, and names are handed out from
// that snapshot: objects only, never sub-folders.
#pragma once

#include <wx/arrstr.h>
#include <wx/dir.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class VirtualDir {
public:
  explicit VirtualDir(const wxString &path);
  ~VirtualDir();

  VirtualDir(const VirtualDir &) = delete;
  VirtualDir &operator=(const VirtualDir &) = delete;

  // Local: the folder could be opened. Cloud: performs the listing (once)
  // and reports whether it succeeded. Ask this before GetFirst.
  bool IsOpened();

  // Local: wxDir::GetFirst. Cloud: pattern and flags are ignored.
  bool GetFirst(wxString *name, const wxString &pattern = wxEmptyString, int flags = wxDIR_DEFAULT);
  // Local: wxDir::GetNext. Cloud: the name after the one passed in
  // (case-sensitive); false when it is the last or not listed.
  bool GetNext(wxString *name);

  bool IsCloud() const { return !local_; }
  // Cloud: the listed folder's key, ending in "/".
  const wxString &GetPrefix() const { return prefix_; }

private:
  std::unique_ptr<wxDir> local_;
  wxString prefix_;
  int cursor_ = -1;
  bool listed_ = false;
  bool listOk_ = false;
  wxArrayString names_;
  wxArrayString lastModified_;
  std::vector<int64_t> sizes_;
  wxArrayString subPrefixes_;
};
