/*
 * Checks VirtualTempFile: a local target is written to a part file beside it and replaced only by
 * Commit, while a cloud target is held and uploaded only by Commit. Discard, or destruction
 * without Commit, leaves the target as it was and leaves no part file behind. A second Commit
 * returns false. Local Write returns 1 when the whole block is written and 0 on failure, while
 * cloud Write returns the byte count, or -1 when no store is registered. Failures keep their errno
 * and system text.
 */
#include "storage/VirtualTempFile.h"

#include "fixtures/FileSizeLimit.h"
#include "storage/Vfs.h"
#include "tests/foundation/FakeCloudStore.h"
#include "tests/foundation/StorageTestUtil.h"

#include <unistd.h>

#include <cerrno>

#include <wx/dir.h>

#include <gtest/gtest.h>

namespace virtual_temp_file_test {

TEST(VirtualTempFileTest, LocalIsInvisibleUntilCommit) {
  for (bool targetExists : {false, true}) {
    ScratchDir dir;
    const wxString target = dir / "out.wav";
    if (targetExists) WriteLocal(target, "old");
    {
      VirtualTempFile t(target);
      ASSERT_TRUE(t.IsOpened());
      EXPECT_EQ(t.Write("new!", 4), 1);
      // Seeking back to offset 3 overwrites the "!" with "?", so the result is "new?" and the
      // position ends at 4.
      ASSERT_TRUE(t.Seek(3));
      EXPECT_EQ(t.Write("?", 1), 1);
      EXPECT_EQ(t.Tell(), 4);
      // Built under another name beside the target.
      EXPECT_EQ(ReadLocal(target), targetExists ? "old" : "<missing>");
      // The part file is the extra entry: 2 with an old target, 1 without.
      EXPECT_EQ(CountEntries(dir.Path()), targetExists ? 2 : 1);
      EXPECT_TRUE(t.Commit());
      // Once committed, the file cannot be committed again.
      EXPECT_FALSE(t.Commit());
    }
    EXPECT_EQ(ReadLocal(target), "new?");
    EXPECT_EQ(CountEntries(dir.Path()), 1);
  }
}

// Discarded or destroyed without commit: the final path is as it was and no
// temp file is left behind.
TEST(VirtualTempFileTest, LocalUncommittedLeavesNothing) {
  for (bool targetExists : {false, true})
    for (bool discard : {false, true}) {
      ScratchDir dir;
      const wxString target = dir / "out.wav";
      if (targetExists) WriteLocal(target, "old");
      {
        VirtualTempFile t(target);
        ASSERT_TRUE(t.IsOpened());
        EXPECT_EQ(t.Write("new", 3), 1);
        if (discard) {
          t.Discard();
          EXPECT_FALSE(t.Commit());
        }
      }
      EXPECT_EQ(ReadLocal(target), targetExists ? "old" : "<missing>") << discard;
      // Only the old target, or nothing, is left: the part file has been removed.
      EXPECT_EQ(CountEntries(dir.Path()), targetExists ? 1 : 0) << discard;
    }
}

TEST(VirtualTempFileTest, LocalInMissingFolderFails) {
  ScratchDir dir;
  VirtualTempFile t(dir / "none/out.wav");
  EXPECT_FALSE(t.IsOpened());
  // An unopened local file gives 0 from Write, where an unopened cloud file gives -1.
  EXPECT_EQ(t.Write("x", 1), 0);
  EXPECT_FALSE(t.Commit());
}

// A failed write says why, in the system's words: the reason a lost output is given.
TEST(VirtualTempFileTest, LocalWriteFailureKeepsItsReason) {
  ScratchDir dir;
  VirtualTempFile t(dir / "out.wav");
  ASSERT_TRUE(t.IsOpened());
  EXPECT_EQ(t.GetLastErrno(), 0);
  // The part file beside the target names the process that writes it.
  wxString name;
  // The part file is the only entry, and wxDIR_HIDDEN makes sure it is found whatever its name.
  ASSERT_TRUE(wxDir(dir.Path()).GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN));
  EXPECT_EQ(VfsPartFileOwner(name), static_cast<long>(getpid()));
  const std::string block(8000, 'b');
  int64_t wrote;
  {
    // While this limit is in force, the 8000-byte block fails with EFBIG; the limit ends with the
    // scope.
    FileSizeLimit limit(5000);
    wrote = t.Write(block.data(), block.size());
  }
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(t.GetLastErrno(), EFBIG);
  EXPECT_EQ(t.GetLastError(), "File too large");
  t.Discard();
  // Discard after the failed write still removes the part file.
  EXPECT_EQ(CountEntries(dir.Path()), 0);

  VirtualTempFile missing(dir / "none/out.wav");
  EXPECT_FALSE(missing.IsOpened());
  EXPECT_EQ(missing.GetLastError(), "No such file or directory");
}

TEST(VirtualTempFileTest, CloudUploadsOnlyOnCommit) {
  ScopedFakeStore fake;
  fake.store.Put("out/keep.wav", "old");
  {
    VirtualTempFile t("/@/out/new.wav");
    ASSERT_TRUE(t.IsOpened());
    EXPECT_EQ(t.Write("abcd", 4), 4);  // the cloud side counts bytes
    // Writing uploads nothing; the one upload happens at Commit.
    EXPECT_EQ(fake.store.uploads, 0);
    EXPECT_TRUE(t.Commit());
    EXPECT_FALSE(t.Commit());
  }
  EXPECT_EQ(fake.store.Text("out/new.wav"), "abcd");
  EXPECT_EQ(fake.store.uploads, 1);

  for (bool discard : {false, true}) {
    VirtualTempFile t("/@/out/keep.wav");
    ASSERT_TRUE(t.IsOpened());
    EXPECT_EQ(t.Write("new", 3), 3);
    if (discard) {
      t.Discard();
      EXPECT_FALSE(t.Commit());
    }
  }
  // Neither the destroyed nor the discarded file reached the store, so uploads stays at 1.
  EXPECT_EQ(fake.store.Text("out/keep.wav"), "old");
  EXPECT_EQ(fake.store.uploads, 1);
}

TEST(VirtualTempFileTest, CloudFailuresAreReported) {
  {
    VirtualTempFile t("/@/out/a.wav");  // no object store registered
    EXPECT_FALSE(t.IsOpened());
    EXPECT_EQ(t.Write("x", 1), -1);
    EXPECT_FALSE(t.Commit());
  }
  ScopedFakeStore fake;
  // A failed upload makes Commit return false, and no object is created.
  fake.store.failUpload = true;
  VirtualTempFile t("/@/out/a.wav");
  ASSERT_TRUE(t.IsOpened());
  EXPECT_EQ(t.Write("x", 1), 1);
  EXPECT_FALSE(t.Commit());
  EXPECT_EQ(fake.store.Text("out/a.wav"), "<missing>");
}

}  // namespace virtual_temp_file_test
