#include "database/BATCHDEL2PG.h"

#include <string>

#include <libpq-fe.h>

#include "database/BATCHDEL2SQL.h"
#include "database/ResolveOrgAndUser.h"
#include "foundation/ThreadStarts.h"

BATCHDEL2PG::BATCHDEL2PG(const wxString &fingerprint, const wxString &conn, const wxString &email,
                         const wxString &orgId)
    : wxThread(wxTHREAD_JOINABLE), fingerprint_(fingerprint), email_(email), orgId_(orgId) {
  conn_ = PQconnectdb(conn.utf8_str());
  wxString error;
  if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
    status_ = "Unable to connect to database: " + PgMessage(conn_ ? PQerrorMessage(conn_) : "out of memory");
  } else if (!PrepareSession(conn_, &error)) {
    status_ = error;
  } else {
    writer_.reset(new BATCHDEL2SQL(*this, fingerprint_, email_, orgId_));
    PrepareThreadStarts();
    if (Run() == wxTHREAD_NO_ERROR) {
      started_ = true;
      return;
    }
    status_ = "Unable to start the deletion thread";
  }
  done_.store(true, std::memory_order_release);
}

BATCHDEL2PG::~BATCHDEL2PG() {
  if (started_) Wait();
  if (conn_) PQfinish(conn_);
}

wxThread::ExitCode BATCHDEL2PG::Entry() {
  writer_->Run();
  return 0;
}

size_t BATCHDEL2PG::OnSysWrite(const void *buffer, size_t size) {
  lastStatement_ = 0;
  if (serverError_) return size;
  const std::string sql(static_cast<const char *>(buffer), size);
  PGresult *r = PQexec(conn_, sql.c_str());
  if (PQresultStatus(r) == PGRES_COMMAND_OK) {
    lastOk_ = true;
  } else {
    lastOk_ = false;
    serverError_ = true;
    writer_->Cancel();
    status_ = "Server error: " + PgMessage(PQresultErrorMessage(r));
  }
  written_ += size;
  lastStatement_ = size;
  PQclear(r);
  return size;
}

bool BATCHDEL2PG::Close() {
  success_.store(writer_->IsDone() && lastOk_, std::memory_order_release);
  done_.store(true, std::memory_order_release);
  return true;
}
