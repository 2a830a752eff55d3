// A cloud job (logged in through the fake account service, both folders below the
// account's root prefix, every request through the verifying proxy) gives the outputs
// of the same batch over local folders; with answers spoiled on the way it names what
// failed and stores nothing wrong.
#include "StoreTestSupport.h"

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"

#include "cloud/ObjectCloudStore.h"
#include "cloud/StoreSigning.h"
#include "foundation/CloudStore.h"
#include "storage/Vfs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

using namespace storetest;

namespace store_cloud_job_test {

NV_THREADED_SUITE(CloudJob)

const char kSettings[] =
    "[global]\nmode=0\n[input]\nsubdirs=1\n[output]\nnoise=2\n[output/wav]\nenable0=1\n[output/gps]\nformat=1\n"
    "[noise]\nenabled=1\nperiod=60\nA_Weighted=1\n";

// A dozen short recordings in three folders, named by their start times (unique, so an
// output's name tells its input): one over 1 MiB, streamed, the others small, copied
// ahead; a stereo one, one of noise alone (moved aside).
std::vector<fixtures::ExampleFile> Recordings() {
  fixtures::SweepCall low;
  low.duration = 0.005;
  low.f0 = 55000;
  low.f1 = 25000;
  low.amplitude = 9000;
  low.hyperbolic = true;
  fixtures::SweepCall high;
  high.duration = 0.003;
  high.f0 = 110000;
  high.f1 = 45000;
  high.amplitude = 7000;
  const char *folders[] = {"a b", "c+d", "plain"};
  std::vector<fixtures::ExampleFile> set;
  for (int i = 0; i < 12; ++i) {
    fixtures::ExampleFile f;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "20190601_21%02d%02d", i, 10 + i);
    const std::string site = i % 2 ? "SITE+2" : "SITE 1";
    f.path = std::string(folders[i % 3]) + "/" + site + "_" + stamp + ".wav";
    f.rate = i % 2 ? 384000 : 250000;
    f.seconds = i == 3 ? 1.5 : 0.3;
    f.seed = 100 + i;
    char iso[64];
    std::snprintf(iso, sizeof iso, "2019-06-01T21:%02d:%02d+10:00", i, 10 + i);
    f.timestamp = iso;
    f.position = "-33.86510 151.20930";
    if (i != 7) f.calls = fixtures::CallTrain(0.05, 0.06, 4, i % 2 ? high : low);
    if (i == 5) {
      f.channels = 2;
      f.rightCalls = fixtures::CallTrain(0.08, 0.07, 3, low);
    }
    set.push_back(f);
  }
  return set;
}

// "YYYYMMDD_HHMMSS" in a recording's or an output's name.
std::string StampOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t at = name.find("_2019");
  return at == std::string::npos ? "" : name.substr(at + 1, 15);
}

std::string Replaced(std::string text, const std::vector<std::pair<std::string, std::string>> &map) {
  for (const auto &m : map) {
    for (size_t at = text.find(m.first); at != std::string::npos; at = text.find(m.first, at + m.second.size())) {
      text.replace(at, m.first.size(), m.second);
    }
  }
  return text;
}

std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A table's rows with the folders mapped and the digest of the input path (a digest
// of the folder text) blanked, sorted.
std::vector<std::string> TableRows(const std::string &csv,
                                   const std::vector<std::pair<std::string, std::string>> &map) {
  std::vector<std::string> rows = SortedLines(Replaced(csv, map));
  auto split = [](const std::string &line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, ',')) fields.push_back(f);
    return fields;
  };
  const auto header = std::find_if(rows.begin(), rows.end(),
                                   [](const std::string &r) { return r.find("INPATHMD5") != std::string::npos; });
  if (header == rows.end()) return rows;
  const std::vector<std::string> names = split(*header);
  const size_t column = std::find(names.begin(), names.end(), "INPATHMD5") - names.begin();
  for (std::string &row : rows) {
    std::vector<std::string> fields = split(row);
    if (column >= fields.size() || &row == &*header) continue;
    fields[column].clear();
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
    row = joined;
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Files below a local folder, by path relative to it ("/x/y").
std::map<std::string, std::string> ReadTree(const std::string &folder) {
  wxArrayString files;
  VfsGetAllFiles(wxString::FromUTF8(folder), files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
  std::map<std::string, std::string> tree;
  for (const wxString &f : files) {
    const std::string path(f.utf8_str());
    tree[path.substr(folder.size())] = ReadTextFile(path);
  }
  return tree;
}

// What a batch left in its output folder, read as the log, its entries and the files.
struct Outputs {
  std::map<std::string, std::string> files;                  // relative path -> bytes
  std::vector<std::string> logLines;                         // INPUT and result lines, folders mapped, sorted
  std::vector<std::pair<std::string, std::string>> folders;  // folder texts -> "<in>", "<out>"
  int status = -1;
  std::string err;
};

// The result lines of log.txt ("INPUT ...", "OK : ...", ...) with the folders mapped.
std::vector<std::string> LogEntries(const std::string &log,
                                    const std::vector<std::pair<std::string, std::string>> &map) {
  std::vector<std::string> kept;
  for (const std::string &line : SortedLines(Replaced(log, map))) {
    if (line.find("<in>") != std::string::npos || line.find("<out>") != std::string::npos) kept.push_back(line);
  }
  return kept;
}

// The record lines of a batch database file, by kind, and its content fingerprints:
// what stays the same when only the folders differ.
std::pair<std::map<char, int>, std::set<std::string>> DatabaseSummary(const std::string &root, const std::string &qdb) {
  WriteTextFile(root + "/summary.qdb", qdb);
  const ProgramResult r = RunProgram("gzip", {"-dc", root + "/summary.qdb"});
  std::map<char, int> kinds;
  std::set<std::string> fingerprints;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[1] != ':') continue;
    ++kinds[line[0]];
    if (line[0] == 'F') fingerprints.insert(line.substr(line.find(',') + 1));
  }
  return {kinds, fingerprints};
}

class CloudJob : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!Servers().ok || Servers().openUpstream.empty()) return;
    root_ = MakeTempFolder("nv-cloudjob");
    std::string error;
    written_ = new std::vector<std::string>;
    if (!fixtures::WriteExampleFolder(root_ + "/in", Recordings(), written_, &error)) return;
    WriteTextFile(root_ + "/local.ini", std::string(kSettings) + "[input]\ndirectory=" + root_ +
                                            "/in\n[output]\ndirectory=" + root_ + "/out-local\n");
    const ProgramResult r =
        RunProgram(NV_BINARY, {"--batch", root_ + "/local.ini"}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}});
    if (r.status != 0) return;
    local_ = new Outputs;
    local_->status = r.status;
    local_->files = ReadTree(root_ + "/out-local");
    local_->folders = {{root_ + "/in", "<in>"}, {root_ + "/out-local", "<out>"}};
    local_->logLines = LogEntries(local_->files["/log.txt"], local_->folders);
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) RemoveTree(root_);
    delete local_;
    delete written_;
    local_ = nullptr;
    written_ = nullptr;
  }

  void SetUp() override {
    NEED_SERVERS();
    ASSERT_FALSE(Servers().openUpstream.empty()) << "the test servers' env lacks MOTO_OPEN (restart them)";
    ASSERT_NE(local_, nullptr) << "the local batch did not run";
  }

  // The recordings copied below <account id>/<run>/in, the job run on them through a
  // proxy of this test's own (verifying, and spoiling answers when faultRate > 0), its
  // output folder read back.
  Outputs RunJob(const std::string &run, double faultRate, int seed, std::string *faultLog, int *listings) {
    const std::string account = kAccount;
    const std::string inKey = account + "/" + run + "/in";
    const std::string outKey = account + "/" + run + "/out";
    // The fakes start side by side: each spends its first seconds importing.
    std::unique_ptr<PythonFake> proxy;
    std::thread starter([&] {
      proxy.reset(new PythonFake(FakeArgs("proxy") + " --ca " + Servers().caFile + " --upstream " +
                                 Servers().openUpstream + " --pairs-file " + Servers().envFile + " --fault-rate " +
                                 std::to_string(faultRate) + " --fault-seed " + std::to_string(seed) +
                                 " --fault-prefix " + account + "/" + run + "/ --stall 30"));
    });
    const std::string hash = RandomHashHex(23);
    AccountFake account_service(hash);
    starter.join();
    Outputs o;
    EXPECT_TRUE(proxy->Ok());
    EXPECT_TRUE(account_service.Ok());
    if (!proxy->Ok() || !account_service.Ok()) return o;
    const std::string domain = "localhost:" + std::to_string(proxy->Port());
    {
      SessionScope scope;
      UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
      RegisterObjectCloudStore(TestStore());
      for (const std::string &path : *written_) {
        const std::string rel = path.substr(root_.size() + 3);
        EXPECT_TRUE(VfsCopyFile(wxString::FromUTF8(path), wxString::FromUTF8("/@" + inKey + rel), true)) << rel;
      }
      SetCloudStore(nullptr);
    }

    account_service.Control("bucket=" + Servers().bucket + "&region=us-east-1&prefix=" + account +
                            "/&creds=" + UrlEncodeBytes(Servers().keyId + ":" + Servers().secret, true));
    const std::string ini = root_ + "/" + run + ".ini";
    WriteTextFile(
        ini, std::string(kSettings) + "[input]\ndirectory=/@/" + run + "/in\n[output]\ndirectory=/@/" + run + "/out\n");
    const ProgramResult r = RunProgram(NV_BINARY,
                                       {"--batch", ini, "--awsemail", kEmail, "--awsuuid", account, "--awsregion",
                                        "us-east-1", "--awsnonce", NonceFor(hash, static_cast<long>(time(nullptr)))},
                                       {{"HOME", root_ + "/home"},
                                        {"TZ", "UTC"},
                                        {"NV_ACCOUNT_URL", account_service.Url()},
                                        {"NV_STORE_DOMAIN", domain},
                                        {"NV_STORE_CA_FILE", Servers().caFile},
                                        {"NV_STORE_STALL_SECONDS", "1"}});
    o.status = r.status;
    o.err = r.err;
    if (faultLog) *faultLog = ControlGet(proxy->Port(), "/__faults");
    if (listings) *listings = std::atoi(ControlGet(proxy->Port(), "/__listings").c_str());

    // Read back through the shared proxy, which spoils nothing.
    SessionScope scope;
    UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
    RegisterObjectCloudStore(TestStore());
    const std::string copy = root_ + "/" + run + "-out";
    wxArrayString objects;
    VfsGetAllFiles(wxString::FromUTF8("/@" + outKey), objects, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
    for (const wxString &object : objects) {
      const std::string key(object.utf8_str());
      const size_t at = key.find(outKey);
      EXPECT_NE(at, std::string::npos) << key;
      if (at == std::string::npos) continue;
      EXPECT_TRUE(VfsCopyFile(object, wxString::FromUTF8(copy + key.substr(at + outKey.size())), true)) << key;
    }
    SetCloudStore(nullptr);
    o.files = ReadTree(copy);
    o.folders = {{"/@" + inKey, "<in>"},
                 {"/@/" + run + "/in", "<in>"},
                 {"/@" + outKey, "<out>"},
                 {"/@/" + run + "/out", "<out>"}};
    o.logLines = LogEntries(o.files["/log.txt"], o.folders);
    return o;
  }

  static std::string RunName(const char *what) {
    return std::string(what) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  static std::string root_;
  static std::vector<std::string> *written_;
  static Outputs *local_;
};

std::string CloudJob::root_;
std::vector<std::string> *CloudJob::written_ = nullptr;
Outputs *CloudJob::local_ = nullptr;

TEST_F(CloudJob, GivesTheLocalBatchOutputs) {
  const std::string run = RunName("job");
  int listings = 0;
  const Outputs cloud = RunJob(run, 0, 0, nullptr, &listings);
  ASSERT_EQ(cloud.status, 0) << cloud.err;
  EXPECT_EQ(cloud.err, "");
  bool streamed = false;
  for (const std::string &path : *written_) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > (1 << 20)) streamed = true;
  }
  EXPECT_TRUE(streamed) << "no input over 1 MiB";

  std::set<std::string> localNames, cloudNames;
  for (const auto &f : local_->files) localNames.insert(f.first);
  for (const auto &f : cloud.files) cloudNames.insert(f.first);
  EXPECT_EQ(cloudNames, localNames);
  EXPECT_EQ(cloud.logLines, local_->logLines);
  EXPECT_EQ(listings, 4) << "one listing per input folder";
  size_t recordings = 0, tables = 0;
  for (const auto &f : local_->files) {
    const std::string &rel = f.first;
    auto twin = cloud.files.find(rel);
    if (twin == cloud.files.end()) continue;
    const std::string ext = rel.substr(rel.rfind('.') + 1);
    if (ext == "wav") {
      ++recordings;
      EXPECT_TRUE(twin->second == f.second) << rel << " differs";
    } else if (ext == "csv") {
      ++tables;
      EXPECT_EQ(TableRows(twin->second, cloud.folders), TableRows(f.second, local_->folders)) << rel;
    } else if (ext == "qdb") {
      EXPECT_EQ(DatabaseSummary(root_, twin->second), DatabaseSummary(root_, f.second));
    }
  }
  EXPECT_GE(recordings, 12u);
  EXPECT_GE(tables, 4u);
}

// Seeded faults on the proxy: short, whole-object, dropped, stalled and refused answers
// to ranged reads, refused and oversized HEADs, refused and dropped uploads, and the
// first listing refused once.
TEST_F(CloudJob, SpoiledAnswersAreNamedAndNothingWrongIsStored) {
  const std::string run = RunName("faults");
  std::string faultLog;
  int listings = 0;
  // A seed whose faults hit every kind of request, the streamed recording mid-object
  // among them, and leave some inputs whole.
  const Outputs cloud = RunJob(run, 0.2, 327, &faultLog, &listings);
  // Refused uploads are outputs the batch lost: each has its ERROR line, and the batch
  // counts them at its end and fails.
  size_t errorLines = 0;
  for (const std::string &line : cloud.logLines) errorLines += line.rfind("ERROR      : ", 0) == 0;
  ASSERT_EQ(cloud.status, 255) << cloud.err;
  int lost = 0;
  size_t counted = cloud.err.find(" output files could not be written\n");
  if (counted == std::string::npos) counted = cloud.err.find(" output file could not be written\n");
  ASSERT_NE(counted, std::string::npos) << cloud.err;
  lost = std::atoi(cloud.err.c_str() + cloud.err.rfind('\n', counted) + 1);
  EXPECT_GT(lost, 0) << cloud.err;
  EXPECT_LE(static_cast<size_t>(lost), errorLines) << cloud.err;
  SCOPED_TRACE("faults: " + faultLog);
  for (const char *kind : {"short", "whole", "drop", "stall", "500", "huge"}) {
    EXPECT_NE(faultLog.find("\"fault\": \"" + std::string(kind) + "\""), std::string::npos) << kind;
  }
  // The proxy holds a stalled answer for 30 s; the program must hang up at its limit (1 s).
  const std::string waited = "\"waited\": ";
  int stalls = 0;
  for (size_t at = faultLog.find(waited); at != std::string::npos; at = faultLog.find(waited, at + 1)) {
    ++stalls;
    EXPECT_LT(std::atof(faultLog.c_str() + at + waited.size()), 4.0) << "a stalled answer held a request up";
  }
  EXPECT_GT(stalls, 0);
  EXPECT_EQ(listings, 5) << "the refused listing is tried again once, and only once";

  // Inputs named as failed; every input of the clean batch is either analysed or named.
  std::set<std::string> failed, analysed;
  for (const std::string &line : cloud.logLines) {
    if (line.rfind("INPUT ", 0) != 0) continue;
    const std::string path = line.substr(6, line.find(".wav ") + 4 - 6);
    (line.size() > 6 && line.substr(line.size() - 6) == " ERROR" ? failed : analysed).insert(StampOf(path));
  }
  for (const std::string &line : local_->logLines) {
    if (line.rfind("INPUT ", 0) != 0) continue;
    const std::string stamp = StampOf(line.substr(6, line.find(".wav ") + 4 - 6));
    EXPECT_TRUE(failed.count(stamp) || analysed.count(stamp)) << "not in the log: " << line;
  }

  // What the log calls written is stored, unless a later line withdrew it (its input
  // could not be read to its end); every stored recording of an input that did not
  // fail is its clean counterpart.
  std::set<std::string> withdrawn;
  for (const std::string &line : cloud.logLines) {
    const size_t at = line.find(": <out>");
    if (at != std::string::npos && line.rfind("ERROR", 0) == 0) withdrawn.insert(line.substr(at + 7));
  }
  size_t compared = 0;
  for (const std::string &line : cloud.logLines) {
    const size_t at = line.find(": <out>");
    if (at == std::string::npos || line.rfind("ERROR", 0) == 0 || withdrawn.count(line.substr(at + 7))) continue;
    std::string rel = line.substr(at + 7);
    // Noise kept is logged under its name before the move aside.
    if (line.rfind("NOISE(KEEP)", 0) == 0) rel.insert(rel.rfind('/'), "/NOISE");
    EXPECT_TRUE(cloud.files.count(rel)) << "logged as written, not stored: " << line;
  }
  for (const auto &f : cloud.files) {
    const std::string &rel = f.first;
    if (rel.size() < 4 || rel.substr(rel.size() - 4) != ".wav" || failed.count(StampOf(rel))) continue;
    auto clean = local_->files.find(rel);
    ASSERT_NE(clean, local_->files.end()) << rel << " is not an output of the clean batch";
    EXPECT_TRUE(clean->second == f.second) << rel << " differs from the clean output";
    ++compared;
  }
  EXPECT_GT(compared, 0u);

  // A recording read only in part has no fingerprint of its own: every fingerprint the
  // batch database holds is one of the clean batch.
  ASSERT_TRUE(cloud.files.count("/db-batch.qdb"));
  const auto clean = DatabaseSummary(root_, local_->files.at("/db-batch.qdb"));
  const auto spoiled = DatabaseSummary(root_, cloud.files.at("/db-batch.qdb"));
  EXPECT_FALSE(spoiled.second.empty());
  for (const std::string &fingerprint : spoiled.second) {
    EXPECT_TRUE(clean.second.count(fingerprint)) << "fingerprint of a recording read in part: " << fingerprint;
  }
  bool midObject = false;
  const std::string ranged = "\"range\": \"bytes=";
  for (size_t at = faultLog.find(ranged); at != std::string::npos; at = faultLog.find(ranged, at + 1)) {
    if (faultLog.compare(at + ranged.size(), 2, "0-") != 0) midObject = true;
  }
  EXPECT_TRUE(midObject) << "no read failed mid-object";
}

}  // namespace store_cloud_job_test

namespace store_fault_test {

using store_cloud_job_test::DatabaseSummary;
using store_cloud_job_test::LogEntries;
using store_cloud_job_test::Outputs;
using store_cloud_job_test::ReadTree;
using store_cloud_job_test::StampOf;
using store_cloud_job_test::TableRows;

NV_THREADED_SUITE(StoreFaults)

const char kFaultSettings[] =
    "[global]\nmode=0\nthreads=2\n[input]\nsubdirs=1\n[output]\nnoise=2\n[output/wav]\nenable0=1\n[output/gps]\n"
    "format=1\n";

// One transient fault at one request of a batch that reads or writes the object store,
// through a proxy that checks every signature and refuses one signed far off the clock:
// after the retry the batch's outputs are those of the same batch over local folders.
// Past the retries, the recording is lost with its cause and the batch fails.
class StoreFaults : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!Servers().ok || Servers().openUpstream.empty()) return;
    root_ = MakeTempFolder("nv-storefaults");
    const std::vector<fixtures::ExampleFile> all = store_cloud_job_test::Recordings();
    // One streamed (over 1 MiB), one copied ahead.
    std::vector<fixtures::ExampleFile> set = {all[0], all[3]};
    streamed_ = set[1].path;
    std::string error;
    std::vector<std::string> written;
    if (!fixtures::WriteExampleFolder(root_ + "/in", set, &written, &error)) return;
    WriteTextFile(root_ + "/local.ini", std::string(kFaultSettings) + "[input]\ndirectory=" + root_ +
                                            "/in\n[output]\ndirectory=" + root_ + "/out-local\n");
    const ProgramResult r =
        RunProgram(NV_BINARY, {"--batch", root_ + "/local.ini"}, {{"HOME", root_ + "/home"}, {"TZ", "UTC"}});
    if (r.status != 0) return;
    run_ = "faults-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    {
      SessionScope scope;
      UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
      RegisterObjectCloudStore(TestStore());
      for (const std::string &path : written) {
        if (!VfsCopyFile(wxString::FromUTF8(path),
                         wxString::FromUTF8("/@/" + run_ + "/in" + path.substr(root_.size() + 3)), true))
          run_.clear();
      }
      SetCloudStore(nullptr);
    }
    if (run_.empty()) return;
    proxy_ = new PythonFake(FakeArgs("proxy") + " --ca " + Servers().caFile + " --upstream " + Servers().openUpstream +
                            " --pairs-file " + Servers().envFile + " --max-skew 900");
    local_ = new Outputs;
    local_->files = ReadTree(root_ + "/out-local");
    local_->folders = {{root_ + "/in", "<in>"}, {root_ + "/out-local", "<out>"}};
    local_->logLines = LogEntries(local_->files["/log.txt"], local_->folders);
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete local_;
    proxy_ = nullptr;
    local_ = nullptr;
    if (!root_.empty()) RemoveTree(root_);
  }
  void SetUp() override {
    NEED_SERVERS();
    ASSERT_NE(local_, nullptr) << "the local batch or the upload did not run";
    ASSERT_TRUE(proxy_->Ok());
  }

  // The batch with the store on one side: its inputs (storeOutput false) or its
  // output folder, read back, as the local batch's outputs are.
  Outputs Run(const std::string &name, bool storeOutput) {
    const std::string in = storeOutput ? root_ + "/in" : "/@/" + run_ + "/in";
    const std::string out = storeOutput ? "/@/" + run_ + "/" + name : root_ + "/" + name;
    WriteTextFile(root_ + "/" + name + ".ini",
                  std::string(kFaultSettings) + "[input]\ndirectory=" + in + "\n[output]\ndirectory=" + out + "\n");
    const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root_ + "/" + name + ".ini"},
                                       {{"HOME", root_ + "/home"},
                                        {"TZ", "UTC"},
                                        {"AWSKEY", Servers().secret},
                                        {"AWSKEYID", Servers().keyId},
                                        {"AWSREGION", "us-east-1"},
                                        {"AWSS3BUCKET", Servers().bucket},
                                        {"NV_STORE_DOMAIN", "localhost:" + std::to_string(proxy_->Port())},
                                        {"NV_STORE_CA_FILE", Servers().caFile},
                                        {"NV_STORE_STALL_SECONDS", "5"}});
    Outputs o;
    o.status = r.status;
    o.err = r.err;
    std::string folder = out;
    if (storeOutput) {
      // Read back through the shared proxy, which spoils nothing.
      folder = root_ + "/" + name + "-copy";
      SessionScope scope;
      UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
      RegisterObjectCloudStore(TestStore());
      wxArrayString objects;
      VfsGetAllFiles(wxString::FromUTF8(out), objects, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
      for (const wxString &object : objects) {
        const std::string key(object.utf8_str());
        EXPECT_TRUE(VfsCopyFile(object, wxString::FromUTF8(folder + key.substr(out.size())), true)) << key;
      }
      SetCloudStore(nullptr);
    }
    o.files = ReadTree(folder);
    o.folders = {{in, "<in>"}, {out, "<out>"}};
    o.logLines = LogEntries(o.files["/log.txt"], o.folders);
    return o;
  }

  // The local batch's outputs with those of inputs named by `dropped` (a stamp) left out.
  static void ExpectLocalOutputs(const Outputs &o, const std::string &dropped = "") {
    std::set<std::string> names, localNames;
    for (const auto &f : o.files) names.insert(f.first);
    for (const auto &f : local_->files) {
      if (dropped.empty() || StampOf(f.first) != dropped) localNames.insert(f.first);
    }
    EXPECT_EQ(names, localNames);
    for (const auto &f : local_->files) {
      const auto twin = o.files.find(f.first);
      if (twin == o.files.end()) continue;
      const std::string ext = f.first.substr(f.first.rfind('.') + 1);
      if (ext == "wav") {
        EXPECT_TRUE(twin->second == f.second) << f.first << " differs";
      } else if (ext == "csv") {
        std::vector<std::string> want = TableRows(f.second, local_->folders);
        if (!dropped.empty()) {
          want.erase(std::remove_if(want.begin(), want.end(),
                                    [&](const std::string &row) { return row.find(dropped) != std::string::npos; }),
                     want.end());
        }
        EXPECT_EQ(TableRows(twin->second, o.folders), want) << f.first;
      } else if (ext == "qdb" && dropped.empty()) {
        EXPECT_EQ(DatabaseSummary(root_, twin->second), DatabaseSummary(root_, f.second));
      }
    }
  }

  static std::string root_, run_, streamed_;
  static PythonFake *proxy_;
  static Outputs *local_;
};

std::string StoreFaults::root_, StoreFaults::run_, StoreFaults::streamed_;
PythonFake *StoreFaults::proxy_ = nullptr;
Outputs *StoreFaults::local_ = nullptr;

std::string Escaped(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '/' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(StoreFaults, OneTransientFaultGivesTheLocalOutputs) {
  const std::string streamedKey = run_ + "/in/" + streamed_;
  const struct {
    const char *name;
    bool storeOutput;
    const char *method;
    std::string match;
    int64_t from;  // of a range
    const char *kind;
  } rows[] = {
      {"range-503", false, "GET", streamedKey, 262144, "503"},
      {"range-cut", false, "GET", streamedKey, 262144, "cut"},
      {"range-short", false, "GET", streamedKey, 262144, "short"},
      {"listing-503", false, "GET", "list", 0, "503"},
      {"wav-put-503", true, "PUT", ".wav", 0, "503"},
      {"wav-put-cut", true, "PUT", ".wav", 0, "cut"},
      {"batch-file-500", true, "PUT", "db-batch.qdb", 0, "500"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ControlGet(proxy_->Port(), "/__inject?kind=" + std::string(row.kind) + "&method=" + row.method +
                                   "&match=" + Escaped(row.match) + "&from=" + std::to_string(row.from) + "&times=1");
    const Outputs o = Run(row.name, row.storeOutput);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(ControlGet(proxy_->Port(), "/__injected"), "1") << "the fault was not met";
    EXPECT_EQ(o.logLines, local_->logLines);
    ExpectLocalOutputs(o);
  }
}

TEST_F(StoreFaults, AFaultPastTheRetriesLosesTheRecordingAndFailsTheBatch) {
  ControlGet(proxy_->Port(),
             "/__inject?kind=503&method=GET&match=" + Escaped(run_ + "/in/" + streamed_) + "&from=262144&times=-1");
  const Outputs o = Run("lost", false);
  ControlGet(proxy_->Port(), "/__inject?kind=503&method=GET&match=none&times=0");
  EXPECT_EQ(o.status, 255);
  // Its line names it and the store's cause, after the retries.
  const std::string path = "/@/" + run_ + "/in/" + streamed_;
  const size_t line = o.err.find(path + ": ");
  ASSERT_NE(line, std::string::npos) << o.err;
  const std::string said = o.err.substr(line, o.err.find('\n', line) - line);
  EXPECT_NE(said.find("the object store refused the request: status 503, SlowDown (5 attempts)"), std::string::npos)
      << said;
  const std::string last = "1 recording could not be read\n";
  ASSERT_GE(o.err.size(), last.size());
  EXPECT_EQ(o.err.substr(o.err.size() - last.size()), last) << o.err;
  // Its INPUT line ends ERROR: with its rate when the header was read before the read-
  // ahead met the failing range, "0x0" when the read-ahead got there first.
  std::string log;
  for (const std::string &l : o.logLines) log += l + "\n";
  const std::string input = "INPUT <in>/" + streamed_ + " ";
  EXPECT_TRUE(std::find(o.logLines.begin(), o.logLines.end(), input + "384000x1 ERROR") != o.logLines.end() ||
              std::find(o.logLines.begin(), o.logLines.end(), input + "0x0 ERROR") != o.logLines.end())
      << log;
  // Nothing of it stays: its detections, its rows; the other input is as in the local batch.
  ExpectLocalOutputs(o, StampOf(streamed_));
}

}  // namespace store_fault_test
