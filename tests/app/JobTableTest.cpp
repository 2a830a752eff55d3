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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
NV_THREADED_TEST(JobTable, ServerThatFallsSilentCostsTheLastRowOnlyItsBound)

// Listens on a loopback port the kernel picks; the port, or 0 when none could be had.
int ListenOnLoopback(int socket) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(socket, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(socket, 8) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

// A peer that takes connections (the kernel completes them) and never says a word.
class SilentPeer {
public:
  SilentPeer() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) { port_ = ListenOnLoopback(socket_); }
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

// A server that takes the connection and the session's set-up, then falls silent at the
// first update, as a stopped backend or a hung proxy does. Served from the test's own
// thread while the program runs.
class MutePostgres {
public:
  MutePostgres() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) { port_ = ListenOnLoopback(listener_); }
  ~MutePostgres() {
    if (client_ >= 0) close(client_);
    close(listener_);
  }
  int Port() const { return port_; }
  // No TLS or GSS request first: the start-up message is the client's first.
  std::string Params() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=x user=x sslmode=disable gssencmode=disable";
  }
  // Answers the start-up and every SET; returns the first other statement, "" when none
  // came within ms.
  std::string AwaitUpdate(int ms) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::string();
    client_ = accept(listener_, nullptr, nullptr);
    std::string startup;
    if (client_ < 0 || !Take(4, &startup)) return std::string();
    const uint32_t length = Count(startup, 0);
    if (length < 8 || !Take(length - 4, &startup)) return std::string();
    std::string hello = Message('R', std::string(4, '\0'));
    const char *const settings[][2] = {
        {"server_version", "15.0"}, {"client_encoding", "UTF8"}, {"standard_conforming_strings", "on"}};
    for (const auto &setting : settings) {
      hello += Message('S', std::string(setting[0]) + '\0' + setting[1] + '\0');
    }
    hello += Message('K', std::string(8, '\1')) + Message('Z', "I");
    if (!Give(hello)) return std::string();
    for (;;) {
      std::string head, body;
      if (!Take(5, &head) || Count(head, 1) < 4 || !Take(Count(head, 1) - 4, &body)) return std::string();
      const std::string sql = body.substr(0, body.find('\0'));
      if (head[0] != 'Q' || sql.rfind("SET ", 0) != 0) return sql;
      if (!Give(Message('C', std::string("SET", 4)) + Message('Z', "I"))) return std::string();
    }
  }

private:
  static uint32_t Count(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  }
  static std::string Message(char type, const std::string &body) {
    const uint32_t n = static_cast<uint32_t>(body.size() + 4);
    std::string m(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>(n >> shift & 0xff);
    return m + body;
  }
  bool Take(size_t n, std::string *into) {
    into->clear();
    while (into->size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      pollfd p = {client_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char b[4096];
      const ssize_t got = read(client_, b, std::min(sizeof b, n - into->size()));
      if (got <= 0) return false;
      into->append(b, static_cast<size_t>(got));
    }
    return true;
  }
  bool Give(const std::string &bytes) {
    return write(client_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  int listener_;
  int client_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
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

// A connection made and then left unanswered (a stopped backend, a hung proxy) holds
// the batch's last row no longer than its bound: the update is dropped with its line and
// the batch ends as it would have. A signal while that row is waited for ends the run at
// once, with the batch's record and its line, as it ends the batch.
TEST(JobTable, ServerThatFallsSilentCostsTheLastRowOnlyItsBound) {
  const struct {
    const char *name;
    const char *waitSeconds;
    bool signal;
    int status;
    const char *said;  // after the input's line
    double within;     // seconds from the update to the end
  } cases[] = {
      {"bound", "1", false, 0, "PG update error no answer within 1 s\n", 6.0},
      {"signal", "60", true, 255, "Batch interrupted after 1 of 1 recordings\n", 6.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = MakeTempFolder("jobmute");
    mkdir((root + "/in").c_str(), 0755);
    WriteTextFile(root + "/in/a.wav", "not a recording");
    WriteTextFile(root + "/s.ini",
                  "[global]\nmode=0\n[input]\ndirectory=" + root + "/in\n[output]\ndirectory=" + root + "/out\n");
    MutePostgres server;
    ASSERT_GT(server.Port(), 0);
    const pid_t pid =
        SpawnProgram(NV_BINARY, {"--batch", root + "/s.ini", "--awsjobid", "5", "--pgparams", server.Params()},
                     {{"HOME", root}, {"NV_JOB_WAIT_SECONDS", c.waitSeconds}}, root + "/out.txt", root + "/err.txt");
    ASSERT_GT(pid, 0);
    const std::string update = server.AwaitUpdate(20000);
    const auto asked = std::chrono::steady_clock::now();
    if (c.signal && !update.empty()) kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && SecondsSince(asked) < 30) usleep(20000);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    const double took = SecondsSince(asked);
    // The last row, at 100 percent, is the one left unanswered.
    EXPECT_EQ(update.rfind("UPDATE nvjobs SET ", 0), 0u) << update;
    EXPECT_NE(update.find("prog_pct=100,"), std::string::npos) << update;
    EXPECT_LT(took, c.within);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(ReadTextFile(root + "/err.txt"), root + "/in/a.wav: bad header\n" + c.said);
    EXPECT_TRUE(wxFileName::FileExists(wxString::FromUTF8(root + "/out/db-batch.qdb")));
    RemoveTree(root);
  }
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
