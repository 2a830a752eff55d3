#pragma once
// One object-store object's requests: signing, the executor, HEAD, listing, server-side
// copy and delete, and the cloud login that keeps the session's credentials fresh.
//
// Every request runs on a handle of the shared pool held by the object between
// AcquireConnection and ReleaseConnection, and signs with one snapshot of the session
// taken in SignRequest. Object data (ranged GETs) goes to the body sink the streaming
// half installs; XML answers are parsed here and the last document is kept. Nothing
// here prints a secret: error texts hold the transport error, the status and headers of
// the answer and the request timestamp, never request headers or login URLs.

#include "cloud/CloudSession.h"
#include "cloud/StoreSigning.h"
#include "cloud/StoreXml.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <curl/curl.h>
#include <libxml/parser.h>

#include <cstdint>
#include <memory>
#include <vector>

struct StoreRequest {
  wxString method;      // "GET", "HEAD", "PUT" or "DELETE"
  wxString hostHeader;  // bucket + "." + endpoint host
  wxString urlHost;     // the endpoint host
  wxString path;        // "/" + URL-encoded key, used unchanged
  wxString query;       // already canonical, used unchanged
  bool resetHandle = false;
  bool parseXml = false;
  wxString payloadHash = kEmptyPayloadHash;
  wxString copySource;
};

// Where object data of a non-XML answer goes.
class StoreBodySink {
 public:
  virtual ~StoreBodySink() = default;
  // Before each transfer, so a retried request starts its buffer afresh.
  virtual void OnRequestStart() {}
  // Bytes accepted; fewer than given stops the transfer.
  virtual size_t OnBodyData(const char *data, size_t size) = 0;
};

class StoreObject {
 public:
  StoreObject();
  virtual ~StoreObject();
  StoreObject(const StoreObject &) = delete;
  StoreObject &operator=(const StoreObject &) = delete;

  // true = failed, with LastError set.
  bool Perform(const StoreRequest &request);
  // The signed lines appended to *list; the session snapshot is taken and kept.
  void SignRequest(curl_slist **list, const StoreRequest &request);
  void SignRequest(curl_slist **list, const StoreRequest &request, int64_t now);

  // true = failed; ContentLength holds the object's size.
  bool Head(const wxString &bucket, const wxString &key);
  // true = failed; the answer document is kept (Document()).
  bool ListPage(const wxString &bucket, const wxString &prefix, const wxString &delimiter, const wxString &token);
  // 0 success, 1 failure.
  int ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified, std::vector<int32_t> &sizes,
              wxArrayString &subPrefixes, bool withFolderMarkers);
  bool Copy(const wxString &sourceKey, const wxString &destinationKey);
  bool Delete(const wxString &key);

  static size_t OnHeader(char *data, size_t size, size_t count, void *object);
  static size_t OnXmlData(char *data, size_t size, size_t count, void *object);

  // The login when due, then the endpoint host and signing key for the session.
  void EnsureCredentials();
  bool CloudGetSalt(const wxString &email);
  void MakeLoginNonce();
  // 0 logged in (or nothing to do), 1 refused by the service, 2 transport or answer failure.
  int CloudLogin();

  void AcquireConnection();
  void ReleaseConnection();

  void SetBodySink(StoreBodySink *sink) { sink_ = sink; }

  const wxString &LastError() const { return lastError_; }
  const wxString &StatusText() const { return statusText_; }
  const wxString &RequestTimestamp() const { return requestTimestamp_; }
  int32_t ContentLength() const { return contentLength_; }
  const wxString &EndpointHost() const { return endpointHost_; }
  xmlDocPtr Document() const { return document_; }
  CURL *Handle() const { return handle_; }
  // The snapshot the last signed request used.
  std::shared_ptr<const StoreCredentials> Credentials() const { return signedWith_; }

 protected:
  // Waits for a running fetch of the object before a request touches it; the
  // streaming half overrides it.
  virtual void Barrier() {}

  wxString lastError_;

 private:
  void PrepareKey(const StoreCredentials &credentials, int64_t now);
  void DeriveKey(const StoreCredentials &credentials, const std::string &date);
  bool PerformListPage(const StoreRequest &request);
  // A GET to the account service on a handle of its own; the parsed answer or nullptr.
  xmlDocPtr FetchAccountAnswer(const std::string &url, bool *transportFailed);

  wxString statusText_;
  wxString requestTimestamp_;
  wxString keyRegion_, keySecret_;
  std::string keyDate_;
  uint8_t signingKey_[32] = {0};
  bool haveKey_ = false;
  wxString endpointHost_;
  int slot_ = -1;
  CURL *handle_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {0};
  xmlParserCtxtPtr parser_ = nullptr;
  xmlDocPtr document_ = nullptr;
  int32_t contentLength_ = 0;
  StoreBodySink *sink_ = nullptr;
  std::shared_ptr<const StoreCredentials> signedWith_;
};

// The store's host for a region: the global one for "us-east-1", else the dash form.
wxString StoreEndpointHost(const wxString &region);
