/*
 * Turns a JSON query document into one PostgreSQL statement and limits it by tenant, user and
 * folder access. The constructor runs Build. Build checks the type, source, review and paging
 * members, then reads return, order and filter through ReadReturn, ReadOrder and ReadFilter. Each
 * of these resolves a table and field through TableSource, which checks the column, records the
 * table in fromTables_ and may wrap the column in a correlated subquery. Build then adds
 * AccessClause terms for each real table, runs CheckReferences, adds join terms and wraps
 * everything in WITH result AS (...) with the outer order and paging. Any failure leaves its
 * message in error_ through Fail, and sql_ is then empty.
 */
#include "database/QUERY2SQL.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/SqlText.h"
#include "foundation/JsonValue.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaFormSelection.h"

namespace {

// The names a document may give as {table}, with the real table each reads.
struct TableName {
  // The name a document writes as {table}.
  const char *name;
  // The table whose columns validate the field. Several names share one, e.g. nv_recordings_fs and
  // nv_recordings_zc both check against nv_recordings.
  const char *real;
};
// Names whose real table differs from the name itself are not put in FROM as written. TableSource
// either maps them to the real table (the _source names) or reads them through a correlated
// subquery.
const TableName kTables[] = {
    {"nv_autoids", "nv_autoids"},
    {"nv_clusters", "nv_clusters"},
    {"nv_recordings", "nv_recordings"},
    {"nv_batches", "nv_batches"},
    {"nv_profiles", "nv_profiles"},
    {"nv_notes", "nv_notes"},
    {"nvorgs", "nvorgs"},
    {"nvusers", "nvusers"},
    {"nvorgs_source", "nvorgs"},
    {"nvusers_source", "nvusers"},
    {"nv_recordings_fs", "nv_recordings"},
    {"nv_recordings_zc", "nv_recordings"},
    {"nv_notes_batch", "nv_notes"},
    {"nv_reviews", "nv_reviews"},
    {"nvorgs_review", "nvorgs"},
    {"nvusers_review", "nvusers"},
};

// Comma-separated list of every accepted name, in table order, for the "Unknown table" message.
std::string TableNames() {
  std::string list;
  for (const TableName &t : kTables) list += (list.empty() ? "" : ", ") + std::string(t.name);
  return list;
}

// Accepted {type} values. queryType_ picks the outer detection table for review subqueries and
// turns on DISTINCT ON in latest mode.
const char *const kQueryTypes[] = {"autoid", "cluster", "meta", "batch"};
// Operators are pasted into the filter text as written, so only an exact member of this list
// reaches SQL.
const char *const kOperations[] = {"=", "<>", "<=", ">=", "<", ">", "like", "not like", "ilike", "not ilike"};

// Exact, case-sensitive match: "like" passes and "LIKE" is refused.
template <size_t N>
bool OneOf(const std::string &text, const char *const (&choices)[N]) {
  for (const char *c : choices)
    if (text == c) return true;
  return false;
}

// Joins the choices with ", " for error messages, in array order.
template <size_t N>
std::string Listed(const char *const (&choices)[N]) {
  std::string list;
  for (const char *c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
  return list;
}

// nullptr for a name outside kTables, which TableSource reports with the full list.
const char *RealTable(const std::string &name) {
  for (const TableName &t : kTables)
    if (name == t.name) return t.real;
  return nullptr;
}

// Columns every import writes whatever the forms say.
struct FixedColumns {
  // Real table name as RealTable returns it.
  const char *table;
  // Columns allowed even when no form is selected.
  std::vector<const char *> columns;
  // Form index passed to SelectedMetaForm. A table with -1 allows only its fixed columns.
  int form;  // the database form adding the rest, or -1
};
// Built once on first call. ColumnAllowed and AllowedColumns both stop at the first entry with a
// matching table, so each table appears once.
const std::vector<FixedColumns> &Fixed() {
  static const std::vector<FixedColumns> fixed = {
      {"nv_notes", {"id", "tenant", "userid", "NOTEID", "NOTEMD5", "NOTE"}, -1},
      {"nv_profiles", {"id", "tenant", "userid", "PROFILEID", "PROFILEMD5", "OTHER"}, FORM_NV_PROFILES},
      {"nv_recordings", {"id", "tenant", "userid", "batchid", "PATHID", "PATHMD5", "OTHER"}, FORM_NV_RECORDINGS},
      {"nv_autoids", {"id", "tenant", "userid", "batchid", "OTHER"}, FORM_NV_AUTOIDS},
      {"nv_clusters", {"id", "tenant", "userid", "batchid", "OTHER"}, FORM_NV_CLUSTERS},
      {"nv_batches", {"id", "tenant", "userid", "OTHER"}, FORM_NV_BATCHES},
      {"nv_reviews", {"id", "tenant", "userid", "ORGID", "PATHMD5", "OTHER"}, FORM_NV_REVIEWS},
      {"nvorgs", {"id", "uuid"}, -1},
      {"nvusers", {"id", "email", "nickname"}, -1},
  };
  return fixed;
}

// UTF-8 of a document text. A NUL would cut the statement where libpq reads it, so
// it becomes U+FFFD as it does in imported values.
std::string Utf8(const wxString &text) {
  // The copy takes the buffer's length so embedded NULs stay in the string and can be replaced,
  // instead of ending it.
  const wxScopedCharBuffer bytes = text.utf8_str();
  std::string out(bytes.data(), bytes.length());
  size_t at;
  while ((at = out.find('\0')) != std::string::npos) out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

// A document's value as it was written (a string in quotes), cut where a message would
// grow past a line.
std::string GivenText(const JsonValue *value) {
  // Strings are wrapped in quotes before conversion, so the message shows "abc" for a string and
  // abc for other types. A null value gives empty text.
  constexpr size_t kShown = 80;
  if (!value) return std::string();
  std::string text = Utf8(value->type == JsonValue::TYPE_STRING ? "\"" + value->text + "\"" : value->ToString());
  if (text.size() > kShown) {
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// A member's text: strings as they are, any other type as empty text.
bool Member(JsonValue *node, const wxString &key, std::string *text) {
  // Looks the key up through Find as "{key}". A present member of another type returns true with
  // empty text, so "type": 5 passes here and is then refused by OneOf, which shows 5 in the
  // message.
  JsonValue *child = node ? node->Find("{" + key + "}", false) : nullptr;
  if (!child) return false;
  *text = child->type == JsonValue::TYPE_STRING ? Utf8(child->text) : std::string();
  return true;
}

// Linear search of direct children by exact key. A null node returns null, so callers can pass an
// absent parent, e.g. a missing source makes Member fail and Build reports "Missing source mode".
JsonValue *Child(JsonValue *node, const char *key) {
  for (size_t i = 0; node && i < node->keys.size(); ++i)
    if (node->keys[i] == key) return node->children[i].get();
  return nullptr;
}

// A number member truncated toward zero and kept within long; absent or not a
// number reads 0.
long Number(JsonValue *node, const char *key, bool *present) {
  // present is true whenever the key exists, even with a non-number, which is why Build checks the
  // type of offset and limit first.
  JsonValue *child = Child(node, key);
  *present = child != nullptr;
  if (!child || child->type != JsonValue::TYPE_NUMBER || std::isnan(child->number)) return 0;
  // Truncation goes toward zero: 12.9 reads 12 and -3.7 reads -3. The clamp at ±9.2e18 keeps the
  // cast just inside a 64-bit long.
  const double v = std::trunc(child->number);
  if (v >= 9.2e18) return 9200000000000000000L;
  if (v <= -9.2e18) return -9200000000000000000L;
  return static_cast<long>(v);
}

// Strips every character of chars from both ends. Text made only of those characters becomes
// empty.
std::string Trim(const std::string &text, const char *chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Removes every double quote, including inner ones. This is used to turn a quoted expression into
// a bare alias base.
std::string Unquoted(const std::string &text) {
  std::string out;
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

// Adds a term, with "AND " in front when something precedes it.
void AddTerm(std::string *condition, const std::string &term) {
  // Terms are expected to end in whitespace ("\r\n"), since the next "AND " is appended directly.
  if (!condition->empty()) *condition += "AND ";
  *condition += term;
}

// Adds a table once and keeps the order in which tables were first joined.
void Join(std::vector<std::string> *from, const char *table) {
  if (std::find(from->begin(), from->end(), table) == from->end()) from->push_back(table);
}

// Joins the names as given without SqlIdentifier, unlike the outer FROM that Build quotes.
std::string JoinedFrom(const std::vector<std::string> &from) {
  std::string out;
  for (size_t i = 0; i < from.size(); ++i) out += (i ? "," : "") + from[i];
  return out;
}

// A LIKE pattern matching the text itself: the wildcards and the escape character
// are escaped, so a folder "site_1" does not also match "siteX1".
const char kLikeEscape = '!';
// Puts the escape character before each wildcard and before itself: "a_b%" becomes "a!_b!%".
std::string LikeText(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) out += kLikeEscape;
    out += c;
  }
  return out;
}
// SqlLiteral quotes the pattern, and the ESCAPE clause tells the server that ! marks a literal
// character in it.
std::string LikeLiteral(const std::string &pattern) {
  return SqlLiteral(pattern) + " ESCAPE '" + std::string(1, kLikeEscape) + "'";
}

// The cast text is appended after an expression as written, so only these exact spellings reach
// SQL.
bool CastAllowed(const std::string &cast) {
  static const char *const casts[] = {"::integer", "::real", "::text", "::json", "::date", "::time", "::timestamptz"};
  for (const char *c : casts)
    if (cast == c) return true;
  return false;
}

// Splits "path::cast"; false for a cast outside the list.
bool SplitCast(const std::string &text, std::string *path, std::string *cast) {
  // Splits at the first "::". "{a,b}::real" gives path "{a,b}" and cast "::real". Text without
  // "::" is all path, and "{a}::numeric" is refused.
  const size_t at = text.find("::");
  *path = text.substr(0, at);
  *cast = at == std::string::npos ? std::string() : text.substr(at);
  return cast->empty() || CastAllowed(*cast);
}

// An optional minus and then 1 to 9 digits. "12" and "-0" pass, while "-", "1a" and "1234567890"
// fail. The digit cap keeps the value small enough for strtol and the array index.
bool IsDecimal(const std::string &text) {
  size_t i = text[0] == '-' ? 1 : 0;
  if (i >= text.size() || text.size() - i > 9) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

// The read access is trimmed of whitespace so " * " compares as "*". The other texts are only
// converted to UTF-8.
QUERY2SQL::QUERY2SQL(const wxString &query, long tenant, long userId, const wxString &orgId, const wxString &email,
                     const wxString &readAccess, const wxString &writeAccess)
    : tenant_(tenant),
      userId_(userId),
      orgId_(Utf8(orgId)),
      email_(Utf8(email)),
      readAccess_(Trim(Utf8(readAccess), " \t\r\n\v\f")),
      writeAccess_(Utf8(writeAccess)) {
  success_ = Build(query);
  // sql_ is empty whenever success_ is false, so a caller cannot run a partly built statement.
  if (!success_) sql_.clear();
}

// Returns false so a caller can write return Fail(...). A later call overwrites the message.
bool QUERY2SQL::Fail(const std::string &error) {
  error_ = error;
  return false;
}

// Records each table once in first-use order. Build uses this order for FROM and CheckReferences
// reads it, so pseudo names are recorded too.
void QUERY2SQL::UseTable(const std::string &table) {
  if (std::find(fromTables_.begin(), fromTables_.end(), table) == fromTables_.end()) fromTables_.push_back(table);
}

// Exact name match: nv_recordings_fs being used does not make Uses("nv_recordings") true.
bool QUERY2SQL::Uses(const char *table) const {
  return std::find(fromTables_.begin(), fromTables_.end(), table) != fromTables_.end();
}

// Fixed columns first, then the selected form's columns. When SelectedMetaForm gives no form, only
// the fixed columns are listed.
std::string QUERY2SQL::AllowedColumns(const std::string &table) const {
  std::string list;
  auto add = [&list](const std::string &name) { list += (list.empty() ? "" : ", ") + name; };
  for (const FixedColumns &f : Fixed()) {
    if (table != f.table) continue;
    for (const char *c : f.columns) add(c);
    const MetaForm *form = f.form >= 0 ? SelectedMetaForm(f.form) : nullptr;
    if (form)
      for (const MetaFormColumn &c : form->Columns()) add(Utf8(c.name));
  }
  return list;
}

// Case-sensitive exact match against the fixed columns and then the form columns. Without a
// selected form, only fixed columns pass.
bool QUERY2SQL::ColumnAllowed(const std::string &table, const std::string &column) const {
  for (const FixedColumns &f : Fixed()) {
    if (table != f.table) continue;
    for (const char *c : f.columns)
      if (column == c) return true;
    const MetaForm *form = f.form >= 0 ? SelectedMetaForm(f.form) : nullptr;
    if (!form) return false;
    for (const MetaFormColumn &c : form->Columns())
      if (column == Utf8(c.name)) return true;
    return false;
  }
  return false;
}

// The steps run in a set order. Review modes must be known before any TableSource call, and
// returns must be read before orders so an order can reuse a returned column's alias.
bool QUERY2SQL::Build(const wxString &query) {
  JsonValue doc;
  if (!doc.Parse(query)) return Fail("Unable to parse JSON");
  if (!Member(&doc, "type", &queryType_)) return Fail("Missing query type");
  if (!OneOf(queryType_, kQueryTypes))
    return Fail("Unknown query type " + GivenText(Child(&doc, "type")) + " (types: " + Listed(kQueryTypes) + ")");
  // Both return and filter must be present. An empty filter array yields no filter text, so only
  // access and join terms limit the rows.
  JsonValue *returns = Child(&doc, "return");
  if (!returns) return Fail("Unable to find return node");
  JsonValue *filter = Child(&doc, "filter");
  if (!filter) return Fail("Unable to find query node");
  JsonValue *source = Child(&doc, "source");
  Member(source, "user", &sourceUser_);
  Member(source, "organization", &sourceOrg_);
  if (!Member(source, "mode", &sourceMode_)) return Fail("Missing source mode");
  if (sourceMode_ != "list" && sourceMode_ != "latest") return Fail("Bad source mode not list or latest");
  // The review member is optional. Without it reviewMode_ is not set here, and review columns fall
  // outside the latest, vote and list cases.
  if (JsonValue *review = Child(&doc, "review")) {
    JsonValue *reviewSource = Child(review, "source");
    Member(reviewSource, "user", &reviewUser_);
    Member(reviewSource, "organization", &reviewOrg_);
    if (!Member(review, "mode", &reviewMode_)) return Fail("Unable to find review mode node");
    if (reviewMode_ != "latest" && reviewMode_ != "vote" && reviewMode_ != "list")
      return Fail("Bad review mode not list, latest or vote");
  }
  // A count given as text is a mistake, not a request for no rows.
  for (const char *key : {"offset", "limit"}) {
    const JsonValue *count = Child(&doc, key);
    if (count && count->type != JsonValue::TYPE_NUMBER) return Fail(std::string("{") + key + "} is not a number");
  }
  bool present = false;
  std::string paging;
  // With offset 20 and limit 10 paging reads "OFFSET 20\r\nLIMIT 10\r\n". Negative or zero numbers
  // are passed on as given.
  const long offset = Number(&doc, "offset", &present);
  if (present) paging += "OFFSET " + std::to_string(offset) + "\r\n";
  const long limit = Number(&doc, "limit", &present);
  if (present) paging += "LIMIT " + std::to_string(limit) + "\r\n";
  // Clamped to -86400..86400 before narrowing to int.
  timezone_ = static_cast<int>(std::max(-86400L, std::min(86400L, Number(&doc, "timezone", &present))));

  std::string distinct, innerOrder;
  // Keeps one detection per recording, channel and offset rounded to two decimals. Offsets 1.234
  // and 1.236 share the key 1.23. The row kept is the one ordered first by nv_batches."Timestamp"
  // in innerOrder.
  if (sourceMode_ == "latest" && (queryType_ == "autoid" || queryType_ == "cluster")) {
    const std::string t = "nv_" + queryType_ + "s";
    const std::string key = t + ".\"INPATHID\"," + t + ".\"Channel\",ROUND(" + t + ".\"Offset\"::numeric,2)";
    distinct = "DISTINCT ON (" + key + ") ";
    innerOrder = key + ",nv_batches.\"Timestamp\"";
    // The DISTINCT ON key and the inner order name both tables, so they are added even if the
    // document names neither.
    UseTable(t);
    UseTable("nv_batches");
  }
  std::string select, order, filterText;
  if (!ReadReturn(*returns, &select)) return false;
  // Without a column the statement would name no table to read.
  if (labels_.empty()) return Fail("No column in {return}");
  if (JsonValue *orders = Child(&doc, "order"))
    if (!ReadOrder(*orders, &select, &order)) return false;
  if (!ReadFilter(*filter, &filterText)) return false;

  // Folders restrict recordings; detections are read through their recording, so a
  // caller with a folder list cannot reach detections outside it.
  if (readAccess_ != "*" && (Uses("nv_autoids") || Uses("nv_clusters"))) UseTable("nv_recordings");

  std::vector<std::string> from;
  std::string condition = filterText;
  // Pseudo names are left out because TableSource reads them through subqueries. nv_reviews joins
  // FROM only in list mode. AccessClause may put nvorgs or nvusers into from first, so the
  // duplicate check stops a second entry.
  for (size_t i = 0; i < fromTables_.size(); ++i) {
    const std::string t = fromTables_[i];
    if (t == "nv_recordings_fs" || t == "nv_recordings_zc" || t == "nv_notes_batch" || t == "nvorgs_review" ||
        t == "nvusers_review")
      continue;
    if (t == "nv_reviews" && reviewMode_ != "list") continue;
    if (std::find(from.begin(), from.end(), t) != from.end()) continue;
    from.push_back(t);
    AccessClause(t, &from, &condition);
  }
  // Run after every table is recorded, including those added for latest mode and folder access.
  if (!CheckReferences()) return false;

  const bool autoids = Uses("nv_autoids"), clusters = Uses("nv_clusters"), recordings = Uses("nv_recordings"),
             batches = Uses("nv_batches");
  if (autoids && recordings) AddTerm(&condition, "nv_autoids.\"INPATHID\"=nv_recordings.id\r\n");
  if (autoids && batches) AddTerm(&condition, "nv_autoids.batchid=nv_batches.id\r\n");
  if (clusters && recordings) AddTerm(&condition, "nv_clusters.\"INPATHID\"=nv_recordings.id\r\n");
  if (clusters && batches) AddTerm(&condition, "nv_clusters.batchid=nv_batches.id\r\n");
  if (recordings && Uses("nv_profiles")) AddTerm(&condition, "nv_recordings.\"PROFILEID\"=nv_profiles.id\r\n");
  if (recordings && Uses("nv_notes")) AddTerm(&condition, "nv_recordings.\"NOTEID\"=nv_notes.id\r\n");
  // Recordings join batches directly only when no detection table is used, because a detection
  // already links to both.
  if (recordings && batches && !clusters && !autoids) AddTerm(&condition, "nv_recordings.batchid=nv_batches.id\r\n");
  const char *dataTables[] = {"nv_autoids", "nv_clusters", "nv_recordings", "nv_batches"};
  // Each account table joins the first used data table in dataTables order. account[2] is 'o' only
  // for "nvorgs". For example, nvusers with nv_clusters and nv_batches gives
  // nvusers.id=nv_clusters.userid.
  for (const char *account : {"nvorgs", "nvusers"}) {
    if (!Uses(account)) continue;
    for (const char *t : dataTables) {
      if (!Uses(t)) continue;
      AddTerm(&condition, std::string(account) + ".id=" + t + (account[2] == 'o' ? ".tenant" : ".userid") + "\r\n");
      break;
    }
  }
  if (reviewMode_ == "list" && Uses("nv_reviews")) {
    // Detections take precedence over recordings. A detection matches its review by recording,
    // channel and offset rounded to two decimals, the same key latest mode uses.
    const char *t = autoids ? "nv_autoids" : clusters ? "nv_clusters" : recordings ? "nv_recordings" : nullptr;
    if (t && std::strcmp(t, "nv_recordings") == 0) {
      AddTerm(&condition, "nv_reviews.\"PATHID\"=nv_recordings.id\r\n");
    } else if (t) {
      const std::string s = t;
      AddTerm(&condition, "nv_reviews.\"PATHID\"=" + s + ".\"INPATHID\"\r\n");
      AddTerm(&condition, "nv_reviews.\"Channel\"=" + s + ".\"Channel\"\r\n");
      AddTerm(&condition, "ROUND(nv_reviews.\"Offset\"::numeric,2)=ROUND(" + s + ".\"Offset\"::numeric,2)\r\n");
    }
  }
  // Only a caller the rules let read everything (no tenant, any user) gets here.
  if (condition.empty()) condition = "TRUE\r\n";

  std::string fromText;
  // SqlIdentifier quotes each name. Each entry ends in "\r\n" like the other parts of the
  // statement.
  for (size_t i = 0; i < from.size(); ++i) fromText += (i ? "," : "") + SqlIdentifier(from[i]) + "\r\n";
  sql_ = "WITH result AS (SELECT " + distinct + select + " FROM " + fromText + " WHERE " + condition;
  // The inner ORDER BY appears only with DISTINCT ON, which needs the rows ordered by its key
  // first.
  if (!innerOrder.empty()) sql_ += "ORDER BY\r\n" + innerOrder;
  sql_ += ") SELECT * FROM result\r\n";
  if (!order.empty()) sql_ += "ORDER BY\r\n" + order;
  // Paging follows the caller's order, so a limit with an order gives the top rows.
  sql_ += paging;
  return true;
}

// Items are read in document order. labels_ and columnTables_ run parallel to the selected
// columns. returnTables_, returnFields_ and returnAliases_ let ReadOrder find a column that is
// already selected. A field without {label} is labelled with the field text.
bool QUERY2SQL::ReadReturn(JsonValue &items, std::string *select) {
  for (const auto &item : items.children) {
    std::string table, field, label;
    if (!Member(item.get(), "table", &table)) return Fail("Missing {return}{table}");
    if (!Member(item.get(), "field", &field)) return Fail("Missing {return}{field}");
    if (!Member(item.get(), "label", &label)) label = field;
    std::string expression, alias;
    if (!TableSource(table, field, std::string(), &expression, &alias, &error_)) return false;
    // A document may name one column twice (Timestamp for both DATE and TIME): each
    // gets its own alias, or the server finds an order by it ambiguous.
    alias = UniqueAlias(alias);
    if (!select->empty()) *select += ",";
    *select += expression + " AS " + alias + "\r\n";
    labels_.push_back(wxString::FromUTF8(label));
    columnTables_.push_back(wxString::FromUTF8(table));
    returnTables_.push_back(table);
    returnFields_.push_back(field);
    returnAliases_.push_back(alias);
  }
  return true;
}

namespace {

// A name cut to at most n bytes at a whole letter.
std::string CutAt(const std::string &name, size_t n) {
  // Moves n back over UTF-8 continuation bytes so the cut never splits a letter.
  if (name.size() <= n) return name;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// What the server keeps of an identifier: its first 63 bytes.
constexpr size_t kIdentifierBytes = 63;

}  // namespace

// Aliases are compared by their first 63 bytes, since two long names alike up to that point would
// reach the server as one. A second Timestamp becomes "Timestamp#2" and a third "Timestamp#3",
// with the base shortened so the suffix survives the cut. An alias used for the first time is
// returned in its original quoted form.
std::string QUERY2SQL::UniqueAlias(const std::string &alias) {
  const std::string base = Unquoted(alias);
  std::string name = base;
  for (int n = 2; std::find(aliasKeys_.begin(), aliasKeys_.end(), CutAt(name, kIdentifierBytes)) != aliasKeys_.end();
       ++n) {
    const std::string suffix = "#" + std::to_string(n);
    name = CutAt(base, kIdentifierBytes - suffix.size()) + suffix;
  }
  aliasKeys_.push_back(CutAt(name, kIdentifierBytes));
  return name == base ? alias : SqlIdentifier(name);
}

// An order on a column that is not returned adds it to the select list with an alias. Only the
// labels_ and columnTables_ entries are left out, so that column has no label. For example,
// ordering nv_batches Timestamp by subfield "year" decreasing gives EXTRACT(year FROM <alias>)
// DESC.
bool QUERY2SQL::ReadOrder(JsonValue &items, std::string *select, std::string *order) {
  for (const auto &item : items.children) {
    std::string table, field, direction, subfield;
    if (!Member(item.get(), "table", &table)) return Fail("unable to find order table node");
    if (!Member(item.get(), "field", &field)) return Fail("unable to find order field node");
    if (!Member(item.get(), "direction", &direction)) return Fail("unable to find order direction node");
    if (direction != "increasing" && direction != "decreasing")
      return Fail("direction must be increasing or decreasing");
    Member(item.get(), "subfield", &subfield);
    std::string alias;
    for (size_t i = 0; i < returnTables_.size() && alias.empty(); ++i)
      if (returnTables_[i] == table && returnFields_[i] == field) alias = returnAliases_[i];
    if (alias.empty()) {
      std::string expression;
      if (!TableSource(table, field, std::string(), &expression, &alias, &error_)) return false;
      alias = UniqueAlias(alias);
      if (!select->empty()) *select += ",";
      *select += expression + " AS " + alias + "\r\n";
      // A column ordered by twice is selected once.
      returnTables_.push_back(table);
      returnFields_.push_back(field);
      returnAliases_.push_back(alias);
    }
    // The result column is named by its alias as it stands; an alias holding a JSON
    // path is not taken apart again.
    std::string term;
    if (!ApplySubfield(alias, subfield, &term, &error_)) return false;
    if (!order->empty()) *order += ",";
    *order += term + (direction == "increasing" ? " ASC" : " DESC") + "\r\n";
  }
  return true;
}

// The first item's andor is the separator between groups, and the other word joins terms inside a
// group. Items and A, or B, and C give "(\r\n(A\r\n OR B\r\n)AND(C\r\n))\r\n". The first item's
// word itself is never written.
bool QUERY2SQL::ReadFilter(JsonValue &items, std::string *filter) {
  std::string text, first;
  for (const auto &item : items.children) {
    std::string andor, table, field, operation, subfield;
    if (!Member(item.get(), "andor", &andor)) return Fail("Missing {filter}{andor}");
    if (!Member(item.get(), "table", &table)) return Fail("Missing {filter}{table}");
    if (!Member(item.get(), "field", &field)) return Fail("Missing {filter}{field}");
    if (!Member(item.get(), "operation", &operation)) return Fail("Missing {filter}{operation}");
    Member(item.get(), "subfield", &subfield);
    std::string value;
    // A non-string value becomes its JSON text, so 5 is compared as '5'. A missing value compares
    // with ''. Every value goes through SqlLiteral and is never pasted in as written.
    if (JsonValue *v = Child(item.get(), "value"))
      value = Utf8(v->type == JsonValue::TYPE_STRING ? v->text : v->ToString());
    if (andor != "and" && andor != "or") return Fail("{filter}{andor} is not and, or");
    const std::string word = andor == "and" ? "AND" : "OR";
    if (first.empty()) {
      first = andor;
      text += "(";
    } else if (andor == first) {
      text += ")" + word + "(";
    } else {
      text += " " + word + " ";
    }
    std::string expression, alias;
    if (!TableSource(table, field, subfield, &expression, &alias, &error_)) return false;
    if (!OneOf(operation, kOperations)) {
      return Fail("Invalid {filter}{operation} " + GivenText(Child(item.get(), "operation")) +
                  " (operations: " + Listed(kOperations) + ")");
    }
    text += expression + " " + operation + " " + SqlLiteral(value) + "\r\n";
  }
  if (!text.empty()) *filter = "(\r\n" + text + "))\r\n";
  return true;
}

// A pseudo-table's subquery correlates with a table of the outer query, and a join
// term needs both of its tables: refuse a document whose statement would name a
// table it does not read.
bool QUERY2SQL::CheckReferences() {
  // Profiles and notes fail at once. For account, pseudo and review tables only the first problem
  // found is kept. The outer table for review checks is nv_recordings unless the type is autoid or
  // cluster.
  const bool data = Uses("nv_autoids") || Uses("nv_clusters") || Uses("nv_recordings") || Uses("nv_batches");
  if (Uses("nv_profiles") && !Uses("nv_recordings")) return Fail("nv_profiles must reference nv_recordings");
  if (Uses("nv_notes") && !Uses("nv_recordings")) return Fail("nv_notes must reference nv_recordings");
  if (Uses("nv_notes_batch") && !Uses("nv_batches")) return Fail("nv_notes_batch must reference nv_batches");
  std::string missing;
  for (const char *t : {"nvorgs", "nvusers"})
    if (Uses(t) && !data && missing.empty()) missing = std::string(t) + " must reference a data table";
  for (const char *t : {"nv_recordings_fs", "nv_recordings_zc"})
    if (Uses(t) && !Uses("nv_autoids") && missing.empty()) missing = std::string(t) + " must reference nv_autoids";
  const char *outer = queryType_ == "autoid" ? "nv_autoids" : queryType_ == "cluster" ? "nv_clusters" : "nv_recordings";
  for (const char *t : {"nv_reviews", "nvorgs_review", "nvusers_review"}) {
    if (!Uses(t) || !missing.empty()) continue;
    if (reviewMode_ == "list") {
      const bool joined = Uses("nv_autoids") || Uses("nv_clusters") || Uses("nv_recordings");
      if (std::strcmp(t, "nv_reviews") == 0 && !joined) missing = std::string(t) + " must reference a data table";
      if (std::strcmp(t, "nv_reviews") != 0 && !Uses("nv_reviews"))
        missing = std::string(t) + " must reference nv_reviews";
    } else {
      // Also under "vote", where a reviewer column reads NULL: it belongs to a detection.
      if (!Uses(outer)) missing = std::string(t) + " must reference " + outer;
    }
  }
  if (!missing.empty()) return Fail(missing);
  return true;
}

// "#>>" splits the field into a column and a JSON path. For example, OTHER#>>{a,b}::real becomes
// ("t"."OTHER"#>>'{a,b}')::real. The table and column are quoted identifiers and the path is a
// literal.
bool QUERY2SQL::FieldExpression(const std::string &table, const std::string &field, const std::string &subfield,
                                std::string *expression, std::string *error) const {
  std::string base;
  const size_t at = field.find("#>>");
  if (at == std::string::npos) {
    base = SqlIdentifier(table) + "." + SqlIdentifier(field);
  } else {
    std::string path, cast;
    if (!SplitCast(field.substr(at + 3), &path, &cast)) {
      *error = "illegal field type cast";
      return false;
    }
    base =
        "(" + SqlIdentifier(table) + "." + SqlIdentifier(field.substr(0, at)) + "#>>" + SqlLiteral(path) + ")" + cast;
  }
  return ApplySubfield(base, subfield, expression, error);
}

// Checks run in order: empty, JSON path starting with '{', the -12 parts, plain date parts, then
// an array index. Anything else fails.
bool QUERY2SQL::ApplySubfield(const std::string &expression, const std::string &subfield, std::string *out,
                              std::string *error) const {
  static const char *const twelve[] = {"year-12", "month-12", "day-12", "hour-12"};
  static const char *const parts[] = {"year", "month", "day", "hour", "minute", "second"};
  if (subfield.empty()) {
    *out = expression;
    return true;
  }
  if (subfield[0] == '{') {
    std::string path, cast;
    if (!SplitCast(subfield, &path, &cast)) {
      *error = "illegal field type cast";
      return false;
    }
    *out = "((" + expression + ")#>>" + SqlLiteral(path) + ")" + cast;
    return true;
  }
  for (const char *p : twelve) {
    if (subfield != p) continue;
    *out = "EXTRACT (" + subfield.substr(0, subfield.size() - 3) + " FROM (" + expression + " - INTERVAL '12 hours'))";
    return true;
  }
  for (const char *p : parts) {
    if (subfield != p) continue;
    *out = "EXTRACT(" + subfield + " FROM " + expression + ")";
    return true;
  }
  if (IsDecimal(subfield)) {
    *out = expression + "[" + std::to_string(strtol(subfield.c_str(), nullptr, 10)) + "]";
    return true;
  }
  *error = "Invalid subfield";
  return false;
}

// Checks the name and the column part before "#>>". The _source names become their real table and
// share its FROM entry. The alias is the unquoted expression quoted again. Review columns in
// latest or vote mode, and the pseudo tables, replace expression with a correlated subquery.
bool QUERY2SQL::TableSource(const std::string &tableName, const std::string &field, const std::string &subfield,
                            std::string *expression, std::string *alias, std::string *error) {
  const char *real = RealTable(tableName);
  if (!real) {
    *error = "Unknown table " + tableName + " (tables: " + TableNames() + ")";
    return false;
  }
  if (!ColumnAllowed(real, field.substr(0, field.find("#>>")))) {
    *error = "Unknown field " + field + " of " + tableName + " (fields: " + AllowedColumns(real) + ")";
    return false;
  }
  std::string table = tableName;
  if (table == "nvorgs_source") table = "nvorgs";
  if (table == "nvusers_source") table = "nvusers";
  UseTable(table);
  if (!FieldExpression(table, field, subfield, expression, error)) return false;
  *alias = SqlIdentifier(Unquoted(*expression));

  const bool orgReview = table == "nvorgs_review", userReview = table == "nvusers_review";
  std::string inner;
  if ((table == "nv_reviews" && (reviewMode_ == "latest" || reviewMode_ == "vote")) ||
      ((orgReview || userReview) && reviewMode_ == "latest")) {
    // For meta and batch queries the review is matched to nv_recordings by id. Otherwise it is
    // matched to the detection's recording, channel and rounded offset. The outer table is not in
    // the subquery's FROM, so its columns refer to the outer row.
    const char *outer = queryType_ == "autoid" ? "nv_autoids" : queryType_ == "cluster" ? "nv_clusters" : nullptr;
    std::string condition;
    if (outer) {
      const std::string o = outer;
      condition = o + ".\"INPATHID\"=nv_reviews.\"PATHID\"\r\nAND " + o + ".\"Channel\"=nv_reviews.\"Channel\"\r\n" +
                  "AND ROUND(" + o + ".\"Offset\"::numeric,2)=ROUND(nv_reviews.\"Offset\"::numeric,2)\r\n";
    } else {
      condition = "nv_recordings.id=nv_reviews.\"PATHID\"\r\n";
    }
    std::vector<std::string> from = {"nv_reviews"};
    // The outer table's access terms are added inside the subquery as well as the review's own
    // terms. Any nvorgs or nvusers they need is joined into the subquery's FROM.
    AccessClause(outer ? outer : "nv_recordings", &from, &condition);
    AccessClause("nv_reviews", &from, &condition);
    const char *selected = orgReview ? "nvorgs" : userReview ? "nvusers" : "nv_reviews";
    if (orgReview) {
      Join(&from, "nvorgs");
      AddTerm(&condition, "nv_reviews.tenant=nvorgs.id");
    } else if (userReview) {
      Join(&from, "nvusers");
      AddTerm(&condition, "nv_reviews.userid=nvusers.id");
    }
    if (!FieldExpression(selected, field, subfield, &inner, error)) return false;
    // Vote returns the most frequent value across matching reviews through MODE(). Latest orders
    // by Timestamp DESC and keeps the newest review.
    if (reviewMode_ == "vote") {
      *expression = "(SELECT MODE() WITHIN GROUP (ORDER BY " + inner + ") FROM " + JoinedFrom(from) + "\r\nWHERE\r\n" +
                    condition + ")\r\n";
    } else {
      *expression =
          "(SELECT DISTINCT ON (nv_reviews.\"PATHID\"\r\n,nv_reviews.\"Channel\"\r\n,ROUND(nv_reviews.\"Offset\"::"
          "numeric,2))\r\n" +
          inner + "\r\nFROM " + JoinedFrom(from) + "\r\nWHERE " + condition +
          "\r\nORDER BY nv_reviews.\"PATHID\"\r\n,nv_reviews.\"Channel\"\r\n,ROUND(nv_reviews.\"Offset\"::numeric,2)"
          "\r\n,nv_reviews.\"Timestamp\" DESC LIMIT 1)\r\n";
    }
    return true;
  }
  // In vote mode a reviewer's organization or user has no single value, so the column reads NULL.
  if ((orgReview || userReview) && reviewMode_ == "vote") {
    *expression = "NULL";
    return true;
  }
  const char *target = nullptr;
  std::string condition;
  if (table == "nv_recordings_fs") {
    target = "nv_recordings";
    condition = "nv_autoids.\"OUTPATHIDFS\"=nv_recordings.id\r\n";
  } else if (table == "nv_recordings_zc") {
    target = "nv_recordings";
    condition = "nv_autoids.\"OUTPATHIDZC\"=nv_recordings.id\r\n";
  } else if (table == "nv_notes_batch") {
    target = "nv_notes";
    condition = "nv_batches.\"NOTEID\"=nv_notes.id\r\n";
  } else if (orgReview) {
    target = "nvorgs";
    condition = "nv_reviews.tenant=nvorgs.id";
  } else if (userReview) {
    target = "nvusers";
    condition = "nv_reviews.userid=nvusers.id";
  }
  // An ordinary table keeps the plain column expression built above.
  if (!target) return true;
  std::vector<std::string> from = {target};
  AccessClause(target, &from, &condition);
  if (!FieldExpression(target, field, subfield, &inner, error)) return false;
  *expression = "(SELECT " + inner + " FROM " + JoinedFrom(from) + "\r\nWHERE " + condition + " LIMIT 1\r\n)\r\n";
  return true;
}

// Only the four data tables and nv_reviews are restricted. nv_reviews uses the review source and
// the others use the document source. user is a copy because it may be replaced.
void QUERY2SQL::AccessClause(const std::string &table, std::vector<std::string> *from, std::string *condition) const {
  if (table != "nv_recordings" && table != "nv_autoids" && table != "nv_clusters" && table != "nv_batches" &&
      table != "nv_reviews")
    return;
  const bool review = table == "nv_reviews";
  std::string user = review ? reviewUser_ : sourceUser_;
  const std::string &org = review ? reviewOrg_ : sourceOrg_;
  // A recording with no user given is not limited by user, while the other tables default to the
  // caller's own userId_.
  if (table == "nv_recordings" && user.empty()) user = "*";
  const std::string &t = table;
  const std::string tenant = std::to_string(tenant_);
  // With tenant_ 0 no tenant term is added. An empty org allows the caller's tenant or rows
  // without a tenant. "*" also allows rows with ACCESS=1. A named org allows only that org's rows
  // with ACCESS=1, found by uuid, plus rows without a tenant.
  if (tenant_ != 0) {
    if (org.empty()) {
      AddTerm(condition, "(" + t + ".tenant=" + tenant + " OR " + t + ".tenant IS NULL)\r\n");
    } else if (org == "*") {
      AddTerm(condition, "(" + t + ".\"ACCESS\"=1 OR " + t + ".tenant=" + tenant + " OR " + t + ".tenant IS NULL)\r\n");
    } else {
      AddTerm(condition, "((" + t + ".tenant=nvorgs.id AND nvorgs.uuid=" + SqlLiteral(org) + " AND " + t +
                             ".\"ACCESS\"=1)\r\nOR " + t + ".tenant IS NULL)\r\n");
      Join(from, "nvorgs");
    }
  }
  // An empty user means the caller's own rows or rows without a user. "*" adds no term. Any other
  // text matches a user by email or nickname through nvusers.
  if (user.empty()) {
    AddTerm(condition, "(" + t + ".userid=" + std::to_string(userId_) + " OR " + t + ".userid IS NULL)\r\n");
  } else if (user != "*") {
    AddTerm(condition, "((" + t + ".userid=nvusers.id   AND (nvusers.email=" + SqlLiteral(user) +
                           " OR nvusers.nickname=" + SqlLiteral(user) + ") ) OR " + t + ".userid IS NULL)\r\n");
    Join(from, "nvusers");
  }
  // The placeholder recording stands for references that name no recording of their
  // file; it is no row of any query, and no recording a row joins to.
  if (table == "nv_recordings") AddTerm(condition, t + ".id<>-1\r\n");
  // A recording passes if ACCESS=1, if its path lies outside "/@<org>/", if it lies under a listed
  // folder, or if it lies under PUBLIC. With org "org1" and access "/a,b/", the folders give
  // "/@org1/a/%" and "/@org1/b/%".
  if (table == "nv_recordings" && readAccess_ != "*") {
    const std::string org = LikeText(orgId_);
    std::string term =
        "(" + t + ".\"ACCESS\"=1 OR " + t + ".\"Path\" NOT LIKE " + LikeLiteral("/@" + org + "/%") + "\r\n";
    const std::string list = Trim(readAccess_, "/");
    size_t start = 0;
    // Using <= still reads the text after the last comma. Empty entries such as those from ",," or
    // an empty list add no term.
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      const std::string folder = Trim(list.substr(start, end - start), "/");
      if (!folder.empty())
        term += "OR " + t + ".\"Path\" LIKE " + LikeLiteral("/@" + org + "/" + LikeText(folder) + "/%") + " ";
      start = end + 1;
    }
    term += "OR " + t + ".\"Path\" LIKE " + LikeLiteral("/@" + org + "/PUBLIC/%") + " ";
    AddTerm(condition, term + " )\r\n");
  }
}
