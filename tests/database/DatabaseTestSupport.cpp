/*
 * Helpers for the database tests. Batch database files are built by sending all recipes as one
 * JSON list to a Python builder; its output is read back as one line per file, giving the
 * fingerprint, the size and the compressed offsets. RunWriter feeds a built gzip file through
 * DB2SQL into a ChunkRecorder. TestDatabase creates a uniquely named database on the server named
 * by NV_TEST_PG, queries and digests it, and drops it. The runners are driven by polling, and psql
 * runs are given scripts on stdin. A global gtest environment initialises wxWidgets before any
 * test runs.
 */
#include "DatabaseTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "database/BATCHDEL2PG.h"
#include "database/BatchDatabaseWriter.h"
#include "database/DB2PG.h"
#include "database/DB2SQL.h"
#include "fixtures/BatchDbLines.h"
#include "fixtures/RunProgram.h"

namespace dbtest {

namespace {

// The runners' threads need the framework initialised, as the program's entry does.
class WxEnvironment : public ::testing::Environment {
public:
  void SetUp() override { wxInitialize(); }
  void TearDown() override { wxUninitialize(); }
};

::testing::Environment *const g_wx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace

// Two lowercase hex digits per byte, high nibble first, so "\r\n" becomes "0d0a". Any byte,
// including NUL and quotes, can then travel inside a JSON string.
std::string Hex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string TempFolder() {
  // Kept alive for the exit handler, which runs after function statics are destroyed.
  static const std::string *folder = [] {
    const std::string *f = new std::string(MakeTempFolder("dbtest"));
    // The handler reads the heap string through the static pointer; it is registered only once, on
    // the first call, when the folder is made.
    atexit([] { RemoveTree(*folder); });
    return f;
  }();
  return *folder;
}

// The builder needs only the standard library; a version manager's launcher on the
// path costs about a second per start, the system interpreter a tenth of that.
const std::string &Python() {
  static const std::string path = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return path;
}

std::vector<BuiltFile> BuildFiles(const std::vector<FileRecipe> &recipes) {
  std::string json = "[";
  for (size_t n = 0; n < recipes.size(); ++n) {
    const FileRecipe &f = recipes[n];
    json += n ? ",{" : "{";
    // Byte-valued fields (tail, magic, pieces) are sent as hex, while path and checksum go in as
    // written.
    json += "\"out\":\"" + f.path + "\",\"checksum\":\"" + f.checksum + "\",\"tail\":\"" + Hex(f.tail) +
            "\",\"magic\":\"" + Hex(f.magic) + "\",\"pieces\":[";
    for (size_t i = 0; i < f.lines.size(); ++i) {
      json += i ? ",[" : "[";
      for (size_t k = 0; k < f.lines[i].size(); ++k) json += (k ? ",\"" : "\"") + Hex(f.lines[i][k]) + "\"";
      json += "]";
    }
    json += "]}";
  }
  json += "]";
  std::vector<BuiltFile> built(recipes.size());
  // The builder gets the recipes on stdin and the seed as an argument, and answers with one line
  // per recipe, in order.
  const ProgramResult r = RunProgram(
      Python(), {std::string(NV_SOURCE_DIR) + "/tests/database/batchdb_builder.py", kBatchDatabaseSeed}, {}, json);
  std::istringstream lines(r.out);
  for (BuiltFile &f : built) {
    std::string line;
    // If the builder failed or printed fewer lines than there are recipes, the remaining files
    // keep ok false and carry its stderr.
    if (r.status != 0 || !std::getline(lines, line)) {
      f.error = r.err;
      continue;
    }
    std::istringstream in(line);
    in >> f.fingerprint >> f.size;
    long o;
    while (in >> o) f.offsets.push_back(o);
    f.ok = f.fingerprint.size() == 44;
  }
  return built;
}

BuiltFile BuildFile(const std::string &path, const std::vector<std::vector<std::string>> &lines,
                    const std::string &checksum, const std::string &tail, const std::string &magic) {
  FileRecipe recipe;
  recipe.path = path;
  recipe.lines = lines;
  recipe.checksum = checksum;
  recipe.tail = tail;
  recipe.magic = magic;
  return BuildFiles({recipe})[0];
}

BuiltFile BuildFileOfLines(const std::string &path, const std::vector<std::string> &lines,
                           const std::string &checksum) {
  std::vector<std::vector<std::string>> pieces;
  for (const std::string &l : lines) pieces.push_back({l});
  return BuildFile(path, pieces, checksum);
}

SqlRun RunWriter(const std::string &path, long tenant, long userId, bool createSchema) {
  SqlRun run;
  // Silences wxWidgets log output while the streams and the writer are alive.
  wxLogNull quiet;
  wxFFileInputStream file(path, "rb");
  // wxZLIB_AUTO accepts either a zlib or a gzip header.
  wxZlibInputStream unzip(file, wxZLIB_AUTO);
  ChunkRecorder out;
  DB2SQL writer(unzip, out, tenant, userId, createSchema);
  writer.Run();
  run.done = writer.IsDone();
  run.error = std::string(writer.GetError().utf8_str());
  run.chunks = out.chunks;
  run.closes = out.closes;
  return run;
}

// Returns empty when NV_TEST_PG is unset or empty; under CI=true this also records a non-fatal
// failure, but still returns empty so callers skip.
std::string ServerConnection() {
  const char *conn = getenv("NV_TEST_PG");
  if (conn && *conn) return conn;
  const char *ci = getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "NV_TEST_PG is not set under CI";
  return std::string();
}

namespace {

// A failed statement comes back as "<error message>" rather than stopping the test, and the result
// is cleared on both paths.
std::string Fetch(PGconn *conn, const std::string &sql) {
  PGresult *r = PQexec(conn, sql.c_str());
  std::string out;
  const ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    out = "<error " + std::string(PQresultErrorMessage(r)) + ">";
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      if (i) out += "\n";
      for (int k = 0; k < PQnfields(r); ++k) {
        if (k) out += "|";
        out += PQgetisnull(r, i, k) ? "<null>" : PQgetvalue(r, i, k);
      }
    }
  }
  PQclear(r);
  return out;
}

// Discards server notices, such as those from DROP ... IF EXISTS.
void Quiet(void *, const char *) {}

}  // namespace

TestDatabase::TestDatabase(const std::string &tag) : base_(ServerConnection()) {
  static int counter = 0;
  // Process id plus a per-process counter keeps names apart across concurrent test processes and
  // across databases within one process.
  name_ = "nvt_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  PGconn *admin = PQconnectdb(base_.c_str());
  if (PQstatus(admin) == CONNECTION_OK) {
    PQsetNoticeProcessor(admin, Quiet, nullptr);
    // Drops any leftover database of the same name before creating a new one. template0 with UTF8
    // keeps the encoding independent of the server's template1.
    Fetch(admin, "DROP DATABASE IF EXISTS " + name_);
    Fetch(admin, "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
  }
  PQfinish(admin);
  plainConn_ = base_ + " dbname=" + name_;
  // connString_ pins the session time zone to UTC; plainConn_ omits the options for psql, which
  // gets them through the environment.
  connString_ = plainConn_ + " options='-c TimeZone=UTC'";
  conn_ = PQconnectdb(connString_.c_str());
  if (conn_) PQsetNoticeProcessor(conn_, Quiet, nullptr);
}

TestDatabase::~TestDatabase() {
  // The test's own connection is closed first; WITH (FORCE) then ends any other session still
  // attached, such as a runner's.
  if (conn_) PQfinish(conn_);
  PGconn *admin = PQconnectdb(base_.c_str());
  if (PQstatus(admin) == CONNECTION_OK) Fetch(admin, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  PQfinish(admin);
}

std::string TestDatabase::Query(const std::string &sql) { return Fetch(conn_, sql); }

namespace {
const char *const kDataTables[] = {"nv_notes",    "nv_profiles", "nv_recordings", "nv_autoids",
                                   "nv_clusters", "nv_batches",  "nv_reviews"};
}

std::string TestDatabase::Digest() {
  std::string out;
  for (const char *t : kDataTables) {
    out += std::string(t) + ":" +
           Fetch(conn_, std::string("SELECT count(*)||' '||coalesce(md5(string_agg(x::text,'|' ORDER BY x::text)),'') "
                                    "FROM ") +
                            t + " x") +
           "\n";
  }
  return out;
}

std::string TestDatabase::DigestWithoutIds() {
  std::string out;
  for (const char *t : kDataTables) {
    out += std::string(t) + ":" +
           Fetch(conn_, std::string("SELECT count(*)||' '||coalesce(md5(string_agg(j,'|' ORDER BY j)),'') FROM "
                                    "(SELECT (to_jsonb(x)-'id'-'batchid'-'INPATHID'-'OUTPATHIDFS'-'OUTPATHIDZC'-"
                                    "'PROFILEID'-'NOTEID'-'PATHID')::text AS j FROM ") +
                            t + " x) y") +
           "\n";
  }
  return out;
}

namespace {

// Polls every 5 ms until the runner reports done, then reads its result and deletes it; the runner
// is owned from here on.
RunnerResult Drive(DatabaseRunner *runner) {
  while (!runner->IsDone()) wxMilliSleep(5);
  RunnerResult r;
  r.success = runner->IsSuccess();
  r.status = std::string(runner->GetStatus().utf8_str());
  delete runner;
  return r;
}

}  // namespace

RunnerResult RunImport(const std::string &conn, const std::string &path, long tenant, long userId,
                       const std::string &orgId, const std::string &email, const std::string &nickname) {
  return Drive(new DB2PG(wxString::FromUTF8(path), wxString::FromUTF8(conn), tenant, userId, wxString::FromUTF8(orgId),
                         wxString::FromUTF8(email), wxString::FromUTF8(nickname)));
}

RunnerResult RunDelete(const std::string &conn, const std::string &fingerprint, const std::string &email,
                       const std::string &orgId) {
  return Drive(new BATCHDEL2PG(wxString::FromUTF8(fingerprint), wxString::FromUTF8(conn), wxString::FromUTF8(email),
                               wxString::FromUTF8(orgId)));
}

// The server's own client: the version-picking wrapper costs a quarter second a start.
const std::string &Psql() {
  static const std::string path = [] {
    const ProgramResult r =
        RunProgram("sh", {"-c", "ls -d /usr/lib/postgresql/*/bin/psql 2>/dev/null | sort -V | tail -n 1"});
    const std::string p = r.out.substr(0, r.out.find('\n'));
    return p.empty() ? std::string("psql") : p;
  }();
  return path;
}

int RunPsql(const std::string &conn, const std::string &script, std::string *err, const std::string &pgoptions) {
  std::map<std::string, std::string> env = {{"PGTZ", "UTC"}, {"PGOPTIONS", pgoptions}};
  // -X skips psqlrc, ON_ERROR_STOP makes the first failing statement end the run with a nonzero
  // status, and "-f -" reads the script from stdin.
  const ProgramResult r = RunProgram(Psql(), {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conn, "-f", "-"}, env, script);
  if (err) *err = r.err;
  return r.status;
}

}  // namespace dbtest
