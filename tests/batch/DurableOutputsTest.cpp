// A batch that says it is done has its files on the disk: every file it wrote is synced,
// and every folder where it made a name, before the database takes its final name; the
// database's own bytes before its rename, and the folder holding that name after it. The order is
// watched through the file layer's observer, as a power cut cannot be staged here.

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <wx/filefn.h>

#include "BatchTestSupport.h"
#include "batch/Batch.h"
#include "batch/Globals.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ScopedTmpfs.h"
#include "fixtures/ThreadedSuites.h"
#include "storage/FileSync.h"

using namespace batchtest;

namespace durable_outputs_test {

NV_THREADED_SUITE(DurableOutputs)

struct Step {
  VfsSyncStep step;
  std::string path, target;
};

std::mutex g_stepsLock;
std::vector<Step> g_steps;

void Observe(VfsSyncStep step, const wxString &path, const wxString &target) {
  std::lock_guard<std::mutex> hold(g_stepsLock);
  g_steps.push_back({step, std::string(path.utf8_str()), std::string(target.utf8_str())});
}

// Watches for its life.
struct Watch {
  Watch() {
    g_steps.clear();
    VfsObserveSyncs(Observe);
  }
  ~Watch() { VfsObserveSyncs(nullptr); }
  std::vector<Step> Steps() const {
    std::lock_guard<std::mutex> hold(g_stepsLock);
    return g_steps;
  }
};

bool StartsWith(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }

// The index of the first step matching, from `from` on; -1 when none.
template <typename Match>
int Find(const std::vector<Step> &steps, Match match, int from = 0) {
  for (int i = from; i < static_cast<int>(steps.size()); ++i)
    if (match(steps[i])) return i;
  return -1;
}

std::string Describe(const std::vector<Step> &steps) {
  const char *names[] = {"data", "folder", "file system", "rename"};
  std::string text;
  for (const Step &s : steps) {
    text += names[static_cast<int>(s.step)] + std::string(" ") + s.path;
    if (!s.target.empty()) text += " -> " + s.target;
    text += "\n";
  }
  return text;
}

// The checks every finished batch meets: every other name the batch made (its tables
// made whole at the end among them) has its bytes synced after its rename and before
// the database's, and so has its folder; the database's bytes are synced before its
// rename and its folder after.
void ExpectDurableEnd(const std::vector<Step> &steps, const std::string &database) {
  SCOPED_TRACE(Describe(steps));
  const int renamed =
      Find(steps, [&](const Step &s) { return s.step == VfsSyncStep::kRename && s.target == database; });
  ASSERT_GE(renamed, 0) << "the database was not renamed to " << database;
  const std::string temp = steps[renamed].path;
  const int data = Find(steps, [&](const Step &s) { return s.step == VfsSyncStep::kData && s.path == temp; });
  EXPECT_GE(data, 0) << "the database's bytes were never synced";
  EXPECT_LT(data, renamed);
  auto folderOf = [](const std::string &path) { return path.substr(0, path.rfind('/')); };
  for (int i = 0; i < renamed; ++i) {
    if (steps[i].step != VfsSyncStep::kRename) continue;
    const std::string &name = steps[i].target;
    const int bytes = Find(
        steps, [&](const Step &s) { return s.step == VfsSyncStep::kData && s.path == name; }, i);
    EXPECT_GT(bytes, i) << name << ": its bytes were not synced after its rename";
    EXPECT_LT(bytes, renamed) << name << ": its bytes were synced after the database's rename";
    const int folder = Find(
        steps, [&](const Step &s) { return s.step == VfsSyncStep::kFolder && s.path == folderOf(name); }, i);
    EXPECT_GT(folder, i) << name << ": its folder was not synced after its rename";
    EXPECT_LT(folder, renamed) << name << ": its folder was synced after the database's rename";
  }
  const int listed = Find(
      steps, [&](const Step &s) { return s.step == VfsSyncStep::kFolder && s.path == folderOf(database); },
      renamed + 1);
  EXPECT_GT(listed, renamed) << "the folder of the database was not synced after its rename";
}

TEST(DurableOutputs, BatchSyncsItsOutputsBeforeTheDatabaseTakesItsName) {
  BatchFolder folder;
  BatchSettings s = BasicSettings(folder);
  // noise.csv is written whole at the end and renamed into place, the last rename
  // before the database's.
  s.noiseEnabled = 1;
  Recorder rec;
  FakeParts parts(&rec);
  AddFrames(&parts.fallback, 4, 1);
  wxArrayString inputs;
  for (int i = 0; i < 3; ++i) inputs.Add(wxString::Format("%s/r%d.wav", folder.in, i));
  std::vector<Step> steps;
  {
    Watch watch;
    std::unique_ptr<Batch> batch = RunToEnd(inputs, s, 2, &parts);
    ASSERT_FALSE(batch->HasError()) << batch->GetError();
    steps = watch.Steps();
  }
  ASSERT_TRUE(wxFileExists(wxString::FromUTF8(folder.out + "/noise.csv")));
  const int noise = Find(
      steps, [&](const Step &x) { return x.step == VfsSyncStep::kRename && x.target == folder.out + "/noise.csv"; });
  EXPECT_GE(noise, 0) << Describe(steps);
  // The tables written in place are synced too.
  for (const char *table : {"/log.txt", "/meta.csv", "/noisebyfile.csv"}) {
    const std::string path = folder.out + table;
    EXPECT_GE(Find(steps, [&](const Step &x) { return x.step == VfsSyncStep::kData && x.path == path; }), 0) << table;
  }
  ExpectDurableEnd(steps, folder.out + "/db-batch.qdb");
}

// "--dbout" on another disk: the database is copied there as a part file, which reaches
// the disk before it takes the name; only then does the temp file go.
TEST(DurableOutputs, DatabaseCopiedToAnotherDiskIsSyncedBeforeItsName) {
  BatchFolder folder;
  const std::string elsewhere = folder.root + "/card";
  fixtures::ScopedTmpfs disk(elsewhere, "size=1m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.Error() << ")";
  BatchSettings s = BasicSettings(folder);
  Recorder rec;
  FakeParts parts(&rec);
  const std::string target = elsewhere + "/night.qdb";
  g_dbOutPath = wxString::FromUTF8(target);
  std::vector<Step> steps;
  {
    Watch watch;
    std::unique_ptr<Batch> batch = RunToEnd(wxArrayString(), s, 1, &parts);
    ASSERT_FALSE(batch->HasError()) << batch->GetError();
    steps = watch.Steps();
  }
  SCOPED_TRACE(Describe(steps));
  ASSERT_TRUE(wxFileExists(wxString::FromUTF8(target)));
  const int copied = Find(steps, [&](const Step &x) {
    return x.step == VfsSyncStep::kRename && x.target == target && StartsWith(x.path, elsewhere + "/.");
  });
  ASSERT_GE(copied, 0) << "no part file was renamed onto the target";
  const int data =
      Find(steps, [&](const Step &x) { return x.step == VfsSyncStep::kData && x.path == steps[copied].path; });
  EXPECT_GE(data, 0);
  EXPECT_LT(data, copied);
  const int listed = Find(
      steps, [&](const Step &x) { return x.step == VfsSyncStep::kFolder && x.path == elsewhere; }, copied + 1);
  EXPECT_GT(listed, copied);
  // The temp database went (nothing was left in the temp folder), after the copy.
  EXPECT_TRUE(FolderEntries(folder.tmp).empty());
}

}  // namespace durable_outputs_test
