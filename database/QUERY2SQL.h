#pragma once
// Turns a user's JSON query document into one PostgreSQL SELECT over the imported
// batches. The document arrives from outside and the statement runs on a shared
// server, so: tables and columns are taken only from a fixed list (and the selected
// database forms), every value of the document enters the text through the shared
// literal helper, and every data table read carries the caller's access terms, built
// from the caller's tenant, user and read access, never from the document.
//
// The constructor does all the work; a failure leaves an error text and no SQL.

#include <string>
#include <vector>

#include <wx/string.h>

class JsonValue;

class QUERY2SQL {
public:
  QUERY2SQL(const wxString &query, long tenant, long userId, const wxString &orgId, const wxString &email,
            const wxString &readAccess, const wxString &writeAccess);

  bool IsOk() const { return success_; }
  wxString GetSql() const { return wxString::FromUTF8(sql_); }
  wxString GetError() const { return wxString::FromUTF8(error_); }
  // Per {return} item: its label, and its {table} as the document wrote it.
  const std::vector<wxString> &GetLabels() const { return labels_; }
  const std::vector<wxString> &GetTables() const { return columnTables_; }
  // The {type} and {timezone} (seconds east of UTC) of the document.
  const std::string &GetQueryType() const { return queryType_; }
  int GetTimezone() const { return timezone_; }

  // The expression of a column (optionally with a JSON path and cast) and a subfield
  // applied to it. False with *error set for a bad cast or subfield. The table is
  // not checked here: callers give whitelisted names or the internal result name.
  bool FieldExpression(const std::string &table, const std::string &field, const std::string &subfield,
                       std::string *expression, std::string *error) const;
  // The expression and alias of a document's column, adding its table to the FROM
  // tables; pseudo-tables and review modes become correlated subqueries. Refuses a
  // table or column outside the schema.
  bool TableSource(const std::string &table, const std::string &field, const std::string &subfield,
                   std::string *expression, std::string *alias, std::string *error);
  // Appends the access terms of one table to a condition, joining the account tables
  // to the FROM text (a list of table names) when a term needs them.
  void AccessClause(const std::string &table, std::vector<std::string> *from, std::string *condition) const;

private:
  bool Build(const wxString &query);
  bool ReadReturn(JsonValue &items, std::string *select);
  bool ReadOrder(JsonValue &items, std::string *select, std::string *order);
  bool ReadFilter(JsonValue &items, std::string *filter);
  bool CheckReferences();
  bool ColumnAllowed(const std::string &table, const std::string &column) const;
  // The columns a document may name in the real table, separated by ", ".
  std::string AllowedColumns(const std::string &table) const;
  bool Fail(const std::string &error);
  void UseTable(const std::string &table);
  bool Uses(const char *table) const;
  // An alias no other column of the statement has, as the server compares them (on
  // their first 63 bytes): the expression's own text, or that text and "#2", "#3"...
  std::string UniqueAlias(const std::string &alias);
  bool ApplySubfield(const std::string &expression, const std::string &subfield, std::string *out,
                     std::string *error) const;

  long tenant_, userId_;
  bool success_ = false;
  std::string orgId_, email_, readAccess_, writeAccess_;
  std::string error_, sql_;
  std::vector<std::string> fromTables_;
  std::vector<wxString> labels_, columnTables_;
  // The select list's columns by table and field as the document names them (the
  // returned ones, then those only ordered by).
  std::vector<std::string> returnTables_, returnFields_, returnAliases_;
  std::vector<std::string> aliasKeys_;
  std::string sourceMode_ = "list", sourceUser_, sourceOrg_;
  std::string reviewMode_ = "latest", reviewUser_, reviewOrg_;
  std::string queryType_;
  int timezone_ = 0;
};
