#pragma once
// What the database benchmarks share: the test server they run against (NV_TEST_PG, from
// scripts/pg-test-server.sh), a fresh database on it per run, a work folder of their own,
// the newest psql installed, which they race against, and the rows of the batch files
// they import.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <wx/stream.h>

#include "database/BatchDatabaseWriter.h"
#include "fixtures/BatchDbLines.h"
#include "fixtures/RunProgram.h"

// The server's connection string; empty when NV_TEST_PG is not set.
inline std::string PgBase() {
  const char *c = getenv("NV_TEST_PG");
  return c ? c : "";
}

// One statement on a connection of its own; true when it ran.
inline bool PgExec(const std::string &conn, const std::string &sql) {
  PGconn *c = PQconnectdb(conn.c_str());
  PGresult *r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  PQfinish(c);
  return ok;
}

// Drops and creates the database `name` on the server; *conn is its connection string.
// False when it could not be created.
inline bool PgFreshDatabase(const std::string &name, std::string *conn) {
  PgExec(PgBase(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  const bool made = PgExec(PgBase(), "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'");
  *conn = PgBase() + " dbname=" + name;
  return made;
}

// A folder made from the mkdtemp pattern at the first call, the same one for the rest
// of the process, and removed with what it holds when the process ends; "/tmp" when it
// cannot be made.
inline std::string BenchTempFolder(const char *pattern) {
  // Never destroyed: the exit handler still needs it.
  static const std::string *folder = [pattern] {
    std::string *made = new std::string(pattern);
    if (!mkdtemp(&(*made)[0]))
      *made = "/tmp";
    else
      std::atexit([] { RemoveTree(BenchTempFolder("")); });
    return made;
  }();
  return *folder;
}

// The cells of one auto-ID row ("A:") of recording `recording`; the figures of the call
// are the same in every row.
inline std::vector<std::string> BenchAutoIdCells(int recording, int channel, const std::string &offset,
                                                 const char *species) {
  return {"0",
          std::to_string(recording),
          "",
          "",
          std::to_string(channel),
          offset,
          "0.004",
          "2019-05-30T21:30:15+10:00",
          species,
          "8",
          "6",
          "0.75",
          "0.2",
          "",
          "",
          "40.5",
          "1",
          "4",
          "60",
          "35",
          "45",
          "0.3",
          "42",
          "2",
          "1",
          "0.5",
          "0.9"};
}

// The cells separated by `sep`, an empty one written as `null`.
inline std::string JoinCells(const std::vector<std::string> &cells, char sep = ',', const char *null = "") {
  std::string s;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) s += sep;
    s += cells[i].empty() ? null : cells[i];
  }
  return s;
}

// A batch database file of the given table lines after the header and definitions, by
// the batch's own writer; false, said on stderr, when it could not be written.
inline bool WriteBenchBatchFile(const std::string &path, const std::vector<std::string> &lines) {
  BatchDatabaseWriter w(path + ".tmp");
  w.WriteLine("QbDbB1\r\n");
  for (const std::string &l : fixtures::DefinitionLines()) w.WriteLine(l);
  for (const std::string &l : lines) w.WriteLine(l);
  wxString error;
  if (w.Finish(path, &error)) return true;
  fprintf(stderr, "%s\n", static_cast<const char *>(error.utf8_str()));
  return false;
}

// The newest psql of the installed server versions, else the one on PATH.
inline std::string NewestPsql() {
  FILE *p = popen("ls -d /usr/lib/postgresql/*/bin/psql 2>/dev/null | sort -V | tail -n 1", "r");
  char buf[512] = {0};
  if (p) {
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
  }
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.empty() ? "psql" : s;
}

// Where the runners write what they would print: the benchmarks time the work, not a
// terminal.
class NullStream : public wxOutputStream {
protected:
  size_t OnSysWrite(const void *, size_t size) override { return size; }
};

// Milliseconds of a steady clock.
inline double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A value of /proc/self/status in kilobytes ("VmHWM:", "VmRSS:"); 0 when not found.
inline long StatusKb(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key));
  return 0;
}
