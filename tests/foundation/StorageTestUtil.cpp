/*
 * Gives file-layer tests a temporary folder, made in the constructor and deleted with all its
 * contents in the destructor, plus helpers that write and read whole files, count a folder's
 * direct entries and build a repeatable byte sequence.
 */
#include "StorageTestUtil.h"

#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filefn.h>

#include <gtest/gtest.h>

ScratchDir::ScratchDir() {
  wxString base = wxFileName::CreateTempFileName("nvstorage");
  // CreateTempFileName reserves a unique name by creating a file, so that file is deleted to free
  // the name for the folder made below.
  wxRemoveFile(base);
  path_ = base;
  wxFileName::Mkdir(path_, 0755, wxPATH_MKDIR_FULL);
}

ScratchDir::~ScratchDir() { wxFileName::Rmdir(path_, wxPATH_RMDIR_RECURSIVE); }

void WriteLocal(const wxString &path, const std::string &bytes) {
  wxFileName::Mkdir(wxFileName(path).GetPath(), 0755, wxPATH_MKDIR_FULL);
  wxFFile f(path, "wb");
  // ASSERT_* in a void helper ends only this function on failure, not the calling test.
  ASSERT_TRUE(f.IsOpened()) << path;
  ASSERT_EQ(f.Write(bytes.data(), bytes.size()), bytes.size());
}

std::string ReadLocal(const wxString &path) {
  if (!wxFileExists(path)) return "<missing>";
  wxFFile f(path, "rb");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = f.Read(buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

int CountEntries(const wxString &folder) {
  wxDir dir(folder);
  int count = 0;
  wxString name;
  for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
       more = dir.GetNext(&name))
    ++count;
  return count;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Worked values: i=0 gives 0, i=1 gives 131, and i=2 gives 262 & 0xff = 6.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}
