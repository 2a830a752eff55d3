// Keys and sizes of the last cloud folder walk.
//
// Filled by VfsGetAllFiles on the main thread before the workers start, then
// only read (existence and size tests) without a lock. It is not updated by
// later removes, renames or copies: it describes the last walk only, so a
// caller that moves objects must not trust it for the moved keys.
#pragma once

#include <wx/hashmap.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class CloudKeyCache {
public:
  // The process-wide cache.
  static CloudKeyCache &Get();

  void Clear();
  // Appends one key; a repeated key keeps the size of its first entry.
  void Add(const wxString &key, int64_t size);
  // Exact, case-sensitive; size may be null.
  bool Find(const wxString &key, int64_t *size) const;

  size_t GetCount() const { return keys_.size(); }
  const wxString &GetKey(size_t i) const { return keys_[i]; }
  int64_t GetSize(size_t i) const { return sizes_[i]; }

private:
  std::vector<wxString> keys_;
  std::vector<int64_t> sizes_;
  // A walk may list 100k inputs and each is looked up once or more.
  std::unordered_map<wxString, size_t, wxStringHash, wxStringEqual> index_;
};
