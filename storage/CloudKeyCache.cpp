#include "storage/CloudKeyCache.h"

CloudKeyCache &CloudKeyCache::Get() {
  static CloudKeyCache cache;
  return cache;
}

void CloudKeyCache::Clear() {
  keys_.clear();
  sizes_.clear();
  index_.clear();
}

void CloudKeyCache::Add(const wxString &key, int64_t size) {
  keys_.push_back(key);
  sizes_.push_back(size);
  // emplace keeps the first entry, as a scan of the arrays would find it.
  index_.emplace(key, keys_.size() - 1);
}

bool CloudKeyCache::Find(const wxString &key, int64_t *size) const {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  if (size) *size = sizes_[it->second];
  return true;
}
