// The job table against a real PostgreSQL server (NV_TEST_PG, a libpq connection
// string; scripts/test.sh starts a throw-away server). Without it the tests skip, except
// under CI=true, where a missing server is a failure.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <wx/filename.h>

#include "app/JobTable.h"
#include "fixtures/ByteBuilder.h"
#include "fixtures/CiRequired.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace job_table_test {

NV_THREADED_TEST(JobTable, BatchReportsItsEndAtOneHundredPercent)
NV_THREADED_TEST(JobTable, CancelledJobEndsTheBatchAtOnce)
NV_THREADED_TEST(JobTable, UnreachableServerIsSaidAndTheBatchRuns)
NV_THREADED_TEST(JobTable, SilentServerAndLockedRowCostTheBatchOnlyTheirBound)
NV_THREADED_TEST(JobTable, MissingRowIsSaidOnce)
NV_THREADED_TEST(JobTable, SignalEndsTheBatchWhileTheTableIsWaitedFor)

// A peer that takes connections (the kernel completes them) and never says a word.
class SilentPeer {
public:
  SilentPeer() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(socket_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(socket_, 8) == 0 &&
        getsockname(socket_, reinterpret_cast<sockaddr *>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPeer() { close(socket_); }
  int Port() const { return port_; }
  std::string Params() const { return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=x user=x"; }
  // Waits (up to ms) until a client has connected; true when one did.
  bool AwaitClient(int ms) {
    pollfd p = {socket_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    const int client = accept(socket_, nullptr, nullptr);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

private:
  int socket_;
  int port_ = 0;
  std::vector<int> clients_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ServerOrSkip() {
  const char *conn = getenv("NV_TEST_PG");
  if (conn && *conn) return conn;
  const char *ci = getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "NV_TEST_PG is not set under CI";
  return std::string();
}

#define REQUIRE_SERVER(var)                              \
  const std::string var = ServerOrSkip();                \
  if (var.empty()) GTEST_SKIP() << "NV_TEST_PG not set"; \
  do {                                                   \
  } while (0)

class Server {
public:
  explicit Server(const std::string &conn) : conn_(PQconnectdb(conn.c_str())) {}
  ~Server() { PQfinish(conn_); }
  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Runs one statement; the first column of the first row, or "<null>", "<none>", "<error ...>".
  std::string Exec(const std::string &sql) {
    PGresult *r = PQexec(conn_, sql.c_str());
    std::string out;
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      out = "<error " + std::string(PQresultErrorMessage(r)) + ">";
    } else if (PQntuples(r) == 0 || PQnfields(r) == 0) {
      out = "<none>";
    } else if (PQgetisnull(r, 0, 0)) {
      out = "<null>";
    } else {
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    return out;
  }

private:
  PGconn *conn_;
};

// A job row of its own for each test process: tests may run in parallel on one server.
long NewJob(Server &db, const std::string &canceled) {
  db.Exec(
      "CREATE TABLE IF NOT EXISTS nvjobs (id bigint PRIMARY KEY, prog_last timestamptz, prog_msg text, "
      "prog_pct integer, infiles integer, ingb double precision, canceled text)");
  const long id = 100000 + static_cast<long>(getpid()) * 10 + (canceled.empty() ? 0 : 1);
  db.Exec("DELETE FROM nvjobs WHERE id=" + std::to_string(id));
  db.Exec("INSERT INTO nvjobs (id, canceled) VALUES (" + std::to_string(id) + "," +
          (canceled.empty() ? std::string("NULL") : "'" + canceled + "'") + ")");
  return id;
}

TEST(JobTable, ProgressRowIsWrittenAndReadsTheCancellation) {
  REQUIRE_SERVER(conn);
  Server db(conn);
  ASSERT_TRUE(db.Ok());
  const long id = NewJob(db, "");
  JobTable job;
  ASSERT_TRUE(job.Connect(wxString::FromUTF8(conn)));
  wxString cancelledBy, error;
  const wxString status = wxString::FromUTF8("Batch size: 2 files 0.001 GB\r\nit's \xc3\xa9");
  ASSERT_TRUE(job.Update(id, status, 42, 7, 0.5, true, &cancelledBy, &error)) << error;
  EXPECT_EQ(cancelledBy, "");
  const std::string where = " FROM nvjobs WHERE id=" + std::to_string(id);
  EXPECT_EQ(db.Exec("SELECT prog_msg" + where), std::string(status.utf8_str()));
  EXPECT_EQ(db.Exec("SELECT prog_pct" + where), "42");
  EXPECT_EQ(db.Exec("SELECT infiles" + where), "7");
  EXPECT_EQ(db.Exec("SELECT ingb" + where), "0.5");
  EXPECT_EQ(db.Exec("SELECT prog_last IS NOT NULL" + where), "t");

  db.Exec("UPDATE nvjobs SET canceled='alice' WHERE id=" + std::to_string(id));
  ASSERT_TRUE(job.Update(id, status, 43, 7, 0.5, true, &cancelledBy, &error)) << error;
  EXPECT_EQ(cancelledBy, "alice");
  // The final row asks for nothing back.
  ASSERT_TRUE(job.Update(id, status, 100, 8, 0.75, false, &cancelledBy, &error)) << error;
  EXPECT_EQ(cancelledBy, "");
  EXPECT_EQ(db.Exec("SELECT prog_pct" + where), "100");
}

TEST(JobTable, FailedUpdateCarriesTheServersMessage) {
  REQUIRE_SERVER(conn);
  JobTable job;
  // A search path without the table.
  ASSERT_TRUE(job.Connect(wxString::FromUTF8(conn + " options='-csearch_path=nv_no_such_schema'")));
  wxString cancelledBy, error;
  EXPECT_FALSE(job.Update(1, "x", 1, 1, 0, true, &cancelledBy, &error));
  EXPECT_NE(error.Find("nvjobs"), wxNOT_FOUND) << error;
  JobTable bad;
  wxString connectError;
  EXPECT_FALSE(bad.Connect("host=/nonexistent/socket/dir connect_timeout=2", &connectError));
  EXPECT_NE(connectError.Find("/nonexistent/socket/dir"), wxNOT_FOUND) << connectError;
  EXPECT_FALSE(bad.IsConnected());
}

TEST(JobTable, BatchReportsItsEndAtOneHundredPercent) {
  REQUIRE_SERVER(conn);
  Server db(conn);
  ASSERT_TRUE(db.Ok());
  const long id = NewJob(db, "");
  const std::string root = MakeTempFolder("job");
  mkdir((root + "/in").c_str(), 0755);
  for (const char *name : {"/in/a.wav", "/in/b.wav", "/in/c.qbc"}) WriteTextFile(root + name, "not a recording");
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + root +
                                     "/out\nnoise=0\n");
  const ProgramResult r = RunProgram(
      NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", std::to_string(id), "--pgparams", conn}, {{"HOME", root}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string where = " FROM nvjobs WHERE id=" + std::to_string(id);
  EXPECT_EQ(db.Exec("SELECT prog_pct" + where), "100");
  // Every input opened counts, readable or not.
  EXPECT_EQ(db.Exec("SELECT infiles" + where), "3");
  EXPECT_EQ(db.Exec("SELECT position('Batch size: 3 files' in prog_msg)" + where), "1");
  RemoveTree(root);
}

TEST(JobTable, CancelledJobEndsTheBatchAtOnce) {
  REQUIRE_SERVER(conn);
  Server db(conn);
  ASSERT_TRUE(db.Ok());
  const long id = NewJob(db, "bob");
  const std::string root = MakeTempFolder("cancel");
  mkdir((root + "/in").c_str(), 0755);
  // Hours of silence, sparse on disk: the batch is still reading it when the job row's
  // cancel is seen.
  const uint32_t dataBytes = 0xF0000000u;
  const std::string wav = root + "/in/long.wav";
  ASSERT_TRUE(fixtures::WriteBytes(wav, fixtures::ByteBuilder()
                                            .Text("RIFF")
                                            .U32LE(36 + dataBytes)
                                            .Text("WAVE")
                                            .Text("fmt ")
                                            .U32LE(16)
                                            .U16LE(1)
                                            .U16LE(1)
                                            .U32LE(384000)
                                            .U32LE(768000)
                                            .U16LE(2)
                                            .U16LE(16)
                                            .Text("data")
                                            .U32LE(dataBytes)
                                            .Take()));
  ASSERT_EQ(truncate(wav.c_str(), 44 + static_cast<off_t>(dataBytes)), 0);
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + root +
                                     "/in\n[output]\ndirectory=" + root + "/out\nnoise=0\n");
  const ProgramResult r = RunProgram(
      NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", std::to_string(id), "--pgparams", conn}, {{"HOME", root}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Job cancelled by user bob\n");
  // No final row: the last progress row stays below 100.
  EXPECT_NE(db.Exec("SELECT prog_pct FROM nvjobs WHERE id=" + std::to_string(id)), "100");
  RemoveTree(root);
}

// Neither a server that never answers nor a row another session holds locked keeps a
// batch from its end: each is waited for no longer than its bound, said in one line,
// and the batch ends as it would have.
TEST(JobTable, SilentServerAndLockedRowCostTheBatchOnlyTheirBound) {
  const std::string root = MakeTempFolder("jobwait");
  mkdir((root + "/in").c_str(), 0755);
  WriteTextFile(root + "/in/a.wav", "not a recording");
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + root + "/out\n");
  SilentPeer silent;
  ASSERT_GT(silent.Port(), 0);
  auto start = std::chrono::steady_clock::now();
  ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", "5", "--pgparams", silent.Params()},
                 {{"HOME", root}, {"NV_JOB_WAIT_SECONDS", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string bad = root + "/in/a.wav: bad header\n";
  EXPECT_EQ(r.err, bad + "PG connect error no answer within 1 s\n");
  EXPECT_LT(SecondsSince(start), 10.0);

  const char *conn = getenv("NV_TEST_PG");
  if (!conn || !*conn) {
    RemoveTree(root);
    if (InCi()) FAIL() << "NV_TEST_PG is not set under CI";
    GTEST_SKIP() << "NV_TEST_PG not set: the locked row is not tried";
  }
  Server db(conn), holder(conn);
  ASSERT_TRUE(db.Ok() && holder.Ok());
  const long id = NewJob(db, "");
  holder.Exec("BEGIN");
  ASSERT_NE(holder.Exec("SELECT id FROM nvjobs WHERE id=" + std::to_string(id) + " FOR UPDATE"), "<none>");
  start = std::chrono::steady_clock::now();
  r = RunProgram(NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", std::to_string(id), "--pgparams", conn},
                 {{"HOME", root}, {"NV_JOB_WAIT_SECONDS", "1"}});
  const double took = SecondsSince(start);
  holder.Exec("ROLLBACK");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(bad + "PG update error ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("statement timeout"), std::string::npos) << r.err;
  EXPECT_LT(took, 10.0);
  // The dropped update never landed.
  EXPECT_EQ(db.Exec("SELECT prog_pct FROM nvjobs WHERE id=" + std::to_string(id)), "<null>");
  RemoveTree(root);
}

TEST(JobTable, MissingRowIsSaidOnce) {
  REQUIRE_SERVER(conn);
  Server db(conn);
  ASSERT_TRUE(db.Ok());
  NewJob(db, "");  // the table is there, the row asked for is not
  const std::string root = MakeTempFolder("jobrow");
  mkdir((root + "/in").c_str(), 0755);
  WriteTextFile(root + "/in/a.wav", "not a recording");
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + root + "/out\n");
  const ProgramResult r = RunProgram(
      NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", "999999999", "--pgparams", conn}, {{"HOME", root}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, root + "/in/a.wav: bad header\nJob 999999999 has no row in nvjobs: progress is not reported\n");
  RemoveTree(root);
}

// A SIGTERM while the job table is being waited for ends the batch with its record at
// once, not after the wait.
TEST(JobTable, SignalEndsTheBatchWhileTheTableIsWaitedFor) {
  const std::string root = MakeTempFolder("jobsignal");
  mkdir((root + "/in").c_str(), 0755);
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + root + "/out\n");
  SilentPeer silent;
  ASSERT_GT(silent.Port(), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      SpawnProgram(NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", "5", "--pgparams", silent.Params()},
                   {{"HOME", root}, {"NV_JOB_WAIT_SECONDS", "60"}}, root + "/out.txt", root + "/err.txt");
  ASSERT_GT(pid, 0);
  const bool connected = silent.AwaitClient(20000);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(connected);
  EXPECT_LT(SecondsSince(start), 20.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::string err = ReadTextFile(root + "/err.txt");
  EXPECT_NE(err.find("Batch interrupted after 0 of 0 recordings\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("PG connect error"), std::string::npos) << err;
  EXPECT_TRUE(wxFileName::FileExists(wxString::FromUTF8(root + "/out/db-batch.qdb")));
  RemoveTree(root);
}

// The batch runs without job rows, and says why on standard error.
TEST(JobTable, UnreachableServerIsSaidAndTheBatchRuns) {
  const std::string root = MakeTempFolder("nojob");
  mkdir((root + "/in").c_str(), 0755);
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + root + "/out\n");
  const ProgramResult r = RunProgram(
      NV_BINARY,
      {"--batch", root + "/s.ini", "--awsjobid", "5", "--pgparams", "host=/nonexistent/socket/dir connect_timeout=2"},
      {{"HOME", root}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("PG connect error ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("/nonexistent/socket/dir"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << r.err;
  // libpq indents its hint line with a tab: shown as a space, never escaped.
  EXPECT_NE(r.err.find("\n Is the server running"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\\x09"), std::string::npos) << r.err;
  RemoveTree(root);
}

}  // namespace job_table_test
