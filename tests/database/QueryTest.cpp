// JSON queries: the refusals and the statement text without a server, then on the
// throw-away server which rows each caller gets, that no document escapes its
// literals or reaches a table outside the schema, and the CSV the runner prints.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <wx/utils.h>

#include "DatabaseTestSupport.h"
#include "database/QUERY2PG.h"
#include "database/QUERY2SQL.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaFormSelection.h"

namespace query_test {

// Tests that JSON query documents are refused or turned into PostgreSQL text, that the text
// returns the expected rows on a scratch server, and that the printed CSV is right. Doc, Filter
// and Caller build a document and a caller identity, and Build hands both to QUERY2SQL so that its
// error, SQL, labels and tables can be compared. The QueryServer fixture imports six batch files
// once per suite and keeps one shared libpq connection, which Exec reads into rows of strings.
// RunQuery drives QUERY2PG into a TextSink until it is done, and ReadCsv parses the printed CSV
// with Python so cells are checked by header name. Fixture tests skip when
// dbtest::ServerConnection() is empty.
NV_THREADED_SUITE(QueryServerTop)
NV_THREADED_SUITE(QueryRows)
NV_THREADED_TEST(QueryServer, ColumnsNamedTwiceGetAliasesOfTheirOwn)
NV_THREADED_TEST(QueryServer, CommandLineModes)
NV_THREADED_TEST(QueryServer, RunnerPrintsRowsThroughTheOutputForm)
NV_THREADED_TEST(QueryServer, RunnerSessionIsPinnedAndReadOnly)
NV_THREADED_TEST(QueryWithoutTables, SaysHowTheTablesAreMade)

const std::string kOrgA = "11111111-1111-1111-1111-111111111111";
// Organisation uuids; a recording path that begins with "/@" followed by one of these belongs to
// that organisation in the fixture data.
const std::string kOrgB = "22222222-2222-2222-2222-222222222222";
const std::string kBat = "\xf0\x9f\xa6\x87";  // U+1F987
// Holds a double quote, a comma, CR LF and a four-byte character, so it needs quoting in CSV and
// escaping in JSON everywhere it goes.
const std::string kOdd = "he said \"hi\", then\r\nleft " + kBat;

// The static locals make SelectMetaForms run once per process, and later calls only re-check its
// stored result and reason. ASSERT_TRUE in a void helper returns from the helper alone, so a
// failure marks the test as failed but the test body goes on.
void SelectForms() {
  static wxString reason;
  static const bool selected = SelectMetaForms("", &reason);
  ASSERT_TRUE(selected) << reason;
}

// Writes text as a JSON string literal: a double quote or backslash gets a leading backslash, CR
// and LF become \r and \n, and every other byte is copied, so UTF-8 passes unchanged. Example: he
// said "hi" becomes "he said \"hi\"". For kOdd the result matches Python's json.dumps with
// ensure_ascii off, which ReadCsv relies on.
std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A document from named parts; each part left out takes its default below.
struct Doc {
  // Defaults make a valid autoid query that returns only the species column labelled "species",
  // with no filter, in list mode, for any user of the caller's own organisation.
  std::string type = "autoid";
  std::string table = "nv_autoids", field = "Species Auto ID", label = "species";
  std::string extraReturn;  // raw JSON items after the first
  std::string filter = "[]";
  std::string sourceMode = "list", sourceUser = "*", sourceOrg = "";
  std::string review;  // raw JSON object, or empty
  std::string order;   // raw JSON array, or empty
  std::string tail;    // raw members
  // Members always come out in this order, and review and order are left out when empty. The tail
  // is pasted before the closing brace as it stands, so it must begin with a comma. The default
  // text is {"type":"autoid","return":[{"table":"nv_autoids","field":"Species Auto
  // ID","label":"species"}],"filter":[],"source":{"mode":"list","user":"*","organization":""}}.
  std::string Text() const {
    std::string t = "{\"type\":" + Quote(type) + ",\"return\":[{\"table\":" + Quote(table) +
                    ",\"field\":" + Quote(field) + ",\"label\":" + Quote(label) + "}" + extraReturn +
                    "],\"filter\":" + filter + ",\"source\":{\"mode\":" + Quote(sourceMode) +
                    ",\"user\":" + Quote(sourceUser) + ",\"organization\":" + Quote(sourceOrg) + "}";
    if (!review.empty()) t += ",\"review\":" + review;
    if (!order.empty()) t += ",\"order\":" + order;
    return t + tail + "}";
  }
};

// Builds one filter object. The value is always written as a JSON string, so a numeric value
// reaches the builder as text. The subfield member is written only when it is non-empty, so this
// helper cannot send an empty subfield.
std::string Filter(const std::string &andor, const std::string &table, const std::string &field, const std::string &op,
                   const std::string &value, const std::string &subfield = "") {
  std::string f = "{\"andor\":" + Quote(andor) + ",\"table\":" + Quote(table) + ",\"field\":" + Quote(field) +
                  ",\"operation\":" + Quote(op) + ",\"value\":" + Quote(value);
  if (!subfield.empty()) f += ",\"subfield\":" + Quote(subfield);
  return f + "}";
}

// The defaults give tenant 1, user 1, organisation A and read access "*". The fixture swaps in the
// real ids, and a tenant of 0 stands for a caller whose rows no access term limits.
struct Caller {
  long tenant = 1, user = 1;
  std::string org = kOrgA, read = "*";
};

std::unique_ptr<QUERY2SQL> Build(const std::string &doc, const Caller &c = Caller()) {
  return std::unique_ptr<QUERY2SQL>(new QUERY2SQL(wxString::FromUTF8(doc), c.tenant, c.user, wxString::FromUTF8(c.org),
                                                  "u1@a.org", wxString::FromUTF8(c.read), "*"));
}

// Turns a wxString into its UTF-8 bytes so it can be compared with the std::string literals in
// this file.
std::string Utf8(const wxString &s) { return std::string(s.utf8_str()); }

// Each case pairs a document with the exact message it must be refused with. After any refusal the
// builder must report not ok and hold no SQL.
TEST(QuerySql, EveryRefusalHasItsMessage) {
  SelectForms();
  // Starts from the valid default Doc and applies one change, so each case differs from a working
  // document by a single point.
  auto with = [](std::function<void(Doc &)> change) {
    Doc d;
    change(d);
    return d.Text();
  };
  // A prefix with type, filter and a source that has only a mode. Each case appends the return
  // array and the closing brace after it.
  const std::string ret = "{\"type\":\"autoid\",\"filter\":[],\"source\":{\"mode\":\"list\"},\"return\":";
  // The suffix appended to every unknown-table message. It lists the tables the builder accepts,
  // in the order it prints them.
  const std::string kTables =
      " (tables: nv_autoids, nv_clusters, nv_recordings, nv_batches, nv_profiles, nv_notes, nvorgs, nvusers, "
      "nvorgs_source, nvusers_source, nv_recordings_fs, nv_recordings_zc, nv_notes_batch, nv_reviews, nvorgs_review, "
      "nvusers_review)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"type\":", "Unable to parse JSON"},
      {"{\"return\":[],\"filter\":[]}", "Missing query type"},
      {"{\"type\":\"rows\",\"return\":[],\"filter\":[]}",
       "Unknown query type \"rows\" (types: autoid, cluster, meta, batch)"},
      {"{\"type\":5,\"return\":[],\"filter\":[]}", "Unknown query type 5 (types: autoid, cluster, meta, batch)"},
      {"{\"type\":\"meta\",\"filter\":[]}", "Unable to find return node"},
      {"{\"type\":\"meta\",\"return\":[]}", "Unable to find query node"},
      {"{\"type\":\"meta\",\"return\":[],\"filter\":[],\"source\":{}}", "Missing source mode"},
      {with([](Doc &d) { d.sourceMode = "newest"; }), "Bad source mode not list or latest"},
      {with([](Doc &d) { d.review = "{\"source\":{}}"; }), "Unable to find review mode node"},
      {with([](Doc &d) { d.review = "{\"mode\":\"all\"}"; }), "Bad review mode not list, latest or vote"},
      {ret + "[]}", "No column in {return}"},
      {with([](Doc &d) { d.tail = ",\"limit\":\"5\""; }), "{limit} is not a number"},
      {with([](Doc &d) { d.tail = ",\"offset\":\"10\""; }), "{offset} is not a number"},
      {with([](Doc &d) { d.tail = ",\"limit\":null"; }), "{limit} is not a number"},
      {ret + "[{\"field\":\"Channel\"}]}", "Missing {return}{table}"},
      {ret + "[{\"table\":\"nv_autoids\"}]}", "Missing {return}{field}"},
      {with([](Doc &d) { d.order = "[{\"field\":\"Channel\",\"direction\":\"increasing\"}]"; }),
       "unable to find order table node"},
      {with([](Doc &d) { d.order = "[{\"table\":\"nv_autoids\",\"direction\":\"increasing\"}]"; }),
       "unable to find order field node"},
      {with([](Doc &d) { d.order = "[{\"table\":\"nv_autoids\",\"field\":\"Channel\"}]"; }),
       "unable to find order direction node"},
      {with([](Doc &d) { d.order = "[{\"table\":\"nv_autoids\",\"field\":\"Channel\",\"direction\":\"up\"}]"; }),
       "direction must be increasing or decreasing"},
      {with([](Doc &d) { d.filter = "[{\"table\":\"a\",\"field\":\"b\",\"operation\":\"=\"}]"; }),
       "Missing {filter}{andor}"},
      {with([](Doc &d) { d.filter = "[{\"andor\":\"and\",\"field\":\"b\",\"operation\":\"=\"}]"; }),
       "Missing {filter}{table}"},
      {with([](Doc &d) { d.filter = "[{\"andor\":\"and\",\"table\":\"a\",\"operation\":\"=\"}]"; }),
       "Missing {filter}{field}"},
      {with([](Doc &d) { d.filter = "[{\"andor\":\"and\",\"table\":\"a\",\"field\":\"b\"}]"; }),
       "Missing {filter}{operation}"},
      {with([](Doc &d) { d.filter = "[" + Filter("xor", "nv_autoids", "Channel", "=", "1") + "]"; }),
       "{filter}{andor} is not and, or"},
      {with([](Doc &d) { d.filter = "[" + Filter("and", "nv_autoids", "Channel", "; DELETE", "1") + "]"; }),
       "Invalid {filter}{operation} \"; DELETE\" (operations: =, <>, <=, >=, <, >, like, not like, ilike, not ilike)"},
      {with([](Doc &d) {
         // The only column comes from nv_profiles, so nothing in the meta query reaches
         // nv_recordings.
         d.type = "meta";
         d.table = "nv_profiles";
         d.field = "Make";
       }),
       "nv_profiles must reference nv_recordings"},
      {with([](Doc &d) {
         // Same as above for nv_notes: with no recording column it is refused.
         d.type = "meta";
         d.table = "nv_notes";
         d.field = "NOTE";
       }),
       "nv_notes must reference nv_recordings"},
      {with([](Doc &d) {
         // Batch notes need a batch column, so nv_notes_batch on its own is refused.
         d.type = "meta";
         d.table = "nv_notes_batch";
         d.field = "NOTE";
       }),
       "nv_notes_batch must reference nv_batches"},
      {with([](Doc &d) { d.field = "OTHER#>>{a}::bigint"; }), "illegal field type cast"},
      {with([](Doc &d) { d.filter = "[" + Filter("and", "nv_autoids", "Timestamp", "=", "1", "{a}::oid") + "]"; }),
       "illegal field type cast"},
      {with([](Doc &d) { d.filter = "[" + Filter("and", "nv_autoids", "Timestamp", "=", "1", "week") + "]"; }),
       "Invalid subfield"},
      // Only the schema's tables and columns.
      {with([](Doc &d) { d.table = "pg_roles"; }), "Unknown table pg_roles" + kTables},
      {with([](Doc &d) { d.table = "nvjobs"; }), "Unknown table nvjobs" + kTables},
      {with([](Doc &d) { d.field = "rolpassword"; }), "Unknown field rolpassword of nv_autoids (fields: *"},
      {with([](Doc &d) { d.field = "email"; }), "Unknown field email of nv_autoids (fields: *"},
      {with([](Doc &d) {
         // A user column on its own, with no data table to hang from, is refused.
         d.table = "nvusers";
         d.field = "email";
       }),
       "nvusers must reference a data table"},
      {with([](Doc &d) {
         // The message names nvorgs even though the column asked for is from nvorgs_source.
         d.table = "nvorgs_source";
         d.field = "uuid";
       }),
       "nvorgs must reference a data table"},
      {with([](Doc &d) {
         // In a meta query nv_recordings_fs is refused because the query has no nv_autoids column.
         d.type = "meta";
         d.table = "nv_recordings_fs";
         d.field = "Path";
       }),
       "nv_recordings_fs must reference nv_autoids"},
      {with([](Doc &d) {
         // The only column is a review field, and with no nv_autoids column beside it the query is
         // refused.
         d.type = "autoid";
         d.table = "nv_reviews";
         d.field = "Species Manual ID";
       }),
       "nv_reviews must reference nv_autoids"},
      {with([](Doc &d) {
         // The reviewer table is refused in vote mode too when no nv_autoids column is returned.
         d.table = "nvusers_review";
         d.field = "email";
         d.review = "{\"mode\":\"vote\"}";
       }),
       "nvusers_review must reference nv_autoids"},
  };
  for (const auto &c : cases) {
    // The document text is the trace, so a failure shows which input was built.
    SCOPED_TRACE(c.first);
    const auto q = Build(c.first);
    EXPECT_FALSE(q->IsOk());
    // A "*" at the end: the message begins so (the list of fields follows the forms).
    if (!c.second.empty() && c.second.back() == '*') {
      // The star and everything after it are cut from both sides. "Unknown field email of
      // nv_autoids (fields: *" checks the first 42 bytes, up to and including "(fields: ".
      EXPECT_EQ(Utf8(q->GetError()).substr(0, c.second.size() - 1), c.second.substr(0, c.second.size() - 1));
    } else {
      EXPECT_EQ(Utf8(q->GetError()), c.second);
    }
    // A refused document must leave no statement behind for a caller to run by mistake.
    EXPECT_TRUE(q->GetSql().empty());
  }
}

// The fields a refusal lists are the table's: each of them is taken, and the table's
// form columns are among them.
TEST(QuerySql, UnknownFieldListsTheFieldsOfItsTable) {
  // For three tables, an unknown field must produce a list of fields, and that list is then
  // checked against the builder itself.
  SelectForms();
  for (const char *table : {"nv_autoids", "nv_recordings", "nv_recordings_zc"}) {
    Doc d;
    d.table = table;
    // "Pth" is close to "Path" but matches no column, so the builder must refuse it and list the
    // table's fields.
    d.field = "Pth";
    // A pseudo-table of an output file reads through the auto-ID row.
    d.extraReturn = ",{\"table\":\"nv_autoids\",\"field\":\"Channel\"}";
    const auto q = Build(d.Text());
    ASSERT_FALSE(q->IsOk());
    const std::string error = Utf8(q->GetError());
    const std::string head = "Unknown field Pth of " + std::string(table) + " (fields: ";
    // rfind with a start position of 0 only matches at the start, so this is a starts-with test.
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    ASSERT_EQ(error.back(), ')') << error;
    std::vector<std::string> fields;
    // The list is everything between the fixed head and the closing parenthesis.
    const std::string list = error.substr(head.size(), error.size() - head.size() - 1);
    // Splits on ", ". For "a, b" the first find is at 1, which gives "a" and start 3; the next
    // find fails, end becomes 4, which gives "b"; start 6 then ends the loop. An empty list yields
    // one empty field, which the acceptance loop below then rejects.
    for (size_t start = 0; start <= list.size();) {
      const size_t end = std::min(list.find(", ", start), list.size());
      fields.push_back(list.substr(start, end - start));
      start = end + 2;
    }
    // A column every import writes and one of the table's form.
    for (const char *column : {"id", table[3] == 'a' ? "Species Auto ID" : "Path"})
      EXPECT_NE(std::find(fields.begin(), fields.end(), column), fields.end()) << column << " in " << error;
    // Each listed field must be accepted in the same document, so the list holds no name the
    // builder would then refuse.
    for (const std::string &field : fields) {
      d.field = field;
      const auto named = Build(d.Text());
      EXPECT_TRUE(named->IsOk()) << table << " " << field << ": " << Utf8(named->GetError());
    }
  }
}

// Checks how filters are grouped, how literals are quoted, and where paging goes in the generated
// SQL.
TEST(QuerySql, GroupsPagingAndLiterals) {
  SelectForms();
  Doc d;
  // Pulses is written by hand rather than through Filter so that its value reaches the builder as
  // the JSON number 5 and not as a string.
  d.filter = "[" + Filter("and", "nv_autoids", "Channel", "=", "1") + "," +
             Filter("or", "nv_autoids", "Channel", "=", "2") + "," +
             Filter("and", "nv_autoids", "Species Auto ID", "=", "O'Brien") + "," +
             "{\"andor\":\"and\",\"table\":\"nv_autoids\",\"field\":\"Pulses\",\"operation\":\">\",\"value\":5}]";
  d.order = "[{\"table\":\"nv_autoids\",\"field\":\"Offset\",\"direction\":\"decreasing\"}]";
  // Offset 10.9 must come out as OFFSET 10, so the fraction is dropped, not rounded.
  d.tail = ",\"offset\":10.9,\"limit\":3";
  const auto q = Build(d.Text());
  ASSERT_TRUE(q->IsOk()) << Utf8(q->GetError());
  const std::string sql = Utf8(q->GetSql());
  // An "or" term joins the previous term inside one parenthesised group, and each "and" opens a
  // new group. Every value becomes a single-quoted literal with quotes doubled, so O'Brien becomes
  // 'O''Brien' and the number 5 becomes '5'. Lines end in CR LF.
  EXPECT_NE(sql.find(" WHERE (\r\n(\"nv_autoids\".\"Channel\" = '1'\r\n OR \"nv_autoids\".\"Channel\" = '2'\r\n)"
                     "AND(\"nv_autoids\".\"Species Auto ID\" = 'O''Brien'\r\n)AND(\"nv_autoids\".\"Pulses\" > '5'\r\n"
                     "))\r\n"),
            std::string::npos)
      << sql;
  // Paging after the caller's order: the top rows, not a page sorted afterwards.
  EXPECT_NE(sql.find(") SELECT * FROM result\r\nORDER BY\r\n\"nv_autoids.Offset\" DESC\r\nOFFSET 10\r\nLIMIT 3\r\n"),
            std::string::npos)
      << sql;
  // The builder also reports the label and table of each return column, in document order.
  EXPECT_EQ(q->GetLabels(), std::vector<wxString>{"species"});
  EXPECT_EQ(q->GetTables(), std::vector<wxString>{"nv_autoids"});
}

TEST(QuerySql, SubfieldsAndJsonPaths) {
  SelectForms();
  // FieldExpression is called on a builder made from a valid document. The alias "t" stands for
  // the table in every expected expression.
  const std::unique_ptr<QUERY2SQL> built = Build(Doc().Text());
  const QUERY2SQL &q = *built;
  // Each case is field, subfield, expected expression. "hour-12" moves the time back twelve hours
  // before taking the hour. A number indexes an array column. A {path}::type subfield becomes a
  // #>> literal, with the quote inside doubled, plus a cast. A path with a backslash becomes an
  // E'' literal with the backslash doubled, so it reads the same whatever
  // standard_conforming_strings is. A double quote inside an identifier is doubled.
  const std::vector<std::vector<std::string>> cases = {
      {"Timestamp", "hour-12", "EXTRACT (hour FROM (\"t\".\"Timestamp\" - INTERVAL '12 hours'))"},
      {"Timestamp", "minute", "EXTRACT(minute FROM \"t\".\"Timestamp\")"},
      {"Alts", "2", "\"t\".\"Alts\"[2]"},
      {"OTHER", "{a'b}::real", "((\"t\".\"OTHER\")#>>'{a''b}')::real"},
      {"OTHER#>>{k}::integer", "", "(\"t\".\"OTHER\"#>>'{k}')::integer"},
      {"OTHER#>>{k\\}", "", "(\"t\".\"OTHER\"#>>E'{k\\\\}')"},
      {"a\"b", "", "\"t\".\"a\"\"b\""},
  };
  for (const auto &c : cases) {
    std::string expression, error;
    ASSERT_TRUE(q.FieldExpression("t", c[0], c[1], &expression, &error)) << c[0] << " " << error;
    EXPECT_EQ(expression, c[2]);
  }
}

// ---- On the server -------------------------------------------------------------

std::string Row(const std::string &head, const std::vector<std::string> &cells) {
  // One line of a batch file: the head, then the cells joined by commas with no quoting, then CR
  // LF. Callers quote a cell with Cell when it needs it.
  std::string line = head;
  for (size_t i = 0; i < cells.size(); ++i) line += (i ? "," : "") + cells[i];
  return line + "\r\n";
}

// Wraps text in double quotes and doubles any quote inside; commas, CR and LF stay as they are
// inside the quotes. Example: q"x becomes "q""x".
std::string Cell(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A 22-cell recording line: id, "md5:" plus the path, access, the path, the part after the last
// '/', and a fixed time, with every other cell empty. A path without '/' gives npos + 1 = 0, so
// the whole path is used. The path is not quoted, so paths with commas, quotes or line breaks are
// set afterwards by UPDATE.
std::string RecordingRow(int id, const std::string &path, int access) {
  std::vector<std::string> c(22);
  c[0] = std::to_string(id);
  c[1] = "md5:" + path;
  c[2] = std::to_string(access);
  c[3] = path;
  c[5] = path.substr(path.rfind('/') + 1);
  c[20] = "2019-05-30T21:30:00Z";
  return Row("R:", c);
}

// A 27-cell auto-ID line that points at recording id `in`. The offset goes through std::to_string,
// so 0.5 is written as "0.500000". The species goes through Cell, so kOdd keeps its quote, comma
// and line break.
std::string AutoIdRow(int in, const std::string &species, int access, double offset = 0.5,
                      const std::string &when = "2019-05-30T21:30:00Z") {
  std::vector<std::string> c(27);
  c[0] = std::to_string(access);
  c[1] = std::to_string(in);
  c[2] = "-1";
  c[3] = "-1";
  c[4] = "0";
  c[5] = std::to_string(offset);
  c[6] = "0.004";
  c[7] = when;
  c[8] = Cell(species);
  c[9] = "8";
  return Row("A:", c);
}

// Lines for one batch file: the definition lines from dbtest, a note line keyed by the label, and
// a batch line carrying the label, a fixed time and the input directory. Recording and auto-ID
// lines are appended by the caller.
std::vector<std::string> BatchLines(const std::string &label, const std::string &inputDir) {
  std::vector<std::string> lines = dbtest::DefinitionLines();
  lines.push_back("N:1,nk-" + label + ",note\r\n");
  std::vector<std::string> b(18);
  b[0] = "0";
  b[6] = label;
  b[7] = "2019-05-30T21:30:15Z";
  b[9] = inputDir;
  b[17] = "1";
  lines.push_back(Row("B:", b));
  return lines;
}

std::string ReviewRow(const std::string &org, const std::string &path, int access, const std::string &when,
                      const std::string &species) {
  // The second cell repeats RecordingRow's "md5:" + path, and 0.5 equals AutoIdRow's default
  // offset. For r1 this matches the A1-r1 detection that the review tests then find.
  return Row("M:", {org, "md5:" + path, std::to_string(access), when, "", "0", "0.5", "0.004", species});
}

// ok is true only for a statement that returns tuples, so a successful INSERT or UPDATE still
// reads as not ok. state is empty unless the server sent an SQLSTATE.
struct Result {
  bool ok = false;
  std::string state;
  std::vector<std::vector<std::string>> rows;
};

// Rows are collected only when ok. A NULL cell becomes the text "<null>", so it can be told apart
// from an empty string. The result is freed before returning, so nothing here points into libpq
// memory.
Result Exec(PGconn *conn, const std::string &sql) {
  Result out;
  PGresult *r = PQexec(conn, sql.c_str());
  out.ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  out.state = state ? state : "";
  for (int i = 0; out.ok && i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int k = 0; k < PQnfields(r); ++k) row.push_back(PQgetisnull(r, i, k) ? "<null>" : PQgetvalue(r, i, k));
    out.rows.push_back(row);
  }
  PQclear(r);
  return out;
}

// Takes the first cell of each row and sorts them, so a test can compare rows without caring about
// the order the server gave. An empty row gives "".
std::vector<std::string> Column0(const Result &r) {
  std::vector<std::string> v;
  for (const auto &row : r.rows) v.push_back(row.empty() ? "" : row[0]);
  std::sort(v.begin(), v.end());
  return v;
}

// A notice processor that drops every server notice, so notices do not clutter the test output.
void Quiet(void *, const char *) {}

// Three batches of two organisations and three users, and reviews of one detection.
class QueryServer : public ::testing::Test {
protected:
  // With no server configured this returns at once and leaves db_ null, and SetUp then skips each
  // test. If an ASSERT below fails, this function returns early, conn_ stays null, and the check
  // in SetUp fails for every test.
  static void SetUpTestSuite() {
    if (dbtest::ServerConnection().empty()) return;
    db_ = new dbtest::TestDatabase("query");
    const std::string a = "/@" + kOrgA, b = "/@" + kOrgB;
    std::vector<std::string> one = BatchLines("one", "");
    // Shared, so that another organisation may review it (its decision stays private).
    one.push_back(RecordingRow(100, a + "/site_1/r1.wav", 1));
    // r2 is in siteX1, r3 in PUBLIC, and r4 has a path that starts with the uuid without "/@".
    // These three drive the folder-list cases.
    one.push_back(RecordingRow(101, a + "/siteX1/r2.wav", 0));
    one.push_back(RecordingRow(102, a + "/PUBLIC/r3.wav", 0));
    one.push_back(RecordingRow(103, kOrgA + "/local/r4.wav", 0));  // an object-store key without its marker
    // A1-r1 is at 03:00 UTC on the 31st; the hour-12 and timezone checks depend on this time.
    one.push_back(AutoIdRow(100, "A1-r1", 0, 0.5, "2019-05-31T03:00:00Z"));
    one.push_back(AutoIdRow(101, "A1-r2", 0));
    one.push_back(AutoIdRow(102, "A1-r3", 0));
    one.push_back(AutoIdRow(103, "A1-r4", 0));
    // Batch two has input directory "/@" + kOrgA, which gives its rows an INDIR and a FOLDER. It
    // carries two detections of r5, with kOdd at offset 1.5 after A2-r5 at 0.5.
    std::vector<std::string> two = BatchLines("two", a);
    two.push_back(RecordingRow(200, a + "/site_1/r5.wav", 0));
    two.push_back(AutoIdRow(200, "A2-r5", 0));
    two.push_back(AutoIdRow(200, kOdd, 0, 1.5));
    std::vector<std::string> three = BatchLines("three", "");
    three.push_back(RecordingRow(300, b + "/site_1/r6.wav", 1));
    three.push_back(RecordingRow(301, b + "/site_1/r7.wav", 0));
    // B3-shared is written with access 1 and B3-private with 0. Every auto-ID row of organisation
    // A is written with access 0.
    three.push_back(AutoIdRow(300, "B3-shared", 1));
    three.push_back(AutoIdRow(301, "B3-private", 0));
    // Each review import holds only the definition lines and one review of r1.
    auto reviews = [&](const std::string &org, int access, const std::string &when, const std::string &species) {
      std::vector<std::string> lines = dbtest::DefinitionLines();
      lines.push_back(ReviewRow(org, a + "/site_1/r1.wav", access, when, species));
      return lines;
    };
    const std::string dir = dbtest::TempFolder() + "/";
    struct Import {
      std::vector<std::string> lines;
      std::string org, email, nickname;
    };
    // Imports run in this order. u1 imports batch one and u2 ("Bob") imports batch two. The review
    // imports give r1 Myotis by u2 (2020-01), Eptesicus by u1 (2020-02), and Myotis by u3 of
    // organisation B (2019-12) with access 1.
    const std::vector<Import> imports = {
        {one, kOrgA, "u1@a.org", ""},
        {two, kOrgA, "u2@a.org", "Bob"},
        {three, kOrgB, "u3@b.org", ""},
        {reviews("", 0, "2020-01-01T00:00:00Z", "Myotis"), kOrgA, "u2@a.org", ""},
        {reviews("", 0, "2020-02-01T00:00:00Z", "Eptesicus"), kOrgA, "u1@a.org", ""},
        {reviews(kOrgA, 1, "2019-12-01T00:00:00Z", "Myotis"), kOrgB, "u3@b.org", ""},
    };
    std::vector<dbtest::FileRecipe> recipes;
    for (size_t i = 0; i < imports.size(); ++i) {
      dbtest::FileRecipe s;
      s.path = dir + "query_" + std::to_string(i) + ".qdb";
      for (const std::string &l : imports[i].lines) s.lines.push_back({l});
      recipes.push_back(s);
    }
    const auto built = dbtest::BuildFiles(recipes);
    for (size_t i = 0; i < imports.size(); ++i) {
      ASSERT_TRUE(built[i].ok) << built[i].error;
      // The "CREATE" prefix asks the import to make the program's tables; the same prefix on later
      // imports does not stop them.
      const dbtest::RunnerResult r = dbtest::RunImport("CREATE" + db_->Conn(), recipes[i].path, 0, 0, imports[i].org,
                                                       imports[i].email, imports[i].nickname);
      ASSERT_TRUE(r.success) << i << ": " << r.status;
    }
    // The numeric ids the server gave organisations A and B and users u1 and u3. Callers in the
    // tests use these as tenant and user.
    tenantA_ = std::stol(db_->Query("SELECT id FROM nvorgs WHERE uuid='" + kOrgA + "'"));
    tenantB_ = std::stol(db_->Query("SELECT id FROM nvorgs WHERE uuid='" + kOrgB + "'"));
    user1_ = std::stol(db_->Query("SELECT id FROM nvusers WHERE email='u1@a.org'"));
    user3_ = std::stol(db_->Query("SELECT id FROM nvusers WHERE email='u3@b.org'"));
    // One connection shared by all the fixture's tests; the notice processor keeps its notices
    // quiet.
    conn_ = PQconnectdb(db_->Conn().c_str());
    PQsetNoticeProcessor(conn_, Quiet, nullptr);
  }
  static void TearDownTestSuite() {
    // Closing the connection before deleting db_ means nothing is still attached to the database
    // when the TestDatabase is destroyed.
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    // Forms are selected before the skip check, so a run without a server still reports a failure
    // to select them.
    SelectForms();
    if (dbtest::ServerConnection().empty()) GTEST_SKIP() << "NV_TEST_PG not set";
    ASSERT_TRUE(db_ && db_->Ok() && PQstatus(conn_) == CONNECTION_OK);
  }
  // Caller A is u1 of organisation A; only the folder list changes from one case to the next.
  Caller CallerA(const std::string &read = "*") const {
    Caller c;
    c.tenant = tenantA_;
    c.user = user1_;
    c.read = read;
    return c;
  }
  // A refused document or a failed statement is recorded as a test failure, and the empty Result
  // that comes back makes Column0 return no rows.
  Result Run(const std::string &doc, const Caller &c) {
    const auto q = Build(doc, c);
    EXPECT_TRUE(q->IsOk()) << Utf8(q->GetError()) << "\n" << doc;
    if (!q->IsOk()) return Result();
    const Result r = Exec(conn_, Utf8(q->GetSql()));
    EXPECT_TRUE(r.ok) << r.state << "\n" << Utf8(q->GetSql());
    return r;
  }

  // Static, so that the imports and the connection made once in SetUpTestSuite serve every test of
  // the suite.
  static dbtest::TestDatabase *db_;
  static PGconn *conn_;
  static long tenantA_, tenantB_, user1_, user3_;
};

dbtest::TestDatabase *QueryServer::db_ = nullptr;
PGconn *QueryServer::conn_ = nullptr;
long QueryServer::tenantA_ = 0, QueryServer::tenantB_ = 0, QueryServer::user1_ = 0, QueryServer::user3_ = 0;

TEST_F(QueryServer, EachCallerReadsWhatTheRulesGrant) {
  // The four detections of batch one, which u1 imported.
  const std::vector<std::string> ownA = {"A1-r1", "A1-r2", "A1-r3", "A1-r4"};
  // Takes the vector by value, so each call returns a new sorted union and leaves its arguments
  // alone.
  auto plus = [](std::vector<std::string> v, const std::vector<std::string> &more) {
    v.insert(v.end(), more.begin(), more.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> orgA = plus(ownA, {"A2-r5", kOdd});
  // Tenant 0 and user 0: no access term limits this caller.
  Caller admin;
  admin.tenant = 0;
  admin.user = 0;
  Caller callerB;
  callerB.tenant = tenantB_;
  callerB.user = user3_;
  callerB.org = kOrgB;
  struct Case {
    const char *name;
    Caller caller;
    std::string user, org;
    std::vector<std::string> expected;
  };
  // The user column is the source user and the org column the source organisation. An empty user
  // means the caller's own rows and "*" means any user. An empty organisation means the caller's
  // own, "*" adds every organisation's shared rows, and a uuid means that organisation's shared
  // rows. In every folder-list case r3 (PUBLIC) and r4 (no marker) also come back. "site%" matches
  // nothing as a pattern, which leaves only those two and the shared r1. B gets nothing of A
  // because every auto-ID row of A has access 0.
  const std::vector<Case> cases = {
      {"own rows", CallerA(), "", "", ownA},
      {"any user of the organisation", CallerA(), "*", "", orgA},
      {"and the shared rows of all", CallerA(), "*", "*", plus(orgA, {"B3-shared"})},
      {"another organisation's shared rows", CallerA(), "*", kOrgB, {"B3-shared"}},
      {"one user by e-mail", CallerA(), "u2@a.org", "", {"A2-r5", kOdd}},
      {"one user by nickname", CallerA(), "Bob", "", {"A2-r5", kOdd}},
      {"folder list", CallerA("site_1"), "*", "", {"A1-r1", "A1-r3", "A1-r4", "A2-r5", kOdd}},
      // r1 is shared: any folder list reads it; r5 of the same folder is not.
      {"folder list with slashes", CallerA("/siteX1/, ,/"), "*", "", {"A1-r1", "A1-r2", "A1-r3", "A1-r4"}},
      {"a wildcard is a character", CallerA("site%"), "*", "", {"A1-r1", "A1-r3", "A1-r4"}},
      {"no tenant reads everything", admin, "*", "", plus(orgA, {"B3-private", "B3-shared"})},
      {"other tenant, own rows", callerB, "", "", {"B3-private", "B3-shared"}},
      {"other tenant reading unshared rows", callerB, "*", kOrgA, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.sourceUser = c.user;
    d.sourceOrg = c.org;
    // Column0 sorts what the server returns, so the expected list is sorted the same way.
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Column0(Run(d.Text(), c.caller)), expected);
  }
}

// The placeholder recording (-1) stands for references that name no recording; no
// query returns it, also to a caller without a tenant, whose rows no access term limits.
TEST_F(QueryServer, QueriesNeverReturnThePlaceholderRecording) {
  Caller admin;
  admin.tenant = 0;
  admin.user = 0;
  Doc recordings;
  recordings.type = "meta";
  recordings.table = "nv_recordings";
  recordings.field = "Path";
  // The seven recordings the imports wrote, sorted as Column0 sorts.
  std::vector<std::string> every = {"/@" + kOrgA + "/PUBLIC/r3.wav", "/@" + kOrgA + "/site_1/r1.wav",
                                    "/@" + kOrgA + "/site_1/r5.wav", "/@" + kOrgA + "/siteX1/r2.wav",
                                    "/@" + kOrgB + "/site_1/r6.wav", "/@" + kOrgB + "/site_1/r7.wav",
                                    kOrgA + "/local/r4.wav"};
  std::sort(every.begin(), every.end());
  // The placeholder row must exist, so that its absence below comes from the query and not from
  // the data.
  ASSERT_EQ(db_->Query("SELECT count(*) FROM nv_recordings WHERE id=-1"), "1");
  EXPECT_EQ(Column0(Run(recordings.Text(), admin)), every);
  // Caller A with the default source gets the five recordings of organisation A's two batches.
  EXPECT_EQ(Column0(Run(recordings.Text(), CallerA())).size(), 5u);
}

TEST_F(QueryServer, ReviewModesAndTimeParts) {
  // Every case is narrowed to A1-r1, the one detection with reviews.
  const std::string only = "[" + Filter("and", "nv_autoids", "Species Auto ID", "=", "A1-r1") + "]";
  struct Case {
    std::string review, table, field;
    std::vector<std::string> expected;  // the second column of each row, sorted
  };
  // Reviews of r1: Myotis by u2 (2020-01), Eptesicus by u1 (2020-02), Myotis by organisation B
  // (2019-12). "latest" over A picks u1's Eptesicus, and B's older review does not change that.
  // "vote" over A is a 1–1 tie that comes out Eptesicus, and over all organisations Myotis wins
  // 2–1. A vote has no single reviewer, so its e-mail is NULL. "list" gives one row per review.
  const std::vector<Case> cases = {
      {"{\"mode\":\"latest\",\"source\":{\"user\":\"*\"}}", "nv_reviews", "Species Manual ID", {"Eptesicus"}},
      {"{\"mode\":\"latest\",\"source\":{\"user\":\"u2@a.org\"}}", "nv_reviews", "Species Manual ID", {"Myotis"}},
      {"{\"mode\":\"latest\",\"source\":{\"user\":\"*\",\"organization\":\"*\"}}",
       "nv_reviews",
       "Species Manual ID",
       {"Eptesicus"}},
      {"{\"mode\":\"vote\",\"source\":{\"user\":\"*\"}}", "nv_reviews", "Species Manual ID", {"Eptesicus"}},
      {"{\"mode\":\"vote\",\"source\":{\"user\":\"*\",\"organization\":\"*\"}}",
       "nv_reviews",
       "Species Manual ID",
       {"Myotis"}},
      {"{\"mode\":\"list\",\"source\":{\"user\":\"*\"}}", "nv_reviews", "Species Manual ID", {"Eptesicus", "Myotis"}},
      {"{\"mode\":\"latest\",\"source\":{\"user\":\"*\"}}", "nvusers_review", "email", {"u1@a.org"}},
      {"{\"mode\":\"vote\",\"source\":{\"user\":\"*\"}}", "nvusers_review", "email", {"<null>"}},
      {"{\"mode\":\"list\",\"source\":{\"user\":\"*\"}}", "nvusers_review", "email", {"u1@a.org", "u2@a.org"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.review + " " + c.table);
    Doc d;
    d.filter = only;
    d.review = c.review;
    d.extraReturn = ",{\"table\":" + Quote(c.table) + ",\"field\":" + Quote(c.field) + "}";
    // In list mode a reviewer column brings the review species in a third column; only the second
    // column is checked.
    if (c.review.find("list") != std::string::npos && c.table != "nv_reviews")
      d.extraReturn += ",{\"table\":\"nv_reviews\",\"field\":\"Species Manual ID\"}";
    const Result r = Run(d.Text(), CallerA());
    std::vector<std::string> second;
    for (const auto &row : r.rows) {
      // Each row must have at least the species and the column under test before row[1] is read.
      ASSERT_GE(row.size(), 2u);
      EXPECT_EQ(row[0], "A1-r1");
      second.push_back(row[1]);
    }
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, c.expected);
  }
  // 03:00 lies in the night of the day before: hour 15 of that night's 12-hour-shifted clock.
  Doc d;
  // 03:00 on the 31st minus 12 hours is 15:00 on the 30th, so the text value "15" matches A1-r1
  // and no other detection.
  d.filter = "[" + Filter("and", "nv_autoids", "Timestamp", "=", "15", "hour-12") + "]";
  EXPECT_EQ(Column0(Run(d.Text(), CallerA())), std::vector<std::string>{"A1-r1"});
}

TEST_F(QueryServer, DocumentsNeverLeaveTheirLiteralsOrTheSchema) {
  // Quotes, backslashes, comment markers, an identifier quote, a path literal and LIKE wildcards.
  // Each one is placed in every spot a document or caller can fill.
  const std::vector<std::string> inputs = {"O'Brien",
                                           "x' OR '1'='1",
                                           "\\' OR true --",
                                           "a\"b",
                                           "{a'b}",
                                           "nv_autoids\" , pg_roles --",
                                           "'; DROP TABLE nv_batches; --",
                                           "%",
                                           "_"};
  // Everything caller A may read with source organisation "*": A's six detections and B3-shared.
  const std::set<std::string> readable = {"A1-r1", "A1-r2", "A1-r3", "A1-r4", "A2-r5", kOdd, "B3-shared"};
  // A digest of the whole database, compared at the end to prove no statement changed anything.
  const std::string before = db_->Digest();
  // A second session where a backslash in a plain literal is an escape. Every statement must read
  // the same here as on the shared connection.
  PGconn *off = PQconnectdb((db_->PlainConn() + " options='-c standard_conforming_strings=off'").c_str());
  ASSERT_EQ(PQstatus(off), CONNECTION_OK);
  PQsetNoticeProcessor(off, Quiet, nullptr);
  // Makes sure the option took effect, so the second run really tests the other reading of
  // backslashes.
  ASSERT_EQ(std::string(PQparameterStatus(off, "standard_conforming_strings")), "off");
  const std::vector<std::string> places = {"value",       "field",
                                           "subfield",    "label",
                                           "table",       "order field",
                                           "source user", "source organization",
                                           "review user", "review organization",
                                           "read access", "organisation id"};
  int ran = 0;
  for (const std::string &input : inputs) {
    for (const std::string &place : places) {
      SCOPED_TRACE(place + ": " + input);
      Doc d;
      d.sourceOrg = "*";
      // The review source is always present and takes the input only in the two review places.
      d.review = "{\"mode\":\"latest\",\"source\":{\"user\":" + Quote(place == "review user" ? input : "*") +
                 ",\"organization\":" + Quote(place == "review organization" ? input : "") + "}}";
      d.extraReturn = ",{\"table\":\"nv_reviews\",\"field\":\"Species Manual ID\"}";
      // A "<>" filter against "zz" lets every readable row through unless the input is the value
      // itself.
      std::string filter = Filter("and", "nv_autoids", "Species Auto ID", "<>", place == "value" ? input : "zz");
      if (place == "field") filter += "," + Filter("or", "nv_autoids", input, "=", "1");
      if (place == "subfield") filter += "," + Filter("and", "nv_autoids", "OTHER", "=", "1", input);
      d.filter = "[" + filter + "]";
      if (place == "label") d.label = input;
      if (place == "table") d.table = input;
      d.order = "[{\"table\":\"nv_autoids\",\"field\":" + Quote(place == "order field" ? input : "Offset") +
                ",\"direction\":\"increasing\"}]";
      if (place == "source user") d.sourceUser = input;
      if (place == "source organization") d.sourceOrg = input;
      Caller c = CallerA(place == "read access" ? input : "*");
      // The input becomes the caller's organisation uuid, under a folder list of site_1.
      if (place == "organisation id") {
        c.org = input;
        c.read = "site_1";
      }
      const auto q = Build(d.Text(), c);
      // A refusal is fine, but only with one of these messages; anything else means the input
      // reached a part of the builder that should have stopped it earlier.
      if (!q->IsOk()) {
        const std::string error = Utf8(q->GetError());
        EXPECT_TRUE(error.rfind("Unknown ", 0) == 0 || error == "Invalid subfield" ||
                    error == "illegal field type cast")
            << error;
        continue;
      }
      for (PGconn *conn : {conn_, off}) {
        const Result r = Exec(conn, Utf8(q->GetSql()));
        ++ran;
        if (!r.ok) {
          // SQLSTATE class 22 is a data exception, such as a value that does not cast. Any other
          // failure, such as a syntax error, fails the test.
          EXPECT_EQ(r.state.substr(0, 2), "22") << Utf8(q->GetSql());
          continue;
        }
        // Whatever comes back must be a species caller A may read.
        for (const std::string &species : Column0(r)) EXPECT_TRUE(readable.count(species)) << species;
      }
    }
  }
  PQfinish(off);
  // Forty runs is the floor, so the loop cannot pass because nearly every document was refused.
  EXPECT_GT(ran, 40);
  EXPECT_EQ(db_->Digest(), before);
  // The nv_batches table still has rows, which the DROP input would have removed.
  EXPECT_NE(db_->Query("SELECT count(*) FROM nv_batches"), "0");
}

// Collects what the runner prints.
class TextSink : public wxOutputStream {
public:
  // Every byte the runner writes, in order.
  std::string text;

protected:
  // Reports the whole buffer as written, so the stream never sees a short write.
  size_t OnSysWrite(const void *buffer, size_t size) override {
    text.append(static_cast<const char *>(buffer), size);
    return size;
  }
};

struct QueryRun {
  bool success = false;
  std::string status, out;
};

// The sink lives on this stack frame and outlives the runner. Polling every 5 ms has no time
// limit, so a runner that never finishes hangs the test. Success and status are read before
// delete, and the text after it, so anything written during destruction is included.
QueryRun RunQuery(const std::string &conn, const std::string &doc, long tenant, long user, const std::string &org,
                  const std::string &email, const std::string &read = "*") {
  TextSink sink;
  QUERY2PG *runner =
      new QUERY2PG(sink, wxString::FromUTF8(doc), wxString::FromUTF8(conn), tenant, user, wxString::FromUTF8(org),
                   wxString::FromUTF8(email), "", wxString::FromUTF8(read), "*");
  while (!runner->IsDone()) wxMilliSleep(5);
  QueryRun r;
  r.success = runner->IsSuccess();
  r.status = Utf8(runner->GetStatus());
  delete runner;
  r.out = sink.text;
  return r;
}

// On a database made without CREATE the query says which table is missing and how the
// tables are made.
TEST(QueryWithoutTables, SaysHowTheTablesAreMade) {
  // A database without the CREATE prefix has none of the program's tables.
  REQUIRE_SERVER(db, "qnotables");
  SelectForms();
  const QueryRun r = RunQuery(db.Conn(), Doc().Text(), 1, 1, kOrgA, "u1@a.org");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status,
            "The database has no table nv_autoids, one of the program's tables: put CREATE before the "
            "connection string of a --db2pg import to make them");
  // A failed query prints nothing, not even the header.
  EXPECT_EQ(r.out, "");
}

// Python's csv reads the text; rows come back as JSON lists.
std::string ReadCsv(const std::string &text, const std::string &columns) {
  // newline='' keeps CR LF inside quoted cells. The first row is the header, and the '|'-separated
  // names pick cells by header position, so a missing name makes Python fail. ensure_ascii=False
  // keeps the bat as it is, and print adds the final newline.
  const std::string script =
      "import csv,io,json,sys\n"
      "rows=list(csv.reader(io.StringIO(sys.stdin.buffer.read().decode('utf-8'),newline='')))\n"
      "head=rows[0]\n"
      "want=sys.argv[1].split('|')\n"
      "print(json.dumps([[r[head.index(c)] for c in want] for r in rows[1:]],ensure_ascii=False))\n";
  const ProgramResult r = RunProgram("/usr/bin/python3", {"-c", script, columns}, {}, text);
  // On failure the marker string comes back, so the EXPECT_EQ that uses it shows Python's stderr.
  return r.status == 0 ? r.out : "<python failed: " + r.err + ">";
}

TEST_F(QueryServer, RunnerPrintsRowsThroughTheOutputForm) {
  Doc d;
  d.sourceUser = "u2@a.org";
  d.extraReturn =
      ",{\"table\":\"nv_recordings\",\"field\":\"Path\"},{\"table\":\"nv_autoids\",\"field\":\"Timestamp\"}"
      ",{\"table\":\"nvusers_source\",\"field\":\"email\"},{\"table\":\"nvusers_source\",\"field\":\"nickname\"}"
      ",{\"table\":\"nv_batches\",\"field\":\"Input Directory\"}";
  // Labelled with the form's column name, so the species fills AUTO ID in the printed CSV.
  d.label = "Species Auto ID";
  d.order = "[{\"table\":\"nv_autoids\",\"field\":\"Offset\",\"direction\":\"increasing\"}]";
  // A zone of 3600 seconds moves 21:30Z to 22:30:00.
  d.tail = ",\"timezone\":3600";
  // Tenant 0 reads everything, and the source user u2 picks batch two. The e-mail is given in
  // mixed case.
  const QueryRun r = RunQuery(db_->Conn(), d.Text(), 0, 0, kOrgA, "U1@A.org");
  ASSERT_TRUE(r.success) << r.status;
  MetaForm *form = SelectedMetaForm(FORM_AUTOID_CSV);
  ASSERT_NE(form, nullptr);
  const std::string header = Utf8(form->CsvHeader());
  ASSERT_EQ(r.out.substr(0, header.size()), header);
  // USERID is "Bob" because the nickname outranks the e-mail. FOLDER is site_1, the path's part
  // under INDIR. Offset order puts A2-r5 (0.5) before kOdd (1.5).
  EXPECT_EQ(ReadCsv(r.out, "AUTO ID|IN FILE|FOLDER|INDIR|TIME|DATE|USERID"),
            "[[\"A2-r5\", \"r5.wav\", \"site_1\", \"/@" + kOrgA + "\", \"22:30:00\", \"2019-05-30\", \"Bob\"], [" +
                Quote(kOdd) + ", \"r5.wav\", \"site_1\", \"/@" + kOrgA +
                "\", \"22:30:00\", \"2019-05-30\", \"Bob\"]]\n");

  // A key stored without its marker is still an object-store path; an e-mail alone
  // names the user.
  Doc bare;
  // An empty user means the caller's own rows, and r4 belongs to batch one of u1.
  bare.sourceUser = "";
  bare.label = "Species Auto ID";
  bare.filter = "[" + Filter("and", "nv_autoids", "Species Auto ID", "=", "A1-r4") + "]";
  bare.extraReturn =
      ",{\"table\":\"nv_recordings\",\"field\":\"Path\"},{\"table\":\"nvusers_source\",\"field\":\"email\"}";
  const QueryRun b = RunQuery(db_->Conn(), bare.Text(), tenantA_, user1_, kOrgA, "");
  ASSERT_TRUE(b.success) << b.status;
  EXPECT_EQ(ReadCsv(b.out, "IN FILE|INDIR|USERID"), "[[\"r4.wav\", \"/@" + kOrgA + "/local\", \"u1@a.org\"]]\n");

  // No rows: the header alone says which columns there would have been.
  Doc none;
  none.filter = "[" + Filter("and", "nv_autoids", "Species Auto ID", "=", "nothing") + "]";
  const QueryRun e = RunQuery(db_->Conn(), none.Text(), tenantA_, user1_, kOrgA, "");
  EXPECT_TRUE(e.success) << e.status;
  // Exactly the header, with no rows and nothing after it.
  EXPECT_EQ(e.out, header);

  // A column the query does not return is empty in the batch form too: no "now" for
  // the batch's time, nothing for its size.
  const std::string batchDoc =
      "{\"type\":\"batch\",\"return\":[{\"table\":\"nv_batches\",\"field\":\"Batch Label\"}],"
      "\"filter\":[],\"source\":{\"mode\":\"list\"}}";
  const QueryRun batch = RunQuery(db_->Conn(), batchDoc, tenantA_, user1_, kOrgA, "");
  ASSERT_TRUE(batch.success) << batch.status;
  const std::string batchHeader = Utf8(SelectedMetaForm(FORM_BATCH_CSV)->CsvHeader());
  EXPECT_EQ(batch.out.substr(0, batchHeader.size()), batchHeader);
  // Only the label is returned; the other batch columns stay empty.
  EXPECT_EQ(ReadCsv(batch.out, "Batch Label|Timestamp|Size|N Recordings"), "[[\"one\", \"\", \"\", \"\"]]\n");
}

TEST_F(QueryServer, RunnerSessionIsPinnedAndReadOnly) {
  // A server whose default reads backslashes in plain literals as escapes.
  const std::string off = db_->PlainConn() + " options='-c standard_conforming_strings=off'";
  Doc d;
  // Under the server's default here, this literal's backslash would escape the quote if the
  // statement used plain literals.
  d.filter = "[" + Filter("and", "nv_autoids", "Species Auto ID", "=", "\\' OR true --") + "]";
  const QueryRun r = RunQuery(off, d.Text(), tenantA_, user1_, kOrgA, "");
  EXPECT_TRUE(r.success) << r.status;
  // Only the header: the value matched as a plain string and no species equals it.
  EXPECT_EQ(r.out, Utf8(SelectedMetaForm(FORM_AUTOID_CSV)->CsvHeader()));  // no row

  PGconn *conn = PQconnectdb(off.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  wxString error;
  // On a connection opened with the option off, the session setup must turn
  // standard_conforming_strings back on and set UTF8.
  ASSERT_TRUE(PrepareQuerySession(conn, &error)) << Utf8(error);
  EXPECT_EQ(std::string(PQparameterStatus(conn, "standard_conforming_strings")), "on");
  EXPECT_EQ(std::string(PQparameterStatus(conn, "client_encoding")), "UTF8");
  ASSERT_TRUE(MakeSessionReadOnly(conn, &error)) << Utf8(error);
  // 25006 is PostgreSQL's read-only transaction error. Exec's ok is false for an INSERT in any
  // case, so only the state is checked.
  const Result insert = Exec(conn, "INSERT INTO nvorgs(uuid) VALUES('33333333-3333-3333-3333-333333333333')");
  EXPECT_EQ(insert.state, "25006");
  PQfinish(conn);

  // The runner refuses a document with the builder's message.
  const QueryRun refused = RunQuery(db_->Conn(), "{}", tenantA_, user1_, kOrgA, "");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.status, "Missing query type");
}

// A document may name one column twice: Timestamp for both DATE and TIME and ordered
// by, a column it only orders by named twice, one field of nvorgs and of
// nvorgs_source, two JSON paths alike in their first 63 bytes. The server takes each,
// and the order is the one asked for.
TEST_F(QueryServer, ColumnsNamedTwiceGetAliasesOfTheirOwn) {
  // Two 70-byte key paths that differ only after their first 63 bytes, PostgreSQL's identifier
  // length, so aliases made from them could clash when cut.
  const std::string longPath = "OTHER#>>{" + std::string(70, 'k');
  struct Case {
    std::string type, ret, order;
  };
  // Meta: Timestamp under DATE and TIME, ordered by it and then by Path. Autoid: Offset ordered
  // twice in opposite directions, then species. Organisation and source-organisation uuid, ordered
  // by the latter. The two long paths, ordered by the second.
  const std::vector<Case> cases = {
      {"meta",
       "[{\"table\":\"nv_recordings\",\"field\":\"Timestamp\",\"label\":\"DATE\"},"
       "{\"table\":\"nv_recordings\",\"field\":\"Timestamp\",\"label\":\"TIME\"},"
       "{\"table\":\"nv_recordings\",\"field\":\"Path\"}]",
       "[{\"table\":\"nv_recordings\",\"field\":\"Timestamp\",\"direction\":\"decreasing\"},"
       "{\"table\":\"nv_recordings\",\"field\":\"Path\",\"direction\":\"increasing\"}]"},
      {"autoid", "[{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\"}]",
       "[{\"table\":\"nv_autoids\",\"field\":\"Offset\",\"direction\":\"decreasing\"},"
       "{\"table\":\"nv_autoids\",\"field\":\"Offset\",\"direction\":\"increasing\"},"
       "{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\",\"direction\":\"increasing\"}]"},
      {"autoid",
       "[{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\"},{\"table\":\"nvorgs\",\"field\":\"uuid\"},"
       "{\"table\":\"nvorgs_source\",\"field\":\"uuid\"}]",
       "[{\"table\":\"nvorgs_source\",\"field\":\"uuid\",\"direction\":\"increasing\"},"
       "{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\",\"direction\":\"increasing\"}]"},
      {"autoid",
       "[{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\"},{\"table\":\"nv_autoids\",\"field\":\"" + longPath +
           ",a}\"},{\"table\":\"nv_autoids\",\"field\":\"" + longPath + ",b}\"}]",
       "[{\"table\":\"nv_autoids\",\"field\":\"" + longPath +
           ",b}\",\"direction\":\"increasing\"},{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\",\"direction\":"
           "\"increasing\"}]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ret + " " + c.order);
    const std::string doc = "{\"type\":\"" + c.type + "\",\"return\":" + c.ret +
                            ",\"filter\":[],\"source\":{\"mode\":\"list\",\"user\":\"*\"},\"order\":" + c.order + "}";
    const Result r = Run(doc, CallerA());
    ASSERT_TRUE(r.ok);
    ASSERT_FALSE(r.rows.empty());
    std::vector<std::vector<std::string>> sorted = r.rows;
    if (c.type == "meta") {
      // Both columns come from the one Timestamp field, so every row must hold the same value in
      // each.
      for (const auto &row : r.rows) EXPECT_EQ(row[0], row[1]);
      // Two stable sorts give the expected order: Path ascending first, then timestamp text
      // descending, so path order remains among equal times.
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a[2] < b[2]; });
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a[0] > b[0]; });
    } else {
      // The base order for every autoid case is species ascending. For the long paths nothing is
      // sorted after it, so the check passes only if the path values never reorder the rows.
      std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a[0] < b[0]; });
      if (c.order.find("nvorgs_source") != std::string::npos) {
        // Every row reads the same uuid for organisation and source organisation.
        for (const auto &row : r.rows) EXPECT_EQ(row[1], row[2]);
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a[2] < b[2]; });
      } else if (c.order.find("Offset") != std::string::npos) {
        // The first order term decides; the column ordered by twice is selected once.
        EXPECT_EQ(r.rows[0].size(), 2u);
        // Offset is the last cell. A stable sort by offset descending, over rows already sorted by
        // species, gives the order the first term asks for.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto &a, const auto &b) { return std::stod(a.back()) > std::stod(b.back()); });
      }
    }
    EXPECT_EQ(r.rows, sorted);
  }
  // Through the runner, the column named twice under its own label fills the meta
  // table's DATE and TIME.
  const std::string doc =
      "{\"type\":\"meta\",\"return\":[{\"table\":\"nv_recordings\",\"field\":\"Timestamp\"},{\"table\":"
      "\"nv_recordings\",\"field\":\"Timestamp\"},{\"table\":\"nv_recordings\",\"field\":\"Path\"}],\"filter\":[],"
      "\"source\":{\"mode\":\"list\",\"user\":\"*\"},\"order\":" +
      cases[0].order + "}";
  // Without labels, the runner must still send one Timestamp to DATE and the other to TIME.
  const QueryRun q = RunQuery(db_->Conn(), doc, tenantA_, user1_, kOrgA, "");
  ASSERT_TRUE(q.success) << q.status;
  const std::string csv = ReadCsv(q.out, "DATE|TIME");
  // A row from the 21:30 UTC recordings must print its date and time in separate columns.
  EXPECT_NE(csv.find("[\"2019-05-30\", \"21:30:00\"]"), std::string::npos) << csv;
}

TEST(QueryRunner, FixUserFields) {
  struct Case {
    std::map<std::string, std::string> in, out;
  };
  // The nickname, and failing that the e-mail, replaces USERID, and the source field is cleared.
  // The review nickname works the same way. An INFOLDER with no INDIR becomes the INDIR. Under
  // INDIR, INFOLDER "/in/a/b" leaves FOLDER "a/b". Outside it FOLDER is empty. INFOLDER and
  // OUTFOLDER are cleared.
  const std::vector<Case> cases = {
      {{{"QB|*NICKNAME", "Bob"}, {"QB|*EMAIL", "b@x"}},
       {{"QB|*USERID", "Bob"}, {"QB|*EMAIL", ""}, {"QB|*NICKNAME", ""}}},
      {{{"QB|*EMAIL", "b@x"}, {"QB|*USERID", "7"}}, {{"QB|*USERID", "b@x"}, {"QB|*EMAIL", ""}}},
      {{{"QB|*USERID", "7"}}, {{"QB|*USERID", "7"}}},
      {{{"QB|*REVIEWNICKNAME", "Al"}}, {{"QB|*REVIEWUSERID", "Al"}, {"QB|*REVIEWNICKNAME", ""}}},
      {{{"QB|*INFOLDER", "/@x/site"}}, {{"QB|*INDIR", "/@x/site"}, {"QB|*INFOLDER", ""}, {"QB|*FOLDER", ""}}},
      {{{"QB|*INDIR", "/in"}, {"QB|*INFOLDER", "/in/a/b"}, {"QB|*OUTFOLDER", "/o"}},
       {{"QB|*INDIR", "/in"}, {"QB|*FOLDER", "a/b"}, {"QB|*INFOLDER", ""}, {"QB|*OUTFOLDER", ""}}},
      {{{"QB|*INDIR", "/in"}, {"QB|*INFOLDER", "/other/a"}}, {{"QB|*FOLDER", ""}, {"QB|*INFOLDER", ""}}},
  };
  for (const Case &c : cases) {
    GuanoMetadata record;
    for (const auto &kv : c.in) record.Set(kv.first, wxString::FromUTF8(kv.second));
    QUERY2PG::FixUserFields(record);
    // Only keys named in the case's output are checked; others set on the record are not looked
    // at.
    for (const auto &kv : c.out) EXPECT_EQ(Utf8(record.Get(kv.first)), kv.second) << kv.first;
  }
}

TEST(QueryServerTop, LimitAfterTheCallersOrderGivesTheTopRows) {
  SelectForms();
  REQUIRE_SERVER(db, "querytop");
  std::vector<std::string> lines = BatchLines("top", "");
  lines.push_back(RecordingRow(1, "/x/r.wav", 0));
  // 100 detections of one recording, S0 to S99, at offsets 0 to 99.
  for (int i = 0; i < 100; ++i) lines.push_back(AutoIdRow(1, "S" + std::to_string(i), 0, i));
  const std::string path = dbtest::TempFolder() + "/query_top.qdb";
  ASSERT_TRUE(dbtest::BuildFileOfLines(path, lines).ok);
  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), path, 0, 0, kOrgA, "u1@a.org").success);
  Doc d;
  d.order = "[{\"table\":\"nv_autoids\",\"field\":\"Offset\",\"direction\":\"decreasing\"}]";
  d.tail = ",\"limit\":3";
  Caller all;
  all.tenant = 0;
  all.user = 0;
  const auto q = Build(d.Text(), all);
  ASSERT_TRUE(q->IsOk()) << Utf8(q->GetError());
  // db.Query prints rows as cell|cell lines. The top two must be S99 and S98, the highest offsets,
  // which shows LIMIT came after the descending order.
  EXPECT_EQ(db.Query(Utf8(q->GetSql())).substr(0, 14), "S99|99\nS98|98\n");
  // Wrapping the statement in a count proves exactly three rows come back.
  EXPECT_EQ(db.Query("SELECT count(*) FROM (" + Utf8(q->GetSql()) + ") x"), "3");
}

// Each row's line is made by a plan of cells decided once per query; the same rows
// through the whole forms are the reference, byte for byte, over awkward values.
TEST(QueryRows, PlannedLinesEqualTheFormsLineByLine) {
  SelectForms();
  REQUIRE_SERVER(db, "queryplan");
  // A store key for organisation A with a space and no "/@" marker.
  const std::string bare = kOrgA + "/cloud dir/k.wav";
  // A backslash, no folder, a bare key, a comma and quotes, multi-byte characters, a trailing
  // slash, CR LF, and a plain path.
  const std::vector<std::string> paths = {"A/back\\slash_x.wav",
                                          "no_folder.wav",
                                          bare,
                                          "/@" + kOrgA + "/site,\"1\"/f,1.wav",
                                          "/d/\xc3\xbc"
                                          "n\xc3\xaf"
                                          "c\xc3\xb6"
                                          "de/" +
                                              kBat + ".wav",
                                          "/trailing/",
                                          "/x/cr\r\nlf.wav",
                                          "/y/plain.wav"};
  std::vector<std::string> lines = BatchLines("plan", "");
  for (size_t i = 0; i < paths.size(); ++i) {
    // Recording i + 1 gets a placeholder path "/p/r<i>.wav" that the UPDATE below swaps for
    // paths[i].
    lines.push_back(RecordingRow(static_cast<int>(i + 1), "/p/r" + std::to_string(i) + ".wav", 0));
    lines.push_back(AutoIdRow(static_cast<int>(i + 1), "S" + std::to_string(i), 0, 0.5 + static_cast<double>(i)));
    // More detections, so that every value of the tables below meets a row.
    for (int k = 1; k <= 3; ++k)
      lines.push_back(AutoIdRow(static_cast<int>(i + 1), "K", 0, 100.25 + static_cast<double>(i * 3 + k)));
  }
  // A second batch with an input directory, so the user and folder fix-ups have a case where INDIR
  // is set.
  std::vector<std::string> second = BatchLines("plan2", "/@" + kOrgA);
  second.push_back(RecordingRow(20, "/@" + kOrgA + "/site_2/r.wav", 0));
  second.push_back(AutoIdRow(20, "T", 0, 40.0));
  const std::string dir = dbtest::TempFolder();
  ASSERT_TRUE(dbtest::BuildFileOfLines(dir + "/plan1.qdb", lines).ok);
  ASSERT_TRUE(dbtest::BuildFileOfLines(dir + "/plan2.qdb", second).ok);
  // The first batch is imported with the nickname Ann, the second with none.
  for (const auto &import : {std::make_pair(dir + "/plan1.qdb", "Ann"), std::make_pair(dir + "/plan2.qdb", "")}) {
    const dbtest::RunnerResult r =
        dbtest::RunImport("CREATE" + db.Conn(), import.first, 0, 0, kOrgA, "u1@a.org", import.second);
    ASSERT_TRUE(r.success) << r.status;
  }
  // Values no import writes as such: empty, NULL, the cell rule's characters, digits
  // beyond a double, the first hours of the calendar, a path that is a bare store key;
  // numbers the server spells as words, at the ends of a double, past its 15 digits,
  // and times with and without a fraction in the first and last hours of the calendar.
  const std::string rowsSql =
      "UPDATE nv_autoids SET \"Species Auto ID\" = (ARRAY[NULL, '', 'a,b', 'q\"uo\"te', E'cr\\rlf\\n', "
      "'\xc3\xbc\xe2\x82\xac" +
      kBat +
      "', E'back\\\\slash/', 'plain'])[1 + (id % 8)::int], "
      "\"Channel\" = (ARRAY[0, 1, 2147483647, NULL, -3, 7, 0, 1, -2147483648, 10, -1, 100000, 2, 20, -20, 3, "
      "999999999, -999999999, 1000000000, 4])[1 + (id % 20)::int], "
      "\"Duration\" = (ARRAY[NULL, 0.004, 123456789.123456789, 1e-40, 0, 3.4e38, -2.5, 0.1, '-0', 'NaN', "
      "'Infinity', '-Infinity', 3.4028235e38, 1.4e-45, 1e-38, 1.17549435e-38, 0.3, 123456789012345678, 1e15, "
      "1e16, 16777217, 7.0e-39, -1e-5, 1.0000001])[1 + (id % 24)::int]::real, "
      "\"Timestamp\" = (ARRAY[NULL, '1970-01-01 03:00:00+00', '2099-12-31 23:59:59.999+00', "
      "'2019-05-30 21:30:15.5+02', '2000-02-29 12:00:00+00', '1970-01-01 00:00:00+00', "
      "'2019-05-30 11:59:59+00', '2019-05-30 12:00:00-11', '1970-01-01 11:59:59.999999+00', "
      "'1970-01-01 12:00:00+00', '1970-01-01 22:29:59+00', '2099-12-31 23:59:59+00', '2019-05-30 21:30:15.123456+00', "
      "'2019-05-30 21:30:15.000001+05:45', '2024-02-29 00:00:00.5-09:30', '2019-12-31 12:00:00.25+00'])"
      "[1 + (id % 16)::int]::timestamptz, "
      "\"Pulses\" = (ARRAY[NULL, 0, -2147483648, -1, 12, 3, 2147483647, 5, 100, -100, 7, 99999])"
      "[1 + (id % 12)::int]";
  ASSERT_EQ(db.Query(rowsSql), "") << rowsSql;
  // Paths a batch file cannot carry as they are (the cell rule's characters).
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string literal = "E'";
    // Only backslash, CR and LF are escaped into the E'' literal, so the paths must not hold a
    // single quote.
    for (char c : paths[i]) literal += c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    ASSERT_EQ(db.Query("UPDATE nv_recordings SET \"Path\" = " + literal + "' WHERE \"Path\" = '/p/r" +
                       std::to_string(i) + ".wav'"),
              "");
  }
  // Turns table/field pairs into extra return items, each with a leading comma, for
  // Doc::extraReturn.
  auto returned = [](const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string t;
    for (const auto &f : fields) t += ",{\"table\":" + Quote(f.first) + ",\"field\":" + Quote(f.second) + "}";
    return t;
  };
  const std::string byOffset = "[{\"table\":\"nv_autoids\",\"field\":\"Offset\",\"direction\":\"increasing\"}]";
  std::vector<Doc> docs;
  Doc paths1;  // the copied cells alone: text, a path's parts, fixed cells
  paths1.extraReturn = returned({{"nv_recordings", "Path"}});
  paths1.order = byOffset;
  docs.push_back(paths1);
  Doc typed = paths1;  // and every kind of conversion, in another zone
  typed.extraReturn = returned({{"nv_recordings", "Path"},
                                {"nv_autoids", "Timestamp"},
                                {"nv_autoids", "Offset"},
                                {"nv_autoids", "Channel"},
                                {"nv_autoids", "Duration"},
                                {"nv_autoids", "Pulses"},
                                {"nv_recordings_fs", "Path"},
                                {"nv_recordings", "PATHMD5"}});
  // -37800 seconds is a zone of minus 10.5 hours, one that is not a whole number of hours.
  typed.tail = ",\"timezone\":-37800";
  docs.push_back(typed);
  Doc byTime = typed;  // equal times one after the other, among rows filled whole
  byTime.order =
      "[{\"table\":\"nv_autoids\",\"field\":\"Timestamp\",\"direction\":\"increasing\"}," + byOffset.substr(1);
  docs.push_back(byTime);
  Doc users = paths1;  // the user and input folder fixed up from other columns
  users.extraReturn = returned({{"nv_recordings", "Path"},
                                {"nvusers_source", "email"},
                                {"nvusers_source", "nickname"},
                                {"nv_batches", "Input Directory"},
                                {"nvorgs_source", "uuid"}});
  docs.push_back(users);
  Doc twice = paths1;  // one field under two columns
  twice.extraReturn = returned({{"nv_autoids", "Species Auto ID"}, {"nv_autoids", "Timestamp"}});
  docs.push_back(twice);
  Doc meta;
  meta.type = "meta";
  meta.table = "nv_recordings";
  meta.field = "Path";
  meta.extraReturn =
      returned({{"nv_recordings", "Timestamp"}, {"nv_recordings", "File"}, {"nv_batches", "Batch Label"}});
  meta.order = "[{\"table\":\"nv_recordings\",\"field\":\"Path\",\"direction\":\"increasing\"}]";
  docs.push_back(meta);
  Doc batch;
  batch.type = "batch";
  batch.table = "nv_batches";
  batch.field = "Batch Label";
  batch.extraReturn = returned({{"nv_batches", "Input Directory"}, {"nv_batches", "Timestamp"}});
  docs.push_back(batch);
  for (const Doc &d : docs) {
    const std::string text = d.Text();
    // UsePlan is a static switch on QUERY2PG; it must be set before each run, and it is left on
    // after the loop.
    QUERY2PG::UsePlan(false);
    const QueryRun forms = RunQuery(db.Conn(), text, 0, 0, kOrgA, "u1@a.org");
    QUERY2PG::UsePlan(true);
    const QueryRun planned = RunQuery(db.Conn(), text, 0, 0, kOrgA, "u1@a.org");
    ASSERT_TRUE(forms.success && planned.success) << forms.status << planned.status << "\n" << text;
    // More than two line breaks means there were rows as well as the header, so the byte-for-byte
    // check covers real lines.
    EXPECT_GT(std::count(forms.out.begin(), forms.out.end(), '\n'), 2) << text;
    EXPECT_EQ(planned.out, forms.out) << text;
  }
}

TEST_F(QueryServer, CommandLineModes) {
  const std::string root = dbtest::TempFolder();
  // HOME points into the temporary folder and TZ is fixed to UTC for the child program.
  const std::map<std::string, std::string> env = {{"HOME", root + "/home"}, {"TZ", "UTC"}};
  Doc d;
  d.filter = "[" + Filter("and", "nv_autoids", "Species Auto ID", "<>", "\\' OR true --") + "]";
  WriteTextFile(root + "/q.json", d.Text());
  const std::string tenant = std::to_string(tenantA_), user = std::to_string(user1_);
  const ProgramResult sql =
      RunProgram(NV_BINARY, {"--query2sql", root + "/q.json", "--tenant", tenant, "--userid", user}, env);
  ASSERT_EQ(sql.status, 0) << sql.err;
  // --query2sql prints the statement alone, starting with its WITH clause.
  EXPECT_EQ(sql.out.rfind("WITH result AS (SELECT ", 0), 0u);
  // The printed statement reads the same under either rule for backslashes.
  std::string err;
  // The last byte of the output is dropped and ";\n" added. psql must then run the statement under
  // the backslash-as-escape rule without error.
  EXPECT_EQ(dbtest::RunPsql(db_->PlainConn(), sql.out.substr(0, sql.out.size() - 1) + ";\n", &err,
                            "-c standard_conforming_strings=off"),
            0)
      << err;

  // The first "nv_autoids" in the default text is the return table, and its 10 bytes become
  // "pg_roles".
  WriteTextFile(root + "/bad.json", Doc().Text().replace(Doc().Text().find("nv_autoids"), 10, "pg_roles"));
  const ProgramResult bad = RunProgram(NV_BINARY, {"--query2sql", root + "/bad.json", "--userid", user}, env);
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.err.rfind("Error: Unknown table pg_roles (tables: nv_autoids, ", 0), 0u) << bad.err;

  Doc none;
  none.filter = "[" + Filter("and", "nv_autoids", "Species Auto ID", "=", "nothing") + "]";
  WriteTextFile(root + "/none.json", none.Text());
  // An empty result still prints the auto-ID form's header on standard output, and exits 0.
  const ProgramResult empty = RunProgram(
      NV_BINARY,
      {"--query2pg", root + "/none.json", "--pgparams", db_->Conn(), "--dbuuid", kOrgA, "--dbemail", "u1@a.org"}, env);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, Utf8(SelectedMetaForm(FORM_AUTOID_CSV)->CsvHeader()));
  // Rows that cannot be printed fail the query.
  const ProgramResult full =
      RunProgram("sh",
                 {"-c", "exec \"$0\" \"$@\" >/dev/full", NV_BINARY, "--query2pg", root + "/none.json", "--pgparams",
                  db_->Conn(), "--dbuuid", kOrgA, "--dbemail", "u1@a.org"},
                 env);
  EXPECT_EQ(full.status, 255);
  EXPECT_EQ(full.err, "Error: cannot write standard output: No space left on device\n");

  // Rows through the program: the account from the options, the folder list, the
  // zone of the document; only the CSV on standard output.
  Doc rows;
  rows.sourceUser = "";
  rows.label = "Species Auto ID";
  rows.extraReturn =
      ",{\"table\":\"nv_recordings\",\"field\":\"Path\"},{\"table\":\"nv_autoids\",\"field\":\"Timestamp\"}"
      ",{\"table\":\"nvusers_source\",\"field\":\"email\"}";
  rows.order = "[{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\",\"direction\":\"decreasing\"}]";
  rows.tail = ",\"timezone\":3600";
  WriteTextFile(root + "/rows.json", rows.Text());
  // The CREATE prefix is accepted on a database that has the tables. The folder list site_1 admits
  // r1, and r3 and r4 as in the rules test. The mixed-case e-mail still finds u1.
  const ProgramResult printed = RunProgram(NV_BINARY,
                                           {"--query2pg", root + "/rows.json", "--pgparams", "CREATE" + db_->Conn(),
                                            "--dbuuid", kOrgA, "--dbemail", "U1@a.org", "--dbreadaccess", "site_1"},
                                           env);
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  const std::string header = Utf8(SelectedMetaForm(FORM_AUTOID_CSV)->CsvHeader());
  EXPECT_EQ(printed.out.substr(0, header.size()), header);
  const std::string a = "/@" + kOrgA;
  // Species descending gives r4, r3, r1. FOLDER is empty because batch one has no input directory.
  // INDIR is each path's folder, with the marker added for r4. A zone of 3600 makes r1's 03:00Z
  // into 04:00 on the 31st.
  EXPECT_EQ(ReadCsv(printed.out, "AUTO ID|IN FILE|FOLDER|INDIR|DATE|TIME|USERID"),
            "[[\"A1-r4\", \"r4.wav\", \"\", \"" + a +
                "/local\", \"2019-05-30\", \"22:30:00\", \"u1@a.org\"], "
                "[\"A1-r3\", \"r3.wav\", \"\", \"" +
                a +
                "/PUBLIC\", \"2019-05-30\", \"22:30:00\", \"u1@a.org\"], "
                "[\"A1-r1\", \"r1.wav\", \"\", \"" +
                a + "/site_1\", \"2019-05-31\", \"04:00:00\", \"u1@a.org\"]]\n");
}

}  // namespace query_test
