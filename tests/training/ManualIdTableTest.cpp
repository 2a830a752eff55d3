// The reviewed cluster table: loading, its messages, finding a recording's rows whatever
// the sort order of its folders, and the walk that gives a detection its class.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "training/ManualIdTable.h"

namespace manual_id_table_test {

NV_THREADED_TEST(ManualIdTableFile, FindsEveryRecordingWhateverItsFolderSortsLike)
NV_THREADED_TEST(ManualIdTableFile, RowsOfARecordingAreInChannelAndOffsetOrder)
NV_THREADED_TEST(ManualIdTableFile, LabelsAreTrimmedAndTheLimitsAreAllowed)

struct Detection {
  double start, duration;
  int expected;
};

struct WalkCase {
  const char *what;
  int channel;
  std::vector<Detection> detections;  // in time order, one cursor
  size_t cursorAfter;
};

TEST(ManualIdTable, WalkGivesEachDetectionItsRow) {
  // Binary fractions, so a start at a row's end is exact.
  const std::vector<ManualIdTable::Row> rows = {
      {0, 0.125, 0.125, 0}, {0, 0.5, 0.25, 1}, {0, 1.0, 0.125, -1}, {1, 0.25, 0.125, 2}, {2, 0.5, 0.25, 0}};
  const std::vector<WalkCase> cases = {
      {"channel 0 in time order",
       0,
       {{0.0, 0.1, -1},    // ends before the first row
        {0.25, 0.01, 0},   // starts exactly at the row's end
        {0.3, 0.05, -1},   // between two rows; the walk goes on
        {0.4, 0.125, 1},   // a row starts inside the detection
        {0.6, 0.01, 1},    // the same row again
        {1.05, 0.01, -1},  // its row has no manual ID
        {2.0, 0.1, -1}},   // past the channel's rows
       3},
      {"channel 1 skips the rows of channel 0", 1, {{0.26, 0.01, 2}}, 3},
      {"channel 1 stops at the rows of channel 2", 1, {{0.5, 0.1, -1}}, 4},
      {"a channel without rows", 3, {{0.5, 0.1, -1}}, 5},
  };
  for (const WalkCase &k : cases) {
    size_t cursor = 0;
    for (const Detection &d : k.detections)
      EXPECT_EQ(ManualIdTable::Match(rows, k.channel, d.start, d.duration, &cursor), d.expected)
          << k.what << " at " << d.start;
    EXPECT_EQ(cursor, k.cursorAfter) << k.what;
  }
}

class ManualIdTableFile : public ::testing::Test {
protected:
  void SetUp() override { root_ = MakeTempFolder("nv-manual-ids"); }
  void TearDown() override { RemoveTree(root_); }
  std::string Write(const std::string &text) {
    const std::string path = root_ + "/t" + std::to_string(++files_) + ".csv";
    WriteTextFile(path, text);
    return path;
  }
  std::string root_;
  int files_ = 0;
};

std::vector<int> Classes(const std::vector<ManualIdTable::Row> *rows) {
  std::vector<int> out;
  if (rows)
    for (const ManualIdTable::Row &r : *rows) out.push_back(r.classIndex);
  return out;
}

TEST_F(ManualIdTableFile, FindsEveryRecordingWhateverItsFolderSortsLike) {
  // Numeric folders sort as numbers ("9" before "10"); "a-b" sorts after "a" as a
  // folder but before it once joined to a file name by a separator.
  const struct {
    const char *what, *csv;
    std::vector<const char *> labels;  // row by row, in the sorted order
    struct Lookup {
      const char *folder, *file;
      std::vector<int> classes;
    };
    std::vector<Lookup> lookups;
  } cases[] = {
      {"numeric folders",
       "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n10,x.wav,0,0.5,0.1,Myo\n9,x.wav,0,0.5,0.1,Pip\n"
       "100,x.wav,0,0.5,0.1,Nyc\n9,y.wav,0,0.5,0.1,Myo\n",
       {"Pip", "Myo", "Myo", "Nyc"},
       {{"10", "x.wav", {1}},
        {"9", "x.wav", {0}},
        {"9", "y.wav", {1}},
        {"100", "x.wav", {2}},
        {"1", "0x.wav", {}},
        {"", "x.wav", {}}}},
      {"a folder continued below the separator",
       "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\na-b,c.wav,0,1.0,0.1,Pip\na,z.wav,0,2.0,0.1,Myo\n"
       ",top.wav,0,2.0,0.1,Nyc\n",
       {"Nyc", "Myo", "Pip"},
       {{"a-b", "c.wav", {2}}, {"a", "z.wav", {1}}, {"", "top.wav", {0}}, {"a", "c.wav", {}}, {"A", "z.wav", {}}}},
  };
  for (const auto &k : cases) {
    ManualIdTable table;
    wxString error;
    ASSERT_TRUE(table.Load(Write(k.csv), &error)) << error;
    ASSERT_EQ(table.Labels().size(), k.labels.size()) << k.what;
    for (size_t i = 0; i < k.labels.size(); ++i) EXPECT_EQ(table.Labels()[i], k.labels[i]) << k.what << i;
    for (const auto &l : k.lookups)
      EXPECT_EQ(Classes(table.Find(l.folder, l.file)), l.classes) << k.what << ": " << l.folder << "/" << l.file;
  }
}

TEST_F(ManualIdTableFile, RowsOfARecordingAreInChannelAndOffsetOrder) {
  ManualIdTable table;
  wxString error;
  // A text cell in OFFSET makes the column sort as text ("10.5" before "9"); the walk
  // still sees numbers in order. Rows with a cell that is not a number match nothing,
  // but their manual IDs are labels all the same.
  ASSERT_TRUE(table.Load(Write("MANUAL ID,FOLDER,IN FILE,CHANNEL,OFFSET,DURATION\n"
                               "Late,d,r.wav,0,10.5,1\n"
                               ",d,r.wav,0,9,1\n"
                               "\"a\"\"b\\c \xc3\xa9\",d,r.wav,1,0.5,1\n"
                               "Early,d,r.wav,0,2,1\n"
                               "Bad,d,r.wav,x,3,1\n"
                               "Bad,d,r.wav,0,soon,1\n"
                               "Bad,d,r.wav,0,4,\n"),
                         &error))
      << error;
  const std::vector<ManualIdTable::Row> *rows = table.Find("d", "r.wav");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 4u);
  const double offsets[] = {2, 9, 10.5, 0.5};
  const int channels[] = {0, 0, 0, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*rows)[i].offset, offsets[i]) << i;
    EXPECT_EQ((*rows)[i].channel, channels[i]) << i;
  }
  EXPECT_EQ((*rows)[1].classIndex, -1);
  const int weird = (*rows)[3].classIndex;
  ASSERT_GE(weird, 0);
  // The class index is the label's place among the distinct labels in row order.
  wxArrayString distinct;
  for (const wxString &l : table.Labels())
    if (distinct.Index(l, true) == wxNOT_FOUND) distinct.Add(l);
  ASSERT_LT(weird, static_cast<int>(distinct.size()));
  EXPECT_EQ(distinct[weird], wxString::FromUTF8("a\"b\\c \xc3\xa9"));
  EXPECT_EQ(distinct[(*rows)[0].classIndex], "Early");
  EXPECT_EQ(distinct[(*rows)[2].classIndex], "Late");
  EXPECT_NE(distinct.Index("Bad", true), wxNOT_FOUND);
}

// A table of n distinct labels, each given width bytes of padding ("L0", "L1", ...).
std::string Labelled(int n, int width) {
  std::string csv = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";
  for (int i = 0; i < n; ++i)
    csv += ",a.wav,0," + std::to_string(i) + ",1,L" + std::to_string(i) + std::string(width, 'x') + "\n";
  return csv;
}

// Blanks around a label are not part of it; the limits themselves are allowed.
TEST_F(ManualIdTableFile, LabelsAreTrimmedAndTheLimitsAreAllowed) {
  {
    ManualIdTable table;
    wxString error;
    ASSERT_TRUE(table.Load(Write("FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n,a.wav,0,1,1, Myo \n"
                                 ",a.wav,0,2,1,Myo\n,a.wav,0,3,1,\" \t\"\n"),
                           &error))
        << error;
    ASSERT_EQ(table.Labels().size(), 2u);
    EXPECT_EQ(table.Labels()[0], "Myo");
    EXPECT_EQ(Classes(table.Find("", "a.wav")), (std::vector<int>{0, 0, -1}));
    EXPECT_EQ(table.TableRows(), 3u);
  }
  ManualIdTable table;
  wxString error;
  EXPECT_TRUE(table.Load(Write(Labelled(1000, 0)), &error)) << error;
  EXPECT_TRUE(table.Load(Write(Labelled(1, 253)), &error)) << error;  // "L0" and 253 bytes: 255
}

TEST_F(ManualIdTableFile, RefusesWithTheRunnersMessages) {
  const struct {
    const char *what;
    std::string path;
    std::string message;
  } cases[] = {
      {"no file", root_ + "/none.csv", "Unable to open cluster.csv " + root_ + "/none.csv"},
      {"no table given", "",
       "Unable to open cluster.csv: no reviewed table was given (--clusterusecsv or /cluster/read2)"},
      {"an empty file", Write(""), "Reviewed cluster table is empty: " + root_ + "/t1.csv"},
      {"a label with a line break",
       Write("FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n,a.wav,0,1,1,Myo\n"
             ",a.wav,0,2,1,\"Pip\n,a.wav,0,3,1,Nyc\n"),
       "cluster.csv row 2: MANUAL ID holds a line break (a stray quote mark before it joins the rows that follow)"},
      {"a label of 256 bytes",
       Write("FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n,a.wav,0,1,1," + std::string(256, 'x') + "\n"),
       "cluster.csv row 1: MANUAL ID is longer than 255 bytes (a stray quote mark before it joins the rows that "
       "follow)"},
      {"1001 distinct labels", Write(Labelled(1001, 0)),
       "cluster.csv has 1001 distinct MANUAL ID labels; at most 1000 are allowed"},
      {"no MANUAL ID column", Write("FOLDER,IN FILE,CHANNEL,OFFSET,DURATION\n,a.wav,0,1,1\n"),
       "cluster.csv does not contain all required headers"},
      {"a column in another case", Write("FOLDER,IN FILE,Channel,OFFSET,DURATION,MANUAL ID\n"),
       "cluster.csv does not contain all required headers"},
  };
  for (const auto &k : cases) {
    ManualIdTable table;
    wxString error;
    EXPECT_FALSE(table.Load(k.path, &error)) << k.what;
    EXPECT_EQ(error, k.message) << k.what;
  }
}

}  // namespace manual_id_table_test
