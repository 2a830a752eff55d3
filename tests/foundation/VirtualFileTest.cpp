/*
 * Tests VirtualFile over three backings: a local path, an in-memory byte vector, and a "/@/" path
 * served by the fake object store that ScopedFakeStore installs for its scope. Reads return a
 * count, and 0 at the end. Local failures also give 0, while cloud failures give -1. Error() tells
 * a failure from the end, and GetLastError carries the cause. Cloud output is uploaded when the
 * object is destroyed unless it was abandoned.
 */
#include "foundation/VirtualFile.h"

#include "FakeCloudStore.h"
#include "StorageTestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace virtual_file_test {

TEST(VirtualFileTest, LocalWriteThenReadBack) {
  ScratchDir dir;
  const wxString path = dir / "a.txt";
  {
    VirtualFile f(path, "wb");
    ASSERT_TRUE(f.IsOpened());
    EXPECT_FALSE(f.IsCloud());
    EXPECT_EQ(f.Write("abc", 3), 3);
    EXPECT_TRUE(f.WriteString(wxString::FromUTF8("\xC3\xA9t\xC3\xA9\r\n")));
    // WriteString stores 7 UTF-8 bytes after the 3 raw ones, so Tell is 10.
    EXPECT_EQ(f.Tell(), 3 + 7);
    EXPECT_TRUE(f.Close());
    EXPECT_FALSE(f.IsOpened());
  }
  // UTF-8 and no byte-order mark: every table writer relies on it.
  EXPECT_EQ(ReadLocal(path), "abc\xC3\xA9t\xC3\xA9\r\n");

  VirtualFile f(path, "rb");
  ASSERT_TRUE(f.IsOpened());
  EXPECT_EQ(f.Length(), 10);
  char buf[16] = {};
  ASSERT_TRUE(f.Seek(3));
  EXPECT_EQ(f.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "\xC3\xA9");
  // Two bytes before the end is offset 8. Eof is still false there, and a 16-byte read returns
  // only the final 2 bytes.
  ASSERT_TRUE(f.Seek(-2, wxFromEnd));
  EXPECT_FALSE(f.Eof());
  EXPECT_EQ(f.Read(buf, sizeof buf), 2);
  EXPECT_TRUE(f.Eof());
  EXPECT_EQ(f.Read(buf, sizeof buf), 0);
  EXPECT_FALSE(f.Error());  // the end is not a failure
}

TEST(VirtualFileTest, LocalFailuresCarryTheirCause) {
  ScratchDir dir;
  VirtualFile missing(dir / "no/such.wav", "rb");
  EXPECT_FALSE(missing.IsOpened());
  EXPECT_EQ(missing.GetLastError(), wxString(std::strerror(ENOENT)));
  char buf[8];
  // A local file that failed to open answers reads and writes with 0, not the cloud's -1.
  EXPECT_EQ(missing.Read(buf, sizeof buf), 0);
  EXPECT_EQ(missing.Write("x", 1), 0);

  // A folder opens as a stream but cannot be read: a failure, not an end.
  VirtualFile folder(dir.Path(), "rb");
  ASSERT_TRUE(folder.IsOpened());
  EXPECT_EQ(folder.Read(buf, sizeof buf), 0);
  EXPECT_TRUE(folder.Error());
  EXPECT_EQ(folder.GetLastError(), wxString(std::strerror(EISDIR)));

  VirtualFile fine(dir / "new.bin", "wb");
  // A file with no failure reports this fixed text as its last error.
  EXPECT_EQ(fine.GetLastError(), "Unknown error");
}

TEST(VirtualFileTest, MemoryFileReadsLikeALocalFile) {
  const std::string text = Pattern(5000);
  VirtualFile f(std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(f.IsOpened());
  EXPECT_EQ(f.Length(), 5000);
  std::string back(6000, '\0');
  EXPECT_EQ(f.Read(&back[0], 4096), 4096);
  // 5000 - 4096 leaves 904 bytes for the second read.
  EXPECT_EQ(f.Read(&back[4096], 4096), 904);
  back.resize(5000);
  EXPECT_EQ(back, text);
  EXPECT_TRUE(f.Eof());
  ASSERT_TRUE(f.Seek(4999));
  EXPECT_EQ(f.Tell(), 4999);
  char c = 0;
  EXPECT_EQ(f.Read(&c, 1), 1);
  EXPECT_EQ(c, text[4999]);
  EXPECT_EQ(f.Write("x", 1), 0);  // read-only

  // Braces keep this from being parsed as a function declaration.
  VirtualFile empty{std::vector<uint8_t>()};
  ASSERT_TRUE(empty.IsOpened());
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_EQ(empty.Read(&c, 1), 0);
  EXPECT_TRUE(empty.Eof());
  EXPECT_FALSE(empty.Error());
}

// ReadFully is the exact read every parser uses: the whole count or false,
// for a local stream and for a cloud object that hands out short pieces
// or fails part-way.
TEST(VirtualFileTest, ReadFullyTakesTheWholeCountOrFails) {
  const std::string text = Pattern(5000);
  VirtualFile local(std::vector<uint8_t>(text.begin(), text.end()));
  std::string buf(5000, '\0');
  EXPECT_TRUE(local.ReadFully(&buf[0], 4000));
  EXPECT_EQ(buf.substr(0, 4000), text.substr(0, 4000));
  EXPECT_FALSE(local.ReadFully(&buf[0], 1001));  // 1000 bytes left
  EXPECT_TRUE(local.ReadFully(&buf[0], 0));

  ScopedFakeStore fake;
  fake.store.Put("in/a.wav", text);
  // The store hands out at most 7 bytes per fetch, so ReadFully must gather many pieces for 5000
  // bytes.
  fake.store.maxPiece = 7;
  {
    VirtualFile f("/@/in/a.wav", "rb");
    EXPECT_TRUE(f.ReadFully(&buf[0], 5000));
    EXPECT_EQ(buf, text);
    EXPECT_FALSE(f.ReadFully(&buf[0], 1));
  }
  // The first 2000 bytes stop short of byte 3000. The next 2000 cross it, so ReadFully fails and
  // sets Error.
  fake.store.failReadAt = 3000;
  VirtualFile f("/@/in/a.wav", "rb");
  EXPECT_TRUE(f.ReadFully(&buf[0], 2000));
  EXPECT_FALSE(f.ReadFully(&buf[0], 2000));
  EXPECT_TRUE(f.Error());
}

// A cloud read of n bytes gathers the object's short pieces; a failed fetch
// shows as -1 at once, or as a short count followed by -1 when bytes came first.
struct CloudReadCase {
  // The store's maxPiece for this case.
  size_t piece;
  // The store's failReadAt, or -1 for no failure.
  int64_t failAt;
  // Sizes passed to successive Read calls, matched index by index with results.
  std::vector<size_t> asks;
  std::vector<int64_t> results;
  bool errorAtEnd;
};

class CloudReadTest : public ::testing::TestWithParam<CloudReadCase> {};

// Positive reads are appended so that, even after a failure, the bytes received must be a prefix
// of the body.
TEST_P(CloudReadTest, GathersPiecesAndReportsFailures) {
  const CloudReadCase &c = GetParam();
  ScopedFakeStore fake;
  const std::string body = Pattern(10000);
  fake.store.Put("in/a.wav", body);
  fake.store.maxPiece = c.piece;
  fake.store.failReadAt = c.failAt;

  VirtualFile f("/@/in/a.wav", "rb");
  ASSERT_TRUE(f.IsOpened());
  EXPECT_TRUE(f.IsCloud());
  EXPECT_EQ(f.Length(), 10000);
  std::string got;
  for (size_t i = 0; i < c.asks.size(); ++i) {
    std::string buf(c.asks[i], '\0');
    const int64_t r = f.Read(&buf[0], buf.size());
    EXPECT_EQ(r, c.results[i]) << "read " << i;
    if (r > 0) got.append(buf.data(), static_cast<size_t>(r));
  }
  EXPECT_EQ(got, body.substr(0, got.size()));
  EXPECT_EQ(f.Error(), c.errorAtEnd);
}

// Worked cases: with 7-byte pieces, the third ask gets 10000 - 8192 = 1808. With a failure at
// 5000, the second ask returns the 904 bytes before it and the third returns -1. An ask of 0
// returns 0 without an error.
INSTANTIATE_TEST_SUITE_P(Pieces, CloudReadTest,
                         ::testing::Values(CloudReadCase{1, -1, {10000, 1}, {10000, 0}, false},
                                           CloudReadCase{7, -1, {4096, 4096, 4096, 4096}, {4096, 4096, 1808, 0}, false},
                                           CloudReadCase{4096, -1, {0, 3, 9997}, {0, 3, 9997}, false},
                                           CloudReadCase{100, 5000, {4096, 4096, 4096}, {4096, 904, -1}, true},
                                           CloudReadCase{100, 0, {10}, {-1}, true}));

TEST(VirtualFileTest, CloudOutputUploadsAtDestructionUnlessAbandoned) {
  for (bool abandon : {false, true}) {
    ScopedFakeStore fake;
    {
      VirtualFile f("/@/out/log.txt", "wb");
      ASSERT_TRUE(f.IsOpened());
      EXPECT_EQ(f.Write("ab", 2), 2);
      EXPECT_TRUE(f.WriteString(wxString::FromUTF8("\xC3\xA9")));
      f.SetAbandon(abandon);
    }
    // After the scope ends, the object holds "ab" plus the encoded text, or it is absent
    // ("<missing>") when abandoned.
    EXPECT_EQ(fake.store.Text("out/log.txt"), abandon ? "<missing>" : "ab\xC3\xA9") << abandon;
  }
}

// No store is installed here, so the cloud path cannot open. Its message names the path, and every
// operation fails with -1 or false.
TEST(VirtualFileTest, CloudWithoutObjectStoreFailsCleanly) {
  VirtualFile f("/@/in/a.wav", "rb");
  EXPECT_TRUE(f.IsCloud());
  EXPECT_FALSE(f.IsOpened());
  EXPECT_TRUE(f.GetLastError().Contains("/@/in/a.wav")) << f.GetLastError();
  char buf[4];
  EXPECT_EQ(f.Read(buf, sizeof buf), -1);
  EXPECT_EQ(f.Write(buf, sizeof buf), -1);
  EXPECT_FALSE(f.WriteString("x"));
  EXPECT_FALSE(f.Close());

  // A missing object, and text written to an object open for reading.
  ScopedFakeStore fake;
  VirtualFile gone("/@/in/none.wav", "rb");
  EXPECT_FALSE(gone.IsOpened());
  EXPECT_FALSE(gone.GetLastError().empty());
  fake.store.Put("in/a.wav", "abc");
  VirtualFile reading("/@/in/a.wav", "rb");
  ASSERT_TRUE(reading.IsOpened());
  // Text cannot be written to an object opened for reading.
  EXPECT_FALSE(reading.WriteString("x"));
}

}  // namespace virtual_file_test
