// The one seam between the file layer and an object store.
//
// The file layer never talks HTTP itself: every cloud branch goes through the
// CloudStore registered here. The object-store client registers its
// implementation once at start-up, before any worker thread exists; tests
// register an in-process fake. With nothing registered, cloud paths still
// parse (root prefix empty) but every cloud operation fails with an error text.
//
// Conventions of the seam (the implementation adapts its own client to them):
// - keys are plain object keys ("a/b.wav", no leading "/", no URL encoding);
//   URL-encoding for requests is the implementation's job;
// - every bool result is true on success;
// - sizes are 64-bit, as the store's listings and HEAD answers give them:
//   an object of 2 GiB or more is sized as a local file of its bytes is.
#pragma once

#include <wx/arrstr.h>
#include <wx/filefn.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One open object-store object, used by one thread at a time.
class CloudObject {
public:
  virtual ~CloudObject() = default;

  virtual bool IsOpened() const = 0;
  // 1..n bytes (may be fewer than asked), 0 at the end of the object,
  // -1 when not open or after a failed fetch.
  virtual int64_t Read(void *buffer, size_t n) = 0;
  // Bytes written into the upload, -1 when not open for writing.
  virtual int64_t Write(const void *data, size_t n) = 0;
  // The text in UTF-8: 1 on success, 0 on failure, -1 when not open for writing.
  virtual int WriteString(const wxString &text) = 0;
  virtual bool Seek(int64_t offset, wxSeekMode mode) = 0;
  virtual int64_t Tell() const = 0;
  virtual int64_t Length() const = 0;
  virtual bool Flush() = 0;
  // Uploads an object opened for writing; its result.
  virtual bool Close() = 0;
  virtual wxString GetLastError() const = 0;
};

// The object store of the session: root prefix plus the single requests.
class CloudStore {
public:
  virtual ~CloudStore() = default;

  // The signed-in account's folder prefix, empty with environment credentials.
  // Read at every call, since a login may change it.
  virtual wxString RootPrefix() const = 0;

  // Never null. Open for reading when the object exists and the mode holds
  // neither "w" nor "+"; for writing (into a local upload file) when it holds "w".
  virtual std::unique_ptr<CloudObject> Open(const wxString &key, const wxString &mode) = 0;

  // Every object and sub-folder directly below prefix (which ends in "/"),
  // names and sub-prefixes relative to it; folder-marker keys ending "/"
  // only when withFolderKeys. False on failure, with error set when given.
  virtual bool ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified,
                       std::vector<int64_t> &sizes, wxArrayString &subPrefixes, bool withFolderKeys,
                       wxString *error) = 0;

  // HEAD of one object: true when it exists, with its size.
  virtual bool Head(const wxString &key, int64_t *size) = 0;

  // Server-side copy: no data passes through the program.
  virtual bool Copy(const wxString &sourceKey, const wxString &targetKey) = 0;

  virtual bool Delete(const wxString &key) = 0;
};

// Registers the process-wide store (not owned; must outlive every use).
// Pass nullptr to unregister. Call before any thread uses the file layer.
void SetCloudStore(CloudStore *store);

// The registered store, or nullptr.
CloudStore *GetCloudStore();
