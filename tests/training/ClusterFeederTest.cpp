// The cluster feeder on its own: a zero-crossing recording's times go through its
// segmenter into the temp file, whose records are read back as the stages read them,
// and the statistics it hands the model agree with the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/FeatureRecord.h"
#include "app/ProgramSeams.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/Worker.h"
#include "batch/WorkerStage.h"
#include "fixtures/BatLimits.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"
#include "training/ClusterFeeder.h"
#include "training/ClusterJob.h"
#include "training/ManualIdTable.h"

namespace cluster_feeder_test {

NV_THREADED_TEST(ClusterFeeder, LabelledHeaderCarriesItsOwnLabelsWeight)
NV_THREADED_TEST(ClusterFeeder, ReviewedTableGivesClassesAndDropsTheRest)

class ZcReader : public batchtest::FakeReader {
public:
  using FakeReader::FakeReader;
  int GetDivRatio() const override { return 8; }
};

// Call trains of 90 -> 40 kHz sweeps as a ratio-8 recorder keeps them.
std::vector<double> TrainTimes(const std::vector<double> &starts) {
  std::vector<double> seconds;
  for (double first : starts) {
    fixtures::SweepCall shape;
    shape.f0 = 90000;
    shape.f1 = 40000;
    shape.duration = 0.003;
    for (const fixtures::SweepCall &c : fixtures::CallTrain(first, 0.02, 4, shape)) {
      const std::vector<double> z = fixtures::AnalyticZeroCrossings(c);
      seconds.insert(seconds.end(), z.begin(), z.end());
    }
  }
  return fixtures::EveryNthMicroseconds(seconds, 8);
}

// Trains at 0.05, 0.4 and 0.75 s, about 65 ms each.
const std::vector<double> kStarts = {0.05, 0.4, 0.75};

// Settings for feeding the trains: bat mode with a gap of 60 ms between detections.
BatchSettings TrainSettings(const batchtest::BatchFolder &folder, int clusterMode) {
  BatchSettings settings = batchtest::BasicSettings(folder);
  settings.clusterMode = clusterMode;
  fixtures::SetBatLimits(settings, 0.06);
  return settings;
}

// The reviewed table of these rows below its header, written beside the folders and
// loaded; null (with the error) when it does not load.
std::unique_ptr<ManualIdTable> ReviewedTable(const batchtest::BatchFolder &folder, const std::string &rows,
                                             wxString *error) {
  const std::string csv = folder.root + "/reviewed.csv";
  WriteTextFile(csv, "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n" + rows);
  std::unique_ptr<ManualIdTable> table(new ManualIdTable);
  if (!table->Load(csv, error)) table.reset();
  return table;
}

// A zero-crossing recording of the trains through a feeder with that index, one block
// per mask; the feeder's temp file, complete once it is gone.
wxString FeedTrains(Worker *worker, const BatchSettings &settings, ClusterJob *job, InputFile *input, int index,
                    const std::vector<unsigned> &masks) {
  batchtest::ReaderScript script;
  script.zeroCrossing = true;
  script.times = TrainTimes(kStarts);
  ZcReader reader(script);
  ClusterFeeder feeder(worker, &settings, nullptr, job, index);
  const wxString path = feeder.GetTempPath();
  feeder.BeginFile(input, &reader);
  for (unsigned m : masks) feeder.ProcessBlock(nullptr, m, 0);
  return path;
}

std::vector<FeatureRecord> ReadRecords(const wxString &path) {
  std::vector<FeatureRecord> records;
  FILE *f = fopen(path.fn_str(), "rb");
  if (!f) return records;
  FeatureRecord r;
  while (fread(&r, sizeof r, 1, f) == 1) records.push_back(r);
  fclose(f);
  return records;
}

struct FeederCase {
  const char *what;
  std::vector<unsigned> masks;  // one per frame
  int expected;                 // detections in the file
};

TEST(ClusterFeeder, ZeroCrossingRecordingWritesEachTrainOnce) {
  const std::vector<FeederCase> cases = {
      {"one segment", {1, 1, 1, 1, 0}, 3},
      // A cut at the length limit starts a second segment of the same file: no repeat.
      {"cut into two segments", {1, 1, 0, 1, 1, 0}, 3},
      {"never active", {0, 0, 0}, 0},
  };
  for (const FeederCase &k : cases) {
    batchtest::BatchFolder folder;
    BatchSettings settings = TrainSettings(folder, 1);
    ClusterJob job(ClusterSettingsFromBatch(settings, 0), g_tempDir);
    InputFile input(wxString(folder.in) + "/a.zc", &settings, 4);
    const wxString path = FeedTrains(nullptr, settings, &job, &input, 2, k.masks);
    EXPECT_TRUE(path.EndsWith(wxString::Format("_2.tmp"))) << path;
    EXPECT_TRUE(job.WriteFailure().empty()) << k.what;
    const std::vector<FeatureRecord> records = ReadRecords(path);

    int detections = 0;
    int64_t frames = 0;
    double durationSum = 0, firstPointSum = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const FeatureRecord &r = records[i];
      if (r.IsHeader()) {
        ASSERT_LT(i + 2, records.size()) << k.what;
        EXPECT_TRUE(records[i + 1].IsStatistics()) << k.what;
        EXPECT_FALSE(records[i + 2].IsHeader() || records[i + 2].IsStatistics()) << k.what;
        EXPECT_NEAR(r.v[FeatureRecord::kStartTime], kStarts[detections], 0.005) << k.what;
        EXPECT_EQ(r.v[FeatureRecord::kInputPosition], 4.0f) << k.what;
        EXPECT_EQ(r.v[FeatureRecord::kChannel], 0.0f);
        EXPECT_EQ(r.v[FeatureRecord::kClassIndex], 0.0f);
        EXPECT_EQ(r.v[9], 1.0f);
        EXPECT_NEAR(r.v[FeatureRecord::kMaxFrequency], 90000, 5000) << k.what;
        durationSum += records[i + 1].v[11];
        ++detections;
        ++i;  // the statistics record
        continue;
      }
      for (int p = 0; p < 6; ++p) {
        if (r.v[2 * p] > 0) {
          ++frames;
          firstPointSum += r.v[2 * p];
        }
      }
    }
    EXPECT_EQ(detections, k.expected) << k.what;
    EXPECT_EQ(input.detections.load(), k.expected) << k.what;
    // The job holds the stages to the bytes the feeder wrote.
    EXPECT_EQ(job.WrittenBytes(2, false), static_cast<int64_t>(records.size() * sizeof(FeatureRecord))) << k.what;
    // The model's statistics are those of the file.
    ClusterModel &model = job.Model();
    EXPECT_EQ(model.DetectionCount(), k.expected) << k.what;
    EXPECT_EQ(model.FrameCount(), frames) << k.what;
    model.FinishStatistics();
    if (k.expected > 0) {
      EXPECT_NEAR(model.DetectionMean(0), durationSum / detections, 1e-3 * std::fabs(durationSum / detections));
      EXPECT_NEAR(model.FrameMean(0), firstPointSum / frames, 1e-3 * firstPointSum / frames);
    }
  }
}

// A recording lost part-way is taken back whole: the temp file ends where it began,
// and the bytes the job holds the stages to are those of the file.
TEST(ClusterFeeder, DroppedInputLeavesTheFileAndItsCountAsBefore) {
  batchtest::BatchFolder folder;
  BatchSettings settings = TrainSettings(folder, 1);
  ClusterJob job(ClusterSettingsFromBatch(settings, 0), g_tempDir);
  InputFile kept(wxString(folder.in) + "/a.zc", &settings, 0), lost(wxString(folder.in) + "/b.zc", &settings, 1);
  batchtest::ReaderScript script;
  script.zeroCrossing = true;
  script.times = TrainTimes(kStarts);
  wxString path;
  int64_t keptBytes = -1;
  {
    ClusterFeeder feeder(nullptr, &settings, nullptr, &job, 0);
    path = feeder.GetTempPath();
    ZcReader first(script), second(script);
    feeder.BeginFile(&kept, &first);
    for (unsigned m : {1u, 1u, 1u, 1u, 0u}) feeder.ProcessBlock(nullptr, m, 0);
    feeder.BeginFile(&lost, &second);
    for (unsigned m : {1u, 1u, 1u, 1u, 0u}) feeder.ProcessBlock(nullptr, m, 0);
    feeder.DropInput();
    keptBytes = static_cast<int64_t>(ReadRecords(path).size() * sizeof(FeatureRecord));
  }
  EXPECT_TRUE(job.WriteFailure().empty());
  EXPECT_GT(keptBytes, 0);
  const std::vector<FeatureRecord> records = ReadRecords(path);
  EXPECT_EQ(static_cast<int64_t>(records.size() * sizeof(FeatureRecord)), keptBytes);
  EXPECT_EQ(job.WrittenBytes(0, false), keptBytes);
  for (const FeatureRecord &r : records) {
    if (r.IsHeader()) {
      EXPECT_EQ(r.v[FeatureRecord::kInputPosition], 0.0f);
    }
  }
  EXPECT_EQ(job.Model().DetectionCount(), kept.detections.load());
}

struct LookupCase {
  const char *what;
  int mode;
  bool filter;
  std::string rows;            // reviewed rows below the header
  std::vector<double> starts;  // detections kept, in order
  std::vector<float> classes;  // their header class indices
};

// The trains of kStarts; the recording is "a.zc" at the top of the input folder. Only
// detections with a manual ID reach the file, the counter and the statistics.
TEST(ClusterFeeder, ReviewedTableGivesClassesAndDropsTheRest) {
  const std::vector<LookupCase> cases = {
      {"mode 2: one row per train, the second on the other channel, the third without an ID",
       2,
       false,
       ",a.zc,0,0.04,0.1,Myo\n,a.zc,1,0.39,0.1,Pip\n,a.zc,0,0.74,0.1,\n",
       {0.05},
       {0}},
      {"mode 2: one long row holds two trains, the third has its own",
       2,
       false,
       ",a.zc,0,0.0,0.5,Pip\n,a.zc,0,0.76,0.01,Myo\n",
       {0.05, 0.4, 0.75},
       {0, 0, 1}},
      {"mode 2: rows of another recording only", 2, false, ",b.zc,0,0.0,5,Myo\nsub,a.zc,0,0.0,5,Myo\n", {}, {}},
      {"filter in mode 1", 1, true, ",a.zc,0,0.04,0.1,Myo\n,a.zc,0,0.7,0.1,Nyc\n", {0.05, 0.75}, {0, 1}},
      {"mode 1 without the filter keeps all", 1, false, ",a.zc,0,0.04,0.1,Myo\n", {0.05, 0.4, 0.75}, {0, 0, 0}},
  };
  for (const LookupCase &k : cases) {
    batchtest::BatchFolder folder;
    BatchSettings settings = TrainSettings(folder, k.mode);
    settings.clusterFilter = k.filter;
    ClusterJob job(ClusterSettingsFromBatch(settings, 0), g_tempDir);
    wxString error;
    std::unique_ptr<ManualIdTable> table = ReviewedTable(folder, k.rows, &error);
    ASSERT_TRUE(table) << error;
    job.SetManualIds(std::move(table));
    InputFile input(wxString(folder.in) + "/a.zc", &settings, 0);
    const wxString path = FeedTrains(nullptr, settings, &job, &input, 1, {1u, 1u, 0u});
    std::vector<double> kept;
    std::vector<float> classes;
    int64_t frames = 0;
    const std::vector<FeatureRecord> records = ReadRecords(path);
    for (size_t i = 0; i < records.size(); ++i) {
      const FeatureRecord &r = records[i];
      if (!r.IsHeader()) {
        for (int p = 0; p < 6 && !r.IsStatistics(); ++p) frames += r.v[2 * p] > 0;
        continue;
      }
      kept.push_back(r.v[FeatureRecord::kStartTime]);
      classes.push_back(r.v[FeatureRecord::kClassIndex]);
    }
    ASSERT_EQ(kept.size(), k.starts.size()) << k.what;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], k.starts[i], 0.005) << k.what;
    EXPECT_EQ(classes, k.classes) << k.what;
    EXPECT_EQ(input.detections.load(), static_cast<int>(k.starts.size())) << k.what;
    EXPECT_EQ(job.Model().DetectionCount(), static_cast<int64_t>(k.starts.size())) << k.what;
    EXPECT_EQ(job.Model().FrameCount(), frames) << k.what;
  }
}

// The feeders' sums join the model in worker order, whatever order the workers end in:
// sums whose floating-point total depends on the order give the same statistics.
TEST(ClusterFeeder, SumsJoinTheModelInWorkerOrder) {
  const double parts[3] = {1e16, 1.0, -1e16};  // (a + b) + c differs from (a + c) + b
  int order[3] = {0, 1, 2};
  const double inWorkerOrder = (parts[0] + parts[1]) + parts[2];
  ASSERT_NE(inWorkerOrder, (parts[0] + parts[2]) + parts[1]);
  ClusterSettings settings;
  settings.mode = 1;
  do {
    ClusterJob job(settings, g_tempDir);
    for (int w : order) {
      ClusterJob::Statistics s;
      s.detections = 1;
      s.frames = 1;
      s.detectionSums[1] = parts[w];
      s.frameSums[1] = parts[w];
      job.AddWorkerStatistics(w, s);
    }
    ClusterModel &model = job.Model();
    EXPECT_EQ(model.DetectionCount(), 3);
    model.FinishStatistics();
    EXPECT_EQ(model.DetectionMean(1), inWorkerOrder / 3) << order[0] << order[1] << order[2];
    EXPECT_EQ(model.FrameMean(1), inWorkerOrder / 3) << order[0] << order[1] << order[2];
  } while (std::next_permutation(order, order + 3));
}

TEST(ClusterFeeder, TempFileThatCannotBeCreatedIsReported) {
  batchtest::BatchFolder folder;
  BatchSettings settings = batchtest::BasicSettings(folder);
  settings.clusterMode = 1;
  ClusterJob job(ClusterSettingsFromBatch(settings, 0), g_tempDir);
  // A folder where the temp file should be.
  const wxString path = job.TempPath(5, false);
  ASSERT_TRUE(wxMkdir(path));
  { ClusterFeeder feeder(nullptr, &settings, nullptr, &job, 5); }
  EXPECT_EQ(job.WriteFailure(), "Unable to write " + path + ": Is a directory");
  wxRmdir(path);
}

// Workers with no stages: the weight test needs only a worker that knows its batch.
class NoStages : public WorkerParts {
public:
  bool BuildChain(Worker *, const BatchSettings &, WorkerChain *) override { return true; }
  std::unique_ptr<FileBase> OpenReader(InputFile *, RecordingKind, const Worker &, ReaderBuffers *) override {
    return nullptr;
  }
};

// A labelled detection's header carries the weight of its own label: with "Pip" twice
// and "Myo" once in the table, Pip weighs 1 and Myo 2.
TEST(ClusterFeeder, LabelledHeaderCarriesItsOwnLabelsWeight) {
  batchtest::BatchFolder folder;
  BatchSettings settings = TrainSettings(folder, 2);
  wxString error;
  std::unique_ptr<ManualIdTable> table =
      ReviewedTable(folder, ",a.zc,0,0.04,0.1,Pip\n,a.zc,0,0.39,0.1,Myo\n,a.zc,0,0.74,0.1,Pip\n", &error);
  ASSERT_TRUE(table) << error;
  ProgramSeams seams;
  seams.Cluster().SetJob(std::unique_ptr<ClusterJob>(new ClusterJob(ClusterSettingsFromBatch(settings, 0), g_tempDir)));
  ClusterJob *job = seams.Cluster().Job();
  job->SetManualIds(std::move(table));
  NoStages parts;
  wxString path;
  {
    Batch batch(wxArrayString(), &settings, BatchContextOfProcess(), 1, seams.Seams(&parts));
    ASSERT_EQ(batch.GetClassCount(), 2);
    Worker worker(&batch, 0, &settings, &parts);
    InputFile input(wxString(folder.in) + "/a.zc", &settings, 0);
    path = FeedTrains(&worker, settings, job, &input, 1, {1u, 1u, 0u});
  }
  std::vector<float> classes, weights;
  for (const FeatureRecord &r : ReadRecords(path)) {
    if (!r.IsHeader()) continue;
    classes.push_back(r.v[FeatureRecord::kClassIndex]);
    weights.push_back(r.v[9]);
  }
  EXPECT_EQ(classes, std::vector<float>({0, 1, 0}));
  EXPECT_EQ(weights, std::vector<float>({1, 2, 1}));
}

}  // namespace cluster_feeder_test
