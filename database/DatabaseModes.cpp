/*
 * Passes the dispatcher's identity and streams on to the writer or runner class of each database
 * mode. The three file modes build their object on the stack, run it to the end and answer with a
 * bool. The three server modes construct a runner on the heap and return it at once, whether its
 * set-up succeeded or already stopped it.
 */
#include "database/DatabaseModes.h"

#include "database/BATCHDEL2PG.h"
#include "database/BATCHDEL2SQL.h"
#include "database/DB2PG.h"
#include "database/DB2SQL.h"
#include "database/QUERY2PG.h"
#include "database/QUERY2SQL.h"

bool RunDb2Sql(wxInputStream &in, wxOutputStream &out, const DatabaseIdentity &id, wxString *error) {
  // The last argument asks the writer for the schema statements as well, so the SQL written to out
  // also creates the tables it fills.
  DB2SQL writer(in, out, id.tenant, id.userId, true);
  writer.Run();
  // *error is written only on failure and is left as it was on success.
  if (writer.IsDone()) return true;
  *error = writer.GetError();
  return false;
}

std::unique_ptr<DatabaseRunner> StartDb2Pg(const wxString &path, const wxString &conn, const DatabaseIdentity &id) {
  return std::unique_ptr<DatabaseRunner>(new DB2PG(path, conn, id.tenant, id.userId, id.orgId, id.email, id.nickname));
}

bool BuildQuerySql(const wxString &query, const DatabaseIdentity &id, wxString *sql, wxString *error) {
  QUERY2SQL q(query, id.tenant, id.userId, id.orgId, id.email, id.readAccess, id.writeAccess);
  if (!q.IsOk()) {
    *error = q.GetError();
    return false;
  }
  *sql = q.GetSql();
  return true;
}

std::unique_ptr<DatabaseRunner> StartQuery2Pg(wxOutputStream &out, const wxString &query, const wxString &conn,
                                              const DatabaseIdentity &id) {
  return std::unique_ptr<DatabaseRunner>(new QUERY2PG(out, query, conn, id.tenant, id.userId, id.orgId, id.email,
                                                      id.nickname, id.readAccess, id.writeAccess));
}

bool RunBatchDel2Sql(wxOutputStream &out, const wxString &fingerprint, const DatabaseIdentity &id) {
  // Only the fingerprint, the e-mail and the organisation id reach the writer; the identity's
  // tenant and user id play no part in a deletion.
  BATCHDEL2SQL writer(out, fingerprint, id.email, id.orgId);
  writer.Run();
  return writer.IsDone();
}

std::unique_ptr<DatabaseRunner> StartBatchDel2Pg(const wxString &fingerprint, const wxString &conn,
                                                 const DatabaseIdentity &id) {
  return std::unique_ptr<DatabaseRunner>(new BATCHDEL2PG(fingerprint, conn, id.email, id.orgId));
}
