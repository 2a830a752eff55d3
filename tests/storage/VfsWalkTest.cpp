/*
 * Checks the walk over folders by VfsGetAllFiles, both on a scratch local folder and on a fake
 * object store reached through paths that begin with "/@/", along with VirtualDir listing and
 * VfsMayOpenAsFile. The local fixture holds six files, one of them hidden and some two levels
 * deep, plus a folder with no files. The cloud fixture stores each key with a body as long as the
 * key, so every size can be read off its name. The tests check the return value, the order of the
 * list, what happens to entries already in the list, the -1 return on failure, and how many head
 * requests the key cache saves.
 */
#include "storage/CloudKeyCache.h"
#include "storage/Vfs.h"
#include "storage/VirtualDir.h"

#include "tests/foundation/FakeCloudStore.h"
#include "tests/foundation/StorageTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace vfs_walk_test {

// Depth of a listed path below the walked folder ("a" = 0, "s/a" = 1).
int Depth(const wxString &path, const wxString &folder) {
  // Mid drops the folder and its separating slash, and the slashes left are counted: with folder
  // "/t", "/t/s1/deep/d.wav" becomes "s1/deep/d.wav", which has depth 2.
  return static_cast<int>(path.Mid(folder.length() + 1).Freq('/'));
}

// Relative names go into a set, so the comparisons ignore the order of the walk.
std::set<wxString> Names(const wxArrayString &files, const wxString &folder) {
  std::set<wxString> out;
  for (const wxString &f : files) out.insert(f.Mid(folder.length() + 1));
  return out;
}

class LocalWalkTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder with no files must add nothing to any count.
    for (const char *f : {"a.wav", ".hidden.wav", "s1/b.wav", "s1/deep/d.wav", "s2/c.wav", "s3/e/f.wav"})
      WriteLocal(dir / f, "x");
    wxFileName::Mkdir(dir / "empty", 0755, 0);
  }
  ScratchDir dir;
};

TEST_F(LocalWalkTest, DescendsBreadthFirst) {
  wxArrayString files;
  // Returns 6, with the hidden file included and nothing from "empty"; wxDIR_DIRS is what makes
  // the walk go into sub-folders.
  EXPECT_EQ(VfsGetAllFiles(dir.Path(), files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS), 6);
  EXPECT_EQ(Names(files, dir.Path()),
            (std::set<wxString>{"a.wav", ".hidden.wav", "s1/b.wav", "s1/deep/d.wav", "s2/c.wav", "s3/e/f.wav"}));
  // A folder's own files come before those of its sub-folders, level by level.
  for (size_t i = 1; i < files.size(); ++i)
    EXPECT_LE(Depth(files[i - 1], dir.Path()), Depth(files[i], dir.Path())) << files[i];
}

// Symbolic links to folders are followed, but a folder reached again (a
// link back to a parent makes a loop) is walked only once: each recording is
// listed once instead of once per turn of the loop.
TEST_F(LocalWalkTest, FollowsLinksButWalksEachFolderOnce) {
  ScratchDir outside;
  WriteLocal(outside / "o.wav", "x");
  ASSERT_EQ(symlink(outside.Path().utf8_str().data(), (dir / "ext").utf8_str().data()), 0);
  // The relative target ".." is resolved from s1, so "s1/up" points back at the walked folder
  // itself.
  ASSERT_EQ(symlink("..", (dir / "s1/up").utf8_str().data()), 0);
  wxArrayString files;
  // Returns 7: the six files plus ext/o.wav, each listed once.
  EXPECT_EQ(VfsGetAllFiles(dir.Path(), files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS), 7);
  EXPECT_EQ(Names(files, dir.Path()), (std::set<wxString>{"a.wav", ".hidden.wav", "s1/b.wav", "s1/deep/d.wav",
                                                          "s2/c.wav", "s3/e/f.wav", "ext/o.wav"}));
}

TEST_F(LocalWalkTest, WithoutSubFoldersListsOnlyOwnFiles) {
  wxArrayString files;
  // Without wxDIR_DIRS only the top level is listed, and the dot-named file still appears even
  // though wxDIR_HIDDEN is not passed.
  EXPECT_EQ(VfsGetAllFiles(dir.Path(), files, wxEmptyString, wxDIR_FILES), 2);
  EXPECT_EQ(Names(files, dir.Path()), (std::set<wxString>{"a.wav", ".hidden.wav"}));
}

TEST_F(LocalWalkTest, AppendsToWhatTheListHeld) {
  wxArrayString files;
  files.Add("earlier");
  // For a local walk the count is the size of the whole list, the entry already there included: 1
  // earlier entry + 2 files = 3.
  EXPECT_EQ(VfsGetAllFiles(dir / "s1", files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS), 3);
  EXPECT_EQ(files[0], "earlier");
  EXPECT_EQ(files[1], dir / "s1/b.wav");
  EXPECT_EQ(files[2], dir / "s1/deep/d.wav");
  wxArrayString none;
  // A folder that does not exist gives 0 with the default arguments, not -1.
  EXPECT_EQ(VfsGetAllFiles(dir / "missing", none), 0);
}

class CloudWalkTest : public ::testing::Test {
protected:
  void SetUp() override {
    // "in/" is a key of its own, and "inx/" shares the letters "in" without the slash, so neither
    // key may show up in a walk of "in".
    for (const char *k : {"in/", "in/b.wav", "in/a.wav", "in/s1/c.wav", "in/s1/deep/e.wav", "in/s2/d.wav", "inx/no.wav",
                          "other/no.wav"})
      fake.store.Put(k, std::string(std::strlen(k), 'x'));
  }
  ScopedFakeStore fake;
};

TEST_F(CloudWalkTest, DescendsBreadthFirstAndFillsTheCache) {
  wxArrayString files;
  files.Add("stale");
  // The cloud walk replaces what the list held, since "stale" is gone. The "in/" key is not
  // listed. a.wav comes before b.wav although b was put first, and each level comes before the
  // next.
  EXPECT_EQ(VfsGetAllFiles("/@/in", files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS), 5);
  const wxArrayString expected = [] {
    wxArrayString a;
    for (const char *p : {"/@/in/a.wav", "/@/in/b.wav", "/@/in/s1/c.wav", "/@/in/s2/d.wav", "/@/in/s1/deep/e.wav"})
      a.Add(p);
    return a;
  }();
  EXPECT_EQ(files, expected);

  const CloudKeyCache &cache = CloudKeyCache::Get();
  // The cache keeps the five walked keys in list order; index 2 is "in/s1/c.wav", whose size is
  // its key length, 11.
  ASSERT_EQ(cache.GetCount(), 5u);
  EXPECT_EQ(cache.GetKey(2), "in/s1/c.wav");
  EXPECT_EQ(cache.GetSize(2), 11);

  // Existence and size of walked inputs come from the cache, without a request.
  EXPECT_TRUE(VfsFileExists(wxFileName("/@/in/s1/c.wav")));
  EXPECT_EQ(VfsGetFileSize(wxFileName("/@/in/s1/deep/e.wav")), 16);
  EXPECT_EQ(fake.store.heads, 0);
  // These paths lie outside the walk, so each call makes one head request: two here, and two more
  // for zz.wav, which gives the 4 counted below.
  EXPECT_TRUE(VfsFileExists(wxFileName("/@/other/no.wav")));
  EXPECT_EQ(VfsGetFileSize(wxFileName("/@/inx/no.wav")), 10);
  EXPECT_FALSE(VfsFileExists(wxFileName("/@/in/zz.wav")));
  EXPECT_EQ(VfsGetFileSize(wxFileName("/@/in/zz.wav")), 0);
  EXPECT_EQ(fake.store.heads, 4);
}

TEST_F(CloudWalkTest, WithoutSubFoldersAndOnFailure) {
  wxArrayString files;
  // Backslashes and a trailing separator are accepted, and the results come back in the
  // "/@/in/..." form.
  EXPECT_EQ(VfsGetAllFiles("\\@\\in\\", files, wxEmptyString, wxDIR_FILES), 2);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "/@/in/a.wav");

  // lists counts the listings made so far, so the + 1 skips the top folder's listing of the next
  // walk.
  fake.store.failListCall = fake.store.lists + 1;  // the first sub-folder's listing
  EXPECT_EQ(VfsGetAllFiles("/@/in/", files, wxEmptyString, wxDIR_FILES | wxDIR_DIRS), -1);
  EXPECT_EQ(files.size(), 2u);  // what was gathered stays

  // With no store registered, a cloud walk gives -1 rather than 0.
  SetCloudStore(nullptr);
  EXPECT_EQ(VfsGetAllFiles("/@/in/", files), -1);
}

TEST(CloudWalkRootTest, ListsPathsBelowTheSignedInAccount) {
  ScopedFakeStore fake;
  // Keys live below this account prefix, and the listed paths come back with the prefix removed.
  const wxString root = "3f2b8c1e-9d4a-4e6b-8a7c-1d2e3f4a5b6c/";
  fake.store.root = root;
  fake.store.Put(root + "in/a.wav", "ab");
  fake.store.Put(root + "in/s/b.wav", "abc");
  wxArrayString files;
  // The drive-letter, backslash form of the path reaches the same cloud folder.
  EXPECT_EQ(VfsGetAllFiles("C:\\@\\in", files), 2);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "/@/in/a.wav");
  EXPECT_EQ(files[1], "/@/in/s/b.wav");
  // The size of b.wav is 3, taken from the cache filled by the walk, so heads stays 0.
  EXPECT_EQ(VfsGetFileSize(wxFileName(files[1])), 3);
  EXPECT_EQ(fake.store.heads, 0);
}

TEST(VirtualDirTest, LocalListsEntries) {
  ScratchDir dir;
  WriteLocal(dir / "a.wav", "x");
  WriteLocal(dir / "b.wav", "x");
  VirtualDir d(dir.Path());
  ASSERT_TRUE(d.IsOpened());
  EXPECT_FALSE(d.IsCloud());
  std::set<wxString> seen;
  wxString name;
  // GetFirst sets the filter and flags, and GetNext goes on until it returns false.
  for (bool more = d.GetFirst(&name, wxEmptyString, wxDIR_FILES); more; more = d.GetNext(&name)) seen.insert(name);
  EXPECT_EQ(seen, (std::set<wxString>{"a.wav", "b.wav"}));

  // A missing local folder is not opened, and GetFirst on it returns false.
  VirtualDir missing(dir / "none");
  EXPECT_FALSE(missing.IsOpened());
  EXPECT_FALSE(missing.GetFirst(&name));
}

TEST(VirtualDirTest, CloudHandsOutObjectsFromOneListing) {
  ScopedFakeStore fake;
  for (const char *k : {"f/a", "f/b", "f/sub/c", "g/x"}) fake.store.Put(k, "x");
  VirtualDir d("/@/f");
  EXPECT_TRUE(d.IsCloud());
  EXPECT_EQ(d.GetPrefix(), "f/");
  ASSERT_TRUE(d.IsOpened());
  // Asking twice still makes one listing: the listing is kept and reused.
  ASSERT_TRUE(d.IsOpened());
  EXPECT_EQ(fake.store.lists, 1);
  wxString name;
  ASSERT_TRUE(d.GetFirst(&name));
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(d.GetNext(&name));
  EXPECT_EQ(name, "b");
  EXPECT_FALSE(d.GetNext(&name));  // sub-folders are not handed out

  wxString fromA = "a";  // the name passed in decides where it goes on
  EXPECT_TRUE(d.GetNext(&fromA));
  EXPECT_EQ(fromA, "b");
  // "A" is not one of the listed names, so there is no place to go on from.
  wxString unknown = "A";
  EXPECT_FALSE(d.GetNext(&unknown));

  // Setting failListCall to the current count makes the very next listing fail, which is the one
  // this VirtualDir makes.
  fake.store.failListCall = fake.store.lists;
  VirtualDir failing("/@/f");
  EXPECT_FALSE(failing.IsOpened());
  EXPECT_FALSE(failing.GetFirst(&name));
}

// What may be opened as a file: a regular file, a path that is not there (its opening
// says why) and an object-store path; a folder and a FIFO are refused with their why.
TEST(VfsMayOpenAsFileTest, RefusesWhatIsNoRegularFile) {
  ScratchDir dir;
  WriteLocal(dir / "a.wav", "x");
  wxFileName::Mkdir(dir / "folder", 0755, 0);
  // mkfifo makes a named pipe, which is neither a folder nor a regular file.
  ASSERT_EQ(mkfifo((dir / "pipe").fn_str(), 0600), 0);
  const struct {
    wxString path;
    bool may;
    const char *reason;
  } cases[] = {{dir / "a.wav", true, ""},
               {dir / "missing.wav", true, ""},
               {"/@/acct/a.wav", true, ""},
               {dir / "folder", false, "a folder"},
               {dir / "pipe", false, "not a regular file"}};
  for (const auto &k : cases) {
    // The reason starts as "?", so an empty result proves it was overwritten.
    wxString reason = "?";
    EXPECT_EQ(VfsMayOpenAsFile(k.path, &reason), k.may) << k.path;
    EXPECT_EQ(reason, k.reason) << k.path;
  }
  // A null reason pointer is accepted, and the answer is still given.
  EXPECT_FALSE(VfsMayOpenAsFile(dir / "folder", nullptr));
}

TEST(VirtualDirTest, CloudWithoutObjectStoreIsNotOpened) {
  // No ScopedFakeStore exists in this test, so no store is registered.
  VirtualDir d("/@/f");
  EXPECT_FALSE(d.IsOpened());
  wxString name;
  EXPECT_FALSE(d.GetFirst(&name));
}

}  // namespace vfs_walk_test
