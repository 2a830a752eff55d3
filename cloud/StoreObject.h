#pragma once
// One object-store object's requests: signing, the executor, HEAD, listing, server-side
// copy and delete, and the cloud login that keeps the session's credentials fresh.
//
// Every request runs on a handle of the shared pool held by the object between
// AcquireConnection and ReleaseConnection, and signs with one snapshot of the session
// the object was made with, taken in SignRequest; its settings are the object's too. A
// transient answer (a 5xx the store sends while it sheds load or restarts, a cut
// connection) is tried again a few times with growing pauses, each attempt signed
// afresh with the current time; what a store refuses for a reason of its own is not.
// Object data (ranged GETs) goes to the body sink the streaming half installs; XML
// answers are parsed here and the last document is kept. Nothing here prints a secret:
// error texts hold the transport error, the status and headers of the answer and the
// request timestamp, never request headers or login URLs.

#include "cloud/CloudSession.h"
#include "cloud/StoreSigning.h"
#include "cloud/StoreXml.h"

#include "foundation/ChunkArray.h"

#include <wx/arrstr.h>
#include <wx/ffile.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <curl/curl.h>
#include <libxml/parser.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StoreReadThread;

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
  // Puts an upload's body back at its start before an attempt after the first; a
  // request with a body and none of this is tried once.
  std::function<bool()> rewindBody;
};

// Attempts of one request: the first and four more. From 0.1 s the pause doubles to at
// most 3 s (each drawn between half of it and all of it, so that workers that failed
// together do not all come back together): 1.5 s at most in all, enough for a store
// that sheds load or a proxy that restarts, short enough that a store that is down is
// named soon.
constexpr int kStoreAttempts = 5;
constexpr long kStoreFirstPauseMs = 100;
constexpr long kStoreLongestPauseMs = 3000;

// Whether a failed attempt is worth another: a 500, 502, 503 or 504, the store's
// SlowDown or RequestTimeout, or a connection that was reset or cut (transfer codes of
// libcurl; CURLE_OK with the answer's status). A store's other refusals, a time-out of
// a stalled store and a host that cannot be reached are final.
bool StoreAttemptIsTransient(CURLcode transfer, long status, const wxString &storeCode);

// The pause before attempt n + 1 (n >= 1), in milliseconds; draw in [0, 1).
long StoreRetryPauseMs(int n, double draw);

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
  // The context's session and settings outlive the object (its read-ahead thread too).
  explicit StoreObject(const ObjectStoreContext &context);
  virtual ~StoreObject();
  StoreObject(const StoreObject &) = delete;
  StoreObject &operator=(const StoreObject &) = delete;

  // true = failed, with LastError set, after the attempts a transient failure allows.
  bool Perform(const StoreRequest &request);
  // One attempt only; true = failed. Whether it is worth another: LastAttemptTransient.
  bool PerformOnce(const StoreRequest &request);
  bool LastAttemptTransient() const { return transient_; }
  // The signed lines appended to *list; the session snapshot is taken and kept.
  void SignRequest(curl_slist **list, const StoreRequest &request);
  void SignRequest(curl_slist **list, const StoreRequest &request, int64_t now);

  // true = failed; ContentLength holds the object's size.
  bool Head(const wxString &bucket, const wxString &key);
  // true = failed; the answer document is kept (Document()).
  bool ListPage(const wxString &bucket, const wxString &prefix, const wxString &delimiter, const wxString &token);
  // 0 success, 1 failure.
  int ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified, std::vector<int64_t> &sizes,
              wxArrayString &subPrefixes, bool withFolderMarkers);
  bool Copy(const wxString &sourceKey, const wxString &destinationKey);
  bool Delete(const wxString &key);

  static size_t OnHeader(char *data, size_t size, size_t count, void *object);
  static size_t OnXmlData(char *data, size_t size, size_t count, void *object);
  // The body of a request that is not parsed as XML: object data to the sink, an error
  // document (after an error status) to a parser of its own, for its code.
  static size_t OnPlainBody(char *data, size_t size, size_t count, void *object);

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
  // Why the first request of the running operation failed, in one line a user can act
  // on: the connection refused, the host not resolved, the certificate not trusted (and
  // the variable that names a CA), or the status with the store's error code (without
  // one: the status in words and the answer's opening words). Empty when no request of
  // it failed.
  const wxString &Cause() const { return cause_; }
  const wxString &StatusText() const { return statusText_; }
  // Of the last request the store answered with an error status: that status and the
  // store's error code ("AccessDenied"; empty when its answer named none). 0 and empty
  // when it failed without an answer.
  long RefusedStatus() const { return refusedStatus_; }
  const wxString &RefusedCode() const { return refusedCode_; }
  const wxString &RequestTimestamp() const { return requestTimestamp_; }
  int64_t ContentLength() const { return contentLength_; }
  const wxString &EndpointHost() const { return endpointHost_; }
  CURL *Handle() const { return handle_; }
  // The snapshot the last signed request used.
  std::shared_ptr<const StoreCredentials> Credentials() const { return signedWith_; }

protected:
  // Waits for a running fetch of the object before a request touches it.
  void Barrier();

  wxString lastError_;

private:
  // A new operation: the next failed request gives its cause.
  void ClearCause() { cause_.clear(); }
  void NoteCause(const wxString &cause) {
    if (cause_.empty()) cause_ = cause;
  }
  void KeepErrorHead(const char *data, size_t n);
  // The pause before the attempt after attempt n.
  static void RetryPause(int n);
  void PrepareKey(const StoreCredentials &credentials, int64_t now);
  void DeriveKey(const StoreCredentials &credentials, const std::string &date);
  bool PerformListPage(const StoreRequest &request);
  // A GET to the account service on a handle of its own; the parsed answer or nullptr.
  xmlDocPtr FetchAccountAnswer(const std::string &url, bool *transportFailed);

  CloudSession &session_;
  const ObjectStoreSettings &settings_;
  wxString statusText_;
  wxString cause_;
  wxString attemptCause_;  // of the last failed attempt
  bool transient_ = false;
  int attempts_ = 0;
  long answerStatus_ = 0;                   // of the status line last received
  xmlParserCtxtPtr errorParser_ = nullptr;  // the error document of a plain request
  size_t errorBodyBytes_ = 0;
  std::string errorHead_;  // the first bytes of an error answer, for its cause
  long refusedStatus_ = 0;
  wxString refusedCode_;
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
  int64_t contentLength_ = 0;
  StoreBodySink *sink_ = nullptr;
  std::shared_ptr<const StoreCredentials> signedWith_;

  // ---- the streaming file half (StoreObjectFile.cpp) ----
public:
  static constexpr int64_t kChunk = 262144;

  // Read mode when the object exists and the mode holds neither "w" nor "+"; write
  // mode (into a local upload file) when it holds "w".
  void Open(const wxString &key, const wxString &mode);
  bool IsOpened() const { return open_.load(); }
  // 1..n bytes (never past the current 4096-byte piece), 0 at the end, -1 when not
  // open or after a failed fetch.
  int Read(void *buffer, size_t n);
  bool Seek(int64_t offset, wxSeekMode mode);
  int64_t Tell() const;
  int64_t Size() const { return size_.load(); }
  int Write(const void *data, size_t n);
  int WriteString(const wxString &text);
  bool Flush();
  bool Close();
  // One read-ahead step; true when a whole chunk arrived.
  bool FillBuffer();
  static size_t OnBodyData(const char *data, size_t size, size_t count, void *object);
  // The cause when a request failed, else the last error; read after any running fetch.
  wxString SettledError();

  // Where upload temp files go (the per-user temp folder); empty = the system's.
  static void SetUploadFolder(const wxString &folder);

private:
  friend class StoreReadThread;
  class FileSink : public StoreBodySink {
  public:
    explicit FileSink(StoreObject *owner) : owner_(owner) {}
    void OnRequestStart() override;
    size_t OnBodyData(const char *data, size_t size) override;

  private:
    StoreObject *owner_;
  };
  bool InBuffer(int b, int64_t position) const;
  void StopReadThread();
  void RemoveUploadFile();
  bool UploadFile();

  FileSink fileSink_{this};
  StoreReadThread *readThread_ = nullptr;  // started by the first read-mode Open
  wxMutex fillLock_;
  wxSemaphore dataReady_{0, 1};
  ChunkArray buffers_[2];
  // Shared with the read thread: written under the fill lock, read anywhere.
  std::atomic<int64_t> bufferStart_[2] = {{-kChunk}, {-kChunk}};
  std::atomic<int64_t> fillCount_[2] = {{0}, {0}};
  std::atomic<int> fillIndex_{0};
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> size_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> readable_{false};  // open for reading: the read thread may fetch
  // State of the running fetch, kept by the thread that runs it.
  int64_t expected_ = 0;     // bytes of the chunk
  int64_t rangeFirst_ = 0;   // the object offset this attempt asked from
  bool overflowed_ = false;  // more arrived than asked
  bool answerChecked_ = false;
  bool answerBad_ = false;    // not the range asked for
  std::string badAnswer_;     // how it was not
  bool errorAnswer_ = false;  // an error status: the body is no object data
  bool buffersMade_ = false;
  wxString bucket_, key_, mode_;
  std::unique_ptr<wxFFile> upload_;
  wxString uploadName_;
  bool uploadFailed_ = false;  // a write or flush of the upload file failed
};

// The opening words of an answer's body as its text reads (markup dropped, white space
// made single blanks, a dozen words at most): what a refusal without a store's code
// quotes.
wxString StoreAnswerOpening(const std::string &body);

// The store's host for a region under the settings' domain: the global one for
// "us-east-1", else the dash form.
wxString StoreEndpointHost(const wxString &region, const ObjectStoreSettings &settings);
