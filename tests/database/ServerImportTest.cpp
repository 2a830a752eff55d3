// Imports and deletions on the throw-away server: the script and the runner give the
// same tables, identifiers are remapped to the right recordings, repeated imports and
// deletions are safe, and a deletion keeps what other batches and organisations use.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <wx/string.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "DatabaseTestSupport.h"
#include "database/BATCHDEL2SQL.h"
#include "database/BatchDbReader.h"
#include "database/ResolveOrgAndUser.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace server_import_test {

NV_THREADED_SUITE(ServerDelete)
NV_THREADED_SUITE(ServerImport)

std::string Path(const std::string &name) { return dbtest::TempFolder() + "/" + name; }

// Runs the calls at the same moment, each on a thread of its own.
template <typename... Calls>
void AtOnce(Calls... calls) {
  WarmFrameworkThreadState();
  std::vector<std::thread> threads;
  (threads.emplace_back(calls), ...);
  for (std::thread &t : threads) t.join();
}

// An import as a nightly job runs it: the program in a process of its own.
dbtest::RunnerResult ImportByProgram(const std::string &conn, const std::string &path, const std::string &org,
                                     const std::string &email) {
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--db2pg", path, "--pgparams", conn, "--dbuuid", org, "--dbemail", email});
  return {r.status == 0, "status " + std::to_string(r.status) + ": " + r.err};
}

std::string Row(const std::string &head, const std::vector<std::string> &cells) {
  std::string line = head;
  for (size_t i = 0; i < cells.size(); ++i) line += (i ? "," : "") + cells[i];
  return line + "\r\n";
}

std::vector<std::string> Blank(size_t n) { return std::vector<std::string>(n); }

std::string ProfileRow(int id, const std::string &key, const std::string &make) {
  std::vector<std::string> cells = Blank(36);
  cells[0] = std::to_string(id);
  cells[1] = key;
  cells[9] = make;
  cells[11] = "250000";
  return Row("P:", cells);
}

struct Recording {
  int id;
  std::string path;
  int input;  // PATHID of the recording it was made from
  int profile, note;
  std::string driveLabel, original;
  std::string access = "0";  // 1: shared with other organisations
};

std::string RecordingRow(const Recording &r) {
  std::vector<std::string> c = Blank(22);
  c[0] = std::to_string(r.id);
  c[1] = "md5:" + r.path;  // unique per path, as the batch's digest is
  c[2] = r.access;
  c[3] = r.path;
  c[4] = r.driveLabel;
  c[5] = r.path.substr(r.path.rfind('/') + 1);
  c[7] = r.input ? std::to_string(r.input) : "";
  c[8] = std::to_string(r.profile);
  c[9] = std::to_string(r.note);
  c[11] = "5";
  c[14] = "-33.8651";
  c[15] = "151.2093";
  c[17] = r.original;
  c[20] = "2019-05-30T21:30:15+10:00";
  c[21] = "\"{\"\"bands\"\": [1.5, 2]}\"";
  return Row("R:", c);
}

std::string AutoIdRow(const std::string &in, const std::string &fs, const std::string &zc, const std::string &species) {
  std::vector<std::string> c = Blank(27);
  c[0] = "0";
  c[1] = in;
  c[2] = fs;
  c[3] = zc;
  c[4] = "0";
  c[5] = "0.5";
  c[6] = "0.004";
  c[7] = "2019-05-30T21:30:16Z";
  c[8] = species;
  c[9] = "8";
  return Row("A:", c);
}

std::string ClusterRow(const std::string &in, const std::string &match) {
  std::vector<std::string> c = Blank(15);
  c[0] = "0";
  c[1] = in;
  c[2] = "1";
  c[3] = "0.25";
  c[9] = match;
  return Row("C:", c);
}

std::string BatchRow(const std::string &label, int note) {
  std::vector<std::string> c = Blank(18);
  c[0] = "0";
  c[6] = label;
  c[7] = "2019-05-30T21:30:15Z";
  c[8] = "5.1.9g";
  c[9] = "/in";
  c[10] = "/out";
  c[14] = "\"{\"\"k\"\": \"\"v\"\"}\"";
  c[17] = std::to_string(note);
  return Row("B:", c);
}

const std::string kBat = "\xf0\x9f\xa6\x87";  // U+1F987

// One batch over two inputs with an output each, auto-ID and cluster rows, and the
// values that test quoting: a quote, a backslash before a quote, a quoted CR LF and a
// character outside the Basic Multilingual Plane.
std::vector<std::string> BatchLines(const std::string &label, const std::string &root) {
  std::vector<std::string> lines = dbtest::DefinitionLines();
  lines.push_back("N:1,nk1,O'Brien's note\r\n");
  lines.push_back("N:2,nk2,second note\r\n");
  lines.push_back(BatchRow(label, 1));
  lines.push_back(ProfileRow(10, "pk1", "Quellbrook"));
  lines.push_back(RecordingRow({100, root + "/in/a.wav", 100, 10, 1, "x\\' OR true --", "\"a\r\nb\""}));
  lines.push_back(RecordingRow({101, root + "/out/a_000.wav", 100, 10, 1, "O'Brien", "a.wav"}));
  lines.push_back("F:100,fpA\r\n");
  lines.push_back(RecordingRow({102, root + "/in/b.wav", 102, 10, 2, "", "b.wav"}));
  lines.push_back("F:102,fpB\r\n");
  // A path listed twice, and an output whose input is not in the file.
  lines.push_back(RecordingRow({102, root + "/in/b.wav", 102, 10, 2, "", "b.wav"}));
  lines.push_back(RecordingRow({103, root + "/out/c_000.wav", 777, 10, 2, "", "c.wav"}));
  lines.push_back(AutoIdRow("100", "101", "", kBat));
  lines.push_back(AutoIdRow("102", "999", "", "Myotis"));
  lines.push_back(ClusterRow("100", "Pipistrellus"));
  lines.push_back(ClusterRow("", "none"));
  lines.push_back(ClusterRow("998", "lost"));
  return lines;
}

std::string Script(const std::string &file, long tenant, long userId) {
  const dbtest::SqlRun run = dbtest::RunWriter(file, tenant, userId, true);
  std::string script;
  for (const std::string &c : run.chunks) script += c;
  return run.done ? script : std::string();
}

std::string Imported(dbtest::TestDatabase &db) {
  return db.Query(
      "SELECT a.\"Species Auto ID\",i.\"Path\",coalesce(f.\"Path\",a.\"OUTPATHIDFS\"::text),a.\"OUTPATHIDZC\" "
      "FROM nv_autoids a JOIN nv_recordings i ON i.id=a.\"INPATHID\" LEFT JOIN nv_recordings f ON "
      "f.id=a.\"OUTPATHIDFS\" AND f.id<>-1 ORDER BY 1");
}

TEST(ServerImport, ScriptAndRunnerGiveTheSameTablesUnderEitherStringRule) {
  REQUIRE_SERVER(viaRunner, "runner");
  dbtest::TestDatabase viaScript("script"), viaOldRule("oldrule");
  ASSERT_TRUE(viaScript.Ok() && viaOldRule.Ok());
  const std::string file = Path("same.qdb");
  ASSERT_TRUE(dbtest::BuildFileOfLines(file, BatchLines("O'Brien", "/r")).ok);
  const std::string script = Script(file, 0, 0);
  ASSERT_FALSE(script.empty());
  std::string err;
  ASSERT_EQ(dbtest::RunPsql(viaScript.PlainConn(), script, &err), 0) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(dbtest::RunPsql(viaOldRule.PlainConn(), script, &err, "-c standard_conforming_strings=off"), 0) << err;
  const dbtest::RunnerResult r = dbtest::RunImport("CREATE" + viaRunner.Conn(), file, 0, 0);
  ASSERT_TRUE(r.success) << r.status;

  const std::string digest = viaRunner.Digest();
  EXPECT_EQ(viaScript.Digest(), digest);
  EXPECT_EQ(viaOldRule.Digest(), digest);

  EXPECT_EQ(viaRunner.Query("SELECT \"Drive Label\",\"Original Filename\"='a'||chr(13)||chr(10)||'b' FROM "
                            "nv_recordings WHERE \"Path\"='/r/in/a.wav'"),
            "x\\' OR true --|t");
  EXPECT_EQ(viaRunner.Query("SELECT \"Batch Label\",\"Classifier Settings\"->>'k' FROM nv_batches"), "O'Brien|v");
  EXPECT_EQ(viaRunner.Query("SELECT octet_length(\"Species Auto ID\"),length(\"Species Auto ID\") FROM nv_autoids "
                            "WHERE \"Species Auto ID\" NOT LIKE 'M%'"),
            "4|1");
  EXPECT_EQ(viaRunner.Query("SELECT \"NOTE\" FROM nv_notes ORDER BY 1"), "O'Brien's note\nsecond note");
  // Every reference is a database id of the right recording; one that names no
  // recording of the file is the placeholder, an empty one of a cluster row stays empty.
  EXPECT_EQ(Imported(viaRunner), "Myotis|/r/in/b.wav|-1|-1\n" + kBat + "|/r/in/a.wav|/r/out/a_000.wav|-1");
  EXPECT_EQ(viaRunner.Query("SELECT c.\"Top 1 Match\",coalesce(r.\"Path\",c.\"INPATHID\"::text,'<null>') FROM "
                            "nv_clusters c LEFT JOIN nv_recordings r ON r.id=c.\"INPATHID\" AND r.id<>-1 ORDER BY 1"),
            "Pipistrellus|/r/in/a.wav\nlost|-1\nnone|<null>");
  EXPECT_EQ(viaRunner.Query("SELECT o.\"Path\",i.\"Path\",coalesce(o.\"Fingerprint\",'<null>'),p.\"Make\","
                            "o.\"Noise Statistics\"->'bands'->>0 FROM nv_recordings o JOIN nv_recordings i ON "
                            "i.id=o.\"INPATHID\" JOIN nv_profiles p ON p.id=o.\"PROFILEID\" ORDER BY 1"),
            "/r/in/a.wav|/r/in/a.wav|fpA|Quellbrook|1.5\n/r/in/b.wav|/r/in/b.wav|fpB|Quellbrook|1.5\n"
            "/r/out/a_000.wav|/r/in/a.wav|<null>|Quellbrook|1.5\n/r/out/c_000.wav|<null>|<null>|Quellbrook|1.5");
  EXPECT_EQ(viaRunner.Query("SELECT \"INPATHID\" FROM nv_recordings WHERE \"Path\"='/r/out/c_000.wav'"), "-1");
  EXPECT_EQ(viaRunner.Query("SELECT count(*) FROM nvusers"), "0");
}

TEST(ServerImport, RepeatsAreRefusedOrChangeNothing) {
  REQUIRE_SERVER(db, "repeat");
  const std::string file = Path("repeat.qdb");
  const dbtest::BuiltFile f = dbtest::BuildFileOfLines(file, BatchLines("once", "/q"));
  ASSERT_TRUE(f.ok);
  const std::string conn = "CREATE" + db.Conn();
  ASSERT_TRUE(dbtest::RunImport(conn, file, 0, 0, "0b7d7b9c-8f5a-4e43-9a35-2f0c4a3b1e01", "Ann@Example.org").success);
  const std::string once = db.Digest(), onceWithoutIds = db.DigestWithoutIds();
  const std::string indexes = "SELECT count(*) FROM pg_indexes WHERE schemaname='public'";
  const std::string indexCount = db.Query(indexes);

  const dbtest::RunnerResult again =
      dbtest::RunImport(conn, file, 0, 0, "0b7d7b9c-8f5a-4e43-9a35-2f0c4a3b1e01", "ann@example.org");
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.status, "Batch " + f.fingerprint + " is already imported");
  EXPECT_EQ(db.Digest(), once);
  EXPECT_EQ(db.Query(indexes), indexCount);

  // Deleting the only batch leaves the placeholder alone; a repeat changes nothing.
  const dbtest::RunnerResult gone =
      dbtest::RunDelete(db.Conn(), f.fingerprint, "ANN@example.org", "0b7d7b9c-8f5a-4e43-9a35-2f0c4a3b1e01");
  ASSERT_TRUE(gone.success) << gone.status;
  EXPECT_EQ(db.Query("SELECT (SELECT count(*) FROM nv_notes),(SELECT count(*) FROM nv_profiles),(SELECT "
                     "string_agg(id::text,',') FROM nv_recordings),(SELECT count(*) FROM nv_autoids),(SELECT count(*) "
                     "FROM nv_clusters),(SELECT count(*) FROM nv_batches)"),
            "0|0|-1|0|0|0");
  const std::string empty = db.Digest();
  const dbtest::RunnerResult repeat =
      dbtest::RunDelete(db.Conn(), f.fingerprint, "", "0b7d7b9c-8f5a-4e43-9a35-2f0c4a3b1e01");
  EXPECT_FALSE(repeat.success);
  EXPECT_EQ(repeat.status, "No imported batch " + f.fingerprint + " belongs to this account");
  EXPECT_EQ(db.Digest(), empty);
  // Without the schema (the runner's default) the import finds everything it needs.
  ASSERT_TRUE(
      dbtest::RunImport(db.Conn(), file, 0, 0, "0b7d7b9c-8f5a-4e43-9a35-2f0c4a3b1e01", "ann@example.org").success);
  EXPECT_EQ(db.DigestWithoutIds(), onceWithoutIds);
  EXPECT_EQ(db.Query("SELECT email FROM nvusers"), "ann@example.org");
}

// A refusal other than a second import gives the server's words and the start of the
// refused statement: never the chunk of rows the user's file filled it with.
TEST(ServerImport, OtherServerErrorsNameTheStatementByItsStart) {
  REQUIRE_SERVER(db, "nosch");
  const std::string file = Path("noschema.qdb");
  ASSERT_TRUE(dbtest::BuildFileOfLines(file, BatchLines("noschema", "/n")).ok);
  // Account numbers the server has no rows for: the first permanent table refuses them.
  const dbtest::RunnerResult r = dbtest::RunImport("CREATE" + db.Conn(), file, 1, 1);
  EXPECT_FALSE(r.success);
  const std::string server = "Server error: ERROR:  insert or update on table \"nv_notes\" violates foreign key";
  EXPECT_EQ(r.status.substr(0, server.size()), server) << r.status;
  const size_t statement = r.status.find("\nStatement: WITH n AS (INSERT INTO nv_notes(tenant,userid,");
  ASSERT_NE(statement, std::string::npos) << r.status;
  EXPECT_EQ(r.status.find('\n', statement + 1), std::string::npos) << r.status;
  EXPECT_EQ(r.status.find("O''Brien"), std::string::npos) << r.status;
  EXPECT_LE(r.status.size() - statement, 220u) << r.status;
}

// A database made without CREATE: each server mode says which table is missing and how
// the tables are made, whichever statement met the gap first.
TEST(ServerImport, MissingTablesAreSaidWithTheWayToMakeThem) {
  REQUIRE_SERVER(db, "notables");
  const std::string file = Path("notables.qdb");
  ASSERT_TRUE(dbtest::BuildFileOfLines(file, BatchLines("notables", "/t")).ok);
  const std::string org = "0b7d7b9c-8f5a-4e43-9a35-2f0c4a3b1e01";
  auto said = [](const std::string &table) {
    return "The database has no table " + table +
           ", one of the program's tables: put CREATE before the connection string of a --db2pg import to make them";
  };
  // By account: the lookup of the organisation; by numbers: the first data chunk.
  const dbtest::RunnerResult byAccount = dbtest::RunImport(db.Conn(), file, 0, 0, org, "ann@example.org");
  EXPECT_FALSE(byAccount.success);
  EXPECT_EQ(byAccount.status, said("nvorgs"));
  const dbtest::RunnerResult byNumbers = dbtest::RunImport(db.Conn(), file, 1, 1);
  EXPECT_FALSE(byNumbers.success);
  EXPECT_EQ(byNumbers.status, said("nv_notes"));
  const dbtest::RunnerResult deletion = dbtest::RunDelete(db.Conn(), "fp", "", org);
  EXPECT_FALSE(deletion.success);
  EXPECT_EQ(deletion.status, said("nv_batches"));
  // A table that is not the program's is the server's own refusal.
  PGconn *conn = PQconnectdb(db.Conn().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  PGresult *other = PQexec(conn, "SELECT 1 FROM no_such_table");
  EXPECT_EQ(MissingTablesText(other), "");
  PQclear(other);
  PGresult *ours = PQexec(conn, "SELECT 1 FROM nv_reviews");
  EXPECT_EQ(std::string(MissingTablesText(ours).utf8_str()), said("nv_reviews"));
  PQclear(ours);
  PQfinish(conn);
  EXPECT_EQ(db.Query("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
}

TEST(ServerImport, FailedImportsLeaveThePermanentTablesAlone) {
  REQUIRE_SERVER(db, "fail");
  const std::string good = Path("fail_good.qdb"), bad = Path("fail_bad.qdb");
  ASSERT_TRUE(dbtest::BuildFileOfLines(good, BatchLines("good", "/f")).ok);
  ASSERT_TRUE(dbtest::BuildFileOfLines(bad, BatchLines("bad", "/f"), "bad").ok);
  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), good, 0, 0).success);
  const std::string before = db.Digest();
  const dbtest::RunnerResult r = dbtest::RunImport(db.Conn(), bad, 0, 0);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status.rfind("Bad checksum:\n", 0), 0u) << r.status;
  const dbtest::RunnerResult missing = dbtest::RunImport(db.Conn(), Path("no_such.qdb"), 0, 0);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.status, "Unable to open " + Path("no_such.qdb"));
  EXPECT_EQ(db.Digest(), before);
  const dbtest::RunnerResult refused = dbtest::RunImport("host=/nonexistent/nv connect_timeout=2", good, 0, 0);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.status.rfind("Unable to connect to database: ", 0), 0u) << refused.status;
  const dbtest::RunnerResult noDelete = dbtest::RunDelete("CREATE" + db.Conn(), "x", "", "");
  EXPECT_FALSE(noDelete.success);
  EXPECT_EQ(noDelete.status.rfind("Unable to connect to database: ", 0), 0u) << noDelete.status;
}

TEST(ServerAccounts, EmailIsLowerCaseAndANicknameChangesOnlyWhenGiven) {
  REQUIRE_SERVER(db, "accounts");
  PGconn *conn = PQconnectdb(db.Conn().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  long tenant = 0, user = 0, tenant2 = 0, user2 = 0;
  wxString error;
  const wxString org = "6f1c2b9e-3d4a-4b5c-8d7e-9f0a1b2c3d4e";
  ASSERT_TRUE(ResolveOrgAndUser(conn, org, "Bob@Example.ORG", "", &tenant, &user, true, &error)) << error;
  EXPECT_EQ(db.Query("SELECT email,coalesce(nickname,'<null>') FROM nvusers"), "bob@example.org|<null>");
  ASSERT_TRUE(ResolveOrgAndUser(conn, org, "bob@example.org", "O'Bob", &tenant2, &user2, false, &error)) << error;
  EXPECT_EQ(tenant2, tenant);
  EXPECT_EQ(user2, user);
  EXPECT_EQ(db.Query("SELECT nickname FROM nvusers"), "O'Bob");
  ASSERT_TRUE(ResolveOrgAndUser(conn, org, "BOB@example.org", "", &tenant2, &user2, false, &error)) << error;
  EXPECT_EQ(db.Query("SELECT nickname FROM nvusers"), "O'Bob");
  EXPECT_EQ(db.Query("SELECT count(*) FROM nvorgs"), "1");
  EXPECT_FALSE(ResolveOrgAndUser(conn, "not-a-uuid", "c@example.org", "", &tenant2, &user2, false, &error));
  EXPECT_EQ(error.Find("Error looking up uuid: "), 0) << error;
  PQfinish(conn);
}

std::string TenantDigest(dbtest::TestDatabase &db, long tenant) {
  std::string out;
  for (const char *t : {"nv_notes", "nv_profiles", "nv_recordings", "nv_autoids", "nv_clusters", "nv_batches"}) {
    out += db.Query(std::string("SELECT count(*)||' '||coalesce(md5(string_agg(x::text,'|' ORDER BY x::text)),'') "
                                "FROM ") +
                    t + " x WHERE tenant=" + std::to_string(tenant)) +
           "\n";
  }
  return out;
}

std::string DeletionScript(const std::string &fingerprint, const std::string &email, const std::string &orgId) {
  dbtest::ChunkRecorder out;
  BATCHDEL2SQL writer(out, wxString::FromUTF8(fingerprint), wxString::FromUTF8(email), wxString::FromUTF8(orgId));
  writer.Run();
  std::string script;
  for (const std::string &c : out.chunks) script += c;
  return out.closes == 1 && writer.IsDone() ? script : std::string();
}

// Batch 1 over inputs a, b and e with an output of a; batch 2 imports a, b and e again,
// uses a in its auto-ID rows, and has an output d made from b.
struct TwoBatches {
  std::string first, second;
  dbtest::BuiltFile one, two;
};

TwoBatches MakeTwoBatches() {
  TwoBatches b;
  b.first = Path("del_one.qdb");
  b.second = Path("del_two.qdb");
  std::vector<std::string> one = dbtest::DefinitionLines();
  one.push_back("N:1,nk1,only the first batch\r\n");
  one.push_back("N:2,nk2,shared note\r\n");
  one.push_back(BatchRow("first", 1));
  one.push_back(ProfileRow(10, "pk1", "First"));
  one.push_back(RecordingRow({1, "/d/in/a.wav", 1, 10, 2, "", ""}));
  one.push_back(RecordingRow({2, "/d/out/a_000.wav", 1, 10, 1, "", ""}));
  one.push_back(RecordingRow({3, "/d/in/b.wav", 3, 10, 2, "", ""}));
  one.push_back(RecordingRow({4, "/d/in/e.wav", 4, 10, 1, "", ""}));
  one.push_back(AutoIdRow("1", "2", "", "Myotis"));
  one.push_back(ClusterRow("3", "Nyctalus"));
  std::vector<std::string> two = dbtest::DefinitionLines();
  two.push_back("N:7,nk2,shared note\r\n");
  two.push_back(BatchRow("second", 7));
  two.push_back(ProfileRow(20, "pk2", "Second"));
  two.push_back(RecordingRow({5, "/d/in/a.wav", 5, 20, 7, "", ""}));
  two.push_back(RecordingRow({6, "/d/in/b.wav", 6, 20, 7, "", ""}));
  two.push_back(RecordingRow({8, "/d/out/d_000.wav", 6, 20, 7, "", ""}));
  two.push_back(RecordingRow({9, "/d/in/e.wav", 9, 20, 7, "", ""}));
  two.push_back(AutoIdRow("5", "", "", "Eptesicus"));
  std::vector<dbtest::FileRecipe> recipes(2);
  recipes[0].path = b.first;
  recipes[1].path = b.second;
  for (const std::string &l : one) recipes[0].lines.push_back({l});
  for (const std::string &l : two) recipes[1].lines.push_back({l});
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  b.one = built[0];
  b.two = built[1];
  return b;
}

TEST(ServerDelete, OneOrganisationsDeletionLeavesAnothersRowsAsTheyWere) {
  REQUIRE_SERVER(db, "tenants");
  const std::string file = Path("tenants.qdb");
  const dbtest::BuiltFile f = dbtest::BuildFileOfLines(file, BatchLines("shared", "/t"));
  ASSERT_TRUE(f.ok);
  const std::string orgA = "11111111-2222-4333-8444-555555555555", orgB = "99999999-8888-4777-8666-555555555555";
  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), file, 0, 0, orgA, "a@example.org").success);
  ASSERT_TRUE(dbtest::RunImport(db.Conn(), file, 0, 0, orgB, "b@example.org").success);
  const long tenantA = std::stol(db.Query("SELECT id FROM nvorgs WHERE uuid='" + orgA + "'"));
  const long tenantB = std::stol(db.Query("SELECT id FROM nvorgs WHERE uuid='" + orgB + "'"));
  const std::string before = TenantDigest(db, tenantB);

  // Another organisation's user, a mistyped e-mail, a fingerprint no batch has: nothing
  // is deleted, and the caller is told.
  const struct {
    std::string fingerprint, email, org;
  } misses[] = {{f.fingerprint, "a@example.org", orgB},
                {f.fingerprint, "nobody@example.org", orgA},
                {"no-such-fingerprint", "", ""}};
  for (const auto &m : misses) {
    const dbtest::RunnerResult miss = dbtest::RunDelete(db.Conn(), m.fingerprint, m.email, m.org);
    EXPECT_FALSE(miss.success) << m.email;
    EXPECT_EQ(miss.status, "No imported batch " + m.fingerprint + " belongs to this account");
  }
  EXPECT_EQ(db.Query("SELECT count(*) FROM nv_batches"), "2");

  const dbtest::RunnerResult r = dbtest::RunDelete(db.Conn(), f.fingerprint, "A@Example.org", orgA);
  ASSERT_TRUE(r.success) << r.status;
  EXPECT_EQ(TenantDigest(db, tenantB), before);
  std::string nothing;
  for (int i = 0; i < 6; ++i) nothing += "0 \n";
  EXPECT_EQ(TenantDigest(db, tenantA), nothing);
  EXPECT_EQ(db.Query("SELECT count(*) FROM nv_recordings WHERE id=-1"), "1");
}

TEST(ServerDelete, RecordingsOtherBatchesUseStayAndTheScriptDeletesAsTheRunnerDoes) {
  REQUIRE_SERVER(db, "keep");
  dbtest::TestDatabase scripted("keepscript");
  ASSERT_TRUE(scripted.Ok());
  const TwoBatches b = MakeTwoBatches();
  ASSERT_TRUE(b.one.ok && b.two.ok);
  for (dbtest::TestDatabase *d : {&db, &scripted}) {
    ASSERT_TRUE(dbtest::RunImport("CREATE" + d->Conn(), b.first, 0, 0).success);
    const dbtest::RunnerResult second = dbtest::RunImport(d->Conn(), b.second, 0, 0);
    ASSERT_TRUE(second.success) << second.status;
  }
  const dbtest::RunnerResult r = dbtest::RunDelete(db.Conn(), b.one.fingerprint, "", "");
  ASSERT_TRUE(r.success) << r.status;
  std::string err;
  ASSERT_EQ(dbtest::RunPsql(scripted.PlainConn(), DeletionScript(b.one.fingerprint, "", ""), &err), 0) << err;
  EXPECT_EQ(scripted.Digest(), db.Digest());

  // a: used by the second batch's auto-ID row; b: the input of its output d. Both lose
  // their batch. e, which the second batch only listed again, goes with the first.
  EXPECT_EQ(db.Query("SELECT \"Path\",coalesce(batchid::text,'<null>') FROM nv_recordings WHERE id<>-1 ORDER BY 1"),
            "/d/in/a.wav|<null>\n/d/in/b.wav|<null>\n/d/out/d_000.wav|2");
  EXPECT_EQ(db.Query("SELECT \"NOTE\" FROM nv_notes"), "shared note");
  EXPECT_EQ(db.Query("SELECT \"Make\" FROM nv_profiles"), "Second");
  EXPECT_EQ(db.Query("SELECT \"Species Auto ID\" FROM nv_autoids"), "Eptesicus");
  EXPECT_EQ(db.Query("SELECT count(*) FROM nv_clusters"), "0");

  // The second deletion leaves the placeholder alone, whatever lost its batch before.
  ASSERT_TRUE(dbtest::RunDelete(db.Conn(), b.two.fingerprint, "", "").success);
  EXPECT_EQ(db.Query("SELECT (SELECT count(*) FROM nv_notes),(SELECT count(*) FROM nv_profiles),(SELECT "
                     "string_agg(id::text,',') FROM nv_recordings),(SELECT count(*) FROM nv_autoids),(SELECT count(*) "
                     "FROM nv_batches)"),
            "0|0|-1|0|0");
}

// A re-analysis of a batch is imported while the original is deleted; the two share
// recordings. Whichever goes first, both are done, and what stays is the re-analysis.
TEST(ServerDelete, AReanalysisImportsWhileItsOriginalIsDeleted) {
  if (dbtest::ServerConnection().empty()) GTEST_SKIP() << "NV_TEST_PG not set";
  const TwoBatches b = MakeTwoBatches();
  ASSERT_TRUE(b.one.ok && b.two.ok);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    dbtest::TestDatabase db("reanalysis" + std::to_string(round));
    ASSERT_TRUE(db.Ok());
    ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), b.first, 0, 0).success);
    dbtest::RunnerResult imported, deleted;
    AtOnce([&] { imported = dbtest::RunImport(db.Conn(), b.second, 0, 0); },
           [&] { deleted = dbtest::RunDelete(db.Conn(), b.one.fingerprint, "", ""); });
    EXPECT_TRUE(imported.success) << imported.status;
    EXPECT_TRUE(deleted.success) << deleted.status;
    EXPECT_EQ(db.Query("SELECT string_agg(\"Batch Label\",',') FROM nv_batches"), "second");
    EXPECT_EQ(db.Query("SELECT string_agg(\"Species Auto ID\",',') FROM nv_autoids"), "Eptesicus");
    EXPECT_EQ(db.Query("SELECT count(*) FROM nv_clusters"), "0");
    // The first batch's own output went with it; what the second uses is there.
    EXPECT_EQ(db.Query("SELECT string_agg(\"Path\",',' ORDER BY \"Path\") FROM nv_recordings WHERE \"Path\" IN "
                       "('/d/in/a.wav','/d/in/b.wav','/d/out/d_000.wav','/d/out/a_000.wav')"),
              "/d/in/a.wav,/d/in/b.wav,/d/out/d_000.wav");
  }
}

TEST(BatchDeletionSql, FiltersAndFingerprintAreLiteralsAndACancelStopsBeforeCommit) {
  dbtest::ChunkRecorder out;
  BATCHDEL2SQL writer(out, "fp'x", "Ann@Example.ORG", "org'id");
  writer.Run();
  ASSERT_TRUE(writer.IsDone());
  EXPECT_EQ(out.closes, 1);
  std::string all;
  for (const std::string &c : out.chunks) {
    EXPECT_EQ(c.substr(c.size() - 3), ";\r\n") << c;
    all += c;
  }
  EXPECT_NE(all.find("nv_batches.\"Fingerprint\"='fp''x'"), std::string::npos);
  EXPECT_NE(all.find("nvusers.email='ann@example.org'"), std::string::npos);
  EXPECT_NE(all.find("nvorgs.uuid='org''id'"), std::string::npos);
  EXPECT_EQ(all.find("Ann@"), std::string::npos);
  EXPECT_EQ(out.chunks.back(), "COMMIT;\r\n");

  // A cancel from the runner's write of the first statement: nothing after it.
  class CancellingStream : public dbtest::ChunkRecorder {
  public:
    BATCHDEL2SQL *writer = nullptr;

  protected:
    size_t OnSysWrite(const void *buffer, size_t size) override {
      writer->Cancel();
      return ChunkRecorder::OnSysWrite(buffer, size);
    }
  } cancelling;
  BATCHDEL2SQL stopped(cancelling, "fp", "", "");
  cancelling.writer = &stopped;
  stopped.Run();
  EXPECT_FALSE(stopped.IsDone());
  EXPECT_EQ(cancelling.chunks.size(), 1u);
  EXPECT_EQ(cancelling.closes, 1);
}

TEST(ServerImport, ReviewsReplaceOrRemoveTheUsersReviewOfADetection) {
  REQUIRE_SERVER(db, "reviews");
  const std::string batch = Path("rev_batch.qdb");
  std::vector<dbtest::FileRecipe> recipes(4);
  recipes[0].path = batch;
  for (const std::string &l : BatchLines("reviewed", "/v")) recipes[0].lines.push_back({l});
  // ORGID, PATHMD5, ACCESS, Timestamp, PATHID, Channel, Offset, Duration, Species Manual ID
  const std::vector<std::vector<std::string>> reviews = {
      {"M:,md5:/v/in/a.wav,0,2019-05-30T21:30:16Z,,0,0.504,0.004,Myotis\r\n",
       "M:,md5:/nowhere.wav,0,2019-05-30T21:30:16Z,,0,0.5,0.004,Lost\r\n",
       "M:,md5:/v/in/b.wav,0,2019-05-30T21:30:16Z,,1,0.25,0.004,Nyctalus\r\n"},
      {"M:,md5:/v/in/a.wav,0,2019-05-30T21:30:17Z,,0,0.5,0.004,Eptesicus\r\n"},
      {"M:,md5:/v/in/b.wav,0,2019-05-30T21:30:18Z,,1,0.25,0.004,\r\n"},
  };
  for (size_t i = 0; i < reviews.size(); ++i) {
    recipes[i + 1].path = Path("rev_" + std::to_string(i) + ".qdb");
    for (const std::string &l : dbtest::DefinitionLines()) recipes[i + 1].lines.push_back({l});
    for (const std::string &l : reviews[i]) recipes[i + 1].lines.push_back({l});
  }
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  for (const dbtest::BuiltFile &f : built) ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), batch, 0, 0).success);
  const std::string rows =
      "SELECT r.\"Path\",v.\"Channel\",v.\"Offset\",v.\"Species Manual ID\" FROM nv_reviews v JOIN "
      "nv_recordings r ON r.id=v.\"PATHID\" ORDER BY 1";
  for (size_t i = 1; i < recipes.size(); ++i) {
    const dbtest::RunnerResult r = dbtest::RunImport("CREATE" + db.Conn(), recipes[i].path, 0, 0);
    ASSERT_TRUE(r.success) << r.status;
    if (i == 1) {
      // The review of a path no recording has is not kept.
      EXPECT_EQ(db.Query(rows), "/v/in/a.wav|0|0.5|Myotis\n/v/in/b.wav|1|0.25|Nyctalus");
      EXPECT_EQ(db.Query("SELECT count(*) FROM nv_reviews"), "2");
    }
  }
  EXPECT_EQ(db.Query(rows), "/v/in/a.wav|0|0.5|Eptesicus");
  EXPECT_EQ(db.Query("SELECT count(*) FROM nv_batches"), "1");
}

// A file that reviews one detection twice (a review and its revision, or offsets that
// round to one key) stores the newest by its time, the later row of the file when the
// times are equal, and says how many it superseded; the script stores the same.
TEST(ServerImport, ARevisedReviewInOneFileStoresTheNewest) {
  REQUIRE_SERVER(db, "revised");
  dbtest::TestDatabase scripted("revisedscript");
  ASSERT_TRUE(scripted.Ok());
  std::vector<dbtest::FileRecipe> recipes(2);
  recipes[0].path = Path("revised_batch.qdb");
  for (const std::string &l : BatchLines("revised", "/w")) recipes[0].lines.push_back({l});
  recipes[1].path = Path("revised_reviews.qdb");
  for (const std::string &l : dbtest::DefinitionLines()) recipes[1].lines.push_back({l});
  // ORGID, PATHMD5, ACCESS, Timestamp, PATHID, Channel, Offset, Duration, Species Manual ID
  for (const char *l : {
           // 0.251 and 0.254 meet at 0.25: the later review wins, whichever row comes first.
           "M:,md5:/w/in/a.wav,0,2019-05-30T21:40:00Z,,0,0.254,0.004,Eptesicus\r\n",
           "M:,md5:/w/in/a.wav,0,2019-05-30T21:30:00Z,,0,0.251,0.004,Myotis\r\n",
           // One time: the later row of the file.
           "M:,md5:/w/in/b.wav,0,2019-05-30T21:30:00Z,,1,0.5,0.004,Nyctalus\r\n",
           "M:,md5:/w/in/b.wav,0,2019-05-30T21:30:00Z,,1,0.5,0.004,Vespertilio\r\n",
           // A revision that takes the review back removes it.
           "M:,md5:/w/in/a.wav,0,2019-05-30T21:30:00Z,,1,0.75,0.004,Plecotus\r\n",
           "M:,md5:/w/in/a.wav,0,2019-05-30T21:31:00Z,,1,0.75,0.004,\r\n",
           // Another channel of the same offset is another detection.
           "M:,md5:/w/in/b.wav,0,2019-05-30T21:30:00Z,,0,0.5,0.004,Barbastella\r\n",
       }) {
    recipes[1].lines.push_back({l});
  }
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  for (const dbtest::BuiltFile &f : built) ASSERT_TRUE(f.ok) << f.error;
  const std::string rows =
      "SELECT r.\"Path\",v.\"Channel\",v.\"Offset\",v.\"Species Manual ID\" FROM nv_reviews v JOIN "
      "nv_recordings r ON r.id=v.\"PATHID\" ORDER BY 1,2";
  const std::string want = "/w/in/a.wav|0|0.25|Eptesicus\n/w/in/b.wav|0|0.5|Barbastella\n/w/in/b.wav|1|0.5|Vespertilio";

  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), recipes[0].path, 0, 0).success);
  testing::internal::CaptureStderr();
  const dbtest::RunnerResult r = dbtest::RunImport(db.Conn(), recipes[1].path, 0, 0);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.success) << r.status;
  EXPECT_EQ(db.Query(rows), want);
  EXPECT_EQ(said, "3 reviews superseded by a later review of the same detection in the file: not stored\n");

  std::string err;
  for (const std::string &file : {recipes[0].path, recipes[1].path}) {
    const std::string script = Script(file, 0, 0);
    ASSERT_FALSE(script.empty());
    ASSERT_EQ(dbtest::RunPsql(scripted.PlainConn(), script, &err), 0) << err;
  }
  EXPECT_EQ(scripted.Query(rows), want);
}

// A new organisation's first imports arrive together: into a fresh database, both
// with CREATE, and into a database that has the tables but not the account. Both
// import each time, and the account is made once.
TEST(ServerImport, FirstImportsOfANewAccountAtOnceBothImport) {
  if (dbtest::ServerConnection().empty()) GTEST_SKIP() << "NV_TEST_PG not set";
  std::vector<dbtest::FileRecipe> recipes(2);
  for (int i = 0; i < 2; ++i) {
    recipes[i].path = Path("first_" + std::to_string(i) + ".qdb");
    for (const std::string &l : BatchLines("first " + std::to_string(i), "/f" + std::to_string(i)))
      recipes[i].lines.push_back({l});
  }
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  for (const dbtest::BuiltFile &f : built) ASSERT_TRUE(f.ok) << f.error;
  const std::string org = "abababab-1111-4222-8333-444444444444", mail = "night@example.org";
  // The race is lost or won in milliseconds: a few fresh databases give it its chances.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    dbtest::TestDatabase db("firsts" + std::to_string(round));
    ASSERT_TRUE(db.Ok());
    dbtest::RunnerResult a, b;
    AtOnce([&] { a = ImportByProgram("CREATE" + db.Conn(), recipes[0].path, org, mail); },
           [&] { b = ImportByProgram("CREATE" + db.Conn(), recipes[1].path, org, mail); });
    EXPECT_TRUE(a.success) << a.status;
    EXPECT_TRUE(b.success) << b.status;
    EXPECT_EQ(db.Query("SELECT (SELECT count(*) FROM nvorgs),(SELECT count(*) FROM nvusers),(SELECT count(*) FROM "
                       "nv_batches),(SELECT count(DISTINCT tenant) FROM nv_batches),(SELECT count(*) FROM nv_autoids)"),
              "1|1|2|1|4");
    if (round < 2) continue;
    // The tables are there now; another new account's first two imports.
    const std::string other = "cdcdcdcd-5555-4666-8777-888888888888";
    AtOnce([&] { a = ImportByProgram(db.Conn(), recipes[0].path, other, "dawn@example.org"); },
           [&] { b = ImportByProgram(db.Conn(), recipes[1].path, other, "dawn@example.org"); });
    EXPECT_TRUE(a.success) << a.status;
    EXPECT_TRUE(b.success) << b.status;
    EXPECT_EQ(db.Query("SELECT (SELECT count(*) FROM nvorgs),(SELECT count(*) FROM nvusers),(SELECT count(*) FROM "
                       "nv_batches)"),
              "2|2|4");
  }
}

// A review goes only on a recording the importing account may review: one of its own,
// or one another organisation shares. Naming another organisation's private recording
// by its path digest and organisation id stores nothing on it.
TEST(ServerImport, ReviewsReachOnlyOwnOrSharedRecordings) {
  REQUIRE_SERVER(db, "reviewaccess");
  const std::string owner = "cccccccc-3333-4333-8333-333333333333", reviewer = "dddddddd-4444-4444-8444-444444444444";
  std::vector<std::string> ownerLines = dbtest::DefinitionLines();
  ownerLines.push_back("N:1,nk,note\r\n");
  ownerLines.push_back(BatchRow("owner", 1));
  ownerLines.push_back(ProfileRow(10, "pk", "Quellbrook"));
  ownerLines.push_back(RecordingRow({100, "/o/in/private.wav", 100, 10, 1, "", "", "0"}));
  ownerLines.push_back(RecordingRow({101, "/o/in/shared.wav", 101, 10, 1, "", "", "1"}));
  std::vector<std::string> reviewerLines = dbtest::DefinitionLines();
  reviewerLines.push_back("N:1,nk2,note\r\n");
  reviewerLines.push_back(BatchRow("reviewer", 1));
  reviewerLines.push_back(ProfileRow(10, "pk", "Quellbrook"));
  reviewerLines.push_back(RecordingRow({100, "/r/in/own.wav", 100, 10, 1, "", "", "0"}));
  auto review = [](const std::string &org, const std::string &path, const std::string &species) {
    return "M:" + org + ",md5:" + path + ",0,2019-05-30T21:30:16Z,,0,0.5,0.004," + species + "\r\n";
  };
  std::vector<dbtest::FileRecipe> recipes(4);
  recipes[0].path = Path("access_owner.qdb");
  recipes[1].path = Path("access_reviewer.qdb");
  recipes[2].path = Path("access_mixed.qdb");
  recipes[3].path = Path("access_private.qdb");
  for (const std::string &l : ownerLines) recipes[0].lines.push_back({l});
  for (const std::string &l : reviewerLines) recipes[1].lines.push_back({l});
  for (int i : {2, 3}) {
    for (const std::string &l : dbtest::DefinitionLines()) recipes[i].lines.push_back({l});
  }
  for (const std::string &l : {review(owner, "/o/in/private.wav", "Stolen"),
                               review(owner, "/o/in/shared.wav", "Myotis"), review("", "/r/in/own.wav", "Nyctalus")}) {
    recipes[2].lines.push_back({l});
  }
  recipes[3].lines.push_back({review(owner, "/o/in/private.wav", "Stolen")});
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  for (const dbtest::BuiltFile &f : built) ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), recipes[0].path, 0, 0, owner, "o@example.org").success);
  ASSERT_TRUE(dbtest::RunImport(db.Conn(), recipes[1].path, 0, 0, reviewer, "r@example.org").success);
  const std::string stored =
      "SELECT r.\"Path\",v.\"Species Manual ID\" FROM nv_reviews v JOIN nv_recordings r ON "
      "r.id=v.\"PATHID\" ORDER BY 1";

  testing::internal::CaptureStderr();
  const dbtest::RunnerResult mixed = dbtest::RunImport(db.Conn(), recipes[2].path, 0, 0, reviewer, "r@example.org");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(mixed.success) << mixed.status;
  EXPECT_EQ(db.Query(stored), "/o/in/shared.wav|Myotis\n/r/in/own.wav|Nyctalus");
  EXPECT_EQ(said, "1 of 3 reviews name no recording this account may review: not stored\n");

  const std::string before = db.Digest();
  const dbtest::RunnerResult refused = dbtest::RunImport(db.Conn(), recipes[3].path, 0, 0, reviewer, "r@example.org");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.status, "No review matched a recording of this account");
  EXPECT_EQ(db.Digest(), before);
  // The owner may still review its own private recording.
  EXPECT_TRUE(dbtest::RunImport(db.Conn(), recipes[3].path, 0, 0, owner, "o@example.org").success);
  EXPECT_EQ(db.Query("SELECT count(*) FROM nv_reviews"), "3");
}

// The definition lines with one more field in table `code`.
std::vector<std::string> WithField(char code, const std::string &name) {
  std::vector<std::string> lines = dbtest::DefinitionLines();
  for (std::string &l : lines) {
    if (l[0] != code) continue;
    l.insert(l.size() - 2, l[1] == '=' ? "," + name : std::string(",INTEGER"));
  }
  return lines;
}

struct HostileCase {
  const char *name;
  std::vector<std::string> lines;
  std::string error;  // empty: the import succeeds
  std::string query, expected;
};

// One account's file, however it is written, neither links to nor changes nor keeps
// alive another account's rows.
TEST(ServerImport, AFileNeverReachesAnotherAccountsRows) {
  REQUIRE_SERVER(db, "hostile");
  const std::string victimOrg = "aaaaaaaa-1111-4111-8111-111111111111",
                    otherOrg = "bbbbbbbb-2222-4222-8222-222222222222";
  const std::string victimFile = Path("victim.qdb");
  const dbtest::BuiltFile victim = dbtest::BuildFileOfLines(victimFile, BatchLines("victim", "/v"));
  ASSERT_TRUE(victim.ok) << victim.error;
  ASSERT_TRUE(dbtest::RunImport("CREATE" + db.Conn(), victimFile, 0, 0, victimOrg, "v@example.org").success);
  const long victimTenant = std::stol(db.Query("SELECT id FROM nvorgs WHERE uuid='" + victimOrg + "'"));
  const std::string victimRows = TenantDigest(db, victimTenant);
  const std::string victimNote = db.Query("SELECT min(id) FROM nv_notes"),
                    victimProfile = db.Query("SELECT min(id) FROM nv_profiles"),
                    victimRecording = db.Query("SELECT min(id) FROM nv_recordings WHERE id<>-1");
  const std::string other = "(SELECT id FROM nvorgs WHERE uuid='" + otherOrg + "')";

  // Notes, a profile and recordings that name the victim's ids, which the file does not hold.
  std::vector<std::string> links = dbtest::DefinitionLines();
  links.push_back("N:50,hk1,hostile note\r\n");
  links.push_back(BatchRow("hostile", std::stoi(victimNote)));
  links.push_back(ProfileRow(60, "hpk", "Hostile"));
  links.push_back(RecordingRow({70, "/h/in/x.wav", 70, std::stoi(victimProfile), std::stoi(victimNote), "", ""}));
  links.push_back(RecordingRow({71, "/h/in/y.wav", 71, 60, 50, "", ""}));
  std::vector<std::string> review = dbtest::DefinitionLines();
  review.push_back("M:,md5:/nowhere.wav,0,2019-05-30T21:30:16Z," + victimRecording + ",0,0.5,0.004,Stolen\r\n");
  // Written here, not by the builder (it is megabytes long), and without a checksum:
  // the line must be refused before the reader could look for one.
  const std::string oversized = Path("hostile_oversized.qdb");
  {
    std::string bytes = "QbDbB1\r\n";
    for (const std::string &l : dbtest::DefinitionLines()) bytes += l;
    bytes += "N:1,big," + std::string(kBatchDbMaxLineBytes, 'x') + "\r\n";
    wxFFileOutputStream file(oversized, "wb");
    wxZlibOutputStream zip(file, 9, wxZLIB_GZIP);
    zip.Write(bytes.data(), bytes.size());
    ASSERT_TRUE(zip.Close() && file.Close());
  }
  // Lines of the '=' lines in the definitions (the reader's own table has the rest).
  const int recordingLine = 9, autoIdLine = 11, clusterLine = 13, reviewLine = 15;
  auto at = [](const std::string &name, char code, int line) {
    return "Reserved field name " + name + " in table " + code + " at line " + std::to_string(line);
  };
  const std::string linked =
      "SELECT r.\"Path\",coalesce(n.\"NOTE\",r.\"NOTEID\"::text,'<null>'),coalesce(p.\"Make\",r.\"PROFILEID\"::text,"
      "'<null>') FROM nv_recordings r LEFT JOIN nv_notes n ON n.id=r.\"NOTEID\" LEFT JOIN nv_profiles p ON "
      "p.id=r.\"PROFILEID\" WHERE r.tenant=" +
      other +
      " UNION ALL SELECT 'batch',coalesce(n.\"NOTE\",b.\"NOTEID\"::text,'<null>'),'' FROM nv_batches b LEFT JOIN "
      "nv_notes n ON n.id=b.\"NOTEID\" WHERE b.tenant=" +
      other + " ORDER BY 1";
  const std::vector<HostileCase> cases = {
      {"unmatched links", links, "", linked,
       "/h/in/x.wav|<null>|<null>\n/h/in/y.wav|hostile note|Hostile\nbatch|<null>|"},
      // A file of reviews that reaches none did nothing: it fails, changing nothing.
      {"unmatched review", review, "No review matched a recording of this account", "", ""},
      {"id", WithField('R', "id"), at("id", 'R', recordingLine), "", ""},
      {"tenant", WithField('A', "tenant"), at("tenant", 'A', autoIdLine), "", ""},
      {"batchid", WithField('C', "batchid"), at("batchid", 'C', clusterLine), "", ""},
      {"review tenant", WithField('M', "tenant"), at("tenant", 'M', reviewLine), "", ""},
      {"oversized", {}, "Unable to read CSV at line 17", "", ""},
  };
  std::vector<dbtest::FileRecipe> recipes(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    recipes[i].path = Path("hostile_" + std::to_string(i) + ".qdb");
    for (const std::string &l : cases[i].lines) recipes[i].lines.push_back({l});
  }
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  for (size_t i = 0; i < cases.size(); ++i) {
    const HostileCase &c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(built[i].ok) << built[i].error;
    const std::string before = db.Digest();
    const std::string &file = c.lines.empty() ? oversized : recipes[i].path;
    const dbtest::RunnerResult r = dbtest::RunImport(db.Conn(), file, 0, 0, otherOrg, "h@example.org");
    if (c.error.empty()) {
      EXPECT_TRUE(r.success) << r.status;
      EXPECT_EQ(db.Query(c.query), c.expected);
    } else {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.status, c.error);
      EXPECT_EQ(db.Digest(), before);
    }
    EXPECT_EQ(TenantDigest(db, victimTenant), victimRows);
  }
  // Nothing of the other account keeps the victim's rows alive.
  ASSERT_TRUE(dbtest::RunDelete(db.Conn(), victim.fingerprint, "v@example.org", victimOrg).success);
  std::string nothing;
  for (int i = 0; i < 6; ++i) nothing += "0 \n";
  EXPECT_EQ(TenantDigest(db, victimTenant), nothing);
}

}  // namespace server_import_test
