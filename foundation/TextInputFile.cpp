/*
 * Decides whether a path may be opened as a small text input, and gives the reason for a refusal
 * through the optional out-parameter.
 */
#include "foundation/TextInputFile.h"

#include <sys/stat.h>

#include <cerrno>

#include <wx/log.h>

#include "foundation/CloudPath.h"

bool CheckTextInputFile(const wxString &path, wxString *reason) {
  auto refuse = [reason](const wxString &why) {
    if (reason) *reason = why;
    return false;
  };
  // A path that yields an object-store key skips every local check.
  if (!CloudKeyFromPath(path).empty()) return true;
  struct stat st;
  errno = 0;
  if (stat(path.fn_str(), &st) != 0) return refuse(wxSysErrorMsgStr(static_cast<unsigned long>(errno)));
  if (S_ISDIR(st.st_mode)) return refuse("it is a folder");
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_size > kMaxTextInputBytes) return refuse("it is larger than 16 MiB");
  return true;
}
