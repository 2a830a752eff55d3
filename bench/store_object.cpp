// Streaming one large object through the file layer, against curl in the same run:
//   read    an object served from memory by the loopback fake of the streaming tests,
//           beside curl fetching the same 256 KiB ranges in order on one connection, and
//           the whole object in one GET;
//   upload  through VirtualTempFile into moto checking signatures, beside sha256sum of
//           the same bytes plus curl -T signing with --aws-sigv4.
// Needs the servers of scripts/store-test-server.sh (NV_TEST_STORE). The object size is
// NV_BENCH_MB megabytes (default 256, 4 in quick mode). Ratios are printed after the runs.
#include "cloud/CloudSession.h"
#include "cloud/CurlHandlePool.h"
#include "cloud/ObjectCloudStore.h"
#include "foundation/CloudStore.h"
#include "foundation/VirtualFile.h"
#include "storage/VirtualTempFile.h"

#include "BenchFake.h"
#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <wx/init.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Read ranges are 256 KiB, the size given in the header's description.
const size_t kChunk = 262144;

size_t ObjectBytes() {
  const char *mb = std::getenv("NV_BENCH_MB");
  // atol gives 0 for text that is not a number, so that case, like a negative or missing value,
  // falls back to the default; NV_BENCH_MB=64 becomes 67,108,864 bytes.
  const long fallback = BenchSize(256, 4), n = mb ? std::atol(mb) : fallback;
  return static_cast<size_t>(n > 0 ? n : fallback) << 20;
}

std::map<std::string, std::string> &Env() {
  // Reads KEY=VALUE lines from $NV_TEST_STORE/env, splitting at the first '=', so a value may
  // itself contain '='. Lines without '=' are skipped. With NV_TEST_STORE unset the map stays
  // empty, and later operator[] lookups then insert and return empty strings, which callers test
  // with empty().
  static std::map<std::string, std::string> env = [] {
    std::map<std::string, std::string> v;
    const char *dir = std::getenv("NV_TEST_STORE");
    if (!dir) return v;
    std::ifstream in(std::string(dir) + "/env");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
  }();
  return env;
}

// The in-memory store fake, holding the object "bench/big.bin" once started.
const BenchFake &MemoryFake() {
  static const BenchFake *fake = [] {
    BenchFake *f = new BenchFake;
    std::map<std::string, std::string> &env = Env();
    // Without a certificate in the environment, the fake is returned unstarted, and UseMemoryFake
    // sees a port that is not positive.
    if (env["CERT"].empty()) return f;
    *f = StartBenchFake("exec timeout 1800 python3.11 " NV_SOURCE_DIR "/scripts/store-object-fake.py --cert " +
                        env["CERT"] + " --key " + env["CERTKEY"] + " --lifetime 1800 2>/dev/null");
    // Stops the fake at exit; MemoryFake() in the handler returns the static already made.
    std::atexit([] { StopBenchFake(MemoryFake()); });
    return f;
  }();
  return *fake;
}

// Bytes of a fixed pattern, the same for every run.
const std::vector<char> &Payload() {
  // A xorshift generator with shifts 13, 17 and 5 from a fixed seed, keeping the low byte of each
  // state, so every run and both the read and upload paths use identical bytes.
  static const std::vector<char> bytes = [] {
    std::vector<char> b(ObjectBytes());
    uint32_t x = 2463534242u;
    for (char &c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return bytes;
}

size_t Count(char *, size_t size, size_t count, void *total) {
  *static_cast<size_t *>(total) += size * count;
  return size * count;
}

// A cursor over the bytes still to be sent by Feed.
struct Upload {
  const char *data;
  size_t left;
};

// Copies at most what libcurl's buffer holds. Once left reaches zero it returns 0, which libcurl
// takes as the end of the upload.
size_t Feed(char *out, size_t size, size_t count, void *source) {
  Upload *u = static_cast<Upload *>(source);
  const size_t n = std::min(size * count, u->left);
  std::memcpy(out, u->data, n);
  u->data += n;
  u->left -= n;
  return n;
}

// The caller owns both the handle and *host and must free them. NOSIGNAL keeps libcurl from using
// signals.
CURL *FakeHandle(curl_slist **host) {
  CURL *h = curl_easy_init();
  *host = curl_slist_append(nullptr, "Host: nvbucket.s3.localhost");
  curl_easy_setopt(h, CURLOPT_CAINFO, Env()["CA"].c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, *host);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  return h;
}

std::string FakeUrl() { return "https://s3.localhost:" + std::to_string(MemoryFake().port) + "/bench/big.bin"; }

// Without the servers the store benchmarks are skipped, as the tests are.
bool NoServers(benchmark::State &state) {
  return BenchServerMissing(state, "NV_TEST_STORE", " (scripts/store-test-server.sh)");
}

// Starts the fake, stores the object in it and points the session at it.
bool UseMemoryFake() {
  // Runs once: it uploads the payload to the fake with a PUT, sized by INFILESIZE_LARGE so a
  // Content-Length is sent. If this fails, ready stays false and later calls return false without
  // retrying.
  static const bool ready = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    StoreHandlePool().Init();
    if (MemoryFake().port <= 0) return false;
    curl_slist *host = nullptr;
    CURL *h = FakeHandle(&host);
    Upload u{Payload().data(), Payload().size()};
    curl_easy_setopt(h, CURLOPT_URL, FakeUrl().c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &u);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(u.left));
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_slist_free_all(host);
    curl_easy_cleanup(h);
    return ok;
  }();
  // The settings below are set again on every call, not only the first, because UseMoto points the
  // same shared settings and session at moto.
  if (!ready) return false;
  BenchStoreSettings().domain = wxString::Format("localhost:%d", MemoryFake().port);
  BenchStoreSettings().caFile = wxString::FromUTF8(Env()["CA"]);
  BenchStoreSettings().stallSeconds = 20;
  BenchSession().Update([](StoreCredentials &c) {
    c.accessKeyId = "K";
    c.secretAccessKey = "S";
    c.region = "us-east-1";
    c.bucket = "nvbucket";
    c.sessionToken.clear();
  });
  RegisterObjectCloudStore(BenchStore());
  return true;
}

void BM_StoreRead(benchmark::State &state) {
  if (NoServers(state)) return;
  if (!UseMemoryFake()) return state.SkipWithError("the store fake did not start");
  std::vector<uint8_t> buffer(65536);
  for (auto _ : state) {
    // A new file each iteration reads from offset 0 to the end in 64 KiB reads; the total must
    // equal the payload, so a short read is never timed as a success.
    VirtualFile f("/@/bench/big.bin", "rb");
    size_t total = 0;
    for (;;) {
      const int64_t got = f.Read(buffer.data(), buffer.size());
      if (got <= 0) break;
      total += static_cast<size_t>(got);
    }
    if (total != Payload().size()) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Payload().size()));
}

// The same ranges as the object's reads, in order, on one connection.
void BM_CurlRanges(benchmark::State &state) {
  if (NoServers(state)) return;
  if (!UseMemoryFake()) return state.SkipWithError("the store fake did not start");
  curl_slist *host = nullptr;
  CURL *h = FakeHandle(&host);
  const std::string url = FakeUrl();
  const size_t size = Payload().size();
  for (auto _ : state) {
    size_t total = 0;
    for (size_t at = 0; at < size; at += kChunk) {
      const std::string range = std::to_string(at) + "-" + std::to_string(std::min(size, at + kChunk) - 1);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Count);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
      if (curl_easy_perform(h) != CURLE_OK) return state.SkipWithError("curl failed");
    }
    if (total != size) return state.SkipWithError("curl: short read");
  }
  curl_slist_free_all(host);
  curl_easy_cleanup(h);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_CurlWhole(benchmark::State &state) {
  if (NoServers(state)) return;
  if (!UseMemoryFake()) return state.SkipWithError("the store fake did not start");
  curl_slist *host = nullptr;
  CURL *h = FakeHandle(&host);
  for (auto _ : state) {
    size_t total = 0;
    curl_easy_setopt(h, CURLOPT_URL, FakeUrl().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Count);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
    // One GET with no range. The byte count checks that the whole object arrived.
    if (curl_easy_perform(h) != CURLE_OK || total != Payload().size()) return state.SkipWithError("curl failed");
  }
  curl_slist_free_all(host);
  curl_easy_cleanup(h);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Payload().size()));
}

// Points the session at moto checking signatures.
bool UseMoto() {
  std::map<std::string, std::string> &env = Env();
  if (env["AUTH"].empty()) return false;
  curl_global_init(CURL_GLOBAL_ALL);
  StoreHandlePool().Init();
  BenchStoreSettings().domain = wxString::FromUTF8(env["AUTH"]);
  BenchStoreSettings().caFile = wxString::FromUTF8(env["CA"]);
  BenchStoreSettings().stallSeconds = 60;
  BenchSession().Update([&](StoreCredentials &c) {
    c.accessKeyId = wxString::FromUTF8(env["KEYID"]);
    c.secretAccessKey = wxString::FromUTF8(env["SECRET"]);
    c.region = "us-east-1";
    c.bucket = wxString::FromUTF8(env["BUCKET"]);
    c.sessionToken.clear();
  });
  RegisterObjectCloudStore(BenchStore());
  return true;
}

void BM_StoreUpload(benchmark::State &state) {
  if (NoServers(state)) return;
  if (!UseMoto()) return state.SkipWithError("moto is not in NV_TEST_STORE");
  const std::vector<char> &bytes = Payload();
  for (auto _ : state) {
    VirtualTempFile f("/@/bench/upload.bin");
    // Writes the payload in 1 MiB pieces, the last one shorter when the size is not a multiple.
    // Commit ends the upload, so both the writes and the upload are timed.
    for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
      const size_t n = std::min<size_t>(1 << 20, bytes.size() - at);
      if (f.Write(bytes.data() + at, n) != static_cast<int64_t>(n)) return state.SkipWithError("write failed");
    }
    if (!f.Commit()) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The bytes already in a local file: sha256sum, then curl -T with the digest as the
// payload hash, signed by curl itself.
void BM_Sha256sumCurl(benchmark::State &state) {
  std::map<std::string, std::string> &env = Env();
  if (NoServers(state)) return;
  if (env["AUTH"].empty()) return state.SkipWithError("moto is not in NV_TEST_STORE");
  char name[] = "/tmp/nv-bench-upload-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return state.SkipWithError("no temp file");
  const std::vector<char> &bytes = Payload();
  // The file is written once before the loop, so only hashing and uploading are timed, matching
  // the header's "bytes already in a local file".
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!written) {
    unlink(name);
    return state.SkipWithError("temp file not written");
  }
  // The port is the text after the last ':' of AUTH.
  const std::string port = env["AUTH"].substr(env["AUTH"].rfind(':') + 1);
  // The key pair goes to curl in a config file, never on its command line.
  const std::string config = std::string(name) + ".curl";
  {
    std::ofstream c(config);
    c << "user = \"" << env["KEYID"] << ":" << env["SECRET"] << "\"\n";
  }
  // curl's -f makes an HTTP error a nonzero exit, so std::system reports it. The sha256sum digest
  // goes in as the x-amz-content-sha256 header, and curl signs the request itself.
  const std::string command = std::string("set -e; h=$(sha256sum ") + name + " | cut -d' ' -f1); curl -sf -K " +
                              config + " --aws-sigv4 aws:amz:us-east-1:s3 " + "--cacert " + env["CA"] +
                              " -H \"x-amz-content-sha256: $h\" -T " + name + " https://localhost:" + port + "/" +
                              env["BUCKET"] + "/bench/curl-upload.bin";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum or curl failed");
      break;
    }
  }
  // Both temporary files are removed after the loop.
  unlink(name);
  unlink(config.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Keeps each run's mean real time, for the ratios printed at the end.
class RatioReporter : public BenchReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // Of the aggregates, only the mean is kept; plain runs are recorded as they come.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      // Keyed by function name, so a later run of the same function replaces an earlier one.
      // Errored runs are left out, which makes the ratio below skip that pair.
      if (!r.error_occurred) seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    // Passes the runs on, so the usual report is still printed.
    BenchReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

// A fixed iteration count and real time are used, since these runs mostly wait on the network and
// on child processes rather than using CPU.
BENCHMARK(BM_StoreRead)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();
BENCHMARK(BM_CurlRanges)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();
BENCHMARK(BM_CurlWhole)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(3))->UseRealTime();
BENCHMARK(BM_StoreUpload)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(2))->UseRealTime();
BENCHMARK(BM_Sha256sumCurl)->Unit(benchmark::kMillisecond)->Iterations(BenchIterations(2))->UseRealTime();

int main(int argc, char **argv) {
  // The objects' read threads are the framework's.
  wxInitializer framework;
  RatioReporter reporter;
  const int status = RunBenchmarks(argc, argv, &reporter);
  // Silent when either run is missing. Otherwise it prints the ratio of the two mean times,
  // flagged OVER above the limit; 1.5 s against 1.3 s gives 1.15, under 1.25.
  auto ratio = [&](const char *a, const char *b, double limit) {
    if (!reporter.seconds.count(a) || !reporter.seconds.count(b)) return;
    const double r = reporter.seconds[a] / reporter.seconds[b];
    std::printf("%s / %s = %.2f (at most %.2f)%s\n", a, b, r, limit, r <= limit ? "" : "  OVER");
  };
  std::printf("object of %zu MB\n", ObjectBytes() >> 20);
  ratio("BM_StoreRead", "BM_CurlRanges", 1.25);
  ratio("BM_StoreUpload", "BM_Sha256sumCurl", 1.3);
  // The ratios are only printed; the exit status is that of the runs alone.
  return status;
}
