#pragma once
// What the database benchmarks share: the test server they run against (NV_TEST_PG, from
// scripts/pg-test-server.sh), a fresh database on it per run, a work folder of their own,
// and the newest psql installed, which they race against.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libpq-fe.h>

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
