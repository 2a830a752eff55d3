// Texts (paths, recorder profiles, notes) turned into small identifiers that
// are unique and stable within one batch, each with a key that names the
// text across batches: the Base64 of the MD5 of its UTF-8 bytes.
//
// identifier = bucket + 4096 * position + 1, where the bucket is the first
// 12 bits of the digest and position the entry's place in its bucket, so an
// identifier does not depend on how other buckets fill. Texts whose keys
// are equal are one entry. Thread-safe: all workers intern into the same
// tables.
#pragma once

#include <wx/string.h>
#include <wx/thread.h>

#include <vector>

class IdTable {
public:
  static const int kBuckets = 4096;

  IdTable();
  IdTable(const IdTable &) = delete;
  IdTable &operator=(const IdTable &) = delete;

  // The text's identifier (>= 1). key always receives the text's key;
  // isNew is true only for the call that added the entry.
  int Intern(const wxString &text, wxString &key, bool &isNew);

  // The text interned under the identifier, or an empty string.
  wxString TextOf(int id);
  // Entries interned so far.
  size_t Count();

private:
  wxMutex lock_;
  // Parallel per bucket: position j of keys_ belongs to position j of texts_.
  std::vector<wxString> keys_[kBuckets];
  std::vector<wxString> texts_[kBuckets];
  size_t count_ = 0;
};
