/*
 * Sends progress updates to the PostgreSQL job table without ever blocking past a deadline.
 * Connect, Execute and Update each set a deadline of WaitMs() from their start. WaitForSocket then
 * polls the socket in slices of at most 100 ms and checks the stop test before each slice. Execute
 * keeps only the last result of a statement. When Execute fails, Update drops the connection, and
 * the next Update reconnects with params_ while wanted_ holds. SetUp should come before Connect,
 * so that the stop test is in place during the first handshake.
 */
#include "app/JobTable.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

#include "database/ResolveOrgAndUser.h"

namespace {

// Waits are cut into slices this long, so that a stop is seen at once.
constexpr int kSliceMs = 100;

// The steady clock is used, so a change to the wall clock cannot stretch or cut a deadline.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rounds up to whole seconds: 5000 gives "5 s" and 1500 gives "2 s".
wxString WaitedText(long ms) { return wxString::Format("no answer within %ld s", (ms + 999) / 1000); }

}  // namespace

// Read again on every call. "30" gives 30000; "30s", "0" or "601" fall back to 5000.
long JobTable::WaitMs() {
  const char *text = std::getenv("NV_JOB_WAIT_SECONDS");
  if (!text || !*text) return kDefaultWaitMs;
  char *end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != 0 || seconds < 1 || seconds > 600) return kDefaultWaitMs;
  return seconds * 1000;
}

JobTable::~JobTable() { Close(); }

void JobTable::SetUp(const wxString &params, std::function<bool()> stop) {
  params_ = params;
  stop_ = std::move(stop);
  wanted_ = true;
}

void JobTable::Drop() {
  // A connection left in the middle of a statement cannot take the next one.
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

void JobTable::Close() { Drop(); }

bool JobTable::WaitForSocket(bool forWrite, long long deadlineMs, wxString *error) const {
  const int socket = PQsocket(conn_);
  if (socket < 0) {
    *error = "the connection has no socket";
    return false;
  }
  // A poll that times out (0) or is interrupted (EINTR) just loops, so the stop test and the
  // deadline are checked again.
  for (;;) {
    if (stop_ && stop_()) {
      *error = "not waited for: the batch is being interrupted";
      return false;
    }
    const long long left = deadlineMs - NowMs();
    if (left <= 0) {
      *error = WaitedText(WaitMs());
      return false;
    }
    pollfd p;
    p.fd = socket;
    p.events = static_cast<short>(forWrite ? POLLOUT : POLLIN);
    p.revents = 0;
    const int ready = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      *error = wxString::FromUTF8(std::strerror(errno));
      return false;
    }
  }
}

// Any earlier connection is closed first. params_ keeps the value SetUp gave and is filled here
// only when empty.
bool JobTable::Connect(const wxString &params, wxString *error) {
  Close();
  if (params_.empty()) params_ = params;
  wxString reason;
  PGconn *conn = PQconnectStart(params.utf8_str());
  if (!conn) {
    if (error) *error = "out of memory";
    return false;
  }
  conn_ = conn;
  const long long deadline = NowMs() + WaitMs();
  bool connected = PQstatus(conn) != CONNECTION_BAD;
  // libpq expects the caller to wait for writability before the first PQconnectPoll, so that is
  // the starting state.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (connected) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      connected = false;
      break;
    }
    if (!WaitForSocket(state == PGRES_POLLING_WRITING, deadline, &reason)) {
      Drop();
      if (error) *error = reason;
      return false;
    }
    state = PQconnectPoll(conn);
  }
  if (!connected || PQstatus(conn) != CONNECTION_OK) {
    if (error) *error = PgMessage(PQerrorMessage(conn));
    Drop();
    return false;
  }
  // Server notices are discarded, so libpq's default handler cannot print them to standard error.
  PQsetNoticeProcessor(
      conn, [](void *, const char *) {}, nullptr);
  // Without non-blocking mode, sending and flushing could block, and WaitForSocket's bound would
  // not hold.
  if (PQsetnonblocking(conn, 1) != 0) {
    if (error) *error = PgMessage(PQerrorMessage(conn));
    Drop();
    return false;
  }
  // A row another session holds locked would keep an update waiting: the server gives
  // up on it a little before the program would, and the connection stays usable.
  const long serverMs = WaitMs() > 1000 ? WaitMs() - 500 : WaitMs() / 2;
  PGresult *set = Execute(("SET statement_timeout = " + std::to_string(serverMs)).c_str(), &reason);
  if (!set || PQresultStatus(set) != PGRES_COMMAND_OK) {
    if (error) *error = set ? PgMessage(PQresultErrorMessage(set)) : reason;
    if (set) PQclear(set);
    Drop();
    return false;
  }
  PQclear(set);
  return true;
}

// The flush loop waits for writability until every byte is sent. The read loop then waits for
// readability while the connection is busy. A failure leaves the statement unfinished, so Update
// drops the connection.
PGresult *JobTable::Execute(const char *sql, wxString *error) {
  const long long deadline = NowMs() + WaitMs();
  if (!PQsendQuery(conn_, sql)) {
    *error = PgMessage(PQerrorMessage(conn_));
    return nullptr;
  }
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0 || !WaitForSocket(true, deadline, error)) {
      if (flushed < 0) *error = PgMessage(PQerrorMessage(conn_));
      return nullptr;
    }
  }
  PGresult *last = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!WaitForSocket(false, deadline, error)) {
        if (last) PQclear(last);
        return nullptr;
      }
      if (!PQconsumeInput(conn_)) {
        *error = PgMessage(PQerrorMessage(conn_));
        if (last) PQclear(last);
        return nullptr;
      }
    }
    PGresult *r = PQgetResult(conn_);
    if (!r) break;
    if (last) PQclear(last);
    last = r;
  }
  // Null here means the statement gave no result at all.
  if (!last) *error = PgMessage(PQerrorMessage(conn_));
  return last;
}

// The literal is escaped by the connection, which is why no connection gives an empty string. For
// job 7 at 40 percent the tail reads ",prog_pct=40,infiles=N,ingb=1.500000 WHERE id=7".
wxString JobTable::ProgressSql(long jobId, const wxString &status, int percent, int inputs, double gigabytes,
                               bool withReturning) const {
  if (!conn_) return wxString();
  const wxScopedCharBuffer text = status.utf8_str();
  char *literal = PQescapeLiteral(conn_, text.data(), text.length());
  if (!literal) return wxString();
  const wxString quoted = wxString::FromUTF8(literal);
  PQfreemem(literal);
  char numbers[160];
  snprintf(numbers, sizeof numbers, ",prog_pct=%d,infiles=%d,ingb=%f WHERE id=%ld", percent, inputs, gigabytes, jobId);
  wxString sql = "UPDATE nvjobs SET prog_last=current_timestamp,prog_msg=" + quoted + wxString::FromUTF8(numbers);
  if (withReturning) sql += " RETURNING canceled";
  return sql;
}

bool JobTable::Update(long jobId, const wxString &status, int percent, int inputs, double gigabytes, bool withReturning,
                      wxString *cancelledBy, wxString *error, bool *noRow) {
  cancelledBy->clear();
  if (noRow) *noRow = false;
  // A reconnect happens only while the row is still wanted and a connection string is known.
  if (!conn_) {
    if (params_.empty() || !wanted_) {
      *error = "not connected";
      return false;
    }
    // An earlier update was given up with its connection.
    if (!Connect(params_, error)) return false;
  }
  const wxString sql = ProgressSql(jobId, status, percent, inputs, gigabytes, withReturning);
  if (sql.empty()) {
    *error = PgMessage(PQerrorMessage(conn_));
    return false;
  }
  PGresult *result = Execute(sql.utf8_str(), error);
  if (!result) {
    Drop();
    return false;
  }
  const ExecStatusType state = PQresultStatus(result);
  // A server error keeps the connection, since the statement did finish.
  if (state != PGRES_COMMAND_OK && state != PGRES_TUPLES_OK) {
    *error = PgMessage(PQresultErrorMessage(result));
    PQclear(result);
    return false;
  }
  // No row with jobId matched. wanted_ becomes false, so a later dropped connection is not made
  // again.
  if (std::strcmp(PQcmdTuples(result), "0") == 0) {
    wanted_ = false;
    if (noRow) *noRow = true;
  }
  // Only the first row's first column is read: the canceled value when withReturning asked for it.
  if (withReturning && PQntuples(result) > 0 && PQnfields(result) > 0) {
    *cancelledBy = wxString::FromUTF8(PQgetvalue(result, 0, 0));
  }
  PQclear(result);
  return true;
}
