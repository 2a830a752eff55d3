#include "training/TrainingMember.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "storage/FileSync.h"
#include "storage/Vfs.h"

void TrainingMember::Magic(const char *four) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(four[i]));
}

void TrainingMember::Int(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void TrainingMember::Float(float value) {
  uint32_t v;
  std::memcpy(&v, &value, sizeof v);
  for (int shift = 0; shift <= 24; shift += 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

bool TrainingMember::Text(const wxString &text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  if (utf8.length() > 255) return false;
  Int(static_cast<int32_t>(utf8.length()));
  bytes_.insert(bytes_.end(), utf8.data(), utf8.data() + utf8.length());
  return true;
}

bool WriteTrainingMember(const wxString &folder, const char *name, const TrainingMember &member, wxString *error) {
  const wxString path = folder + wxFileName::GetPathSeparator() + name;
  // Written under a part name of this process and renamed only once whole and on the
  // disk, so a full disk, a signal or a power cut never leaves a cut member that a
  // package would take for a whole one, and a later batch removes what a killed one
  // left. The earlier member keeps its name until then.
  const wxString temp = VfsPartFileBeside(path);
  wxLogNull quiet;  // the message below says it
  // The first failure's reason, taken at once: what follows may set another.
  int failure = 0;
  wxString reason;
  auto failed = [&failure] {
    if (failure == 0) failure = errno != 0 ? errno : EIO;
    return false;
  };
  bool ok = false;
  {
    errno = 0;
    FILE *file = std::fopen(temp.fn_str(), "wbx");
    if (!file) {
      failed();
    } else {
      const std::vector<uint8_t> &bytes = member.Bytes();
      errno = 0;
      ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() || failed();
      errno = 0;
      if (ok && std::fflush(file) != 0) ok = failed();
      if (ok && !VfsSyncData(fileno(file), temp, &reason)) ok = false;
      errno = 0;
      if (std::fclose(file) != 0 && ok) ok = failed();
    }
  }
  if (ok && !VfsMoveAside(path, &reason)) {
    *error = wxString::Format("Failed to move %s out of the way: %s", path, reason);
    wxRemoveFile(temp);
    return false;
  }
  if (ok) {
    const int renamed = VfsRenameLocal(temp, path);
    if (renamed != 0) {
      failure = renamed;
      ok = false;
    }
  }
  if (ok && !VfsSyncFolder(folder, &reason)) ok = false;
  if (!ok) {
    if (wxFileExists(temp)) wxRemoveFile(temp);
    if (reason.empty()) reason = wxString::FromUTF8(std::strerror(failure));
    *error = wxString::Format("Unable to write %s: %s", path, reason);
  }
  return ok;
}
