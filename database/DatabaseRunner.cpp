/*
 * Holds the session set-up and the chunk execution that every server runner shares. A set-up
 * helper either succeeds or calls Stop with a message, so a failed step leaves the runner done and
 * without a thread. StartThread sets started_ only once wxThread::Run has succeeded. JoinThread
 * waits only then, so destroying a runner that never started does not block. ExecuteChunk sends
 * one whole chunk with PQexec and skips every chunk after the first refusal.
 */
#include "database/DatabaseRunner.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <libpq-fe.h>

#include "database/ResolveOrgAndUser.h"
#include "foundation/ThreadStarts.h"

namespace {

// Settings the statement text and the value parsing rely on, with the value the
// server must report back for each.
struct SessionSetting {
  // Null for a setting that is only checked, not set.
  const char *set;
  const char *name;
  const char *reported;  // the reported value starts with this
};
// Checked in this order after PrepareSession. Only a prefix is compared, so a DateStyle of "ISO,
// MDY" passes.
const SessionSetting kSession[] = {
    {"SET standard_conforming_strings TO on", "standard_conforming_strings", "on"},
    {"SET DateStyle TO ISO", "DateStyle", "ISO"},
    {nullptr, "client_encoding", "UTF8"},
};

bool Exec(PGconn *conn, const char *sql, wxString *error) {
  PGresult *r = PQexec(conn, sql);
  // Only PGRES_COMMAND_OK counts; a null result gives PGRES_FATAL_ERROR and fails too.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) *error = wxString::Format("Unable to prepare the session: %s", PgMessage(PQresultErrorMessage(r)));
  PQclear(r);
  return ok;
}

}  // namespace

bool PrepareQuerySession(pg_conn *conn, wxString *error) {
  if (!PrepareSession(conn, error)) return false;
  for (const SessionSetting &s : kSession) {
    // The reported value is checked even after an accepted SET, because PQparameterStatus gives
    // what the server sent back, not what was asked for.
    if (s.set && !Exec(conn, s.set, error)) return false;
    const char *value = PQparameterStatus(conn, s.name);
    if (!value || strncmp(value, s.reported, strlen(s.reported)) != 0) {
      *error = wxString::Format("Unable to prepare the session: %s is %s", s.name, value ? value : "unknown");
      return false;
    }
  }
  return true;
}

bool MakeSessionReadOnly(pg_conn *conn, wxString *error) {
  return Exec(conn, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", error);
}

DatabaseRunner::DatabaseRunner(const char *initialStatus) : wxThread(wxTHREAD_JOINABLE), status_(initialStatus) {}

DatabaseRunner::~DatabaseRunner() {
  JoinThread();
  // This is normally a no-op, because the derived destructor has already joined the thread and
  // cleared started_.
  if (conn_) PQfinish(conn_);
}

bool DatabaseRunner::Connect(const wxString &params, bool (*prepare)(pg_conn *, wxString *)) {
  conn_ = PQconnectdb(params.utf8_str());
  // PQconnectdb gives null only when out of memory. A bad connection is still kept in conn_, so
  // the destructor frees it.
  if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
    Stop("Unable to connect to database: " + PgMessage(conn_ ? PQerrorMessage(conn_) : "out of memory"));
    return false;
  }
  wxString error;
  if (!prepare(conn_, &error)) {
    Stop(error);
    return false;
  }
  return true;
}

bool DatabaseRunner::ResolveAccount(const wxString &orgId, const wxString &email, const wxString &nickname,
                                    bool create) {
  // Account numbers given by the caller win. A missing organisation id or e-mail also skips the
  // lookup without failing.
  if (tenant_ != 0 || userId_ != 0 || orgId.empty() || email.empty()) return true;
  wxString error;
  if (ResolveOrgAndUser(conn_, orgId, email, nickname, &tenant_, &userId_, create, &error)) return true;
  Stop(error);
  return false;
}

bool DatabaseRunner::MakeReadOnly() {
  wxString error;
  if (MakeSessionReadOnly(conn_, &error)) return true;
  Stop(error);
  return false;
}

bool DatabaseRunner::StartThread(const char *failure) {
  PrepareThreadStarts();
  if (Run() != wxTHREAD_NO_ERROR) {
    Stop(failure);
    return false;
  }
  started_ = true;
  return true;
}

void DatabaseRunner::JoinThread() {
  // Clearing started_ makes a second call, from the base destructor, return at once.
  if (started_) Wait();
  started_ = false;
}

void DatabaseRunner::Stop(const wxString &status) {
  status_ = status;
  // The release pairs with the acquire in IsDone, so a poller that sees done also sees this
  // status.
  done_.store(true, std::memory_order_release);
}

void DatabaseRunner::Finish(bool success) {
  success_.store(success, std::memory_order_release);
  done_.store(true, std::memory_order_release);
}

bool DatabaseRunner::ExecuteChunk(const void *buffer, size_t size, ChunkOutcome *outcome) {
  // A skipped chunk is not added to written_ and returns true, and outcome keeps its defaults.
  if (serverError_) return true;
  // The copy adds the terminating NUL that PQexec needs. A chunk holding several statements runs
  // in this one call.
  const std::string chunk(static_cast<const char *>(buffer), size);
  PGresult *r = PQexec(conn_, chunk.c_str());
  lastOk_ = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (lastOk_) {
    // PQcmdTuples is empty for commands without a count, which strtol reads as 0. For a chunk of
    // several statements it is the count of the last one.
    outcome->rows = strtol(PQcmdTuples(r), nullptr, 10);
  } else {
    serverError_ = true;
    outcome->message = PgMessage(PQresultErrorMessage(r));
    outcome->missingTables = MissingTablesText(r);
    const char *constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
    if (constraint) outcome->constraint = constraint;
    const char *primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (primary) outcome->primary = primary;
  }
  PQclear(r);
  // Refused chunks are counted as written as well.
  written_ += size;
  return lastOk_;
}
