#pragma once
// The first-generation classifier: one hidden Markov model per species class scores each
// pulse; the scores and their Fisher gradients form a feature vector on which pairwise
// linear discriminants between sub-models vote. Per detection the class pulse counts,
// vote sums and sequence sums rank the classes, and a per-class threshold step chosen for
// the sensitivity accepts or rejects the winner.
//
// Read-only after LoadSettings: extractors of all workers classify concurrently, writing
// only their own DetectionTally and scratch buffers.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/PulseStats.h"
#include "autoid/ClassifierBase.h"
#include "autoid/ExtractorBase.h"
#include "autoid/MemberBytes.h"
#include "autoid/SpeciesMap.h"
#include "autoid/SpeciesModel.h"

// What one detection has gathered, owned by its extractor.
struct DetectionTally {
  std::vector<int> pulses;        // per class
  std::vector<double> votes;      // per class
  std::vector<double> sequences;  // per class
  int previous = -1;              // winning sub-model of the last classified pulse
  int analysed = 0;
  void Reset(int classes);
};

// Per-extractor buffers for ClassifyPulse, grown once.
struct ClassifyScratch {
  std::vector<float> features, loss, win, cosine, fisher;
  ViterbiScratch viterbi;
  PulseStats stats;
};

class Classifier : public ClassifierBase {
public:
  static constexpr int kMaxClasses = 256;
  static constexpr int kMaxModels = 512;
  static constexpr int kSteps = 100;
  // A pulse's feature vector is built from every class's Fisher vector: real models hold
  // a few thousand values, this is 256 classes of about 60 states each.
  static constexpr uint32_t kMaxFeatureLength = 1u << 20;
  // The first four bytes of a model member.
  static constexpr char kMagic[5] = "QBcl";

  bool IsOk() override { return loaded_; }
  int GetClassCount() override { return classCount_; }
  wxString GetClassCode(int c) override;
  wxString GetClassName(int c) override;
  wxString GetClassAltName(int c) override;
  int GetSortedClass(int position) override;
  using ClassifierBase::LoadSettings;
  int LoadSettings(const ClassifierSettingReader &read) override;
  void SelectRoc(int rocIndex) override;
  bool IsConfigured() override { return configured_; }
  int GetVersion() override { return major_; }
  bool IsClassEnabled(int c) override;
  int GetRocIndex() override { return roc_; }
  int GetRocIndexFor(int c) override;
  int GetMatrix(int trueClass, int reportedClass, int step) override;
  int GetMatrixTotal(int trueClass) override;
  int GetSlotClass(int slot) override;
  int GetSlotIndex(int slot) override;
  int GetSlotCount(int c) override;
  const void *GetTemplate(int c, int slot) override;

  // Reads the model member from a stream, or from memory (the package loader, fuzzing
  // and tests): true when the whole model was read; false with the refusal in *reason
  // (when given), which ends in the code of its kind: "Bad magic (code 3)"; 2 a member
  // shorter than the header, 4 an unsupported version, 5 a damaged member. *reason is
  // emptied by a load that succeeds.
  bool Load(wxInputStream &in, wxString *reason);
  bool LoadBytes(const uint8_t *data, size_t size, wxString *reason);
  // The same from a member pulled as far as its counts reach (the package loader): the
  // head is judged before the body is inflated, and a member that holds more than its
  // model is refused.
  bool LoadMember(MemberBytes &bytes, wxString *reason);
  // The map a model read afterwards names its classes from; null (as made) leaves them
  // unnamed. It must outlive the loads that read it.
  void SetSpeciesMap(const std::vector<SpeciesMapEntry> *map) { speciesMap_ = map; }

  // points: n (frequency, change) pairs. Returns the winning sub-model or -1.
  int ClassifyPulse(const float *points, int n, DetectionTally &tally, ClassifyScratch &scratch) const;
  void RankSpecies(const DetectionTally &tally, IdResult &result) const;

  // Test access to the threshold search: the loaded class-level table and totals.
  void SetLoadedMatrix(int trueClass, int reportedClass, int step, uint32_t count);
  void SetLoadedTotal(int trueClass, uint32_t total);
  void SetThresholdStep(int c, int step);

  int ModelCount() const { return modelCount_; }
  int Version() const { return major_; }
  int ClassCount() const { return classCount_; }

private:
  class Cursor;

  size_t At(int i, int j, int k) const { return (static_cast<size_t>(i) * classCount_ + j) * kSteps + k; }
  void MergeTables();
  // The model member's parts in file order; each false with the refusal in *why.
  bool ParseModel(MemberBytes &bytes, wxString *why);
  bool ReadHeader(Cursor &r, uint32_t *C, uint32_t *M, uint32_t *F, wxString *why);
  bool ReadClasses(Cursor &r, uint32_t C, uint32_t M, uint32_t F, wxString *why);
  bool ReadClass(Cursor &r, uint32_t c, uint32_t M, uint32_t F, uint64_t *featureEnd, wxString *why);
  bool ReadFeatureScales(Cursor &r, uint32_t F, wxString *why);
  bool ReadPairWeights(Cursor &r, uint32_t M, uint32_t F, wxString *why);
  bool ReadReferences(Cursor &r, uint32_t M, uint32_t F, wxString *why);
  bool ReadConfusionTables(Cursor &r, uint32_t C, uint32_t M, wxString *why);
  bool ReadStateTables(Cursor &r, wxString *why);

  const std::vector<SpeciesMapEntry> *speciesMap_ = nullptr;
  bool loaded_ = false, configured_ = false;
  int major_ = 0, minor_ = 0;
  float headerScale_[2] = {0, 0};
  int classCount_ = 0, modelCount_ = 0, featureLength_ = 0;
  std::vector<SpeciesModel> classes_;
  std::vector<int> sorted_;
  std::vector<float> offsets_, scales_;
  std::vector<float> pairDiff_;     // A - B per pair, pairs in order
  std::vector<float> transitions_;  // C x M x M
  std::vector<std::vector<float>> references_;
  std::vector<int> segmentStart_, slotClass_, slotIndex_, firstSlot_;
  std::vector<uint32_t> loadedMatrix_, loadedTotals_, workMatrix_, workTotals_, slotMatrix_, slotTotals_;
  std::vector<int> step_;
  int roc_ = 0;
};
