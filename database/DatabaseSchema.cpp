/*
 * Builds the schema text an import writes before its data. It holds the account tables, one CREATE
 * TABLE per data table, then ALTER and index statements. Each CREATE TABLE is made of a fixed head
 * from kHeads, with tenant and user references spliced in, followed by the file's own columns.
 * Each statement is guarded by IF NOT EXISTS or a NOT EXISTS check, so the whole text can be
 * replayed on a database that already has it. kHeads is indexed by the reader's table codes, and
 * IsProgramTable, InHead and PermanentTableSql all read it.
 */
#include "database/DatabaseSchema.h"

#include "database/BatchDbReader.h"
#include "database/SqlText.h"

// The uuid and the e-mail are unique, so an account lookup by either finds at most one row.
const char *const kCreateOrgsSql =
    "CREATE TABLE IF NOT EXISTS nvorgs(id serial primary key, uuid uuid not null unique);";
const char *const kCreateUsersSql =
    "CREATE TABLE IF NOT EXISTS nvusers(id serial primary key, email text not null unique, nickname text);";

// The first key says "this program" (its letters NV); the second which lock. A DO
// block, so that a runner sees a command status as for every other statement.
const char kSchemaLockSql[] = "DO $$BEGIN PERFORM pg_advisory_xact_lock(20054,1); END$$;\r\n";
// Shared mode on key 2: imports do not block one another, only the exclusive hold that
// kDeletionLockSql takes on the same key.
const char kImportLockSql[] = "DO $$BEGIN PERFORM pg_advisory_xact_lock_shared(20054,2); END$$;\r\n";
const char kDeletionLockSql[] = "DO $$BEGIN PERFORM pg_advisory_xact_lock(20054,2); END$$;\r\n";

bool IsPathReference(const std::string &name) {
  return name == "PATHID" || name == "INPATHID" || name == "OUTPATHIDFS" || name == "OUTPATHIDZC";
}

namespace {

// A CREATE TABLE body, split where the optional REFERENCES clauses for tenant and user go.
struct Head {
  const char *name;
  const char *before;  // up to the tenant reference
  const char *middle;  // up to the user reference
  const char *after;
};

// Indexed by table code, so the order must follow the reader's codes, and the null entry makes
// PermanentTableSql write nothing. Only nv_recordings leaves tenant, userid and PATHMD5 nullable,
// which lets GeneralSchemaBlock insert its row with id -1 alone. nv_reviews' unique constraint
// names PATHID, Channel and Offset, which only the file's columns define, so that table can be
// created only from fields that include them.
const Head kHeads[kTableCount] = {
    {"nv_notes", "nv_notes(id serial primary key,tenant integer not null", ",userid integer not null",
     ",\"NOTEID\" integer,\"NOTEMD5\" text not null,CONSTRAINT nv_notes_constraint_key UNIQUE (tenant,\"NOTEMD5\")"},
    {"nv_profiles", "nv_profiles(id serial primary key,tenant integer not null", ",userid integer not null",
     ",\"PROFILEID\" integer,\"PROFILEMD5\" text not null,CONSTRAINT nv_profiles_constraint_key "
     "UNIQUE(tenant,\"PROFILEMD5\")"},
    {"nv_recordings", "nv_recordings(id bigserial primary key,tenant integer", ",userid integer",
     ",batchid integer REFERENCES nv_batches(id),\"PATHID\" integer,\"PATHMD5\" text,CONSTRAINT "
     "nv_recordings_constraint_key UNIQUE(tenant,\"PATHMD5\")"},
    {nullptr, nullptr, nullptr, nullptr},
    {"nv_autoids", "nv_autoids(id bigserial primary key,tenant integer not null", ",userid integer not null",
     ",batchid integer REFERENCES nv_batches(id)"},
    {"nv_clusters", "nv_clusters(id bigserial primary key,tenant integer not null", ",userid integer not null",
     ",batchid integer REFERENCES nv_batches(id)"},
    {"nv_batches", "nv_batches(id serial primary key,tenant integer not null", ",userid integer not null", ""},
    {"nv_reviews", "nv_reviews(id bigserial primary key,tenant integer not null", ",userid integer not null",
     ",CONSTRAINT nv_reviews_constraint_key UNIQUE(tenant,userid,\"PATHID\",\"Channel\",\"Offset\")"},
};

}  // namespace

bool IsProgramTable(const std::string &name) {
  if (name == "nvorgs" || name == "nvusers") return true;
  for (const Head &h : kHeads)
    if (h.name && name == h.name) return true;
  return false;
}

namespace {

// Columns the head already defines.
bool InHead(int table, const std::string &name) {
  // These columns are skipped in the column loop so that the head's definitions and constraints
  // are not repeated.
  switch (table) {
    case kTableN: return name == "NOTEID" || name == "NOTEMD5";
    case kTableP: return name == "PROFILEID" || name == "PROFILEMD5";
    case kTableR: return name == "PATHID" || name == "PATHMD5";
    default: return false;
  }
}

// Named as the server names an unnamed index, so databases made with unnamed indexes
// keep theirs and a repeated schema adds none.
void AddIndex(std::string &out, const char *table, const char *column, const char *condition) {
  // The name joins table, column and _idx; for example, column Fc of nv_autoids gives
  // nv_autoids_Fc_idx.
  out += "CREATE INDEX IF NOT EXISTS ";
  out += SqlIdentifier(std::string(table) + "_" + column + "_idx");
  out += " ON ";
  out += table;
  out += "(";
  out += SqlIdentifier(column);
  out += ")";
  if (condition) {
    out += " WHERE ";
    out += condition;
  }
  out += ";\r\n";
}

void AddFixedIndexes(std::string &out, const char *table) {
  // Partial indexes: rows whose tenant or user is 0 are left out of them.
  AddIndex(out, table, "tenant", "tenant <> 0");
  AddIndex(out, table, "userid", "userid <> 0");
}

}  // namespace

const char *SqlColumnType(const std::string &name, int type) {
  switch (type) {
    // ORGID is the only text field stored as uuid, matching nvorgs.uuid.
    case kTypeText: return name == "ORGID" ? " uuid" : " text";
    // Path references are bigint to match the bigserial id of nv_recordings that they reference.
    case kTypeInteger: return IsPathReference(name) ? " bigint" : " integer";
    case kTypeFloat: return " real";
    case kTypeVector: return " real[]";
    case kTypeDate: return " date";
    case kTypeTime: return " time";
    case kTypeDateTime: return " timestamptz";
    // Any other type code becomes jsonb.
    default: return " jsonb";
  }
}

std::string PermanentTableSql(int table, const std::vector<std::string> &names, const std::vector<int> &types,
                              bool withTenant, bool withUser) {
  const Head &head = kHeads[table];
  if (!head.name) return std::string();
  std::string out = "CREATE TABLE IF NOT EXISTS ";
  out += head.before;
  if (withTenant) out += " REFERENCES nvorgs(id)";
  out += head.middle;
  if (withUser) out += " REFERENCES nvusers(id)";
  out += head.after;
  // The loop stops at the shorter of names and types, so a name without a type is left out.
  for (size_t i = 0; i < names.size() && i < types.size(); ++i) {
    const std::string &name = names[i];
    if (InHead(table, name)) continue;
    out += ",";
    // Fingerprint takes not null and a unique constraint per tenant in place of its plain type, so
    // one tenant cannot hold two batches with the same fingerprint.
    if (table == kTableB && name == "Fingerprint") {
      out +=
          "\"Fingerprint\" text not null,CONSTRAINT nv_batches_constraint_fingerprint UNIQUE(tenant,\"Fingerprint\")";
      continue;
    }
    out += SqlIdentifier(name);
    out += SqlColumnType(name, types[i]);
    // These REFERENCES make the CREATE fail unless nv_profiles, nv_notes or nv_recordings already
    // exist, so the caller must create tables in that dependency order.
    if (name == "PROFILEID") out += " REFERENCES nv_profiles(id)";
    if (name == "NOTEID") out += " REFERENCES nv_notes(id)";
    if (IsPathReference(name)) out += " REFERENCES nv_recordings(id)";
  }
  out += ");\r\n";
  return out;
}

std::string GeneralSchemaBlock() {
  std::string out;
  for (const char *t : {"nv_profiles", "nv_recordings", "nv_autoids", "nv_clusters", "nv_batches"})
    out += std::string("ALTER TABLE ") + t + " ADD IF NOT EXISTS \"OTHER\" jsonb;\r\n";
  // A sentinel recording with id -1, inserted only once. The partial indexes on OUTPATHIDFS and
  // OUTPATHIDZC below leave that value out.
  out += "INSERT INTO nv_recordings (id) SELECT -1 WHERE NOT EXISTS (SELECT id FROM nv_recordings WHERE id=-1);\r\n";
  AddFixedIndexes(out, "nv_batches");
  for (const char *c : {"Fingerprint", "Timestamp", "NOTEID"}) AddIndex(out, "nv_batches", c, nullptr);
  AddFixedIndexes(out, "nv_profiles");
  AddFixedIndexes(out, "nv_recordings");
  for (const char *c : {"batchid", "INPATHID", "PROFILEID", "NOTEID", "Latitude", "Longitude", "Timestamp"})
    AddIndex(out, "nv_recordings", c, nullptr);
  AddFixedIndexes(out, "nv_autoids");
  AddIndex(out, "nv_autoids", "batchid", nullptr);
  AddIndex(out, "nv_autoids", "INPATHID", nullptr);
  // Rows that point at the -1 recording are kept out of this index.
  AddIndex(out, "nv_autoids", "OUTPATHIDFS", "\"OUTPATHIDFS\" <> -1");
  AddIndex(out, "nv_autoids", "OUTPATHIDZC", "\"OUTPATHIDZC\" <> -1");
  for (const char *c :
       {"Duration", "Timestamp", "Species Auto ID", "Alternate 1", "Alternate 2", "Fc", "Dur", "Fmax", "Fmin", "Fmean"})
    AddIndex(out, "nv_autoids", c, nullptr);
  AddFixedIndexes(out, "nv_clusters");
  for (const char *c :
       {"batchid", "INPATHID", "Duration", "Fmin", "Fmean", "Fmax", "Timestamp", "Top 1 Match", "Top 1 Distance"})
    AddIndex(out, "nv_clusters", c, nullptr);
  // GIN indexes serve jsonb containment and key queries on OTHER.
  for (const char *t : {"nv_profiles", "nv_recordings", "nv_autoids", "nv_clusters", "nv_batches"}) {
    out += "CREATE INDEX IF NOT EXISTS " + SqlIdentifier(std::string(t) + "_OTHER_idx") + " ON " + t +
           " USING GIN(\"OTHER\");\r\n";
  }
  return out;
}

std::string ReviewSchemaBlock() {
  // Only nv_reviews is altered and indexed here; the general tables are left out.
  std::string out = "ALTER TABLE nv_reviews ADD IF NOT EXISTS \"OTHER\" jsonb;\r\n";
  AddFixedIndexes(out, "nv_reviews");
  for (const char *c : {"Timestamp", "PATHID", "Species Manual ID"}) AddIndex(out, "nv_reviews", c, nullptr);
  return out;
}
