// An auto-ID query with review "latest" and organisation "*" over 100,000 imported
// auto-ID rows (1000 recordings, every tenth detection reviewed): building the
// statement in-process, the server's planning and execution of it (EXPLAIN ANALYZE),
// the runner streaming the rows as CSV into a null stream against psql -At -F, printing
// the same statement, and the runner's peak memory growth at 10,000 and 100,000 rows.
// The ratios of one run are printed at the end. The server is NV_TEST_PG
// (scripts/pg-test-server.sh).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <wx/app.h>
#include <wx/utils.h>

#include "database/BatchDatabaseWriter.h"
#include "database/DB2PG.h"
#include "database/QUERY2PG.h"
#include "database/QUERY2SQL.h"
#include "fixtures/BatchDbLines.h"
#include "foundation/MetaFormSelection.h"

#include "BenchDatabase.h"
#include "BenchRun.h"

namespace {

// The detection index is split by this count in AutoIdCells and the review lines, so each
// recording gets kAutoIds / kRecordings detections: 100 at full size.
const int kRecordings = BenchSize(1000, 20);
const int kAutoIds = BenchSize(100000, 2000);
// Passed as the organisation to the import, the statement builder and the runner, and written into
// every recording path.
const char *const kOrg = "11111111-1111-1111-1111-111111111111";

std::string Folder() { return BenchTempFolder("/tmp/nv-bench-query-XXXXXX"); }

// Detection i: recording 1 + i % 1000, offset i / 1000 + 0.25, so every detection is
// its own (recording, channel, offset).
std::vector<std::string> AutoIdCells(int i) {
  // Worked example: i = 2345 gives recording 346 on channel 0 at offset "2.25". Its species is
  // Myotis because 2345 % 3 is 2; only multiples of three get Pipistrellus.
  const int rec = 1 + i % kRecordings;
  return BenchAutoIdCells(rec, rec % 2, std::to_string(i / kRecordings) + ".25", i % 3 ? "Myotis" : "Pipistrellus");
}

std::vector<std::string> RecordingCells(int id) {
  // Only cells 0, 1, 2, 3, 5 and 20 are filled; the other cells stay empty strings. Cell 1 is the
  // hash key that the review lines refer back to.
  std::vector<std::string> c(22);
  c[0] = std::to_string(id);
  c[1] = "md5-" + std::to_string(id);
  c[2] = "0";
  c[3] = "/@" + std::string(kOrg) + "/site/rec_" + std::to_string(id) + ".wav";
  c[5] = "rec_" + std::to_string(id) + ".wav";
  c[20] = "2019-05-30T21:30:15+10:00";
  return c;
}

// Opens its own connection for each call and returns the first cell of the first row. It returns
// an empty string when the statement fails or yields no rows.
std::string Value(const std::string &conn, const std::string &sql) {
  PGconn *c = PQconnectdb(conn.c_str());
  PGresult *r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return v;
}

bool Import(const std::string &conn, const std::string &path) {
  // The import runs while the loop below polls IsDone every 2 ms, so this returns only once the
  // file is fully in. Database relies on that to import the reviews after the batch.
  DB2PG runner(path, "CREATE" + conn, 0, 0, kOrg, "bench@a.org", "");
  while (!runner.IsDone()) wxMilliSleep(2);
  if (!runner.IsSuccess()) fprintf(stderr, "%s\n", static_cast<const char *>(runner.GetStatus().utf8_str()));
  return runner.IsSuccess();
}

// ok is set only after both imports succeed and the checks pass. tenant and user are the ids read
// back from the server and given to every QUERY2SQL and QUERY2PG.
struct Data {
  bool ok = false;
  std::string conn;
  long tenant = 0, user = 0;
};

// The database, made once per process.
const Data &Database() {
  // The static is built by the lambda on the first call only. A failed import leaves ok false for
  // the rest of the process and is not retried.
  static const Data data = [] {
    Data d;
    std::string conn;
    if (PgBase().empty() || !PgFreshDatabase("nvbench_query", &conn)) return d;
    d.conn = conn;
    std::vector<std::string> batch = {"N:1,nk1,bench note\r\n",
                                      "B:0,,,,,,bench,2019-05-30T21:30:15Z,5.1.9g,/in,/out,,,,,,,1\r\n"};
    // Lines are written in order: one R line per recording, then one A line per detection (1,000
    // and 100,000 at full size).
    for (int r = 1; r <= kRecordings; ++r) batch.push_back("R:" + JoinCells(RecordingCells(r)) + "\r\n");
    for (int i = 0; i < kAutoIds; ++i) batch.push_back("A:" + JoinCells(AutoIdCells(i)) + "\r\n");
    std::vector<std::string> reviews;
    // This reviews every tenth detection with the same hash, channel and offset that AutoIdCells
    // gave it. For example, i = 2340 gives md5-341, channel 1, offset 2.25, so there are kAutoIds
    // / 10 reviews.
    for (int i = 0; i < kAutoIds; i += 10) {
      const int rec = 1 + i % kRecordings;
      reviews.push_back("M:,md5-" + std::to_string(rec) + ",0,2020-01-01T00:00:00Z,," + std::to_string(rec % 2) + "," +
                        std::to_string(i / kRecordings) + ".25,0.004,Eptesicus\r\n");
    }
    const std::string a = Folder() + "/batch.qdb", b = Folder() + "/reviews.qdb";
    // Short-circuit order matters: both files are written, the batch is imported, and then the
    // reviews. The first failure returns with ok still false.
    if (!WriteBenchBatchFile(a, batch) || !WriteBenchBatchFile(b, reviews) || !Import(d.conn, a) || !Import(d.conn, b))
      return d;
    // Refreshes the planner statistics after the bulk load, so the EXPLAIN figures are planned
    // against the loaded row counts.
    PgExec(d.conn, "ANALYZE");
    // atol of the empty string that Value returns on failure gives 0, which fails the check below.
    d.tenant = atol(Value(d.conn, "SELECT id FROM nvorgs").c_str());
    d.user = atol(Value(d.conn, "SELECT id FROM nvusers").c_str());
    // The review count at full size must be 10,000.
    d.ok =
        d.tenant > 0 && d.user > 0 && Value(d.conn, "SELECT count(*) FROM nv_reviews") == std::to_string(kAutoIds / 10);
    if (!d.ok) fprintf(stderr, "the benchmark database is not as expected\n");
    return d;
  }();
  return data;
}

// Only the limit varies. BM_RunnerToNullStream passes its row count here and then requires exactly
// that many rows back.
std::string Document(long limit) {
  return "{\"type\":\"autoid\",\"return\":[{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\"},"
         "{\"table\":\"nv_autoids\",\"field\":\"Timestamp\"},{\"table\":\"nv_recordings\",\"field\":\"Path\"},"
         "{\"table\":\"nv_reviews\",\"field\":\"Species Manual ID\"}],\"filter\":[],"
         "\"source\":{\"mode\":\"list\",\"user\":\"*\",\"organization\":\"*\"},"
         "\"review\":{\"mode\":\"latest\",\"source\":{\"user\":\"*\",\"organization\":\"*\"}},\"limit\":" +
         std::to_string(limit) + "}";
}

// Goes through Database(), so the first call triggers the import. The resulting text feeds EXPLAIN
// and the psql file.
std::string Sql(long limit) {
  const Data &d = Database();
  const QUERY2SQL q(wxString::FromUTF8(Document(limit)), d.tenant, d.user, kOrg, "bench@a.org", "*", "*");
  return std::string(q.GetSql().utf8_str());
}

// Mean wall time per benchmark and row count, in milliseconds, for the ratios.
std::map<std::string, double> &Means() {
  // The benchmarks fill this map and main reads it after all of them have run. Keys carry the row
  // count where a benchmark has two sizes, e.g. "runner100000".
  static std::map<std::string, double> m;
  return m;
}

// Without the server the benchmark is skipped; a database that did not import fails it.
bool NoDatabase(benchmark::State &state) {
  // The server check comes first, so the import is only attempted when a server is configured.
  if (BenchServerMissing(state, "NV_TEST_PG")) return true;
  if (Database().ok) return false;
  state.SkipWithError("the import failed");
  return true;
}

void BM_BuildQuery(benchmark::State &state) {
  if (NoDatabase(state)) return;
  const wxString doc = wxString::FromUTF8(Document(kAutoIds));
  const Data &d = Database();
  const double start = Now();
  for (auto _ : state) {
    QUERY2SQL q(doc, d.tenant, d.user, kOrg, "bench@a.org", "*", "*");
    benchmark::DoNotOptimize(q.IsOk());
  }
  // Includes every iteration's wall time between the two Now() calls, divided by the iteration
  // count.
  Means()["build"] = (Now() - start) / static_cast<double>(state.iterations());
}

// The server's own figures: planning, and execution without per-node timing.
void BM_ExplainAnalyze(benchmark::State &state) {
  if (NoDatabase(state)) return;
  PGconn *c = PQconnectdb(Database().conn.c_str());
  // TIMING OFF drops per-node timing from execution. FORMAT JSON gives named keys to search for
  // below.
  const std::string sql = "EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) " + Sql(kAutoIds);
  double planning = 0, execution = 0;
  for (auto _ : state) {
    PGresult *r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQresultErrorMessage(r));
      PQclear(r);
      break;
    }
    const std::string plan = PQgetvalue(r, 0, 0);
    PQclear(r);
    // The offsets 17 and 18 added below are the lengths of these two search strings, so atof
    // starts right at the number.
    const size_t p = plan.find("\"Planning Time\": "), e = plan.find("\"Execution Time\": ");
    if (p == std::string::npos || e == std::string::npos) {
      state.SkipWithError("no planning or execution time in the plan");
      break;
    }
    // The server reports these in milliseconds, matching the other means.
    planning += atof(plan.c_str() + p + 17);
    execution += atof(plan.c_str() + e + 18);
  }
  PQfinish(c);
  const double n = static_cast<double>(state.iterations());
  state.counters["planning_ms"] = planning / n;
  state.counters["execution_ms"] = execution / n;
  Means()["planning"] = planning / n;
  Means()["execution"] = execution / n;
}

void BM_RunnerToNullStream(benchmark::State &state) {
  if (NoDatabase(state)) return;
  const Data &d = Database();
  const wxString doc = wxString::FromUTF8(Document(state.range(0)));
  const wxString conn = wxString::FromUTF8(d.conn);
  long growth = 0;
  const double start = Now();
  for (auto _ : state) {
    // The peak resident size restarts from the current one ("5" to clear_refs).
    std::ofstream("/proc/self/clear_refs") << "5";
    // Current resident size. After the reset, VmHWM - before is the peak growth during this query,
    // and the largest over all iterations is kept.
    const long before = StatusKb("VmRSS:");
    NullStream out;
    QUERY2PG runner(out, doc, conn, d.tenant, d.user, kOrg, "bench@a.org", "", "*", "*");
    while (!runner.IsDone()) wxMilliSleep(1);
    // An exact row count is required, so a limit larger than the data would fail here.
    if (!runner.IsSuccess() || runner.RowsWritten() != state.range(0)) {
      state.SkipWithError("the runner failed or printed another row count");
      break;
    }
    growth = std::max(growth, StatusKb("VmHWM:") - before);
  }
  Means()["runner" + std::to_string(state.range(0))] = (Now() - start) / static_cast<double>(state.iterations());
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
  // Counts rows, so the reported rate is rows per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PsqlSameSql(benchmark::State &state) {
  if (NoDatabase(state)) return;
  // One file per row count. The trailing semicolon ends the statement for psql -f.
  const std::string file = Folder() + "/query" + std::to_string(state.range(0)) + ".sql";
  std::ofstream(file, std::ios::binary) << Sql(state.range(0)) << ";\n";
  // -X skips the startup file and -At -F, prints unaligned tuples separated by commas.
  // ON_ERROR_STOP makes a SQL error give psql a non-zero exit, which the loop turns into a skip.
  const std::string cmd =
      NewestPsql() + " -X -q -At -F, -v ON_ERROR_STOP=1 -d '" + Database().conn + "' -f '" + file + "' >/dev/null";
  const double start = Now();
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("psql failed on the statement");
      break;
    }
  }
  Means()["psql" + std::to_string(state.range(0))] = (Now() - start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_BuildQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExplainAnalyze)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(5))->UseRealTime();
// At full size the two runs cover 10,000 and 100,000 rows.
BENCHMARK(BM_RunnerToNullStream)
    ->Arg(kAutoIds / 10)
    ->Arg(kAutoIds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchIterations(3))
    ->UseRealTime();
BENCHMARK(BM_PsqlSameSql)
    ->Arg(kAutoIds / 10)
    ->Arg(kAutoIds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchIterations(3))
    ->UseRealTime();

int main(int argc, char **argv) {
  wxInitializer wx;
  // Fails the whole program with 1 before any benchmark runs.
  if (!SelectMetaForms(wxString(), nullptr)) return 1;
  const int status = RunBenchmarks(argc, argv);
  std::map<std::string, double> &m = Means();
  // Guards the division; the limits shown are only printed, and the exit status comes from
  // RunBenchmarks alone.
  if (m.count("execution") && m["execution"] > 0) {
    printf("build / execution     %.5f (at most 0.01)\n", m["build"] / m["execution"]);
    printf("planning / execution  %.5f (at most 0.1)\n", m["planning"] / m["execution"]);
  }
  const std::string all = std::to_string(kAutoIds);
  // Only the full-size pair forms this ratio; the 10,000-row runs are not compared.
  if (m.count("psql" + all) && m["psql" + all] > 0)
    printf("runner / psql         %.3f (at most 3)\n", m["runner" + all] / m["psql" + all]);
  return status;
}
