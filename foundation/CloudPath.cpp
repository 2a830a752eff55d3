#include "foundation/CloudPath.h"

#include "foundation/CloudStore.h"

namespace {
const size_t kAccountIdLength = 36;
}

wxString CloudKeyFromPath(const wxString &path, const wxString &rootPrefix) {
  wxString p = path;
  p.Replace("\\", "/");
  if (p.StartsWith("@")) p.Prepend("/");
  // "C:/@/..." as typed on the recorders' home platform: the drive is noise.
  if (p.Mid(1, 3) == ":/@") p.Remove(0, 2);
  if (!p.StartsWith("/@")) return wxString();
  if (p.length() == 2) return rootPrefix;

  wxString rest = p.Mid(2);
  if (rest.StartsWith("/")) return rootPrefix + rest.Mid(1);
  // Otherwise the first part must be an account id, naming that account's
  // folder at the bucket's top level.
  size_t slash = rest.find('/');
  size_t first = slash == wxString::npos ? rest.length() : slash;
  if (first != kAccountIdLength) return wxString();
  return rest;
}

wxString CloudPathFromKey(const wxString &key, const wxString &rootPrefix) {
  if (rootPrefix.empty()) return "/@/" + key;
  // The whole prefix goes, not just the account id: a prefix with folders below
  // the id would otherwise come back with those folders twice.
  if (key.StartsWith(rootPrefix)) return "/@/" + key.Mid(rootPrefix.length());
  return "/@" + key;
}

wxString CloudRootPrefix() {
  CloudStore *store = GetCloudStore();
  return store ? store->RootPrefix() : wxString();
}

wxString CloudKeyFromPath(const wxString &path) { return CloudKeyFromPath(path, CloudRootPrefix()); }

wxString CloudPathFromKey(const wxString &key) { return CloudPathFromKey(key, CloudRootPrefix()); }

bool VfsIsCloudPath(const wxString &path) { return !CloudKeyFromPath(path).empty(); }
