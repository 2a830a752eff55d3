#pragma once
// Shared pieces of the database tests: batch database files built by the Python
// builder beside these tests, a stream that keeps every chunk written to it, and a
// fresh database per test on the throw-away server (NV_TEST_PG).

#include <string>
#include <vector>

#include <wx/stream.h>

#include <libpq-fe.h>

#include "fixtures/BatchDbLines.h"

namespace dbtest {

using fixtures::DefinitionLines;

struct BuiltFile {
  bool ok = false;
  std::string error;
  std::string fingerprint;
  long size = 0;
  std::vector<long> offsets;  // compressed length after the magic line and after each piece
};

struct FileRecipe {
  std::string path;
  std::vector<std::vector<std::string>> lines;  // each a table line as pieces
  std::string checksum = "good";                // "good", "bad" or "none"
  std::string tail;                             // bytes after the checksum line
  std::string magic = "QbDbB1\r\n";
};
// All files in one run of the builder.
std::vector<BuiltFile> BuildFiles(const std::vector<FileRecipe> &recipes);

// lines: each a table line as pieces (the stream may be cut between pieces).
// checksum: "good", "bad" or "none"; tail: bytes after the checksum line.
BuiltFile BuildFile(const std::string &path, const std::vector<std::vector<std::string>> &lines,
                    const std::string &checksum = "good", const std::string &tail = "",
                    const std::string &magic = "QbDbB1\r\n");
// Each line one piece.
BuiltFile BuildFileOfLines(const std::string &path, const std::vector<std::string> &lines,
                           const std::string &checksum = "good");

// Keeps every write as one chunk and counts the closes.
class ChunkRecorder : public wxOutputStream {
public:
  std::vector<std::string> chunks;
  int closes = 0;
  bool Close() override {
    ++closes;
    return true;
  }

protected:
  size_t OnSysWrite(const void *buffer, size_t size) override {
    chunks.emplace_back(static_cast<const char *>(buffer), size);
    return size;
  }
};

struct SqlRun {
  bool done = false;
  std::string error;
  std::vector<std::string> chunks;
  int closes = 0;
};
// DB2SQL over the (gzip) file into a ChunkRecorder.
SqlRun RunWriter(const std::string &path, long tenant, long userId, bool createSchema);

// The base connection string, or "" (a failure under CI=true) when there is no server.
std::string ServerConnection();

// A database of its own for one test, dropped at the end.
class TestDatabase {
public:
  explicit TestDatabase(const std::string &tag);
  ~TestDatabase();
  bool Ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
  const std::string &Conn() const { return connString_; }
  // Without session options, for psql (which takes them from PGOPTIONS and PGTZ).
  const std::string &PlainConn() const { return plainConn_; }
  const std::string &Name() const { return name_; }
  // Rows of a query: fields joined by "|", rows by "\n", NULL as "<null>";
  // "<error ...>" when it failed.
  std::string Query(const std::string &sql);
  // Count and digest of every data table (row order aside).
  std::string Digest();
  // The same with the ids and id references left out of every row.
  std::string DigestWithoutIds();

private:
  std::string base_, name_, connString_, plainConn_;
  PGconn *conn_ = nullptr;
};

#define REQUIRE_SERVER(db, tag)                                                 \
  if (dbtest::ServerConnection().empty()) GTEST_SKIP() << "NV_TEST_PG not set"; \
  dbtest::TestDatabase db(tag);                                                 \
  ASSERT_TRUE(db.Ok())

// A runner driven in-process to its end (polled every few milliseconds).
struct RunnerResult {
  bool success = false;
  std::string status;
};
RunnerResult RunImport(const std::string &conn, const std::string &path, long tenant, long userId,
                       const std::string &orgId = "", const std::string &email = "", const std::string &nickname = "");
RunnerResult RunDelete(const std::string &conn, const std::string &fingerprint, const std::string &email,
                       const std::string &orgId);

// A script through psql (-X, stop at the first error) into the database; the exit
// status, with stderr in *err.
int RunPsql(const std::string &conn, const std::string &script, std::string *err, const std::string &pgoptions = "");

std::string TempFolder();
// A Python 3 interpreter that starts quickly (the tests need its standard library only).
const std::string &Python();
std::string Hex(const std::string &bytes);

}  // namespace dbtest
