// The database modes through the program itself: a real batch imported with
// "--db2pg" and read back against the file, the refused second import, "--del2pg",
// and the script modes through psql. Each server mode costs its one-second poll, so
// the rest is tested in-process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DatabaseTestSupport.h"
#include "database/BatchDatabaseWriter.h"
#include "database/DatabaseSchema.h"
#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace cli_test {

NV_THREADED_SUITE(DatabaseCli)

// Reads the batch database file with Python's csv and compares every recording, note,
// profile and the batch row with what the server holds.
const char *const kCompare = R"PY(
import base64, csv, datetime, glob, gzip, hashlib, io, subprocess, sys
psql = (sorted(glob.glob('/usr/lib/postgresql/*/bin/psql')) or ['psql'])[-1]  # the wrapper costs a quarter second a start
path, conn, seed, email = sys.argv[1:5]
raw = gzip.open(path).read()
end = raw.rindex(b'!!')
body, fingerprint = raw[8:end], raw[end + 2:].decode()
problems = []
def check(what, a, b):
    if a != b: problems.append('%s: %r != %r' % (what, a, b))
check('fingerprint', base64.b64encode(hashlib.sha256(seed.encode() + raw[:8] + body).digest()).decode(), fingerprint)
heads, rows = {}, {}
for rec in csv.reader(io.StringIO(body.decode('utf-8'), newline='')):
    code, op, rec[0] = rec[0][0], rec[0][1], rec[0][2:]
    if op == '=': heads[code] = rec
    if op == ':': rows.setdefault(code, []).append(dict(zip(heads[code], rec)))
def q(sql):
    out = subprocess.run([psql, '-X', '--csv', '-t', '-d', conn, '-c', sql], capture_output=True, text=True,
                         env={'PGTZ': 'UTC', 'PATH': '/usr/bin:/bin'})
    if out.returncode: problems.append(out.stderr)
    return list(csv.reader(io.StringIO(out.stdout)))
def epoch(text): return datetime.datetime.fromisoformat(text.replace('Z', '+00:00')).timestamp() if text else None
def near(a, b): return (a == '' and b == '') or (a != '' and b != '' and abs(float(a) - float(b)) <= 1e-6 * max(1, abs(float(a))))
byid = {r['PATHID']: r for r in rows['R']}
fps = {r['FILEID']: r['Fingerprint'] for r in rows.get('F', [])}
profiles = {r['PROFILEID']: r for r in rows['P']}
notes = {r['NOTEID']: r for r in rows['N']}
db = {r[0]: r for r in q('SELECT r."Path",r."ACCESS",r."File",r."Fingerprint",extract(epoch from r."Timestamp"),'
    'r."Latitude",r."Longitude",r."Length",i."Path",p."PROFILEMD5",n."NOTEMD5",r."PATHMD5" FROM nv_recordings r '
    'LEFT JOIN nv_recordings i ON i.id=r."INPATHID" LEFT JOIN nv_profiles p ON p.id=r."PROFILEID" '
    'LEFT JOIN nv_notes n ON n.id=r."NOTEID" WHERE r.id<>-1')}
check('recordings', len(db), len(rows['R']))
for r in rows['R']:
    d = db.get(r['Path'])
    if not d: problems.append('missing ' + r['Path']); continue
    check('access', d[1], r['ACCESS']); check('file', d[2], r['File'])
    check('fingerprint of ' + r['Path'], d[3], fps.get(r['PATHID'], ''))
    if abs(float(d[4]) - epoch(r['Timestamp'])) > 1e-3: problems.append('instant of ' + r['Path'])
    for k, col in ((5, 'Latitude'), (6, 'Longitude'), (7, 'Length')):
        if not near(d[k], r[col]): problems.append('%s of %s: %s %s' % (col, r['Path'], d[k], r[col]))
    check('input of ' + r['Path'], d[8], byid[r['INPATHID']]['Path'])
    check('profile of ' + r['Path'], d[9], profiles[r['PROFILEID']]['PROFILEMD5'])
    check('note of ' + r['Path'], d[10], notes[r['NOTEID']]['NOTEMD5'])
    check('key of ' + r['Path'], d[11], r['PATHMD5'])
check('notes', sorted(tuple(x) for x in q('SELECT "NOTEMD5",coalesce("NOTE",\'\') FROM nv_notes')),
      sorted((n['NOTEMD5'], n['NOTE']) for n in rows['N']))
check('profiles', sorted(tuple(x) for x in q('SELECT "PROFILEMD5","Make","Model","Samplerate" FROM nv_profiles')),
      sorted((p['PROFILEMD5'], p['Make'], p['Model'], p['Samplerate']) for p in rows['P']))
b = rows['B'][0]
got = q('SELECT b."Fingerprint",b."Size",b."Recording Records",b."Auto ID Records",extract(epoch from b."Timestamp"),'
        'b."Input Directory",b."Noctivagrant Version",n."NOTEMD5",b.tenant=o.id,b.userid=u.id FROM nv_batches b '
        'JOIN nv_notes n ON n.id=b."NOTEID",nvorgs o,nvusers u')
check('batch', got[0][:4] + got[0][5:], [fingerprint, str(len(body)), str(len(rows['R'])), str(len(rows.get('A', []))),
      b['Input Directory'], b['Noctivagrant Version'], notes[b['NOTEID']]['NOTEMD5'], 't', 't'])
check('batch instant', float(got[0][4]), epoch(b['Timestamp']))
check('email', q('SELECT email FROM nvusers'), [[email.lower()]])
print('\n'.join(problems) if problems else 'DONE')
)PY";

TEST(DatabaseCli, RealBatchImportsReadsBackAndDeletes) {
  REQUIRE_SERVER(db, "cli");
  const std::string root = MakeTempFolder("dbcli");
  const std::string in = root + "/in", out = root + "/out";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(2);
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, set, nullptr, &error)) << error;
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + out + "\n[output/wav]\nenable0=1\n");
  const ProgramResult batch =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::string file = out + "/db-batch.qdb";
  const std::string org = "3f2504e0-4f89-41d3-9a0c-0305e82c3301", email = "Field.Worker@Example.ORG";
  const std::vector<std::string> import = {"--db2pg",  file, "--pgparams", "CREATE" + db.Conn(),
                                           "--dbuuid", org,  "--dbemail",  email};
  const ProgramResult first = RunProgram(NV_BINARY, import);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.find_first_not_of(' '), std::string::npos) << first.out;
  const ProgramResult compare =
      RunProgram(dbtest::Python(), {"-c", kCompare, file, db.PlainConn(), kBatchDatabaseSeed, email});
  EXPECT_EQ(compare.out, "DONE\n") << compare.err;

  // A second import is said in one line, not with the server's words and the script.
  const std::string fingerprint = db.Query("SELECT \"Fingerprint\" FROM nv_batches");
  const std::string digest = db.Digest();
  const ProgramResult again = RunProgram(NV_BINARY, import);
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.err, "Batch " + fingerprint + " is already imported\n");
  EXPECT_EQ(db.Digest(), digest);

  const std::vector<std::string> remove = {"--del2pg", fingerprint, "--pgparams", db.Conn(),
                                           "--dbuuid", org,         "--dbemail",  email};
  const ProgramResult gone = RunProgram(NV_BINARY, remove);
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(db.Query("SELECT (SELECT count(*) FROM nv_batches),(SELECT string_agg(id::text,',') FROM nv_recordings)"),
            "0|-1");
  // Deleting what is no longer there deletes nothing, and says so.
  const ProgramResult twice = RunProgram(NV_BINARY, remove);
  EXPECT_EQ(twice.status, 255);
  EXPECT_EQ(twice.err, "No imported batch " + fingerprint + " belongs to this account\n");
  RemoveTree(root);
}

// A backslash is an ordinary letter of a local file name: the query gives the folder
// and the file name that the batch's own meta table gives.
TEST(DatabaseCli, ABackslashInALocalNameIsNoFolder) {
  REQUIRE_SERVER(db, "backslash");
  const std::string root = MakeTempFolder("dbslash");
  const std::string in = root + "/in", out = root + "/out";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(1);
  set[0].path = "A/back\\slash_20200601_220212.wav";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, set, nullptr, &error)) << error;
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in + "\n[output]\ndirectory=" + out + "\n");
  const ProgramResult batch =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::string org = "5a5a5a5a-1111-4222-8333-444444444444";
  const ProgramResult import =
      RunProgram(NV_BINARY, {"--db2pg", out + "/db-batch.qdb", "--pgparams", "CREATE" + db.Conn(), "--dbuuid", org,
                             "--dbemail", "a@example.org"});
  ASSERT_EQ(import.status, 0) << import.err;
  WriteTextFile(root + "/q.json",
                "{\"type\":\"meta\",\"return\":[{\"table\":\"nv_recordings\",\"field\":\"Path\"},{\"table\":\"nv_"
                "batches\",\"field\":\"Input Directory\"}],\"filter\":[],"
                "\"source\":{\"mode\":\"list\",\"user\":\"*\"}}");
  const ProgramResult query = RunProgram(NV_BINARY, {"--query2pg", root + "/q.json", "--pgparams", db.Conn(),
                                                     "--dbuuid", org, "--dbemail", "a@example.org"});
  ASSERT_EQ(query.status, 0) << query.err;
  WriteTextFile(root + "/query.csv", query.out);
  // A meta query reads no batch row, so its folder is the recording's whole folder:
  // INDIR, FOLDER and IN FILE together name the same file as the batch's table does.
  const char *const folders =
      "import csv,sys\n"
      "for name in sys.argv[1:]:\n"
      "    rows = list(csv.DictReader(open(name, newline='', encoding='utf-8')))\n"
      "    print([('/'.join(x for x in (r['INDIR'], r['FOLDER']) if x), r['IN FILE']) for r in rows])\n";
  const ProgramResult read = RunProgram(dbtest::Python(), {"-c", folders, out + "/meta.csv", root + "/query.csv"});
  ASSERT_EQ(read.status, 0) << read.err;
  const std::string pair = "[('" + in + "/A', 'back\\\\slash_20200601_220212.wav')]\n";
  EXPECT_EQ(read.out, pair + pair);
  RemoveTree(root);
}

TEST(DatabaseCli, ScriptModesRunThroughPsql) {
  REQUIRE_SERVER(db, "clisql");
  const std::string file = dbtest::TempFolder() + "/cli.qdb";
  std::vector<std::string> lines = dbtest::DefinitionLines();
  lines.push_back("N:1,nk1,a note\r\n");
  lines.push_back("B:0,,,,,,cli,2019-05-30T21:30:15Z,5.1.9g,/in,/out,,,,,,,1\r\n");
  lines.push_back("P:1,pk1,,,,,,,,Quellbrook,,,,,,,,,,,,,,,,,,,,,,,,,,\r\n");
  lines.push_back("R:1,md5a,0,/in/a.wav,,a.wav,,1,1,1,,5,,,,,,a.wav,,,,\r\n");
  const dbtest::BuiltFile f = dbtest::BuildFileOfLines(file, lines);
  ASSERT_TRUE(f.ok);
  // A script carries the account as numbers: those of rows the server already holds.
  ASSERT_EQ(db.Query(std::string(kCreateOrgsSql) + kCreateUsersSql +
                     "INSERT INTO nvorgs(uuid) VALUES('3f2504e0-4f89-41d3-9a0c-0305e82c3301');"
                     "INSERT INTO nvusers(email) VALUES('me@x.org');SELECT (SELECT id FROM nvorgs),id FROM nvusers"),
            "1|1");
  // From standard input, as a pipe would give it.
  const ProgramResult script =
      RunProgram(NV_BINARY, {"--db2sql", "-", "--tenant", "1", "--userid", "1"}, {}, ReadTextFile(file));
  ASSERT_EQ(script.status, 0) << script.err;
  std::string err;
  ASSERT_EQ(dbtest::RunPsql(db.PlainConn(), script.out, &err), 0) << err;
  EXPECT_EQ(db.Query("SELECT \"Path\",batchid=(SELECT id FROM nv_batches),tenant,userid FROM nv_recordings WHERE "
                     "id<>-1"),
            "/in/a.wav|t|1|1");
  const ProgramResult del = RunProgram(NV_BINARY, {"--del2sql", f.fingerprint});
  ASSERT_EQ(del.status, 0) << del.err;
  ASSERT_EQ(dbtest::RunPsql(db.PlainConn(), del.out, &err), 0) << err;
  EXPECT_EQ(db.Query("SELECT (SELECT count(*) FROM nv_batches),(SELECT string_agg(id::text,',') FROM nv_recordings)"),
            "0|-1");

  const ProgramResult missing = RunProgram(NV_BINARY, {"--db2sql", file + ".none", "--userid", "1"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "Error: Unable to open " + file + ".none\n");
  EXPECT_EQ(missing.out, "");
  // A connection string meant for the import is not one for the deletion.
  const ProgramResult refused =
      RunProgram(NV_BINARY, {"--del2pg", f.fingerprint, "--pgparams", "CREATE" + db.Conn(), "--dbuuid", "x"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.err.rfind("Unable to connect to database: ", 0), 0u) << refused.err;
}

// A small batch database file, its fingerprint and a query over recordings.
struct ScriptInputs {
  std::string file, fingerprint, query;
};

ScriptInputs MakeScriptInputs(const std::string &tag) {
  ScriptInputs in;
  in.file = dbtest::TempFolder() + "/" + tag + ".qdb";
  std::vector<std::string> lines = dbtest::DefinitionLines();
  lines.push_back("N:1,nk1,a note\r\n");
  lines.push_back("B:0,,,,,,cli,2019-05-30T21:30:15Z,5.1.9g,/in,/out,,,,,,,1\r\n");
  lines.push_back("R:1,md5a,0,/in/a.wav,,a.wav,,1,1,1,,5,,,,,,a.wav,,,,\r\n");
  const dbtest::BuiltFile f = dbtest::BuildFileOfLines(in.file, lines);
  EXPECT_TRUE(f.ok) << f.error;
  in.fingerprint = f.fingerprint;
  in.query = dbtest::TempFolder() + "/" + tag + ".json";
  WriteTextFile(in.query,
                "{\"type\":\"meta\",\"return\":[{\"table\":\"nv_recordings\",\"field\":\"Path\"},{\"table\":\"nv_"
                "batches\",\"field\":\"Input Directory\"}],\"filter\":[],"
                "\"source\":{\"mode\":\"list\"}}");
  return in;
}

// The program with its standard output on a full disk.
ProgramResult RunIntoFullDisk(const std::vector<std::string> &args) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", NV_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  return RunProgram("sh", shell);
}

// Every mode that prints its work checks each write and the last flush: a script that
// did not reach its file is an error, whatever the writer thought of it.
TEST(DatabaseCli, ScriptModesIntoAFullDisk) {
  const ScriptInputs in = MakeScriptInputs("full");
  const std::vector<std::vector<std::string>> modes = {
      {"--db2sql", in.file, "--tenant", "2"},
      {"--db2sql", in.file, "--userid", "3"},
      {"--query2sql", in.query, "--userid", "3"},
      {"--del2sql", in.fingerprint},
      {"--del2sql", in.fingerprint, "--dbuuid", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "--dbemail", "me@x.org"},
  };
  for (const std::vector<std::string> &args : modes) {
    const ProgramResult fine = RunProgram(NV_BINARY, args);
    EXPECT_EQ(fine.status, 0) << args[0] << " " << fine.err;
    EXPECT_FALSE(fine.out.empty()) << args[0];
    const ProgramResult full = RunIntoFullDisk(args);
    EXPECT_EQ(full.status, 255) << args[0];
    EXPECT_EQ(full.err, "Error: cannot write standard output: No space left on device\n") << args[0];
  }
}

// The blanks "--db2pg" prints only show it is alive: into a full disk or a pipe whose
// reader has gone they stop, said once, and the import's own verdict is the run's,
// whether it committed or was refused.
TEST(DatabaseCli, ImportDecidesWhateverBecomesOfTheBlanks) {
  REQUIRE_SERVER(db, "cliblanks");
  const ScriptInputs in = MakeScriptInputs("blanks");
  const std::vector<std::string> import = {
      "--db2pg",   in.file,   "--pgparams", "CREATE" + db.Conn(), "--dbuuid", "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
      "--dbemail", "me@x.org"};
  const std::string warning =
      "Warning: the progress blanks cannot be written to standard output (%s); the import "
      "goes on without them\n";
  auto said = [&](const char *reason) {
    std::string text = warning;
    return text.replace(text.find("%s"), 2, reason);
  };
  const ProgramResult full = RunIntoFullDisk(import);
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, said("No space left on device"));
  EXPECT_EQ(db.Query("SELECT \"Fingerprint\" FROM nv_batches"), in.fingerprint);

  // A reader that stops at once: without SIGPIPE ignored the first blank would kill the
  // run (status 141 through pipefail); the refused second import decides instead.
  std::vector<std::string> shell = {"-c", "set -o pipefail; \"$0\" \"$@\" | true", NV_BINARY};
  shell.insert(shell.end(), import.begin(), import.end());
  const ProgramResult closed = RunProgram("bash", shell);
  EXPECT_EQ(closed.status, 255) << closed.err;
  EXPECT_EQ(closed.err, said("Broken pipe") + "Batch " + in.fingerprint + " is already imported\n");
}

// A script carries the account as numbers; an organisation id and an e-mail need a
// server to become them, so the script modes refuse them alone and name the way out.
TEST(DatabaseCli, ScriptsCannotLookUpAnAccount) {
  const ScriptInputs in = MakeScriptInputs("identity");
  const std::string org = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string db2sql =
      "--db2sql cannot look up the account of --dbuuid/--dbemail (a script is written "
      "without a server): give --userid and --tenant, or use --db2pg\n";
  const std::string query2sql =
      "--query2sql cannot look up the account of --dbuuid/--dbemail (a script is written "
      "without a server): give --userid and --tenant, or use --query2pg\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--db2sql", in.file, "--dbuuid", org, "--dbemail", "me@x.org"}, db2sql},
      {{"--db2sql", in.file, "--dbemail", "me@x.org"}, db2sql},
      {{"--db2sql", "-", "--dbuuid", org}, db2sql},
      {{"--query2sql", in.query, "--dbuuid", org, "--dbemail", "me@x.org"}, query2sql},
      {{"--query2sql", in.query, "--dbemail", "me@x.org"}, query2sql},
  };
  for (const auto &c : refused) {
    const ProgramResult r = RunProgram(NV_BINARY, c.args);
    EXPECT_EQ(r.status, 255) << c.args[0] << " " << c.args[2];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // With the numbers the script is written for them; a query keeps the organisation
  // for its folder terms.
  const ProgramResult numbered =
      RunProgram(NV_BINARY, {"--db2sql", in.file, "--userid", "3", "--tenant", "2", "--dbuuid", org});
  ASSERT_EQ(numbered.status, 0) << numbered.err;
  EXPECT_NE(numbered.out.find("SELECT 2,3,"), std::string::npos);
  const ProgramResult query =
      RunProgram(NV_BINARY, {"--query2sql", in.query, "--userid", "3", "--dbuuid", org, "--dbreadaccess", "site_1"});
  ASSERT_EQ(query.status, 0) << query.err;
  EXPECT_NE(query.out.find("/@" + org + "/site"), std::string::npos) << query.out;
}

}  // namespace cli_test
