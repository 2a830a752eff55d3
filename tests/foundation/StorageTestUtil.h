// Small helpers for the file-layer tests: a scratch folder and whole-file I/O.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <ostream>
#include <string>

// Readable wxString values in test failures.
inline void PrintTo(const wxString &s, std::ostream *os) { *os << '"' << s.utf8_str().data() << '"'; }

// A fresh folder removed with everything in it at the end of the test.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  const wxString &Path() const { return path_; }
  // Path() + "/" + relative.
  wxString operator/(const wxString &relative) const { return path_ + "/" + relative; }

private:
  wxString path_;
};

// Writes bytes to a local file, making missing folders.
void WriteLocal(const wxString &path, const std::string &bytes);
// The whole local file, or "<missing>".
std::string ReadLocal(const wxString &path);
// Number of entries (files and folders, hidden too) directly in a folder.
int CountEntries(const wxString &folder);
// A deterministic byte pattern of the given length.
std::string Pattern(size_t n);
