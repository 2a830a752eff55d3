/*
 * Maps an organisation id and an e-mail address to the numeric ids of their rows in nvorgs and
 * nvusers over a libpq connection, adding rows that are missing and, on request, creating those
 * two tables first. Every statement runs through Exec, which checks the result status and turns a
 * refusal into one error line. That line is MissingTablesText's advice when a program table is
 * absent, and otherwise libpq's message cleaned by PgMessage. Texts enter the statements only as
 * literals escaped by the connection.
 */
#include "database/ResolveOrgAndUser.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <libpq-fe.h>

#include "database/DatabaseSchema.h"

namespace {

// Notice processor that discards each message, so libpq prints nothing to standard error.
void Quiet(void *, const char *) {}

// A successful escape always holds at least its two quotes, so an empty return can only mean
// PQescapeLiteral failed.
std::string Literal(PGconn *conn, const wxString &text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  char *escaped = PQescapeLiteral(conn, bytes.data(), bytes.length());
  if (!escaped) return std::string();
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

// The first column of the first row as a decimal number.
bool ReadId(PGresult *r, long *id, wxString *text) {
  // With no row or no column the value is "", which fails the check below; text keeps the raw
  // value for the caller's error line.
  const char *value = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  *text = wxString::FromUTF8(value);
  char *end = nullptr;
  const long n = strtol(value, &end, 10);
  // Refuses an empty value and any trailing non-digit: for "12x", end is left at "x".
  if (!*value || *end) return false;
  *id = n;
  return true;
}

// Runs sql; true when its status is one of the two given.
bool Exec(PGconn *conn, const std::string &sql, ExecStatusType want, ExecStatusType also, PGresult **result,
          const char *failure, wxString *error) {
  *result = PQexec(conn, sql.c_str());
  // A null result (out of memory) has status PGRES_FATAL_ERROR, so it fails here too.
  const ExecStatusType st = PQresultStatus(*result);
  if (st == want || st == also) return true;
  const wxString missing = MissingTablesText(*result);
  *error = missing.empty() ? wxString::Format(failure, PgMessage(PQresultErrorMessage(*result))) : missing;
  // After a failure the result is already freed and nulled, so callers clear r only after success.
  PQclear(*result);
  *result = nullptr;
  return false;
}

}  // namespace

wxString PgMessage(const char *message) {
  wxString text = wxString::FromUTF8(message ? message : "");
  while (!text.empty() && (text.Last() == '\n' || text.Last() == '\r')) text.RemoveLast();
  text.Replace("\t", " ");
  return text;
}

wxString MissingTablesText(const pg_result *result) {
  if (!result) return wxString();
  const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // undefined_table; the message names the relation in double quotes.
  if (!state || strcmp(state, "42P01") != 0 || !primary) return wxString();
  const std::string message = primary;
  const size_t open = message.find('"');
  const size_t close = open == std::string::npos ? open : message.find('"', open + 1);
  if (close == std::string::npos) return wxString();
  // For the message relation "nvorgs" does not exist, table is nvorgs.
  const std::string table = message.substr(open + 1, close - open - 1);
  // A missing relation that is not one of the program's tables gets no advice, and the caller
  // falls back to libpq's message.
  if (!IsProgramTable(table)) return wxString();
  return wxString::Format(
      "The database has no table %s, one of the program's tables: put CREATE before the connection string of a "
      "--db2pg import to make them",
      wxString::FromUTF8(table.c_str()));
}

bool PrepareSession(pg_conn *conn, wxString *error) {
  PQsetNoticeProcessor(conn, Quiet, nullptr);
  if (PQsetClientEncoding(conn, "UTF8") != 0) {
    *error = wxString::Format("Unable to set the client encoding: %s", PgMessage(PQerrorMessage(conn)));
    return false;
  }
  return true;
}

bool ResolveOrgAndUser(pg_conn *conn, const wxString &orgId, const wxString &email, const wxString &nickname,
                       long *tenant, long *userId, bool create, wxString *error) {
  const std::string org = Literal(conn, orgId);
  // Lower-cased before escaping, so lookups and inserts always use the stored lower-case form.
  const std::string mail = Literal(conn, email.Lower());
  // No nickname is inserted as SQL NULL; the update further down is skipped in that case.
  const std::string nick = nickname.empty() ? std::string("NULL") : Literal(conn, nickname);
  // Any empty literal means an escape failed, and the connection's error message tells why.
  if (org.empty() || mail.empty() || nick.empty()) {
    *error = wxString::Format("Error escaping the account texts: %s", PgMessage(PQerrorMessage(conn)));
    return false;
  }
  PGresult *r = nullptr;
  if (create) {
    // Each under the schema lock, so that first imports into a fresh database do not
    // make one table at the same moment.
    const struct {
      const char *sql, *failure;
    } creates[] = {{kCreateOrgsSql, "Error creating nvorgs: %s"}, {kCreateUsersSql, "Error creating nvusers: %s"}};
    for (const auto &c : creates) {
      // BEGIN, the schema lock, the create and COMMIT go as one multi-statement text; PQexec
      // reports the status of the last of them.
      if (!Exec(conn, std::string("BEGIN;") + kSchemaLockSql + c.sql + "COMMIT;", PGRES_COMMAND_OK, PGRES_COMMAND_OK,
                &r, c.failure, error)) {
        // A failure part way leaves the transaction open on the session; ROLLBACK ends it so that
        // later statements can run.
        PQclear(PQexec(conn, "ROLLBACK"));
        return false;
      }
      PQclear(r);
    }
  }
  wxString text;
  // An account another import is making at this moment is read back once it is made:
  // whichever insert comes second adds nothing.
  const std::string findOrg = "SELECT id FROM nvorgs WHERE uuid=" + org;
  if (!Exec(conn, findOrg, PGRES_TUPLES_OK, PGRES_TUPLES_OK, &r, "Error looking up uuid: %s", error)) return false;
  if (PQntuples(r) == 0) {
    PQclear(r);
    // On a conflict with a row inserted meanwhile, RETURNING gives no row, and the second lookup
    // then reads that row.
    if (!Exec(conn, "INSERT INTO nvorgs(uuid) VALUES(" + org + ") ON CONFLICT DO NOTHING RETURNING id", PGRES_TUPLES_OK,
              PGRES_TUPLES_OK, &r, "Error inserting uuid: %s", error))
      return false;
    if (PQntuples(r) == 0) {
      PQclear(r);
      if (!Exec(conn, findOrg, PGRES_TUPLES_OK, PGRES_TUPLES_OK, &r, "Error looking up uuid: %s", error)) return false;
    }
  }
  // r holds the result of whichever of the three statements produced the row.
  const bool orgOk = ReadId(r, tenant, &text);
  PQclear(r);
  if (!orgOk) {
    *error = wxString::Format("Error bad uuid table id %s", text);
    return false;
  }
  const std::string findUser = "SELECT id,nickname FROM nvusers WHERE email=" + mail;
  if (!Exec(conn, findUser, PGRES_TUPLES_OK, PGRES_TUPLES_OK, &r, "Error looking up email: %s", error)) return false;
  if (PQntuples(r) == 0) {
    PQclear(r);
    if (!Exec(conn,
              "INSERT INTO nvusers(email,nickname) VALUES(" + mail + "," + nick +
                  ") ON CONFLICT DO NOTHING RETURNING id,nickname",
              PGRES_TUPLES_OK, PGRES_TUPLES_OK, &r, "Error inserting email: %s", error))
      return false;
    if (PQntuples(r) == 0) {
      PQclear(r);
      if (!Exec(conn, findUser, PGRES_TUPLES_OK, PGRES_TUPLES_OK, &r, "Error looking up email: %s", error))
        return false;
    }
  }
  const bool userOk = ReadId(r, userId, &text);
  // The second column is the nickname as stored, or as just inserted.
  const wxString stored = PQntuples(r) > 0 && PQnfields(r) > 1 ? wxString::FromUTF8(PQgetvalue(r, 0, 1)) : wxString();
  PQclear(r);
  if (!userOk) {
    *error = wxString::Format("Error bad email table id %s", text);
    return false;
  }
  // A stored NULL reads as empty text, so any given nickname replaces it.
  if (!nickname.empty() && stored != nickname) {
    // An UPDATE without RETURNING reports PGRES_COMMAND_OK; both statuses are accepted.
    if (!Exec(conn, "UPDATE nvusers SET nickname=" + nick + " WHERE email=" + mail, PGRES_TUPLES_OK, PGRES_COMMAND_OK,
              &r, "Error updating nickname: %s", error))
      return false;
    PQclear(r);
  }
  return true;
}
