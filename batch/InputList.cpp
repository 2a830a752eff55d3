#include "batch/InputList.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "foundation/CloudPath.h"
#include "storage/Vfs.h"

namespace {

// A line names a file by the bytes the system knows it by, as the folder walk gives its
// names: made into a text by the file-name conversion, it opens the same file again,
// whatever encoding the name was written in (a Latin-1 name from an old card).
wxString LineText(const std::vector<char> &bytes) {
  if (bytes.empty()) return wxString();
  const wxString text(bytes.data(), *wxConvFileName, bytes.size());
  // A conversion that cannot keep every byte (not the program's) still keeps the line.
  return !text.empty() ? text : wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

}  // namespace

bool ReadFileList(const wxString &path, wxArrayString *lines, wxString *reason) {
  wxLogNull quiet;  // the caller reports a missing list in its own words
  struct stat st;
  if (stat(path.fn_str(), &st) != 0) return false;
  // A pipe or a device would hold the batch up; a folder is no list.
  if (!S_ISREG(st.st_mode)) {
    if (reason) *reason = "not a regular file";
    return false;
  }
  errno = 0;
  wxFFile file;
  if (!file.Open(path, "rb")) {
    if (reason) *reason = VfsErrorText(errno);
    return false;
  }
  std::vector<char> line;
  char buf[65536];
  // A byte-order mark (a list saved by an editor that writes one) is no part of the
  // first path.
  bool first = true;
  for (;;) {
    errno = 0;
    const size_t n = file.Read(buf, sizeof buf);
    if (n < sizeof buf && file.Error()) {
      if (reason) *reason = VfsErrorText(errno);
      return false;
    }
    size_t start = 0;
    if (first && n >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0) start = 3;
    first = false;
    for (size_t i = start; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        lines->Add(LineText(line));
        line.clear();
      } else if (c != '\r') {
        line.push_back(c);
      }
    }
    if (n < sizeof buf) break;
  }
  return true;
}

wxString EnabledInputTypes(RecordingKindSet kinds) {
  wxString types;
  for (const RecordingKindEntry &kind : RecordingKindTable()) {
    if (kinds.Has(kind.kind)) types += (types.empty() ? "" : ", ") + wxString(kind.name);
  }
  return types.empty() ? wxString("none") : types;
}

bool IsAcceptedInput(const wxString &ext, RecordingKindSet kinds) {
  const RecordingKindEntry *kind = RecordingKindOfExtension(ext);
  return kind && kinds.Has(kind->kind);
}

wxArrayString FolderComponents(const wxString &folder) {
  wxArrayString parts;
  if (VfsIsCloudPath(folder)) {
    wxString text = folder;
    text.Replace("\\", "/");
    for (const wxString &part : wxSplit(text, '/', '\0')) {
      if (!part.empty() && part != ".") parts.Add(part);
    }
    return parts;
  }
  wxFileName name = wxFileName::DirName(folder);
  name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
  if (name.HasVolume()) parts.Add(name.GetVolume() + wxFileName::GetVolumeSeparator());
  for (const wxString &dir : name.GetDirs()) parts.Add(dir);
  return parts;
}

bool IsInsideFolder(const wxString &folder, const wxString &outer) {
  const wxArrayString inner = FolderComponents(folder);
  const wxArrayString out = FolderComponents(outer);
  if (out.size() > inner.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (inner[i] != out[i]) return false;
  }
  return true;
}

wxArrayString FilterInputList(const wxArrayString &entries, const wxString &inputFolder, const wxString &outputFolder,
                              RecordingKindSet kinds) {
  const bool nested = FolderComponents(outputFolder).size() > FolderComponents(inputFolder).size();
  wxArrayString kept;
  for (const wxString &entry : entries) {
    const wxFileName name(entry);
    if (nested && IsInsideFolder(name.GetPath(wxPATH_GET_VOLUME), outputFolder)) continue;
    if (!IsAcceptedInput(name.GetExt(), kinds)) continue;
    kept.Add(entry);
  }
  return kept;
}
