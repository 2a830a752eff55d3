#pragma once
// The clustering job of one batch and the model it produces: normalising statistics
// of detections and frames, a hidden Markov model over normalised frames, the
// vocalisation clusters of the detections' Fisher vectors and, for labelled data,
// per-cluster class flags with pairwise classifiers; plus the cluster or class
// names. It is written to and read from the cluster-state file, which users keep,
// scan against and ship in classifier packages, so its layout never changes:
// int32 big-endian, floats little-endian.
//
// A model read from a file only classifies, from any number of threads at once.
// The stages that build a model (and their threads) live with the batch.

#include "cluster/ClusterSettings.h"
#include "cluster/Hmm.h"
#include "cluster/LeaderClusterer.h"
#include "cluster/Winnow.h"

#include <wx/arrstr.h>
#include <wx/stream.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ClusterModel {
public:
  static constexpr int kMaxFeatures = 11;
  static constexpr int kMaxFrameValues = 12;
  static constexpr int kHeaderSize = 48;
  // Class labels of a labelled model: the reviewed table allows 1000, and a filtered
  // unlabelled batch adds one.
  static constexpr int kMaxClasses = 4096;
  // The first four bytes of every cluster-state file.
  static constexpr char kMagic[5] = "Nncs";

  explicit ClusterModel(ClusterSettings *settings);
  ~ClusterModel();
  ClusterModel(const ClusterModel &) = delete;
  ClusterModel &operator=(const ClusterModel &) = delete;

  // The batch's class labels (the single "cluster" in mode 1); the class count
  // follows them except in scan mode, where it comes from the state file.
  void SetClassLabels(const wxArrayString &labels);
  int GetClassCount() const { return classCount_; }

  // Sizes of the running global mode.
  bool IsUltrasonic() const { return settings_->globalMode == 0; }
  int FeatureCount() const { return IsUltrasonic() ? 11 : 6; }
  int FrameDims() const { return IsUltrasonic() ? 2 : 12; }
  int Extra() const { return 2 * FeatureCount(); }
  int VectorSize() const { return hmm_ ? hmm_->VectorSize() : 0; }

  const ClusterSettings &Settings() const { return *settings_; }

  wxString GetName(int i) const { return names_[i]; }
  int GetNameCount() const { return static_cast<int>(names_.size()); }

  void AddStatistics(int64_t detections, const double detectionSums[kMaxFeatures],
                     const double detectionSquares[kMaxFeatures], int64_t frames,
                     const double frameSums[kMaxFrameValues], const double frameSquares[kMaxFrameValues]);
  // Back to no detections and frames.
  void ClearStatistics();
  // Turns the sums into the normalising constants (when the stages start).
  void FinishStatistics();
  int64_t DetectionCount() const { return detectionCount_; }
  int64_t FrameCount() const { return frameCount_; }
  double DetectionMean(int i) const { return detectionMean_[i]; }
  double DetectionVariance(int i) const { return detectionVariance_[i]; }
  double DetectionStd(int i) const { return detectionStd_[i]; }
  double FrameMean(int d) const { return frameMean_[d]; }
  double FrameStd(int d) const { return frameStd_[d]; }

  void NormalizeFrame(float *frame) const;
  // Fills the leading feature slots of a V-vector holding Fisher scores, then scales
  // the whole vector to unit length.
  void DetectionVector(float *vector, float duration, const float *statistics) const;

  // The parts the stages build.
  LeaderClusterer *Codebook() { return codebook_.get(); }
  void SetCodebook(std::unique_ptr<LeaderClusterer> c) { codebook_ = std::move(c); }
  Hmm *GetHmm() { return hmm_.get(); }
  const Hmm *GetHmm() const { return hmm_.get(); }
  void SetHmm(std::unique_ptr<Hmm> h) { hmm_ = std::move(h); }
  LeaderClusterer *Clusters() { return clusters_.get(); }
  const LeaderClusterer *Clusters() const { return clusters_.get(); }
  void SetClusters(std::unique_ptr<LeaderClusterer> c) { clusters_ = std::move(c); }
  int ClusterCount() const { return clusters_ ? clusters_->Final().Used() : 0; }

  // Labelled models: K x C class flags and one classifier per flagged pair i < j.
  bool HasPairwise() const { return hasPairwise_; }
  void InitClassFlags();
  // Stage threads may set the same flag at once; the store is atomic.
  void SetClassFlag(int k, int c);
  uint8_t ClassFlag(int k, int c) const;
  // Creates a trainable classifier for every pair of classes sharing a cluster.
  void CreatePairwise();
  Winnow *Pairwise(int i, int j) const;
  const std::vector<uint8_t> &EnabledMask() const { return enabledMask_; }
  // A classifier's enable keys; a model without a mask (unlabelled) keeps none.
  void SetClassEnabled(int c, bool on) {
    if (c >= 0 && c < static_cast<int>(enabledMask_.size())) enabledMask_[c] = on ? 1 : 0;
  }
  bool IsLoaded() const { return loaded_; }
  int Revision() const { return revision_; }

  // False when the file cannot be written or committed (nothing appears then), with the
  // system's reason in *reason when given.
  bool Write(const wxString &path, wxString *reason = nullptr);
  // False with why (when error is given) for a file that cannot be opened, a wrong
  // magic, version or mode, or damaged or short content. Every count is held to the
  // bytes the stream has (when it can tell its length) before anything is sized from
  // it, and every value is checked in the precision it is used in; a count the memory
  // cannot meet gives kOutOfMemory as the reason.
  bool Load(const wxString &path, wxString *error);
  bool Read(wxInputStream &in, wxString *error);
  static constexpr const char *kOutOfMemory = "Ran out of memory";
  // From a state file's first bytes alone (at least the 48 of its header), for the
  // global mode (0 bats), and the size its container states for it (-1: unknown):
  // false with why when they already show that the file cannot be read.
  static bool JudgeHead(const uint8_t *head, size_t size, int globalMode, int64_t statedSize, wxString *error);
  // Bytes 8-11 of the file read, or of the bytes last serialised.
  int32_t NamesOffset() const { return namesOffset_; }

  // Result slots (class, cluster, distance) are the caller's, initialised by it.
  void Classify(int classes[3], int clusters[3], float distances[3], int recordCount, float *records, float duration,
                const float *statistics, std::vector<float> *vectorOut = nullptr) const;
  void NearestClusters(int classes[3], int clusters[3], float distances[3], const float *vector) const;
  // Frames held by a detection's data records.
  int FrameCountOf(int recordCount, const float *records) const;

  // The state file's bytes (names rebuilt on the way).
  std::vector<uint8_t> Serialize();

private:
  // The header's fields and the least bytes its counts need.
  struct Header {
    int revision = 0;
    bool pairwise = false;
    int32_t namesOffset = 0, S = 0, windowMode = 0, C = 0, maxClusters = 0;
    double limits[5] = {};
    int V = 0;
    uint64_t statisticsBytes = 0, hmmBytes = 0, leastBody = 0, leastNames = 0;
  };
  static bool ParseHeader(const uint8_t *h, size_t size, bool ultrasonic, Header *out, const char **why);
  // The file's parts after its header, in file order; each false once it refused.
  struct BodyRead;
  bool ReadBody(wxInputStream &in, const std::function<bool(const char *)> &refuse);
  bool ReadStatistics(BodyRead &r, const Header &hd, double stats[5][kMaxFrameValues]) const;
  bool ReadStateModel(BodyRead &r, const Header &hd, std::unique_ptr<HmmModel> *model) const;
  bool ReadClusters(BodyRead &r, const Header &hd, std::unique_ptr<LeaderClusterer> *clusters, int32_t *count) const;
  bool ReadPairwise(BodyRead &r, const Header &hd, int32_t clusterCount, std::vector<uint8_t> *classFlags,
                    std::vector<std::unique_ptr<Winnow>> *winnows) const;
  bool ReadNames(BodyRead &r, int64_t wanted, std::vector<wxString> *names) const;
  size_t PairIndex(int i, int j) const;
  void BuildNames();

  ClusterSettings *settings_;
  wxString statePath_;
  int32_t namesOffset_ = 0;
  int classCount_ = 0;
  wxArrayString classLabels_;

  int64_t detectionCount_ = 0;
  double detectionSums_[kMaxFeatures] = {}, detectionSquares_[kMaxFeatures] = {};
  double detectionMean_[kMaxFeatures] = {}, detectionVariance_[kMaxFeatures], detectionStd_[kMaxFeatures];
  int64_t frameCount_ = 0;
  double frameSums_[kMaxFrameValues] = {}, frameSquares_[kMaxFrameValues] = {};
  double frameMean_[kMaxFrameValues] = {}, frameStd_[kMaxFrameValues];

  std::unique_ptr<LeaderClusterer> codebook_;
  std::unique_ptr<Hmm> hmm_;
  std::unique_ptr<LeaderClusterer> clusters_;
  bool hasPairwise_ = false;
  std::vector<uint8_t> classFlags_;                // K x C
  std::vector<std::unique_ptr<Winnow>> pairwise_;  // pairs i < j in order of i, then j
  std::vector<wxString> names_;
  std::vector<uint8_t> enabledMask_;
  bool loaded_ = false;
  int revision_ = 0;
};
