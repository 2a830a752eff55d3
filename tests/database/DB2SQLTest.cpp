// The import writer without a server: the reader's verdicts and messages, the chunks
// it writes and when, and how values become SQL text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zstream.h>

#include "fixtures/BatchDbLines.h"

#include "DatabaseTestSupport.h"
#include "database/BatchDatabaseSeed.h"
#include "database/DB2SQL.h"
#include "database/DatabaseSchema.h"
#include "foundation/Digests.h"

using dbtest::BuildFile;
using dbtest::BuildFileOfLines;
using dbtest::RunWriter;

namespace db2_sql_test {

// Every test file goes into the one temp folder, which the exit handler registered by TempFolder
// removes, so names only need to be unique within this source.
std::string Path(const std::string &name) { return dbtest::TempFolder() + "/" + name; }

// A chunk is one write the recorder kept; a chunk shorter than head compares unequal, because
// compare clamps the length to the chunk's size.
bool HasChunkStarting(const dbtest::SqlRun &run, const std::string &head) {
  for (const std::string &c : run.chunks) {
    if (c.compare(0, head.size(), head) == 0) return true;
  }
  return false;
}

// Row counts of the INSERT chunks into one temp table, in order.
std::vector<int> InsertSizes(const dbtest::SqlRun &run, const std::string &table) {
  std::vector<int> sizes;
  for (const std::string &c : run.chunks) {
    // The 12 is the length of "INSERT INTO "; callers pass the name with its "(" so that, say,
    // tmp_A does not also match a longer table name.
    if (c.compare(0, 12 + table.size(), "INSERT INTO " + table) != 0) continue;
    int rows = 0;
    // A row starts right after a CRLF, as "(" for the first row and ",(" for the rest. For
    // example, "...VALUES \r\n(a)\r\n,(b)\r\n;\r\n" counts 2: the CRLF before ";" and the final
    // one, where c[p + 2] reads the string's terminating NUL, match neither.
    for (size_t p = c.find("\r\n"); p != std::string::npos; p = c.find("\r\n", p + 2)) {
      if (c[p + 2] == '(' || (c[p + 2] == ',' && c[p + 3] == '(')) ++rows;
    }
    sizes.push_back(rows);
  }
  return sizes;
}

std::vector<std::string> Definitions() { return dbtest::DefinitionLines(); }

// Rows differ only in the fifth field, which alternates 0 and 1 with i; every row ends in CRLF.
std::string AutoIdRow(int i) {
  return "A:0,1,-1,," + std::to_string(i % 2) +
         ",0.5,0.004,2019-05-30T21:30:15+10:00,Myotis,8,6,0.75,0.2,,,40,1,4,60,35,45,0.3,42,2,1,0.5,0.9\r\n";
}

// One refused file: lines are table lines given as pieces, checksum is the builder's "good", "bad"
// or "none", and expected is the exact error the writer must report.
struct MessageCase {
  const char *name;
  std::vector<std::vector<std::string>> lines;
  const char *checksum;
  int cutAfterPiece;  // -1: the whole stream; else cut after that piece (0 = magic line)
  std::string expected;
  // nullptr keeps the recipe's default magic line; "magic" swaps in a wrong one and "short" a
  // four-byte one.
  const char *magic;
};

TEST(BatchDbReader, EveryFailureHasItsMessageAndWritesNothingPermanent) {
  const std::vector<MessageCase> cases = {
      {"magic", {{"N=a\r\n"}}, "good", -1, "Unable to read header - file corrupt", "QbDbB2\r\n"},
      {"short", {}, "none", -1, "Unable to read header - file corrupt", "QbDb"},
      {"codecut", {{"N=a\r\n"}, {"N", "%TEXT\r\n"}}, "none", 2, "Unable to read table code at line 2", nullptr},
      {"sumshort", {{"N=a\r\n"}, {"!!abc"}}, "none", -1, "Unable to read checksum at line 2", nullptr},
      {"code", {{"X=a\r\n"}}, "good", -1, "Undefined table code X not N,P,R,F,A,C on line 1", nullptr},
      {"codeinrange",
       {{"N=a\r\n"}, {"D=a\r\n"}},
       "good",
       -1,
       "Undefined table code D not N,P,R,F,A,C on line 2",
       nullptr},
      {"codelower", {{"n=a\r\n"}}, "good", -1, "Undefined table code n not N,P,R,F,A,C on line 1", nullptr},
      {"operator", {{"N;a\r\n"}}, "good", -1, "Undefined table operator ; not =,%,: on line 1", nullptr},
      {"csvcut", {{"N=a\r\n"}, {"N%TE", "XT\r\n"}}, "none", 2, "Unable to read CSV at line 2", nullptr},
      {"csvend", {{"N=a\r\n"}, {"N:abc"}}, "none", -1, "Unable to read CSV at line 2", nullptr},
      {"names", {{"N=a\r\n"}, {"N=b\r\n"}}, "good", -1, "Duplicate field names N= at line 2", nullptr},
      {"types",
       {{"N=a\r\n"}, {"N%TEXT\r\n"}, {"N%TEXT\r\n"}},
       "good",
       -1,
       "Duplicate field types N% at line 3",
       nullptr},
      {"count", {{"N=a,b\r\n"}, {"N%TEXT\r\n"}}, "good", -1, "Field count mismatch for table N at line 2", nullptr},
      {"typesfirst", {{"P%TEXT\r\n"}}, "good", -1, "Field count mismatch for table P at line 1", nullptr},
      {"typename", {{"N=a\r\n"}, {"N%text\r\n"}}, "good", -1, "Unrecognized field type text on line 2", nullptr},
      {"row", {{"N=a\r\n"}, {"N%TEXT\r\n"}, {"N:x,y\r\n"}}, "good", -1, "Field mismatch at line 3", nullptr},
      {"rowfirst", {{"N=a\r\n"}, {"N:x\r\n"}}, "good", -1, "Field mismatch at line 2", nullptr},
      {"magiconly", {}, "none", -1, "Checksum not found", nullptr},
      {"linecut", {{"N=a\r\n"}, {"N%TEXT\r\n"}, {"N:x\r\n"}}, "good", 2, "Checksum not found", nullptr},
      // Columns the importer fills itself, in any table and at any place in its line.
      {"resid", {{"R=PATHID,id\r\n"}}, "good", -1, "Reserved field name id in table R at line 1", nullptr},
      {"res_id",
       {{"F=FILEID\r\n"}, {"N=_id,NOTEID\r\n"}},
       "good",
       -1,
       "Reserved field name _id in table N at line 2",
       nullptr},
      {"restenant", {{"M=PATHMD5,tenant\r\n"}}, "good", -1, "Reserved field name tenant in table M at line 1", nullptr},
      {"resuser",
       {{"A=ACCESS,\"userid\",Channel\r\n"}},
       "good",
       -1,
       "Reserved field name userid in table A at line 1",
       nullptr},
      {"resbatch", {{"C=batchid\r\n"}}, "good", -1, "Reserved field name batchid in table C at line 1", nullptr},
      {"resprofile", {{"P=PROFILEID,id\r\n"}}, "good", -1, "Reserved field name id in table P at line 1", nullptr},
      {"resfile", {{"F=FILEID,tenant\r\n"}}, "good", -1, "Reserved field name tenant in table F at line 1", nullptr},
      {"resbatchrow",
       {{"B=Fingerprint,userid\r\n"}},
       "good",
       -1,
       "Reserved field name userid in table B at line 1",
       nullptr},
  };
  // Recipes and cases share an index, and all files come from a single builder run.
  std::vector<dbtest::FileRecipe> recipes;
  for (const MessageCase &c : cases) {
    dbtest::FileRecipe recipe;
    recipe.path = Path(std::string("msg_") + c.name + ".qdb");
    recipe.lines = c.lines;
    recipe.checksum = c.checksum;
    if (c.magic) recipe.magic = c.magic;
    recipes.push_back(recipe);
  }
  const std::vector<dbtest::BuiltFile> built = dbtest::BuildFiles(recipes);
  for (size_t i = 0; i < cases.size(); ++i) {
    const MessageCase &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string &path = recipes[i].path;
    const dbtest::BuiltFile &f = built[i];
    // A 44-character fingerprint shows the builder made the file, even for the "bad" and "none"
    // checksum cases.
    ASSERT_EQ(f.fingerprint.size(), 44u) << f.error;
    if (c.cutAfterPiece >= 0) {
      ASSERT_LT(static_cast<size_t>(c.cutAfterPiece), f.offsets.size());
      // Truncating to a piece's compressed offset ends the gzip stream there, so the reader meets
      // end of input mid-line.
      ASSERT_EQ(truncate(path.c_str(), f.offsets[c.cutAfterPiece]), 0);
    }
    // Schema creation is asked for, so the missing CREATE TABLE below shows that a failed read
    // writes no schema either.
    const dbtest::SqlRun run = RunWriter(path, 0, 0, true);
    EXPECT_FALSE(run.done);
    EXPECT_EQ(run.error, c.expected);
    EXPECT_EQ(run.closes, 1);
    EXPECT_FALSE(HasChunkStarting(run, "BEGIN"));
    EXPECT_FALSE(HasChunkStarting(run, "CREATE TABLE"));
    // A refused name line makes no table of its own.
    if (c.expected.rfind("Reserved", 0) == 0) {
      // The table code is the first byte of the last line's first piece: for "res_id" it is 'N',
      // so tmp_N must not appear, while tmp_F from the accepted first line is not checked.
      EXPECT_FALSE(HasChunkStarting(run, "CREATE TEMPORARY TABLE tmp_" + std::string(1, c.lines.back()[0][0])));
    }
  }
}

namespace {

// A decompressed file made on the fly: a head, then one byte repeated, counting what
// the reader took. The reader must stop soon after a limit, so what it holds can
// never exceed what it read.
class EndlessRecord : public wxInputStream {
public:
  // Serves head first, then fill bytes, up to total bytes in all, with nothing stored beyond the
  // head.
  EndlessRecord(const std::string &head, char fill, size_t total) : head_(head), fill_(fill), total_(total) {}
  // Bytes handed to the reader so far; public so the test can bound what was consumed.
  size_t served = 0;

protected:
  // Returns at most size bytes per call and reports EOF once total bytes have gone out.
  size_t OnSysRead(void *buffer, size_t size) override {
    if (served >= total_) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    const size_t n = std::min(size, total_ - served);
    char *out = static_cast<char *>(buffer);
    // The buffer is filled first, then any part of the head not yet served is copied over its
    // start from offset served, so a read that ends inside the head resumes correctly on the next
    // call.
    memset(out, fill_, n);
    if (served < head_.size()) head_.copy(out, std::min(n, head_.size() - served), served);
    served += n;
    return n;
  }

private:
  std::string head_;
  char fill_;
  size_t total_;
};

}  // namespace

TEST(BatchDbReader, ALongLineOrTooManyFieldsIsRefusedSoonAfterTheLimit) {
  struct Case {
    const char *name;
    char fill;
    size_t total;   // the whole stream
    size_t within;  // what the reader may take of it
  };
  // 64 KiB, used as the slack the reader may read past a limit before it notices.
  const size_t block = 1 << 16;
  const std::vector<Case> cases = {
      {"long field", 'x', kBatchDbMaxLineBytes + 16 * block, kBatchDbMaxLineBytes + 2 * block},
      {"many fields", ',', 1 << 20, kBatchDbMaxFields + 2 * block},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "QbDbB1\r\nN=a\r\nN%TEXT\r\nN:";
    EndlessRecord in(head, c.fill, c.total);
    dbtest::ChunkRecorder out;
    // The stream is uncompressed, so served counts the bytes the reader consumed directly.
    DB2SQL writer(in, out, 0, 0, true);
    writer.Run();
    EXPECT_FALSE(writer.IsDone());
    EXPECT_EQ(writer.GetError(), "Unable to read CSV at line 3");
    EXPECT_LE(in.served, c.within);
    EXPECT_EQ(out.closes, 1);
  }
}

TEST(DB2SQL, LongRowsGoOutBeforeTheChunkGrowsPastALine) {
  // Made here rather than by the builder: the rows are megabytes long.
  const std::string value(kBatchDbMaxLineBytes / 4, 'v');
  std::string bytes = "QbDbB1\r\nN=NOTEID,NOTEMD5,NOTE\r\nN%INTEGER,TEXT,TEXT\r\n";
  for (int i = 1; i <= 6; ++i) bytes += "N:" + std::to_string(i) + ",k" + std::to_string(i) + "," + value + "\r\n";
  // The checksum line covers every byte so far, magic line included.
  bytes += fixtures::ChecksumLine(bytes);
  wxMemoryInputStream in(bytes.data(), bytes.size());
  dbtest::ChunkRecorder out;
  DB2SQL writer(in, out, 0, 0, false);
  writer.Run();
  EXPECT_TRUE(writer.IsDone()) << writer.GetError();
  dbtest::SqlRun run;
  run.chunks = out.chunks;
  // Three rows stay under the limit and four pass it, so the buffer goes out at four rows; the
  // last two follow at the end.
  EXPECT_EQ(InsertSizes(run, "tmp_N("), (std::vector<int>{4, 2}));
  for (const std::string &c : out.chunks) EXPECT_LE(c.size(), kBatchDbMaxLineBytes + 2 * value.size());
}

TEST(BatchDbReader, ChangedByteGivesBothChecksumsAndTailIsIgnored) {
  std::vector<std::string> lines = Definitions();
  lines.push_back("N:1,k1,first note\r\n");
  const std::string path = Path("bad.qdb");
  const dbtest::BuiltFile f = BuildFileOfLines(path, lines, "bad");
  ASSERT_TRUE(f.ok) << f.error;
  const dbtest::SqlRun run = RunWriter(path, 0, 0, true);
  EXPECT_FALSE(run.done);
  // The builder's "bad" checksum differs from the real fingerprint only in its first character, A
  // becoming B and anything else becoming A; the message gives the computed digest, then the
  // stored one.
  const std::string stored = (f.fingerprint[0] == 'A' ? "B" : "A") + f.fingerprint.substr(1);
  EXPECT_EQ(run.error, "Bad checksum:\n" + f.fingerprint + "\n" + stored + "\n");
  EXPECT_EQ(run.closes, 1);

  std::vector<std::vector<std::string>> pieces;
  for (const std::string &l : lines) pieces.push_back({l});
  const std::string tailed = Path("tail.qdb");
  // "X=garbage" after the checksum line would fail as an undefined table code if it were read, so
  // a good run proves the reader stops at the checksum.
  ASSERT_TRUE(BuildFile(tailed, pieces, "good", "X=garbage\r\n").ok);
  const dbtest::SqlRun good = RunWriter(tailed, 0, 0, true);
  EXPECT_TRUE(good.done) << good.error;
  EXPECT_EQ(good.error, "");
  // The transaction's COMMIT is the last write.
  EXPECT_EQ(good.chunks.back(), "COMMIT;\r\n");
  EXPECT_EQ(good.closes, 1);
}

TEST(DB2SQL, RowsGoInChunksOf256AndTheRestAfterTheChecksum) {
  std::vector<std::string> lines = Definitions();
  // The recording row gives the 600 auto-ID rows something to refer to.
  lines.push_back("R:1,md5a,0,/in/a.wav,,a.wav,,1,,,,5,,,,,,a.wav,,,,\r\n");
  for (int i = 0; i < 600; ++i) lines.push_back(AutoIdRow(i));
  const std::string path = Path("600.qdb");
  ASSERT_TRUE(BuildFileOfLines(path, lines).ok);
  for (bool create : {true, false}) {
    SCOPED_TRACE(create);
    const dbtest::SqlRun run = RunWriter(path, 0, 0, create);
    ASSERT_TRUE(run.done) << run.error;
    // 600 rows make two full chunks of 256, and the remaining 600 − 512 = 88 go out only once the
    // checksum has been read.
    EXPECT_EQ(InsertSizes(run, "tmp_A("), (std::vector<int>{256, 256, 88}));
    // The schema is a transaction of its own under the schema lock.
    const std::string schemaHead = std::string("BEGIN;\r\n") + kSchemaLockSql + "CREATE TABLE IF NOT EXISTS nvorgs";
    EXPECT_EQ(HasChunkStarting(run, schemaHead), create);
    // The last flush, then the schema (when asked for), then the transaction.
    size_t last = 0, begin = 0;
    for (size_t i = 0; i < run.chunks.size(); ++i) {
      if (run.chunks[i].compare(0, 12, "INSERT INTO ") == 0 && run.chunks[i].find(" VALUES ") != std::string::npos &&
          run.chunks[i].compare(12, 4, "tmp_") == 0)
        last = i;
      // Only a chunk that is exactly "BEGIN;\r\n" matches, so the longer schema chunk, which also
      // starts with BEGIN, is not mistaken for the transaction.
      if (run.chunks[i] == "BEGIN;\r\n") begin = i;
    }
    EXPECT_EQ(begin, last + (create ? 2 : 1));
    EXPECT_EQ(run.closes, 1);
  }

  // With a bad checksum the full chunks are written, then nothing.
  const std::string bad = Path("600bad.qdb");
  ASSERT_TRUE(BuildFileOfLines(bad, lines, "bad").ok);
  const dbtest::SqlRun run = RunWriter(bad, 0, 0, true);
  EXPECT_FALSE(run.done);
  // The 88 held-back rows are never written, because the checksum fails first.
  EXPECT_EQ(InsertSizes(run, "tmp_A("), (std::vector<int>{256, 256}));
  EXPECT_FALSE(HasChunkStarting(run, "BEGIN"));
  EXPECT_EQ(run.closes, 1);
}

TEST(DB2SQL, ValuesBecomeLiteralsThatCannotBreakTheStatement) {
  struct Case {
    std::string vector, text;  // CSV cells as written in the file
    std::string row;           // the row as it must reach the INSERT
  };
  // Each case pairs a vector cell and a text cell with the row literal expected: spaces in a
  // vector become a brace list, an empty quoted cell and an empty vector become NULL, a single
  // quote is doubled, and text with a backslash becomes an E'' literal with the backslash doubled.
  // A valid four-byte UTF-8 sequence passes through unchanged, while a stray 0xFF byte, a NUL, or
  // a sequence cut short before "z" each become one U+FFFD.
  const std::vector<Case> cases = {
      {"1 2 3", "O'Brien", "('1','{1,2,3}','O''Brien')"},
      {"", "\"\"", "('1',NULL,NULL)"},
      {"4", "\"a\"\"b\"", "('1','{4}','a\"b')"},
      {"5", "\"x,y\r\nz\"", "('1','{5}','x,y\r\nz')"},
      {"6", "x\\' OR true --", "('1','{6}',E'x\\\\'' OR true --')"},
      {"7", "\xf0\x9f\xa6\x87", "('1','{7}','\xf0\x9f\xa6\x87')"},
      {"8",
       "a\xff"
       "b",
       "('1','{8}','a\xef\xbf\xbd"
       "b')"},
      {"9", std::string("a\0b", 3),
       "('1','{9}','a\xef\xbf\xbd"
       "b')"},
      {"10", "\xe2\x82z", "('1','{10}','\xef\xbf\xbdz')"},
  };
  std::vector<std::string> lines = {"A=ACCESS,Vec,Name\r\n", "A%INTEGER,VECTOR,TEXT\r\n"};
  // These rows end in a bare LF, unlike the definition lines.
  for (const Case &c : cases) lines.push_back("A:1," + c.vector + "," + c.text + "\n");
  const std::string path = Path("values.qdb");
  ASSERT_TRUE(BuildFileOfLines(path, lines).ok);
  const dbtest::SqlRun run = RunWriter(path, 0, 0, false);
  std::string insert;
  // Nine rows stay below a full chunk of 256, so all of them come out in the last INSERT chunk for
  // tmp_A.
  for (const std::string &c : run.chunks) {
    if (c.compare(0, 18, "INSERT INTO tmp_A(") == 0) insert = c;
  }
  std::string expected = "INSERT INTO tmp_A(\"ACCESS\",\"Vec\",\"Name\") VALUES \r\n";
  // The first row has no leading comma, and every row is followed by CRLF.
  for (size_t i = 0; i < cases.size(); ++i) expected += (i ? "," : "") + cases[i].row + "\r\n";
  expected += ";\r\n";
  EXPECT_EQ(insert, expected);
}

TEST(DB2SQL, BatchRowCarriesTheFingerprintSizeAndCounts) {
  std::vector<std::string> lines = Definitions();
  // The batch row leaves the fingerprint and size empty; the writer fills them in afterwards by an
  // UPDATE.
  lines.push_back("B:0,,,,,,label,2019-05-30T21:30:15Z,5.1.9g,/in,/out,,,,,,,\r\n");
  lines.push_back("R:1,md5a,0,/in/a.wav,,a.wav,,1,,,,5,,,,,,a.wav,,,,\r\n");
  // The second recording row ends with a bare LF.
  lines.push_back("R:2,md5b,0,/out/a_000.wav,,a_000.wav,,1,,,,5,,,,,,a.wav,,,,\n");
  for (int i = 0; i < 3; ++i) lines.push_back(AutoIdRow(i));
  lines.push_back("C:0,1,0,0.5,0.004,40,45,60,2019-05-30T21:30:15Z,Myotis,0.1,,,,\r\n");
  const std::string path = Path("counts.qdb");
  const dbtest::BuiltFile f = BuildFileOfLines(path, lines);
  ASSERT_TRUE(f.ok);
  const dbtest::SqlRun run = RunWriter(path, 0, 0, true);
  ASSERT_TRUE(run.done) << run.error;
  const std::string update = "UPDATE tmp_B SET \"Fingerprint\"='" + f.fingerprint +
                             "',\"Size\"=" + std::to_string(f.size) +
                             ",\"Recording Records\"=2,\"Auto ID Records\"=3,\"Cluster Records\"=1;\r\n";
  EXPECT_TRUE(HasChunkStarting(run, update)) << update;
}

TEST(DB2SQL, CancelledBeforeTheFirstLineStopsWithOneClose) {
  const std::string path = Path("cancel.qdb");
  ASSERT_TRUE(BuildFileOfLines(path, Definitions()).ok);
  wxFFileInputStream file(path, "rb");
  wxZlibInputStream unzip(file, wxZLIB_AUTO);
  dbtest::ChunkRecorder out;
  DB2SQL writer(unzip, out, 0, 0, true);
  // The cancel is set before Run starts, so it takes effect before any table line is read.
  writer.Cancel();
  writer.Run();
  EXPECT_FALSE(writer.IsDone());
  EXPECT_EQ(writer.GetError(), "Cancelled");
  EXPECT_EQ(out.closes, 1);
  EXPECT_EQ(out.chunks.size(), 1u);  // the session line only
}

// Every table line's fields as the sink saw them.
class FieldRecorder : public BatchDbSink {
public:
  std::vector<std::vector<std::string>> rows;
  void OnNames(int, const std::vector<std::string> &) override {}
  void OnTypes(int, const std::vector<int> &) override {}
  void OnRow(int, const std::string_view *values, size_t count) override {
    rows.emplace_back();
    for (size_t i = 0; i < count; ++i) rows.back().emplace_back(values[i]);
  }
};

// Plain lines are cut in place and the rest decoded byte by byte: each kind of line
// gives the same fields wherever it falls against the end of the reader's 64 KiB
// read, including a line end cut between its CR and LF.
TEST(BatchDbReader, FieldsAreTheSameWhereverTheLineMeetsTheEndOfARead) {
  struct Case {
    const char *name;
    std::string line;
    std::vector<std::string> fields;
  };
  // The UTF-8 bytes of U+FFFD, which is what invalid bytes and NUL decode to.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "a1,bb,ccc\r\n", {"a1", "bb", "ccc"}},
      {"empty fields", "a,,\r\n", {"a", "", ""}},
      {"line feed alone", "p,q,r\n", {"p", "q", "r"}},
      {"quotes", "\"x,y\",\"say \"\"hi\"\"\",z\r\n", {"x,y", "say \"hi\"", "z"}},
      {"bytes above ASCII and a lone CR", "caf\xC3\xA9,a\rb,\xFF\r\n", {"caf\xC3\xA9", "ab", fffd}},
      {"NUL", std::string("a\0b,,c\r\n", 8), {"a" + fffd + "b", "", "c"}},
      // A line end before any content does not end the record.
      {"commas then a line end", ",\r\nd,e\r\n", {"", "d", "e"}},
  };
  // The magic line is followed by three TEXT columns, so every case line must give exactly three
  // fields.
  const std::string head = "QbDbB1\r\nN=a,b,c\r\nN%TEXT,TEXT,TEXT\r\n";
  const size_t read = 1 << 16;
  for (const Case &c : cases) {
    const std::string line = "N:" + c.line;
    // The read boundary falls before bytes into the tested line. At 0 the line starts a fresh
    // read; at line.size() − 1 the boundary splits the CR from the LF; at line.size() + 1 the line
    // ends one byte before the boundary and the last row straddles it.
    for (size_t before = 0; before <= line.size() + 1; ++before) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(before) + " bytes before the end of the read");
      // A first row that fills the read up to `before` bytes before its end.
      const std::string opening = head + "N:";
      // The 6 is ",y,z\r\n"; with the 37-byte opening, fill is 65536 − before − 43, so the first
      // row ends exactly before bytes short of the read.
      const size_t fill = read - before - opening.size() - 6;
      std::string bytes = opening + std::string(fill, 'x') + ",y,z\r\n" + line + "N:n,o,p\r\n";
      // The 9 is the closing row "N:n,o,p\r\n".
      ASSERT_EQ(bytes.size(), read - before + line.size() + 9);
      // The count is taken before the checksum line is appended and drops the 8-byte magic line,
      // so GetSize must count table lines only.
      const int64_t tableBytes = static_cast<int64_t>(bytes.size()) - 8;  // all but the magic line
      bytes += fixtures::ChecksumLine(bytes);
      wxMemoryInputStream in(bytes.data(), bytes.size());
      FieldRecorder sink;
      BatchDbReader reader(in, sink, nullptr);
      ASSERT_EQ(reader.Read(), BatchDbReader::kGood) << reader.GetError();
      ASSERT_EQ(sink.rows.size(), 3u);
      EXPECT_EQ(sink.rows[0], (std::vector<std::string>{std::string(fill, 'x'), "y", "z"}));
      EXPECT_EQ(sink.rows[1], c.fields);
      EXPECT_EQ(sink.rows[2], (std::vector<std::string>{"n", "o", "p"}));
      EXPECT_EQ(reader.GetSize(), tableBytes);
    }
  }
}

}  // namespace db2_sql_test
