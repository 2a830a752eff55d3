#pragma once
// The entry points of the database modes, as the command-line dispatcher calls them.

#include <memory>

#include <wx/stream.h>
#include <wx/string.h>

#include "database/DatabaseRunner.h"

struct DatabaseIdentity {
  long tenant = 0;
  long userId = 0;
  wxString orgId;  // "--dbuuid"
  wxString email;
  wxString nickname;
  wxString readAccess = "*";
  wxString writeAccess = "*";
};

// "--db2sql": import SQL of a batch database file on the output stream.
bool RunDb2Sql(wxInputStream &in, wxOutputStream &out, const DatabaseIdentity &id, wxString *error);
// The server modes' runners are the caller's, to poll and then delete (which joins their
// thread).
// "--db2pg": import on a server.
std::unique_ptr<DatabaseRunner> StartDb2Pg(const wxString &path, const wxString &conn, const DatabaseIdentity &id);
// "--query2sql": the SELECT of a JSON query.
bool BuildQuerySql(const wxString &query, const DatabaseIdentity &id, wxString *sql, wxString *error);
// "--query2pg": run a JSON query, rows as CSV on the output stream.
std::unique_ptr<DatabaseRunner> StartQuery2Pg(wxOutputStream &out, const wxString &query, const wxString &conn,
                                              const DatabaseIdentity &id);
// "--del2sql": the SQL deleting one imported batch; false when the output did not take
// it whole. The e-mail and organisation id of the identity are its filters.
bool RunBatchDel2Sql(wxOutputStream &out, const wxString &fingerprint, const DatabaseIdentity &id);
// "--del2pg": delete one imported batch on a server.
std::unique_ptr<DatabaseRunner> StartBatchDel2Pg(const wxString &fingerprint, const wxString &conn,
                                                 const DatabaseIdentity &id);
