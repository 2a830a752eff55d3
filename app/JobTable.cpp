#include "app/JobTable.h"

#include <cstdio>

#include <libpq-fe.h>

JobTable::~JobTable() { Close(); }

bool JobTable::Connect(const wxString &params, wxString *error) {
  Close();
  PGconn *conn = PQconnectdb(params.utf8_str());
  if (!conn) {
    if (error) *error = "out of memory";
    return false;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    if (error) *error = wxString::FromUTF8(PQerrorMessage(conn)).Trim();
    PQfinish(conn);
    return false;
  }
  conn_ = conn;
  return true;
}

void JobTable::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

wxString JobTable::ProgressSql(long jobId, const wxString &status, int percent, int inputs, double gigabytes,
                               bool withReturning) const {
  if (!conn_) return wxString();
  const wxScopedCharBuffer text = status.utf8_str();
  char *literal = PQescapeLiteral(conn_, text.data(), text.length());
  if (!literal) return wxString();
  const wxString quoted = wxString::FromUTF8(literal);
  PQfreemem(literal);
  char numbers[160];
  snprintf(numbers, sizeof numbers, ",prog_pct=%d,infiles=%d,ingb=%f WHERE id=%ld", percent, inputs, gigabytes,
           jobId);
  wxString sql = "UPDATE nvjobs SET prog_last=current_timestamp,prog_msg=" + quoted + wxString::FromUTF8(numbers);
  if (withReturning) sql += " RETURNING canceled";
  return sql;
}

bool JobTable::Update(long jobId, const wxString &status, int percent, int inputs, double gigabytes,
                      bool withReturning, wxString *cancelledBy, wxString *error) {
  cancelledBy->clear();
  const wxString sql = ProgressSql(jobId, status, percent, inputs, gigabytes, withReturning);
  if (sql.empty()) {
    *error = conn_ ? wxString::FromUTF8(PQerrorMessage(conn_)) : wxString("not connected");
    return false;
  }
  PGresult *result = PQexec(conn_, sql.utf8_str());
  const ExecStatusType status_ = PQresultStatus(result);
  if (status_ != PGRES_COMMAND_OK && status_ != PGRES_TUPLES_OK) {
    *error = wxString::FromUTF8(PQresultErrorMessage(result));
    PQclear(result);
    return false;
  }
  if (withReturning && PQntuples(result) > 0 && PQnfields(result) > 0) {
    *cancelledBy = wxString::FromUTF8(PQgetvalue(result, 0, 0));
  }
  PQclear(result);
  return true;
}
