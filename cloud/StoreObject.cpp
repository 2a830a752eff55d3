/*
 * Runs signed HTTPS requests against the object store on a pooled libcurl handle and manages the
 * cloud login that supplies their credentials. Each operation (Head, ListAll, Copy, Delete) takes
 * a pool slot, builds a StoreRequest and calls Perform. Perform retries transient failures with a
 * jittered back-off; each attempt runs PerformOnce, which signs from one credentials snapshot,
 * runs the transfer with header and body callbacks, and turns a refusal into a one-line cause
 * taken from the store's XML error code. Before signing, EnsureCredentials runs a login when one
 * is due and caches a signing key per region, secret and date.
 */
#include "cloud/StoreObject.h"

#include "cloud/CurlHandlePool.h"
#include "foundation/Digests.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {

std::string Utf8(const wxString &text) { return StoreUtf8(text); }

// Settled once a refresh has failed: requests go on with what the session holds.
constexpr int64_t kRefreshPause = 30;

bool LoginDue(const StoreCredentials &c, int64_t now) {
  // The login is not due only while all three hold. For example, with now 1000, expiry 2900, last
  // login 900 and a token present: 2900 ≥ 2800 and 100 ≤ 180, so it is not due. With last login
  // 800 instead, 200 > 180 and a login is due.
  return !(c.expiry >= now + 1800 && now - c.lastLogin <= 180 && !c.sessionToken.empty());
}

// A stalled peer must end a request instead of holding its pool slot for ever, and a
// redirect must never take credentials or answers over plain HTTP.
void SetTransferLimits(CURL *h, const ObjectStoreSettings &settings) {
  // A zero or negative setting falls back to 60 seconds.
  const long stall = settings.stallSeconds > 0 ? settings.stallSeconds : 60;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
  // The transfer ends once it stays below 1 byte per second for the stall time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!settings.caFile.empty()) {
    // libcurl copies the text, so a local copy may go out of scope.
    const std::string caFile = StoreUtf8(settings.caFile);
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  }
}

// An error document of the store is a few hundred bytes; more is not read for its code.
constexpr size_t kErrorBodyLimit = 64 * 1024;

// Returning 0 at once gives the upload an empty body.
size_t NoUpload(char *, size_t, size_t, void *) { return 0; }

size_t FeedParser(char *data, size_t size, size_t count, void *parser) {
  const size_t n = size * count;
  // The chunk is always reported as consumed, so with no parser the body is discarded rather than
  // aborting the transfer.
  if (parser && n > 0) xmlParseChunk(static_cast<xmlParserCtxtPtr>(parser), data, static_cast<int>(n), 0);
  return n;
}

xmlParserCtxtPtr NewParser() {
  xmlParserCtxtPtr p = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
  // NONET keeps the parser from fetching anything over the network while it reads an answer.
  if (p) xmlCtxtUseOptions(p, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT);
  return p;
}

// Finishes a parse; the document when well-formed, else nullptr. Frees the parser in
// every case: the caller never frees it again.
xmlDocPtr FinishParser(xmlParserCtxtPtr p) {
  xmlParseChunk(p, nullptr, 0, 1);
  xmlDocPtr doc = p->myDoc;
  const bool ok = p->wellFormed;
  // Detaching myDoc before freeing the context hands the document over to this function, which
  // then returns or frees it.
  p->myDoc = nullptr;
  xmlFreeParserCtxt(p);
  if (!ok && doc) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  return doc;
}

void FreeParser(xmlParserCtxtPtr p) {
  if (!p) return;
  if (p->myDoc) xmlFreeDoc(p->myDoc);
  p->myDoc = nullptr;
  xmlFreeParserCtxt(p);
}

// Enough of an error answer to quote its opening words.
constexpr size_t kErrorHeadLimit = 512;

// The "Code" of an "Error" document, "" when the answer is none.
wxString ErrorCode(xmlDocPtr answer) {
  xmlNodePtr root = answer ? xmlDocGetRootElement(answer) : nullptr;
  // Only a document whose root element is named Error counts; any other answer gives an empty
  // code.
  if (!root || !root->name || std::strcmp(reinterpret_cast<const char *>(root->name), "Error") != 0) return wxString();
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), "Code") == 0)
      return XmlFirstChildText(n);
  }
  return wxString();
}

// One line on a failed transfer, in words that say what to change.
wxString TransferCause(CURLcode rc, long osError, const wxString &host, const char *detail) {
  // libcurl's error-buffer detail is preferred; the generic message for the code is used only when
  // the buffer is empty.
  const wxString text = wxString::FromUTF8(detail && *detail ? detail : curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the object store's host " + host + " is not resolved (check NV_STORE_DOMAIN and AWSREGION)";
    case CURLE_COULDNT_CONNECT:
      // A refused connection is told apart from other connect failures through the OS error number
      // reported by libcurl.
      if (osError == ECONNREFUSED) return "the object store at " + host + " refused the connection";
      return "the object store at " + host + " cannot be reached: " + text;
    case CURLE_OPERATION_TIMEDOUT:
      return "the object store at " + host + " did not answer in time (NV_STORE_STALL_SECONDS): " + text;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the certificate of " + host + " is not trusted: " + text +
             " (set NV_STORE_CA_FILE to the CA bundle that signed it)";
    case CURLE_SSL_CACERT_BADFILE: return "the CA bundle of NV_STORE_CA_FILE cannot be read: " + text;
    case CURLE_SSL_CONNECT_ERROR:
      return "no TLS connection with " + host + " (the store is reached over https only): " + text;
    default: return "the object store at " + host + ": " + text;
  }
}

// The standard words of the statuses a store or a gateway in front of it sends; a
// reason phrase of the answer's own for any other ("" with HTTP/2, which has none).
wxString StatusWords(long status, const wxString &statusText) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: break;
  }
  // The status text begins "CODE REASON\r\n".
  wxString line = statusText.BeforeFirst('\n');
  line.Trim();
  const wxString reason = line.AfterFirst(' ').Strip(wxString::both);
  return reason;
}

wxString RefusalCause(long status, const wxString &statusText, const wxString &code, const std::string &body) {
  wxString cause = wxString::Format("the object store refused the request: status %ld", status);
  // The store's own code says it all; a gateway's page or a store failing inside
  // names none, so its status is said in words with the opening words of its answer.
  if (!code.empty()) return cause + ", " + code;
  const wxString words = StatusWords(status, statusText);
  if (!words.empty()) cause += " (" + words + ")";
  const wxString opening = StoreAnswerOpening(body);
  if (!opening.empty()) return cause + ", answering \"" + opening + "\"";
  return cause;
}

void CopyOut(const std::deque<wxString> &from, wxArrayString *to) {
  // The target's previous contents are replaced, not appended to.
  to->Clear();
  to->Alloc(from.size());
  for (const wxString &s : from) to->Add(s);
}

}  // namespace

wxString StoreAnswerOpening(const std::string &body) {
  // Markup is dropped, so a page reads as its text ("502 Bad Gateway nginx"); entities
  // stay as written. At most a dozen words and about 100 bytes.
  constexpr int kWords = 12;
  constexpr size_t kBytes = 100;
  std::string text;
  bool inTag = false, gap = true;
  int words = 0;
  // The end of a tag counts as a word break, any control byte, space or DEL does too, and double
  // quotes are dropped. For example "<h1>502 Bad Gateway</h1>" gives "502 Bad Gateway".
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (inTag) {
      inTag = c != '>';
      if (!inTag) gap = true;
      continue;
    }
    if (c == '<') {
      inTag = true;
      continue;
    }
    if (c <= ' ' || c == 0x7f) {
      gap = true;
      continue;
    }
    if (c == '"') continue;
    if (gap) {
      // The word limit is checked only when a new word starts, so the twelfth word is kept whole
      // unless the byte limit cuts it.
      if (words == kWords) break;
      if (!text.empty()) text += ' ';
      ++words;
      gap = false;
    }
    // The byte limit stops only at a byte that starts a UTF-8 character, never between its
    // continuation bytes, so a multibyte character is not cut in half.
    if (text.size() >= kBytes && (c & 0xC0) != 0x80) break;
    text += static_cast<char>(c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const wxString opening = wxString::FromUTF8(text);
  // A page in a single-byte encoding is no UTF-8; its letters are read as Latin-1.
  return opening.empty() && !text.empty() ? wxString(text.c_str(), wxConvISO8859_1) : opening;
}

bool StoreAttemptIsTransient(CURLcode transfer, long status, const wxString &storeCode) {
  // A failed transfer decides on its own. Only a completed one goes on to the status and the store
  // code; the caller passes status 0 when the transfer failed.
  switch (transfer) {
    case CURLE_OK: break;
    // Reset, cut off mid-answer, or closed before any answer.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
  if (status == 500 || status == 502 || status == 503 || status == 504) return true;
  return storeCode == "SlowDown" || storeCode == "RequestTimeout";
}

long StoreRetryPauseMs(int n, double draw) {
  long pause = kStoreFirstPauseMs;
  // The pause doubles n − 1 times from the first pause up to the cap, then a value is drawn from
  // the upper half. With a first pause P, n = 3 and draw 0.5, the pause becomes 4P and the result
  // is 2P + 0.5 × 2P = 3P.
  for (int i = 1; i < n && pause < kStoreLongestPauseMs; ++i) pause *= 2;
  pause = std::min(pause, kStoreLongestPauseMs);
  // The draw is held within [0, 0.999999], so the result stays below the full pause.
  const double d = draw < 0 ? 0 : draw >= 1 ? 0.999999 : draw;
  return pause / 2 + static_cast<long>(d * static_cast<double>(pause - pause / 2));
}

void StoreObject::RetryPause(int n) {
  // Each thread draws its own: workers that failed together come back apart.
  thread_local std::minstd_rand draws(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(draws);
  std::this_thread::sleep_for(std::chrono::milliseconds(StoreRetryPauseMs(n, draw)));
}

wxString StoreEndpointHost(const wxString &region, const ObjectStoreSettings &settings) {
  // us-east-1 uses the host without a region; every other region gets "s3-" plus the region.
  if (region == "us-east-1") return "s3." + settings.domain;
  return "s3-" + region + "." + settings.domain;
}

StoreObject::StoreObject(const ObjectStoreContext &context) : session_(*context.session), settings_(*context.settings) {
  // The credentials are checked and the key prepared at once, so endpointHost_ is set before any
  // operation builds a request.
  EnsureCredentials();
}

StoreObject::~StoreObject() {
  StopReadThread();
  RemoveUploadFile();
  ReleaseConnection();
  FreeParser(parser_);
  FreeParser(errorParser_);
  if (document_) xmlFreeDoc(document_);
}

void StoreObject::AcquireConnection() {
  // Calling this again while a slot is held does nothing, so an object never holds two slots.
  if (slot_ >= 0) return;
  slot_ = StoreHandlePool().Acquire(&handle_);
}

void StoreObject::ReleaseConnection() {
  if (slot_ < 0) return;
  StoreHandlePool().Release(slot_);
  slot_ = -1;
  handle_ = nullptr;
}

// ---- credentials and signing ----

void StoreObject::EnsureCredentials() {
  CloudSession &s = session_;
  const int64_t now = settings_.clock();
  std::shared_ptr<const StoreCredentials> c = s.Snapshot();
  // With no account id, any session token or root prefix left in the snapshot is cleared in one
  // published change, leaving only the static key pair.
  if (s.accountId.empty()) {
    if (!c->sessionToken.empty() || !c->rootPrefix.empty()) {
      s.Update([](StoreCredentials &n) {
        n.sessionToken.clear();
        n.rootPrefix.clear();
      });
    }
  } else if (s.passwordHashSet && LoginDue(*c, now)) {
    // No proof can be made before the job login has set the password hash; after a
    // failed refresh, requests wait a while rather than each trying again.
    const int64_t failed = s.lastFailedRefresh;
    // Zero means no failure is on record. Otherwise a new attempt waits kRefreshPause seconds:
    // after a failure at 100, now = 120 skips the login and now = 130 tries again.
    if (failed == 0 || now - failed >= kRefreshPause) {
      const int result = CloudLogin();
      // Result 1 (refused) also drops the session token; both 1 and 2 record the time of the
      // failure.
      if (result == 1) s.Update([](StoreCredentials &n) { n.sessionToken.clear(); });
      if (result != 0) s.lastFailedRefresh = now;
    }
  }
  // The snapshot is read again because the login above may have published a new one.
  PrepareKey(*s.Snapshot(), now);
}

void StoreObject::DeriveKey(const StoreCredentials &c, const std::string &date) {
  DeriveSigningKey(Utf8(c.secretAccessKey), date, Utf8(c.region), "s3", signingKey_);
  keyRegion_ = c.region;
  keySecret_ = c.secretAccessKey;
  keyDate_ = date;
  haveKey_ = true;
}

void StoreObject::PrepareKey(const StoreCredentials &c, int64_t now) {
  // The cached key is kept while the region and secret match; a change of date is handled by
  // SignRequest.
  if (haveKey_ && keyRegion_ == c.region && keySecret_ == c.secretAccessKey) return;
  endpointHost_ = StoreEndpointHost(c.region, settings_);
  // The key's date is the first eight characters of the timestamp.
  DeriveKey(c, StoreTimestamp(now).substr(0, 8));
}

void StoreObject::SignRequest(curl_slist **list, const StoreRequest &request) {
  SignRequest(list, request, settings_.clock());
}

void StoreObject::SignRequest(curl_slist **list, const StoreRequest &request, int64_t now) {
  EnsureCredentials();
  // signedWith_ keeps the snapshot used for signing alive for the rest of the request, so the key
  // id, token and key all come from the same credentials.
  signedWith_ = session_.Snapshot();
  const StoreCredentials &c = *signedWith_;
  // The key and host must belong to the very snapshot that signs.
  PrepareKey(c, now);
  SigningInput in;
  in.timestamp = StoreTimestamp(now);
  requestTimestamp_ = wxString::FromUTF8(in.timestamp);
  const std::string date = in.timestamp.substr(0, 8);
  // The key is derived again when the date changes between requests made with the same
  // credentials.
  if (keyDate_ != date) DeriveKey(c, date);
  in.method = Utf8(request.method);
  in.hostHeader = Utf8(request.hostHeader);
  in.path = Utf8(request.path);
  in.query = Utf8(request.query);
  in.payloadHash = Utf8(request.payloadHash);
  in.copySource = Utf8(request.copySource);
  in.accessKeyId = Utf8(c.accessKeyId);
  in.region = Utf8(c.region);
  in.sessionToken = Utf8(c.sessionToken);
  // Only a PUT whose path lies under the root prefix followed by "PUBLIC/" sets publicRead.
  in.publicRead = request.method == "PUT" && request.path.StartsWith("/" + c.rootPrefix + "PUBLIC/");
  const SignedHeaders signedHeaders = SignWithKey(in, signingKey_);
  for (int i = 0; i < signedHeaders.lineCount; ++i) {
    *list = curl_slist_append(*list, signedHeaders.lines[i].c_str());
  }
}

// ---- the executor ----

bool StoreObject::Perform(const StoreRequest &request) {
  // A body read once cannot be sent again unless it can be put back at its start.
  const bool canRepeat = !(request.method == "PUT" && request.copySource.empty()) || request.rewindBody;
  attempts_ = 0;
  // Returns true when the request failed. Attempt n pauses RetryPause(n − 1) first. The loop ends
  // on success, on a failure that is not transient, on a request that cannot be repeated, or after
  // kStoreAttempts attempts.
  for (int attempt = 1;; ++attempt) {
    attempts_ = attempt;
    if (attempt > 1) {
      RetryPause(attempt - 1);
      // A body that cannot be rewound ends the request as failed, before any further attempt is
      // sent.
      if (request.rewindBody && !request.rewindBody()) {
        lastError_ = "The body of the upload could not be read again";
        NoteCause("the upload could not be read again for another attempt");
        return true;
      }
    }
    if (!PerformOnce(request)) return false;
    if (!transient_ || !canRepeat || attempt >= kStoreAttempts) break;
  }
  // The cause says how often it was tried: a store that failed once is not a store that
  // kept failing.
  if (!attemptCause_.empty()) {
    NoteCause(attempts_ > 1 ? attemptCause_ + wxString::Format(" (%d attempts)", attempts_) : attemptCause_);
  }
  return true;
}

bool StoreObject::PerformOnce(const StoreRequest &request) {
  // Returns true when the attempt failed. The transient flag and cause are reset for each attempt,
  // so only the last attempt's values reach Perform.
  transient_ = false;
  attemptCause_.clear();
  // Without an access key id nothing is sent.
  if (session_.Snapshot()->accessKeyId.empty()) {
    lastError_ = "Permission denied";
    return true;
  }
  if (!handle_) {
    lastError_ = "No connection to the object store is held";
    return true;
  }
  curl_slist *headers = nullptr;
  // Signing comes before the optional reset because it does not touch the handle. Head, Copy and
  // Delete reset the handle themselves and set their own options before Perform, which is why they
  // leave resetHandle false.
  SignRequest(&headers, request);
  if (sink_) sink_->OnRequestStart();
  if (request.resetHandle) curl_easy_reset(handle_);
  // Every field the callbacks fill is cleared, so nothing from an earlier attempt or request leaks
  // into this one.
  errorBuffer_[0] = 0;
  statusText_.clear();
  contentLength_ = 0;
  answerStatus_ = 0;
  FreeParser(errorParser_);
  errorParser_ = nullptr;
  errorBodyBytes_ = 0;
  errorHead_.clear();

  CURL *h = handle_;
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  SetTransferLimits(h, settings_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &StoreObject::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, request.parseXml ? &StoreObject::OnXmlData : &StoreObject::OnPlainBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // The URL names the endpoint host, while the Host header added below carries bucket and
  // endpoint.
  wxString url = "https://" + request.urlHost + request.path;
  if (!request.query.empty()) url += "?" + request.query;
  // libcurl copies the URL text, so the temporary UTF-8 buffer may go away after this call.
  curl_easy_setopt(h, CURLOPT_URL, static_cast<const char *>(url.utf8_str()));
  headers = curl_slist_append(headers, ("Host: " + Utf8(request.hostHeader)).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  FreeParser(parser_);
  parser_ = nullptr;
  if (request.parseXml) {
    parser_ = NewParser();
    if (!parser_) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(headers);
      lastError_ = "Failed to allocate XML parser";
      return true;
    }
  }
  const CURLcode rc = curl_easy_perform(h);
  long code = 0, osError = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
  // No response code means the transfer ended before an answer; 999 keeps such a case above 299.
  if (code == 0) code = 999;
  // The list dies here; the handle must not point at it for its next user.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  // A transport error or any status above 299 fails the attempt; refusedStatus_ is 0 when the
  // transfer itself failed.
  if (rc != CURLE_OK || code > 299) {
    refusedStatus_ = rc == CURLE_OK ? code : 0;
    // The store names its reason (AccessDenied, NoSuchBucket, ...) in the error body,
    // which a plain request kept apart from its data.
    // (An XML request feeds parser_ only, a plain one errorParser_ only.)
    xmlParserCtxtPtr errorDocument = parser_ ? parser_ : errorParser_;
    parser_ = nullptr;
    errorParser_ = nullptr;
    // An HTML, text, empty or cut answer is an answer without a code: finishing its
    // parse frees the parser whether or not a document came of it.
    xmlDocPtr answer = nullptr;
    // Only a body that fully arrived is parsed for its code; a cut transfer's parser is just
    // freed.
    if (rc == CURLE_OK && errorDocument) {
      answer = FinishParser(errorDocument);
    } else {
      FreeParser(errorDocument);
    }
    refusedCode_ = ErrorCode(answer);
    if (answer) xmlFreeDoc(answer);
    transient_ = StoreAttemptIsTransient(rc, rc == CURLE_OK ? code : 0, refusedCode_);
    attemptCause_ = rc != CURLE_OK ? TransferCause(rc, osError, request.urlHost, errorBuffer_)
                                   : RefusalCause(code, statusText_, refusedCode_, errorHead_);
    lastError_.clear();
    if (errorBuffer_[0]) lastError_ = wxString::FromUTF8(errorBuffer_) + "\r\n\r\n";
    // lastError_ keeps libcurl's detail, the raw status text and the request timestamp, while the
    // one-line cause goes to attemptCause_.
    lastError_ += "Error: " + statusText_ + "\r\nRequest Timestamp: " + requestTimestamp_;
    return true;
  }
  if (request.parseXml) {
    xmlDocPtr doc = FinishParser(parser_);
    parser_ = nullptr;
    if (!doc) {
      lastError_ = "Failed to parse XML from the object store";
      return true;
    }
    // A successful XML answer replaces the previous document, which callers such as ListAll and
    // Copy read afterwards.
    if (document_) xmlFreeDoc(document_);
    document_ = doc;
  }
  return false;
}

size_t StoreObject::OnHeader(char *data, size_t size, size_t count, void *object) {
  StoreObject *self = static_cast<StoreObject *>(object);
  const size_t n = size * count;
  const std::string line(data, n);
  // Each status line, including one after a redirect, starts statusText_ again. For example
  // "HTTP/1.1 200 OK\r\n" gives "200 OK\r\n\r\n" and status 200.
  if (line.compare(0, 4, "HTTP") == 0) {
    const size_t blank = line.find(' ');
    self->statusText_ =
        wxString::FromUTF8(blank == std::string::npos ? std::string() : line.substr(blank + 1)) + "\r\n";
    // strtol stops at the space after the code.
    self->answerStatus_ = blank == std::string::npos ? 0 : std::strtol(line.c_str() + blank + 1, nullptr, 10);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    wxString name = wxString::FromUTF8(line.substr(0, colon)).Strip(wxString::both);
    if (name.CmpNoCase("Content-Length") == 0) {
      const std::string value = line.substr(colon + 1);
      size_t start = value.find_first_not_of(" \t");
      // The value's leading spaces and tabs are skipped before StoreSize reads it.
      self->contentLength_ = StoreSize(start == std::string::npos ? "" : value.c_str() + start);
    }
  }
  // Every header line, including the blank line that ends the headers, is appended to the status
  // text.
  self->statusText_ += wxString::FromUTF8(line);
  return n;
}

void StoreObject::KeepErrorHead(const char *data, size_t n) {
  // At most kErrorHeadLimit bytes are kept across all chunks: chunks of 400 and 200 bytes keep 400
  // + 112.
  if (errorHead_.size() < kErrorHeadLimit) errorHead_.append(data, std::min(n, kErrorHeadLimit - errorHead_.size()));
}

size_t StoreObject::OnXmlData(char *data, size_t size, size_t count, void *object) {
  StoreObject *self = static_cast<StoreObject *>(object);
  // answerStatus_ comes from the header callback, which runs before any body chunk.
  if (self->answerStatus_ > 299) self->KeepErrorHead(data, size * count);
  return FeedParser(data, size, count, self->parser_);
}

size_t StoreObject::OnPlainBody(char *data, size_t size, size_t count, void *object) {
  StoreObject *self = static_cast<StoreObject *>(object);
  const size_t n = size * count;
  if (self->answerStatus_ > 299) {
    // The error parser is made on the first error chunk. A chunk that takes the running total past
    // kErrorBodyLimit is not fed: after 60 KiB, a further 8 KiB chunk brings the total to 68 KiB
    // and is skipped.
    if (!self->errorParser_) self->errorParser_ = NewParser();
    self->KeepErrorHead(data, n);
    self->errorBodyBytes_ += n;
    if (self->errorBodyBytes_ <= kErrorBodyLimit) FeedParser(data, size, count, self->errorParser_);
    return n;
  }
  // A successful body goes to the sink, whose return value libcurl checks as the bytes taken; with
  // no sink the body is discarded.
  return self->sink_ ? self->sink_->OnBodyData(data, n) : n;
}

// ---- the request operations ----

bool StoreObject::Head(const wxString &bucket, const wxString &key) {
  Barrier();
  ClearCause();
  AcquireConnection();
  // Returns true when the request failed.
  curl_easy_reset(handle_);
  // A HEAD answer announces a length it never sends; without "no body" the transfer
  // would wait for it.
  curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
  StoreRequest r;
  r.method = "HEAD";
  r.hostHeader = bucket + "." + endpointHost_;
  r.urlHost = endpointHost_;
  // The key must already be URL-encoded by the caller.
  r.path = "/" + key;
  const bool failed = Perform(r);
  ReleaseConnection();
  return failed;
}

bool StoreObject::PerformListPage(const StoreRequest &request) {
  AcquireConnection();
  const bool failed = Perform(request);
  ReleaseConnection();
  return failed;
}

bool StoreObject::ListPage(const wxString &bucket, const wxString &prefix, const wxString &delimiter,
                           const wxString &token) {
  wxString query;
  // The parameters are added in name order: continuation-token, delimiter, list-type and prefix.
  if (!token.empty()) query += "continuation-token=" + UrlEncode(token, true) + "&";
  if (!delimiter.empty()) query += "delimiter=" + UrlEncode(delimiter, true) + "&";
  query += "list-type=2";
  if (!prefix.empty()) query += "&prefix=" + UrlEncode(prefix, true);
  Barrier();
  StoreRequest r;
  r.method = "GET";
  r.query = query;
  r.path = "/";
  r.resetHandle = true;
  r.parseXml = true;
  // The host is taken when the request is built, after the credentials are current.
  EnsureCredentials();
  r.hostHeader = bucket + "." + endpointHost_;
  r.urlHost = endpointHost_;
  return PerformListPage(r);
}

int StoreObject::ListAll(const wxString &prefix, wxArrayString &names, wxArrayString &lastModified,
                         std::vector<int64_t> &sizes, wxArrayString &subPrefixes, bool withFolderMarkers) {
  ClearCause();
  ListPageResult all;
  wxString token;
  for (;;) {
    // The bucket is read again for each page, since a login between pages may change it.
    const wxString bucket = session_.Snapshot()->bucket;
    if (ListPage(bucket, prefix, "/", token)) break;
    wxString error;
    // WalkListPage adds each page to the same result, so names from every page build up in all.
    if (!WalkListPage(document_, prefix, withFolderMarkers, &all, &error)) {
      lastError_ = error;
      break;
    }
    if (!all.truncated) {
      CopyOut(all.names, &names);
      CopyOut(all.lastModified, &lastModified);
      CopyOut(all.subPrefixes, &subPrefixes);
      sizes = std::move(all.sizes);
      return 0;
    }
    // A page that claims more without a new token would be fetched for ever.
    if (all.nextToken.empty() || all.nextToken == token) {
      lastError_ = "The object store's listing is truncated without a new continuation token";
      break;
    }
    token = all.nextToken;
  }
  // On any failure all four outputs are left empty, even after some pages were read.
  names.Clear();
  lastModified.Clear();
  sizes.clear();
  subPrefixes.Clear();
  return 1;
}

bool StoreObject::Copy(const wxString &sourceKey, const wxString &destinationKey) {
  wxString source = sourceKey, destination = destinationKey;
  // Backslashes in either key become forward slashes before encoding.
  source.Replace("\\", "/");
  destination.Replace("\\", "/");
  Barrier();
  ClearCause();
  AcquireConnection();
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  // A PUT with a zero-length body and a copy source asks the store to copy the object on its side.
  curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  // The empty body comes from here, never from the library's default reader (stdin).
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &NoUpload);
  curl_easy_setopt(handle_, CURLOPT_READDATA, nullptr);
  const wxString bucket = session_.Snapshot()->bucket;
  StoreRequest r;
  r.method = "PUT";
  r.hostHeader = bucket + "." + endpointHost_;
  r.urlHost = endpointHost_;
  r.path = "/" + UrlEncode(destination, false);
  r.parseXml = true;
  r.copySource = "/" + bucket + "/" + UrlEncode(source, false);
  const bool failed = Perform(r);
  ReleaseConnection();
  // Perform returns true on failure, whereas Copy returns true on success.
  if (failed) return false;
  // A copy can fail after its 200 status; only a copy result says it was done.
  xmlNodePtr root = document_ ? xmlDocGetRootElement(document_) : nullptr;
  // Only a CopyObjectResult root counts as success. An Error root puts the document's full text in
  // lastError_, and any other answer gets a fixed message.
  if (!root || !root->name || std::strcmp(reinterpret_cast<const char *>(root->name), "CopyObjectResult") != 0) {
    lastError_ = root && root->name && std::strcmp(reinterpret_cast<const char *>(root->name), "Error") == 0
                     ? XmlNodeToText(root, 0)
                     : wxString("The object store did not confirm the copy");
    const wxString code = ErrorCode(document_);
    NoteCause(code.empty() ? wxString("the object store did not confirm the copy")
                           : "the object store did not copy the object: " + code);
    return false;
  }
  return true;
}

bool StoreObject::Delete(const wxString &keyText) {
  Barrier();
  ClearCause();
  wxString key = keyText;
  key.Replace("\\", "/");
  AcquireConnection();
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "DELETE");
  const wxString bucket = session_.Snapshot()->bucket;
  StoreRequest r;
  r.method = "DELETE";
  r.hostHeader = bucket + "." + endpointHost_;
  r.urlHost = endpointHost_;
  r.path = "/" + UrlEncode(key, false);
  const bool failed = Perform(r);
  ReleaseConnection();
  // The result is inverted so that true means deleted.
  return !failed;
}

// ---- the cloud login ----

xmlDocPtr StoreObject::FetchAccountAnswer(const std::string &url, bool *transportFailed) {
  *transportFailed = false;
  // The account service gets a handle of its own for each call, made and cleaned up here, outside
  // the pool.
  CURL *h = curl_easy_init();
  if (!h) {
    *transportFailed = true;
    lastError_ = "Unable to make an HTTP handle";
    return nullptr;
  }
  xmlParserCtxtPtr parser = NewParser();
  if (!parser) {
    curl_easy_cleanup(h);
    *transportFailed = true;
    lastError_ = "Failed to allocate XML parser";
    return nullptr;
  }
  errorBuffer_[0] = 0;
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  // Unlike store requests, an HTTP status of 400 or above here fails the transfer and is reported
  // as a transport failure.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  SetTransferLimits(h, settings_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  const long stall = settings_.stallSeconds > 0 ? settings_.stallSeconds : 60;
  // The whole exchange is capped at twice the stall time: with stall 60, at most 120 seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 2 * stall);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FeedParser);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, parser);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    lastError_ = errorBuffer_[0] ? wxString::FromUTF8(errorBuffer_) : wxString(curl_easy_strerror(rc));
    curl_easy_cleanup(h);
    FreeParser(parser);
    *transportFailed = true;
    return nullptr;
  }
  curl_easy_cleanup(h);
  // When the transfer succeeded but the answer is not well-formed, this returns nullptr with
  // transportFailed still false.
  return FinishParser(parser);
}

bool StoreObject::CloudGetSalt(const wxString &email) {
  CloudSession &s = session_;
  {
    wxMutexLocker lock(s.loginLock);
    s.email = email;
  }
  // Setting expiry to 0 makes the next LoginDue check true.
  s.Update([](StoreCredentials &c) { c.expiry = 0; });
  const wxString base = settings_.accountUrl;
  if (!base.Lower().StartsWith("https://")) {
    lastError_ = "The account service must be reached over https";
    return false;
  }
  bool transportFailed = false;
  xmlDocPtr doc =
      FetchAccountAnswer(Utf8(base) + "?action=getsalt&email=" + UrlEncodeBytes(Utf8(email), true), &transportFailed);
  if (transportFailed) return false;
  if (!doc) {
    lastError_ = "Unable to parse XML response";
    return false;
  }
  const wxString salt = WalkSaltAnswer(doc);
  xmlFreeDoc(doc);
  if (salt.empty()) {
    lastError_ = "Unable to determine salt";
    return false;
  }
  wxMutexLocker lock(s.loginLock);
  s.salt = salt;
  return true;
}

void StoreObject::MakeLoginNonce() {
  CloudSession &s = session_;
  // Runs under the login lock taken in CloudLogin. The nonce reads "time:salt:proof", with proof =
  // SHA-256(pepper:time:email) XOR passwordHash as 64 lowercase hex digits, the form
  // PasswordHashFromNonce reads back.
  const std::string t = std::to_string(static_cast<long long>(settings_.clock()));
  const std::string text = std::string(LoginPepper()) + ":" + t + ":" + Utf8(s.email);
  uint8_t d[32];
  Sha256Of(text.data(), text.size(), d);
  for (int i = 0; i < 32; ++i) d[i] ^= s.passwordHash[i];
  s.nonce = wxString::FromUTF8(t) + ":" + s.salt + ":" + wxString::FromUTF8(HexLower(d, 32));
}

// Returns 0 when logged in or not due, 1 when the service refused (that answer is still
// published), and 2 on any other failure.
int StoreObject::CloudLogin() {
  CloudSession &s = session_;
  const int64_t now = settings_.clock();
  if (!LoginDue(*s.Snapshot(), now)) return 0;
  wxMutexLocker lock(s.loginLock);
  // Another thread may have logged in while this one waited.
  if (!LoginDue(*s.Snapshot(), now)) return 0;
  const wxString base = settings_.accountUrl;
  if (!base.Lower().StartsWith("https://")) {
    lastError_ = "The account service must be reached over https";
    return 2;
  }
  MakeLoginNonce();
  const std::string url = Utf8(base) + "?action=login&uuid=" + UrlEncodeBytes(Utf8(s.accountId), true) +
                          "&nonce=" + UrlEncodeBytes(Utf8(s.nonce), true) +
                          "&email=" + UrlEncodeBytes(Utf8(s.email), true);
  bool transportFailed = false;
  xmlDocPtr doc = FetchAccountAnswer(url, &transportFailed);
  if (transportFailed) return 2;
  if (!doc) {
    lastError_ = "Unable to parse XML";
    return 2;
  }
  StoreCredentials next = *s.Snapshot();
  wxString error;
  // WalkLoginAnswer fills next starting from the current snapshot, so any field it leaves alone
  // keeps its current value.
  const int result = WalkLoginAnswer(doc, &next, &error);
  xmlFreeDoc(doc);
  if (result == 2) {
    lastError_ = error;
    return 2;
  }
  if (result == 1) {
    lastError_ = error;
    // A refusal publishes what the walk set but leaves lastLogin unchanged; EnsureCredentials then
    // clears the token.
    s.Publish(next);
    return 1;
  }
  // Only a successful login stamps lastLogin and clears the recorded failure time.
  next.lastLogin = now;
  s.Publish(next);
  s.lastFailedRefresh = 0;
  return 0;
}
