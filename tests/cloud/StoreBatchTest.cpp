// A batch over recordings in the object store gives the outputs of the same batch over
// a local folder: small inputs copied ahead, large ones streamed.
#include "StoreTestSupport.h"

#include "fixtures/ExampleRecordings.h"
#include "fixtures/RunProgram.h"

#include "cloud/ObjectCloudStore.h"
#include "foundation/CloudStore.h"
#include "storage/Vfs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>
#include "fixtures/ThreadedSuites.h"

using namespace storetest;

namespace store_batch_test {

NV_THREADED_SUITE(StoreBatch)

std::string RunBatch(const std::string &root, const std::string &name, const std::string &in, const std::string &out,
                     const std::map<std::string, std::string> &env, int *status) {
  WriteTextFile(root + "/" + name, "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                                       "\n[output]\ndirectory=" + out + "\n[output/wav]\nenable0=1\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/" + name}, env);
  *status = r.status;
  return r.err;
}

// The log's INPUT lines with the input folder's text replaced, sorted.
std::vector<std::string> InputLines(const std::string &log, const std::string &folder) {
  std::vector<std::string> lines;
  for (size_t at = log.find("INPUT "); at != std::string::npos; at = log.find("INPUT ", at + 1)) {
    std::string line = log.substr(at, log.find("\r\n", at) - at);
    const size_t f = line.find(folder);
    if (f != std::string::npos) line.replace(f, folder.size(), "<in>");
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(StoreBatch, CloudInputGivesTheLocalOutputs) {
  NEED_SERVERS();
  const std::string root = MakeTempFolder("nv-cloudbatch");
  const std::string in = root + "/in";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  // Names with a space and a "+", in three folders.
  ASSERT_GE(set.size(), 3u);
  set[0].path = "a b/SITE1_20190530_213015.wav";
  set[1].path = "c+d/SITE1_20190530_214502.wav";
  // Short, to stay quick under the sanitizers; one over 1 MiB, the others below.
  set.resize(3);
  set[0].seconds = 1;
  set[1].seconds = 1.5;
  set[2].seconds = 1;
  std::vector<std::string> written;
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, set, &written, &error)) << error;

  SessionScope scope;
  UseStore(scope, Servers().openDomain, Servers().keyId, Servers().secret);
  RegisterObjectCloudStore(TestStore());
  const std::string run = "batch-" + std::to_string(getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string cloudIn = "/@/" + run + "/in";
  bool streamed = false;
  for (const std::string &path : written) {
    const std::string rel = path.substr(in.size());
    ASSERT_TRUE(VfsCopyFile(wxString::FromUTF8(path), wxString::FromUTF8(cloudIn + rel), true)) << rel;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > (1 << 20)) streamed = true;
  }
  SetCloudStore(nullptr);
  EXPECT_TRUE(streamed) << "no input over 1 MiB";

  const std::map<std::string, std::string> local = {{"HOME", root + "/home"}, {"TZ", "UTC"}};
  std::map<std::string, std::string> cloud = local;
  cloud.insert({{"AWSKEY", Servers().secret},
                {"AWSKEYID", Servers().keyId},
                {"AWSREGION", "us-east-1"},
                {"AWSS3BUCKET", Servers().bucket},
                {"NV_STORE_DOMAIN", Servers().openDomain},
                {"NV_STORE_CA_FILE", Servers().caFile},
                {"NV_STORE_STALL_SECONDS", "5"}});
  int status = -1;
  std::string err = RunBatch(root, "local.ini", in, root + "/out-local", local, &status);
  ASSERT_EQ(status, 0) << err;
  err = RunBatch(root, "cloud.ini", cloudIn, root + "/out-cloud", cloud, &status);
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");

  const std::string localLog = ReadTextFile(root + "/out-local/log.txt");
  const std::string cloudLog = ReadTextFile(root + "/out-cloud/log.txt");
  const std::vector<std::string> localInputs = InputLines(localLog, in);
  EXPECT_EQ(localInputs.size(), written.size());
  EXPECT_EQ(InputLines(cloudLog, cloudIn), localInputs) << cloudLog;

  // Every output file of the local batch has a byte-identical twin, apart from the texts
  // that name the input folder.
  wxArrayString outputs;
  VfsGetAllFiles(wxString::FromUTF8(root + "/out-local"), outputs, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
  size_t recordings = 0;
  for (const wxString &file : outputs) {
    const std::string path(file.utf8_str());
    const std::string rel = path.substr(root.size() + 10);
    if (rel.size() > 4 && rel.substr(rel.size() - 4) == ".wav") {
      ++recordings;
      EXPECT_EQ(ReadTextFile(root + "/out-cloud" + rel), ReadTextFile(path)) << rel;
    }
  }
  EXPECT_GT(recordings, 0u);
  RemoveTree(root);
}

// A loopback port nothing listens on while this lives: the port stays bound here without
// a listen, so a connection is refused, and no other process (another test's server) can
// be given it in the meantime, as it could once a released port was handed out again.
class ClosedPort {
public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ClosedPort(const ClosedPort &) = delete;
  ClosedPort &operator=(const ClosedPort &) = delete;
  int Port() const { return port_; }

private:
  int fd_;
  int port_ = 0;
};

// Why the store could not be used is said in the one line the batch ends with: the
// connection refused, the certificate not trusted (and which variable names a CA), the
// store's status and error code.
TEST(StoreBatch, FailuresNameTheirCause) {
  NEED_SERVERS();
  const std::string root = MakeTempFolder("nv-storefail");
  ASSERT_EQ(mkdir((root + "/in").c_str(), 0755), 0);
  const ClosedPort closedPort;
  const int closed = closedPort.Port();
  ASSERT_GT(closed, 0);
  const std::string toStore = "Failed to copy settings file to output folder /@/fail/out: ";
  const struct {
    const char *name;
    std::string domain, bucket, secret;
    bool trusted, cloudInput;
    std::string first, last;  // the line's start and end
  } cases[] = {
      {"closed port", "localhost:" + std::to_string(closed), Servers().bucket, Servers().secret, true, false,
       toStore + "the object store at s3.localhost:" + std::to_string(closed) + " refused the connection", ""},
      {"untrusted certificate", Servers().authDomain, Servers().bucket, Servers().secret, false, false,
       toStore + "the certificate of s3." + Servers().authDomain + " is not trusted: ",
       " (set NV_STORE_CA_FILE to the CA bundle that signed it)"},
      {"missing bucket", Servers().openDomain, "nv-no-such-bucket", Servers().secret, true, false,
       toStore + "the object store refused the request: status 404, NoSuchBucket", ""},
      {"missing bucket to list", Servers().openDomain, "nv-no-such-bucket", Servers().secret, true, true,
       "Unable to list input folder /@/fail/in: the object store refused the request: status 404, NoSuchBucket", ""},
      {"wrong secret", Servers().authDomain, Servers().bucket, "not" + Servers().secret, true, false,
       toStore + "the object store refused the request: status 403, SignatureDoesNotMatch", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {
        {"HOME", root + "/home"},       {"TZ", "UTC"},
        {"AWSKEY", c.secret},           {"AWSKEYID", Servers().keyId},
        {"AWSREGION", "us-east-1"},     {"AWSS3BUCKET", c.bucket},
        {"NV_STORE_DOMAIN", c.domain},  {"NV_STORE_CA_FILE", c.trusted ? Servers().caFile : ""},
        {"NV_STORE_STALL_SECONDS", "5"}};
    int status = -1;
    const std::string err = RunBatch(root, "fail.ini", c.cloudInput ? "/@/fail/in" : root + "/in",
                                     c.cloudInput ? root + "/out" : "/@/fail/out", env, &status);
    EXPECT_EQ(status, 255);
    // The message is the last line.
    ASSERT_FALSE(err.empty());
    const std::string line = err.substr(0, err.size() - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << err;
    EXPECT_EQ(line.substr(0, c.first.size()), c.first) << err;
    if (!c.last.empty()) {
      EXPECT_EQ(line.size() > c.last.size() ? line.substr(line.size() - c.last.size()) : line, c.last) << err;
    } else {
      EXPECT_EQ(line, c.first);
    }
  }
  RemoveTree(root);
}

}  // namespace store_batch_test
