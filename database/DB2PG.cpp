#include "database/DB2PG.h"

#include <cstdio>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "database/DB2SQL.h"
#include "database/ResolveOrgAndUser.h"

namespace {

// A refused chunk may hold 256 rows of the user's data: the status names it by the
// start of its first line.
constexpr size_t kShownStatementBytes = 200;

wxString FirstLine(const void *buffer, size_t size) {
  const char *text = static_cast<const char *>(buffer);
  size_t n = 0;
  while (n < size && text[n] != '\r' && text[n] != '\n') ++n;
  const bool cut = n > kShownStatementBytes;
  if (cut) {
    n = kShownStatementBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // a whole character
  }
  return wxString::FromUTF8(text, n) + (cut ? "..." : "");
}

}  // namespace

DB2PG::DB2PG(const wxString &path, const wxString &conn, long tenant, long userId, const wxString &orgId,
             const wxString &email, const wxString &nickname)
    : StatementStreamRunner("Initializing...") {
  tenant_ = tenant;
  userId_ = userId;
  wxString params = conn;
  if (params.StartsWith("CREATE")) {
    createSchema_ = true;
    params = params.Mid(6);
  }
  if (!Connect(params, PrepareSession) || !ResolveAccount(orgId, email, nickname, createSchema_)) return;
  std::unique_ptr<wxInputStream> file;
  {
    wxLogNull quiet;  // the status says it
    if (path == "-") {
      file.reset(new wxFFileInputStream(stdin));
    } else {
      file.reset(new wxFFileInputStream(path, "rb"));
    }
  }
  if (!file->IsOk()) {
    Stop(wxString::Format("Unable to open %s", path));
    return;
  }
  unzip_.reset(new wxZlibInputStream(file.release(), wxZLIB_AUTO));
  if (!unzip_->IsOk()) {
    Stop(wxString::Format("Error opening %s: %d", path, static_cast<int>(unzip_->GetLastError())));
    return;
  }
  StartThread("Unable to start the import thread");
}

DB2PG::~DB2PG() {
  // The writer is made on the thread, so a started thread is joined whether or not it
  // got that far.
  JoinThread();
  writer_.reset();
  unzip_.reset();
}

wxThread::ExitCode DB2PG::Entry() {
  writer_.reset(new DB2SQL(*unzip_, *this, tenant_, userId_, createSchema_));
  writer_->Run();
  return 0;
}

void DB2PG::OnChunk(const void *buffer, size_t size, bool refused, const ChunkOutcome &outcome) {
  if (refused) {
    writer_->Cancel();
    // The batch row is inserted, never updated: a fingerprint the account already holds
    // is this very file imported before.
    if (!outcome.missingTables.empty()) {
      Stop(outcome.missingTables);
    } else if (outcome.constraint == "nv_batches_constraint_fingerprint") {
      Stop("Batch " + writer_->GetReader().GetChecksum() + " is already imported");
    } else if (outcome.primary == DB2SQL::kNoReviewMatched) {
      // Nothing would be stored: the file named no recording the account may review.
      Stop(DB2SQL::kNoReviewMatched);
    } else {
      Stop("Server error: " + outcome.message + "\nStatement: " + FirstLine(buffer, size));
    }
  } else if (writer_->IsReviewSupersede(buffer, size) && outcome.rows > 0) {
    fputs(wxString::Format("%ld reviews superseded by a later review of the same detection in the file: not stored\n",
                           outcome.rows)
              .utf8_str(),
          stderr);
    fflush(stderr);
  } else if (writer_->IsReviewDrop(buffer, size) && outcome.rows > 0) {
    // The reviews kept are stored; the others are counted, once.
    fputs(wxString::Format("%ld of %ld reviews name no recording this account may review: not stored\n", outcome.rows,
                           writer_->ReviewRows())
              .utf8_str(),
          stderr);
    fflush(stderr);
  }
}

void DB2PG::OnWriterClosed() {
  if (serverError_) return;  // status and done are final since the refused chunk
  status_ = writer_->GetError();
  Finish(writer_->IsDone() && lastOk_);
}
