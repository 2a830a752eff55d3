#include "batch/IdTable.h"

#include "foundation/Digests.h"

IdTable::IdTable() {}

int IdTable::Intern(const wxString &text, wxString &key, bool &isNew) {
  // The digest is made outside the lock: only the lookup and the append
  // must be one step.
  uint8_t digest[16];
  Md5OfText(text, digest);
  key = Base64Encode(digest, sizeof digest);
  const int bucket = (digest[0] << 4) | (digest[1] >> 4);

  wxMutexLocker hold(lock_);
  std::vector<wxString> &keys = keys_[bucket];
  size_t position = 0;
  while (position < keys.size() && keys[position] != key) ++position;
  isNew = position == keys.size();
  if (isNew) {
    keys.push_back(key);
    texts_[bucket].push_back(text);
    ++count_;
  }
  return bucket + kBuckets * int(position) + 1;
}

wxString IdTable::TextOf(int id) {
  if (id < 1) return wxString();
  const size_t bucket = size_t(id - 1) % kBuckets, position = size_t(id - 1) / kBuckets;
  wxMutexLocker hold(lock_);
  return position < texts_[bucket].size() ? texts_[bucket][position] : wxString();
}

size_t IdTable::Count() {
  wxMutexLocker hold(lock_);
  return count_;
}
