#include "foundation/CloudPath.h"

#include "FakeCloudStore.h"
#include "StorageTestUtil.h"

#include <gtest/gtest.h>

namespace cloud_path_test {

const wxString kOwnId = "3f2b8c1e-9d4a-4e6b-8a7c-1d2e3f4a5b6c";
const wxString kOtherId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const wxString kRoot = kOwnId + "/";

struct KeyCase {
  const char *path;
  wxString root;
  wxString key;  // empty: a local path
};

std::ostream &operator<<(std::ostream &os, const KeyCase &c) {
  return os << "path=\"" << c.path << "\" root=\"" << c.root.utf8_str() << "\"";
}

class CloudKeyFromPathTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CloudKeyFromPathTest, YieldsKey) {
  const KeyCase &c = GetParam();
  EXPECT_EQ(CloudKeyFromPath(c.path, c.root), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, CloudKeyFromPathTest,
    ::testing::Values(
        // Every spelling of the account's own folder.
        KeyCase{"C:\\@\\a\\b.wav", kRoot, kRoot + "a/b.wav"}, KeyCase{"C:/@/a/b.wav", kRoot, kRoot + "a/b.wav"},
        KeyCase{"@/a/b.wav", kRoot, kRoot + "a/b.wav"}, KeyCase{"/@/a/b.wav", kRoot, kRoot + "a/b.wav"},
        KeyCase{"\\@\\a\\b.wav", kRoot, kRoot + "a/b.wav"}, KeyCase{"@\\a", kRoot, kRoot + "a"},
        KeyCase{"z:\\@\\x", kRoot, kRoot + "x"},  // any one character before the colon
        KeyCase{"C:@/x", kRoot, ""},              // colon not followed by "/@"
        KeyCase{"CC:/@/x", kRoot, ""},            // two characters before the colon
        // The root prefix itself.
        KeyCase{"/@", kRoot, kRoot}, KeyCase{"@", kRoot, kRoot}, KeyCase{"C:/@", kRoot, kRoot},
        KeyCase{"/@/", kRoot, kRoot},
        // An explicit account id names a key at the bucket's top level.
        KeyCase{"/@3f2b8c1e-9d4a-4e6b-8a7c-1d2e3f4a5b6c/a/b", kRoot, kOwnId + "/a/b"},
        KeyCase{"/@aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee/a", kRoot, kOtherId + "/a"},
        KeyCase{"/@aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", kRoot, kOtherId},
        KeyCase{"\\@aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\\a", "", kOtherId + "/a"},
        KeyCase{"/@aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee/a", kRoot, ""},    // 35 characters
        KeyCase{"/@aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeeee/a", kRoot, ""},  // 37 characters
        KeyCase{"/@abc", kRoot, ""},
        // Environment credentials: no root prefix.
        KeyCase{"/@/x/y", "", "x/y"}, KeyCase{"C:\\@\\x", "", "x"}, KeyCase{"/@", "", ""}, KeyCase{"/@/", "", ""},
        // Local paths.
        KeyCase{"", kRoot, ""}, KeyCase{"/data/a.wav", kRoot, ""}, KeyCase{"data/@/a.wav", kRoot, ""},
        KeyCase{"C:\\data\\a.wav", kRoot, ""}, KeyCase{"./@/a.wav", kRoot, ""}));

TEST(CloudPathFromKeyTest, NamesTheAccountWhereItMust) {
  struct {
    wxString key, root, path;
  } cases[] = {
      {"x/y", "", "/@/x/y"},
      {kRoot + "a/b.wav", kRoot, "/@/a/b.wav"},
      {kOtherId + "/a/b.wav", kRoot, "/@" + kOtherId + "/a/b.wav"},
      {"short", kRoot, "/@short"},
      {kOwnId, kRoot, "/@" + kOwnId},
      // A root prefix with folders below the id goes whole, or not at all.
      {kRoot + "team/a.wav", kRoot + "team/", "/@/a.wav"},
      {kRoot + "other/a.wav", kRoot + "team/", "/@" + kRoot + "other/a.wav"},
  };
  for (const auto &c : cases) EXPECT_EQ(CloudPathFromKey(c.key, c.root), c.path) << c.key;
}

TEST(CloudPathFromKeyTest, RoundTripsWithKeyFromPath) {
  // The path text may change (an explicit own id becomes "/@/"), the key may not.
  const wxString roots[] = {"", kRoot, kRoot + "team/x/"};
  const wxString paths[] = {
      "/@/a/b.wav", "/@/x", "/@" + kOtherId + "/deep/er/c.wav", "/@" + kOwnId + "/a", "/@" + kOwnId + "/team/y",
      "/@" + kOwnId};
  for (const wxString &root : roots)
    for (const wxString &path : paths) {
      const wxString key = CloudKeyFromPath(path, root);
      ASSERT_FALSE(key.empty()) << path;
      EXPECT_EQ(CloudKeyFromPath(CloudPathFromKey(key, root), root), key) << "root=" << root;
    }
  EXPECT_EQ(CloudPathFromKey(CloudKeyFromPath("/@/a/b.wav", kRoot), kRoot), "/@/a/b.wav");
}

TEST(CloudPathTest, UsesTheRegisteredRootPrefix) {
  EXPECT_FALSE(VfsIsCloudPath("/@"));  // nothing registered: empty root prefix
  EXPECT_TRUE(VfsIsCloudPath("/@/x"));
  ScopedFakeStore fake;
  fake.store.root = kRoot;
  EXPECT_TRUE(VfsIsCloudPath("/@"));
  EXPECT_EQ(CloudKeyFromPath("@/in"), kRoot + "in");
  EXPECT_EQ(CloudPathFromKey(kRoot + "in/a.wav"), "/@/in/a.wav");
  EXPECT_FALSE(VfsIsCloudPath("/tmp/in"));
}

}  // namespace cloud_path_test
