/*
 * Measures how well clustering recovers known call types in generated detections. It runs in
 * ultrasonic and in audible mode. Detections from fixtures::MakeDetections go through
 * RunClusterStages. The top cluster or class of each detection is then scored against the true
 * types by an outside python scorer, which reports ARI, V-measure, homogeneity and completeness.
 * The cases covered are unlabelled k-means, the default leader clustering, and a labelled model
 * that is written, read back and used to classify held-out data. Early stops and the single-label
 * file layout are checked at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "tests/cluster/ClusterTestSupport.h"
#include "tests/fixtures/ClusterDriver.h"
#include "tests/fixtures/ClusterSignals.h"
#include "tests/fixtures/RunProgram.h"

namespace cluster_quality_test {

const std::string kScores = std::string(NV_SOURCE_DIR) + "/tests/tools/cluster_scores.py";

// Agreement figures of the outside scorer, one map per labelling of the items
// (one run of the scorer for all: it starts slowly).
std::vector<std::map<std::string, double>> Scores(const std::vector<int> &truth,
                                                  const std::vector<std::vector<int>> &preds) {
  // Each labelling becomes one file of "truth prediction" lines in a temporary folder. All files
  // are passed to a single scorer run.
  const std::string dir = MakeTempFolder("nv-cluster-scores");
  std::vector<std::string> args = {kScores};
  for (size_t f = 0; f < preds.size(); ++f) {
    std::ostringstream text;
    for (size_t i = 0; i < truth.size(); ++i) text << truth[i] << " " << preds[f][i] << "\n";
    args.push_back(dir + "/pairs" + std::to_string(f) + ".txt");
    WriteTextFile(args.back(), text.str());
  }
  const ProgramResult r = RunProgram("python3", args);
  RemoveTree(dir);
  // A failed run is reported, but its output is still parsed; missing keys then make the later
  // at() calls throw.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::map<std::string, double>> out(preds.size());
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    size_t index = 0;
    // With several labellings each output line starts with the labelling's index; with one it is
    // just "key value".
    if (preds.size() > 1) fields >> index;
    std::string key;
    double value;
    // Lines that do not parse, or whose index is out of range, are skipped.
    if (fields >> key >> value && index < out.size()) out[index][key] = value;
  }
  return out;
}

std::map<std::string, double> Scores(const std::vector<int> &truth, const std::vector<int> &pred) {
  return Scores(truth, std::vector<std::vector<int>>{pred})[0];
}

std::vector<int> TopClusters(const fixtures::ClusterRun &run) {
  std::vector<int> pred;
  // Only the first of each result's clusters, the best match, is scored.
  for (const fixtures::ClusterResult &r : run.results) pred.push_back(r.clusters[0]);
  return pred;
}

struct Mode {
  const char *name;
  int globalMode;
};

class ClusterQuality : public ::testing::TestWithParam<Mode> {
protected:
  // Global mode 0 is the ultrasonic one; the same flag is passed to the detection generator.
  bool Ultrasonic() const { return GetParam().globalMode == 0; }
  void Configure(ClusterSettings &s, int mode) const {
    s.globalMode = GetParam().globalMode;
    s.mode = mode;
  }
  // Clusters 400 generated detections of the four call types with one label, k-means
  // finished to K=4 or the defaults; the model (which points at the settings) stays
  // for the checks.
  fixtures::ClusterRun Cluster(bool kmeans, uint32_t seed, bool sharedStatistics, std::vector<int> *types) {
    Configure(settings_, 1);
    if (kmeans) {
      settings_.useKmeans = true;
      settings_.maxClusters = 4;
    }
    // The model keeps a pointer to settings_, so both live in the fixture. The model stays valid
    // for the checks after Cluster returns.
    model_.reset(new ClusterModel(&settings_));
    model_->SetClassLabels(Labels({"cluster"}));
    const auto detections = fixtures::MakeDetections(Ultrasonic(), 400, seed, false, types, sharedStatistics);
    return fixtures::RunClusterStages(*model_, detections);
  }

  ClusterSettings settings_;
  std::unique_ptr<ClusterModel> model_;
};

// The scorer's own self-test must print exactly "ok", or the figures of the other tests mean
// nothing.
TEST(ClusterScores, OracleChecksItself) {
  const ProgramResult r = RunProgram("python3", {kScores, "--self-test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST_P(ClusterQuality, KmeansFinishRecoversTheTypesAndShuffledLabelsDoNot) {
  // With all features, and with statistics that say nothing of the type (frames alone).
  const struct {
    const char *what;
    uint32_t seed;
    bool sharedStatistics;
  } cases[] = {{"k-means K=4", 11, false}, {"frames only, k-means K=4", 13, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> types;
    const fixtures::ClusterRun run = Cluster(true, c.seed, c.sharedStatistics, &types);
    ASSERT_TRUE(run.ok) << run.status;
    EXPECT_EQ(model_->ClusterCount(), 4);
    // Beyond the four clusters, the HMM stage must have kept at least two states.
    EXPECT_GE(model_->GetHmm()->States(), 2);
    const std::vector<int> pred = TopClusters(run);
    // The control scores the same clusters against the true types in shuffled order.
    std::vector<int> shuffledPred = pred;
    // A fixed seed keeps the shuffled control the same on every run.
    std::mt19937 rng(3);
    std::shuffle(shuffledPred.begin(), shuffledPred.end(), rng);
    const auto both = Scores(types, {pred, shuffledPred});
    const auto &scores = both[0], &control = both[1];
    std::printf("%s %s: ARI %.4f, V-measure %.4f\n", GetParam().name, c.what, scores.at("ari"), scores.at("vmeasure"));
    EXPECT_GE(scores.at("ari"), 0.8);
    std::printf("%s %s, shuffled labels: ARI %.4f\n", GetParam().name, c.what, control.at("ari"));
    // Shuffling breaks the link to the true types, so ARI should be near 0. This shows that the
    // 0.8 above does not come from the cluster sizes alone.
    EXPECT_LT(std::abs(control.at("ari")), 0.05);
  }
}

TEST_P(ClusterQuality, DefaultLeaderClustersArePure) {
  std::vector<int> types;
  const fixtures::ClusterRun run = Cluster(false, 12, false, &types);
  ASSERT_TRUE(run.ok) << run.status;
  const ClusterModel &model = *model_;
  const auto scores = Scores(types, TopClusters(run));
  std::printf(
      "%s defaults: %d clusters (promoted before the merge: %d frame, %d vector), homogeneity %.4f, "
      "completeness %.4f, ARI %.4f\n",
      GetParam().name, model.ClusterCount(), run.promotedFrameClusters, run.promotedVectorClusters,
      scores.at("homogeneity"), scores.at("completeness"), scores.at("ari"));
  // Homogeneity near 1 means no cluster mixes types; the defaults may still split one type into
  // several clusters.
  EXPECT_GE(scores.at("homogeneity"), 0.95);
  EXPECT_GT(model.ClusterCount(), 1);
}

// Mode 2 trains a labelled model on 400 detections, one class per type, with pairwise classifiers
// between the classes.
TEST_P(ClusterQuality, LabelledModelNamesTheTypeOfHeldOutDetections) {
  ClusterSettings s;
  Configure(s, 2);
  ClusterModel model(&s);
  model.SetClassLabels(Labels({"t0", "t1", "t2", "t3"}));
  const auto train = fixtures::MakeDetections(Ultrasonic(), 400, 21, true, nullptr);
  const fixtures::ClusterRun run = fixtures::RunClusterStages(model, train);
  ASSERT_TRUE(run.ok) << run.status;
  ASSERT_TRUE(model.HasPairwise());
  // Scan against the model as a batch would: written, read back, then classified.
  const std::vector<uint8_t> bytes = model.Serialize();
  ClusterSettings scan;
  scan.globalMode = s.globalMode;
  // Mode 3 is the scanning mode. The loaded model gets its own settings, as a batch would.
  scan.mode = 3;
  ClusterModel loaded(&scan);
  ASSERT_TRUE(ReadBytes(loaded, bytes));
  std::vector<int> types;
  // The held-out detections use another seed (99 against 21), so they were never seen in training.
  const auto held = fixtures::MakeDetections(Ultrasonic(), 200, 99, true, &types);
  int right = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    std::vector<FeatureRecord> records = held[i].records;
    int classes[3] = {-1, -1, -1}, clusters[3] = {0, 0, 0};
    float distances[3] = {0, 0, 0};
    loaded.Classify(classes, clusters, distances, static_cast<int>(records.size()), records[0].v,
                    held[i].header.v[FeatureRecord::kDuration], held[i].statistics.v);
    // classes[0] is the best class, and its index lines up with the type index of the labels t0 to
    // t3.
    right += classes[0] == types[i];
  }
  const double rate = static_cast<double>(right) / held.size();
  std::printf("%s labelled: %d clusters, held-out top-1 %.3f\n", GetParam().name, model.ClusterCount(), rate);
  EXPECT_GE(rate, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Cluster, ClusterQuality, ::testing::Values(Mode{"Ultrasonic", 0}, Mode{"Audible", 1}),
                         [](const ::testing::TestParamInfo<Mode> &info) { return info.param.name; });

TEST(ClusterStages, EarlyEndsAndSingleLabel) {
  std::vector<int> types;
  const auto detections = fixtures::MakeDetections(true, 40, 5, false, &types);
  // A setting that leaves a stage nothing to work with ends the run at that stage.
  const struct {
    // A pointer to a ClusterSettings member, so one loop can zero a different setting in each
    // case.
    int ClusterSettings::*setting;
    const char *status;
  } ends[] = {{&ClusterSettings::maxStates, "Error - insufficient data to build HMM model"},
              {&ClusterSettings::maxClusters, "Clustering Vocalizations"}};
  for (const auto &end : ends) {
    SCOPED_TRACE(end.status);
    ClusterSettings s;
    s.mode = 1;
    // With no states allowed the HMM stage stops with an error. With no clusters allowed the run
    // stops at the clustering stage, leaving that stage's status text.
    s.*end.setting = 0;
    ClusterModel model(&s);
    model.SetClassLabels(Labels({"cluster"}));
    const fixtures::ClusterRun run = fixtures::RunClusterStages(model, detections);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.status, end.status);
    EXPECT_EQ(model.ClusterCount(), 0);
  }
  {
    ClusterSettings s;
    s.mode = 2;
    s.maxClusters = 3;
    ClusterModel model(&s);
    model.SetClassLabels(Labels({"only"}));
    const fixtures::ClusterRun run = fixtures::RunClusterStages(model, detections);
    ASSERT_TRUE(run.ok);
    const std::vector<uint8_t> bytes = model.Serialize();
    // Flags for every cluster, no pair byte, then the one name.
    const int K = model.ClusterCount(), V = model.VectorSize(), S = model.GetHmm()->States();
    // The layout is: a 48-byte header, then 33 doubles (means, variances and deviations of 11
    // features), then 24 doubles (means and deviations of 12 frame dimensions), then the HMM
    // floats, a 4-byte cluster count, a mean and a deviation vector per cluster, and one flag byte
    // per cluster.
    const size_t namesAt = 48 + 33 * 8 + 24 * 8 + 4 * (3 * S * 2 + S + S * S + S) + 4 + K * 2 * V * 4 + K;
    // The name "only" and its terminating zero make the last 5 bytes. With one class there is no
    // pair, so no pairwise bytes appear.
    EXPECT_EQ(bytes.size(), namesAt + 5);
    // With one label every detection can only get class 0.
    for (const fixtures::ClusterResult &r : run.results) EXPECT_EQ(r.classes[0], 0);
  }
}

}  // namespace cluster_quality_test
