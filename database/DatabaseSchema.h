#pragma once
// The PostgreSQL schema of imported batches: the account tables, the data tables whose
// columns follow the batch database file's field lines, and their indexes. Every
// statement may run again on an existing database without changing it, so an import
// may always ask for the schema.

#include <string>
#include <vector>

// The two account statements, each on its own (a runner executes them one by one).
extern const char *const kCreateOrgsSql;
extern const char *const kCreateUsersSql;

// Transaction-level advisory locks, each a statement of its own ending ";\r\n", each
// the first statement of its transaction so that no row lock is held before it.
// Schema: held by whatever runs CREATE statements (two CREATE TABLE IF NOT EXISTS of
// one table at once both try to make its type, and one fails). Data: shared by every
// import, whole by a deletion, so an import and a deletion that share recordings run
// one after the other and never wait on each other's rows.
extern const char kSchemaLockSql[];
extern const char kImportLockSql[];
extern const char kDeletionLockSql[];

// The column type of a field (" text", " bigint", ...) by its name and type code.
const char *SqlColumnType(const std::string &name, int type);

// Whether name is one of the tables this program makes (the account and data tables).
bool IsProgramTable(const std::string &name);

// A column that names a recording path of the file (stored as a reference to
// nv_recordings once imported).
bool IsPathReference(const std::string &name);

// "CREATE TABLE IF NOT EXISTS nv_...(...);\r\n" for a table index; empty for the
// fingerprint table, which has no permanent table. The organisation and user
// references are written only for a nonzero tenant and user id.
std::string PermanentTableSql(int table, const std::vector<std::string> &names, const std::vector<int> &types,
                              bool withTenant, bool withUser);

// What follows the CREATE statements: the general block for a batch, or the review
// block for a file of manual reviews.
std::string GeneralSchemaBlock();
std::string ReviewSchemaBlock();
