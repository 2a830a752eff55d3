#include "database/DB2SQL.h"

#include <cstring>

#include <wx/stream.h>

#include "database/DatabaseSchema.h"
#include "database/SqlText.h"

namespace {

const int kChunkRows = 256;
// A chunk of long rows goes out before its 256th row, so pending SQL stays within a
// few line limits whatever the rows hold.
const size_t kChunkBytes = kBatchDbMaxLineBytes;

// Columns that hold the id of a shared row once imported.
const char *const kReferenceColumns[] = {"NOTEID", "PROFILEID", "PATHID", "INPATHID", "OUTPATHIDFS", "OUTPATHIDZC"};

// Whether the batch import maps this reference of this table to database ids: notes
// and profiles for the rows written after their upserts, recordings likewise.
// Every other reference column is cleared, so no file number reaches a shared table.
bool IsMapped(int table, const std::string &name) {
  if (table == kTableN) return name == "NOTEID";  // their own keys
  if (table == kTableP) return name == "PROFILEID";
  if (table == kTableR) return name != "OUTPATHIDFS" && name != "OUTPATHIDZC";
  if (table == kTableA || table == kTableC) return name != "PATHID";
  if (table == kTableB) return !IsPathReference(name);
  return false;
}

std::string Number(long value) { return std::to_string(value); }

}  // namespace

bool DB2SQL::Table::Has(const char *name) const {
  for (const std::string &n : names) {
    if (n == name) return true;
  }
  return false;
}

DB2SQL::DB2SQL(wxInputStream &input, wxOutputStream &output, long tenant, long userId, bool createSchema)
    : output_(output), tenant_(tenant), userId_(userId), createSchema_(createSchema), reader_(input, *this, &cancel_) {}

void DB2SQL::Emit(const std::string &chunk) {
  if (writeFailed_) return;
  // An output that does not take a chunk whole (a full disk under a script) ends the
  // import at the next line: the script would be cut anyway.
  if (output_.Write(chunk.data(), chunk.size()).LastWrite() != chunk.size()) {
    writeFailed_ = true;
    cancel_ = true;
  }
}

void DB2SQL::OnNames(int table, const std::vector<std::string> &names) {
  Table &t = tables_[table];
  t.names = names;
  t.quoted.clear();
  t.insertList.clear();
  t.updateList.clear();
  for (const std::string &n : names) {
    t.quoted.push_back(SqlIdentifier(n));
    // The input link of a recording is set after the upsert, by database id; a
    // review's path digest and organisation only find its recording.
    if (table == kTableR && n == "INPATHID") continue;
    if (table == kTableM && (n == "PATHMD5" || n == "ORGID")) continue;
    if (!t.insertList.empty()) {
      t.insertList += ",";
      t.updateList += ",";
    }
    t.insertList += t.quoted.back();
    t.updateList += "EXCLUDED." + t.quoted.back();
  }
}

void DB2SQL::OnTypes(int table, const std::vector<int> &types) {
  Table &t = tables_[table];
  t.types = types;
  const char code = kBatchDbTableCodes[table];
  std::string sql = "CREATE TEMPORARY TABLE tmp_";
  sql += code;
  sql += "(";
  if (table == kTableN || table == kTableP || table == kTableB) sql += "_id integer unique,";
  if (table == kTableR) sql += "_id bigint unique,";
  // A review's place in its file, so that of two rows of one detection with one time
  // the later is kept.
  if (table == kTableM) sql += "_row bigserial,";
  for (size_t i = 0; i < t.names.size(); ++i) {
    const std::string &n = t.names[i];
    if (i) sql += ",";
    sql += t.quoted[i];
    if (table == kTableN && n == "NOTEID") {
      sql += " serial primary key";
    } else if (table == kTableN && n == "NOTEMD5") {
      sql += " text unique";
    } else if (table == kTableP && n == "PROFILEID") {
      sql += " serial primary key";
    } else if (table == kTableP && n == "PROFILEMD5") {
      sql += " text unique";
    } else if (table == kTableR && n == "PATHID") {
      sql += " bigserial primary key";
    } else if (table == kTableR && n == "PATHMD5") {
      sql += " text unique";
    } else if (table == kTableB && n == "Fingerprint") {
      sql += " text";
    } else {
      sql += SqlColumnType(n, types[i]);
    }
  }
  sql += ");\r\n";
  Emit(sql);
  schema_ += PermanentTableSql(table, t.names, t.types, tenant_ != 0, userId_ != 0);

  t.chunk = "INSERT INTO tmp_";
  t.chunk += code;
  t.chunk += "(";
  for (size_t i = 0; i < t.quoted.size(); ++i) {
    if (i) t.chunk += ",";
    t.chunk += t.quoted[i];
  }
  t.chunk += ") VALUES \r\n";
  t.headLength = t.chunk.size();
}

void DB2SQL::OnRow(int table, const std::string_view *values, size_t count) {
  Table &t = tables_[table];
  std::string &out = t.chunk;
  if (t.pending) out += ",";
  out += "(";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    const std::string_view v = values[i];
    if (v.empty()) {
      out += "NULL";
    } else if (t.types[i] == kTypeVector) {
      std::string array = "{";
      array.append(v.data(), v.size());
      array += "}";
      for (char &c : array) {
        if (c == ' ') c = ',';
      }
      AppendSqlLiteral(out, array.data(), array.size());
    } else {
      AppendSqlLiteral(out, v.data(), v.size());
    }
  }
  out += ")\r\n";
  if (++t.pending == kChunkRows || out.size() >= kChunkBytes) Flush(table);
}

void DB2SQL::Flush(int table) {
  Table &t = tables_[table];
  if (!t.pending) return;
  // A path listed twice in a file list is one recording.
  if (table == kTableR) t.chunk += "ON CONFLICT DO NOTHING";
  t.chunk += ";\r\n";
  Emit(t.chunk);
  t.inserted += t.pending;
  t.pending = 0;
  t.chunk.resize(t.headLength);
}

bool DB2SQL::Statement(const std::string &sql) {
  if (cancel_) {
    error_ = "Cancelled";
    return false;
  }
  Emit(sql);
  return !writeFailed_;
}

void DB2SQL::Finish() {
  if (writeFailed_) error_ = "Unable to write the SQL";
  if (closed_) return;
  closed_ = true;
  output_.Close();
}

void DB2SQL::Run() {
  Emit(kSqlClientEncoding);
  if (reader_.Read() != BatchDbReader::kGood) {
    error_ = reader_.GetError();
    Finish();
    return;
  }
  for (int i = 0; i < kTableCount; ++i) {
    if (cancel_) {
      error_ = "Cancelled";
      Finish();
      return;
    }
    Flush(i);
  }
  if (cancel_) {
    error_ = "Cancelled";
    Finish();
    return;
  }
  const bool reviews = tables_[kTableM].inserted > 0;
  bool going = true;
  if (createSchema_) {
    // A transaction of its own under the schema lock: two imports into a fresh
    // database make the tables one after the other.
    std::string schema =
        std::string("BEGIN;\r\n") + kSchemaLockSql + kCreateOrgsSql + "\r\n" + kCreateUsersSql + "\r\n" + schema_;
    schema += reviews ? ReviewSchemaBlock() : GeneralSchemaBlock();
    schema += "COMMIT;\r\n";
    going = Statement(schema);
  }
  if (going && Statement("BEGIN;\r\n") && Statement(kImportLockSql)) {
    if (reviews) {
      ImportReviews();
    } else {
      ImportBatch();
    }
  }
  if (!cancel_ && Statement("COMMIT;\r\n")) done_ = true;
  if (!done_ && error_.empty()) error_ = "Cancelled";
  Finish();
}

const char DB2SQL::kNoReviewMatched[] = "No review matched a recording of this account";

namespace {

const char kDropUnmatchedReviews[] = "DELETE FROM tmp_M WHERE \"PATHID\" IS NULL;\r\n";

}  // namespace

std::string DB2SQL::SupersedeSql() const {
  const Table &m = tables_[kTableM];
  std::string key = "\"PATHID\"";
  for (const char *col : {"Channel", "Offset"}) {
    if (m.Has(col)) key += std::string(",\"") + col + "\"";
  }
  const std::string newest = m.Has("Timestamp") ? "\"Timestamp\" DESC NULLS LAST,_row DESC" : "_row DESC";
  return "DELETE FROM tmp_M WHERE _row IN (SELECT _row FROM (SELECT _row,row_number() OVER (PARTITION BY " + key +
         " ORDER BY " + newest + ") AS n FROM tmp_M) AS x WHERE x.n>1);\r\n";
}

bool DB2SQL::IsReviewSupersede(const void *buffer, size_t size) const {
  const std::string sql = SupersedeSql();
  return size == sql.size() && std::memcmp(buffer, sql.data(), size) == 0;
}

bool DB2SQL::IsReviewDrop(const void *buffer, size_t size) const {
  const size_t n = sizeof kDropUnmatchedReviews - 1;
  return size == n && std::memcmp(buffer, kDropUnmatchedReviews, n) == 0;
}

void DB2SQL::ImportReviews() {
  const Table &m = tables_[kTableM];
  const std::string who = Number(tenant_) + "," + Number(userId_);
  // The file's own numbers mean nothing here: a review names its recording by path
  // digest only, and one that finds none keeps no id at all.
  for (const char *col : kReferenceColumns) {
    if (m.Has(col) && !Statement("UPDATE tmp_M SET \"" + std::string(col) + "\"=NULL;\r\n")) return;
  }
  // A review goes only on a recording the account may review: one of its own, or one
  // another organisation shares (ACCESS 1). A file's path digest and organisation id
  // are claims, never a way into another organisation's private recordings.
  if (tenant_ != 0) {
    if (!Statement(
            "UPDATE tmp_M SET \"PATHID\"=nv_recordings.id FROM nv_recordings,nvorgs WHERE "
            "nv_recordings.\"PATHMD5\"=tmp_M.\"PATHMD5\" AND((tmp_M.\"ORGID\" IS NULL AND nv_recordings.tenant=" +
            Number(tenant_) +
            ")OR (nv_recordings.tenant=nvorgs.id AND nvorgs.uuid=tmp_M.\"ORGID\" AND (nv_recordings.tenant=" +
            Number(tenant_) + " OR nv_recordings.\"ACCESS\"=1)));\r\n"))
      return;
  } else if (!Statement("UPDATE tmp_M SET \"PATHID\"=nv_recordings.id FROM nv_recordings WHERE "
                        "nv_recordings.\"PATHMD5\"=tmp_M.\"PATHMD5\";\r\n")) {
    return;
  }
  // Said in the script's own run too (psql shows the notice and stops at the error): a
  // file of reviews that reaches none did nothing.
  if (!Statement(std::string("DO $$DECLARE n bigint; BEGIN SELECT count(*) INTO n FROM tmp_M WHERE \"PATHID\" IS "
                             "NULL; IF n>0 THEN RAISE NOTICE '% reviews name no recording this account may review: "
                             "not stored',n; END IF; IF NOT EXISTS (SELECT 1 FROM tmp_M WHERE \"PATHID\" IS NOT NULL) "
                             "THEN RAISE EXCEPTION '") +
                 kNoReviewMatched + "'; END IF; END$$;\r\n"))
    return;
  if (!Statement(kDropUnmatchedReviews)) return;
  if (!Statement("UPDATE tmp_M SET \"Offset\"=ROUND(\"Offset\"::numeric,2);\r\n")) return;
  // A file that reviews one detection more than once (a review and its revision, or
  // offsets that round to one) keeps its newest review: the server takes one row per
  // key in one statement.
  if (!Statement(SupersedeSql())) return;
  // A review that found no recording is not stored: it could never be replaced or
  // removed by a later import.
  if (!Statement("INSERT INTO nv_reviews(tenant,userid," + m.insertList + ") SELECT " + who + "," + m.insertList +
                 " FROM tmp_M WHERE \"Species Manual ID\" IS NOT NULL AND \"PATHID\" IS NOT NULL ON CONFLICT ON "
                 "CONSTRAINT nv_reviews_constraint_key DO UPDATE SET(tenant,userid," +
                 m.insertList + ")=ROW(" + who + "," + m.updateList + ");\r\n"))
    return;
  Statement("DELETE FROM nv_reviews USING tmp_M WHERE nv_reviews.tenant=" + Number(tenant_) +
            " AND nv_reviews.userid=" + Number(userId_) +
            " AND tmp_M.\"Species Manual ID\" IS NULL AND nv_reviews.\"PATHID\"=tmp_M.\"PATHID\" AND "
            "nv_reviews.\"Channel\"=tmp_M.\"Channel\" AND "
            "ROUND(nv_reviews.\"Offset\"::numeric,2)=ROUND(tmp_M.\"Offset\"::numeric,2);\r\n");
}

// A reference that names no recording of the file becomes -1, the placeholder
// recording, never a batch-local number taken for a database id. The marking comes
// first, while the references are still batch-local.
void DB2SQL::RemapToRecordings(char code, const char *column, bool nullIsNone) {
  const std::string t = std::string("tmp_") + code;
  const std::string c = std::string("\"") + column + "\"";
  if (!Statement("UPDATE " + t + " SET " + c + "=-1 WHERE " + t + "." + c +
                 " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + "tmp_R AS m WHERE m.\"PATHID\"=" + t + "." + c +
                 ");\r\n"))
    return;
  if (code == 'R') {
    if (!Statement("WITH r AS (SELECT _id,\"PATHID\" FROM tmp_R) UPDATE tmp_R SET \"INPATHID\"=r._id FROM r WHERE "
                   "tmp_R.\"INPATHID\"=r.\"PATHID\" AND tmp_R.\"INPATHID\"<>-1;\r\n"
                   "UPDATE nv_recordings SET \"INPATHID\"=tmp_R.\"INPATHID\" FROM tmp_R WHERE tmp_R._id = "
                   "nv_recordings.id;\r\n"))
      return;
  } else if (!Statement("UPDATE " + t + " SET " + c + "=tmp_R._id FROM tmp_R WHERE " + t + "." + c +
                        "=tmp_R.\"PATHID\" AND " + t + "." + c + "<>-1;\r\n")) {
    return;
  }
  if (nullIsNone) Statement("UPDATE " + t + " SET " + c + "=-1 WHERE " + t + "." + c + " IS NULL;\r\n");
}

bool DB2SQL::ClearUnmapped() {
  for (int i = 0; i < kTableCount; ++i) {
    if (i == kTableF || i == kTableM) continue;
    for (const char *col : kReferenceColumns) {
      if (!tables_[i].Has(col) || IsMapped(i, col)) continue;
      if (!Statement(std::string("UPDATE tmp_") + kBatchDbTableCodes[i] + " SET \"" + col + "\"=NULL;\r\n"))
        return false;
    }
  }
  return true;
}

bool DB2SQL::MapToUpserted(const char *column, char code) {
  const std::string c = std::string("\"") + column + "\"", from = std::string("tmp_") + code;
  for (int i : {kTableR, kTableB, kTableA, kTableC}) {
    if (!tables_[i].Has(column)) continue;
    const std::string t = std::string("tmp_") + kBatchDbTableCodes[i];
    if (!Statement("UPDATE " + t + " SET " + c + "=(SELECT " + from + "._id FROM " + from + " WHERE " + from + "." + c +
                   "=" + t + "." + c + ") WHERE " + t + "." + c + " IS NOT NULL;\r\n"))
      return false;
  }
  return true;
}

void DB2SQL::ImportBatch() {
  const Table &n = tables_[kTableN], &p = tables_[kTableP], &r = tables_[kTableR], &a = tables_[kTableA],
              &c = tables_[kTableC], &b = tables_[kTableB];
  const std::string who = Number(tenant_) + "," + Number(userId_);
  if (!ClearUnmapped()) return;
  if (!Statement("UPDATE tmp_R SET \"Fingerprint\"=x.\"Fingerprint\" FROM (SELECT \"FILEID\",\"Fingerprint\" FROM "
                 "tmp_F) AS x WHERE tmp_R.\"PATHID\"=x.\"FILEID\";\r\n"))
    return;
  // ROW(...) keeps a one-column list valid.
  if (!Statement("WITH n AS (INSERT INTO nv_notes(tenant,userid," + n.insertList + ")SELECT " + who + "," +
                 n.insertList + " FROM tmp_N ON CONFLICT ON CONSTRAINT nv_notes_constraint_key DO UPDATE SET (" +
                 n.insertList + ")=ROW(" + n.updateList +
                 ") RETURNING id,\"NOTEID\")UPDATE tmp_N SET _id=n.id FROM n WHERE tmp_N.\"NOTEID\"=n.\"NOTEID\";\r\n"))
    return;
  if (!Statement("WITH p AS (INSERT INTO nv_profiles(tenant,userid," + p.insertList + ")SELECT " + who + "," +
                 p.insertList + " FROM tmp_P ON CONFLICT ON CONSTRAINT nv_profiles_constraint_key DO UPDATE SET (" +
                 p.insertList + ")=ROW(" + p.updateList +
                 ") RETURNING id,\"PROFILEID\")UPDATE tmp_P SET _id=p.id FROM p WHERE "
                 "tmp_P.\"PROFILEID\"=p.\"PROFILEID\";\r\n"))
    return;
  // A note or profile the file does not hold is no link: NULL, never the file's number
  // taken for some account's row id.
  if (!MapToUpserted("NOTEID", 'N') || !MapToUpserted("PROFILEID", 'P')) return;
  std::string literal;
  const wxScopedCharBuffer fingerprint = reader_.GetChecksum().utf8_str();
  AppendSqlLiteral(literal, fingerprint.data(), fingerprint.length());
  if (!Statement("UPDATE tmp_B SET \"Fingerprint\"=" + literal + ",\"Size\"=" + std::to_string(reader_.GetSize()) +
                 ",\"Recording Records\"=" + Number(reader_.GetRecordingRows()) +
                 ",\"Auto ID Records\"=" + Number(reader_.GetAutoIdRows()) +
                 ",\"Cluster Records\"=" + Number(reader_.GetClusterRows()) + ";\r\n"))
    return;
  if (!Statement("WITH b AS (INSERT INTO nv_batches(tenant,userid," + b.insertList + ")SELECT " + who + "," +
                 b.insertList + " FROM tmp_B RETURNING id)UPDATE tmp_B SET _id=b.id FROM b;\r\n"))
    return;
  if (!Statement("WITH r AS (INSERT INTO nv_recordings(tenant,userid,batchid," + r.insertList + ")SELECT " + who +
                 ",(SELECT _id FROM tmp_B)," + r.insertList +
                 " FROM tmp_R ON CONFLICT ON CONSTRAINT nv_recordings_constraint_key DO UPDATE SET (" + r.insertList +
                 ")=ROW(" + r.updateList +
                 ") RETURNING id,\"PATHID\")UPDATE tmp_R SET _id=r.id FROM r WHERE tmp_R.\"PATHID\"=r.\"PATHID\";\r\n"))
    return;
  if (r.Has("INPATHID")) RemapToRecordings('R', "INPATHID", false);
  for (const char *col : {"INPATHID", "OUTPATHIDFS", "OUTPATHIDZC"}) {
    if (a.Has(col)) RemapToRecordings('A', col, true);
  }
  for (const char *col : {"INPATHID", "OUTPATHIDFS", "OUTPATHIDZC"}) {
    if (c.Has(col)) RemapToRecordings('C', col, false);
  }
  if (!Statement("INSERT INTO nv_autoids(tenant,userid,batchid," + a.insertList + ")SELECT " + who +
                 ",(SELECT _id FROM tmp_B)," + a.insertList + " FROM tmp_A;\r\n"))
    return;
  Statement("INSERT INTO nv_clusters(tenant,userid,batchid," + c.insertList + ")SELECT " + who +
            ",(SELECT _id FROM tmp_B)," + c.insertList + " FROM tmp_C;\r\n");
}
