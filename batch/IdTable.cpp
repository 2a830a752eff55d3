/*
 * Interns texts under their MD5 digests, giving each a bucket-and-position identifier and a Base64
 * key; Intern appends under the mutex and TextOf inverts the identifier under it.
 */
#include "batch/IdTable.h"

#include "foundation/Digests.h"

IdTable::IdTable() {}

int IdTable::Intern(const wxString &text, wxString &key, bool &isNew) {
  // The digest is made outside the lock: only the lookup and the append
  // must be one step.
  Digest digest;
  Md5OfText(text, digest.data());
  key = Base64Encode(digest.data(), digest.size());
  // The top 12 bits, 0 to 4095: digest bytes 0xAB and 0xCD give bucket 0xABC.
  const int bucket = (digest[0] << 4) | (digest[1] >> 4);

  wxMutexLocker hold(lock_);
  const auto found = ids_.find(digest);
  isNew = found == ids_.end();
  if (!isNew) return found->second;
  std::vector<wxString> &texts = texts_[bucket];
  // Bucket 2748's second entry gets 2748 + 4096 + 1 = 6845.
  const int id = bucket + kBuckets * static_cast<int>(texts.size()) + 1;
  ids_.emplace(digest, id);
  texts.push_back(text);
  return id;
}

wxString IdTable::TextOf(int id) {
  if (id < 1) return wxString();
  // Inverts Intern: 6845 gives bucket 2748, position 1.
  const size_t bucket = size_t(id - 1) % kBuckets, position = size_t(id - 1) / kBuckets;
  wxMutexLocker hold(lock_);
  return position < texts_[bucket].size() ? texts_[bucket][position] : wxString();
}

size_t IdTable::Count() {
  wxMutexLocker hold(lock_);
  return ids_.size();
}
