// An in-process object store for the file layer's cloud branches, with knobs
// for the failures a real store shows (short pieces, a fetch failing midway,
// a failing upload or listing).
#pragma once

#include "foundation/CloudStore.h"

#include <map>
#include <string>
#include <vector>

class FakeCloudStore : public CloudStore {
public:
  using Bytes = std::vector<uint8_t>;

  // Knobs.
  wxString root;             // root prefix
  size_t maxPiece = 4096;    // most bytes one object Read hands out
  int64_t failReadAt = -1;   // a read reaching this offset fails (-1: never)
  int64_t failWriteAt = -1;  // writes beyond this many bytes come out short
  bool failUpload = false;
  int failListCall = -1;  // this ListAll call (0-based) fails

  // What happened.
  std::map<wxString, Bytes> objects;  // sorted like a real listing
  int opens = 0, heads = 0, lists = 0, copies = 0, deletes = 0, uploads = 0;

  void Put(const wxString &key, const std::string &text) { objects[key] = Bytes(text.begin(), text.end()); }
  std::string Text(const wxString &key) const;

  wxString RootPrefix() const override { return root; }
  std::unique_ptr<CloudObject> Open(const wxString &key, const wxString &mode) override;
  bool ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified, std::vector<int64_t> &sizes,
               wxArrayString &subPrefixes, bool withFolderKeys, wxString *error) override;
  bool Head(const wxString &key, int64_t *size) override;
  bool Copy(const wxString &sourceKey, const wxString &targetKey) override;
  bool Delete(const wxString &key) override;
};

// Registers a fresh fake for one test and unregisters it afterwards.
class ScopedFakeStore {
public:
  ScopedFakeStore() { SetCloudStore(&store); }
  ~ScopedFakeStore() { SetCloudStore(nullptr); }
  FakeCloudStore store;
};
