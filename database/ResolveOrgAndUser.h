#pragma once
// The numeric tenant and user id of an organisation id and an e-mail address, making
// the account rows (and, on request, the account tables) that are missing.

#include <wx/string.h>

struct pg_conn;

// False with *error set when a statement failed or returned no usable id. The e-mail
// is looked up and stored in lower case. A stored nickname changes only when a
// nickname is given, so runs without one never erase it.
bool ResolveOrgAndUser(pg_conn *conn, const wxString &orgId, const wxString &email, const wxString &nickname,
                       long *tenant, long *userId, bool create, wxString *error);

struct pg_result;

// libpq's message without its trailing line break, its tabs (the indent of libpq's
// hint lines) as spaces: a message is shown, never escaped into "\x09".
wxString PgMessage(const char *message);
// When the server refused a statement because one of the program's tables is not
// there (a database made without CREATE): one line saying so and how to make them.
// Empty for any other refusal.
wxString MissingTablesText(const pg_result *result);
// A session of this program: UTF-8 text and no NOTICE lines on standard error.
// False with *error when the encoding could not be set.
bool PrepareSession(pg_conn *conn, wxString *error);
