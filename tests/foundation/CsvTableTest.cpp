/*
 * Checks the CSV reading and table layer against fixed byte inputs and against Python's csv module
 * as an outside reference. Every input in one case table goes through both the byte-by-byte
 * ReadCsvRow and the buffered CsvRecordReader at several buffer sizes, and the two must give the
 * same records. CsvTable loading is tested for headers after comments, key-column stars,
 * byte-order marks, column typing, longest cells and failing reads. An in-memory object store
 * registers itself so that tables load from "/@/..." paths just as they do from local files. The
 * stable multi-key sorts run under several sort thread counts and need the framework started
 * globally.
 */
#include "foundation/CloudStore.h"
#include "foundation/CsvRecordReader.h"
#include "foundation/CsvTable.h"
#include "foundation/VirtualFile.h"

#include "fixtures/OutsideTool.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "fixtures/ThreadedSuites.h"

namespace csv_table_test {

NV_THREADED_SUITE(SortThreads)
NV_THREADED_TEST(CsvTable, SortRules)

// The sort runs on framework threads, which need the framework started.
class FrameworkEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_TRUE(wxInitialize()); }
  // Pairs with the wxInitialize in SetUp, once for the whole test program.
  void TearDown() override { wxUninitialize(); }
};
::testing::Environment *const g_framework = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

using Record = std::vector<std::string>;
using Records = std::vector<Record>;

// The caller owns the returned file; every caller here holds it in a unique_ptr.
VirtualFile *MemoryFile(const std::string &bytes) {
  return new VirtualFile(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Every record through the public byte-by-byte reader.
Records ReadAllByteByByte(const std::string &bytes, size_t minFields) {
  std::unique_ptr<VirtualFile> file(MemoryFile(bytes));
  Records out;
  std::vector<wxString> fields;
  // Starting at true means the final check passes only if ReadCsvRow writes false when it reaches
  // a clean end.
  bool error = true;
  while (ReadCsvRow(*file, minFields, fields, &error)) {
    Record r;
    for (const wxString &f : fields) {
      // Taking the length explicitly keeps embedded NULs, which the "nul kept" case needs.
      const wxScopedCharBuffer u = f.utf8_str();
      r.emplace_back(u.data(), u.length());
    }
    out.push_back(r);
  }
  EXPECT_FALSE(error);
  return out;
}

// Every record through the buffered reader the tables use.
Records ReadAllBuffered(const std::string &bytes, size_t minFields, size_t bufferSize) {
  std::unique_ptr<VirtualFile> file(MemoryFile(bytes));
  CsvRecordReader reader(*file, bufferSize);
  Records out;
  // One record is reused across calls, and Next refills it each time.
  Record r;
  CsvRecordReader::Result result;
  while ((result = reader.Next(minFields, r)) == CsvRecordReader::kRecord) out.push_back(r);
  // The loop stops at the first result other than kRecord, so this check tells a read error apart
  // from the end of the input.
  EXPECT_EQ(result, CsvRecordReader::kEnd);
  return out;
}

// Cases give their expected cells as UTF-8 bytes; minFields is the width that shorter records are
// padded to.
struct ReadCase {
  const char *name;
  std::string bytes;
  size_t minFields;
  Records expected;
};

// The UTF-8 bytes of U+FFFD, the replacement character expected wherever the input bytes are not
// valid UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// In "stray bytes" a run of five 0x80 bytes becomes a single replacement character, not five. In
// "padding" the record "c" becomes {"c","",""} with a minimum of 3. Blank lines and bare line ends
// never make a record.
const ReadCase kReadCases[] = {
    {"crlf", "a,b\r\nc,d\r\n", 0, {{"a", "b"}, {"c", "d"}}},
    {"cr only, no final break", "a,b\rc,d", 0, {{"a", "b"}, {"c", "d"}}},
    {"lf and blank lines", "\n\na\n\r\n\nb\n\n", 0, {{"a"}, {"b"}}},
    {"doubled quotes", "\"x,\"\"y\"\"\"\n", 0, {{"x,\"y\""}}},
    {"quotes are toggles", "a\"b\"c,\"\"\n", 0, {{"abc", ""}}},
    {"separators only", ",,\n", 0, {{"", "", ""}}},
    {"padding", "a,b\nc\n", 3, {{"a", "b", ""}, {"c", "", ""}}},
    {"longer than the minimum", "a,b,c,d\n", 2, {{"a", "b", "c", "d"}}},
    {"line breaks in quotes",
     "\"one\ntwo\",\"three\rfour\",\"five\r\nsix\"\r\nz\n",
     0,
     {{"one\ntwo", "three\rfour", "five\r\nsix"}, {"z"}}},
    {"quoted to the end of the file", "\"open,cell\nstill", 0, {{"open,cell\nstill"}}},
    {"utf-8",
     "\xC3\xA9t\xC3\xA9,\xE6\x97\xA5\xE6\x9C\xAC,\xF0\x9F\x98\x80\n",
     0,
     {{"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"}}},
    {"utf-8 alone starts a record", "\xC3\xA9", 0, {{"\xC3\xA9"}}},
    {"stray bytes",
     "a\xFF"
     "b,\x80\x80\x80\x80\x80x\n",
     0,
     {{"a" + kFffd + "b", kFffd + "x"}}},
    {"cut sequence", "\xE6\x97,\xC3\n\xC0\xAF\n", 0, {{kFffd, kFffd}, {kFffd}}},
    {"surrogate", "\xED\xA0\x80\n", 0, {{kFffd}}},
    {"nul kept", std::string("a\0b\n", 4), 0, {{std::string("a\0b", 3)}}},
    {"empty file", "", 0, {}},
    {"line ends only", "\r\n\r\n\n\r", 0, {}},
};

class ReadRecords : public ::testing::TestWithParam<ReadCase> {};

// Buffers of 1, 2 and 3 bytes force CRLF pairs, quoted cells and multibyte sequences to straddle
// refills. A 65536-byte buffer holds each input in one fill.
TEST_P(ReadRecords, BothReadersAgree) {
  const ReadCase &c = GetParam();
  EXPECT_EQ(ReadAllByteByByte(c.bytes, c.minFields), c.expected) << c.name;
  for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(65536)})
    EXPECT_EQ(ReadAllBuffered(c.bytes, c.minFields, size), c.expected) << c.name << " buffer " << size;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadRecords, ::testing::ValuesIn(kReadCases));

TEST(ReadCsvRow, LeavesThePositionRightAfterTheRecord) {
  std::unique_ptr<VirtualFile> file(MemoryFile("a,b\nrest"));
  std::vector<wxString> fields;
  ASSERT_TRUE(ReadCsvRow(*file, 0, fields));
  // "a,b\n" is four bytes, so the reader has consumed the line break and nothing of "rest".
  EXPECT_EQ(file->Tell(), 4);
}

// ---- a small object store, so that tables load from "/@/..." paths ----

class MemoryObject : public CloudObject {
public:
  // A null data_ stands for a missing key. A failAt_ of -1 never fails; otherwise reads deliver
  // bytes up to failAt_ and then fail.
  MemoryObject(const std::string *data, int64_t failAt) : data_(data), failAt_(failAt) {}
  bool IsOpened() const override { return data_ != nullptr && !failed_; }
  int64_t Read(void *buffer, size_t n) override {
    if (!IsOpened()) return -1;
    // The end check comes first, so a failAt_ at or beyond the size never fires.
    if (pos_ >= data_->size()) return 0;
    // After a failure, failed_ makes IsOpened false, so every later read also returns -1.
    if (failAt_ >= 0 && int64_t(pos_) >= failAt_) {
      failed_ = true;
      return -1;
    }
    // At most 1000 bytes per call, so readers have to loop over short reads.
    size_t k = std::min({n, size_t(1000), data_->size() - pos_});  // pieces, as fetches deliver
    // Clamped so that a piece stops exactly at failAt_. For example, with failAt_ 4000 and pos_
    // 3500, one call returns 500 bytes and the next call fails.
    if (failAt_ >= 0) k = std::min(k, size_t(failAt_) - pos_);
    std::memcpy(buffer, data_->data() + pos_, k);
    pos_ += k;
    return int64_t(k);
  }
  int64_t Write(const void *, size_t) override { return -1; }
  int WriteString(const wxString &) override { return -1; }
  bool Seek(int64_t offset, wxSeekMode) override {
    pos_ = size_t(offset);
    return true;
  }
  int64_t Tell() const override { return int64_t(pos_); }
  int64_t Length() const override { return data_ ? int64_t(data_->size()) : -1; }
  bool Flush() override { return false; }
  bool Close() override { return true; }
  // Non-empty only after a failed read, which gives the table something to report.
  wxString GetLastError() const override { return failed_ ? "fetch failed" : ""; }

private:
  // Points into a MemoryStore::objects entry and is not owned; std::map entries stay put when
  // other keys are inserted.
  const std::string *data_;
  int64_t failAt_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class MemoryStore : public CloudStore {
public:
  // The store serves "/@/..." paths only while this object lives, because the destructor clears
  // the registration.
  MemoryStore() { SetCloudStore(this); }
  ~MemoryStore() override { SetCloudStore(nullptr); }
  std::map<wxString, std::string> objects;
  int64_t failReadAt = -1;
  // With an empty root prefix, "/@/tables/reviewed.csv" maps to the key "tables/reviewed.csv".
  wxString RootPrefix() const override { return ""; }
  std::unique_ptr<CloudObject> Open(const wxString &key, const wxString &) override {
    auto it = objects.find(key);
    // Open never returns null: a missing key gives an object that reports not opened. failReadAt
    // is read at open time, so changing it affects only later opens.
    return std::make_unique<MemoryObject>(it == objects.end() ? nullptr : &it->second, failReadAt);
  }
  bool ListAll(const wxString &, wxArrayString &, wxArrayString &, std::vector<int64_t> &, wxArrayString &, bool,
               wxString *) override {
    // Listing, copying and deleting are unsupported and always report failure.
    return false;
  }
  bool Head(const wxString &key, int64_t *size) override {
    auto it = objects.find(key);
    if (it == objects.end()) return false;
    *size = int64_t(it->second.size());
    return true;
  }
  bool Copy(const wxString &, const wxString &) override { return false; }
  bool Delete(const wxString &) override { return false; }
};

// Returns UTF-8 bytes with an explicit length, so NULs survive.
std::string Utf8(const wxString &s) {
  const wxScopedCharBuffer u = s.utf8_str();
  return std::string(u.data(), u.length());
}

Records Cells(const CsvTable &t) {
  Records out;
  for (size_t i = 0; i < t.RowCount(); ++i) {
    Record r;
    // Each row uses its own FieldCount, so padded and over-long rows appear exactly as they were
    // loaded.
    for (size_t j = 0; j < t.Row(i)->FieldCount(); ++j) r.push_back(Utf8(t.Cell(i, j)));
    out.push_back(r);
  }
  return out;
}

// ---- loading ----

TEST(CsvTable, HeaderAfterCommentsAndBlankLines) {
  // Lines starting with "#" are comments only before the header, even when they contain a
  // separator.
  std::unique_ptr<VirtualFile> f(MemoryFile("# made by hand\n\n#,still a comment\r\nFOLDER,IN FILE\nx,#y\n#z\n"));
  CsvTable t(*f);
  ASSERT_TRUE(t.IsOk()) << t.ErrorText();
  EXPECT_EQ(t.Header(), (std::vector<wxString>{"FOLDER", "IN FILE"}));
  // After the header "#" lines are ordinary rows.
  EXPECT_EQ(Cells(t), (Records{{"x", "#y"}, {"#z", ""}}));
  EXPECT_EQ(t.FindColumn("IN FILE"), 1);
  // Column lookup is exact and case-sensitive, and -1 means not found.
  EXPECT_EQ(t.FindColumn("in file"), -1);
  EXPECT_EQ(t.FindColumn("MISSING"), -1);
}

TEST(CsvTable, WhatIsNotATable) {
  // Input with comments only, no bytes, or line ends only has no header line, so it is not a
  // table.
  for (const char *text : {"# only\n#comments\n\n", "", "\r\n\n"}) {
    std::unique_ptr<VirtualFile> f(MemoryFile(text));
    CsvTable t(*f);
    EXPECT_FALSE(t.IsOk()) << text;
    EXPECT_FALSE(t.ErrorText().empty());
  }
  CsvTable missing("/nonexistent/folder/cluster.csv");
  EXPECT_FALSE(missing.IsOk());
  // The error for a missing file names its path.
  EXPECT_TRUE(missing.ErrorText().Contains("/nonexistent/folder/cluster.csv"));
}

TEST(CsvTable, KeyColumnHeaderOnlyAndPadding) {
  {
    // A header with no rows is still a table. The star marks the key column, is stripped from the
    // name, and gives one descending text sort key on that column.
    std::unique_ptr<VirtualFile> f(MemoryFile("a,b*,c"));
    CsvTable t(*f);
    ASSERT_TRUE(t.IsOk());
    EXPECT_EQ(t.RowCount(), 0u);
    EXPECT_EQ(t.KeyColumn(), 1);
    EXPECT_EQ(t.Header()[1], "b");
    ASSERT_EQ(t.SortKeys().size(), 1u);
    EXPECT_EQ(t.SortKeys()[0].column, 1);
    EXPECT_FALSE(t.SortKeys()[0].ascending);
    EXPECT_FALSE(t.SortKeys()[0].numeric);
  }
  {
    // Stars are stripped from every name, and the last starred column becomes the key.
    std::unique_ptr<VirtualFile> f(MemoryFile("a*,b*,c\n1\n,,\n1,2,3,4\n"));
    CsvTable t(*f);
    ASSERT_TRUE(t.IsOk());
    EXPECT_EQ(t.KeyColumn(), 1);  // the last starred name
    EXPECT_EQ(t.Header()[0], "a");
    // Rows shorter than the header are padded to its width, while the row with four fields keeps
    // all four.
    EXPECT_EQ(Cells(t), (Records{{"1", "", ""}, {"", "", ""}, {"1", "2", "3", "4"}}));
  }
}

// A spreadsheet's byte-order mark must not hide the first column.
TEST(CsvTable, ByteOrderMarkSkipped) {
  // The mark is skipped whether a comment or the header comes first.
  for (const char *text : {"\xEF\xBB\xBF"
                           "FOLDER,OFFSET\nx,1\n",
                           "\xEF\xBB\xBF# note\nFOLDER,OFFSET\nx,1\n"}) {
    std::unique_ptr<VirtualFile> f(MemoryFile(text));
    CsvTable t(*f);
    ASSERT_TRUE(t.IsOk());
    EXPECT_EQ(t.FindColumn("FOLDER"), 0);
    EXPECT_EQ(t.RowCount(), 1u);
  }
  // Only at the start: elsewhere it is a character of the cell.
  std::unique_ptr<VirtualFile> f(MemoryFile("A\nx\xEF\xBB\xBF\n"));
  CsvTable t(*f);
  // Away from the start of the file, the same three bytes stay in the cell.
  EXPECT_EQ(Utf8(t.Cell(0, 0)), "x\xEF\xBB\xBF");
}

struct TypeCase {
  std::vector<const char *> cells;
  CsvTable::ColumnType type;
};

// Blank and whitespace-only cells never decide a type. Whitespace may come before a number but not
// after it. An integer too big to fit reads as real. inf, nan, hex and doubled signs are text. Any
// text cell makes the whole column text.
TEST(CsvTable, ColumnTypes) {
  const TypeCase cases[] = {
      {{"1", "2", "", " "}, CsvTable::kInteger},
      {{"1", "2", "", "2.5"}, CsvTable::kReal},
      {{"1", "2.5", "2.5x"}, CsvTable::kText},
      {{"", "  ", "\t"}, CsvTable::kEmpty},
      {{"-3", "+4", " 5"}, CsvTable::kInteger},
      {{"1e3", "-.5", "7."}, CsvTable::kReal},
      {{"2.5", "3"}, CsvTable::kReal},
      {{"99999999999999999999"}, CsvTable::kReal},
      {{"5 "}, CsvTable::kText},
      {{"inf"}, CsvTable::kText},
      {{"nan"}, CsvTable::kText},
      {{"0x10"}, CsvTable::kText},
      {{"+-1"}, CsvTable::kText},
      {{"x", "1"}, CsvTable::kText},
  };
  for (const TypeCase &c : cases) {
    std::string text = "H\n";
    // Quoting each cell keeps surrounding whitespace and empty cells exactly as written, with one
    // cell per row under the header "H".
    for (const char *cell : c.cells) text += std::string("\"") + cell + "\"\n";
    std::unique_ptr<VirtualFile> f(MemoryFile(text));
    CsvTable t(*f);
    ASSERT_TRUE(t.IsOk());
    EXPECT_EQ(t.TypeOf(0), c.type) << text;
  }
}

TEST(CsvTable, LongestCells) {
  std::unique_ptr<VirtualFile> f(
      MemoryFile("name,x\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9,1\nabcdef,22\nabcdefg,3\n"));
  CsvTable t(*f);
  ASSERT_TRUE(t.IsOk());
  // Lengths count characters rather than bytes: five "é" take ten bytes but only five characters,
  // so "abcdefg" in row 2 is the longest.
  EXPECT_EQ(t.LongestLength(0), 7u);
  EXPECT_EQ(t.LongestRow(0), 2);
  EXPECT_EQ(t.LongestLength(1), 2u);
  EXPECT_EQ(t.LongestRow(1), 1);
  std::unique_ptr<VirtualFile> g(MemoryFile("a long name\nshort\n"));
  CsvTable u(*g);
  EXPECT_EQ(u.LongestLength(0), 11u);
  // When the header is the longest cell, its length counts and the row is -1.
  EXPECT_EQ(u.LongestRow(0), -1);
}

TEST(CsvTable, LocalAndObjectStoreFilesAlike) {
  MemoryStore store;
  // Covers the same table with and without a final line break.
  for (const std::string text : {"A,B\n1,2\n3,4\n", "A,B\n1,2\n3,4"}) {
    outside::ScratchFile local(".csv");
    ASSERT_TRUE(local.Write(text));
    store.objects["tables/reviewed.csv"] = text;
    // The same text is read from a scratch file and from the object store.
    for (const wxString &path : {wxString(local.Path()), wxString("/@/tables/reviewed.csv")}) {
      CsvTable t(path);
      ASSERT_TRUE(t.IsOk()) << path << ": " << t.ErrorText();
      EXPECT_EQ(Cells(t), (Records{{"1", "2"}, {"3", "4"}})) << path;
    }
  }
}

// A table cut short by a failing read must not pass for a whole one.
TEST(CsvTable, ReadErrorFailsTheLoad) {
  MemoryStore store;
  std::string text = "ID,NAME\n";
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",row\n";
  store.objects["big.csv"] = text;
  // The reads fail at the first byte, inside the header, after several 1000-byte pieces, and
  // inside the last record. Each load must fail and keep no rows.
  for (int64_t failAt : {int64_t(0), int64_t(5), int64_t(4000), int64_t(text.size() - 3)}) {
    store.failReadAt = failAt;
    CsvTable t("/@/big.csv");
    EXPECT_FALSE(t.IsOk()) << "failing at " << failAt;
    EXPECT_EQ(t.RowCount(), 0u);
    EXPECT_FALSE(t.ErrorText().empty());
  }
  store.failReadAt = -1;
  CsvTable whole("/@/big.csv");
  ASSERT_TRUE(whole.IsOk());
  EXPECT_EQ(whole.RowCount(), 2000u);

  // A local read that fails: a folder opens as a file but cannot be read.
  char folder[] = "/tmp/nv-values-dir-XXXXXX";
  // mkdtemp creates the folder, and rmdir below removes it.
  ASSERT_NE(mkdtemp(folder), nullptr);
  CsvTable local{wxString(folder)};
  EXPECT_FALSE(local.IsOk());
  rmdir(folder);

  // ReadCsvRow tells the failure apart from the end.
  store.failReadAt = 3;
  // With failReadAt at 3, the first read delivers "ID," and the next one fails in the middle of a
  // record.
  VirtualFile f("/@/big.csv", "rb");
  std::vector<wxString> fields;
  bool error = false;
  EXPECT_FALSE(ReadCsvRow(f, 0, fields, &error));
  EXPECT_TRUE(error);
}

// Cells with commas, quotes, CR, LF and UTF-8 written by Python's csv module
// come back exactly; Python reads the same file to the same cells.
TEST(CsvTable, RoundTripWithPythonCsv) {
  // Python leaves a lone CR unquoted when its lines end in LF alone, so
  // that variant has no lone CR in its cells.
  struct Variant {
    // terminator and quoting are Python source text spliced into the script, and loneCr adds '\r'
    // to the alphabet.
    const char *terminator;
    const char *quoting;
    const char *loneCr;
  } variants[] = {{"\\r\\n", "csv.QUOTE_MINIMAL", "'\\r', "},
                  {"\\n", "csv.QUOTE_MINIMAL", ""},
                  {"\\r\\n", "csv.QUOTE_ALL", "'\\r', "}};
  for (const Variant &v : variants) {
    outside::ScratchFile csvFile(".csv"), expectFile(".txt");
    // The script writes a header and 400 random rows and checks that Python reads them back
    // unchanged. It then writes each data row as space-separated hex of each cell's UTF-8 bytes,
    // with "-" for an empty cell, so any byte survives a line-based file.
    const std::string script =
        "import csv, random, sys\n"
        "random.seed(11)\n"
        "alphabet = [" +
        std::string(v.loneCr) +
        "'a', 'Z', ' ', ',', '\"', '\\n', '\\r\\n', '\\t', '#', '*', '5', '.', '-',\n"
        "            '\\u00e9', '\\u65e5', '\\U0001F600', '\"\"']\n"
        "rows = [['c0', 'c1', 'c2', 'c3']]\n"
        "for i in range(400):\n"
        "    rows.append([''.join(random.choice(alphabet) for _ in range(random.randrange(0, 7))) for _ in range(4)])\n"
        "with open(sys.argv[1], 'w', newline='', encoding='utf-8') as f:\n"
        "    csv.writer(f, lineterminator='" +
        std::string(v.terminator) + "', quoting=" + v.quoting +
        ").writerows(rows)\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    back = list(csv.reader(f))\n"
        "assert back == rows\n"
        "with open(sys.argv[2], 'w') as out:\n"
        "    for r in rows[1:]:\n"
        "        out.write(' '.join(c.encode('utf-8').hex() or '-' for c in r) + '\\n')\n";
    outside::ScratchFile scriptFile(".py");
    ASSERT_TRUE(scriptFile.Write(script));
    bool ok = false;
    const std::string log = outside::Run(
        "python3 '" + scriptFile.Path() + "' '" + csvFile.Path() + "' '" + expectFile.Path() + "' 2>&1", &ok);
    ASSERT_TRUE(ok) << log;

    Records expected;
    std::istringstream in(expectFile.Read());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      std::string hex;
      Record r;
      while (cells >> hex) {
        std::string cell;
        // "-" stands for an empty cell; otherwise each pair of hex digits becomes one byte.
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
          cell += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        r.push_back(cell);
      }
      expected.push_back(r);
    }
    // The header row was left out of the expected file, so exactly 400 rows remain.
    ASSERT_EQ(expected.size(), 400u);
    CsvTable t{wxString(csvFile.Path())};
    ASSERT_TRUE(t.IsOk()) << t.ErrorText();
    EXPECT_EQ(t.ColumnCount(), 4u);
    const Records got = Cells(t);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "row " << i;
  }
}

// ---- sorting ----

class SortThreads : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override { CsvTable::SetSortThreads(GetParam()); }
  // Setting the count back to 0 keeps later tests from inheritance of this suite's thread count.
  void TearDown() override { CsvTable::SetSortThreads(0); }
};

// 100,000 rows and the order Python's stable sort gives them, made once for
// every thread count.
struct SortFixture {
  // The scratch files last as long as the static fixture, so every thread count reads the same
  // data.
  outside::ScratchFile csvFile{".csv"}, expectFile{".txt"};
  bool ok = false;
  std::string log;
};

const SortFixture &HundredThousandRows() {
  static SortFixture fixture;
  static bool made = false;
  if (made) return fixture;
  // Set before the generation, so a failed run is not retried; later tests see ok false together
  // with the log.
  made = true;
  outside::ScratchFile scriptFile(".py");
  // Python sorts in three stable passes, and the last pass is the primary key: VAL ascending, then
  // NUM descending, then GROUP. value() reads a leading number the way CsvLeadingNumber does and
  // gives -inf when there is none.
  const std::string script =
      "import csv, random, re, sys\n"
      "random.seed(5)\n"
      "groups = ['a', 'ab', 'B', '', '\\u00e9', 'Z z', 'a ']\n"
      "rows = []\n"
      "for i in range(100000):\n"
      "    num = '' if random.random() < 0.05 else str(random.randrange(-20, 20))\n"
      "    val = '' if random.random() < 0.05 else random.choice(['1.5', '-0.25', '1e1', '10', '.5', '2', '-7.', "
      "'3.25'])\n"
      "    rows.append([str(i), random.choice(groups), num, val])\n"
      "with open(sys.argv[1], 'w', newline='', encoding='utf-8') as f:\n"
      "    w = csv.writer(f, lineterminator='\\n')\n"
      "    w.writerow(['ID', 'GROUP', 'NUM', 'VAL'])\n"
      "    w.writerows(rows)\n"
      "number = re.compile(r'[ \\t\\n\\v\\f\\r]*([+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?)')\n"
      "def value(cell):\n"
      "    m = number.match(cell)\n"
      "    return float(m.group(1)) if m else float('-inf')\n"
      "rows.sort(key=lambda r: r[1])\n"
      "rows.sort(key=lambda r: value(r[2]), reverse=True)\n"
      "rows.sort(key=lambda r: value(r[3]))\n"
      "with open(sys.argv[2], 'w') as out:\n"
      "    out.write('\\n'.join(r[0] for r in rows) + '\\n')\n";
  // If the script cannot be written, ok stays false and the tests fail with an empty log.
  if (!scriptFile.Write(script)) return fixture;
  fixture.log = outside::Run(
      "python3 '" + scriptFile.Path() + "' '" + fixture.csvFile.Path() + "' '" + fixture.expectFile.Path() + "' 2>&1",
      &fixture.ok);
  return fixture;
}

// Sorted by three keys in turn, one of them descending, against Python's
// stable sort with its own reading of the numbers.
TEST_P(SortThreads, StableMultiKeySortMatchesPython) {
  const SortFixture &fixture = HundredThousandRows();
  ASSERT_TRUE(fixture.ok) << fixture.log;
  const outside::ScratchFile &csvFile = fixture.csvFile;
  const outside::ScratchFile &expectFile = fixture.expectFile;
  CsvTable t{wxString(csvFile.Path())};
  ASSERT_TRUE(t.IsOk()) << t.ErrorText();
  ASSERT_EQ(t.RowCount(), 100000u);
  EXPECT_EQ(t.TypeOf(1), CsvTable::kText);
  EXPECT_EQ(t.TypeOf(2), CsvTable::kInteger);
  EXPECT_EQ(t.TypeOf(3), CsvTable::kReal);
  // Each SortBy puts its key in front, so the last call becomes SortKeys()[0] (column 3, VAL) and
  // the first call ends up last.
  t.SortBy(t.FindColumn("GROUP"), true);
  t.SortBy(t.FindColumn("NUM"), false);
  t.SortBy(t.FindColumn("VAL"), true);
  ASSERT_EQ(t.SortKeys().size(), 3u);
  EXPECT_EQ(t.SortKeys()[0].column, 3);
  EXPECT_EQ(t.SortKeys()[2].column, 1);

  std::istringstream in(expectFile.Read());
  std::string id;
  size_t i = 0, mismatches = 0;
  while (in >> id) {
    // Every mismatch is counted, but only the first four are reported.
    if (i < t.RowCount() && Utf8(t.Cell(i, 0)) != id && ++mismatches < 5)
      ADD_FAILURE() << "row " << i << ": " << Utf8(t.Cell(i, 0)) << " expected " << id;
    ++i;
  }
  EXPECT_EQ(i, 100000u);
  EXPECT_EQ(mismatches, 0u);
  // The direct comparison agrees with the order the passes produced.
  for (size_t k = 1; k < t.RowCount(); ++k) ASSERT_LE(t.CompareRows(k - 1, k), 0) << k;
}

// Row counts at the edges of runs and slices, against a stable sort of the
// same comparison.
TEST_P(SortThreads, RowCountsAtRunAndSliceEdges) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 1023, 1024, 1025, 4097, 32769, 70001}) {
    // Seeding with n makes each size's data reproducible.
    std::mt19937 rng{unsigned(n)};
    std::string text = "K,ID\n";
    // Only seven distinct keys, so most rows tie and stability is what decides their order.
    for (size_t i = 0; i < n; ++i) text += std::to_string(rng() % 7) + "," + std::to_string(i) + "\n";
    std::unique_ptr<VirtualFile> f(MemoryFile(text));
    CsvTable t(*f);
    ASSERT_TRUE(t.IsOk());
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Row pointers are taken before sorting; sorting reorders the rows, so the pointers identify
    // them afterwards.
    std::vector<const CsvRow *> before;
    for (size_t i = 0; i < n; ++i) before.push_back(t.Row(i));
    t.SortBy(0, false);
    // The reference uses the table's own comparison, including the key just added, through a
    // stable sort.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return t.CompareRows(before[a], before[b]) < 0; });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(t.Row(i), before[order[i]]) << "n " << n << " row " << i;
  }
}

// Text keys that agree in their first 8 or 16 bytes or more, differ only
// in length, or hold NULs: the order of the bytes, ties kept in order.
TEST_P(SortThreads, TextKeysWithLongSharedBeginnings) {
  std::mt19937 rng(17);
  // The stems share long beginnings; the tails add NUL, upper and lower case, and the bytes of
  // "é". Random cuts make names that differ only in length.
  const std::string stems[] = {"", "20190530_", "20190530_213000", "20190530_213000_", "20190530_213000_SITE"};
  const char tails[] = {'a', 'b', 'A', '\0', '_', '\xC3', '\xA9', '0', '9'};
  std::string text = "NAME,ID\n";
  std::vector<std::string> names;
  for (int i = 0; i < 40000; ++i) {
    std::string name = stems[rng() % 5];
    for (size_t k = rng() % 4; k > 0; --k) name += tails[rng() % 9];
    if (rng() % 3 == 0) name = name.substr(0, rng() % (name.size() + 1));
    text += "\"" + name + "\"," + std::to_string(i) + "\n";
  }
  std::unique_ptr<VirtualFile> f(MemoryFile(text));
  CsvTable t(*f);
  ASSERT_TRUE(t.IsOk());
  ASSERT_EQ(t.TypeOf(0), CsvTable::kText);
  std::vector<std::pair<std::string, int>> expected;
  for (size_t i = 0; i < t.RowCount(); ++i)
    expected.emplace_back(std::string(t.Row(i)->Data(0), t.Row(i)->Length(0)), int(i));
  // Unsigned byte order with ties kept stable, which is what the sort must reproduce.
  std::stable_sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  t.SortBy(0, true);
  for (size_t i = 0; i < t.RowCount(); ++i)
    ASSERT_EQ(Utf8(t.Cell(i, 1)), std::to_string(expected[i].second)) << "row " << i;
}

// Each SortThreads test runs once for each of these thread counts.
INSTANTIATE_TEST_SUITE_P(Threads, SortThreads, ::testing::Values(1, 2, 3, 5, 8));

TEST(CsvTable, SortRules) {
  // Blank cells of a numeric column sort first ascending, last descending;
  // text compares by character codes.
  std::unique_ptr<VirtualFile> f(MemoryFile("N,T\n10,b\n,B\n-2,a\n3,\xC3\xA9\n,\n2.5,a\n"));
  CsvTable t(*f);
  ASSERT_TRUE(t.IsOk());
  // Reads column j as UTF-8 in the current row order.
  auto column = [&](size_t j) {
    std::vector<std::string> v;
    for (size_t i = 0; i < t.RowCount(); ++i) v.push_back(Utf8(t.Cell(i, j)));
    return v;
  };
  t.SortBy(0, true);
  EXPECT_EQ(column(0), (std::vector<std::string>{"", "", "-2", "2.5", "3", "10"}));
  EXPECT_EQ(column(1)[0], "B");  // ties keep their order
  t.SortBy(0, false);
  EXPECT_EQ(column(0), (std::vector<std::string>{"10", "3", "2.5", "-2", "", ""}));
  t.SortBy(1, true);
  // Text compares by bytes: "" < "B" < "a" < "é".
  EXPECT_EQ(column(1), (std::vector<std::string>{"", "B", "a", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(column(0)[2], "2.5");  // the earlier key, descending, orders the ties
  EXPECT_EQ(column(0)[3], "-2");
  // Three sorts over two columns leave two keys, so sorting a column again replaces its key
  // instead of adding another.
  EXPECT_EQ(t.SortKeys().size(), 2u);
  EXPECT_EQ(t.CompareRows(size_t(0), size_t(0)), 0);
  // CompareRows returns exactly -1, 0 or 1.
  EXPECT_EQ(t.CompareRows(size_t(0), size_t(5)), -1);
  EXPECT_EQ(t.CompareRows(size_t(5), size_t(0)), 1);
}

TEST(CsvLeadingNumber, Values) {
  const std::pair<const char *, double> cases[] = {
      {"12", 12},    {" -3.5e2x", -350},  {"+.5", 0.5},          {"7.", 7},     {"1e", 1}, {"1e+", 1},
      {"2E-1", 0.2}, {"1e999", HUGE_VAL}, {"-1e999", -HUGE_VAL}, {"1e-999", 0},
  };
  // The number is read after leading whitespace and trailing text is ignored. A bare exponent such
  // as "1e" reads as 1, overflow gives ±HUGE_VAL and underflow gives 0.
  for (const auto &[text, value] : cases) EXPECT_EQ(CsvLeadingNumber(text, std::strlen(text)), value) << text;
  // No leading number gives -HUGE_VAL, which is why blank cells sort first when ascending.
  for (const char *text : {"", " ", "x1", "-", ".", "inf", "nan", "+-1"})
    EXPECT_EQ(CsvLeadingNumber(text, std::strlen(text)), -HUGE_VAL) << text;
}

}  // namespace csv_table_test
