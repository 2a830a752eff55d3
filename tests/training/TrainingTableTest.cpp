/*
 * Tests TrainingTable against cluster.csv files written into a fresh output folder. They check how
 * a path's last part is taken, how per-class cluster counts become a normalised matrix, that the
 * row order of the file does not change the table's order, and that a missing file or missing
 * header fails. The NV_THREADED_TEST lines mark the matrix and row-order tests for the threaded
 * suite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"
#include "training/TrainingTable.h"

using batchtest::BatchFolder;

namespace training_table_test {

NV_THREADED_TEST(TrainingTable, MatrixIsNormalisedByClassThenByCluster)
NV_THREADED_TEST(TrainingTable, RowOrderOfTheFileDoesNotMatter)

void WriteClusterCsv(const std::string &folder, const std::string &text) {
  // Binary mode writes the text's newlines exactly as given.
  std::ofstream(folder + "/cluster.csv", std::ios::binary) << text;
}

// The table finds cluster.csv through outputDirectory, so the tests set only that and the class
// names.
TrainingSettings Settings(const BatchFolder &folder, std::vector<wxString> classes) {
  TrainingSettings s;
  s.outputDirectory = folder.out;
  s.classes = std::move(classes);
  return s;
}

const char kHeader[] = "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,Fmean,MANUAL ID\n";

TEST(TrainingTable, LastPathComponent) {
  const struct {
    const char *path, *last;
  } cases[] = {{"AAAA", "AAAA"}, {"train/AAAA", "AAAA"}, {"a/b/BBBB", "BBBB"}, {"a/", ""}, {"", ""}};
  for (const auto &c : cases) EXPECT_EQ(LastPathComponent(c.path), c.last) << c.path;
}

TEST(TrainingTable, MatrixIsNormalisedByClassThenByCluster) {
  BatchFolder folder;
  // The rows of the other class folder "C" count nowhere, not even in the cluster list's matrix.
  WriteClusterCsv(folder.out, std::string(kHeader) +
                                  "x/A,f1.zc,0,0.01,A.0,1,2,3,\n"
                                  "x/A,f2.zc,0,0.01,A.0,1,2,3,\n"
                                  "x/A,f3.zc,0,0.01,A.1,1,2,3,\n"
                                  "C,f4.zc,0,0.01,A.1,1,2,3,\n"
                                  "B,f5.zc,0,0.01,B.2,1,2,3,\n"
                                  "B,f6.zc,0,0.01,A.0,1,2,3,\n");
  TrainingTable table(Settings(folder, {"A", "B"}));
  ASSERT_TRUE(table.IsOk()) << table.GetError();
  // Sorted by folder first: B, C, x/A.
  ASSERT_EQ(table.Clusters(), (std::vector<wxString>{"B.2", "A.0", "A.1"}));
  EXPECT_EQ(table.Cell(2, TrainingTable::kFolder), "C");
  // Folder "C" matches neither class "A" nor "B", so its row has class -1.
  EXPECT_EQ(table.RowClass(2), -1);
  EXPECT_EQ(table.RowCluster(1), 1);
  const std::vector<float> m = table.Matrix();
  // The matrix is class-major, one row per class over the clusters (B.2, A.0, A.1). Counts are A
  // 0,2,1 and B 1,1,0, so the class shares are 0,2/3,1/3 and 1/2,1/2,0. Dividing each cluster
  // column by its sum gives 0 and 1, then 0.667/1.167=0.5714 and 0.4286, then 1 and 0.
  const float expected[] = {0, 0.5714286f, 1, 1, 0.4285714f, 0};
  ASSERT_EQ(m.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], expected[i], 1e-6) << i;
}

TEST(TrainingTable, RowOrderOfTheFileDoesNotMatter) {
  // Two channels of one recording at one offset, and numeric offsets that sort apart as text.
  const char *const rows[] = {"A,f1.zc,1,10.5,0.01,A.1,1,2,3,\n", "A,f1.zc,0,10.5,0.01,A.0,1,2,3,\n",
                              "A,f1.zc,0,9.5,0.01,A.2,1,2,3,\n", "B,f2.zc,0,0.5,0.01,B.0,1,2,3,\n",
                              "A,f0.zc,0,3,0.01,A.0,4,5,6,\n"};
  std::vector<wxString> first;
  std::vector<int> order = {0, 1, 2, 3, 4};
  for (int round = 0; round < 4; ++round) {
    BatchFolder folder;
    // This header has a CHANNEL column, so in each row the third field is the channel and the
    // fourth is the offset.
    std::string text = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,Fmean,MANUAL ID\n";
    for (int i : order) text += rows[i];
    WriteClusterCsv(folder.out, text);
    TrainingTable table(Settings(folder, {"A", "B"}));
    ASSERT_TRUE(table.IsOk()) << table.GetError();
    std::vector<wxString> seen;
    for (size_t r = 0; r < table.RowCount(); ++r)
      seen.push_back(table.Cell(r, TrainingTable::kInFile) + " " + table.Cell(r, TrainingTable::kOffset) + " " +
                     table.Cell(r, TrainingTable::kTop1Match));
    if (round == 0) {
      first = seen;
      // Rows sort by file, then by offset as a number (9.5 before 10.5, unlike text order), then
      // by channel.
      EXPECT_EQ(first, (std::vector<wxString>{"f0.zc 3 A.0", "f1.zc 9.5 A.2", "f1.zc 10.5 A.0", "f1.zc 10.5 A.1",
                                              "f2.zc 0.5 B.0"}));
    } else {
      EXPECT_EQ(seen, first) << "round " << round;
    }
    // Rotating and then swapping gives each round a different row order.
    std::rotate(order.begin(), order.begin() + 2, order.end());
    std::swap(order[0], order[3]);
  }
}

TEST(TrainingTable, UnreadableOrIncompleteTablesFail) {
  BatchFolder folder;
  TrainingTable missing(Settings(folder, {"A"}));
  EXPECT_FALSE(missing.IsOk());
  EXPECT_EQ(missing.GetError(), "Unable to open cluster.csv");
  EXPECT_EQ(missing.RowCount(), 0u);

  // This header lacks Fmean and is otherwise complete.
  WriteClusterCsv(folder.out, "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,MANUAL ID\nA,f,0,1,A.0,1,2,\n");
  TrainingTable noFmean(Settings(folder, {"A"}));
  EXPECT_FALSE(noFmean.IsOk());
  EXPECT_EQ(noFmean.GetError(), "cluster.csv does not contain all required headers");
}

}  // namespace training_table_test
