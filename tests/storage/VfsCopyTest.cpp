#include "storage/Vfs.h"

#include "fixtures/CiRequired.h"
#include "fixtures/FileSizeLimit.h"
#include "tests/foundation/FakeCloudStore.h"
#include "tests/foundation/StorageTestUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/dir.h>

#include <csignal>

namespace vfs_copy_test {

// Rename onto a target that exists or not, with overwrite on or off; local
// paths and cloud paths alike. Overwrite off fails and leaves both files.
struct RenameCase {
  bool targetExists;
  bool overwrite;
  bool ok;
};

class RenameTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenameTest, Local) {
  const RenameCase &c = GetParam();
  ScratchDir dir;
  WriteLocal(dir / "src.wav", "new");
  if (c.targetExists) WriteLocal(dir / "dst.wav", "old");
  EXPECT_EQ(VfsRenameFile(dir / "src.wav", dir / "dst.wav", c.overwrite), c.ok);
  EXPECT_EQ(ReadLocal(dir / "src.wav"), c.ok ? "<missing>" : "new");
  EXPECT_EQ(ReadLocal(dir / "dst.wav"), c.ok ? "new" : "old");
}

TEST_P(RenameTest, Cloud) {
  const RenameCase &c = GetParam();
  ScopedFakeStore fake;
  fake.store.Put("out/src.wav", "new");
  if (c.targetExists) fake.store.Put("out/dst.wav", "old");
  EXPECT_EQ(VfsRenameFile("/@/out/src.wav", "/@/out/dst.wav", c.overwrite), c.ok);
  EXPECT_EQ(fake.store.Text("out/src.wav"), c.ok ? "<missing>" : "new");
  EXPECT_EQ(fake.store.Text("out/dst.wav"), c.ok ? "new" : "old");
  EXPECT_EQ(fake.store.opens, 0);  // a copy inside the store, no data through here
}

INSTANTIATE_TEST_SUITE_P(Overwrite, RenameTest,
                         ::testing::Values(RenameCase{false, false, true}, RenameCase{false, true, true},
                                           RenameCase{true, true, true}, RenameCase{true, false, false}));

TEST(VfsCopyTest, MixedCopiesCarryEveryByte) {
  ScopedFakeStore fake;
  fake.store.maxPiece = 333;  // pieces that never line up with the copy blocks
  const std::string body = Pattern(10000);
  fake.store.Put("in/a.wav", body);
  ScratchDir dir;

  // Cloud to local, into a folder that does not exist yet.
  ASSERT_TRUE(VfsCopyFile("/@/in/a.wav", dir / "new/sub/a.wav", true));
  EXPECT_EQ(ReadLocal(dir / "new/sub/a.wav"), body);

  // Local to cloud, uploaded once when the target closes.
  ASSERT_TRUE(VfsCopyFile(dir / "new/sub/a.wav", "/@/out/a.wav", true));
  EXPECT_EQ(fake.store.Text("out/a.wav"), body);
  EXPECT_EQ(fake.store.uploads, 1);

  // A mixed rename removes the source only after the copy.
  ASSERT_TRUE(VfsRenameFile(dir / "new/sub/a.wav", "/@/moved/a.wav", true));
  EXPECT_EQ(ReadLocal(dir / "new/sub/a.wav"), "<missing>");
  EXPECT_EQ(fake.store.Text("moved/a.wav"), body);

  EXPECT_FALSE(VfsCopyFile("/@/in/a.wav", "/@/out/a.wav", false));  // target exists
  EXPECT_FALSE(VfsCopyFile("/@/in/none.wav", dir / "none.wav", true));
  EXPECT_EQ(ReadLocal(dir / "none.wav"), "<missing>");
}

// Copies whose reads or writes fail must say so: renames delete the source
// and the worker analyses prefetched copies on the strength of the result.
// A failed copy leaves no half-made target (local) and never replaces the
// object already there (cloud).
TEST(VfsCopyFailureTest, CloudSourceFailingMidway) {
  ScopedFakeStore fake;
  fake.store.Put("in/a.wav", Pattern(10000));
  fake.store.failReadAt = 6000;
  ScratchDir dir;
  EXPECT_FALSE(VfsCopyFile("/@/in/a.wav", dir / "a.wav", true));
  EXPECT_EQ(ReadLocal(dir / "a.wav"), "<missing>");
  EXPECT_FALSE(VfsRenameFile("/@/in/a.wav", dir / "a.wav", true));
  EXPECT_EQ(fake.store.objects.count("in/a.wav"), 1u);
  EXPECT_EQ(fake.store.deletes, 0);
}

TEST(VfsCopyFailureTest, LocalSourceUnreadable) {
  ScopedFakeStore fake;
  fake.store.Put("out/a.wav", "old");
  ScratchDir dir;
  wxFileName::Mkdir(dir / "folder", 0755, 0);
  EXPECT_FALSE(VfsCopyFile(dir / "folder", "/@/out/a.wav", true));
  EXPECT_FALSE(VfsRenameFile(dir / "folder", "/@/out/a.wav", true));
  EXPECT_EQ(fake.store.Text("out/a.wav"), "old");
  EXPECT_EQ(fake.store.uploads, 0);
  EXPECT_TRUE(wxDirExists(dir / "folder"));

  EXPECT_FALSE(VfsCopyFile(dir / "folder", dir / "b.wav", true));  // local to local
  EXPECT_EQ(ReadLocal(dir / "b.wav"), "<missing>");
}

TEST(VfsCopyFailureTest, CloudTargetShortWriteOrFailedUpload) {
  for (bool shortWrite : {true, false}) {
    ScopedFakeStore fake;
    fake.store.Put("out/a.wav", "old");
    if (shortWrite)
      fake.store.failWriteAt = 5000;
    else
      fake.store.failUpload = true;
    ScratchDir dir;
    WriteLocal(dir / "a.wav", Pattern(10000));
    EXPECT_FALSE(VfsCopyFile(dir / "a.wav", "/@/out/a.wav", true)) << shortWrite;
    EXPECT_FALSE(VfsRenameFile(dir / "a.wav", "/@/out/a.wav", true)) << shortWrite;
    EXPECT_EQ(fake.store.Text("out/a.wav"), "old") << shortWrite;
    EXPECT_EQ(ReadLocal(dir / "a.wav"), Pattern(10000)) << shortWrite;
  }
}

TEST(VfsCopyFailureTest, LocalTargetWriteFails) {
  ScopedFakeStore fake;
  const std::string body = Pattern(100000);
  fake.store.Put("in/a.wav", body);
  ScratchDir dir;
  WriteLocal(dir / "src.wav", body);
  bool fromCloud, localToLocal;
  {
    FileSizeLimit limit(20000);
    fromCloud = VfsCopyFile("/@/in/a.wav", dir / "a.wav", true);
    localToLocal = VfsCopyFile(dir / "src.wav", dir / "b.wav", true);
  }
  EXPECT_FALSE(fromCloud);
  EXPECT_EQ(ReadLocal(dir / "a.wav"), "<missing>");
  EXPECT_FALSE(localToLocal);
  EXPECT_EQ(ReadLocal(dir / "b.wav"), "<missing>");
  EXPECT_EQ(ReadLocal(dir / "src.wav"), body);
}

// A copy over an existing target that fails at its first, a middle or its last
// byte leaves the old target as it was, and no part file behind.
TEST(VfsCopyFailureTest, FailedCopyLeavesAnExistingTargetWhole) {
  ScopedFakeStore fake;
  const std::string body = Pattern(100000);
  fake.store.Put("in/a.wav", body);
  const std::string old(30000, 'o');
  for (const rlim_t limit : {rlim_t(0), rlim_t(40000), rlim_t(body.size() - 1)}) {
    ScratchDir dir;
    WriteLocal(dir / "src.wav", body);
    WriteLocal(dir / "a.wav", old);
    WriteLocal(dir / "b.wav", old);
    bool fromCloud, localToLocal;
    {
      FileSizeLimit fsize(limit);
      fromCloud = VfsCopyFile("/@/in/a.wav", dir / "a.wav", true);
      localToLocal = VfsCopyFile(dir / "src.wav", dir / "b.wav", true);
    }
    EXPECT_FALSE(fromCloud) << limit;
    EXPECT_FALSE(localToLocal) << limit;
    EXPECT_EQ(ReadLocal(dir / "a.wav"), old) << limit;
    EXPECT_EQ(ReadLocal(dir / "b.wav"), old) << limit;
    EXPECT_EQ(CountEntries(dir.Path()), 3) << limit;
  }
  // Without the limit the same copies replace the targets whole.
  ScratchDir dir;
  WriteLocal(dir / "src.wav", body);
  WriteLocal(dir / "a.wav", old);
  WriteLocal(dir / "b.wav", old);
  EXPECT_TRUE(VfsCopyFile("/@/in/a.wav", dir / "a.wav", true));
  EXPECT_TRUE(VfsCopyFile(dir / "src.wav", dir / "b.wav", true));
  EXPECT_EQ(ReadLocal(dir / "a.wav"), body);
  EXPECT_EQ(ReadLocal(dir / "b.wav"), body);
  EXPECT_EQ(CountEntries(dir.Path()), 3);
}

// A folder on another file system than the scratch folders, or "" when there is none.
wxString OtherFileSystem(const ScratchDir &dir) {
  struct stat here, shm;
  if (stat(dir.Path().fn_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) return "";
  return "/dev/shm";
}

// A rename onto another file system is a copy: it lands whole under the new name or
// not at all, and the source goes only once the copy stands.
TEST(VfsRenameAcrossFileSystems, CopiesWholeOrLeavesNothing) {
  ScratchDir dir;
  const wxString other = OtherFileSystem(dir);
  if (other.empty()) {
    // CI's machine has one: there a lack would pass the check without making it.
    if (InCi()) FAIL() << "no second file system (/dev/shm) beside the temp folder under CI";
    GTEST_SKIP() << "no second file system (/dev/shm) beside the temp folder";
  }
  const wxString moved = other + wxString::Format("/nv-vfs-%ld.bin", static_cast<long>(getpid()));
  const std::string body = Pattern(100000);
  WriteLocal(dir / "a.bin", body);
  wxString error;
  bool ok;
  {
    FileSizeLimit limit(40000);
    ok = VfsRenameFile(dir / "a.bin", moved, true, nullptr, &error);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "File too large");
  EXPECT_EQ(ReadLocal(moved), "<missing>");
  EXPECT_EQ(ReadLocal(dir / "a.bin"), body);
  wxArrayString left;
  wxDir::GetAllFiles(other, &left, "*nv-vfs-*", wxDIR_FILES | wxDIR_HIDDEN);
  EXPECT_TRUE(left.empty()) << left[0];

  EXPECT_TRUE(VfsRenameFile(dir / "a.bin", moved, true, nullptr, &error)) << error;
  EXPECT_EQ(ReadLocal(moved), body);
  EXPECT_EQ(ReadLocal(dir / "a.bin"), "<missing>");
  wxRemoveFile(moved);
}

// Part files carry their process id, so that those of processes no longer running can
// be told from those being written.
TEST(VfsPartFiles, StaleOnesAreRemovedOthersKept) {
  ScratchDir dir;
  const wxString mine = VfsPartFileBeside(dir / "x_20240601_220000_000.wav");
  EXPECT_EQ(VfsPartFileOwner(wxFileName(mine).GetFullName()), static_cast<long>(getpid()));
  // A name at the file system's limit still gets a part file within it.
  const wxString longPart = VfsPartFileBeside(dir / (std::string(251, 'L') + ".wav"));
  EXPECT_LE(wxFileName(longPart).GetFullName().length(), 255u);
  EXPECT_EQ(VfsPartFileOwner(wxFileName(longPart).GetFullName()), static_cast<long>(getpid()));

  // A process that has ended: its id is free.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const wxString dead = wxString::Format(".x_20240601_220000_000.wav.%ld-3.part", static_cast<long>(child));
  for (const wxString &name :
       {dead, wxFileName(mine).GetFullName(), wxString("x.wav.part"), wxString(".a.b-c.part"), wxString("keep.wav")}) {
    WriteLocal(dir / name, "x");
  }
  EXPECT_EQ(VfsPartFileOwner("x.wav.part"), 0);
  EXPECT_EQ(VfsPartFileOwner(".a.b-c.part"), 0);
  EXPECT_EQ(VfsRemoveStalePartFiles(dir.Path()), 1);
  EXPECT_EQ(ReadLocal(dir / dead), "<missing>");
  EXPECT_EQ(CountEntries(dir.Path()), 4);
}

TEST(VfsTest, CloudWithoutObjectStoreFailsEveryRequest) {
  ScratchDir dir;
  WriteLocal(dir / "a.wav", "x");
  EXPECT_FALSE(VfsFileExists(wxFileName("/@/in/a.wav")));
  EXPECT_EQ(VfsGetFileSize(wxFileName("/@/in/a.wav")), 0);
  EXPECT_FALSE(VfsRemoveFile("/@/in/a.wav"));
  EXPECT_FALSE(VfsCopyFile(dir / "a.wav", "/@/in/a.wav", true));
  EXPECT_FALSE(VfsRenameFile(dir / "a.wav", "/@/in/a.wav", true));
  EXPECT_EQ(ReadLocal(dir / "a.wav"), "x");
}

TEST(VfsTest, FoldersSizesAndRemoval) {
  ScratchDir dir;
  EXPECT_TRUE(VfsMkdirPath(dir / "a/b/c", 0755, wxPATH_MKDIR_FULL));
  EXPECT_TRUE(wxDirExists(dir / "a/b/c"));
  EXPECT_FALSE(VfsMkdirPath(dir / "x/y", 0755, 0));  // parent missing
  EXPECT_TRUE(VfsMkdir(wxFileName::DirName(dir / "d/e"), 0755, wxPATH_MKDIR_FULL));
  EXPECT_TRUE(wxDirExists(dir / "d/e"));

  WriteLocal(dir / "f.bin", Pattern(1234));
  EXPECT_TRUE(VfsFileExists(wxFileName(dir / "f.bin")));
  EXPECT_EQ(VfsGetFileSize(wxFileName(dir / "f.bin")), 1234);
  EXPECT_TRUE(VfsRemoveFile(dir / "f.bin"));
  EXPECT_FALSE(VfsFileExists(wxFileName(dir / "f.bin")));
  EXPECT_EQ(VfsGetFileSize(wxFileName(dir / "f.bin")), -1);
  EXPECT_FALSE(VfsRemoveFile(dir / "f.bin"));

  ScopedFakeStore fake;
  fake.store.Put("out/x", "abc");
  EXPECT_TRUE(VfsMkdirPath("/@/out/new", 0755, 0));  // folders are implicit in keys
  EXPECT_TRUE(VfsMkdir(wxFileName::DirName("/@/out/new"), 0755, 0));
  EXPECT_TRUE(VfsRemoveFile("/@/out/x"));
  EXPECT_EQ(fake.store.objects.size(), 0u);
  EXPECT_FALSE(VfsRemoveFile("/@/out/x"));
}

}  // namespace vfs_copy_test
