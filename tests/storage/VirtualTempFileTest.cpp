#include "storage/VirtualTempFile.h"

#include "FakeCloudStore.h"
#include "StorageTestUtil.h"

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
            ASSERT_TRUE(t.Seek(3));
            EXPECT_EQ(t.Write("?", 1), 1);
            EXPECT_EQ(t.Tell(), 4);
            // Built under another name beside the target.
            EXPECT_EQ(ReadLocal(target), targetExists ? "old" : "<missing>");
            EXPECT_EQ(CountEntries(dir.Path()), targetExists ? 2 : 1);
            EXPECT_TRUE(t.Commit());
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
            EXPECT_EQ(CountEntries(dir.Path()), targetExists ? 1 : 0) << discard;
        }
}

TEST(VirtualTempFileTest, LocalInMissingFolderFails) {
    ScratchDir dir;
    VirtualTempFile t(dir / "none/out.wav");
    EXPECT_FALSE(t.IsOpened());
    EXPECT_EQ(t.Write("x", 1), 0);
    EXPECT_FALSE(t.Commit());
}

TEST(VirtualTempFileTest, CloudUploadsOnlyOnCommit) {
    ScopedFakeStore fake;
    fake.store.Put("out/keep.wav", "old");
    {
        VirtualTempFile t("/@/out/new.wav");
        ASSERT_TRUE(t.IsOpened());
        EXPECT_EQ(t.Write("abcd", 4), 4);  // the cloud side counts bytes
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
    fake.store.failUpload = true;
    VirtualTempFile t("/@/out/a.wav");
    ASSERT_TRUE(t.IsOpened());
    EXPECT_EQ(t.Write("x", 1), 1);
    EXPECT_FALSE(t.Commit());
    EXPECT_EQ(fake.store.Text("out/a.wav"), "<missing>");
}

}  // namespace virtual_temp_file_test
