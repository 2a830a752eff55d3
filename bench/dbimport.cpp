// Import of a 100,000-row batch database file (mostly auto-ID rows): the in-process
// runner against psql running the same import script and psql loading the same rows
// into the same schema with COPY; and the file reading alone against zlib inflate plus
// SHA-256 of the same bytes, and the reader alone (into a sink that only counts) against
// the same reference. The server is NV_TEST_PG (scripts/pg-test-server.sh).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <wx/app.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "database/BatchDatabaseWriter.h"
#include "database/BatchDbReader.h"
#include "database/DB2PG.h"
#include "database/DB2SQL.h"
#include "fixtures/BatchDbLines.h"
#include "foundation/Digests.h"

#include "BenchDatabase.h"
#include "BenchRun.h"

namespace {

// The full-size table is 1,000 recording rows plus 99,000 auto-ID rows, so each recording is
// referenced by 99 auto-ID rows.
const int kRecordings = BenchSize(1000, 20);
const int kAutoIds = BenchSize(99000, 1980);

std::string Folder() { return BenchTempFolder("/tmp/nv-bench-db-XXXXXX"); }

// Row i points at recording 1 + i % kRecordings, so with 1,000 recordings row 1000 points at
// recording 1 again. Channel alternates 0 and 1, the offset cycles "0.25" to "499.25", and two
// rows in three are Myotis.
std::vector<std::string> AutoIdCells(int i) {
  return BenchAutoIdCells(1 + i % kRecordings, i % 2, std::to_string(i % 500) + ".25",
                          i % 3 ? "Myotis" : "Pipistrellus");
}

// Cells left unset stay empty strings. Cell 7 repeats the id, and every value derives from the id,
// so the batch file and the COPY script hold the same recording rows.
std::vector<std::string> RecordingCells(int id) {
  std::vector<std::string> c(22);
  c[0] = std::to_string(id);
  c[1] = "md5-" + std::to_string(id);
  c[2] = "0";
  c[3] = "/in/site/rec_" + std::to_string(id) + ".wav";
  c[5] = "rec_" + std::to_string(id) + ".wav";
  c[7] = c[0];
  c[8] = "1";
  c[9] = "1";
  c[11] = "5";
  c[20] = "2019-05-30T21:30:15+10:00";
  return c;
}

// The batch database file, written by the batch's own writer.
const std::string &File() {
  // The lambda runs on the first call only, and later calls reuse the path. Each benchmark calls
  // File() before its loop so that writing the file is never timed.
  static const std::string path = [] {
    const std::string p = Folder() + "/bench.qdb";
    // One note, one batch and one profile line come first, each ending in CRLF, followed by all
    // the R lines and then all the A lines.
    std::vector<std::string> lines = {"N:1,nk1,bench note\r\n",
                                      "B:0,,,,,,bench,2019-05-30T21:30:15Z,5.1.9g,/in,/out,,,,,,,1\r\n",
                                      "P:1,pk1,,,,,,,,Quellbrook,,250000,,,,,,,,,,,,,,,,,,,,,,,,\r\n"};
    for (int r = 1; r <= kRecordings; ++r) lines.push_back("R:" + JoinCells(RecordingCells(r)) + "\r\n");
    for (int i = 0; i < kAutoIds; ++i) lines.push_back("A:" + JoinCells(AutoIdCells(i)) + "\r\n");
    WriteBenchBatchFile(p, lines);
    return p;
  }();
  return path;
}

// Each write becomes its own chunk, so chunk boundaries follow the writer's calls; BM_PsqlCopy
// depends on this to pick out the schema text.
class KeepStream : public wxOutputStream {
public:
  std::vector<std::string> chunks;

protected:
  size_t OnSysWrite(const void *b, size_t size) override {
    chunks.emplace_back(static_cast<const char *>(b), size);
    return size;
  }
};

// wxZLIB_AUTO lets the stream detect whether the file carries a zlib or a gzip header before it
// hands the bytes to DB2SQL.
std::vector<std::string> ImportChunks() {
  wxFFileInputStream file(File(), "rb");
  wxZlibInputStream unzip(file, wxZLIB_AUTO);
  KeepStream out;
  DB2SQL writer(unzip, out, 0, 0, true);
  writer.Run();
  return out.chunks;
}

// A fresh database for one run; its connection string.
std::string FreshDatabase() {
  std::string conn;
  PgFreshDatabase("nvbench_import", &conn);
  return conn;
}

bool RunScript(const std::string &conn, const std::string &script) {
  // ON_ERROR_STOP=1 makes psql exit nonzero at the first failing statement, so a zero from
  // system() means the whole script ran. -X skips the user's psqlrc, and output is discarded.
  const std::string cmd = NewestPsql() + " -X -q -v ON_ERROR_STOP=1 -d '" + conn + "' -f '" + script + "' >/dev/null";
  return system(cmd.c_str()) == 0;
}

void BM_ImportRunner(benchmark::State &state) {
  if (BenchServerMissing(state, "NV_TEST_PG")) return;
  File();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh database is created while the timer is paused, so every iteration imports into an
    // empty schema.
    const std::string conn = FreshDatabase();
    state.ResumeTiming();
    // The loop polls IsDone every millisecond, so each timed run can include up to about one extra
    // millisecond of waiting.
    DB2PG runner(File(), "CREATE" + conn, 0, 0, "", "", "");
    while (!runner.IsDone()) wxMilliSleep(1);
    if (!runner.IsSuccess()) return state.SkipWithError(static_cast<const char *>(runner.GetStatus().utf8_str()));
  }
}

void BM_PsqlImportScript(benchmark::State &state) {
  if (BenchServerMissing(state, "NV_TEST_PG")) return;
  // The script is generated once, outside the loop, by the same DB2SQL pass, so only psql's
  // execution of it is timed.
  const std::string script = Folder() + "/import.sql";
  {
    std::ofstream out(script, std::ios::binary);
    for (const std::string &c : ImportChunks()) out << c;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string conn = FreshDatabase();
    state.ResumeTiming();
    if (!RunScript(conn, script)) return state.SkipWithError("psql failed on the import script");
  }
}

// The same rows, straight into the same schema with COPY.
void BM_PsqlCopy(benchmark::State &state) {
  if (BenchServerMissing(state, "NV_TEST_PG")) return;
  std::string schema;
  // The last chunk that contains the nvorgs CREATE TABLE becomes the schema. If no chunk matches,
  // the schema file is written empty.
  for (const std::string &c : ImportChunks()) {
    if (c.find("CREATE TABLE IF NOT EXISTS nvorgs") != std::string::npos) schema = c;
  }
  const std::string schemaFile = Folder() + "/schema.sql", copyFile = Folder() + "/copy.sql";
  std::ofstream(schemaFile, std::ios::binary) << schema;
  {
    std::ofstream out(copyFile, std::ios::binary);
    // These parent rows supply note 1, profile 1 and a batch, which the COPY rows then reference
    // through NOTEID, PROFILEID and batchid 1.
    out << "BEGIN;\nINSERT INTO nv_notes(tenant,userid,\"NOTEID\",\"NOTEMD5\",\"NOTE\") VALUES (0,0,1,'nk1','bench');\n"
           "INSERT INTO nv_profiles(tenant,userid,\"PROFILEID\",\"PROFILEMD5\",\"Make\") VALUES (0,0,1,'pk1','Q');\n"
           "INSERT INTO nv_batches(tenant,userid,\"Fingerprint\",\"Batch Label\",\"NOTEID\") VALUES "
           "(0,0,'fp','b',1);\n";
    out << "COPY nv_recordings(tenant,userid,batchid,\"PATHID\",\"PATHMD5\",\"ACCESS\",\"Path\",\"Drive "
           "Label\",\"File\","
           "\"Fingerprint\",\"INPATHID\",\"PROFILEID\",\"NOTEID\",\"Humidity\",\"Length\",\"Loc Accuracy\",\"Loc "
           "Elevation\",\"Latitude\",\"Longitude\",\"GPS Fuzz\",\"Original Filename\",\"Temperature Ext\","
           "\"Temperature Int\",\"Timestamp\",\"Noise Statistics\") FROM stdin;\n";
    // Each row is prefixed with tenant 0, userid 0 and batchid 1, matching the first three names
    // in the column list.
    for (int r = 1; r <= kRecordings; ++r) out << "0\t0\t1\t" << JoinCells(RecordingCells(r), '\t', "\\N") << "\n";
    // A line holding only "\." ends the COPY data that psql reads from the script.
    out << "\\.\n";
    out << "COPY nv_autoids(tenant,userid,batchid,\"ACCESS\",\"INPATHID\",\"OUTPATHIDFS\",\"OUTPATHIDZC\",\"Channel\","
           "\"Offset\",\"Duration\",\"Timestamp\",\"Species Auto ID\",\"Pulses\",\"Matching\",\"Match Ratio\","
           "\"Margin\",\"Alternate 1\",\"Alternate 2\",\"Fc\",\"Sc\",\"Dur\",\"Fmax\",\"Fmin\",\"Fmean\",\"TBC\","
           "\"Fk\",\"Tk\",\"S1\",\"Tc\",\"Qual\") FROM stdin;\n";
    for (int i = 0; i < kAutoIds; ++i) {
      std::vector<std::string> c = AutoIdCells(i);
      // Given the column list above, cells 2 and 3 land under OUTPATHIDFS and OUTPATHIDZC.
      c[2] = c[3] = "-1";
      out << "0\t0\t1\t" << JoinCells(c, '\t', "\\N") << "\n";
    }
    // All inserts and both COPY blocks share one transaction, so a failure leaves no partial rows.
    out << "\\.\nCOMMIT;\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string conn = FreshDatabase();
    // The schema is applied while the timer is still paused, so only the COPY script is measured.
    if (!RunScript(conn, schemaFile)) return state.SkipWithError("psql failed on the schema");
    state.ResumeTiming();
    if (!RunScript(conn, copyFile)) return state.SkipWithError("psql failed on the COPY script");
  }
}

// The timing covers opening the file, inflating it and generating SQL into a stream that keeps
// nothing.
void BM_ReadIntoNullStream(benchmark::State &state) {
  File();
  for (auto _ : state) {
    wxFFileInputStream file(File(), "rb");
    wxZlibInputStream unzip(file, wxZLIB_AUTO);
    NullStream out;
    DB2SQL writer(unzip, out, 0, 0, true);
    writer.Run();
    if (!writer.IsDone()) return state.SkipWithError("import failed");
  }
}

// The reader alone: every field handed to a sink that only touches it.
class CountingSink : public BatchDbSink {
public:
  // Despite the name, names and types add their counts, not their sizes; only row values add byte
  // lengths.
  size_t bytes = 0;
  void OnNames(int, const std::vector<std::string> &names) override { bytes += names.size(); }
  void OnTypes(int, const std::vector<int> &types) override { bytes += types.size(); }
  void OnRow(int, const std::string_view *values, size_t count) override {
    for (size_t i = 0; i < count; ++i) bytes += values[i].size();
  }
};

void BM_ReaderIntoNullSink(benchmark::State &state) {
  File();
  for (auto _ : state) {
    wxFFileInputStream file(File(), "rb");
    wxZlibInputStream unzip(file, wxZLIB_AUTO);
    CountingSink sink;
    BatchDbReader reader(unzip, sink, nullptr);
    if (reader.Read() != BatchDbReader::kGood) return state.SkipWithError("reading failed");
    // DoNotOptimize keeps the total live, so the sink's work cannot be optimised away.
    benchmark::DoNotOptimize(sink.bytes);
  }
}

// This is the reference figure: gzread inflates the same file in 64 KiB reads, and SHA-256 runs
// over the inflated bytes.
void BM_InflateAndSha256(benchmark::State &state) {
  File();
  std::vector<unsigned char> buf(1 << 16);
  for (auto _ : state) {
    gzFile f = gzopen(File().c_str(), "rb");
    Sha256Context d;
    Sha256Init(&d);
    int n;
    while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0) Sha256Update(&d, buf.data(), n);
    gzclose(f);
    uint8_t sum[32];
    Sha256Finish(sum, &d);
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

// Every benchmark uses a fixed iteration count. The three database ones use real time because the
// import work runs outside the benchmark thread, either in DB2PG while this thread polls or in a
// psql process.
BENCHMARK(BM_ReadIntoNullStream)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(5));
BENCHMARK(BM_ReaderIntoNullSink)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(5));
BENCHMARK(BM_InflateAndSha256)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(5));
BENCHMARK(BM_ImportRunner)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();
BENCHMARK(BM_PsqlImportScript)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();

int main(int argc, char **argv) {
  // The wx initializer is constructed before any benchmark runs and stays alive until main
  // returns.
  wxInitializer wx;
  return RunBenchmarks(argc, argv);
}
