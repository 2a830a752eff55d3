#include "batch/IdTable.h"

#include "fixtures/OutsideTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixtures/ThreadedSuites.h"

namespace id_table_test {

NV_THREADED_TEST(IdTable, ConcurrentInterning)

TEST(IdTable, KnownTexts) {
  IdTable table;
  wxString key;
  bool isNew = false;
  EXPECT_EQ(table.Intern("", key, isNew), 3394);
  EXPECT_EQ(key, "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_TRUE(isNew);
  EXPECT_EQ(table.Intern("A", key, isNew), 2045);
  EXPECT_EQ(key, "f8VicOenD6gaWTW3Lqy+KQ==");
  EXPECT_TRUE(isNew);
  // Again: same identifier and key, no longer new.
  EXPECT_EQ(table.Intern("", key, isNew), 3394);
  EXPECT_EQ(key, "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_FALSE(isNew);
  EXPECT_EQ(table.TextOf(2045), "A");
  EXPECT_EQ(table.Count(), 2u);
}

// The identifier rule worked out independently by Python's hashlib over
// texts interned in order, enough of them that many buckets hold two or
// three entries; UTF-8 texts included.
TEST(IdTable, IdentifiersMatchAnIndependentComputation) {
  bool ok = false;
  const std::string table = outside::Run(
      "python3 -c '\n"
      "import base64, hashlib\n"
      "buckets = {}\n"
      "for i in range(6000):\n"
      "    text = (\"path/\\u00e9t\\u00e9_%d.wav\" if i % 3 == 0 else \"note %d\") % (i % 5000)\n"
      "    d = hashlib.md5(text.encode(\"utf-8\")).digest()\n"
      "    b = d[0] << 4 | d[1] >> 4\n"
      "    key = base64.b64encode(d).decode()\n"
      "    keys = buckets.setdefault(b, [])\n"
      "    new = key not in keys\n"
      "    if new: keys.append(key)\n"
      "    print(i, b + 4096 * keys.index(key) + 1, key, int(new))\n"
      "'",
      &ok);
  ASSERT_TRUE(ok) << "python3 not runnable";
  IdTable ids;
  std::istringstream in(table);
  int i, id, isNewExpected, rows = 0, deep = 0;
  std::string key;
  while (in >> i >> id >> key >> isNewExpected) {
    ++rows;
    const wxString text = (i % 3 == 0 ? wxString::Format(wxString::FromUTF8("path/\xC3\xA9t\xC3\xA9_%d.wav"), i % 5000)
                                      : wxString::Format("note %d", i % 5000));
    wxString gotKey;
    bool isNew = false;
    const int got = ids.Intern(text, gotKey, isNew);
    EXPECT_EQ(got, id) << text;
    EXPECT_EQ(gotKey, key) << text;
    EXPECT_EQ(isNew, isNewExpected == 1) << text;
    if (got > 4096) ++deep;
  }
  EXPECT_EQ(rows, 6000);
  EXPECT_GT(deep, 100);  // second and later entries of a bucket were met
}

// Eight threads intern the same texts in different orders: each text is new
// exactly once and gets one identifier everywhere.
TEST(IdTable, ConcurrentInterning) {
  IdTable table;
  const int kTexts = 2000, kThreads = 8;
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kTexts));
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kTexts; ++k) {
        const int i = (k * 7 + t * 331) % kTexts;  // a different order per thread
        wxString key;
        bool isNew = false;
        seen[t][i] = table.Intern(wxString::Format("/input/site%d/file%d.wav", i % 17, i), key, isNew);
        if (isNew) ++added;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(added.load(), kTexts);
  EXPECT_EQ(table.Count(), size_t(kTexts));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  std::vector<int> sorted = seen[0];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "identifiers must be distinct";
}

}  // namespace id_table_test
