/*
 * Implements the in-process store that tests register in place of a real one. Open hands out
 * FakeObject instances: a reader holds its own copy of the stored bytes, while a writer collects
 * bytes that reach the objects map only when Close succeeds. Each object keeps a reference to its
 * store and reads the failure knobs at call time, so a test may change a knob while an object is
 * open, and no object may outlive its store. ListAll, Head, Copy and Delete work straight on the
 * sorted map, and every call bumps its counter.
 */
#include "FakeCloudStore.h"

#include <algorithm>
#include <cstring>

namespace {

class FakeObject : public CloudObject {
public:
  FakeObject(FakeCloudStore &store, const wxString &key, bool open, bool writing, FakeCloudStore::Bytes data)
      : store_(store), key_(key), open_(open), writing_(writing), data_(std::move(data)) {
    // A closed object is how a missing key shows; GetLastError then reports the key.
    if (!open) error_ = "Not found: " + key;
  }

  bool IsOpened() const override { return open_; }

  int64_t Read(void *buffer, size_t n) override {
    if (!open_ || writing_) return -1;
    if (pos_ >= data_.size()) return 0;
    if (store_.failReadAt >= 0 && pos_ >= static_cast<size_t>(store_.failReadAt)) {
      open_ = false;  // as a failed fetch closes the real object
      error_ = "fetch failed";
      return -1;
    }
    size_t k = std::min({n, store_.maxPiece, data_.size() - pos_});
    if (store_.failReadAt >= 0) k = std::min(k, static_cast<size_t>(store_.failReadAt) - pos_);
    std::memcpy(buffer, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<int64_t>(k);
  }

  int64_t Write(const void *data, size_t n) override {
    if (!open_ || !writing_) return -1;
    size_t k = n;
    // Bytes past failWriteAt are dropped and the count returned comes out short: with 8 bytes held
    // and failWriteAt 10, writing 5 returns 2, and later writes return 0. The max with 0 keeps a
    // negative room from wrapping in the size_t cast.
    if (store_.failWriteAt >= 0)
      k = std::min(n,
                   static_cast<size_t>(std::max<int64_t>(0, store_.failWriteAt - static_cast<int64_t>(data_.size()))));
    const uint8_t *p = static_cast<const uint8_t *>(data);
    data_.insert(data_.end(), p, p + k);
    return static_cast<int64_t>(k);
  }

  int WriteString(const wxString &text) override {
    if (!open_ || !writing_) return -1;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // 1 only when every UTF-8 byte was taken, so a write cut short by failWriteAt reports 0.
    return Write(utf8.data(), utf8.length()) == static_cast<int64_t>(utf8.length()) ? 1 : 0;
  }

  bool Seek(int64_t offset, wxSeekMode mode) override {
    int64_t p = mode == wxFromStart     ? offset
                : mode == wxFromCurrent ? static_cast<int64_t>(pos_) + offset
                                        : static_cast<int64_t>(data_.size()) + offset;
    // Any target, however far out, is clamped into 0..size, so Seek never fails.
    pos_ = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(p, data_.size())));
    return true;
  }
  // A writer's position is its length, whatever Seek set.
  int64_t Tell() const override { return writing_ ? static_cast<int64_t>(data_.size()) : static_cast<int64_t>(pos_); }
  int64_t Length() const override { return static_cast<int64_t>(data_.size()); }
  bool Flush() override { return true; }

  bool Close() override {
    // Only a still-open writer publishes; a failed upload closes it without storing, so the key
    // keeps its old bytes, and a second Close returns true.
    if (open_ && writing_) {
      open_ = false;
      if (store_.failUpload) {
        error_ = "upload failed";
        return false;
      }
      store_.objects[key_] = data_;
      ++store_.uploads;
      return true;
    }
    open_ = false;
    return true;
  }

  wxString GetLastError() const override { return error_; }

private:
  FakeCloudStore &store_;
  wxString key_;
  bool open_;
  bool writing_;
  FakeCloudStore::Bytes data_;
  size_t pos_ = 0;
  wxString error_;
};

}  // namespace

std::string FakeCloudStore::Text(const wxString &key) const {
  auto it = objects.find(key);
  return it == objects.end() ? std::string("<missing>") : std::string(it->second.begin(), it->second.end());
}

std::unique_ptr<CloudObject> FakeCloudStore::Open(const wxString &key, const wxString &mode) {
  ++opens;
  // A "w" mode opens an empty writer even for a missing key; existing bytes are replaced only by a
  // successful Close.
  if (mode.Contains("w")) return std::unique_ptr<CloudObject>(new FakeObject(*this, key, true, true, {}));
  auto it = objects.find(key);
  // A "+" mode is refused, so the object comes back closed.
  const bool readable = it != objects.end() && !mode.Contains("+");
  return std::unique_ptr<CloudObject>(new FakeObject(*this, key, readable, false, readable ? it->second : Bytes()));
}

bool FakeCloudStore::ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified,
                             std::vector<int64_t> &sizes, wxArrayString &subPrefixes, bool withFolderKeys,
                             wxString *error) {
  names.Clear();
  lastModified.Clear();
  sizes.clear();
  subPrefixes.Clear();
  // The outputs are cleared first, so a failed call leaves them empty; lists counts from 0.
  if (lists++ == failListCall) {
    if (error) *error = "listing failed";
    return false;
  }
  for (const auto &kv : objects) {
    if (!kv.first.StartsWith(prefix)) continue;
    const wxString rest = kv.first.Mid(prefix.length());
    const size_t slash = rest.find('/');
    // Keys sharing a prefix sit together in the sorted map, so comparing with the last entry is
    // enough to list each sub-folder once: under "a/", keys "a/b/1", "a/b/2" and "a/c" give the
    // sub-prefix "b/" and the name "c".
    if (slash != wxString::npos) {  // below a sub-folder: one common prefix
      const wxString sub = rest.Left(slash + 1);
      if (subPrefixes.empty() || subPrefixes.Last() != sub) subPrefixes.Add(sub);
      continue;
    }
    // A key equal to the prefix is the folder marker and is listed, with an empty name, only when
    // withFolderKeys is set.
    if (rest.empty() && !withFolderKeys) continue;  // the folder's own marker
    names.Add(rest);
    lastModified.Add("2024-01-01T00:00:00.000Z");
    sizes.push_back(static_cast<int64_t>(kv.second.size()));
  }
  return true;
}

bool FakeCloudStore::Head(const wxString &key, int64_t *size) {
  ++heads;
  auto it = objects.find(key);
  if (it == objects.end()) return false;
  *size = static_cast<int64_t>(it->second.size());
  return true;
}

bool FakeCloudStore::Copy(const wxString &sourceKey, const wxString &targetKey) {
  ++copies;
  auto it = objects.find(sourceKey);
  if (it == objects.end()) return false;
  // An existing target is overwritten.
  objects[targetKey] = it->second;
  return true;
}

bool FakeCloudStore::Delete(const wxString &key) {
  ++deletes;
  // A missing key gives false but is still counted.
  return objects.erase(key) > 0;
}
