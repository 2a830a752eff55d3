/*
 * Adapts StoreObject to the file layer's CloudStore and CloudObject interfaces. Every store
 * operation builds a fresh StoreObject over the registered context, whose constructor brings the
 * credentials up to date, and it holds a pool slot only for that one request. StoreObject reports
 * failure as true for Head and Perform but as false for Copy and Delete, so each wrapper maps its
 * result to the interface's convention.
 */
#include "cloud/ObjectCloudStore.h"

#include "cloud/CloudSession.h"
#include "cloud/StoreObject.h"
#include "cloud/StoreSigning.h"
#include "foundation/CloudStore.h"

#include <memory>

namespace {

class StoreCloudObject : public CloudObject {
public:
  // The open happens in the constructor; a failure shows up only through IsOpened and
  // GetLastError.
  StoreCloudObject(const ObjectStoreContext &context, const wxString &key, const wxString &mode) : object_(context) {
    object_.Open(key, mode);
  }

  bool IsOpened() const override { return object_.IsOpened(); }
  int64_t Read(void *buffer, size_t n) override { return object_.Read(buffer, n); }
  int64_t Write(const void *data, size_t n) override { return object_.Write(data, n); }
  int WriteString(const wxString &text) override { return object_.WriteString(text); }
  bool Seek(int64_t offset, wxSeekMode mode) override { return object_.Seek(offset, mode); }
  int64_t Tell() const override { return object_.Tell(); }
  int64_t Length() const override { return object_.Size(); }
  bool Flush() override { return object_.Flush(); }
  bool Close() override { return object_.Close(); }
  wxString GetLastError() const override { return object_.SettledError(); }

private:
  // Mutable so the const overrides can call through to it.
  mutable StoreObject object_;
};

class ObjectCloudStore : public CloudStore {
public:
  void Use(const ObjectStoreContext &context) { context_ = context; }

  wxString RootPrefix() const override { return context_.session->Snapshot()->rootPrefix; }

  std::unique_ptr<CloudObject> Open(const wxString &key, const wxString &mode) override {
    return std::unique_ptr<CloudObject>(new StoreCloudObject(context_, key, mode));
  }

  bool ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified, std::vector<int64_t> &sizes,
               wxArrayString &subPrefixes, bool withFolderKeys, wxString *error) override {
    StoreObject o(context_);
    // StoreObject::ListAll returns 0 on success and 1 on failure, having already cleared the
    // output arrays on failure.
    if (o.ListAll(prefix, names, lastModified, sizes, subPrefixes, withFolderKeys) == 0) return true;
    // The cause in one line (the status and the store's reason, or what stopped the
    // transfer) rather than the raw answer.
    if (error) *error = o.Cause().empty() ? o.LastError() : o.Cause();
    return false;
  }

  bool Head(const wxString &key, int64_t *size) override {
    StoreObject o(context_);
    // StoreObject::Head returns true when it failed. The bucket comes from the snapshot taken now,
    // and the key is URL-encoded here, not by StoreObject.
    if (o.Head(context_.session->Snapshot()->bucket, UrlEncode(key, false))) return false;
    // Never negative: a claim beyond any object is held at the largest a store keeps.
    if (size) *size = o.ContentLength();
    return true;
  }

  bool Copy(const wxString &sourceKey, const wxString &targetKey) override {
    StoreObject o(context_);
    // StoreObject::Copy already returns true on success, so it passes through unchanged.
    return o.Copy(sourceKey, targetKey);
  }

  bool Delete(const wxString &key) override {
    StoreObject o(context_);
    // StoreObject::Delete returns true on success.
    return o.Delete(key);
  }

private:
  ObjectStoreContext context_;
};

}  // namespace

void RegisterObjectCloudStore(const ObjectStoreContext &context) {
  // There is one store for the whole process; a second call rebinds it to the new context rather
  // than making another store.
  static ObjectCloudStore store;
  store.Use(context);
  SetCloudStore(&store);
}
