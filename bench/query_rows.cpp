// A plain auto-ID query of a million rows (five columns, no reviews): the runner
// streaming them as CSV into a null stream against psql --csv printing the same
// statement, and the runner's peak memory growth, which must not follow the row
// count. The rows are made on the server from one imported batch, so that setting
// up costs seconds. The ratio of one run is printed at the end. The server is
// NV_TEST_PG (scripts/pg-test-server.sh); the quick mode uses 2,000 rows.
#include <benchmark/benchmark.h>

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

#include "database/DB2PG.h"
#include "database/QUERY2PG.h"
#include "database/QUERY2SQL.h"
#include "foundation/MetaFormSelection.h"

#include "BenchDatabase.h"
#include "BenchRun.h"

namespace {

// kRows / kRecordings sets the copies made on the server. The final count must equal kRows
// exactly, so kRows has to be a multiple of kRecordings.
const long kRows = BenchSize(1000000L, 2000L);
const int kRecordings = 100;
// Passed as the organisation to the import, the statement builder and the runner.
const char *const kOrg = "22222222-2222-4222-8222-222222222222";

std::string Folder() { return BenchTempFolder("/tmp/nv-bench-rows-XXXXXX"); }

// Returns the first cell of the first row over a fresh connection, or an empty string on failure
// or no rows.
std::string Value(const std::string &conn, const std::string &sql) {
  PGconn *c = PQconnectdb(conn.c_str());
  PGresult *r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return v;
}

struct Data {
  bool ok = false;
  std::string conn;
  long tenant = 0, user = 0;
};

// The database, made once per process: a batch of 100 recordings with one auto-ID row
// each, then the rest of the rows copied from those on the server.
const Data &Database() {
  // Built on the first call only. Any failure leaves ok false and every benchmark then skips with
  // an error.
  static const Data data = [] {
    Data d;
    if (PgBase().empty() || !PgFreshDatabase("nvbench_rows", &d.conn)) return d;
    std::vector<std::string> batch = {"N:1,nk1,bench note\r\n",
                                      "B:0,,,,,,rows,2019-05-30T21:30:15Z,5.1.9g,/in,/out,,,,,,,1\r\n"};
    for (int r = 1; r <= kRecordings; ++r) {
      std::vector<std::string> c(22);
      c[0] = std::to_string(r);
      c[1] = "md5-" + std::to_string(r);
      c[2] = "0";
      // The recordings spread over four site folders by r % 4, e.g. r = 6 gives
      // /data/night/site_2/rec_6.wav.
      c[3] = "/data/night/site_" + std::to_string(r % 4) + "/rec_" + std::to_string(r) + ".wav";
      c[5] = "rec_" + std::to_string(r) + ".wav";
      c[20] = "2019-05-30T21:30:15+10:00";
      batch.push_back("R:" + JoinCells(c) + "\r\n");
      // Each recording gets exactly one auto-ID row, on channel r % 2 at offset 0.25; these 100
      // rows are the seed for the copies.
      batch.push_back("A:" + JoinCells(BenchAutoIdCells(r, r % 2, "0.25", r % 3 ? "Myotis" : "Pipistrellus")) + "\r\n");
    }
    const std::string file = Folder() + "/rows.qdb";
    if (!WriteBenchBatchFile(file, batch)) return d;
    {
      DB2PG runner(file, "CREATE" + d.conn, 0, 0, kOrg, "rows@a.org", "");
      while (!runner.IsDone()) wxMilliSleep(2);
      if (!runner.IsSuccess()) {
        fprintf(stderr, "%s\n", static_cast<const char *>(runner.GetStatus().utf8_str()));
        return d;
      }
    }
    // At full size this is 1,000,000 / 100 - 1 = 9,999 copies; in quick mode it is 2,000 / 100 - 1
    // = 19. Either way the seed rows plus copies equal kRows.
    const long copies = kRows / kRecordings - 1;
    // Joins every seed row with g = 1..copies, shifting the offset by g * 0.5 and the timestamp by
    // g half-seconds, and setting both output path ids to -1. Copy g = 3 of a row at 0.25 lands at
    // 1.75. With zero copies the insert is skipped.
    if (copies > 0 &&
        !PgExec(d.conn,
                "INSERT INTO nv_autoids(tenant,userid,batchid,\"ACCESS\",\"INPATHID\",\"OUTPATHIDFS\",\"OUTPATHIDZC\","
                "\"Channel\",\"Offset\",\"Duration\",\"Timestamp\",\"Species Auto ID\",\"Pulses\",\"Fc\") SELECT "
                "tenant,userid,batchid,\"ACCESS\",\"INPATHID\",-1,-1,\"Channel\",\"Offset\"+g*0.5,\"Duration\","
                "\"Timestamp\"+g*interval '0.5 s',\"Species Auto ID\",\"Pulses\",\"Fc\" FROM nv_autoids,"
                "generate_series(1," +
                    std::to_string(copies) + ") AS g")) {
      fprintf(stderr, "the rows could not be made\n");
      return d;
    }
    // Refreshes the planner statistics after the server-side insert.
    PgExec(d.conn, "ANALYZE");
    d.tenant = atol(Value(d.conn, "SELECT id FROM nvorgs").c_str());
    d.user = atol(Value(d.conn, "SELECT id FROM nvusers").c_str());
    // Requires the table to hold exactly kRows rows, the seeds included.
    d.ok = d.tenant > 0 && Value(d.conn, "SELECT count(*) FROM nv_autoids") == std::to_string(kRows);
    if (!d.ok) fprintf(stderr, "the benchmark database is not as expected\n");
    return d;
  }();
  return data;
}

// The document has five columns, no review, no filter and no limit, so the runner must stream
// every row.
const char *const kDocument =
    "{\"type\":\"autoid\",\"return\":[{\"table\":\"nv_autoids\",\"field\":\"Species Auto ID\"},"
    "{\"table\":\"nv_autoids\",\"field\":\"Timestamp\"},{\"table\":\"nv_autoids\",\"field\":\"Offset\"},"
    "{\"table\":\"nv_autoids\",\"field\":\"Channel\"},{\"table\":\"nv_recordings\",\"field\":\"Path\"}],"
    "\"filter\":[],\"source\":{\"mode\":\"list\",\"user\":\"*\"}}";

// Goes through Database(), so the first call makes the rows before the statement is built.
std::string Sql() {
  const Data &d = Database();
  const QUERY2SQL q(kDocument, d.tenant, d.user, kOrg, "rows@a.org", "*", "*");
  return std::string(q.GetSql().utf8_str());
}

// Holds one mean for "runner" and one for "psql", read by main after all benchmarks have run.
std::map<std::string, double> &Means() {
  static std::map<std::string, double> m;
  return m;
}

// Checks the server variable before touching Database(), so nothing is imported without a server.
bool NoDatabase(benchmark::State &state) {
  if (BenchServerMissing(state, "NV_TEST_PG")) return true;
  if (Database().ok) return false;
  state.SkipWithError("the rows were not made");
  return true;
}

void BM_RunnerRowsToNullStream(benchmark::State &state) {
  if (NoDatabase(state)) return;
  const Data &d = Database();
  const wxString conn = wxString::FromUTF8(d.conn);
  long growth = 0;
  const double start = Now();
  for (auto _ : state) {
    // Resets the peak resident size to the current one, as in the other query benchmark.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    NullStream out;
    QUERY2PG runner(out, kDocument, conn, d.tenant, d.user, kOrg, "rows@a.org", "", "*", "*");
    while (!runner.IsDone()) wxMilliSleep(1);
    // Any row count other than kRows skips the benchmark.
    if (!runner.IsSuccess() || runner.RowsWritten() != kRows) {
      state.SkipWithError("the runner failed or printed another row count");
      break;
    }
    // Growth in kilobytes; the largest over all iterations is kept.
    growth = std::max(growth, StatusKb("VmHWM:") - before);
  }
  Means()["runner"] = (Now() - start) / static_cast<double>(state.iterations());
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PsqlCsvSameSql(benchmark::State &state) {
  if (NoDatabase(state)) return;
  const std::string file = Folder() + "/rows.sql";
  std::ofstream(file, std::ios::binary) << Sql() << ";\n";
  // --csv makes psql print CSV, and ON_ERROR_STOP gives a non-zero exit on a SQL error.
  const std::string cmd =
      NewestPsql() + " -X -q --csv -v ON_ERROR_STOP=1 -d '" + Database().conn + "' -f '" + file + "' >/dev/null";
  const double start = Now();
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("psql failed on the statement");
      break;
    }
  }
  Means()["psql"] = (Now() - start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// Both benchmarks time wall clock over the same number of iterations.
BENCHMARK(BM_RunnerRowsToNullStream)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();
BENCHMARK(BM_PsqlCsvSameSql)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();

int main(int argc, char **argv) {
  wxInitializer wx;
  if (!SelectMetaForms(wxString(), nullptr)) return 1;
  const int status = RunBenchmarks(argc, argv);
  std::map<std::string, double> &m = Means();
  // The ratio appears only when psql ran. The limit shown is printed, not enforced.
  if (m.count("psql") && m["psql"] > 0)
    printf("runner / psql --csv   %.3f (at most 3) over %ld rows\n", m["runner"] / m["psql"], kRows);
  return status;
}
