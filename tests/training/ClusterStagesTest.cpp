// How the vocalisation stage shares the workers' temp files out among its threads, and
// the stages run in-process by a batch, unlabelled and labelled: against the in-memory
// reference, the class flags of several testing threads, and aborted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <utility>

#include <wx/filefn.h>
#include <wx/mstream.h>
#include <wx/utils.h>

#include "app/ProgramSeams.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "cluster/ClusterModel.h"
#include "fixtures/ClusterDriver.h"
#include "fixtures/ClusterSignals.h"
#include "fixtures/FileSizeLimit.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "foundation/MetaFormSelection.h"
#include "tests/batch/BatchTestSupport.h"
#include "tests/cluster/ClusterTestSupport.h"
#include "training/ClusterJob.h"
#include "training/ClusterLabelStages.h"
#include "training/ClusterStages.h"
#include "training/ManualIdTable.h"

namespace cluster_stages_test {

NV_THREADED_TEST(ClusterStages, StageThatRunsOutOfMemoryEndsTheBatchWithAnError)
NV_THREADED_TEST(ClusterStages, TestingTieGoesToTheLowestSlot)
NV_THREADED_TEST(ClusterStages, AbortAtEachStage)
NV_THREADED_TEST(ClusterStages, OneWorkerMatchesTheReferenceStages)
NV_THREADED_TEST(ClusterStages, TestingFlagsOfEveryWorkerReachTheModel)
NV_THREADED_TEST(ClusterStages, WorkersGiveTheSameModelEveryRun)
NV_THREADED_TEST(ClusterStages, LostOrDamagedStageFileEndsTheBatch)
NV_THREADED_TEST(ClusterStages, RowsCountedAreTheRowsWritten)
NV_THREADED_TEST(ClusterStages, InterruptBeforeAnyDetectionIsNoClusteringError)

TEST(ClusterStages, PartitionOfTheVocalisationStage) {
  struct Case {
    long detections;
    int workers, maxClusters, files, threads;
  };
  const Case cases[] = {
      {200000, 5, 500, 1, 5}, {100000, 9, 500, 3, 3}, {50000, 5, 500, 5, 1},
      {50000, 5, 1, 1, 5},    {10, 1, 500, 1, 1},     {0, 4, 500, 4, 1},
  };
  for (const Case &k : cases) {
    int p = 0, t = 0;
    ClusterPartition(k.detections, k.workers, k.maxClusters, &p, &t);
    EXPECT_EQ(p, k.files) << k.detections << " " << k.workers;
    EXPECT_EQ(t, k.threads) << k.detections << " " << k.workers;
    // Every worker's file is read by exactly one thread.
    EXPECT_GE(p * t, k.workers);
    EXPECT_LT((t - 1) * p, k.workers);
  }
}

// The stages driven in-process by a real batch (fake readers and outputs) over temp
// files written here, detection by detection, as the feeders write them.
namespace stages {

struct Outcome {
  bool finished = false;
  bool sawEnd = false;            // the poll saw the model's state 2 before joining
  wxString status;                // the model's status once the stages ended
  wxString error;                 // the batch's error
  std::vector<std::string> rows;  // cluster.csv lines after the header
  std::vector<uint8_t> nvc;       // empty when there is no cluster.nvc
  bool tempKept = false, vectorsKept = false;
  std::vector<std::string> statuses;  // every status the stages set
  // Labelled runs, taken as the rows start: the model's class flags, and the flags the
  // vector files give when every vector is put to its nearest cluster here.
  std::vector<uint8_t> flags, flagsOfVectors;
  long long rowsWritten = -1;  // as the row stage counted them
};

Batch *g_batch = nullptr;
ClusterJob *g_job = nullptr;
const char *g_abortAt = nullptr;
// A stage whose status is this runs out of memory as it starts.
const char *g_throwAt = nullptr;
// Called with every status, before the stage starts (damages its files).
std::function<void(const wxString &)> g_beforeStage;
Outcome *g_outcome = nullptr;

// Every vector file's (class, nearest cluster) pairs as flags, read here byte by byte.
std::vector<uint8_t> FlagsOfVectorFiles(ClusterModel &model, int workers) {
  const int K = model.ClusterCount(), C = model.GetClassCount(), V = model.VectorSize();
  std::vector<uint8_t> flags(static_cast<size_t>(K) * C, 0);
  std::vector<float> vector(V);
  for (int w = 0; w < workers; ++w) {
    FILE *f = fopen(ClusterTempPath(g_tempDir, w, true).fn_str(), "rb");
    if (!f) continue;
    FeatureRecord header;
    while (fread(&header, sizeof header, 1, f) == 1 && fread(vector.data(), sizeof(float), V, f) == size_t(V)) {
      const int c = static_cast<int>(std::lround(header.v[FeatureRecord::kClassIndex]));
      // The nearest slot, an exact tie to the lowest.
      int k = -1;
      float best = 0.0f;
      for (int slot = 0; slot < K; ++slot) {
        const float d2 = model.Clusters()->Final().At(slot)->Distance2(vector.data());
        if (k < 0 || d2 < best) {
          k = slot;
          best = d2;
        }
      }
      if (c >= 0 && c < C && k >= 0 && k < K) flags[static_cast<size_t>(k) * C + c] = 1;
    }
    fclose(f);
  }
  return flags;
}

void Hook(const wxString &status) {
  if (!g_outcome) return;
  g_outcome->statuses.push_back(std::string(status.utf8_str()));
  ClusterModel &model = g_job->Model();
  if (status == "Sorting data" && model.GetClassCount() > 0 && model.Settings().mode == 2) {
    for (int k = 0; k < model.ClusterCount(); ++k)
      for (int c = 0; c < model.GetClassCount(); ++c) g_outcome->flags.push_back(model.ClassFlag(k, c));
    g_outcome->flagsOfVectors = FlagsOfVectorFiles(model, g_batch->GetWorkerCount());
  }
  if (g_abortAt && status == g_abortAt && g_batch) g_batch->Abort(false);
  if (g_throwAt && status == g_throwAt) throw std::bad_alloc();
  if (g_beforeStage) g_beforeStage(status);
}

std::vector<uint8_t> ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

BatchSettings Settings(const batchtest::BatchFolder &folder, int mode = 1) {
  BatchSettings s = batchtest::BasicSettings(folder);
  s.clusterMode = mode;
  s.window.minFrequency = 15000;
  s.window.maxFrequency = 120000;
  return s;
}

// The class labels of a labelled run, "t0", "t1", ...
wxArrayString Labels(int classes) {
  wxArrayString labels;
  for (int c = 0; c < classes; ++c) labels.Add(wxString::Format("t%d", c));
  return labels;
}

// Detection d goes to worker d % workers (with byClass, to the worker of its class
// index) and to one of that worker's two inputs. With classes above 0 the batch is
// labelled (mode 2): its labels come from a reviewed table naming each class once.
Outcome Run(const std::vector<fixtures::ClusterDetection> &detections, int workers, const char *abortAt,
            int classes = 0, bool byClass = false) {
  Outcome out;
  static wxString formsError;
  static const bool forms = SelectMetaForms(wxString(), &formsError);
  EXPECT_TRUE(forms) << formsError;
  batchtest::BatchFolder folder;
  const BatchSettings settings = Settings(folder, classes > 0 ? 2 : 1);
  ProgramSeams seams;
  seams.Cluster().SetJob(std::unique_ptr<ClusterJob>(new ClusterJob(ClusterSettingsFromBatch(settings, 0), g_tempDir)));
  ClusterJob *job = seams.Cluster().Job();
  if (classes > 0) {
    std::string table = "FOLDER,IN FILE,CHANNEL,OFFSET,DURATION,MANUAL ID\n";
    for (int c = 0; c < classes; ++c)
      table += ",r.wav,0," + std::to_string(c) + ",0.1," + std::string(Labels(classes)[c].utf8_str()) + "\n";
    WriteTextFile(folder.root + "/reviewed.csv", table);
    std::unique_ptr<ManualIdTable> reviewed(new ManualIdTable);
    wxString error;
    EXPECT_TRUE(reviewed->Load(folder.root + "/reviewed.csv", &error)) << error;
    job->SetManualIds(std::move(reviewed));
  }
  fixtures::AddFeederStatistics(job->Model(), detections);
  if (classes > 0) {
    // What the feeders tally as they match: every detection carries a row's class.
    std::vector<int64_t> perClass(static_cast<size_t>(classes), 0);
    for (const fixtures::ClusterDetection &d : detections) {
      const int c = static_cast<int>(d.header.v[FeatureRecord::kClassIndex]);
      if (c >= 0 && c < classes) ++perClass[c];
    }
    job->AddMatches(static_cast<int64_t>(detections.size()), perClass, {});
  }

  std::vector<std::vector<fixtures::ClusterDetection>> perWorker(workers);
  for (size_t d = 0; d < detections.size(); ++d) {
    const int w = byClass ? static_cast<int>(detections[d].header.v[FeatureRecord::kClassIndex]) % workers
                          : static_cast<int>(d % workers);
    fixtures::ClusterDetection det = detections[d];
    det.header.v[FeatureRecord::kInputPosition] = static_cast<float>(2 * w + (d / workers) % 2);
    det.header.v[FeatureRecord::kStartTime] = 0.01f * static_cast<float>(d);
    perWorker[w].push_back(det);
  }
  for (int w = 0; w < workers; ++w) {
    EXPECT_TRUE(
        fixtures::WriteClusterTempFile(std::string(ClusterTempPath(g_tempDir, w, false).utf8_str()), perWorker[w]));
    // What a feeder tells the job it wrote.
    int64_t bytes = 0;
    for (const fixtures::ClusterDetection &d : perWorker[w])
      bytes += static_cast<int64_t>((2 + d.records.size()) * sizeof(FeatureRecord));
    job->SetWrittenBytes(w, false, bytes);
  }

  wxArrayString inputs;
  for (int i = 0; i < 2 * workers; ++i) {
    inputs.Add(wxString::Format("%s/r%d.wav", folder.in, i));
    WriteTextFile(std::string(inputs.Last().utf8_str()), "RIFF");
  }
  batchtest::Recorder recorder;
  batchtest::FakeParts parts(&recorder);
  batchtest::AddFrames(&parts.fallback, 4, 1);
  {
    Batch batch(inputs, &settings, BatchContextOfProcess(), workers, seams.Seams(&parts));
    EXPECT_EQ(batch.GetWorkerCount(), workers);
    EXPECT_EQ(batch.GetClassCount(), classes > 0 ? classes : 1);
    batch.GetInput(0)->detections.store(static_cast<int>(detections.size()));
    g_batch = &batch;
    g_job = job;
    g_abortAt = abortAt;
    g_outcome = &out;
    ClusterStages::statusHook = Hook;
    // While the controller runs (state 1) the batch is not polled, so the poll that
    // joins it is the first to see its end state.
    const ClusterJobStatus &state = job->Status();
    for (int i = 0; i < 60000; ++i) {
      const ClusterJobStatus::State now = state.GetState();
      if (now != ClusterJobStatus::kRunning) {
        out.sawEnd = out.sawEnd || now == ClusterJobStatus::kEnded;
        if ((out.finished = batch.Finish())) break;
      }
      wxMilliSleep(2);
    }
    ClusterStages::statusHook = nullptr;
    g_batch = nullptr;
    g_job = nullptr;
    g_outcome = nullptr;
    out.error = batch.GetError();
  }
  out.status = job->Status().Text();
  out.rowsWritten = job->RowsWritten();
  std::ifstream csv(folder.out + "/cluster.csv");
  std::string line;
  for (bool first = true; std::getline(csv, line); first = false)
    if (!first) out.rows.push_back(line);
  out.nvc = ReadAll(folder.out + "/cluster.nvc");
  out.tempKept = wxFileExists(ClusterTempPath(g_tempDir, 0, false));
  out.vectorsKept = wxFileExists(ClusterTempPath(g_tempDir, 0, true));
  for (int w = 0; w < workers; ++w)
    for (bool vectors : {false, true})
      if (wxFileExists(ClusterTempPath(g_tempDir, w, vectors))) wxRemoveFile(ClusterTempPath(g_tempDir, w, vectors));
  return out;
}

// With labelled, each detection's class index is its type.
std::vector<fixtures::ClusterDetection> Detections(int count, bool labelled = false) {
  std::vector<int> types;
  return fixtures::MakeDetections(true, count, 11, labelled, &types);
}

// The TOP1MATCH and TOP1DIST fields of a cluster.csv line.
std::pair<std::string, double> Top(const std::string &row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  std::string f;
  while (std::getline(in, f, ',')) fields.push_back(f);
  if (fields.size() < 17) return {"", -1};
  return {fields[15], std::stod(fields[16])};
}

}  // namespace stages

// One worker: the state file is byte for byte the in-memory reference's model of the
// same detections, and the rows name the reference's nearest clusters (labelled: its
// classes) in file order. Unlabelled and labelled, the labelled run through the
// testing and pairwise stages.
TEST(ClusterStages, OneWorkerMatchesTheReferenceStages) {
  for (const int classes : {0, fixtures::kBatCallTypes}) {
    SCOPED_TRACE(classes);
    const std::vector<fixtures::ClusterDetection> detections = stages::Detections(48, classes > 0);
    const stages::Outcome run = stages::Run(detections, 1, nullptr, classes);
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.sawEnd);
    EXPECT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.status, "Sorting data");
    std::vector<std::string> order = {"Clustering spectrum", "Training Hidden Markov Model", "Clustering Vocalizations",
                                      "Sorting data"};
    if (classes > 0) order.insert(order.begin() + 3, {"Testing Clusters", "Training pairwise classifiers"});
    EXPECT_EQ(run.statuses, order);
    EXPECT_FALSE(run.tempKept || run.vectorsKept);

    batchtest::BatchFolder folder;
    ClusterSettings settings = ClusterSettingsFromBatch(stages::Settings(folder, classes > 0 ? 2 : 1), 0);
    ClusterModel reference(&settings);
    wxArrayString labels = stages::Labels(classes);
    if (classes == 0) labels.Add("cluster");
    reference.SetClassLabels(labels);
    const fixtures::ClusterRun expected = fixtures::RunClusterStages(reference, detections);
    ASSERT_TRUE(expected.ok) << expected.status;
    ASSERT_EQ(reference.HasPairwise(), classes > 0);
    ASSERT_FALSE(run.nvc.empty());
    EXPECT_TRUE(run.nvc == reference.Serialize()) << run.nvc.size();

    std::vector<std::pair<std::string, double>> rows;
    for (const std::string &r : run.rows) rows.push_back(stages::Top(r));
    std::vector<std::pair<std::string, double>> near;
    for (const fixtures::ClusterResult &r : expected.results)
      if (r.classes[0] >= 0 && r.distances[0] < 1.0f)
        near.push_back(
            {std::string(reference.GetName(classes > 0 ? r.classes[0] : r.clusters[0]).utf8_str()), r.distances[0]});
    ASSERT_EQ(rows.size(), near.size());
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, near[i].first) << i;
      EXPECT_NEAR(rows[i].second, near[i].second, 1e-6) << i;
    }
  }
}

// Each worker holds the detections of one class only, so each testing thread finds one
// class: the model's flags are those of every vector file together.
TEST(ClusterStages, TestingFlagsOfEveryWorkerReachTheModel) {
  const int classes = fixtures::kBatCallTypes;
  const stages::Outcome run = stages::Run(stages::Detections(48, true), classes, nullptr, classes, true);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.error.empty()) << run.error;
  ASSERT_FALSE(run.flags.empty());
  EXPECT_EQ(run.flags, run.flagsOfVectors);
  const size_t clusters = run.flags.size() / classes;
  for (int c = 0; c < classes; ++c) {
    bool flagged = false;
    for (size_t k = 0; k < clusters; ++k) flagged = flagged || run.flags[k * classes + c];
    EXPECT_TRUE(flagged) << "class " << c;
  }
  EXPECT_FALSE(run.nvc.empty());
  EXPECT_FALSE(run.rows.empty());
  EXPECT_FALSE(run.tempKept || run.vectorsKept);
}

// Several workers: the same temp files give the same state file and rows however the
// stage threads happen to be scheduled (their sums are combined in worker order).
TEST(ClusterStages, WorkersGiveTheSameModelEveryRun) {
  const std::vector<fixtures::ClusterDetection> detections = stages::Detections(48);
  std::vector<uint8_t> first;
  std::vector<std::string> firstRows;
  for (int run = 0; run < 3; ++run) {
    stages::Outcome out = stages::Run(detections, 4, nullptr);
    ASSERT_TRUE(out.finished) << run;
    EXPECT_TRUE(out.error.empty()) << out.error;
    ASSERT_FALSE(out.nvc.empty()) << run;
    // The row threads interleave their rows: compared as a set, without the folder and
    // the path digest (each run has its own folder).
    for (std::string &r : out.rows) r = r.substr(r.find(','), r.rfind(',') - r.find(','));
    std::sort(out.rows.begin(), out.rows.end());
    if (run == 0) {
      first = out.nvc;
      firstRows = out.rows;
      ASSERT_FALSE(firstRows.empty());
      continue;
    }
    EXPECT_TRUE(out.nvc == first) << run;
    EXPECT_EQ(out.rows, firstRows) << run;
  }
}

// A temp or vector file lost, cut or damaged between the stages: the batch ends with
// one line naming the file, and nothing is built from what is left (a vector file found
// damaged by the row stage, after the model was written from the whole set, leaves the
// model and no row past the damage).
TEST(ClusterStages, LostOrDamagedStageFileEndsTheBatch) {
  auto path = [](int worker, bool vectors) {
    return std::string(ClusterTempPath(g_tempDir, worker, vectors).utf8_str());
  };
  auto truncate = [](const std::string &p, long records) { EXPECT_EQ(::truncate(p.c_str(), records * 48), 0); };
  // Value v of the first record of a temp file, or of the first header of a vector file.
  auto patch = [](const std::string &p, int v, float value) {
    FILE *f = fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 4 * v, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&value, 4, 1, f), 1u);
    ASSERT_EQ(fclose(f), 0);
  };
  const struct {
    const char *what, *at;
    bool labelled;
    std::function<void()> damage;
    std::string error;  // "P0", "P1", "V0", "V1": the worker's temp or vector path
    bool nvc;
  } cases[] = {
      {"temp file removed", "Training Hidden Markov Model", false, [&] { remove(path(1, false).c_str()); },
       "Cluster temp file P1 is missing (No such file or directory): the cluster stages need every detection", false},
      {"temp file cut at a record", "Clustering Vocalizations", false, [&] { truncate(path(0, false), 30); },
       "Cluster temp file P0 holds 1440 bytes where WRITTEN were written: the cluster stages need every detection",
       false},
      {"input index not a number", "Clustering spectrum", false, [&] { patch(path(0, false), 3, NAN); },
       "Cluster temp file P0 names input nan, not one of the batch's 4: the cluster stages need every detection",
       false},
      {"vector file removed", "Testing Clusters", true, [&] { remove(path(1, true).c_str()); },
       "Cluster vector file V1 is missing (No such file or directory): the cluster stages need every detection", false},
      // A class index is read again by the vocalisation and label stages: a NaN would round to class 0.
      {"temp file's class not a number", "Clustering Vocalizations", true, [&] { patch(path(0, false), 5, NAN); },
       "Cluster temp file P0 names class nan, not one of the batch's 4: the cluster stages need every detection",
       false},
      {"vector file's class not a number", "Testing Clusters", true, [&] { patch(path(0, true), 5, NAN); },
       "Cluster vector file V0 names class nan, not one of the model's 4: the cluster stages need every detection",
       false},
      {"vector file names no input", "Sorting data", false, [&] { patch(path(0, true), 3, 99.0f); },
       "Cluster vector file V0 names input 99, not one of the batch's 4: the cluster stages need every detection",
       true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<fixtures::ClusterDetection> detections = stages::Detections(24, k.labelled);
    long long written = 0;
    std::vector<std::pair<const char *, std::string>> names;  // the run's own paths
    stages::g_beforeStage = [&](const wxString &status) {
      if (status != k.at) return;
      struct stat st;
      if (stat(path(0, false).c_str(), &st) == 0) written = st.st_size;
      names = {{"P0", path(0, false)}, {"P1", path(1, false)}, {"V0", path(0, true)}, {"V1", path(1, true)}};
      k.damage();
    };
    const stages::Outcome run =
        k.labelled ? stages::Run(detections, 2, nullptr, fixtures::kBatCallTypes) : stages::Run(detections, 2, nullptr);
    stages::g_beforeStage = nullptr;
    ASSERT_TRUE(run.finished);
    names.emplace_back("WRITTEN", std::to_string(written));
    // In one pass over the template: a path put in may itself hold "P1" or "V0" (the
    // temp folder's name is random), which must not be taken for another placeholder.
    std::string expected;
    for (size_t at = 0; at < k.error.size();) {
      bool put = false;
      for (const auto &r : names) {
        if (k.error.compare(at, strlen(r.first), r.first) != 0) continue;
        expected += r.second;
        at += strlen(r.first);
        put = true;
        break;
      }
      if (!put) expected += k.error[at++];
    }
    EXPECT_EQ(std::string(run.error.utf8_str()), expected);
    EXPECT_EQ(run.nvc.empty(), !k.nvc);
    // The other worker's rows may stand beside the damaged one's, which has none.
    EXPECT_TRUE(k.nvc || run.rows.empty());
    EXPECT_LT(run.rows.size(), detections.size());
  }
}

// A batch that found no detection says so; one interrupted before any says its
// interruption alone (the runner's line), not that the settings found nothing.
TEST(ClusterStages, InterruptBeforeAnyDetectionIsNoClusteringError) {
  auto errorOfAnEmptyBatch = []() -> std::string {
    batchtest::BatchFolder folder;
    const BatchSettings settings = stages::Settings(folder, 1);
    ProgramSeams seams;
    seams.Cluster().SetJob(
        std::unique_ptr<ClusterJob>(new ClusterJob(ClusterSettingsFromBatch(settings, 0), g_tempDir)));
    batchtest::Recorder recorder;
    batchtest::FakeParts parts(&recorder);
    Batch batch(wxArrayString(), &settings, BatchContextOfProcess(), 1, seams.Seams(&parts));
    for (int i = 0; i < 60000 && !batch.Finish(); ++i) wxMilliSleep(2);
    return std::string(batch.GetError().utf8_str());
  };
  EXPECT_EQ(errorOfAnEmptyBatch(), "No detections to cluster: the batch found no call within the detection limits");
  // The interrupt flag is the process's for good: set in a child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Batch::RequestInterrupt();
        const std::string error = errorOfAnEmptyBatch();
        fprintf(stderr, "error: [%s]\n", error.c_str());
        exit(error.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "error: \\[\\]");
}

// "ROWS n" counts the rows that reached cluster.csv: a disk that takes none of them
// (a file-size limit from the row stage on) gives no row counted.
TEST(ClusterStages, RowsCountedAreTheRowsWritten) {
  const std::vector<fixtures::ClusterDetection> detections = stages::Detections(24);
  const stages::Outcome whole = stages::Run(detections, 2, nullptr);
  ASSERT_TRUE(whole.finished);
  ASSERT_FALSE(whole.rows.empty());
  EXPECT_EQ(whole.rowsWritten, static_cast<long long>(whole.rows.size()));
  std::unique_ptr<FileSizeLimit> full;
  stages::g_beforeStage = [&full](const wxString &status) {
    if (status == "Sorting data") full.reset(new FileSizeLimit(1));
  };
  const stages::Outcome cut = stages::Run(detections, 2, nullptr);
  stages::g_beforeStage = nullptr;
  full.reset();
  ASSERT_TRUE(cut.finished);
  EXPECT_TRUE(cut.rows.empty());
  EXPECT_EQ(cut.rowsWritten, 0);
  EXPECT_FALSE(cut.error.empty());
}

// An abort at the start of any stage before the state file: the controller ends (the
// status stays that stage's), no state file, no rows, and the temp files stay. An abort
// once the rows start keeps the state file, which is whole, and writes no rows.
// A stage that runs out of memory ends the batch with an error instead of leaving the
// runner polling a controller that never ends; no state file is written.
TEST(ClusterStages, StageThatRunsOutOfMemoryEndsTheBatchWithAnError) {
  const std::vector<fixtures::ClusterDetection> detections = stages::Detections(24);
  stages::g_throwAt = "Training Hidden Markov Model";
  const stages::Outcome run = stages::Run(detections, 2, nullptr);
  stages::g_throwAt = nullptr;
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.sawEnd);
  EXPECT_EQ(run.error, "The cluster stages ran out of memory");
  EXPECT_TRUE(run.nvc.empty());
  EXPECT_TRUE(run.rows.empty());
}

TEST(ClusterStages, AbortAtEachStage) {
  const std::vector<fixtures::ClusterDetection> detections = stages::Detections(24);
  // The labelled stages lie between the vocalisation clusters and the state file.
  const std::vector<fixtures::ClusterDetection> labelled = stages::Detections(24, true);
  const struct {
    const char *at;
    bool labelled;
  } cases[] = {{"Clustering spectrum", false},
               {"Training Hidden Markov Model", false},
               {"Clustering Vocalizations", false},
               {"Testing Clusters", true},
               {"Training pairwise classifiers", true}};
  for (const auto &c : cases) {
    const char *at = c.at;
    const stages::Outcome run =
        c.labelled ? stages::Run(labelled, 2, at, fixtures::kBatCallTypes) : stages::Run(detections, 2, at);
    ASSERT_TRUE(run.finished) << at;
    EXPECT_TRUE(run.sawEnd) << at;
    EXPECT_EQ(run.status, at);
    EXPECT_EQ(run.statuses.back(), at);
    EXPECT_TRUE(run.error.empty()) << run.error;
    EXPECT_TRUE(run.nvc.empty()) << at;
    EXPECT_TRUE(run.rows.empty()) << at;
    EXPECT_TRUE(run.tempKept) << at;
    EXPECT_TRUE(run.vectorsKept || !c.labelled) << at;
  }
  const stages::Outcome rows = stages::Run(detections, 2, "Sorting data");
  ASSERT_TRUE(rows.finished);
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_TRUE(rows.tempKept && rows.vectorsKept);
  ClusterSettings settings;
  settings.mode = 3;
  ClusterModel back(&settings);
  wxMemoryInputStream in(rows.nvc.data(), rows.nvc.size());
  EXPECT_TRUE(back.Read(in, nullptr));
}

// A vector exactly between two clusters flags the lower slot, as the scan names it;
// the list's recently-used order puts the later slot first.
TEST(ClusterStages, TestingTieGoesToTheLowestSlot) {
  batchtest::BatchFolder folder;
  const BatchSettings settings = stages::Settings(folder, 2);
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 2, {"A", "B"}});
  ClusterModel &model = *t.model;
  const int V = model.VectorSize();
  std::vector<float> plus(V, 0.0f), minus(V, 0.0f), spread(V, 1.0f), between(V, 0.0f);
  plus[0] = 1.0f;
  minus[0] = -1.0f;
  between[1] = 1.0f;
  std::unique_ptr<LeaderClusterer> clusters(new LeaderClusterer(0, V, 10, 0.0f));
  clusters->Final().AddMeanStd(plus.data(), spread.data());
  clusters->Final().AddMeanStd(minus.data(), spread.data());
  model.SetClusters(std::move(clusters));
  ASSERT_EQ(model.ClusterCount(), 2);
  FeatureRecord header;
  header.Clear();
  header.v[FeatureRecord::kClassIndex] = 1;
  FILE *f = fopen(ClusterTempPath(g_tempDir, 0, true).fn_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(&header, sizeof header, 1, f), 1u);
  ASSERT_EQ(fwrite(between.data(), sizeof(float), V, f), static_cast<size_t>(V));
  ASSERT_EQ(fclose(f), 0);
  batchtest::Recorder recorder;
  batchtest::FakeParts parts(&recorder);
  {
    Batch batch(wxArrayString(), &settings, BatchContextOfProcess(), 1, batchtest::TestSeams(&parts));
    ASSERT_TRUE(RunLabelStages(
        model, nullptr, g_tempDir, &batch, 1, [](const wxString &) {},
        [](int n, const std::function<void(int)> &body) {
          for (int i = 0; i < n; ++i) body(i);
        }));
    batch.Finish();
  }
  wxRemoveFile(ClusterTempPath(g_tempDir, 0, true));
  EXPECT_EQ(model.ClassFlag(0, 1), 1);
  EXPECT_EQ(model.ClassFlag(1, 1), 0);
}

}  // namespace cluster_stages_test
