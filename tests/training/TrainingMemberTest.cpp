// A trained member reaches its name only whole and on the disk: written under a part
// name of this process, synced, then the earlier member moved aside, then renamed, then
// its folder synced.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/RunProgram.h"
#include "storage/FileSync.h"
#include "storage/Vfs.h"
#include "training/TrainingMember.h"

namespace training_member_test {

struct Step {
  VfsSyncStep step;
  std::string path, target;
};
std::vector<Step> g_steps;  // one thread only

void Observe(VfsSyncStep step, const wxString &path, const wxString &target) {
  g_steps.push_back({step, std::string(path.utf8_str()), std::string(target.utf8_str())});
}

TEST(TrainingMember, EarlierMemberKeepsItsNameUntilTheNewOneIsWholeOnDisk) {
  const std::string dir = MakeTempFolder("member");
  WriteTextFile(dir + "/pass.dat", "earlier");
  TrainingMember member;
  member.Magic("PaDa");
  member.Int(258);
  member.Float(1.0f);
  ASSERT_TRUE(member.Text("AAAA"));
  g_steps.clear();
  VfsObserveSyncs(Observe);
  wxString error;
  const bool ok = WriteTrainingMember(wxString::FromUTF8(dir), "pass.dat", member, &error);
  VfsObserveSyncs(nullptr);
  ASSERT_TRUE(ok) << error;

  const std::string expected = std::string("PaDa\0\0\1\2\0\0\x80\x3f\0\0\0\4AAAA", 20);
  EXPECT_EQ(ReadTextFile(dir + "/pass.dat"), expected);
  EXPECT_EQ(ReadTextFile(dir + "/pass.dat.bak1"), "earlier");
  // In order: the part's bytes, the earlier member aside, the part onto the name, the folder.
  ASSERT_EQ(g_steps.size(), 4u);
  const std::string part = g_steps[0].path;
  EXPECT_EQ(g_steps[0].step, VfsSyncStep::kData);
  const std::string partName = part.substr(part.rfind('/') + 1);
  EXPECT_EQ(VfsPartFileOwner(wxString::FromUTF8(partName)), static_cast<long>(getpid())) << partName;
  EXPECT_EQ(g_steps[1].step, VfsSyncStep::kRename);
  EXPECT_EQ(g_steps[1].path, dir + "/pass.dat");
  EXPECT_EQ(g_steps[1].target, dir + "/pass.dat.bak1");
  EXPECT_EQ(g_steps[2].step, VfsSyncStep::kRename);
  EXPECT_EQ(g_steps[2].path, part);
  EXPECT_EQ(g_steps[2].target, dir + "/pass.dat");
  EXPECT_EQ(g_steps[3].step, VfsSyncStep::kFolder);
  EXPECT_EQ(g_steps[3].path, dir);
  EXPECT_EQ(FolderEntries(dir).size(), 2u);  // no part file left
  RemoveTree(dir);
}

// A member that cannot be written leaves the earlier one under its name, and no part.
TEST(TrainingMember, FailedWriteLeavesTheEarlierMemberInPlace) {
  const std::string dir = MakeTempFolder("member");
  WriteTextFile(dir + "/calls.dat", "earlier");
  TrainingMember member;
  member.Magic("CaDa");
  wxString error;
  // The folder is gone by the time the member is written.
  EXPECT_FALSE(WriteTrainingMember(wxString::FromUTF8(dir + "/gone"), "calls.dat", member, &error));
  EXPECT_EQ(error, wxString::FromUTF8("Unable to write " + dir + "/gone/calls.dat: No such file or directory"));
  EXPECT_EQ(ReadTextFile(dir + "/calls.dat"), "earlier");
  EXPECT_EQ(FolderEntries(dir).size(), 1u);
  RemoveTree(dir);
}

}  // namespace training_member_test
