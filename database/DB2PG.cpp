#include "database/DB2PG.h"

#include <cstdio>
#include <string>

#include <libpq-fe.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "database/DB2SQL.h"
#include "database/ResolveOrgAndUser.h"
#include "foundation/ThreadStarts.h"

DB2PG::DB2PG(const wxString &path, const wxString &conn, long tenant, long userId, const wxString &orgId,
             const wxString &email, const wxString &nickname)
    : wxThread(wxTHREAD_JOINABLE), tenant_(tenant), userId_(userId) {
  wxString params = conn;
  if (params.StartsWith("CREATE")) {
    createSchema_ = true;
    params = params.Mid(6);
  }
  conn_ = PQconnectdb(params.utf8_str());
  if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
    SetUpFailed("Unable to connect to database: " + PgMessage(conn_ ? PQerrorMessage(conn_) : "out of memory"));
    return;
  }
  wxString error;
  if (!PrepareSession(conn_, &error)) {
    SetUpFailed(error);
    return;
  }
  if (tenant_ == 0 && userId_ == 0 && !orgId.empty() && !email.empty() &&
      !ResolveOrgAndUser(conn_, orgId, email, nickname, &tenant_, &userId_, createSchema_, &error)) {
    SetUpFailed(error);
    return;
  }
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
    SetUpFailed(wxString::Format("Unable to open %s", path));
    return;
  }
  unzip_.reset(new wxZlibInputStream(file.release(), wxZLIB_AUTO));
  if (!unzip_->IsOk()) {
    SetUpFailed(wxString::Format("Error opening %s: %d", path, static_cast<int>(unzip_->GetLastError())));
    return;
  }
  PrepareThreadStarts();
  if (Run() != wxTHREAD_NO_ERROR) {
    SetUpFailed("Unable to start the import thread");
    return;
  }
  started_ = true;
}

DB2PG::~DB2PG() {
  // The writer is made on the thread, so a started thread is joined whether or not it
  // got that far.
  if (started_) Wait();
  writer_.reset();
  unzip_.reset();
  if (conn_) PQfinish(conn_);
}

void DB2PG::SetUpFailed(const wxString &status) {
  status_ = status;
  done_.store(true, std::memory_order_release);
}

wxThread::ExitCode DB2PG::Entry() {
  writer_.reset(new DB2SQL(*unzip_, *this, tenant_, userId_, createSchema_));
  writer_->Run();
  return 0;
}

size_t DB2PG::OnSysWrite(const void *buffer, size_t size) {
  lastChunk_ = 0;
  if (serverError_) return size;
  const std::string chunk(static_cast<const char *>(buffer), size);
  PGresult *r = PQexec(conn_, chunk.c_str());
  if (PQresultStatus(r) == PGRES_COMMAND_OK) {
    lastOk_ = true;
  } else {
    lastOk_ = false;
    serverError_ = true;
    writer_->Cancel();
    status_ = "Server error: " + PgMessage(PQresultErrorMessage(r)) + "\nBuffer: [[[" + wxString::FromUTF8(chunk) +
              "]]]\n";
    done_.store(true, std::memory_order_release);
  }
  written_ += size;
  lastChunk_ = size;
  PQclear(r);
  return size;
}

bool DB2PG::Close() {
  if (serverError_) return true;  // status and done are final since the refused chunk
  success_.store(writer_->IsDone() && lastOk_, std::memory_order_release);
  status_ = writer_->GetError();
  done_.store(true, std::memory_order_release);
  return true;
}
