// The files a batch writes at the top of its output folder are the ones the runner and
// the stages register: the runner keeps "--dbout" off every one of them, so a batch-wide
// file that a stage writes without registering it fails here.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/BatchRunner.h"
#include "fixtures/ExampleRecordings.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace batch_files_test {

NV_THREADED_SUITE(BatchFiles)

std::vector<std::string> TopLevelFiles(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent *entry = readdir(dir)) {
    struct stat st;
    // stat follows the full path and S_ISREG keeps only regular files, so ".", ".." and
    // sub-folders drop out; a folder that cannot be opened gives an empty list, which the test's
    // later checks then fail.
    if (stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

TEST(BatchFiles, EveryFileABatchWritesIsRegistered) {
  const std::string root = MakeTempFolder("batchfiles"), in = root + "/in";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, fixtures::ExampleSet(), nullptr, &error)) << error;
  mkdir((root + "/home").c_str(), 0755);
  const std::vector<std::string> codes = {"C00", "C01"};
  ASSERT_TRUE(fixtures::WriteBytes(
      root + "/classifiers-two.zip",
      fixtures::ZipMembers({{"banner.html", fixtures::AsBytes("<html></html>")},
                            {"speciesmap.txt", fixtures::AsBytes("C00,Class 0,C00\r\nC01,Class 1,C01\r\n")},
                            {"model.qcl", fixtures::GeneratedQcl(10, codes, {20.0f, 40.0f})}})));
  // Settings shared by both batches turn on WAV, zero-crossing and A-weighted noise output with
  // two threads, so stages beyond each batch's own also write their files.
  const std::string every = "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                            "\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n[noise]\nenabled=1\nA_Weighted=1\n";
  const struct {
    const char *what;
    std::string settings;
    std::vector<std::string> args;
    const char *mustWrite;  // one stage's file the batch is sure to write
  } batches[] = {
      {"auto-ID, GPS table",
       every + "[output/gps]\nformat=1\n[classifier]\nclassifier=classifiers-two\n",
       {"--classifier", root + "/classifiers-two.zip"},
       "idsummary.csv"},
      {"clustering, GPS track", every + "[output/gps]\nformat=2\n[cluster]\nmode=1\nmaxdist=1000\n", {}, "cluster.nvc"},
  };
  int checked = 0;
  for (const auto &b : batches) {
    // Each batch writes into its own folder, numbered by checked ("out-0", "out-1"), so files left
    // by one batch are not counted for the next.
    const std::string out = root + "/out-" + std::to_string(checked);
    WriteTextFile(root + "/settings.ini", b.settings + "[output]\ndirectory=" + out + "\n");
    std::vector<std::string> args = {"--batch", root + "/settings.ini"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    // HOME points at the empty folder made above.
    const ProgramResult r = RunProgram(NV_BINARY, args, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << b.what << ": " << r.err;
    const std::vector<std::string> written = TopLevelFiles(out);
    bool wrote = false;
    for (const std::string &name : written) {
      wrote = wrote || name == b.mustWrite;
      // The batch database "db-batch.qdb" is accepted by name; every other top-level file must
      // pass IsBatchFileName.
      EXPECT_TRUE(name == "db-batch.qdb" || IsBatchFileName(wxString::FromUTF8(name)))
          << b.what << ": " << name << " is written but registered by no stage";
    }
    EXPECT_TRUE(wrote) << b.what << ": no " << b.mustWrite;
    // A floor of six files keeps an empty or nearly empty folder from passing the loop above with
    // nothing checked.
    EXPECT_GE(written.size(), 6u) << b.what;
    // The counter also names the next batch's output folder, so it must grow only after that
    // folder is used.
    ++checked;
  }
  RemoveTree(root);
}

}  // namespace batch_files_test
