// The mistakes a new user makes, each through the real program: a misspelt key or
// section, a misspelt mode, a script mode without an account, a database without the
// program's tables, a missing --guano or --form file, an input folder that cannot be
// listed, a bad word in a query and a real-time recording at a low rate in bat mode.
// Each is said in one line on standard error (the whole of it), with its exit status,
// and nothing on standard output.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace mistake_test {

NV_THREADED_SUITE(Mistakes)

struct Mistake {
  // Each case's name also names its test and goes into its database name, so it sticks to
  // lowercase letters, digits and underscores, e.g. "import_without_tables".
  const char *name;
  // Each pair is a path and its text, and both pass through BatchFolders::Fill before writing, so
  // settings text may use $IN, $OUT and $ROOT.
  std::vector<std::pair<std::string, std::string>> files;  // written below $ROOT
  std::vector<std::string> args;
  // For example, "Error: Unknown field Pth of nv_recordings (fields: id, tenant, userid, *"
  // accepts any standard error that starts with that text and holds a single newline, at its end.
  std::string line;  // the whole of standard error; a '*' at its end: one line beginning so
  int status;
  // Cases fill these fields by position, so rate, server and recordings must keep this order after
  // status.
  uint32_t rate = 0;    // a recording of this rate in $IN (0: none)
  bool server = false;  // $CONN: an empty database of its own on the test server
  // Read only when rate is nonzero; recording i is written as r<i>.wav with its own noise seed.
  int recordings = 1;   // how many of that rate
};

// A first value, "" without one, "<error ...>" when the statement failed.
std::string Exec(const std::string &conn, const std::string &sql) {
  // Opens a new connection for each statement and closes it before returning.
  PGconn *c = PQconnectdb(conn.c_str());
  // The empty processor drops server notices, such as the one DROP DATABASE IF EXISTS gives for an
  // absent database, so they do not reach the test's standard error.
  PQsetNoticeProcessor(
      c, [](void *, const char *) {}, nullptr);
  PGresult *r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  std::string out;
  // Both a completed command and a returned row set count as success and give "", so CREATE
  // DATABASE can be checked against "".
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = "<error " + std::string(PQresultErrorMessage(r)) + ">";
  PQclear(r);
  PQfinish(c);
  return out;
}

class Mistakes : public ::testing::TestWithParam<Mistake> {
protected:
  // database_ stays empty in cases without a server and in skipped cases, because the skip comes
  // before it is set, so only a database this case made is dropped.
  void TearDown() override {
    if (!database_.empty()) Exec(base_, "DROP DATABASE IF EXISTS " + database_);
  }
  // base_ holds the connection parameters from NV_TEST_PG; database_ holds the name of the
  // database made for this case.
  std::string base_, database_;
};

TEST_P(Mistakes, SaidInOneLineWithItsStatus) {
  const Mistake &m = GetParam();
  BatchFolders f("mistake");
  std::string conn;
  if (m.server) {
    const char *base = getenv("NV_TEST_PG");
    // Outside CI a missing NV_TEST_PG only skips the case; under CI it is also recorded as a
    // failure, so a server case cannot pass there without running.
    if (!base || !*base) {
      const char *ci = getenv("CI");
      if (ci && std::string(ci) == "true") ADD_FAILURE() << "NV_TEST_PG is not set under CI";
      GTEST_SKIP() << "NV_TEST_PG not set";
    }
    base_ = base;
    // The process id keeps test processes that run at the same time from sharing a database, e.g.
    // "mistake_import_without_tables_4242".
    database_ = std::string("mistake_") + m.name + "_" + std::to_string(getpid());
    // A database left by an earlier run under the same pid is dropped first, so CREATE can
    // succeed.
    Exec(base_, "DROP DATABASE IF EXISTS " + database_);
    ASSERT_EQ(Exec(base_, "CREATE DATABASE " + database_), "");
    conn = base_ + " dbname=" + database_;
  }
  for (const auto &file : m.files) WriteTextFile(f.root + "/" + file.first, f.Fill(file.second));
  for (int i = 0; m.rate != 0 && i < m.recordings; ++i) {
    fixtures::WavParts wav;
    wav.sampleRate = m.rate;
    // m.rate / 4 samples make a quarter second, e.g. 12000 samples at 48000 Hz, and the seed 7 + i
    // makes each recording's noise different.
    wav.samples = fixtures::NoiseSamples(static_cast<int>(m.rate / 4), 300, 7 + i);
    ASSERT_TRUE(fixtures::WriteBytes(f.in + "/r" + std::to_string(i) + ".wav", fixtures::BuildWav(wav)));
  }
  std::vector<std::string> args;
  for (const std::string &a : m.args) {
    std::string arg = f.Fill(a);
    const size_t at = arg.find("$CONN");
    // Only the first "$CONN" is replaced, and 5 is its length. In cases without a server, conn is
    // empty and the placeholder disappears.
    if (at != std::string::npos) arg.replace(at, 5, conn);
    args.push_back(arg);
  }
  // The working directory is f.root, which is why the cases can name s.ini or nosuch.txt relative
  // to it. HOME points at the test's own home folder and TZ is fixed to UTC.
  const ProgramResult r = RunProgram(NV_BINARY, args, {{"HOME", f.home}, {"TZ", "UTC"}}, "", f.root);
  // The expected line is filled as well, so "$ROOT/nosuch" matches the real path the program
  // prints.
  const std::string line = f.Fill(m.line);
  if (!line.empty() && line.back() == '*') {
    // rfind(prefix, 0) can only match at position 0, so this is a starts-with test on the text
    // before the '*'.
    EXPECT_EQ(r.err.rfind(line.substr(0, line.size() - 1), 0), 0u) << r.err;
    // The first newline must be the last character, e.g. "abc\n" gives 3 == 4 - 1, so the whole of
    // standard error is one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  } else {
    // Without a '*' the match is exact, so an empty expected line demands a silent run.
    EXPECT_EQ(r.err, line);
  }
  EXPECT_EQ(r.status, m.status) << r.err;
  EXPECT_EQ(r.out, "");
}

// Sets mode 0 and the input and output folders, written as placeholders that Fill resolves for
// each case.
const char *const kSettings = "[global]\nmode=0\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n";
// Lists the Path field of nv_recordings; bad_query_word copies this text and replaces "Path" with
// "Pth".
const char *const kQuery =
    "{\"type\":\"meta\",\"return\":[{\"table\":\"nv_recordings\",\"field\":\"Path\"}],\"filter\":[],"
    "\"source\":{\"mode\":\"list\"}}";
const char *const kOrg = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// The common tail of the import_without_tables message, which puts the missing table's name in
// front of it.
const std::string kNoTables =
    " one of the program's tables: put CREATE before the connection string of a --db2pg import to make them\n";

// The silent cases, such as the byte order mark, the one valid form and te=1, pin down where each
// warning stops applying.
std::vector<Mistake> Cases() {
  const std::string settings = kSettings;
  return {
      {"misspelt_key",
       {{"s.ini", settings + "[output/wav]\nenabel0=1\n"}},
       {"--batch", "s.ini"},
       "Warning: settings file s.ini: key enabel0 of section [output/wav] is not read by the program (nearest: "
       "enable0); it is ignored\n",
       0,
       384000},
      {"unknown_section",
       {{"s.ini", settings + "[output/wave]\nenable0=1\n"}},
       {"--batch", "s.ini"},
       "Warning: settings file s.ini: section [output/wave] is not read by the program (nearest: [output/wav]); its "
       "keys are ignored\n",
       0,
       384000},
      // The key nobody reads is named before the refusal it explains.
      {"misspelt_mode",
       {{"s.ini", "[global]\nmdoe=0\n"}},
       {"--batch", "s.ini"},
       "Warning: settings file s.ini: key mdoe of section [global] is not read by the program (nearest: mode); it "
       "is ignored\nError: Mode not set ([global] mode in s.ini)\n",
       255},
      {"mode_cut_short",
       {{"s.ini", "[global]\nmod=0\n"}},
       {"--batch", "s.ini"},
       "Warning: settings file s.ini: key mod of section [global] is not read by the program (nearest: mode); it "
       "is ignored\nError: Mode not set ([global] mode in s.ini)\n",
       255},
      {"misspelt_key_before_a_refused_value",
       {{"s.ini", settings + "[output]\nmax=-1\n[output/wav]\nenabel0=1\n"}},
       {"--batch", "s.ini"},
       "Warning: settings file s.ini: key enabel0 of section [output/wav] is not read by the program (nearest: "
       "enable0); it is ignored\nSetting /output/max value -1 is not within 0 to 86400\n",
       255},
      // A project file or a forms file that would change nothing is named.
      {"project_file_without_its_version_line",
       {{"s.ini", settings}, {"p.txt", "Note: Box 3\nLoc Position: 45.1 -73.9\n"}},
       {"--batch", "s.ini", "--guano", "p.txt"},
       "Warning: p.txt is not GUANO text: its first line must be GUANO|Version:1.0\n",
       0,
       384000},
      {"project_file_of_another_version",
       {{"s.ini", settings}, {"p.txt", "GUANO|Version: 2.0\nNote: Box 3\n"}},
       {"--batch", "s.ini", "--guano", "p.txt"},
       "Warning: p.txt is not GUANO text: its first line must be GUANO|Version:1.0\n",
       0,
       384000},
      {"empty_project_file",
       {{"s.ini", settings}, {"p.txt", ""}},
       {"--batch", "s.ini", "--guano", "p.txt"},
       "Warning: p.txt is not GUANO text: its first line must be GUANO|Version:1.0\n",
       0,
       384000},
      {"project_file_with_a_byte_order_mark",
       {{"s.ini", settings}, {"p.txt", "\xEF\xBB\xBFGUANO|Version: 1.0\nNote: Box 3\n"}},
       {"--batch", "s.ini", "--guano", "p.txt"},
       "",
       0,
       384000},
      {"forms_file_with_a_misnamed_form",
       {{"s.ini", settings},
        {"f.xml", "<MetaForms><Form name=\"Meta.csv\"><Field><Key>X</Key></Field></Form></MetaForms>"}},
       {"--batch", "s.ini", "--form", "f.xml"},
       "Warning: forms file f.xml defines none of the forms the program uses (project, nv_batches, batch.csv, "
       "nv_profiles, nv_recordings, meta.csv, nv_autoids, autoid.csv, nv_clusters, cluster.csv, nv_reviews; names "
       "are compared exactly): the built-in forms are used\n",
       0,
       384000},
      {"forms_file_with_one_form",
       {{"s.ini", settings},
        {"f.xml", "<MetaForms><Form name=\"meta.csv\"><Field><Key>X</Key></Field></Form></MetaForms>"}},
       {"--batch", "s.ini", "--form", "f.xml"},
       "",
       0,
       384000},
      {"import_script_without_account",
       {},
       {"--db2sql", "x.qdb"},
       "--db2sql needs an account: give --tenant and --userid, or use --db2pg with --dbuuid and --dbemail\n",
       255},
      {"query_script_without_account",
       {{"q.json", kQuery}},
       {"--query2sql", "q.json"},
       "--query2sql needs an account: give --tenant and --userid, or use --query2pg with --dbuuid and --dbemail\n",
       255},
      {"import_without_tables",
       {{"x.qdb", "x"}},
       {"--db2pg", "x.qdb", "--pgparams", "$CONN", "--dbuuid", kOrg, "--dbemail", "me@example.org"},
       "The database has no table nvorgs," + kNoTables,
       255,
       0,
       true},
      {"missing_guano_file",
       {{"s.ini", settings}},
       {"--batch", "s.ini", "--guano", "nosuch.txt"},
       "Error reading nosuch.txt: No such file or directory\n",
       255},
      {"missing_form_file",
       {{"s.ini", settings}},
       {"--batch", "s.ini", "--form", "nosuch.xml"},
       "Error loading nosuch.xml: Unable to open file: No such file or directory\n",
       255},
      {"input_folder_not_there",
       {{"s.ini", "[global]\nmode=0\n[input]\ndirectory=$ROOT/nosuch\n[output]\ndirectory=$OUT\n"}},
       {"--batch", "s.ini"},
       "Unable to list input folder $ROOT/nosuch: No such file or directory\n",
       255},
      {"bad_query_word",
       {{"q.json", std::string(kQuery).replace(std::string(kQuery).find("Path"), 4, "Pth")}},
       {"--query2sql", "q.json", "--userid", "1"},
       "Error: Unknown field Pth of nv_recordings (fields: id, tenant, userid, *",
       255},
      {"real_time_recording_in_bat_mode",
       {{"s.ini", settings}},
       {"--batch", "s.ini"},
       "Warning: 1 recording of 96 kHz or less was read as ten times time-expanded, as its metadata gives no "
       "expansion; [input/wav] te=1 reads such recordings in real time\n",
       0,
       48000},
      // Counted over the whole batch, whichever worker read each.
      {"real_time_recordings_counted",
       {{"s.ini", "[global]\nmode=0\nthreads=3\n[input]\ndirectory=$IN\n[output]\ndirectory=$OUT\n"}},
       {"--batch", "s.ini"},
       "Warning: 5 recordings of 96 kHz or less were read as ten times time-expanded, as their metadata gives no "
       "expansion; [input/wav] te=1 reads such recordings in real time\n",
       0,
       48000,
       false,
       5},
      // The setting the line names: the same recording read as real time, without a word.
      {"real_time_recording_said_so",
       {{"s.ini", settings + "[input/wav]\nte=1\n"}},
       {"--batch", "s.ini"},
       "",
       0,
       48000},
  };
}

// The fourth argument turns each case's name into its test name, so a failure names the mistake.
INSTANTIATE_TEST_SUITE_P(Table, Mistakes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Mistake> &info) { return std::string(info.param.name); });

}  // namespace mistake_test
