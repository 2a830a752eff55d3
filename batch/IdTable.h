// Texts (paths, recorder profiles, notes) turned into small identifiers that
// are unique and stable within one batch, each with a key that names the
// text across batches: the Base64 of the MD5 of its UTF-8 bytes.
//
// identifier = bucket + 4096 * position + 1, where the bucket is the first
// 12 bits of the digest and position the entry's place in its bucket, so an
// identifier does not depend on how other buckets fill. Texts whose keys
// are equal are one entry. A key is found in constant time whatever the
// table holds (a hash of the digests beside the buckets). Thread-safe: all
// workers intern into the same tables.
#pragma once

#include <wx/string.h>
#include <wx/thread.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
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
  using Digest = std::array<uint8_t, 16>;
  // An MD5 digest is spread evenly already: its first bytes are its hash.
  struct DigestHash {
    size_t operator()(const Digest &d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  wxMutex lock_;
  // The identifier of each digest interned; equal digests are equal keys.
  std::unordered_map<Digest, int, DigestHash> ids_;
  // Per bucket, the texts in the order they came: position j holds the text of the
  // bucket's identifier with position j.
  std::vector<wxString> texts_[kBuckets];
};
