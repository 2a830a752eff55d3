// Listing a large object-store folder: ListAll over pages of 1,000 keys from a
// loopback fake serving canned pages (HTTPS, a throw-away certificate), per key at
// 10,000 ("Small") and 100,000 keys ("Large"), beside libcurl fetching the same pages on
// one connection; and the input walk of the same folders through the file layer with
// the size of every key, which the listing's cache answers without a HEAD request.
#include "cloud/CloudSession.h"
#include "cloud/CurlHandlePool.h"
#include "cloud/ObjectCloudStore.h"
#include "cloud/StoreObject.h"
#include "foundation/CloudStore.h"
#include "storage/Vfs.h"

#include "BenchFake.h"
#include "BenchRun.h"

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// Pages of the two folders.
const int kSmallPages = BenchSize(10, 2), kLargePages = BenchSize(100, 4);
// Each canned page carries this many keys, so a folder of p pages lists p * 1000 keys; for example
// 10 small pages give 10,000.
constexpr int kKeysPerPage = 1000;

// Adds the temporary directory that holds the certificate, the key and the page files the fake
// serves.
struct Fake : BenchFake {
  std::string dir;
};

// Writes one XML listing per page. The first is page-<name>.xml and later ones are
// page-<stem><p>.xml, so that the token a page announces names the next file; for "large" with
// stem "l" these are page-large.xml, page-l1.xml, and so on up to page-l99.xml.
void WritePages(const std::string &dir, const std::string &name, const std::string &tokenStem, int pages) {
  for (int p = 0; p < pages; ++p) {
    const std::string file = dir + "/page-" + (p == 0 ? name : tokenStem + std::to_string(p)) + ".xml";
    std::ofstream out(file);
    out << "<ListBucketResult><Name>nvbucket</Name><Prefix>" << name << "/</Prefix>";
    // Every page but the last says it is truncated and gives stem + (p + 1) as the next token,
    // which is what ends the listing after the last page.
    out << "<IsTruncated>" << (p + 1 < pages ? "true" : "false") << "</IsTruncated>";
    if (p + 1 < pages) out << "<NextContinuationToken>" << tokenStem << p + 1 << "</NextContinuationToken>";
    for (int k = 0; k < kKeysPerPage; ++k) {
      // Each page's keys sit under their own "folder <p>" subfolder, and sizes run 100000 + k, so
      // the keys differ within a page.
      out << "<Contents><Key>" << name << "/folder " << p << "/recording_" << k
          << ".wav</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><ETag>\"0123456789abcdef\"</ETag>"
             "<Size>"
          << 100000 + k << "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    out << "</ListBucketResult>";
  }
}

// Never destroyed: the exit handler below still needs it.
const Fake &TheFake() {
  // The lambda runs once. If the certificate cannot be made, it returns before StartBenchFake, and
  // the benchmarks then skip because port is not positive.
  static const Fake *fake = [] {
    Fake *made = new Fake;
    Fake &f = *made;
    char name[] = "/tmp/nv-bench-store-XXXXXX";
    f.dir = mkdtemp(name);
    const std::string d = f.dir;
    // Makes a self-signed certificate for s3.localhost, valid one day, in the temporary directory,
    // with openssl's output silenced.
    const std::string make = "cd " + d +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=s3.localhost "
                             "-addext subjectAltName=DNS:s3.localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return made;
    WritePages(d, "large", "l", kLargePages);
    WritePages(d, "small", "s", kSmallPages);
    // Assigning through the BenchFake reference replaces only the base part, so dir stays as set
    // above.
    static_cast<BenchFake &>(f) =
        StartBenchFake("exec timeout 1800 python3.11 " NV_SOURCE_DIR "/scripts/store-test-fakes.py store --cert " + d +
                       "/cert.pem --key " + d + "/key.pem --pages " + d + " --lifetime 1800");
    // Registered only once the certificate step has passed. TheFake() inside the handler returns
    // the static already made, so the handler does not build a second fake.
    std::atexit([] {
      const Fake &self = TheFake();
      StopBenchFake(self);
      // Removes the whole directory, including the certificate, the key and every page.
      std::system(("rm -rf " + self.dir).c_str());
    });
    return made;
  }();
  return *fake;
}

// One-time setup shared by all benchmarks here: it starts libcurl and the handle pool, then points
// the shared store settings and session at the fake, with its throw-away certificate as the CA. It
// runs even if the fake failed, so callers test the port afterwards.
void UseFake() {
  static bool once = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    StoreHandlePool().Init();
    const Fake &f = TheFake();
    BenchStoreSettings().domain = wxString::Format("localhost:%d", f.port);
    BenchStoreSettings().caFile = wxString::FromUTF8(f.dir + "/cert.pem");
    BenchSession().Update([](StoreCredentials &c) {
      c.accessKeyId = "K";
      c.secretAccessKey = "S";
      c.region = "us-east-1";
      c.bucket = "nvbucket";
    });
    return true;
  }();
  (void)once;
}

// Each iteration lists the whole prefix through every page. A nonzero status or a key count other
// than expected stops the benchmark, so a partial listing is never timed.
void ListAllKeys(benchmark::State &state, const char *prefix, size_t expected) {
  UseFake();
  if (TheFake().port <= 0) {
    state.SkipWithError("the canned-page fake did not start");
    return;
  }
  StoreObject object(BenchStore());
  for (auto _ : state) {
    wxArrayString names, modified, subs;
    std::vector<int64_t> sizes;
    if (object.ListAll(prefix, names, modified, sizes, subs, false) != 0 || names.size() != expected) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(expected));
  // A rate over iterations that is then inverted gives the time per key; for example, 20 ms for
  // 10,000 keys shows as 2 us.
  state.counters["ns_per_key"] = benchmark::Counter(
      static_cast<double>(expected), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Appends each chunk libcurl delivers. Returning the full size tells libcurl that all of it was
// taken.
size_t Collect(char *data, size_t size, size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}

// HEAD requests the fake has seen so far.
int HeadRequests() {
  const Fake &f = TheFake();
  std::string log;
  CURL *h = curl_easy_init();
  // Fetches the fake's request log over HTTPS, checked against the same certificate.
  const std::string url = "https://s3.localhost:" + std::to_string(f.port) + "/__log";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, (f.dir + "/cert.pem").c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &log);
  const bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  // Returns -1 when the log cannot be fetched, which the caller treats as an error.
  if (!ok) return -1;
  int heads = 0;
  // Each search restarts one byte past the last match, so every quoted "HEAD" in the log counts
  // once.
  for (size_t at = log.find("\"HEAD\""); at != std::string::npos; at = log.find("\"HEAD\"", at + 1)) ++heads;
  return heads;
}

// The batch's input walk: every key of the folder, then the size of each.
void WalkWithSizes(benchmark::State &state, const char *folder, size_t expected) {
  UseFake();
  if (TheFake().port <= 0) {
    state.SkipWithError("the canned-page fake did not start");
    return;
  }
  // Registering the store lets the file layer handle the "/@/" paths below.
  RegisterObjectCloudStore(BenchStore());
  // Taking a baseline first means only the HEAD requests made during the timed walks are counted.
  const int headsBefore = HeadRequests();
  for (auto _ : state) {
    wxArrayString files;
    if (VfsGetAllFiles(folder, files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS, false) < 0 || files.size() != expected) {
      state.SkipWithError("walk failed");
      return;
    }
    int64_t total = 0;
    // The size of each key is asked for through the file layer; the check below needs these
    // answers to come from the listing and not from HEAD requests.
    for (const wxString &file : files) total += VfsGetFileSize(wxFileName(file));
    benchmark::DoNotOptimize(total);
  }
  // If the second log read fails, heads becomes -1 - headsBefore, which is nonzero, so the run is
  // still marked as an error.
  const int heads = HeadRequests() - headsBefore;
  state.counters["HEAD_requests"] = heads;
  if (headsBefore < 0 || heads != 0)
    state.SkipWithError("the sizes cost HEAD requests, or the fake's log was not read");
  state.counters["ns_per_key"] = benchmark::Counter(
      static_cast<double>(expected), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Clears the registration made above.
  SetCloudStore(nullptr);
}

void BM_WalkSmall(benchmark::State &state) { WalkWithSizes(state, "/@/small", kSmallPages * kKeysPerPage); }
void BM_WalkLarge(benchmark::State &state) { WalkWithSizes(state, "/@/large", kLargePages * kKeysPerPage); }

void BM_ListAllSmall(benchmark::State &state) { ListAllKeys(state, "small/", kSmallPages * kKeysPerPage); }
void BM_ListAllLarge(benchmark::State &state) { ListAllKeys(state, "large/", kLargePages * kKeysPerPage); }

size_t Count(char *, size_t size, size_t count, void *total) {
  *static_cast<size_t *>(total) += size * count;
  return size * count;
}

// The large folder's pages through libcurl alone, on one connection, nothing parsed.
void BM_CurlPagesLarge(benchmark::State &state) {
  UseFake();
  const Fake &f = TheFake();
  CURL *h = curl_easy_init();
  curl_slist *host = curl_slist_append(nullptr, "Host: nvbucket.s3.localhost");
  for (auto _ : state) {
    size_t total = 0;
    for (int p = 0; p < kLargePages; ++p) {
      std::string url = "https://s3.localhost:" + std::to_string(f.port) + "/?";
      url += p == 0 ? "delimiter=%2F&list-type=2&prefix=large%2F"
                    : "continuation-token=l" + std::to_string(p) + "&delimiter=%2F&list-type=2&prefix=large%2F";
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, (f.dir + "/cert.pem").c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, host);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Count);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
      if (curl_easy_perform(h) != CURLE_OK) {
        state.SkipWithError("curl failed");
        break;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  // The header list and the handle live until all iterations are done.
  curl_slist_free_all(host);
  curl_easy_cleanup(h);
  state.counters["ns_per_key"] = benchmark::Counter(
      kLargePages * kKeysPerPage, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ListAllSmall)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(2.0));
BENCHMARK(BM_ListAllLarge)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(5.0));
BENCHMARK(BM_CurlPagesLarge)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(5.0));
BENCHMARK(BM_WalkSmall)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(2.0));
BENCHMARK(BM_WalkLarge)->Unit(benchmark::kMillisecond)->MinTime(BenchMinTime(5.0));

int main(int argc, char **argv) { return RunBenchmarks(argc, argv); }
